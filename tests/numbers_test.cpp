#include "system/numbers.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "support/reference_number_text.h"
#include "system/run_error.h"

namespace jw {
namespace {

using testing::error_of;
using testing::reference_number_text;

float float_of_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// ---------------------------------------------------------------------------
// Whole numbers

TEST(RoundToInteger, HalfGoesToEvenAndRangeIsChecked) {
    struct Case {
        double x;
        int expected;  // -1000000: error 6
    };
    const Case cases[] = {
        {0.5, 0},      {-0.5, 0},     {1.5, 2},       {2.5, 2},         {3.5, 4},
        {-1.5, -2},    {-2.5, -2},    {6.5, 6},       {7.5, 8},         {2.5000002f, 3},
        {2.4999998f, 2}, {32767.0, 32767}, {32767.4, 32767}, {32767.5, -1000000},
        {-32768.5, -32768}, {-32768.5000001, -1000000}, {65535, -1000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        if (c.expected == -1000000)
            EXPECT_EQ(error_of([&] { round_to_integer(c.x); }), 6);
        else
            EXPECT_EQ(round_to_integer(c.x), c.expected);
    }
}

TEST(RoundToLong, HalfGoesToEvenAndRangeIsChecked) {
    EXPECT_EQ(round_to_long(65535), 65535);
    EXPECT_EQ(round_to_long(2389.5), 2390);
    EXPECT_EQ(round_to_long(2390.5), 2390);
    EXPECT_EQ(round_to_long(2147483647.0), 2147483647);
    EXPECT_EQ(round_to_long(2147483647.49), 2147483647);
    EXPECT_EQ(round_to_long(-2147483648.5), -2147483648);
    EXPECT_EQ(error_of([] { round_to_long(2147483647.5); }), 6);
    EXPECT_EQ(error_of([] { round_to_long(-2147483649.0); }), 6);
    EXPECT_EQ(error_of([] { round_to_long(1e300); }), 6);
}

// ---------------------------------------------------------------------------
// Arithmetic

TEST(AddNumbers, RoundsToNearestEven) {
    EXPECT_EQ(add_numbers(16777216.0f, 1.0f), 16777216.0f);
    EXPECT_EQ(add_numbers(16777216.0f, 3.0f), 16777220.0f);
    EXPECT_EQ(add_numbers(16777218.0f, 1.0f), 16777220.0f);
    EXPECT_EQ(add_numbers(1.0f, 2.0f), 3.0f);
    EXPECT_EQ(add_numbers(2389.0f, 18.0f), 2407.0f);
}

TEST(AddNumbers, TinyResultsBecomePlusZeroAndOverflowIsError6) {
    // Two normal values whose difference is subnormal.
    float a = float_of_bits(0x00800001u);
    float b = -float_of_bits(0x00800000u);
    float sum = add_numbers(a, b);
    EXPECT_EQ(sum, 0.0f);
    EXPECT_FALSE(std::signbit(sum));
    EXPECT_FALSE(std::signbit(add_numbers(-0.0f, -0.0f)));
    EXPECT_FALSE(std::signbit(add_numbers(-1.0f, 1.0f)));

    EXPECT_EQ(error_of([] { add_numbers(FLT_MAX, FLT_MAX); }), 6);
    EXPECT_EQ(error_of([] { add_numbers(-FLT_MAX, -FLT_MAX); }), 6);
    EXPECT_EQ(add_numbers(FLT_MAX, 1.0f), FLT_MAX);
}

TEST(CompareNumbers, ExactWithSignedZerosEqual) {
    EXPECT_EQ(compare_numbers(0.0f, -0.0f), Comparison::equal);
    EXPECT_EQ(compare_numbers(1.0f, std::nextafter(1.0f, 2.0f)), Comparison::less);
    EXPECT_EQ(compare_numbers(7.0f, 6.0f), Comparison::greater);
    EXPECT_EQ(compare_numbers(-1.0f, -1.0f), Comparison::equal);
}

TEST(NarrowToNumber, RoundsOnceToSinglePrecision) {
    EXPECT_EQ(narrow_to_number(1.0 + 0x1p-24), 1.0f);                    // tie, to even
    EXPECT_EQ(narrow_to_number(1.0 + 0x1p-24 + 0x1p-50), 1.0f + 0x1p-23f);  // above the tie
    EXPECT_EQ(narrow_to_number(1.0 + 3 * 0x1p-24), 1.0f + 0x1p-22f);      // tie, to even
    EXPECT_EQ(narrow_to_number(16777217.0), 16777216.0f);
    EXPECT_EQ(narrow_to_number(-0.1), -0.1f);
}

TEST(NarrowToNumber, LimitsOfTheFormat) {
    // Up to the halfway point between the largest value and 2^128 the result
    // rounds down to the largest value; from the halfway point on it is 2^128.
    constexpr double halfway = 0x1.ffffffp127;
    EXPECT_EQ(narrow_to_number(std::nextafter(halfway, 0.0)), FLT_MAX);
    EXPECT_EQ(narrow_to_number(-std::nextafter(halfway, 0.0)), -FLT_MAX);
    EXPECT_EQ(error_of([&] { narrow_to_number(halfway); }), 6);
    EXPECT_EQ(error_of([] { narrow_to_number(1e39); }), 6);
    EXPECT_EQ(error_of([] { narrow_to_number(-1e300); }), 6);

    EXPECT_EQ(narrow_to_number(FLT_MIN), FLT_MIN);
    float tiny = narrow_to_number(1e-40);
    EXPECT_EQ(tiny, 0.0f);
    EXPECT_FALSE(std::signbit(narrow_to_number(-1e-40)));
}

// ---------------------------------------------------------------------------
// Number text

struct TextCase {
    float x;
    const char* text;
};

TEST(NumberText, TableOfForms) {
    const TextCase cases[] = {
        {1, " 1"},
        {6, " 6"},
        {2.5f, " 2.5"},
        {-1, "-1"},
        {0, " 0"},
        {-0.0f, " 0"},
        {0.1f, " .1"},
        {-0.5f, "-.5"},
        {1.0f / 3, " .3333333"},
        {2.0f / 3, " .6666667"},
        {65535, " 65535"},
        {123456.7f, " 123456.7"},
        {1234567, " 1234567"},
        {1234566.5f, " 1234567"},  // half up on the decimal digits
        {12345678, " 1.234568E+07"},
        {10000000, " 1E+07"},
        {9999999, " 9999999"},
        {16777216, " 1.677722E+07"},
        {16777205, " 1.677721E+07"},  // 8th digit 5 exactly: up, not to even
        {16777215, " 1.677722E+07"},
        {0x1.e392p-74f, " 1E-22"},  // 9.9999996...E-23: seven nines carry into one digit
        {-0x1.e392p-74f, "-1E-22"},
        {1E10f, " 1E+10"},
        {-1E10f, "-1E+10"},
        {0.0000001f, " .0000001"},
        {0.00000001f, " 1E-08"},
        {0.00000015f, " 1.5E-07"},
        {0.001234567f, " 1.234567E-03"},
        {3.4E38f, " 3.4E+38"},
        {FLT_MAX, " 3.402823E+38"},
        {FLT_MIN, " 1.175494E-38"},
        {2389, " 2389"},
        {-136, "-136"},
        {0.75f, " .75"},
        {100, " 100"},
        {1E7f + 1, " 1E+07"},
    };
    for (const TextCase& c : cases) EXPECT_EQ(number_text(c.x), c.text) << c.x;
}

// Values whose exact expansion has exactly 17 significant digits, the last a
// 5: the 16-digit rounding meets a tie and goes up. They were found by
// walking every positive single-precision value and keeping those whose 8th
// digit is 4 and 9th is 9, the closest a value comes to having its 7-digit
// result moved by the first rounding. (No single-precision value has 4 and
// then eight nines as its 8th to 16th digits with a 17th of 5 or more, so the
// two roundings never change the 7-digit result of a value like that; a
// rounding straight to 7 digits differs only at exact ties of the 8th digit,
// which the table above holds.)
TEST(NumberText, SeventeenthDigitTies) {
    const struct {
        std::uint32_t bits;
        const char* exact;  // the whole exact expansion
        const char* text;
    } cases[] = {
        {0x3a404000u, "0.00073337554931640625", " 7.333755E-04"},
        {0x3ff12a80u, "1.8841094970703125", " 1.884109"},
        {0x42c81268u, "100.03594970703125", " 100.0359"},
        {0x41487520u, "12.528594970703125", " 12.52859"},
    };
    for (const auto& c : cases) {
        float x = float_of_bits(c.bits);
        char buffer[80];
        auto written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(x),
                                     std::chars_format::fixed, 40);
        std::string exact(buffer, written.ptr);
        while (exact.back() == '0') exact.pop_back();
        EXPECT_EQ(exact, c.exact);
        EXPECT_EQ(number_text(x), c.text);
        EXPECT_EQ(number_text(-x), std::string("-") + (c.text + 1));
        EXPECT_EQ(reference_number_text(x), c.text);
    }
}

TEST(NumberText, AgreesWithExactReference) {
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::uint32_t> any_bits(0x00800000u, 0x7F7FFFFFu);
    std::vector<float> values;
    for (int i = 0; i < 100000; ++i) values.push_back(float_of_bits(any_bits(random)));
    // Every value of a few binades near the forms' boundaries.
    for (std::uint32_t b = 0x4B189680u - 20000; b < 0x4B189680u + 20000; ++b) values.push_back(float_of_bits(b));  // near 1E7
    for (std::uint32_t b = 0x33D6BF95u - 20000; b < 0x33D6BF95u + 20000; ++b) values.push_back(float_of_bits(b));  // near 1E-7
    for (std::uint32_t b = 0x3F7FFF00u; b < 0x3F800100u; ++b) values.push_back(float_of_bits(b));  // near 1
    for (std::uint32_t b = 0x00800000u; b < 0x00800000u + 2000; ++b) values.push_back(float_of_bits(b));
    for (std::uint32_t b = 0x7F7FFFFFu - 2000; b <= 0x7F7FFFFFu; ++b) values.push_back(float_of_bits(b));
    for (int whole = 0; whole <= 16777216; whole += 4999) values.push_back(static_cast<float>(whole));

    int failures = 0;
    for (float x : values) {
        for (float v : {x, -x}) {
            std::string expected = reference_number_text(v);
            std::string actual = number_text(v);
            if (expected != actual && ++failures <= 10)
                ADD_FAILURE() << std::hexfloat << v << ": " << actual << " instead of " << expected;
        }
    }
    EXPECT_EQ(failures, 0);
}

// ---------------------------------------------------------------------------
// Number reading

const char* const full_three = "\x82\x52";        // ３
const char* const full_space = "\x81\x40";        // full-width space
const char* const full_comma = "\x81\x43";        // ，

TEST(TextToNumber, TableOfReadings) {
    struct Case {
        std::string t;
        double value;
    };
    const Case cases[] = {
        {"3", 3},
        {" 3", 3},
        {"3x", 3},
        {full_three, 3},
        {"", 0},
        {"e", 0},
        {"E", 0},
        {"x", 0},
        {"-", 0},
        {".", 0},
        {"1E", 0},
        {"1E+", 0},
        {"&H1", 1},
        {"&h2", 2},
        {"&h6", 6},
        {"&HFFFF", -1},
        {"&O17", 15},
        {"&17", 15},
        {"1,5", 1},
        {"1.5.6", 1.5},
        {"1E2", 100},
        {"1D2", 100},
        {"1 E 2", 100},
        {"1+2", 1},
        {"3%", 3},
        {"1E0", 1},
        {"123 DATA", 0},
        {"123 abc", 123},
        {"123 E5", 12300000},
        {" -3 .4", -3.4},
        {"1 2", 12},
        {"\t\n 7", 7},
        {"\r7", 7},
        {"7\r8", 78},
        {".5", 0.5},
        {"-.5e1", -5},
        {"+2.5", 2.5},
        {"2.5e-1", 0.25},
        {"1e-400", 0},
        {"0E400", 0},
        {"0.0E401", 0},
        {"12#", 12},
        {"1.5!", 1.5},
        {"1.5#x", 1.5},
        {"-32768%", -32768},
        {"2147483647&", 2147483647},
        {"--3", 0},
        {"3-", 3},
        {std::string(full_space) + "4", 4},
        {std::string("5") + full_comma + "6", 5},
        {"\x82\x50\x81\x44\x82\x54", 1.5},  // １．５
        {"\x81\x7C\x82\x52", -3},           // －３
        {"\x82\x50\x82\x64\x82\x52", 1000},  // １Ｅ３
        {"1\x82\x85" "2", 100},              // full-width small e
        {"\x8A\xBF" "3", 0},                 // another double-byte character ends the number
        {"3\x8A\xBF" "4", 3},
        {"4\x82", 4},                        // a lead byte as the last byte ends the reading
        {"9007199254740993", 9007199254740992.0},  // halfway between two doubles: to even
        {"9007199254740993.0000000000000000001", 9007199254740994.0},
        {"1.7976931348623157E308", DBL_MAX},
        {"4.9E-324", 0},  // below the smallest normal double
        {"1E39", 1e39},   // a wide number; only narrowing it fails
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        double value = text_to_number(c.t);
        EXPECT_EQ(value, c.value);
        if (c.value == 0) {
            EXPECT_FALSE(std::signbit(value));
        }
    }
}

TEST(TextToNumber, ErrorCases) {
    struct Case {
        const char* t;
        int error;
    };
    const Case cases[] = {
        {"3.5%", 13},
        {"1E2%", 13},
        {"32768%", 13},
        {"-32769%", 13},
        {"2147483648&", 13},
        {"1.5&", 13},
        {"99999999999999999999%", 13},
        {"1E400", 6},
        {"0E401", 6},
        {"E401", 6},
        {"0.5E401", 6},  // 401 less one digit after the point is 400, but 5E400 is too large
        {"1E99999999999999999999", 6},
        {"1.8E308", 6},
        {"-1.8E308", 6},
        {"&J", 2},
        {"&J212", 2},
        {"&J2G21", 2},
        {"&J2021", 2},
        {"&J217F", 2},
        {"&J21212", 2},
        {"&K", 2},
        {"&K0101X", 0},
        {"&K0001", 2},
        {"&K9501", 2},
        {"&K0195", 2},
        {"&K01011", 2},
        {"&HFFFF%", 0},
        {"&H10000%", 13},
        {"&H10000&", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of([&] { text_to_number(c.t); }), c.error) << c.t;
}

TEST(TextToNumber, AmpersandForms) {
    struct Case {
        const char* t;
        double value;
    };
    const Case cases[] = {
        {"&H8000", -32768},
        {"&H7FFF", 32767},
        {"&H10000", 65536},
        {"&HFFFFFFFF", 4294967295.0},
        {"&H100000000", 0},  // more than 32 bits
        {"&H000000000001", 1},
        {"&H", 0},
        {"&HG", 0},
        {"&H1G", 1},
        {"&H-1", -1},
        {"&H+A", 10},
        {"&O-7", -7},
        {"&O8", 0},
        {"&178", 15},
        {"&", 0},
        {"& H1", 0},  // no blank is passed over after the ampersand
        {"&hff", 255},
        {"&J2121", 256},
        {"&J2122", 257},
        {"&J2221", 256 + 94},
        {"&J7E7E", 256 + 94 * 93 + 93},
        {"&K0101", 256},
        {"&K9494", 256 + 94 * 93 + 93},
        {"&K1602", 256 + 94 * 15 + 1},
        {" \t&H1", 1},
        {"\x81\x95\x82\x67\x82\x60", 10},  // ＆ＨＡ
        {"&H1,2", 1},
        {"&H1%", 1},
        {"&o777777", 262143},
    };
    for (const Case& c : cases) EXPECT_EQ(text_to_number(c.t), c.value) << c.t;
}

TEST(TextToNumber, ReadsAtMost255CharactersFromTheStart) {
    // 255 digits are read; a 256th is not.
    std::string digits(255, '1');
    double all = text_to_number(digits);
    EXPECT_EQ(text_to_number(digits + "9"), all);
    EXPECT_EQ(all, std::stod(digits));
    // Blanks inside the number count towards the window.
    std::string spaced = "1" + std::string(253, ' ') + "23";
    EXPECT_EQ(text_to_number(spaced), 12);
    // The leading blanks before the window do not count.
    EXPECT_EQ(text_to_number(std::string(300, ' ') + "12"), 12);
    // Double-byte characters count as one character each.
    std::string wide;
    for (int i = 0; i < 254; ++i) wide += full_three;
    wide += "47";
    EXPECT_EQ(text_to_number(wide), std::stod(std::string(254, '3') + "4"));
}

TEST(TextToNumber, LongDigitStringsRoundCorrectly) {
    // The decimal value is rounded once to double, then once more to single:
    // 16777217 + 10^-9 is nearest to the double 16777217, which then ties to
    // the even single value 16777216 (a direct decimal-to-single rounding
    // would give 16777218).
    EXPECT_EQ(narrow_to_number(text_to_number("16777217.000000001")), 16777216.0f);
    EXPECT_EQ(narrow_to_number(text_to_number("16777217.00000001")), 16777218.0f);

    // Many zeros after the point and a long fraction.
    std::string tail = "0." + std::string(40, '0') + "12345678901234567890123456789";
    EXPECT_EQ(text_to_number(tail), 1.2345678901234567890123456789e-41);
    std::string big = "1" + std::string(300, '0');
    EXPECT_EQ(text_to_number(big.substr(0, 255)), 1e254);
    EXPECT_EQ(text_to_number("0.000000000000000000000000000000000000001E39"), 1.0);
    EXPECT_EQ(text_to_number("100000E303"), 1e308);
}

TEST(ScanNumber, NextIsTheFirstCharacterAfterTheNumber) {
    struct Case {
        const char* t;
        std::size_t next;
    };
    const Case cases[] = {
        {"3", 1},     {"3x", 1},     {"3 x", 2},   {"1,2", 1},  {"1E", 2},
        {"1E+x", 3},  {"3%", 2},     {"&H1F,", 4}, {"  ", 2},   {"1 2 ", 4},
        {"\x82\x52,", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(scan_number(c.t, 0).next, c.next) << c.t;
    EXPECT_EQ(scan_number("a,12,b", 2).value, 12);
    EXPECT_EQ(scan_number("a,12,b", 2).next, 4u);
}

// ---------------------------------------------------------------------------
// Texts

TEST(TextOperations, PartsOfTexts) {
    EXPECT_EQ(left_text("abc", 0), "");
    EXPECT_EQ(left_text("abc", 2), "ab");
    EXPECT_EQ(left_text("abc", 9), "abc");
    EXPECT_EQ(right_text("abc", 2), "bc");
    EXPECT_EQ(right_text("abc", 4), "abc");
    EXPECT_EQ(right_text("abc", 0), "");
    EXPECT_EQ(mid_text("abcdef", 2, 3), "bcd");
    EXPECT_EQ(mid_text("abcdef", 5, 9), "ef");
    EXPECT_EQ(mid_text("abc", 4, 1), "");
    EXPECT_EQ(mid_text(std::string(135, 'x'), 136, 1), "");
    EXPECT_EQ(mid_text(std::string(135, 'x') + "y", 136, 1), "y");
    EXPECT_EQ(mid_text("abc", 1, 0), "");
    EXPECT_EQ(text_length(""), 0);
    EXPECT_EQ(text_length("\x82\x52"), 2);
    EXPECT_EQ(join_texts("ab", "cd"), "abcd");
    EXPECT_EQ(join_texts(std::string(32766, 'a'), "b").size(), 32767u);
}

TEST(TextOperations, RepeatAndCharacterCodes) {
    EXPECT_EQ(repeat_text(70, " "), std::string(70, ' '));
    EXPECT_EQ(repeat_text(1, " "), " ");
    EXPECT_EQ(repeat_text(0, "x"), "");
    EXPECT_EQ(repeat_text(3, "ab"), "aaa");
    EXPECT_EQ(repeat_text(2, "\x81\x40z"), "\x81\x40\x81\x40");
    EXPECT_EQ(repeat_text(2, "\x81"), "\x81\x81");  // a lone lead byte is one byte
    EXPECT_EQ(char_text(6), std::string(1, '\x06'));
    EXPECT_EQ(char_text(0), std::string(1, '\0'));
    EXPECT_EQ(char_text(255), "\xFF");
    EXPECT_EQ(char_text(round_to_integer(text_to_number("&h6"))), "\x06");
}

TEST(TextOperations, Equality) {
    EXPECT_TRUE(texts_equal("jw_cad", "jw_cad"));
    EXPECT_FALSE(texts_equal("jw_cad", "JW_CAD"));
    EXPECT_FALSE(texts_equal("\x82\x52", "3"));
    EXPECT_FALSE(texts_equal("ab", "ab "));
    EXPECT_TRUE(texts_equal(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(texts_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(TextOperations, Errors) {
    EXPECT_EQ(error_of([] { repeat_text(1, ""); }), 5);
    EXPECT_EQ(error_of([] { repeat_text(0, ""); }), 5);
    EXPECT_EQ(error_of([] { repeat_text(-1, " "); }), 5);
    EXPECT_EQ(error_of([] { repeat_text(32768, " "); }), 5);
    EXPECT_EQ(error_of([] { repeat_text(16384, "\x81\x40"); }), 5);
    EXPECT_EQ(error_of([] { left_text("abc", -1); }), 5);
    EXPECT_EQ(error_of([] { right_text("abc", -1); }), 5);
    EXPECT_EQ(error_of([] { mid_text("abc", 0, 1); }), 5);
    EXPECT_EQ(error_of([] { mid_text("abc", 1, -1); }), 5);
    EXPECT_EQ(error_of([] { join_texts(std::string(32767, 'a'), "b"); }), 5);
    EXPECT_EQ(error_of([] { char_text(256); }), 5);
    EXPECT_EQ(error_of([] { char_text(-1); }), 5);
}

}  // namespace
}  // namespace jw
