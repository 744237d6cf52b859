// The character cache, filled one lead byte at a time on first use, against
// converting each character on its own.
#include <gtest/gtest.h>

#include <string>

#include "platform/sjis.h"

namespace jw {
namespace {

bool is_lead(int b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

std::optional<std::string> converted_alone(const std::string& bytes) {
    return convert_text("UTF-8", "CP932", bytes);
}

void expect_glyph(const std::string* glyph, const std::optional<std::string>& expected, int lead, int trail) {
    if (!expected) {
        EXPECT_EQ(glyph, nullptr) << std::hex << lead << " " << trail;
        return;
    }
    ASSERT_NE(glyph, nullptr) << std::hex << lead << " " << trail;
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
        EXPECT_EQ(sjis_char_to_utf8(lead, 0x82), nullptr) << lead;   // no lead byte: no pair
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
    ASSERT_NE(sjis_char_to_utf8(0x82, 0xA0), nullptr);
    EXPECT_EQ(*sjis_char_to_utf8(0x82, 0xA0), "\xE3\x81\x82");   // hiragana a
    EXPECT_EQ(sjis_char_to_utf8(0x182, 0x1A0), sjis_char_to_utf8(0x82, 0xA0));
    ASSERT_NE(sjis_char_to_utf8('A', -1), nullptr);
    EXPECT_EQ(*sjis_char_to_utf8('A', -1), "A");
    // The same character is the same cached text every time.
    EXPECT_EQ(sjis_char_to_utf8(0x88, 0x9F), sjis_char_to_utf8(0x88, 0x9F));
}

}  // namespace
}  // namespace jw
