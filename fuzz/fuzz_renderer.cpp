// The renderer fed arbitrary cells, cursor, graphics and plain text. What it
// writes is valid in the terminal's character set and holds no control byte
// but its own escape sequences (and CR LF): no byte of a cell, however
// hostile, reaches the terminal as a control.
#include <iconv.h>

#include "fuzz_check.h"
#include "host/renderer.h"
#include "system/console.h"

namespace {

using fuzz::shown;

// Removes the renderer's own escape sequences (CSI, and ESC with one final
// character) and returns the text between them; a stray control fails.
std::string text_between_sequences(const std::string& out, bool crlf_allowed) {
    std::string text;
    for (std::size_t i = 0; i < out.size();) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == 0x1B) {
            FUZZ_CHECK(i + 1 < out.size(), "a lone ESC at the end of the output");
            unsigned char kind = static_cast<unsigned char>(out[i + 1]);
            if (kind == '[') {
                std::size_t j = i + 2;
                while (j < out.size() && out[j] >= 0x30 && out[j] <= 0x3F) ++j;
                while (j < out.size() && out[j] >= 0x20 && out[j] <= 0x2F) ++j;
                FUZZ_CHECK(j < out.size() && out[j] >= 0x40 && out[j] <= 0x7E,
                           "an unfinished control sequence: " + shown(out.substr(i, 24)));
                i = j + 1;
            } else if (kind == '(' || kind == ')') {
                FUZZ_CHECK(i + 2 < out.size(), "an unfinished charset sequence");
                i += 3;
            } else {
                FUZZ_CHECK(kind == '7' || kind == '8' || kind == '=' || kind == '>' || kind == 'M',
                           "an unknown escape sequence: " + shown(out.substr(i, 8)));
                i += 2;
            }
            continue;
        }
        if (c == '\r' || c == '\n') {
            FUZZ_CHECK(crlf_allowed, "a line break in a frame");
            text += ' ';
            ++i;
            continue;
        }
        FUZZ_CHECK(c >= 0x20 && c != 0x7F, "a control byte reaches the terminal: " + shown(out.substr(i > 16 ? i - 16 : 0, 40)));
        text += static_cast<char>(c);
        ++i;
    }
    return text;
}

// The text is valid in the charset; in UTF-8 it holds no C1 control.
void check_charset(const std::string& text, jw::Charset charset) {
    if (charset == jw::Charset::utf8) {
        for (std::size_t i = 0; i < text.size();) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            FUZZ_CHECK(n > 0 && i + n <= text.size(), "invalid UTF-8: " + shown(text.substr(i, 8)));
            char32_t u = n == 1 ? c : c & (0x7F >> n);
            for (std::size_t k = 1; k < n; ++k) {
                unsigned char t = static_cast<unsigned char>(text[i + k]);
                FUZZ_CHECK((t & 0xC0) == 0x80, "invalid UTF-8: " + shown(text.substr(i, 8)));
                u = (u << 6) | (t & 0x3F);
            }
            FUZZ_CHECK(!(u >= 0x80 && u <= 0x9F), "a C1 control in UTF-8: " + shown(text.substr(i, 8)));
            FUZZ_CHECK(u < 0xD800 || (u > 0xDFFF && u <= 0x10FFFF), "not a character: " + shown(text.substr(i, 8)));
            FUZZ_CHECK(!(u >= 0x202A && u <= 0x202E) && !(u >= 0x2066 && u <= 0x2069), "a bidirectional control");
            i += n;
        }
        return;
    }
    // The Microsoft form of EUC-JP holds the same characters as CP932.
    const char* name = charset == jw::Charset::euc_jp ? "EUC-JP-MS" : "CP932";
    iconv_t cd = iconv_open("UTF-8", name);
    FUZZ_CHECK(cd != reinterpret_cast<iconv_t>(-1), "iconv cannot open");
    std::string out(text.size() * 4 + 16, '\0');
    char* in_ptr = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    std::size_t r = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    iconv_close(cd);
    FUZZ_CHECK(r != static_cast<std::size_t>(-1) && in_left == 0,
               std::string("invalid ") + name + ": " + shown(text.substr(text.size() - in_left, 8)));
}

}  // namespace

// Input: look, size, cursor, then cell bytes, attributes, boxes and plain text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::uint8_t flags = in.byte();
    jw::TerminalLook look;
    const jw::Charset charsets[] = {jw::Charset::utf8, jw::Charset::euc_jp, jw::Charset::shift_jis};
    look.charset = charsets[flags % 3];
    look.truecolor = flags & 4;
    look.ambiguous_wide = flags & 8;
    int rows = (flags & 16) ? 25 + in.byte() % 40 : 1 + in.byte() % 30;
    int columns = (flags & 32) ? 80 + in.byte() % 100 : 1 + in.byte() % 90;
    jw::Renderer renderer = jw::make_renderer(look, rows, columns);

    jw::Console console;
    for (int frame = 0; frame < 3 && !in.empty(); ++frame) {
        // A run of cells from a place on the screen, then a box.
        int at = static_cast<int>(in.u32() % jw::cell_count);
        std::string bytes = in.piece();
        for (std::size_t i = 0; i < bytes.size() && at < jw::cell_count; ++i, ++at) {
            std::uint8_t attribute = in.byte();
            jw::Cell& cell = console.cells[static_cast<std::size_t>(at)];
            cell.byte = static_cast<unsigned char>(bytes[i]);
            cell.colour = attribute & 7;
            cell.reverse = attribute & 8;
            cell.blink = attribute & 16;
            ++console.row_generation[static_cast<std::size_t>(at / jw::screen_columns)];
        }
        int x1 = in.byte() * 3, y1 = in.byte() * 2, x2 = in.byte() * 3, y2 = in.byte() * 2;
        std::uint8_t box = in.byte();
        // Now and then only: every change of the plane is classified anew, cell by cell.
        if (x1 % 2) jw::draw_box(console, x1, y1, x2, y2, box & 7, box & 8);
        console.cursor_row = 1 + in.byte() % jw::screen_rows;
        console.cursor_column = 1 + in.byte() % (jw::screen_columns + 1);
        console.cursor_shown = box & 16;
        console.insert_cursor = box & 32;
        if (box & 64) jw::redraw_whole(renderer);
        if (box & 128) renderer.graphics_shown = !renderer.graphics_shown;
        std::string out = jw::render_frame(renderer, console, flags & 64);
        check_charset(text_between_sequences(out, true), look.charset);
    }
    // Text written before a screen is drawn (a start-up stop), and a report
    // written into the console.
    std::string plain = in.rest();
    std::string out = jw::terminal_text(renderer, plain);
    check_charset(text_between_sequences(out, true), look.charset);
    jw::print_output(console, plain);
    out = jw::render_frame(renderer, console, false);
    check_charset(text_between_sequences(out, true), look.charset);
    // Every single glyph.
    if (flags & 128) {
        for (int b = 0; b < 256; ++b) {
            std::string g = jw::terminal_glyph(renderer, b, -1);
            check_charset(text_between_sequences(g, false), look.charset);
        }
    }
    return 0;
}
