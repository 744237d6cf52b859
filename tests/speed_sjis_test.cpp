// The table of the characters made at build time, and the whole texts
// converted through it, against the C library's converter.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/sjis.h"

namespace jw {
namespace {

bool is_lead(int b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

std::optional<std::string> converted_alone(const std::string& bytes) {
    return convert_text("UTF-8", "CP932", bytes);
}

void expect_glyph(const std::optional<std::string_view>& glyph, const std::optional<std::string>& expected, int lead,
                  int trail) {
    if (!expected) {
        EXPECT_FALSE(glyph) << std::hex << lead << " " << trail;
        return;
    }
    ASSERT_TRUE(glyph) << std::hex << lead << " " << trail;
    EXPECT_EQ(*glyph, *expected) << std::hex << lead << " " << trail;
}

TEST(SpeedGlyphCache, EveryCodeConvertsAsOnItsOwn) {
    // Rows asked for out of order and single bytes last, so that no row
    // depends on another having been filled first.
    for (int lead : {0xE0, 0x82, 0xFC, 0x81, 0x9F, 0x88}) {
        for (int trail = 0; trail < 256; ++trail) {
            const std::string bytes{static_cast<char>(lead), static_cast<char>(trail)};
            const bool pair = trail >= 0x40 && trail <= 0xFC;
            expect_glyph(sjis_char_to_utf8(lead, trail), pair ? converted_alone(bytes) : std::nullopt, lead, trail);
        }
    }
    for (int lead = 0; lead < 256; ++lead) {
        if (is_lead(lead)) continue;
        EXPECT_FALSE(sjis_char_to_utf8(lead, 0x82)) << lead;   // no lead byte: no pair
    }
    for (int lead = 0; lead < 256; ++lead)
        expect_glyph(sjis_char_to_utf8(lead, -1), converted_alone(std::string(1, static_cast<char>(lead))), lead, -1);
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (!is_lead(lead)) continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            const std::string bytes{static_cast<char>(lead), static_cast<char>(trail)};
            expect_glyph(sjis_char_to_utf8(lead, trail), converted_alone(bytes), lead, trail);
        }
    }
    // Known characters, and a lead byte and a trail given beyond one byte.
    ASSERT_TRUE(sjis_char_to_utf8(0x82, 0xA0));
    EXPECT_EQ(*sjis_char_to_utf8(0x82, 0xA0), "\xE3\x81\x82");   // hiragana a
    EXPECT_EQ(sjis_char_to_utf8(0x182, 0x1A0), sjis_char_to_utf8(0x82, 0xA0));
    ASSERT_TRUE(sjis_char_to_utf8('A', -1));
    EXPECT_EQ(*sjis_char_to_utf8('A', -1), "A");
}

// Whole texts through the table give what the converter gives, nothing
// where it gives nothing: every text of two bytes, a lead byte cut off at
// the end, and random texts of lead, trail, single and ASCII bytes.
TEST(SpeedGlyphCache, WholeTextsConvertAsTheConverterDoes) {
    const auto expect_same = [](const std::string& text) {
        const std::optional<std::string> converted = converted_alone(text);
        const std::optional<std::string> through_table = sjis_to_utf8(text);
        ASSERT_EQ(through_table.has_value(), converted.has_value()) << testing::PrintToString(text);
        if (converted) {
            EXPECT_EQ(*through_table, *converted) << testing::PrintToString(text);
        }
    };
    for (int first = 0; first < 256; ++first)
        for (int second = 0; second < 256; ++second)
            expect_same(std::string{static_cast<char>(first), static_cast<char>(second)});
    expect_same(std::string("ABC\x82"));
    expect_same(std::string("\x82\xA0\x82"));
    expect_same(std::string());
    std::mt19937 random(7);
    const unsigned char alphabet[] = {0x20, 'A', 0x5C, 0x7E, 0x7F, 0x80, 0x81, 0x82, 0x88, 0x9F, 0xA0, 0xA1,
                                      0xDF, 0xE0, 0xEA, 0xFC, 0xFD, 0x40, 0x9E, 0xA0, 0xFC, 0x00};
    for (int round = 0; round < 20000; ++round) {
        std::string text(1 + random() % 12, ' ');
        for (char& c : text) c = static_cast<char>(alphabet[random() % sizeof alphabet]);
        expect_same(text);
    }
}

// Texts of ASCII alone pass through as they are, both ways.
TEST(SpeedGlyphCache, AsciiPassesThroughBothWays) {
    std::string ascii;
    for (int b = 0; b < 0x80; ++b) ascii.push_back(static_cast<char>(b));
    EXPECT_EQ(sjis_to_utf8(ascii), ascii);
    EXPECT_EQ(utf8_to_sjis(ascii), ascii);
    EXPECT_EQ(convert_text("CP932", "UTF-8", "SAMPLE"), "SAMPLE");
}

}  // namespace
}  // namespace jw
