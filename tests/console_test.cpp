/*
 * Checks the text screen and pixel plane of a console emulation by driving its free functions and
 * reading the resulting state back. Tests build fresh Console objects, put the cursor somewhere
 * with locate, print, draw or clear, and then compare cells, cursor, pixels or change counters.
 * Rows and columns count from 1, pixels from 0. Filling the rows with a different letter each
 * beforehand makes an overwritten, kept or scrolled row recognisable by its letter.
 */
#include "system/console.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "system/run_error.h"

namespace jw {
namespace {

// Both ends are inclusive, so 10 to 79 yields 70 bytes. The result holds one byte per cell, so a
// double-byte character comes back as two bytes and compares equal to its literal.
std::string row_text(const Console& console, int row, int from = 1, int to = screen_columns) {
    std::string text;
    for (int column = from; column <= to; ++column) text += static_cast<char>(console.cell(row, column).byte);
    return text;
}

// Row 1 becomes 'A', row 20 'T', row 24 'X' and row 25 'Y'; the tests rely on these letters. Only
// the byte of each cell is written, directly, so cursor and colour stay as they were.
void fill_rows(Console& console) {
    for (int row = 1; row <= screen_rows; ++row)
        for (int column = 1; column <= screen_columns; ++column)
            console.cell(row, column).byte = static_cast<unsigned char>('A' + (row - 1) % 26);
}

// 0 means that no RunError was thrown, which lets tables list accepted and rejected input side by
// side. Any other exception type passes through and fails the test.
int raised_error(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const RunError& error) {
        return error.error_number;
    }
    return 0;
}

struct CountingHost final : Host {
    int read_key() override { return 0x03; }
    void beep() override {}
    void screen_changed() override { ++changes; }
    int changes = 0;
};

const char hiragana_a[] = "\x82\xA0";

// Seventy blanks from column 10 end in column 79, so columns 9 and 80 keep their 'T'. The line end
// only moves the cursor: it erases neither the rest of row 20 nor the 'U' of row 21.
TEST(ConsolePrinting, SeventyBlanksFromColumnTenLeaveColumnEighty) {
    Console console;
    fill_rows(console);
    locate(console, 20, 10);
    print_text(console, std::string(70, ' '), true);
    EXPECT_EQ(row_text(console, 20, 10, 79), std::string(70, ' '));
    EXPECT_EQ(console.cell(20, 9).byte, 'T');
    EXPECT_EQ(console.cell(20, 80).byte, 'T');
    EXPECT_EQ(console.cursor_row, 21);
    EXPECT_EQ(console.cursor_column, 1);
    EXPECT_EQ(console.cell(21, 1).byte, 'U');
}

// Ten characters from column 71 fill the row exactly to column 80. The cursor then stands at 81, a
// pending line end that is carried out only by the next print or absorbed by a line end in the
// same print.
TEST(ConsolePrinting, WritingIntoColumnEightyStandsPastTheLastColumn) {
    struct Case {
        bool line_end_after;
        std::string next_text;
        int row, column;  // cursor at the end
    };
    const Case cases[] = {
        {true, "", 6, 1},     // the line end advances one row, not two
        {false, "X", 6, 2},   // the next character goes to column 1 of the next row
        {false, "", 6, 1},    // even an empty text performs the pending line end
    };
    for (const Case& c : cases) {
        Console console;
        locate(console, 5, 71);
        print_text(console, "0123456789", c.line_end_after);
        if (!c.line_end_after) {
            EXPECT_EQ(console.cursor_column, 81);
            print_text(console, c.next_text, false);
        }
        EXPECT_EQ(console.cursor_row, c.row);
        EXPECT_EQ(console.cursor_column, c.column);
        EXPECT_EQ(row_text(console, 5, 71, 80), "0123456789");
        if (!c.next_text.empty()) {
            EXPECT_EQ(console.cell(6, 1).byte, 'X');
        }
    }
}

// Columns 78 to 80 take "abc", then "def" fills columns 1 to 3 of row 4 and leaves the cursor in
// column 4.
TEST(ConsolePrinting, LongTextWrapsAtColumnEighty) {
    Console console;
    locate(console, 3, 78);
    print_text(console, "abcdef", false);
    EXPECT_EQ(row_text(console, 3, 78, 80), "abc");
    EXPECT_EQ(row_text(console, 4, 1, 3), "def");
    EXPECT_EQ(console.cursor_row, 4);
    EXPECT_EQ(console.cursor_column, 4);
}

// At column 80 only one cell is left, so both bytes move to the next row and the old 'C' stays.
// From column 79 the pair fits exactly, and the cursor ends in the pending position 81.
TEST(ConsolePrinting, DoubleByteCharacterNeverStraddlesRows) {
    Console console;
    fill_rows(console);
    locate(console, 3, 80);
    print_text(console, hiragana_a, false);
    EXPECT_EQ(console.cell(3, 80).byte, 'C');
    EXPECT_EQ(row_text(console, 4, 1, 2), hiragana_a);
    EXPECT_EQ(console.cursor_row, 4);
    EXPECT_EQ(console.cursor_column, 3);

    locate(console, 7, 79);
    print_text(console, hiragana_a, false);
    EXPECT_EQ(row_text(console, 7, 79, 80), hiragana_a);
    EXPECT_EQ(console.cursor_column, 81);
}

// Row 25 lies outside the scrolling area, yet a line end there also scrolls and brings the cursor
// back to row 24. Row 1 receives the 'B' of row 2 and row 23 the 'X' of row 24, while row 25 and
// the pixels stay put. Colour 12 is set so that a new row blanked in the current colour would
// differ from Cell{}.
TEST(ConsolePrinting, LineEndOnTheLastScrollRowScrollsRowsOneToTwentyFour) {
    for (int start_row : {24, 25}) {
        Console console;
        fill_rows(console);
        draw_box(console, 0, 0, 10, 10, 7, true);
        const auto pixels = console.pixels;
        set_colour(console, 12);
        locate(console, start_row, 1);
        print_text(console, "", true);
        EXPECT_EQ(console.cursor_row, 24) << start_row;
        EXPECT_EQ(console.cursor_column, 1);
        EXPECT_EQ(row_text(console, 1), std::string(80, 'B'));
        EXPECT_EQ(row_text(console, 23), std::string(80, 'X'));
        for (int column = 1; column <= screen_columns; ++column)
            EXPECT_EQ(console.cell(24, column), Cell{}) << "blank white, not in the current colour";
        EXPECT_EQ(row_text(console, 25), std::string(80, 'Y'));
        EXPECT_EQ(console.pixels, pixels);
    }
}

// Colour 13 is 8 + 5, that is colour 5 in reverse. Row 10 ends up as a default cell because the
// untouched row 11 moves into it, attributes included.
TEST(ConsolePrinting, ScrollMovesAttributesWithTheText) {
    Console console;
    set_colour(console, 13);
    locate(console, 10, 1);
    print_text(console, "m", false);
    locate(console, 24, 1);
    print_text(console, "", true);
    EXPECT_EQ(console.cell(9, 1).byte, 'm');
    EXPECT_EQ(console.cell(9, 1).colour, 5);
    EXPECT_TRUE(console.cell(9, 1).reverse);
    EXPECT_EQ(console.cell(10, 1), Cell{});
}

// A positive number has a leading blank where a negative one has its minus, so 1 prints as " 1 ".
// From column 79 its last blank wraps to row 2; that cell was blank before, so the cursor in
// column 2 is what proves the write.
TEST(ConsolePrinting, NumbersTakeOneBlankAfterTheirTextAndWrapLikeText) {
    Console console;
    locate(console, 1, 79);
    print_number(console, 1, false);
    EXPECT_EQ(row_text(console, 1, 79, 80), " 1");
    EXPECT_EQ(console.cell(2, 1).byte, ' ');
    EXPECT_EQ(console.cursor_row, 2);
    EXPECT_EQ(console.cursor_column, 2);

    locate(console, 5, 1);
    print_number(console, -5, true);
    EXPECT_EQ(row_text(console, 5, 1, 3), "-5 ");
    EXPECT_EQ(console.cursor_row, 6);
    EXPECT_EQ(console.cursor_column, 1);
}

// The colour number splits into the low three bits for the colour, 8 for reverse and 16 for the
// last flag: 31 = 16 + 8 + 7 sets both flags on colour 7. Blanks carry these attributes too, and
// the cell after the text keeps its defaults.
TEST(ConsolePrinting, TextTakesTheCurrentColourAndReverseBlanksShowAsABar) {
    struct Case {
        int colour;
        Cell expected;
    };
    const Case cases[] = {
        {0, {' ', 0, false, false}},  {4, {' ', 4, false, false}},  {7, {' ', 7, false, false}},
        {8, {' ', 0, true, false}},   {9, {' ', 1, true, false}},   {15, {' ', 7, true, false}},
        {16, {' ', 0, false, true}},  {23, {' ', 7, false, true}},  {24, {' ', 0, true, true}},
        {31, {' ', 7, true, true}},
    };
    for (const Case& c : cases) {
        Console console;
        set_colour(console, c.colour);
        locate(console, 2, 2);
        print_text(console, "   ", false);
        for (int column = 2; column <= 4; ++column) EXPECT_EQ(console.cell(2, column), c.expected) << c.colour;
        EXPECT_EQ(console.cell(2, 5), Cell{});
    }
}

// Row 25 can be reached only while the key labels are hidden. The cursor is first put at 3,4 so
// that a rejected call can be seen to leave both coordinates alone.
TEST(ConsoleLocate, AcceptsTheScreenAndRejectsTheRestWithErrorFive) {
    struct Case {
        int row, column;
        bool labels_shown;
        int error;
    };
    const Case cases[] = {
        {1, 1, false, 0},   {25, 1, false, 0},  {24, 80, false, 0}, {25, 80, false, 0},
        {0, 1, false, 5},   {26, 1, false, 5},  {1, 0, false, 5},   {1, 81, false, 5},
        {-1, 1, false, 5},  {1, -1, false, 5},  {25, 1, true, 5},   {24, 80, true, 0},
    };
    for (const Case& c : cases) {
        Console console;
        if (c.labels_shown) toggle_key_labels(console);
        locate(console, 3, 4);
        EXPECT_EQ(raised_error([&] { locate(console, c.row, c.column); }), c.error)
            << c.row << "," << c.column;
        const int row = c.error == 0 ? c.row : 3;
        const int column = c.error == 0 ? c.column : 4;
        EXPECT_EQ(console.cursor_row, row);
        EXPECT_EQ(console.cursor_column, column);
    }
}

// After "a" the cursor waits past column 80. Locating to the same cell must drop that pending line
// end, or "b" would land in row 2 instead of replacing the "a".
TEST(ConsoleLocate, EndsThePastTheLastColumnState) {
    Console console;
    locate(console, 1, 80);
    print_text(console, "a", false);
    locate(console, 1, 80);
    print_text(console, "b", false);
    EXPECT_EQ(console.cell(1, 80).byte, 'b');
    EXPECT_EQ(console.cell(2, 1).byte, ' ');
}

TEST(ConsoleColour, OutsideZeroToThirtyOneIsErrorFiveAndChangesNothing) {
    for (int colour : {32, -1, 100}) {
        Console console;
        set_colour(console, 3);
        EXPECT_EQ(raised_error([&] { set_colour(console, colour); }), 5) << colour;
        EXPECT_EQ(console.colour, 3);
    }
}

// The box covers the whole plane, so every pixel is nonzero before the clear. ASSERT stops at the
// first wrong cell or pixel instead of reporting thousands.
TEST(ConsoleClear, BlanksInWhiteBlackensThePlaneAndKeepsTheColour) {
    Console console;
    fill_rows(console);
    draw_box(console, 0, 0, 639, 399, 3, true);
    set_colour(console, 12);
    locate(console, 10, 10);
    clear_screen(console);
    for (const Cell& cell : console.cells) ASSERT_EQ(cell, Cell{});
    for (auto pixel : console.pixels) ASSERT_EQ(pixel, 0);
    EXPECT_EQ(console.cursor_row, 1);
    EXPECT_EQ(console.cursor_column, 1);
    EXPECT_EQ(console.colour, 12);
}

TEST(ConsoleKeyLabels, ShowTenNumberedLabelsOnRowTwentyFiveAndHideThemAgain) {
    Console console;
    fill_rows(console);
    locate(console, 7, 7);
    toggle_key_labels(console);
    EXPECT_TRUE(console.key_labels_shown);
    const std::string row = row_text(console, 25);
    for (int label = 1; label <= 10; ++label) {
        const std::string number = std::to_string(label);
        // Each label takes 8 columns, with its number right-aligned to end just before the
        // reversed part: label 1 stands in column 2, label 10 in columns 73 and 74, with reverse
        // checked at 3 and 75.
        const int column = 8 * (label - 1) + 3 - static_cast<int>(number.size());
        EXPECT_EQ(row.substr(static_cast<std::size_t>(column - 1), number.size()), number) << label;
        EXPECT_TRUE(console.cell(25, 8 * (label - 1) + 3).reverse) << label;
    }
    EXPECT_EQ(console.cursor_row, 7);
    EXPECT_EQ(console.cursor_column, 7);

    clear_screen(console);
    EXPECT_EQ(row_text(console, 25), row) << "cleared screen shows the labels again";

    toggle_key_labels(console);
    EXPECT_FALSE(console.key_labels_shown);
    for (int column = 1; column <= screen_columns; ++column) EXPECT_EQ(console.cell(25, column), Cell{});
    EXPECT_EQ(row_text(console, 24), std::string(80, ' '));
}

int count_pixels(const Console& console, std::uint8_t colour) {
    int count = 0;
    for (auto pixel : console.pixels) count += pixel == colour ? 1 : 0;
    return count;
}

// The plane is stored row by row, so x and y must lie inside it: a negative value would turn into
// a huge index in the casts.
std::uint8_t pixel(const Console& console, int x, int y) {
    return console.pixels[static_cast<std::size_t>(y) * plane_width + static_cast<std::size_t>(x)];
}

TEST(ConsoleBoxes, OutlineFrameOfTheMainScreen) {
    Console console;
    fill_rows(console);
    const auto cells = console.cells;
    draw_box(console, 60, 5, 200, 250, 7, false);
    for (int x = 60; x <= 200; ++x) {
        EXPECT_EQ(pixel(console, x, 5), 7);
        EXPECT_EQ(pixel(console, x, 250), 7);
    }
    for (int y = 5; y <= 250; ++y) {
        EXPECT_EQ(pixel(console, 60, y), 7);
        EXPECT_EQ(pixel(console, 200, y), 7);
    }
    // The horizontal edges have 200 - 60 + 1 = 141 pixels and the vertical ones 250 - 5 + 1 = 246.
    // The four corners belong to two edges each and are subtracted once, giving 770.
    EXPECT_EQ(count_pixels(console, 7), 2 * 141 + 2 * 246 - 4);
    EXPECT_EQ(pixel(console, 61, 6), 0);
    EXPECT_EQ(pixel(console, 199, 249), 0);
    EXPECT_EQ(pixel(console, 59, 5), 0);
    EXPECT_EQ(pixel(console, 60, 251), 0);
    EXPECT_EQ(console.cells, cells);
}

TEST(ConsoleBoxes, FilledAreaOfTheMainScreen) {
    Console console;
    draw_box(console, 240, 1, 560, 80, 1, true);
    // Both corners are part of the area: 560 - 240 + 1 = 321 columns by 80 rows.
    EXPECT_EQ(count_pixels(console, 1), 321 * 80);
    for (int y = 1; y <= 80; ++y) {
        EXPECT_EQ(pixel(console, 240, y), 1);
        EXPECT_EQ(pixel(console, 560, y), 1);
        EXPECT_EQ(pixel(console, 400, y), 1);
    }
    EXPECT_EQ(pixel(console, 240, 0), 0);
    EXPECT_EQ(pixel(console, 239, 40), 0);
    EXPECT_EQ(pixel(console, 561, 40), 0);
    EXPECT_EQ(pixel(console, 400, 81), 0);
}

// The three other ways of naming two opposite corners must match the reference, so callers need
// not sort their coordinates.
TEST(ConsoleBoxes, CornersInAnyOrderDrawTheSameRectangle) {
    for (bool filled : {false, true}) {
        Console reference;
        draw_box(reference, 10, 20, 30, 40, 5, filled);
        const int corners[][4] = {{30, 40, 10, 20}, {30, 20, 10, 40}, {10, 40, 30, 20}};
        for (const auto& c : corners) {
            Console console;
            draw_box(console, c[0], c[1], c[2], c[3], 5, filled);
            EXPECT_EQ(console.pixels, reference.pixels) << filled;
        }
    }
}

// Edges beyond the plane vanish rather than being moved to its border. The first box keeps its
// right and bottom edges, 101 pixels each with one shared corner, so 201. The filled one keeps
// columns 637 to 639 and rows 397 to 399, 9 pixels. The last surrounds the plane, so no edge
// shows.
TEST(ConsoleBoxes, WhatLiesOutsideThePlaneIsClipped) {
    Console console;
    draw_box(console, -10, -10, 100, 100, 2, false);
    EXPECT_EQ(count_pixels(console, 2), 101 + 101 - 1);
    EXPECT_EQ(pixel(console, 0, 100), 2);
    EXPECT_EQ(pixel(console, 100, 0), 2);
    EXPECT_EQ(pixel(console, 0, 0), 0);

    Console filled;
    draw_box(filled, 637, 397, 700, 500, 6, true);
    EXPECT_EQ(count_pixels(filled, 6), 9);

    Console outside;
    draw_box(outside, -50, -50, 700, 500, 3, false);
    EXPECT_EQ(count_pixels(outside, 3), 0);
}

// Generations are compared with a copy taken before the action, and row_generation counts from 0,
// so row 25 has index 24. Moving the cursor alone gives no notice: locate plus a wrapping print
// count as one change.
TEST(ConsoleChanges, GenerationsGrowWhereTheScreenChanged) {
    Console console;
    CountingHost host;
    console.host = &host;
    auto rows = console.row_generation;
    locate(console, 3, 78);
    print_text(console, "abcdef", false);
    EXPECT_EQ(host.changes, 1) << "one notice per print, not per character";
    for (int row = 1; row <= screen_rows; ++row) {
        if (row == 3 || row == 4)
            EXPECT_GT(console.row_generation[row - 1], rows[row - 1]) << row;
        else
            EXPECT_EQ(console.row_generation[row - 1], rows[row - 1]) << row;
    }

    rows = console.row_generation;
    locate(console, 24, 1);
    print_text(console, "", true);
    // A scroll touches every row of the scrolling area, even where blank rows replace blank rows,
    // but not row 25.
    for (int row = 1; row <= scroll_rows; ++row) EXPECT_GT(console.row_generation[row - 1], rows[row - 1]);
    EXPECT_EQ(console.row_generation[24], rows[24]);

    const auto plane = console.plane_generation;
    draw_box(console, 1, 1, 2, 2, 1, false);
    EXPECT_GT(console.plane_generation, plane);
}

}  // namespace
}  // namespace jw
