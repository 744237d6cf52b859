// The drawing header as read from real files, the colour-position walk, and
// what the raw start of a drawing says about its format.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "drawing/drawing_file.h"
#include "support/program_drawings.h"
#include "system/run_error.h"

namespace jw {
namespace {

using test::ShortDrawing;
using test::TempDrive;

DrawingHeader header_of(TempDrive& drive, const std::string& bytes) {
    drive.write("PLAN.JWC", bytes);
    open_file(drive.files, "PLAN.jwc", 1, FileMode::reading);
    begin_reading(drive.files, 1);
    DrawingHeader header = read_header(drive.files);
    end_reading(drive.files);
    close_all_files(drive.files);
    return header;
}

int error_of(TempDrive& drive, const std::string& bytes) {
    try {
        header_of(drive, bytes);
    } catch (const RunError& error) {
        close_all_files(drive.files);
        return error.error_number;
    }
    return 0;
}

TEST(DrawingHeader, CountTextFromByte136OfItemOne) {
    struct Case {
        const char* what;
        std::string start;
        std::string count_text;
        std::string circle_text;
        std::string tag;
        Number lines;
        Number circles;
    };
    const Case cases[] = {
        {"plain counts", "jw_cad", "12", "3", "jw_cad", 12, 3},
        {"item of exactly 135 bytes", "jw_cad", "", "3", "jw_cad", 0, 3},
        {"blank then digits", "jw_cad", " 42", "0", "jw_cad", 42, 0},
        {"fractional and negative", "jw_cad", "2.5", "-1", "jw_cad", 2.5f, -1},
        {"digits then text", "jw_cad", "12abc", "1", "jw_cad", 12, 1},
        {"exponent letter without digit", "jw_cad", "123 DATA", "1", "jw_cad", 0, 1},
        {"no leading digit", "jw_cad", "abc", "1", "jw_cad", 0, 1},
        {"capital tag is read as it stands", "JW_CAD", "5", "1", "JW_CAD", 5, 1},
        {"short tag", "jw_ca", "5", "1", "jw_cax", 5, 1},
        // NULs are dropped before the positions are counted: the kept bytes
        // 134 and 135 are "5" and "6", so the count text is "7".
        {"NULs shift the count text", "jw_cad" + std::string(127, 'x') + std::string(2, '\0') + "56", "7",
         "1", "jw_cad", 7, 1},
    };
    TempDrive drive;
    for (const auto& c : cases) {
        ShortDrawing d;
        d.item1_start = c.start;
        d.count_text = c.count_text;
        d.circle_text = c.circle_text;
        const DrawingHeader h = header_of(drive, test::build_short_drawing(d));
        EXPECT_EQ(h.tag, c.tag) << c.what;
        EXPECT_EQ(h.line_count, c.lines) << c.what;
        EXPECT_EQ(h.circle_count, c.circles) << c.what;
        EXPECT_EQ(h.first_position, 2389) << c.what;
    }
}

TEST(DrawingHeader, ItemEndsAtCommaAndCircleCountOnTheNextLine) {
    TempDrive drive;
    // A short item 1 ends at its comma: no count text at all.
    DrawingHeader h = header_of(drive, "jw_cad,7\r\n");
    EXPECT_EQ(h.line_count, 0);
    EXPECT_EQ(h.circle_count, 7);
    // Item 1 ended by a line end: item 2 stands on the next line.
    h = header_of(drive, "jw_cad" + std::string(129, 'x') + "4\r\n9\r\n");
    EXPECT_EQ(h.line_count, 4);
    EXPECT_EQ(h.circle_count, 9);
}

TEST(DrawingHeader, UnreadableCountsAreErrorStops) {
    TempDrive drive;
    const std::string item = "jw_cad" + std::string(129, 'x');
    EXPECT_EQ(error_of(drive, item + "3.5%,1\r\n"), 13);
    EXPECT_EQ(error_of(drive, item + "&J,1\r\n"), 2);
    EXPECT_EQ(error_of(drive, item + "1E40,1\r\n"), 6);
    EXPECT_EQ(error_of(drive, item + "1"), 62);   // ends before item 2
    EXPECT_EQ(error_of(drive, ""), 62);
}

TEST(DrawingWalk, VisitsAndColourPositions) {
    EXPECT_EQ(visit_count(2.5f), 2);
    EXPECT_EQ(visit_count(-1), 0);
    EXPECT_EQ(visit_count(0.5f), 0);
    EXPECT_EQ(visit_count(1), 1);
    EXPECT_EQ(visit_count(16777216.0f), 16777216);
    EXPECT_EQ(visit_count(3e38f), INT64_MAX);

    DrawingHeader h;
    h.line_count = 2;
    h.circle_count = 1;
    EXPECT_EQ(line_colour_position(h, 1), 2407);
    EXPECT_EQ(line_colour_position(h, 2), 2429);
    EXPECT_EQ(circle_colour_position(h, 1), 2461);
    EXPECT_EQ(last_colour_position(h), 2461);

    h.line_count = 0;
    h.circle_count = 3;
    EXPECT_EQ(circle_colour_position(h, 1), 2417);
    EXPECT_EQ(circle_colour_position(h, 3), 2481);
    h.circle_count = 0;
    EXPECT_FALSE(last_colour_position(h).has_value());
    h.line_count = 1;
    EXPECT_EQ(last_colour_position(h), 2407);
    h.first_position = 2421;
    EXPECT_EQ(last_colour_position(h), 2439);
    h.line_count = 3e38f;
    EXPECT_EQ(last_colour_position(h), INT64_MAX);
}

// The first 400 bytes of a signed drawing: signature line and count line.
std::string raw_start(char variant, const std::string& count_line) {
    std::string line1 = "jw_cad(c)data";
    line1 += std::string(22 - line1.size(), ' ') + variant;
    line1.resize(199, ' ');
    std::string line2 = count_line;
    line2.resize(199, '\0');
    return line1 + "\n" + line2 + "\n";
}

TEST(DrawingFormat, SignatureVariantAndCountLine) {
    RawStart raw = inspect_raw_start(raw_start('.', std::string("12,3,4,5,0") + '\0'));
    EXPECT_TRUE(raw.signed_drawing);
    EXPECT_FALSE(raw.extended_header);
    EXPECT_TRUE(raw.has_count_line);
    EXPECT_EQ(raw.count_fields[0], 12);
    EXPECT_EQ(raw.count_fields[1], 3);
    EXPECT_EQ(raw.count_fields[2], 4);
    EXPECT_EQ(raw.count_fields[3], 5);
    // Records, texts, points and the names block, with an empty pool.
    EXPECT_EQ(least_signed_length(raw, 2389), 2389 + 22 * 12 + 32 * 3 + 24 * 4 + 12 * 5 + 2304);

    raw = inspect_raw_start(raw_start('f', "7,0,1,2,3"));
    EXPECT_TRUE(raw.extended_header);
    EXPECT_EQ(raw.count_fields[0], 7);
    EXPECT_EQ(raw.count_fields[1], 0);

    // No LF at offset 199: no count line.
    std::string no_lf = raw_start('.', "1,2,0,0,0");
    no_lf[199] = ' ';
    EXPECT_FALSE(inspect_raw_start(no_lf).has_count_line);
    // A count line without its NUL within the line is none either.
    EXPECT_FALSE(inspect_raw_start(raw_start('.', std::string(199, '1'))).has_count_line);
    // Fields that are not plain decimals are absent; so are missing ones.
    raw = inspect_raw_start(raw_start('.', "1e2,x"));
    EXPECT_TRUE(raw.has_count_line);
    EXPECT_FALSE(raw.count_fields[0].has_value());
    EXPECT_FALSE(raw.count_fields[2].has_value());
    EXPECT_FALSE(least_signed_length(raw, 2389).has_value());

    EXPECT_FALSE(inspect_raw_start("jw_cad" + std::string(394, 'x')).signed_drawing);
    EXPECT_FALSE(inspect_raw_start("jw_cad(c)dat").signed_drawing);
    EXPECT_FALSE(inspect_raw_start("").signed_drawing);
}

TEST(DrawingFormat, GuardComparesCountsAndKeepsTheWalkOnRecords) {
    DrawingHeader h;
    h.line_count = 2;
    h.circle_count = 1;
    // A drawing without the signature: only the walk's last position counts.
    EXPECT_TRUE(drawing_is_supported(h, RawStart{}, 2461));
    EXPECT_FALSE(drawing_is_supported(h, RawStart{}, 2460));

    // Signed, 2 lines, 1 arc, 1 text, 2 points: at least this long, whatever
    // its string pool holds.
    RawStart raw = inspect_raw_start(raw_start('.', std::string("2,1,1,2,0") + '\0'));
    const std::int64_t least = 2389 + 44 + 32 + 24 + 24 + 2304;
    EXPECT_TRUE(drawing_is_supported(h, raw, least));
    EXPECT_TRUE(drawing_is_supported(h, raw, least + 500));   // a longer pool, or more behind it
    EXPECT_FALSE(drawing_is_supported(h, raw, least - 1));    // the walk would reach past the records
    DrawingHeader misread = h;
    misread.line_count = 0;
    EXPECT_FALSE(drawing_is_supported(misread, raw, least + 500));
    misread = h;
    misread.circle_count = 2;
    EXPECT_FALSE(drawing_is_supported(misread, raw, least + 500));
    // A count the single-precision reading cannot hold is no match.
    RawStart big = inspect_raw_start(raw_start('.', std::string("16777217,0,0,0,0") + '\0'));
    DrawingHeader rounded;
    rounded.line_count = 16777217.0f;   // reads as 16777216
    EXPECT_FALSE(drawing_is_supported(rounded, big, 2389 + 22 * 16777217LL + 2304));
    // A signed drawing without a count line is held to the walk alone.
    RawStart no_line = raw;
    no_line.has_count_line = false;
    EXPECT_TRUE(drawing_is_supported(h, no_line, 2461));
    // No records at all: nothing to keep inside the file.
    EXPECT_TRUE(drawing_is_supported(DrawingHeader{}, RawStart{}, 0));
}

}  // namespace
}  // namespace jw
