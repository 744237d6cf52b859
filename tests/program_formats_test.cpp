// Real drawings of both header variants, the drawings the format guard
// refuses, and the rewrite pass on files whose counts and sizes push its
// limits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drawing/rewrite_pass.h"
#include "support/drawing_records.h"
#include "support/headless.h"
#include "support/program_drawings.h"
#include "system/texts.h"

namespace jw {
namespace {

using test::DriveFiles;
using test::HeadlessRun;
using test::run_headless;
using test::screen_row;
using testing::Bytes;

// Makes drawings with the make_drawing tool or reads the example files, runs them through the
// program or the rewrite pass, and compares the result byte for byte with
// testing::expected_conversion. A key script and a target table state the same conversion twice,
// so a test that changes one must change the other. Refused files must come back unchanged, with a
// message on row 9 and the file name asked again. The RewritePass tests skip the dialogs and hand
// over a header of their own, which lets the counts disagree with the file.
const std::string colours = "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n";

// The tool writes into a drive that lives only for this call, so the content is read back into a
// string before the drive goes away.
std::string make_drawing(const std::vector<std::string>& args) {
    test::TempDrive scratch;
    const std::string path = scratch.directory + "/D.JWC";
    const int status = testing::run_make_drawing(JWCOLOR_TOOLS_DIR, args, path);
    // A fatal ASSERT needs a function returning void, so the failure is only recorded here and the
    // read below still takes place.
    if (status != 0) ADD_FAILURE() << "make_drawing failed (" << status << "); is it built in " << JWCOLOR_TOOLS_DIR << "?";
    return scratch.read("D.JWC");
}

// Files leave a run as strings while the record parser takes Bytes. Copying by iterators keeps
// embedded NULs, at which a C string would end.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Source 1 -> 3, 2 -> 1 and 6 -> 6 (an entry set to itself).
const std::string conversion_keys = "D\r2\r1\r3\r2\r1\r6\r6\re\r3\r";
// Indexed by source code minus one: code 1 reads entry 0 and becomes 3, code 2 reads entry 1 and
// becomes 1. Sources 3 to 5 have no pair in conversion_keys and keep their own value. In the keys,
// D names the file, 2 opens the conversion dialog, the pairs follow, e leaves it and 3 starts the
// pass.
constexpr std::uint8_t conversion_targets[6] = {3, 1, 3, 4, 5, 6};

TEST(RealDrawings, EachVariantChangesExactlyTheRecordColours) {
    struct Case {
        const char* variant;
        std::size_t records_offset;
    };
    // The two headers differ in length: the records of variant f begin 32 bytes later, 2421
    // against 2389.
    for (const Case c : {Case{".", 2389}, Case{"f", 2421}}) {
        const std::string before = make_drawing({"--variant", c.variant, "--lines", "37", "--arcs", "15",
                                                 "--texts", "5", "--points", "3", "--name", "PLAN 1/100"});
        const testing::DrawingRecords parsed = testing::parse_drawing(bytes_of(before));
        // Checked before the run, because records parsed from a wrong start would make the
        // comparisons below meaningless.
        ASSERT_EQ(parsed.records_offset, c.records_offset);
        const HeadlessRun run = run_headless(conversion_keys, {{"D.JWC", before}, {"COLOR.DAT", colours}});
        EXPECT_EQ(run.status, 0) << c.variant;
        // The progress row keeps the last count printed, so it must end at the 37 lines asked of
        // the tool; row 22 does the same for the 15 arcs.
        EXPECT_EQ(screen_row(run.console, 20, 10), std::string(text_line_progress) + " 37") << c.variant;
        EXPECT_EQ(screen_row(run.console, 22, 10), std::string(text_circle_progress) + " 15") << c.variant;
        const Bytes after = bytes_of(run.files.at("D.JWC"));
        EXPECT_EQ(after, testing::expected_conversion(bytes_of(before), parsed, conversion_targets)) << c.variant;
        // Parsed again, the records differ only in their colour bytes.
        const testing::DrawingRecords again = testing::parse_drawing(after);
        ASSERT_EQ(again.lines.size(), parsed.lines.size());
        for (std::size_t k = 0; k < parsed.lines.size(); ++k) {
            Bytes record = parsed.lines[k];
            const std::uint8_t code = record[testing::line_colour_in_record];
            // Codes outside 1 to 6 stay as they are. The test also guards the index: code 0 would
            // otherwise read the entry before the table.
            if (code >= 1 && code <= 6) record[testing::line_colour_in_record] = conversion_targets[code - 1];
            EXPECT_EQ(again.lines[k], record) << c.variant << " line " << k;
        }
    }
}

TEST(RealDrawings, ExamplesConvertAsShipped) {
    for (const char* name : {"SAMPLE.JWC", "SAMPLEF.JWC"}) {
        const Bytes before = testing::read_file_bytes(std::string(JWCOLOR_SOURCE_DIR) + "/examples/" + name);
        ASSERT_FALSE(before.empty()) << name;
        const testing::DrawingRecords parsed = testing::parse_drawing(before);
        // The name is typed without its extension, SAMPLE for SAMPLE.JWC. conversion_keys cannot
        // be used here since it begins with the answer D.
        const std::string base = std::string(name).substr(0, std::string(name).find('.'));
        const HeadlessRun run = run_headless(base + "\r2\r1\r3\r2\r1\r6\r6\re\r3\r",
                                             {{name, std::string(before.begin(), before.end())},
                                              {"COLOR.DAT", colours}});
        EXPECT_EQ(run.status, 0) << name;
        EXPECT_EQ(bytes_of(run.files.at(name)), testing::expected_conversion(before, parsed, conversion_targets))
            << name;
    }
}

TEST(RealDrawings, RefusedDrawingsStayAsTheyWere) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"name padded with NULs", {"--misfit", "short-name"}},
        {"name past byte 136", {"--misfit", "long-name"}},
        // No texts, so that only the empty pool and the names block follow
        // the records: the walk stays inside the file but leaves the records.
        {"counts beyond the records", {"--misfit", "excess-counts", "--texts", "0"}},
        {"float variant, counts beyond the records", {"--variant", "f", "--misfit", "excess-counts", "--texts", "0"}},
        {"counts far beyond the file", {"--declared-lines", "100000", "--declared-arcs", "5"}},
        {"short layout, counts beyond the records", {"--variant", "short", "--misfit", "excess-counts"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        // Each case is built with 20 lines and 8 arcs, so the one declaring 100000 lines claims
        // far more than it is given.
        args.insert(args.end(), {"--lines", "20", "--arcs", "8"});
        const std::string before = make_drawing(args);
        // Refused, the question comes again; the script then runs out.
        const HeadlessRun run = run_headless("D\r", {{"D.JWC", before}, {"COLOR.DAT", colours}});
        // 130 means the break key ended the run at a question. A finished pass would give 0, and a
        // run-time error its own number.
        EXPECT_EQ(run.status, 130) << c.what;
        EXPECT_EQ(run.files.at("D.JWC"), before) << c.what;
        // The message has to outlive the redrawing: title, prompt and refusal are all on the
        // screen at once.
        EXPECT_EQ(screen_row(run.console, 9, 5), text_unsupported_drawing) << c.what;
        EXPECT_EQ(screen_row(run.console, 3, 5), text_select_title) << c.what;
        EXPECT_EQ(screen_row(run.console, 7, 5), std::string(text_file_name_prompt) + "?") << c.what;
    }
}

// Plain text gets text_not_cad_data, where the misfit drawings get text_unsupported_drawing. Both
// appear on row 9 of the new screen, and neither ends the program.
TEST(RealDrawings, AFileThatIsNoDrawingIsRefusedOnTheNewSelectionScreen) {
    const std::string text = "plain text\r\n12\r\n";
    const HeadlessRun run = run_headless("NOTE\r", {{"NOTE.JWC", text}, {"COLOR.DAT", colours}});
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(run.files.at("NOTE.JWC"), text);
    EXPECT_EQ(screen_row(run.console, 9, 5), text_not_cad_data);
    EXPECT_EQ(screen_row(run.console, 3, 5), text_select_title);
    EXPECT_EQ(screen_row(run.console, 7, 5), std::string(text_file_name_prompt) + "?");
}

TEST(RealDrawings, RefusalMessageLastsUntilTheNextAnswer) {
    const std::string refused = make_drawing({"--misfit", "long-name"});
    const std::string good = make_drawing({"--lines", "3", "--arcs", "2"});
    DriveFiles files = {{"BAD.JWC", refused}, {"GOOD.JWC", good}, {"COLOR.DAT", colours}};
    // A missing file after the refusal: the report stands under an empty row 9.
    HeadlessRun run = run_headless("BAD\rNONE\r", files);
    // 53 is the error for a missing file. It comes from NONE, the second answer, so BAD did not
    // stop the run.
    EXPECT_EQ(run.status, 53);
    EXPECT_EQ(screen_row(run.console, 9), "");
    // A good drawing after the refusal is converted as usual.
    run = run_headless("BAD\rGOOD\r2\r1\r2\re\r3\r", files);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.files.at("BAD.JWC"), refused);
    // The script holds one pair, 1 to 2, so old codes 1 and 2 both end as 2 and the rest keep
    // their value.
    const std::uint8_t targets[6] = {2, 2, 3, 4, 5, 6};
    EXPECT_EQ(bytes_of(run.files.at("GOOD.JWC")),
              testing::expected_conversion(bytes_of(good), testing::parse_drawing(bytes_of(good)), targets));
    // A file that is no drawing at all is still only "not CAD data".
    files["TEXT.JWC"] = "hello,1\r\n";
    run = run_headless("TEXT\r", files);
    EXPECT_EQ(screen_row(run.console, 9, 5), text_not_cad_data);
}

