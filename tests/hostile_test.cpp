// Hostile drawings and COLOR.DAT files run through the built program: each
// gives the result the rules give or a clear error report, never a crash, a
// hang, or a changed byte outside the colour positions the walk visits.
#include <cmath>
#include <cstdint>
#include <random>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/faults.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw::testing {
namespace {

// The rewrite with colour 1 turned into 2, worked out here by the walk's
// own rule: one running position from 2389; a line record adds 18, visits,
// adds 4; a circle record adds 28, visits, adds 4. A position beyond the end
// of the file is not visited.
std::string walked(std::string drawing, double line_count, double circle_count) {
    std::int64_t position = 2389;
    auto visit = [&](std::int64_t p) {
        if (p <= static_cast<std::int64_t>(drawing.size()) && drawing[static_cast<std::size_t>(p - 1)] == 1)
            drawing[static_cast<std::size_t>(p - 1)] = 2;
    };
    for (double k = 1; k <= line_count; ++k) {
        position += 18;
        visit(position);
        position += 4;
    }
    for (double k = 1; k <= circle_count; ++k) {
        position += 28;
        visit(position);
        position += 4;
    }
    return drawing;
}

constexpr const char* convert_keys = "PLAN\n2\n1\n2\ne\n3\n";   // colour 1 becomes 2, then the pass
constexpr const char* select_only = "PLAN\n";                 // then the answers end: break
// A drawing turned down is asked for again: the next answer, 3, names the
// missing 3.jwc (53). Accepted, the same keys would run the pass (0).
constexpr const char* turned_down = "PLAN\n3\n";

// With standard output a pipe the screen is not written out: a drawing the
// selection turns down shows by the answer that follows (turned_down).
struct Expect {
    int status;
};

// A drawing case: the bytes, the keys, the end, and what the drawing holds
// afterwards (the same bytes unless `lines` and `circles` say what the walk
// converts).
struct DrawingCase {
    const char* what;
    std::string drawing;
    const char* keys;
    Expect expect;
    bool converts = false;
    double lines = 0, circles = 0;
};
void PrintTo(const DrawingCase& c, std::ostream* os) { *os << (c.what[0] ? c.what : "garbage"); }

std::string garbage(unsigned seed, std::size_t size) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
    if (bytes.compare(0, 6, "jw_cad") == 0) bytes[0] = 'J';
    return bytes;
}

std::string with_item1(const std::string& item1, const std::string& rest) {
    std::string d = item1 + rest;
    if (d.size() < 2389) d.resize(2389, '\0');
    // Four line records and two circle records behind the header.
    std::string records = minimal_drawing(4, 2).substr(2389);
    return d + records;
}

std::string padded_tag() { return "jw_cad" + std::string(129, 'x'); }   // 135 bytes: the count text follows

