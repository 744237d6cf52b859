#include "system/console.h"

#include <algorithm>

#include "system/run_error.h"

namespace jw {

namespace {

constexpr int label_width = 8;      // columns per function-key label
constexpr int label_field = 5;      // reverse-video columns of a label

// Rows count from 1 and the array from 0. Whatever writes cells must call this, or the row passes
// for unchanged.
void touch_row(Console& console, int row) { ++console.row_generation[row - 1]; }

void notify(Console& console) {
    if (console.host != nullptr) console.host->screen_changed();
}

void blank_row(Console& console, int row) {
    Cell* first = &console.cell(row, 1);
    std::fill(first, first + screen_columns, Cell{});
    touch_row(console, row);
}

void show_key_labels(Console& console) {
    for (int column = 1; column <= screen_columns; ++column)
        console.cell(screen_rows, column) = key_label_cell(column);
    touch_row(console, screen_rows);
}

// Writes one character of `width` bytes (1 or 2) at the cursor, wrapping
// first when it does not fit on the rest of the row.
void write_bytes(Console& console, const unsigned char* bytes, int width) {
    // A double-byte character is never split over two rows: at column 80 it moves whole to the
    // next row, and column 80 keeps what it held.
    if (console.cursor_column > screen_columns ||
        (width == 2 && console.cursor_column == screen_columns))
        line_end(console);
    const Cell attribute = attribute_of(console.colour);
    // Taken only after the possible wrap, since line_end moves the cursor and may scroll.
    Cell* target = &console.cell(console.cursor_row, console.cursor_column);
    for (int i = 0; i < width; ++i) {
        // The whole cell is replaced, so a half mark left by an earlier character goes back to
        // single.
        target[i] = attribute;
        target[i].byte = bytes[i];
    }
    if (width == 2) {
        target[0].half = Half::first;
        target[1].half = Half::second;
    }
    touch_row(console, console.cursor_row);
    console.cursor_column += width;
}

// The number of columns from the cursor to the end of its row; 0 when the
// cursor stands past the last column.
std::size_t columns_left(const Console& console) {
    // Column 1 gives 80, column 80 gives 1 and column 81 gives 0; the cursor must not stand beyond
    // 81, or the unsigned result would be huge.
    return static_cast<std::size_t>(screen_columns + 1 - console.cursor_column);
}

// Writes a run of bytes that ends within the cursor's row: as the characters
// are laid out one after the other from the cursor and the last one ends in
// column 80 at the latest, none of them wraps (a double-byte character could
// only wrap from column 80, and it would then end in column 81), so each byte
// goes to the next cell whatever its kind.
void write_run(Console& console, const unsigned char* bytes, std::size_t length) {
    Cell cell = attribute_of(console.colour);
    Cell* target = &console.cell(console.cursor_row, console.cursor_column);
    if (std::none_of(bytes, bytes + length, is_lead_byte)) {
        // One cell for each byte: blanks, counts and plain texts.
        for (std::size_t i = 0; i < length; ++i) {
            cell.byte = bytes[i];
            target[i] = cell;
        }
    } else {
        for (std::size_t i = 0; i < length; ++i) {
            cell.byte = bytes[i];
            target[i] = cell;
            // A lead byte that ends the run has no partner and stays a single cell. The marks are
            // set in the target and not in `cell`, which therefore remains single for the bytes
            // that follow.
            if (is_lead_byte(bytes[i]) && i + 1 < length) {
                target[i].half = Half::first;
                cell.byte = bytes[++i];
                target[i] = cell;
                target[i].half = Half::second;
            }
        }
    }
    touch_row(console, console.cursor_row);
    console.cursor_column += static_cast<int>(length);
}

// Measures the whole text against the rest of the row first: 10 bytes at column 71 fit and leave
// the cursor at 81, while 11 take the loop below, which checks for a wrap before each character.
void write_text(Console& console, const unsigned char* bytes, std::size_t length) {
    if (length == 0) return;
    if (length <= columns_left(console)) {
        write_run(console, bytes, length);
        return;
    }
    std::size_t i = 0;
    while (i < length) {
        int width = (is_lead_byte(bytes[i]) && i + 1 < length) ? 2 : 1;
        write_bytes(console, bytes + i, width);
        i += static_cast<std::size_t>(width);
    }
}

// Both ends are included and clipped to the plane: -5 to 700 becomes 0 to 639. A span wholly
// outside leaves plane_drawn as it was.
void set_pixel_span(Console& console, int y, int x_from, int x_to, std::uint8_t colour) {
    if (y < 0 || y >= plane_height) return;
    x_from = std::max(x_from, 0);
    x_to = std::min(x_to, plane_width - 1);
    if (x_from > x_to) return;
    std::uint8_t* row = console.pixels.data() + static_cast<std::size_t>(y) * plane_width;
    std::fill(row + x_from, row + x_to + 1, colour);
    // clear_screen zeroes the plane only when this is set, so code that stores pixels without it
    // would leave them standing after a clear.
    console.plane_drawn = true;
}

void set_pixel_column(Console& console, int x, int y_from, int y_to, std::uint8_t colour) {
    if (x < 0 || x >= plane_width) return;
    y_from = std::max(y_from, 0);
    y_to = std::min(y_to, plane_height - 1);
    for (int y = y_from; y <= y_to; ++y)
        console.pixels[static_cast<std::size_t>(y) * plane_width + static_cast<std::size_t>(x)] = colour;
    console.plane_drawn = true;
}

}  // namespace

// Bits 0 to 2 are the colour, bit 3 is reverse and bit 4 is blink: 26 = 16 + 8 + 2 gives colour 2,
// reversed and blinking.
Cell attribute_of(int colour) {
    Cell cell;
    cell.byte = ' ';
    cell.colour = static_cast<std::uint8_t>(colour & 7);
    cell.reverse = (colour & 8) != 0;
    cell.blink = (colour & 16) != 0;
    return cell;
}

// Column 10 has label 2 and offset 1 and shows '2'; columns 73 and 74 belong to label 10 and show
// '1' and '0'. Offsets 2 to 6 are reversed and offset 7 is the gap before the next label. The
// current colour plays no part.
Cell key_label_cell(int column) {
    const int label = (column - 1) / label_width + 1;   // 1..10
    const int offset = (column - 1) % label_width;      // 0..7
    Cell cell;
    if (offset == 0 && label >= 10) cell.byte = static_cast<unsigned char>('0' + label / 10);
    if (offset == 1) cell.byte = static_cast<unsigned char>('0' + label % 10);
    if (offset >= 2 && offset < 2 + label_field) cell.reverse = true;
    return cell;
}

void clear_screen(Console& console) {
    console.cells.fill(Cell{});
    for (auto& generation : console.row_generation) ++generation;
    // Row 25 was blanked with the rest, so the labels are put back after the fill.
    if (console.key_labels_shown) show_key_labels(console);
    // A plane nothing was drawn on since it was cleared is still all zero.
    if (console.plane_drawn) std::fill(console.pixels.begin(), console.pixels.end(), std::uint8_t{0});
    console.plane_drawn = false;
    ++console.plane_generation;
    console.cursor_row = 1;
    console.cursor_column = 1;
    notify(console);
}

void locate(Console& console, int row, int column) {
    const int last_row = console.key_labels_shown ? scroll_rows : screen_rows;
    if (row < 1 || row > last_row || column < 1 || column > screen_columns) raise_error(err::illegal_function_call);
    console.cursor_row = row;
    console.cursor_column = column;
}

void set_colour(Console& console, int colour) {
    if (colour < 0 || colour > 31) raise_error(err::illegal_function_call);
    console.colour = colour;
}

void print_text(Console& console, const Text& text, bool with_line_end) {
    // The waiting wrap is made even for an empty text: from column 81 of row 5, an empty text with
    // a line end leaves the cursor in row 7.
    if (console.cursor_column > screen_columns) line_end(console);
    write_text(console, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (with_line_end) line_end(console);
    notify(console);
}

void print_number(Console& console, Number value, bool with_line_end) {
    if (console.cursor_column > screen_columns) line_end(console);
    // Running counts and colour numbers: their number text and its blank made
    // on the stack and written at once when they fit on the row.
    char small[small_number_text_room + 1];
    // n + 1 counts the blank too. A number that would end in column 80 goes the longer way below,
    // where its blank wraps to column 1 of the next row.
    if (const std::size_t n = small_whole_number_text(value, small); n != 0 && n + 1 <= columns_left(console)) {
        small[n] = ' ';
        write_run(console, reinterpret_cast<const unsigned char*>(small), n + 1);
        if (with_line_end) line_end(console);
        notify(console);
        return;
    }
    const Text digits = number_text(value);
    write_text(console, reinterpret_cast<const unsigned char*>(digits.data()), digits.size());
    const unsigned char blank = ' ';
    write_bytes(console, &blank, 1);
    if (with_line_end) line_end(console);
    notify(console);
}

// The corners may come in any order and may lie off the plane, as each span and column clips
// itself. Only the low three bits of the colour count.
void draw_box(Console& console, int x1, int y1, int x2, int y2, int colour, bool filled) {
    const int left = std::min(x1, x2);
    const int right = std::max(x1, x2);
    const int top = std::min(y1, y2);
    const int bottom = std::max(y1, y2);
    const auto ink = static_cast<std::uint8_t>(colour & 7);
    if (filled) {
        for (int y = top; y <= bottom; ++y) set_pixel_span(console, y, left, right, ink);
    } else {
        set_pixel_span(console, bottom, left, right, ink);
        set_pixel_span(console, top, left, right, ink);
        set_pixel_column(console, right, top, bottom, ink);
        set_pixel_column(console, left, top, bottom, ink);
    }
    ++console.plane_generation;
    notify(console);
}

void toggle_key_labels(Console& console) {
    console.key_labels_shown = !console.key_labels_shown;
    if (console.key_labels_shown)
        show_key_labels(console);
    else
        blank_row(console, screen_rows);
    notify(console);
}

void scroll_area_up(Console& console) {
    Cell* first = console.cells.data();
    // Copying forwards is right for the overlap because the target lies before the source; the end
    // pointer is the end of row 24, which keeps row 25 out of it.
    std::copy(first + screen_columns, first + screen_columns * scroll_rows, first);
    for (int row = 1; row < scroll_rows; ++row) touch_row(console, row);
    blank_row(console, scroll_rows);
}

void line_end(Console& console) {
    console.cursor_column = 1;
    // The cursor can stand in row 25 when locate put it there with the labels hidden; a line end
    // from there scrolls too and brings it back to row 24.
    if (console.cursor_row >= scroll_rows) {
        scroll_area_up(console);
        console.cursor_row = scroll_rows;
    } else {
        ++console.cursor_row;
    }
}

// Two bytes or more are written as one double-byte character from the first two, without a check
// that the first is a lead byte.
void write_character(Console& console, const Text& character) {
    if (character.empty()) return;
    const int width = character.size() >= 2 ? 2 : 1;
    write_bytes(console, reinterpret_cast<const unsigned char*>(character.data()), width);
}

void print_output(Console& console, const Text& text) {
    std::size_t from = 0;
    auto write_up_to = [&](std::size_t to) {
        // With nothing to write, a waiting wrap stays waiting: 80 bytes from column 1 of row 5
        // followed by CR LF end at column 1 of row 6, with no empty row between.
        if (to == from) return;
        if (console.cursor_column > screen_columns) line_end(console);
        write_text(console, reinterpret_cast<const unsigned char*>(text.data()) + from, to - from);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char byte = text[i];
        if (byte != '\r' && byte != '\n') continue;
        write_up_to(i);
        from = i + 1;
        if (byte == '\r') {
            console.cursor_column = 1;
        } else if (console.cursor_row >= scroll_rows) {
            scroll_area_up(console);
            console.cursor_row = scroll_rows;
        } else {
            // LF keeps the column, so text after a bare LF goes on below where the last text
            // ended.
            ++console.cursor_row;
        }
    }
    write_up_to(text.size());
    notify(console);
}

void put_cell(Console& console, int row, int column, unsigned char byte, Half half) {
    Cell cell = attribute_of(console.colour);
    cell.byte = byte;
    cell.half = half;
    Cell& target = console.cell(row, column);
    // An equal cell leaves the row's generation alone, so laying out the same answer again does
    // not mark its rows as changed.
    if (target == cell) return;
    target = cell;
    touch_row(console, row);
}

}  // namespace jw