// The same layout is refused above when its counts pass the records; here they fit, and the
// refusal must not catch it.
TEST(RealDrawings, ShortLayoutIsConverted) {
    const std::string before = make_drawing({"--variant", "short", "--lines", "25", "--arcs", "9"});
    const HeadlessRun run = run_headless(conversion_keys, {{"D.JWC", before}, {"COLOR.DAT", colours}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(bytes_of(run.files.at("D.JWC")),
              testing::expected_conversion(bytes_of(before), testing::parse_drawing(bytes_of(before)),
                                           conversion_targets));
}

// The rewrite pass on its own, on a file of a temporary drive.
struct Pass {
    test::TempDrive drive;
    Console console;
    // The header comes from the test and is not read out of the content, which is how a count can
    // exceed the records present. The file is written as PLAN.JWC but named PLAN.jwc to the pass,
    // so the lookup must ignore the case of the extension.
    void run(const std::string& content, const DrawingHeader& header, const ConversionTable& table) {
        drive.write("PLAN.JWC", content);
        run_rewrite_pass(console, drive.files, "PLAN.jwc", header, table);
    }
};

// With one target for all sources, the expected byte does not depend on a record's old colour.
ConversionTable everything_to(int code) {
    ConversionTable table;
    for (auto& target : table.target) target = char_text(code);
    return table;
}

TEST(RewritePass, PositionsPastTheEndArePassedOverButCounted) {
    test::ShortDrawing d;
    d.line_colours = {1, 2};
    d.circle_colours = {3};
    const std::string content = test::build_short_drawing(d);
    // Counts beyond the records: the two lines and the circle are converted,
    // four more circles lie past the end and are passed over.
    {
        Pass pass;
        DrawingHeader h;
        h.line_count = 2;
        h.circle_count = 5;
        pass.run(content, h, everything_to(6));
        const std::string after = pass.drive.read("PLAN.JWC");
        // Passing over a missing record must not write there: a write past the end would lengthen
        // the file.
        ASSERT_EQ(after.size(), content.size());
        std::string want = content;
        // colour_offsets covers the three records that exist, so the four missing circles add
        // nothing to the expected content.
        for (std::size_t at : test::colour_offsets(d)) want[at] = 6;
        EXPECT_EQ(after, want);
        EXPECT_EQ(screen_row(pass.console, 20, 10), std::string(text_line_progress) + " 2");
        EXPECT_EQ(screen_row(pass.console, 22, 10), std::string(text_circle_progress) + " 5");
        EXPECT_EQ(screen_row(pass.console, 23), text_finished);
    }
    // A count of 2^24 on a small file ends at once and shows its count.
    {
        Pass pass;
        DrawingHeader h;
        // 2^24 has eight digits, one more than is printed plainly, so the row shows 1.677722E+07.
        h.line_count = 16777216;
        // Near the top of the single-precision range and far beyond a 64-bit integer, so
        // converting this count to an integer unchecked would be undefined.
        h.circle_count = 3e38f;
        pass.run(content, h, everything_to(5));
        const std::string after = pass.drive.read("PLAN.JWC");
        ASSERT_EQ(after.size(), content.size());
        // A line record takes 22 bytes with its colour 17 bytes in, so the two lines have theirs
        // at records_at + 17 and records_at + 39.
        EXPECT_EQ(static_cast<int>(after[d.records_at + 17]), 5);
        EXPECT_EQ(static_cast<int>(after[d.records_at + 22 + 17]), 5);
        EXPECT_EQ(screen_row(pass.console, 20, 10), std::string(text_line_progress) + " 1.677722E+07");
        EXPECT_EQ(screen_row(pass.console, 22, 10), std::string(text_circle_progress) + " 3E+38");
    }
}

TEST(RewritePass, DrawingLargerThan16MiBIsRewrittenAtItsOwnPositions) {
    // 770000 line records end near 17 MB: beyond 2^24 a single-precision
    // position would miss the colour bytes.
    const std::string before = make_drawing({"--variant", "short", "--lines", "770000", "--arcs", "3"});
    // Makes sure the size is really reached: 770000 records of 22 bytes are 16940000 bytes,
    // against 16777216 for 2^24. Above that, single-precision values are 2 apart and odd positions
    // are lost.
    ASSERT_GT(before.size(), std::size_t{1} << 24);
    const testing::DrawingRecords parsed = testing::parse_drawing(bytes_of(before));
    Pass pass;
    DrawingHeader h;
    h.line_count = 770000;
    h.circle_count = 3;
    const ConversionTable table = everything_to(2);
    pass.run(before, h, table);
    // The same mapping as everything_to(2), in the form expected_conversion takes.
    const std::uint8_t targets[6] = {2, 2, 2, 2, 2, 2};
    EXPECT_TRUE(bytes_of(pass.drive.read("PLAN.JWC")) == testing::expected_conversion(bytes_of(before), parsed, targets));
    EXPECT_EQ(screen_row(pass.console, 20, 10), std::string(text_line_progress) + " 770000");
}

}  // namespace
}  // namespace jw