std::vector<DrawingCase> drawing_cases() {
    const std::string plain = minimal_drawing(4, 2);
    std::vector<DrawingCase> c;
    auto count = [&](const char* what, const char* text, Expect e, bool converts = false, double lines = 0,
                     double circles = 2, const char* keys = convert_keys) {
        c.push_back({what, minimal_drawing(4, 2, text), keys, e, converts, lines, circles});
    };
    count("count_1E38", "1E38", {53}, false, 0, 0, turned_down);
    count("count_minus_5", "-5", {0}, true, 0, 2);
    count("count_2_5", "2.5", {0}, true, 2, 2);
    count("count_hex_FFFF", "&HFFFF", {0}, true, 0, 2);
    count("count_hex_2", "&H2", {0}, true, 2, 2);
    count("count_bad_jis", "&J", {2}, false, 0, 0, select_only);
    count("count_3_5_percent", "3.5%", {13}, false, 0, 0, select_only);
    count("count_1E39", "1E39", {6}, false, 0, 0, select_only);
    count("count_1E400", "1E400", {6}, false, 0, 0, select_only);
    count("count_blanks_42", "   4 2", {53}, false, 0, 0, turned_down);
    count("count_kuten", "&K0101", {53}, false, 0, 0, turned_down);
    count("count_letters", "abc", {0}, true, 0, 2);
    c.push_back({"circles_1E40", minimal_drawing(4, 2, "4", "1E40"), select_only, {6}});
    c.push_back({"circles_minus_1", minimal_drawing(4, 2, "4", "-1"), convert_keys, {0}, true, 4, 0});
    c.push_back({"circles_far_beyond", minimal_drawing(4, 2, "4", "99999"), turned_down, {53}});
    c.push_back({"counts_far_beyond", minimal_drawing(4, 2, "3000000", "3000000"), turned_down,
                 {53}});
    // NULs inside item 1 are not kept: the count text starts two bytes later.
    c.push_back({"nul_in_tag", with_item1(std::string("jw\0\0_cad", 8) + std::string(129, 'x') + "2", ",2\r\n"), convert_keys, {0},
                 true, 2, 2});
    c.push_back({"eof_mark_in_tag", with_item1("jw\x1A_cad" + std::string(129, 'x') + "4", ",2\r\n"), select_only,
                 {62}});
    c.push_back({"eof_mark_after_count", with_item1(padded_tag() + "4\x1A", ",2\r\n"), select_only, {62}});
    c.push_back({"first_item_40KB", with_item1("jw_cad" + std::string(40000, 'x'), ",2\r\n"), select_only, {5}});
    {
        // No comma and no line end anywhere: all of it is item 1, and item 2 is missing.
        std::string d = padded_tag() + "4";
        d.resize(2389, 'y');
        d += minimal_drawing(4, 2).substr(2389);
        c.push_back({"no_comma_no_line_end", d, select_only, {62}});
    }
    c.push_back({"shorter_than_header", padded_tag() + "3,2\r\n", turned_down, {53}});
    c.push_back({"tag_only", "jw_cad", select_only, {62}});
    c.push_back({"empty", "", select_only, {62}});
    c.push_back({"capital_tag", "JW_CAD" + plain.substr(6), turned_down, {53}});
    c.push_back({"tag_jw_ca", "jw_ca,1\r\n" + plain, turned_down, {53}});
    c.push_back({"quote_never_closed", "\"jw_cad" + std::string(3000, 'q'), select_only, {62}});
    for (unsigned seed = 1; seed <= 4; ++seed)
        c.push_back({"", garbage(seed, 3000 * seed), select_only, {-1}});
    return c;
}

class HostileDrawing : public ::testing::TestWithParam<DrawingCase> {};

// A clear end: the expected status, or for garbage any end the rules give
// (not a crash, not a hang), with the report of an error stop shown.
TEST_P(HostileDrawing, EndsAsTheRulesSayAndChangesOnlyColourCodes) {
    Watchdog watchdog(30);
    const DrawingCase& c = GetParam();
    ScratchDir dir;
    write_bytes(dir.file("PLAN.JWC"), c.drawing);
    write_bytes(dir.file("COLOR.DAT"), standard_colours);
    PipedRun run = run_piped(program_path(), dir.path, c.keys);
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    if (c.expect.status >= 0) {
        EXPECT_EQ(run.status.code, c.expect.status) << run.out;
    } else {
        const int code = run.status.code;
        EXPECT_TRUE(code == 130 || code == 2 || code == 5 || code == 6 || code == 13 || code == 62) << code;
    }
    if (run.status.code != 0 && run.status.code != 130) {
        EXPECT_TRUE(shows(run.out, error_message(run.status.code)));
    }
    const std::string after = read_bytes(dir.file("PLAN.JWC"));
    ASSERT_EQ(after.size(), c.drawing.size()) << "the drawing changed its length";
    const std::string want = c.converts ? walked(c.drawing, c.lines, c.circles) : c.drawing;
    for (std::size_t at : differences(after, want))
        ADD_FAILURE() << "offset " << at << ": " << int(static_cast<unsigned char>(c.drawing[at])) << " became "
                      << int(static_cast<unsigned char>(after[at])) << ", should be "
                      << int(static_cast<unsigned char>(want[at]));
    EXPECT_EQ(read_bytes(dir.file("COLOR.DAT")), standard_colours);
    EXPECT_EQ(directory_names(dir.path), (std::set<std::string>{"COLOR.DAT", "PLAN.JWC"}));
}

