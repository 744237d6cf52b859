// A small VT interpreter for the tests: feeds on what the program writes to
// a terminal and keeps the cells, colours and cursor a terminal would show.
// It can draw East Asian ambiguous characters one or two columns wide.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace jw::test {

// Colours as the terminal got them: -1 the terminal's default, 0-15 an ANSI
// palette index (8-15 the bright ones), or truecolor_flag | 0xRRGGBB.
inline constexpr int truecolor_flag = 0x1000000;

struct VtCell {
    std::string text = " ";     // the character, UTF-8; empty in the second cell of a wide one
    int fg = -1;
    int bg = -1;
    bool reverse = false;
    bool blink = false;
    bool continuation = false;  // the second cell of a two-column character
};

// The width the interpreter gives a character.
int vt_char_width(char32_t c, bool ambiguous_wide);

// The Console colour 0-7 a terminal colour stands for; -1 for the default.
int console_colour(int vt_colour);

struct VtScreen {
    VtScreen(int rows, int columns, bool ambiguous_wide);

    void feed(std::string_view bytes);

    const VtCell& at(int row, int column) const { return cells[(row - 1) * columns + (column - 1)]; }
    // The characters of a row (or part of it) as UTF-8, one text per cell;
    // the second cells of wide characters contribute nothing.
    std::string text(int row, int from = 1, int to = 0) const;

    int rows;
    int columns;
    bool ambiguous_wide;
    std::vector<VtCell> cells;
    int cursor_row = 1;
    int cursor_column = 1;
    bool wrap_pending = false;
    bool cursor_visible = true;
    int cursor_shape = 0;
    int scrolled = 0;            // lines scrolled off the top
    int bells = 0;
    std::vector<std::string> unhandled;  // sequences it did not understand
    std::vector<char32_t> control_bytes; // C0 bytes other than CR, LF, BS, BEL, ESC

  private:
    void put(char32_t c);
    void line_feed();
    void csi(std::string_view parameters, char intermediate, char final_byte);
    void erase(int row, int from, int to);
    int fg = -1, bg = -1;
    bool reverse = false, blink = false;
    std::string pending;         // an unfinished sequence or UTF-8 character
};

}  // namespace jw::test
