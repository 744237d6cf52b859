#include "system/answers.h"

#include <cstddef>
#include <vector>

#include "system/items.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw {

namespace {

// A place in the answer's layout: the line of the answer (0 for the row it
// starts on) and the column, 81 standing past the last column.
struct Place {
    int line = 0;
    int column = 1;
};

int linear(const Place& place) { return place.line * screen_columns + place.column - 1; }

bool is_word_byte(unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

bool is_trail_byte(int b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }

// One answer being typed: its text, the edit position, insert mode and where
// it stands on the screen. The screen rows of the answer's lines are kept
// because the scroll area may move up under the answer while it grows.
struct Editor {
    Console& console;
    Text answer;
    std::size_t position = 0;
    bool insert = false;
    int start_column = 1;
    std::vector<int> line_rows;
    Place end;  // where the answer as drawn ends

    explicit Editor(Console& c) : console(c) {
        answer.reserve(max_answer_length + 8);
        line_rows.reserve(8);
        line_rows.push_back(c.cursor_row);
        start_column = c.cursor_column;
        end = Place{0, start_column};
    }

    std::size_t width_at(std::size_t i) const {
        return (is_lead_byte(static_cast<unsigned char>(answer[i])) && i + 1 < answer.size()) ? 2 : 1;
    }
    std::size_t next(std::size_t i) const { return i + width_at(i); }
    std::size_t previous(std::size_t i) const {
        std::size_t at = 0;
        std::size_t last = 0;
        while (at < i) {
            last = at;
            at = next(at);
        }
        return last;
    }
    bool is_word(std::size_t i) const {
        return width_at(i) == 2 || is_word_byte(static_cast<unsigned char>(answer[i]));
    }

    // The screen row of line j of the answer, adding rows below as the answer
    // needs them; past row 24 the scroll area moves up as at a line end.
    int row_of(int line) {
        while (static_cast<int>(line_rows.size()) <= line) {
            const int last = line_rows.back();
            if (last >= scroll_rows) {
                scroll_area_up(console);
                for (int& row : line_rows)
                    if (row <= scroll_rows) --row;
                line_rows.push_back(scroll_rows);
            } else {
                line_rows.push_back(last + 1);
            }
        }
        return line_rows[static_cast<std::size_t>(line)];
    }

    // The place of the character at byte i when the characters before it
    // stand at `at`: a character that does not fit on the rest of the row
    // goes to column 1 of the next line.
    static bool wraps(const Place& at, std::size_t width) {
        return at.column > screen_columns || (width == 2 && at.column == screen_columns);
    }

    // Where the character at byte `stop` is shown, or the end for the length.
    Place place_of(std::size_t stop) const {
        Place at{0, start_column};
        for (std::size_t i = 0; i < answer.size(); i = next(i)) {
            const std::size_t width = width_at(i);
            if (wraps(at, width)) at = Place{at.line + 1, 1};
            if (i == stop) return at;
            at.column += static_cast<int>(width);
        }
        return at;
    }

    // Writes the answer from byte `from` to its end and blanks the cells from
    // its new end to its old one. A double-byte character that would start in
    // column 80 leaves a blank there and goes to the next row.
    void redraw(std::size_t from) {
        Place at{0, start_column};
        for (std::size_t i = 0; i < answer.size(); i = next(i)) {
            const std::size_t width = width_at(i);
            if (wraps(at, width)) {
                if (i >= from && at.column == screen_columns)
                    put_cell(console, row_of(at.line), screen_columns, ' ');
                at = Place{at.line + 1, 1};
            }
            if (i >= from) {
                const int row = row_of(at.line);
                for (std::size_t k = 0; k < width; ++k)
                    put_cell(console, row, at.column + static_cast<int>(k),
                             static_cast<unsigned char>(answer[i + k]),
                             width == 1 ? Half::single : k == 0 ? Half::first : Half::second);
            }
            at.column += static_cast<int>(width);
        }
        for (int k = linear(at); k < linear(end); ++k) {
            const int line = k / screen_columns;
            if (line >= static_cast<int>(line_rows.size())) break;
            put_cell(console, line_rows[static_cast<std::size_t>(line)], k % screen_columns + 1, ' ');
        }
        end = at;
        if (console.host != nullptr) console.host->screen_changed();
    }

    void place_cursor(std::size_t at) {
        const Place place = place_of(at);
        console.cursor_row = line_rows[static_cast<std::size_t>(place.line)];
        console.cursor_column = place.column;
    }

    void beep() { console.host->beep(); }

    // Puts one character at the edit position as typed, in `text`; false when
    // that would make it longer than the limit.
    bool type_into(Text& text, std::size_t& at, const char* bytes, std::size_t width) const {
        std::size_t covered_end = at;
        if (!insert) {
            while (covered_end < text.size() && covered_end < at + width) {
                covered_end += (is_lead_byte(static_cast<unsigned char>(text[covered_end])) &&
                                covered_end + 1 < text.size())
                                   ? 2
                                   : 1;
            }
        }
        const std::size_t covered = covered_end - at;
        const std::size_t placed = covered > width ? covered : width;
        if (text.size() - covered + placed > static_cast<std::size_t>(max_answer_length)) return false;
        text.replace(at, covered, bytes, width);
        if (covered > width) text.insert(at + width, covered - width, ' ');
        at += width;
        return true;
    }

    void type(const char* bytes, std::size_t width) {
        const std::size_t from = position;
        if (!type_into(answer, position, bytes, width)) {
            beep();
            return;
        }
        redraw(from);
    }

    void tab() {
        const std::size_t blanks = 8 - position % 8;
        Text text = answer;
        std::size_t at = position;
        for (std::size_t k = 0; k < blanks; ++k) {
            if (!type_into(text, at, " ", 1)) {
                beep();
                return;
            }
        }
        const std::size_t from = position;
        answer.swap(text);
        position = at;
        redraw(from);
    }

    void erase(std::size_t from, std::size_t to) {
        if (from >= to) return;
        answer.erase(from, to - from);
        redraw(from);
    }

    void back_space() {
        if (answer.empty()) return;
        const std::size_t from = position == 0 ? 0 : previous(position);
        const std::size_t to = position == 0 ? next(0) : position;
        position = from;
        erase(from, to);
    }

    void word_back() {
        while (position > 0 && !is_word(previous(position))) position = previous(position);
        while (position > 0 && is_word(previous(position))) position = previous(position);
    }

    void word_forward() {
        while (position < answer.size() && is_word(position)) position = next(position);
        while (position < answer.size() && !is_word(position)) position = next(position);
    }

    void right() {
        if (position < answer.size())
            position = next(position);
        else
            type(" ", 1);
    }

    void left() {
        if (position > 0) position = previous(position);
    }

    // The keys that arrive as 0xFF and a code.
    void special_key(int code) {
        switch (code) {
        case keys::help: insert = false; position = answer.size(); break;
        case keys::home: insert = false; position = 0; break;
        case keys::ins: insert = !insert; break;
        case keys::del: if (position < answer.size()) erase(position, next(position)); break;
        case keys::right: insert = false; right(); break;
        case keys::left: insert = false; left(); break;
        case keys::up:
        case keys::down:
        case keys::roll_up:
        case keys::roll_down: beep(); break;
        default: break;
        }
    }

    // The function keys arrive as 0x80 and a code: F1-F10 and SHIFT+F1,
    // SHIFT+F2 do nothing, SHIFT+F3 to SHIFT+F10 beep.
    void function_key(int code) {
        if (code >= keys::shift_f3 && code <= keys::shift_f10) beep();
    }

    // Reads keys until Return; true for Return, false for the break key.
    bool run() {
        for (;;) {
            place_cursor(position);
            console.cursor_shown = true;
            console.insert_cursor = insert;
            int key = console.host->read_key();
            if (is_lead_byte(static_cast<unsigned char>(key))) {
                const int trail = console.host->read_key();
                if (is_trail_byte(trail)) {
                    const char pair[2] = {static_cast<char>(key), static_cast<char>(trail)};
                    type(pair, 2);
                    continue;
                }
                key = trail;  // a lone lead byte is dropped
            }
            switch (key) {
            case keys::ret: insert = false; return true;
            case keys::break_key: return false;
            case keys::special: special_key(console.host->read_key()); break;
            case keys::function: function_key(console.host->read_key()); break;
            case keys::home:
            case keys::to_end:
            case keys::ins:
            case keys::del:
            case keys::right:
            case keys::left:
            case keys::up:
            case keys::down: special_key(key == keys::to_end ? keys::help : key); break;
            case keys::word_back: insert = false; word_back(); break;
            case keys::word_forward: insert = false; word_forward(); break;
            case keys::erase_to_end: insert = false; erase(position, answer.size()); break;
            case keys::esc:
            case keys::erase_answer:
                insert = false;
                position = 0;
                erase(0, answer.size());
                break;
            case keys::ctrl_j: insert = false; break;
            case keys::bs: back_space(); break;
            case keys::tab: tab(); break;
            case keys::key_labels: toggle_key_labels(console); break;
            case keys::bell:
            case keys::ctrl_l: beep(); break;
            case 0x00: break;
            default: {
                const char byte = static_cast<char>(key);
                type(&byte, 1);
                break;
            }
            }
        }
    }
};

struct CursorHider {
    Console& console;
    ~CursorHider() {
        console.cursor_shown = false;
        console.insert_cursor = false;
    }
};

ItemValue ask(Console& console, const Text& prompt, ItemKind kind) {
    for (;;) {
        print_text(console, prompt, false);
        print_text(console, "? ", false);
        const Text answer = edit_answer(console);
        line_end(console);
        AnswerConversion conversion;
        try {
            conversion = convert_answer(answer, {kind});
        } catch (const RunError& error) {
            conversion.ask_again = true;
            conversion.error_number = error.error_number;
        }
        if (conversion.error_number != 0) {
            line_end(console);
            print_text(console, error_message(conversion.error_number), false);
        }
        if (!conversion.ask_again && conversion.error_number == 0 && !conversion.values.empty())
            return conversion.values.front();
        line_end(console);
        print_text(console, text_enter_again, true);
    }
}

}  // namespace

Text edit_answer(Console& console) {
    CursorHider hider{console};
    Editor editor(console);
    if (!editor.run()) {
        console.cursor_row = editor.line_rows[static_cast<std::size_t>(editor.end.line)];
        console.cursor_column = editor.end.column;
        throw BreakRequest{};
    }
    return editor.answer;
}

Text ask_text(Console& console, const Text& prompt) {
    return ask(console, prompt, ItemKind::text).text;
}

Number ask_number(Console& console, const Text& prompt) {
    return ask(console, prompt, ItemKind::number).number;
}

}  // namespace jw