INSTANTIATE_TEST_SUITE_P(Drawings, HostileDrawing, ::testing::ValuesIn(drawing_cases()), [](const auto& info) {
    return info.param.what[0] ? std::string(info.param.what) : "garbage_" + std::to_string(info.index);
});

// ---- COLOR.DAT ----

struct ColourCase {
    const char* what;
    std::string colours;
    int status;
};
void PrintTo(const ColourCase& c, std::ostream* os) { *os << (c.what[0] ? c.what : "garbage"); }

class HostileColourDat : public ::testing::TestWithParam<ColourCase> {};

TEST_P(HostileColourDat, LoadsOrStopsWithItsErrorAndWritesNothing) {
    Watchdog watchdog(30);
    const ColourCase& c = GetParam();
    ScratchDir dir;
    const std::string drawing = minimal_drawing(4, 2);
    write_bytes(dir.file("PLAN.JWC"), drawing);
    write_bytes(dir.file("COLOR.DAT"), c.colours);
    PipedRun run = run_piped(program_path(), dir.path, "PLAN\n3\n");
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_EQ(run.status.code, c.status) << run.out;
    if (c.status != 0) {
        EXPECT_TRUE(shows(run.out, error_message(c.status))) << run.out;
    }
    EXPECT_EQ(read_bytes(dir.file("PLAN.JWC")), drawing);   // identity table: unchanged either way
    EXPECT_EQ(read_bytes(dir.file("COLOR.DAT")), c.colours);
    EXPECT_EQ(directory_names(dir.path), (std::set<std::string>{"COLOR.DAT", "PLAN.JWC"}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, HostileColourDat,
    ::testing::Values(ColourCase{"three_numbers", "1\r\n2\r\n3\r\n", 62}, ColourCase{"empty", "", 62},
                      ColourCase{"blanks_only", "      ", 62},
                      ColourCase{"forty", "40\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 5},
                      ColourCase{"forty_numbers", [] {
                                     std::string s;
                                     for (int i = 0; i < 40; ++i) s += std::to_string(i % 8) + "\r\n";
                                     return s;
                                 }(), 0},
                      ColourCase{"minus_one", "-1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 5},
                      ColourCase{"hex_FFFF", "&HFFFF\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 5},
                      ColourCase{"rounds_to_32", "31.5\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 5},
                      ColourCase{"beyond_whole_numbers", "40000\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 6},
                      ColourCase{"1E40", "1E40\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 6},
                      ColourCase{"3_5_percent", "3.5%\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 13},
                      ColourCase{"bad_jis", "&J\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 2},
                      // A lone LF is no line end: 1 LF 2 reads as the one number 12.
                      ColourCase{"lone_lf_six_left", "1\n2\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 0},
                      ColourCase{"lone_lf_five_left", "1\n2\r\n3\r\n4\r\n5\r\n6\r\n", 62},
                      ColourCase{"one_line_commas", "1,2,3,4,5,6", 0},
                      ColourCase{"eof_mark_after_three", "1\r\n2\r\n3\r\n\x1A" "4\r\n5\r\n6\r\n", 62},
                      ColourCase{"nul_bytes", std::string("1\0\r\n2\r\n3\0\0\r\n4\r\n5\r\n6\r\n", 21), 0},
                      ColourCase{"item_of_40KB", std::string(40000, '1') + "\r\n2\r\n3\r\n4\r\n5\r\n6\r\n", 5},
                      ColourCase{"garbage", "\xFF\xFE\x81\x40\x1B[2J\x07,\x82\x52,3,4,5,6", 0}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace jw::testing
