// The answer editor fed arbitrary key bytes. While it waits for a key the
// cursor stands on the screen and never inside a double-byte character; an
// answer never exceeds 255 bytes; the editor ends at Return or the break key
// and reads nothing after the break key. The questions around it (prompt,
// conversion, asking again) are fed the same way.
#include "fuzz_check.h"
#include "host/key_decoder.h"
#include "system/answers.h"
#include "system/console.h"
#include "system/run_error.h"

namespace {

using fuzz::shown;

struct FuzzHost final : jw::Host {
    FuzzHost(std::string k, const jw::Console& c) : keys(std::move(k)), console(c) {}
    int read_key() override {
        check(console);
        if (next < keys.size()) return static_cast<unsigned char>(keys[next++]);
        ++reads_past_end;
        // A special-key prefix (0xFF, 0x80) may take one more byte as its code.
        FUZZ_CHECK(reads_past_end <= 2, "keys read after the break key: " + shown(keys));
        return jw::keys::break_key;
    }
    void beep() override {}

    void check(const jw::Console& c) const {
        // Made only when a check fails.
        auto where = [&] {
            return "cursor " + std::to_string(c.cursor_row) + "," + std::to_string(c.cursor_column) + " keys " +
                   shown(keys.substr(0, next));
        };
        FUZZ_CHECK(c.cursor_row >= 1 && c.cursor_row <= jw::screen_rows, where());
        // An answer that ends in column 80 leaves the cursor past the last
        // column (81); the renderer shows it in column 80. Only that one
        // place past the screen is let through.
        FUZZ_CHECK(c.cursor_column >= 1 && c.cursor_column <= jw::screen_columns + 1, where());
        FUZZ_CHECK(c.colour >= 0 && c.colour <= 31, where());
        if (start_row > 0) check_alignment(c, where);
    }

    // Walks the answer's cells from its first one: the cursor must be met at
    // the start of a character, not jumped over inside a double-byte one.
    template <typename Where>
    void check_alignment(const jw::Console& c, const Where& where) const {
        int row = start_row, column = start_column;
        for (int steps = 0; steps < 600; ++steps) {
            if (row == c.cursor_row && column == c.cursor_column) return;
            FUZZ_CHECK(row < c.cursor_row || (row == c.cursor_row && column < c.cursor_column),
                       "the cursor stands inside a double-byte character: " + where());
            unsigned char b = c.cell(row, column).byte;
            int width = jw::is_lead_byte(b) && column < jw::screen_columns ? 2 : 1;
            column += width;
            if (column == jw::screen_columns + 1 && row == c.cursor_row && column == c.cursor_column) return;
            if (column > jw::screen_columns) {
                column = 1;
                ++row;
            }
        }
        fuzz::fail(__FILE__, __LINE__, "the cursor is far from the answer", where());
    }

    std::string keys;
    std::size_t next = 0;
    int reads_past_end = 0;
    const jw::Console& console;
    int start_row = 0, start_column = 0;   // 0: the answer's place is not known
};

void edit_answers(jw::Console& console, FuzzHost& host, int row, int column) {
    for (int answers = 0; answers < 1000; ++answers) {
        console.cells.fill(jw::Cell{});
        jw::locate(console, row, column);
        host.start_row = row;
        host.start_column = column;
        jw::Text answer;
        try {
            answer = jw::edit_answer(console);
        } catch (const jw::BreakRequest&) {
            return;
        }
        FUZZ_CHECK(answer.size() <= jw::max_answer_length, "answer of " + std::to_string(answer.size()) + " bytes");
        host.check(console);
        host.start_row = 0;   // the line end after the answer is the caller's
    }
}

void ask_questions(jw::Console& console, FuzzHost& host, int row, int column, bool number) {
    jw::clear_screen(console);
    jw::locate(console, row, column);
    for (int questions = 0; questions < 1000; ++questions) {
        try {
            if (number) {
                float n = jw::ask_number(console, "\x89\xBD\x94\xD4\x82\xCC\x90\x46\x82\xF0");   // 何番の色を
                FUZZ_CHECK(n == n, "ask_number returned NaN");
            } else {
                jw::Text t = jw::ask_text(console, "FILE NAME=");
                FUZZ_CHECK(t.size() <= jw::max_answer_length, "text answer too long");
            }
        } catch (const jw::BreakRequest&) {
            return;
        } catch (const jw::RunError& e) {
            fuzz::fail(__FILE__, __LINE__, "a typed answer stopped the program", std::to_string(e.error_number));
        }
        host.check(console);
    }
}

// What a terminal sends, through the key decoder: every byte is used up, a
// settled sequence is never partial, and what comes out are key bytes.
std::string decode_terminal_bytes(const std::string& bytes, jw::Charset charset) {
    std::string keys;
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::string_view rest(bytes.data() + at, bytes.size() - at);
        jw::DecodedKey key = jw::decode_key(rest, charset, true);
        if (key.outcome == jw::DecodeOutcome::partial) key = jw::decode_key(rest, charset, false);
        FUZZ_CHECK(key.outcome != jw::DecodeOutcome::partial, "a settled sequence stays partial: " + shown(rest));
        FUZZ_CHECK(key.length >= 1 && key.length <= rest.size(),
                   "decoder length " + std::to_string(key.length) + " for " + shown(rest));
        FUZZ_CHECK(key.keys.size() <= 8, "one key press gave " + shown(key.keys));
        if (key.outcome == jw::DecodeOutcome::unknown) FUZZ_CHECK(key.keys.empty(), "unknown sequence gave keys");
        keys += key.keys;
        at += key.length;
    }
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::uint8_t mode = in.byte();
    int row = 1 + in.byte() % jw::scroll_rows;
    int column = 1 + in.byte() % jw::screen_columns;
    jw::Console console;
    std::string keys = in.rest();
    if (mode & 0x80) {
        const int source = (mode >> 4) % 4;
        if (source == 3) {
            // A standard input that is no terminal, read in two pieces.
            bool after_cr = false;
            std::string piped = jw::keys_from_answer_bytes(std::string_view(keys).substr(0, keys.size() / 2), after_cr);
            piped += jw::keys_from_answer_bytes(std::string_view(keys).substr(keys.size() / 2), after_cr);
            FUZZ_CHECK(piped.find('\n') == std::string::npos, "a line end reached the editor as LF");
            keys = piped;
        } else {
            const jw::Charset charsets[] = {jw::Charset::utf8, jw::Charset::euc_jp, jw::Charset::shift_jis};
            keys = decode_terminal_bytes(keys, charsets[source]);
        }
    }
    FuzzHost host(keys, console);
    console.host = &host;
    switch (mode % 3) {
        case 0:
            // Low enough that 255 bytes never scroll: the answer's cells can be walked.
            edit_answers(console, host, 1 + (row - 1) % 19, column);
            break;
        case 1: ask_questions(console, host, row, column, false); break;
        default: ask_questions(console, host, row, column, true); break;
    }
    return 0;
}
