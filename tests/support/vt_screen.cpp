/*
 * Keeps a terminal screen in memory from the bytes written to it. feed splits the stream into
 * control bytes, escape sequences and UTF-8 characters; put stores characters at the cursor, and
 * csi moves the cursor, erases and sets the attributes that later characters take on. An
 * incomplete sequence or character waits in pending for the next feed, so output may be split
 * anywhere. Rows and columns count from 1 while cells is one flat array, row after row. Unknown
 * sequences and control bytes are recorded so that a test can look for them.
 */
#include "support/vt_screen.h"

#include <algorithm>
#include <cstdlib>

namespace jw::test {

namespace {

bool in(char32_t c, char32_t from, char32_t to) { return c >= from && c <= to; }

// The fullwidth range stops at 0xFF60 because the halfwidth katakana begin at 0xFF61 and take one
// column.
bool is_wide(char32_t c) {
    return in(c, 0x1100, 0x115F) || in(c, 0x2E80, 0x303E) || in(c, 0x3041, 0x33FF) || in(c, 0x3400, 0x4DBF) ||
           in(c, 0x4E00, 0x9FFF) || in(c, 0xA000, 0xA4CF) || in(c, 0xAC00, 0xD7A3) || in(c, 0xF900, 0xFAFF) ||
           in(c, 0xFE30, 0xFE4F) || in(c, 0xFF00, 0xFF60) || in(c, 0xFFE0, 0xFFE6) || c >= 0x20000;
}

// The ambiguous characters the program can show, roughly as Unicode lists them.
bool is_ambiguous(char32_t c) {
    return c == 0xA7 || c == 0xA8 || c == 0xB0 || c == 0xB1 || c == 0xB4 || c == 0xB6 || c == 0xD7 || c == 0xF7 ||
           in(c, 0x391, 0x3C9) || in(c, 0x401, 0x451) || in(c, 0x2010, 0x203E) || in(c, 0x2100, 0x2312) ||
           in(c, 0x2460, 0x24FF) || in(c, 0x2500, 0x25FF) || in(c, 0x2600, 0x266F) || in(c, 0xE000, 0xF8FF) ||
           c == 0xFFFD;
}

}  // namespace

// Every character takes at least one column here; combining marks are not given zero width.
int vt_char_width(char32_t c, bool ambiguous_wide) {
    if (is_wide(c)) return 2;
    if (ambiguous_wide && is_ambiguous(c)) return 2;
    return 1;
}

// Turns a stored colour into bits with blue 1, green 2 and red 4. The default colour stays -1, and
// in a 24-bit colour a component counts as on when it is not zero.
int console_colour(int vt_colour) {
    if (vt_colour < 0) return -1;
    if (vt_colour & truecolor_flag) {
        int r = (vt_colour >> 16) & 0xFF, g = (vt_colour >> 8) & 0xFF, b = vt_colour & 0xFF;
        return (r ? 4 : 0) | (g ? 2 : 0) | (b ? 1 : 0);
    }
    // Masking with 7 folds the bright colours 8 to 15 onto the basic ones. Red and blue then
    // change places: ANSI 1 gives 4, ANSI 3 gives 6 and ANSI 4 gives 1.
    int ansi = vt_colour & 7;  // ANSI bits are red 1, green 2, blue 4
    return ((ansi & 1) << 2) | (ansi & 2) | ((ansi >> 2) & 1);
}

VtScreen::VtScreen(int rows_, int columns_, bool ambiguous_wide_)
    : rows(rows_), columns(columns_), ambiguous_wide(ambiguous_wide_),
      cells(static_cast<std::size_t>(rows_ * columns_)) {}

std::string VtScreen::text(int row, int from, int to) const {
    // A last column of 0 or less means the end of the row. The second half of a wide character is
    // skipped below, so each such character appears once.
    if (to <= 0) to = columns;
    std::string out;
    for (int column = from; column <= to; ++column)
        if (!at(row, column).continuation) out += at(row, column).text;
    return out;
}

void VtScreen::erase(int row, int from, int to) {
    // The range is cut to the screen, and an empty one erases nothing. Erased cells take the
    // current background but no other attribute.
    for (int column = std::max(from, 1); column <= std::min(to, columns); ++column) {
        VtCell& cell = cells[(row - 1) * columns + (column - 1)];
        cell = VtCell{};
        cell.bg = bg;
    }
}

void VtScreen::line_feed() {
    if (cursor_row < rows) {
        ++cursor_row;
        return;
    }
    // On the bottom row the top row is dropped and a row of default cells is added below, so the
    // array keeps its size. The cursor's column is left as it is.
    cells.erase(cells.begin(), cells.begin() + columns);
    cells.resize(static_cast<std::size_t>(rows * columns));
    ++scrolled;
}

void VtScreen::put(char32_t c) {
    int width = vt_char_width(c, ambiguous_wide);
    // A character in the last column does not wrap at once; the wrap happens here, when the next
    // one arrives. A wide character that would have only the last column left also moves to the
    // next row.
    if (wrap_pending || (width == 2 && cursor_column == columns)) {
        wrap_pending = false;
        cursor_column = 1;
        line_feed();
    }
    // Reads cursor_row when called, so it must be used after the wrap above has settled the row.
    auto index = [&](int column) { return static_cast<std::size_t>((cursor_row - 1) * columns + (column - 1)); };
    // Writing over half of a wide character blanks its other half.
    for (int column = cursor_column; column < cursor_column + width && column <= columns; ++column) {
        // If columns 4 and 5 hold a wide character, writing at 5 blanks 4, and writing a narrow
        // one at 4 blanks 5.
        if (cells[index(column)].continuation && column > 1) cells[index(column - 1)] = VtCell{};
        if (column < columns && cells[index(column + 1)].continuation) cells[index(column + 1)] = VtCell{};
    }
    VtCell cell;
    std::string text;
    // The code point is encoded as UTF-8 again, since cells hold text as bytes: 0x3042 becomes E3
    // 81 82.
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
    cell.text = text;
    cell.fg = fg;
    cell.bg = bg;
    cell.reverse = reverse;
    cell.blink = blink;
    cells[index(cursor_column)] = cell;
    if (width == 2) {
        // The second column carries the same colours and attributes but no text, and its mark lets
        // text() and later writes recognise it. The wrap test above guarantees that this column
        // exists.
        VtCell second = cell;
        second.text.clear();
        second.continuation = true;
        cells[index(cursor_column + 1)] = second;
    }
    cursor_column += width;
    if (cursor_column > columns) {
        // After column 80 of 80 the cursor stays at 80 with the wrap pending, so a carriage return
        // or cursor movement that follows cancels the wrap and no blank row appears.
        cursor_column = columns;
        wrap_pending = true;
    }
}

void VtScreen::csi(std::string_view parameters, char intermediate, char final_byte) {
    bool private_mode = !parameters.empty() && parameters[0] == '?';
    if (private_mode) parameters.remove_prefix(1);
    std::vector<int> p;
    {
        // -1 marks a parameter left out, so that arg can tell it from a written 0. The parameters
        // ";7" give -1 and 7, and an empty string gives a single -1, so p is never empty.
        int value = -1;
        for (char ch : parameters) {
            if (ch >= '0' && ch <= '9') {
                value = (value < 0 ? 0 : value) * 10 + (ch - '0');
            } else if (ch == ';') {
                p.push_back(value);
                value = -1;
            }
        }
        p.push_back(value);
    }
    auto arg = [&](std::size_t i, int fallback) { return i < p.size() && p[i] >= 0 ? p[i] : fallback; };
    if (private_mode) {
        // Cursor visibility is the one private mode acted on; the rest are recorded with their
        // question mark.
        if (final_byte == 'h' && arg(0, 0) == 25) cursor_visible = true;
        else if (final_byte == 'l' && arg(0, 0) == 25) cursor_visible = false;
        else unhandled.push_back("?" + std::string(parameters) + final_byte);
        return;
    }
    // The space before q belongs to the sequence that sets the cursor's shape; a q without it goes
    // to the switch below and is recorded there.
    if (intermediate == ' ' && final_byte == 'q') {
        cursor_shape = arg(0, 0);
        return;
    }
    if (intermediate != 0) {
        unhandled.push_back(std::string(parameters) + intermediate + final_byte);
        return;
    }
    switch (final_byte) {
    case 'H': case 'f':
        // Clamping keeps the cursor on the screen, which the indexing in put and erase relies on.
        // A written 0 also becomes 1.
        cursor_row = std::clamp(arg(0, 1), 1, rows);
        cursor_column = std::clamp(arg(1, 1), 1, columns);
        wrap_pending = false;
        break;
    case 'G':
        cursor_column = std::clamp(arg(0, 1), 1, columns);
        wrap_pending = false;
        break;
    case 'A': cursor_row = std::max(1, cursor_row - arg(0, 1)); wrap_pending = false; break;
    case 'B': cursor_row = std::min(rows, cursor_row + arg(0, 1)); wrap_pending = false; break;
    case 'C': cursor_column = std::min(columns, cursor_column + arg(0, 1)); wrap_pending = false; break;
    case 'D': cursor_column = std::max(1, cursor_column - arg(0, 1)); wrap_pending = false; break;
    case 'J': {
        // Mode 0 erases from the cursor to the end of the screen and mode 2 all of it. Neither
        // moves the cursor.
        int mode = arg(0, 0);
        if (mode == 2) {
            for (int row = 1; row <= rows; ++row) erase(row, 1, columns);
        } else if (mode == 0) {
            erase(cursor_row, cursor_column, columns);
            for (int row = cursor_row + 1; row <= rows; ++row) erase(row, 1, columns);
        } else {
            unhandled.push_back(std::string(parameters) + final_byte);
        }
        break;
    }
    case 'K': erase(cursor_row, cursor_column, columns); break;
    case 'm':
        for (std::size_t i = 0; i < p.size(); ++i) {
            // A parameter left out counts as 0, so a bare "m" resets all attributes.
            int code = p[i] < 0 ? 0 : p[i];
            if (code == 0) { fg = bg = -1; reverse = blink = false; }
            else if (code == 5) blink = true;
            else if (code == 7) reverse = true;
            else if (code == 25) blink = false;
            else if (code == 27) reverse = false;
            else if (code >= 30 && code <= 37) fg = code - 30;
            else if (code == 39) fg = -1;
            else if (code >= 40 && code <= 47) bg = code - 40;
            else if (code == 49) bg = -1;
            else if (code >= 90 && code <= 97) fg = code - 90 + 8;
            else if (code >= 100 && code <= 107) bg = code - 100 + 8;
            else if ((code == 38 || code == 48) && arg(i + 1, 0) == 2 && i + 4 < p.size()) {
                // The components are packed as red, green, blue from the high byte down, as
                // console_colour unpacks them: 255, 0, 0 gives the flag with 0xFF0000, which maps
                // to 4.
                int value = truecolor_flag | (arg(i + 2, 0) << 16) | (arg(i + 3, 0) << 8) | arg(i + 4, 0);
                (code == 38 ? fg : bg) = value;
                // Skips the parameters just used; otherwise the 2 and the components would be read
                // as attribute codes of their own.
                i += 4;
            } else if ((code == 38 || code == 48) && arg(i + 1, 0) == 5 && i + 2 < p.size()) {
                (code == 38 ? fg : bg) = arg(i + 2, 0);
                i += 2;
            } else {
                unhandled.push_back("m" + std::to_string(code));
            }
        }
        break;
    default: unhandled.push_back(std::string(parameters) + final_byte);
    }
}

void VtScreen::feed(std::string_view bytes) {
    // What the last call left unfinished goes in front, so a sequence split between two calls is
    // parsed from its start again.
    std::string input = pending + std::string(bytes);
    pending.clear();
    std::size_t i = 0;
    while (i < input.size()) {
        unsigned char b = static_cast<unsigned char>(input[i]);
        if (b == 0x1B) {
            if (i + 1 >= input.size()) { pending = input.substr(i); return; }
            // Any escape other than a CSI is recorded and skipped as two bytes.
            if (input[i + 1] != '[') {
                unhandled.push_back(std::string("ESC ") + input[i + 1]);
                i += 2;
                continue;
            }
            // Parameter bytes run from 0x30 to 0x3F, then intermediate bytes from 0x20 to 0x2F,
            // then one final byte. Of several intermediates only the last is kept.
            std::size_t j = i + 2;
            while (j < input.size() && static_cast<unsigned char>(input[j]) >= 0x30 && static_cast<unsigned char>(input[j]) <= 0x3F) ++j;
            std::size_t parameters_end = j;
            char intermediate = 0;
            while (j < input.size() && static_cast<unsigned char>(input[j]) >= 0x20 && static_cast<unsigned char>(input[j]) <= 0x2F) intermediate = input[j++];
            // The final byte has not come yet, so the whole sequence from its ESC is kept.
            if (j >= input.size()) { pending = input.substr(i); return; }
            csi(std::string_view(input).substr(i + 2, parameters_end - i - 2), intermediate, input[j]);
            i = j + 1;
            continue;
        }
        if (b < 0x20 || b == 0x7F) {
            // A carriage return changes only the column and a line feed only the row, so a new
            // line at the left edge needs both.
            if (b == '\r') { cursor_column = 1; wrap_pending = false; }
            else if (b == '\n') line_feed();
            else if (b == '\b') { cursor_column = std::max(1, cursor_column - 1); wrap_pending = false; }
            else if (b == '\a') ++bells;
            else control_bytes.push_back(b);
            ++i;
            continue;
        }
        std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // A character cut off at the end of the input waits for its remaining bytes.
        if (i + length > input.size()) { pending = input.substr(i); return; }
        // A continuation byte without a lead byte has length 1 and is shown as the replacement
        // character 0xFFFD.
        char32_t c = b < 0x80 ? b : b >= 0xF0 ? (b & 0x07) : b >= 0xE0 ? (b & 0x0F) : b >= 0xC0 ? (b & 0x1F) : 0xFFFD;
        for (std::size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(input[i + k]) & 0x3F);
        put(c);
        i += length;
    }
}

}  // namespace jw::test
