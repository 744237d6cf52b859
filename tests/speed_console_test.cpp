// The quick ways of printing (a run that fits on the rest of the row, whole
// numbers written straight into the cells) against printing one character
// at a time through write_character and line_end, the general path that
// wraps at column 80 and scrolls at row 24.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "system/console.h"

namespace jw {
namespace {

// print_text one character at a time: a lead byte with a byte after it is
// one double-byte character, every other byte a single one.
void print_text_by_characters(Console& console, const Text& text, bool with_line_end) {
    if (console.cursor_column > screen_columns) line_end(console);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t width =
            is_lead_byte(static_cast<unsigned char>(text[i])) && i + 1 < text.size() ? 2 : 1;
        write_character(console, text.substr(i, width));
        i += width;
    }
    if (with_line_end) line_end(console);
}

void print_number_by_characters(Console& console, Number value, bool with_line_end) {
    if (console.cursor_column > screen_columns) line_end(console);
    for (char c : number_text(value)) write_character(console, Text(1, c));
    write_character(console, " ");
    if (with_line_end) line_end(console);
}

// A screen with different content in every cell, so that a cell written in
// the wrong place, or one that should keep its content, shows.
Console patterned_console(int colour) {
    Console console;
    for (int row = 1; row <= screen_rows; ++row)
        for (int column = 1; column <= screen_columns; ++column)
            console.cell(row, column).byte = static_cast<unsigned char>('!' + (row * 7 + column) % 90);
    set_colour(console, colour);
    return console;
}

// Places the cursor at (row, column), column 81 meaning past the last column
// (after a character written into column 80).
void place_cursor(Console& console, int row, int column) {
    if (column <= screen_columns) {
        locate(console, row, column);
        return;
    }
    locate(console, row, screen_columns);
    write_character(console, "#");
}

struct Outcome {
    std::array<Cell, screen_columns * screen_rows> cells;
    int row, column;
    std::vector<bool> rows_changed;
};

template <typename Print>
Outcome print_from(int row, int column, int colour, Print print) {
    Console console = patterned_console(colour);
    place_cursor(console, row, column);
    const auto generations = console.row_generation;
    print(console);
    Outcome outcome{console.cells, console.cursor_row, console.cursor_column, {}};
    for (int r = 0; r < screen_rows; ++r) outcome.rows_changed.push_back(console.row_generation[r] != generations[r]);
    return outcome;
}

void expect_same(const Outcome& quick, const Outcome& general, const std::string& what) {
    EXPECT_EQ(quick.row, general.row) << what;
    EXPECT_EQ(quick.column, general.column) << what;
    EXPECT_EQ(quick.rows_changed, general.rows_changed) << what;
    for (std::size_t i = 0; i < quick.cells.size(); ++i) {
        if (quick.cells[i] == general.cells[i]) continue;
        ADD_FAILURE() << what << ": cell at row " << i / screen_columns + 1 << ", column "
                      << i % screen_columns + 1 << " differs";
        break;
    }
}

const int rows[] = {1, 20, 22, 24, 25};
const int columns[] = {1, 10, 26, 66, 71, 72, 73, 74, 75, 78, 79, 80, 81};
const int colours[] = {7, 2, 9, 31};

const char double_a[] = "\x82\xA0";   // a double-byte character

TEST(SpeedPrinting, TextsGiveTheCellsOfCharacterByCharacterPrinting) {
    const std::string label = "\x90\xFC\x90\x46\x95\xCF\x8A\xB7\x8F\x88\x97\x9D\x90\x94\x81\xA8";
    const std::vector<std::string> texts = {
        "",
        "A",
        label,
        std::string(70, ' '),
        std::string(80, 'x'),
        std::string(81, 'y'),
        "ab" + std::string(double_a),             // the double-byte character ends the text
        std::string(double_a) + double_a + double_a,
        "z\x82",                                   // a lead byte as the last byte stands alone
        std::string(7, 'q') + double_a + "r",
        [] {
            std::string long_text;
            for (int i = 0; i < 70; ++i) long_text += (i % 3 == 0) ? std::string(double_a) : std::string("k");
            return long_text;                      // wraps more than once, double-byte characters at column 80
        }(),
    };
    for (int row : rows)
        for (int column : columns)
            for (int colour : colours)
                for (bool with_line_end : {false, true})
                    for (std::size_t t = 0; t < texts.size(); ++t) {
                        const Text& text = texts[t];
                        Outcome quick = print_from(row, column, colour,
                                                   [&](Console& c) { print_text(c, text, with_line_end); });
                        Outcome general = print_from(row, column, colour, [&](Console& c) {
                            print_text_by_characters(c, text, with_line_end);
                        });
                        expect_same(quick, general,
                                     "text " + std::to_string(t) + " at " + std::to_string(row) + "," +
                                         std::to_string(column) + " colour " + std::to_string(colour) +
                                         (with_line_end ? " with line end" : ""));
                    }
}

TEST(SpeedPrinting, NumbersGiveTheCellsOfCharacterByCharacterPrinting) {
    const std::vector<Number> numbers = {
        0.0f, -0.0f, 1.0f, -1.0f, 6.0f, 9.0f, 10.0f, 99.0f, 100.0f, 65535.0f, 999999.0f, 1000000.0f,
        1234567.0f, 9999999.0f, -9999999.0f, 10000000.0f, -10000000.0f, 10000001.0f, 16777216.0f,
        2.5f, -0.5f, 0.1f, 123456.7f, 1234566.5f, 1e10f, -1e-8f, 3.4e38f,
        std::nextafter(10000000.0f, 0.0f), std::nextafter(1.0f, 2.0f),
    };
    for (int row : rows)
        for (int column : columns)
            for (int colour : colours)
                for (bool with_line_end : {false, true})
                    for (Number x : numbers) {
                        Outcome quick = print_from(row, column, colour,
                                                   [&](Console& c) { print_number(c, x, with_line_end); });
                        Outcome general = print_from(row, column, colour, [&](Console& c) {
                            print_number_by_characters(c, x, with_line_end);
                        });
                        expect_same(quick, general,
                                     "number " + number_text(x) + " at " + std::to_string(row) + "," +
                                         std::to_string(column) + " colour " + std::to_string(colour) +
                                         (with_line_end ? " with line end" : ""));
                    }
}

// The running counts of the rewrite pass: every count the progress line can
// show, printed where the pass prints it, against its number text.
TEST(SpeedPrinting, RunningCountsShowTheirNumberText) {
    Console console;
    std::vector<std::int64_t> counts;
    for (std::int64_t k = 1; k <= 200000; ++k) counts.push_back(k);
    for (std::int64_t k = 9999000; k <= 10001000; ++k) counts.push_back(k);
    for (std::int64_t k = 16777000; k <= 16777216; ++k) counts.push_back(k);
    for (std::int64_t k : counts) {
        const auto x = static_cast<Number>(k);
        locate(console, 20, 26);
        print_number(console, x, true);
        const Text expected = number_text(x) + " ";
        Text shown;
        for (std::size_t i = 0; i < expected.size(); ++i) shown += static_cast<char>(console.cell(20, 26 + static_cast<int>(i)).byte);
        if (shown != expected) {
            ADD_FAILURE() << k << " shows \"" << shown << "\" instead of \"" << expected << "\"";
            break;
        }
        ASSERT_EQ(console.cursor_row, 21);
        ASSERT_EQ(console.cursor_column, 1);
    }
}

// Whole numbers below 10^7 in magnitude are their decimal digits after the
// sign position; from 10^7 on the exponent form takes over.
TEST(SpeedNumberText, WholeNumbersAreTheirDigitsBelowTenMillion) {
    std::vector<std::int64_t> wholes;
    for (std::int64_t k = 0; k <= 100000; ++k) wholes.push_back(k);
    for (std::int64_t k = 9990000; k < 10000000; ++k) wholes.push_back(k);
    for (std::int64_t k = 100000; k < 9990000; k += 997) wholes.push_back(k);
    int failures = 0;
    for (std::int64_t k : wholes) {
        const auto x = static_cast<Number>(k);
        const std::string digits = std::to_string(k);
        if (number_text(x) != " " + digits && ++failures <= 5) ADD_FAILURE() << k << ": " << number_text(x);
        if (k != 0 && number_text(-x) != "-" + digits && ++failures <= 5) ADD_FAILURE() << -k << ": " << number_text(-x);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(number_text(-0.0f), " 0");
    EXPECT_EQ(number_text(10000000.0f), " 1E+07");
    EXPECT_EQ(number_text(-10000000.0f), "-1E+07");
    EXPECT_EQ(number_text(10000001.0f), " 1E+07");
    EXPECT_EQ(number_text(1234566.5f), " 1234567");
}

}  // namespace
}  // namespace jw
