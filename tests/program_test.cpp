// Whole runs of the program with scripted keys on real temporary files: the
// screens, the files they leave, and the ways a run ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/headless.h"
#include "support/program_drawings.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw {
namespace {

using test::DriveFiles;
using test::HeadlessRun;
using test::run_headless;
using test::screen_row;
using test::screen_text;
using test::ShortDrawing;

// Describes small drawings with ShortDrawing, stores them beside a COLOR.DAT and plays one key
// string across all screens. The first answer names the file; at the menu, 1 opens the display
// colours, 2 the conversion and 3 starts the pass, while e leaves a dialog. Each answer ends with
// \r, so one answer too many or too few shifts everything after it. When the keys run out a break
// follows, which gives status 130; a finished pass gives 0 and a run-time error its number.
// expect_converted rebuilds the original from the description, so it needs the same one the file
// was made from.
const std::string standard_colours = "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n";

// A drawing with two line records and one circle record, colours 1, 2, 1.
ShortDrawing plan() {
    ShortDrawing d;
    // The count texts are not derived from the colour vectors. Adding a record means changing
    // both, unless a test wants them to disagree.
    d.count_text = "2";
    d.circle_text = "1";
    d.line_colours = {1, 2};
    d.circle_colours = {1};
    return d;
}

// Whatever the description, the file is stored as PLAN.JWC, which is why the scripts answer PLAN.
// COLOR.DAT gives each entry its own number as colour.
DriveFiles plan_files(const ShortDrawing& d = plan()) {
    return {{"PLAN.JWC", test::build_short_drawing(d)}, {"COLOR.DAT", standard_colours}};
}

// Every byte outside the colour positions stays; those hold the expected codes.
void expect_converted(const std::string& after, const ShortDrawing& d, const std::vector<int>& expected) {
    // The original is built again from the description, so no copy has to be kept from before the
    // run.
    const std::string before = test::build_short_drawing(d);
    // A fatal check, since the loop below indexes after by the length of want. It leaves this
    // helper only; the calling test goes on.
    ASSERT_EQ(after.size(), before.size());
    // The offsets run through the lines first and then the circles, and expected follows that
    // order: for plan(), {3, 2, 3} is two lines and one circle.
    const auto offsets = test::colour_offsets(d);
    ASSERT_EQ(offsets.size(), expected.size());
    std::string want = before;
    for (std::size_t i = 0; i < offsets.size(); ++i) want[offsets[i]] = static_cast<char>(expected[i]);
    // Stops at the first wrong byte and names its offset. Going through unsigned char makes bytes
    // above 127 print as positive numbers.
    for (std::size_t i = 0; i < want.size(); ++i)
        ASSERT_EQ(static_cast<int>(static_cast<unsigned char>(after[i])),
                  static_cast<int>(static_cast<unsigned char>(want[i])))
            << "offset " << i;
}

// The number carries its own leading blank, as in " 2", because the program prints a blank in the
// sign position.
std::string counted(const char* label, const char* number) { return std::string(label) + number; }

TEST(ProgramRun, SourceOneBecomesThree) {
    const HeadlessRun run = run_headless("PLAN\r2\r1\r3\re\r3\r", plan_files());
    EXPECT_EQ(run.status, 0);
    // The script was exactly long enough: the program asked for no key after the confirming 3.
    EXPECT_EQ(run.reads_past_end, 0);
    EXPECT_EQ(run.output, "");
    expect_converted(run.files.at("PLAN.JWC"), plan(), {3, 2, 3});
    EXPECT_EQ(screen_row(run.console, 20, 10), counted(text_line_progress, " 2"));
    EXPECT_EQ(screen_row(run.console, 22, 10), counted(text_circle_progress, " 1"));
    // Read by exact columns to include the blank printed after the number, which the screen_row
    // comparison above does not show.
    EXPECT_EQ(screen_text(run.console, 20, 26, 3), " 2 ");
    EXPECT_EQ(screen_row(run.console, 23), text_finished);
    EXPECT_EQ(run.files.at("COLOR.DAT"), standard_colours);
}

// Each record must be mapped from its original code. Were the pairs applied one after the other, 1
// would become 2 and then 1 again. Codes 0 and 7 lie outside the table and stay.
TEST(ProgramRun, SwapOneAndTwoTouchesEachCodeOnce) {
    ShortDrawing d = plan();
    d.count_text = "4";
    d.circle_text = "3";
    d.line_colours = {1, 2, 0, 7};
    d.circle_colours = {2, 6, 1};
    const HeadlessRun run = run_headless("PLAN.JWC\r2\r1\r2\r2\r1\re\r3\r", plan_files(d));
    EXPECT_EQ(run.status, 0);
    expect_converted(run.files.at("PLAN.JWC"), d, {2, 1, 0, 7, 1, 6, 2});
}

TEST(ProgramRun, IdentityRewritesNothingAndShowsOnlyCircleCounts) {
    ShortDrawing d;
    d.count_text = "0";
    d.circle_text = "3";
    d.circle_colours = {1, 2, 3};
    // No pair is entered, so each source still maps to itself. The name is typed in lower case and
    // still finds PLAN.JWC.
    const HeadlessRun run = run_headless("plan\r3\r", plan_files(d));
    EXPECT_EQ(run.status, 0);
    expect_converted(run.files.at("PLAN.JWC"), d, {1, 2, 3});
    // With a line count of 0 no line progress is printed, and the menu that stood on this row has
    // been cleared.
    EXPECT_EQ(screen_row(run.console, 20, 1), "");
    EXPECT_EQ(screen_row(run.console, 22, 10), counted(text_circle_progress, " 3"));
    EXPECT_EQ(screen_row(run.console, 23), text_finished);
}

TEST(ProgramRun, FinishedLineFollowsTheLastProgressLine) {
    struct Case {
        const char* lines;
        const char* circles;
        std::vector<int> line_colours;
        int finished_row;
    };
    // Lines without circles leave the last print on row 20, so the finished text stands on 21.
    // With neither it stands on 23, the row it also has after a circle count.
    const Case cases[] = {
        {"1", "0", {1}, 21},
        {"0", "0", {}, 23},
        {"2.5", "-1", {1, 1, 1}, 21},   // 2.5 visits two records, -1 none
    };
    for (const auto& c : cases) {
        ShortDrawing d;
        d.count_text = c.lines;
        d.circle_text = c.circles;
        d.line_colours = c.line_colours;
        const HeadlessRun run = run_headless("PLAN\r2\r1\r4\re\r3\r", plan_files(d));
        EXPECT_EQ(run.status, 0) << c.lines;
        EXPECT_EQ(screen_row(run.console, c.finished_row), text_finished) << c.lines;
        std::vector<int> expected = c.line_colours;
        // Record i + 1 is visited while it does not exceed the count: with 2.5, records 1 and 2
        // become 4 and the third keeps 1.
        for (std::size_t i = 0; i < expected.size() && static_cast<Number>(i + 1) <= std::stof(c.lines); ++i)
            expected[i] = 4;
        expect_converted(run.files.at("PLAN.JWC"), d, expected);
    }
}

TEST(ProgramRun, MainScreenLayout) {
    ShortDrawing d;
    d.count_text = "12";
    d.circle_text = "0";
    d.line_colours = std::vector<int>(12, 1);
    const DriveFiles files = {{"PLAN.JWC", test::build_short_drawing(d)}, {"COLOR.DAT", "4,2,9,0,5,6\r\n"}};
    // The script runs out at the menu question: the break key ends the run.
    const HeadlessRun run = run_headless("PLAN\r", files);
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(run.output, text_break);
    const Console& s = run.console;
    // Cut to four characters because the title shares this row from column 35 on; row 4 is cut for
    // the same reason.
    EXPECT_EQ(screen_row(s, 2, 10).substr(0, 4), text_environment);
    EXPECT_EQ(screen_row(s, 4, 10).substr(0, 10), text_jw_colours);
    const int colours[] = {4, 2, 9, 0, 5, 6};
    // Entry k stands on row k + 5, so the panel covers rows 6 to 11, with the number at column 11
    // and the swatch from column 14.
    for (int k = 1; k <= 6; ++k) {
        EXPECT_EQ(screen_row(s, k + 5, 10), " " + std::to_string(k) + " " + text_panel_swatch) << k;
        const Cell swatch = s.cell(k + 5, 14);
        // A cell keeps a colour from 0 to 7 and a separate reverse flag. Entry 3 holds 9, which
        // shows as 9 % 8 = 1 in reverse; the other five are not reversed.
        EXPECT_EQ(swatch.colour, colours[k - 1] % 8) << k;
        EXPECT_EQ(swatch.reverse, colours[k - 1] == 9) << k;
        EXPECT_EQ(s.cell(k + 5, 11).colour, colours[k - 1] % 8) << k;
    }
    EXPECT_EQ(screen_row(s, 13, 11), counted(text_line_count, " 12"));
    EXPECT_EQ(screen_row(s, 14, 11), counted(text_circle_count, " 0"));
    EXPECT_EQ(s.cell(13, 11).colour, 7);
    EXPECT_EQ(screen_text(s, 2, 35, 30), text_title);
    EXPECT_EQ(screen_text(s, 4, 36, 10), text_voran);
    EXPECT_EQ(screen_text(s, 20, 10, 46), text_menu);
    EXPECT_EQ(screen_text(s, 20, 56, 2), "? ");
    // The white frame around the panel and the blue area under the title.
    auto pixel = [&s](int x, int y) { return s.pixels[static_cast<std::size_t>(y * plane_width + x)]; };
    EXPECT_EQ(pixel(60, 100), 7);
    EXPECT_EQ(pixel(200, 5), 7);
    EXPECT_EQ(pixel(130, 100), 0);
    EXPECT_EQ(pixel(400, 40), 1);
    EXPECT_EQ(pixel(560, 80), 1);
    // One pixel right of the last blue one, which fixes the edge of the area at x = 560.
    EXPECT_EQ(pixel(561, 80), 0);
}

TEST(ProgramRun, MenuAsksAgainForAnythingButOneTwoThree) {
    // 1.5, 4, an empty answer and e all read as numbers other than 1 to 3;
    // x is no number and is asked again on the rows below.
    const HeadlessRun run = run_headless("PLAN\r1.5\r4\r\re\rx\r", plan_files());
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(screen_row(run.console, 22, 1), text_enter_again);
    EXPECT_EQ(screen_text(run.console, 23, 1, 46), text_menu);
    EXPECT_EQ(run.files.at("PLAN.JWC"), test::build_short_drawing(plan()));

    // The next pass clears only rows 20 and 22 from column 10: the question
    // asked again on row 23 and the start of the message on row 22 stay.
    const HeadlessRun again = run_headless("PLAN\rx\r4\r", plan_files());
    EXPECT_EQ(screen_text(again.console, 22, 1, 8), std::string(text_enter_again).substr(0, 8));
    EXPECT_EQ(screen_row(again.console, 22, 10), "");
    EXPECT_EQ(screen_row(again.console, 23), std::string(text_menu) + "? 4");
    EXPECT_EQ(screen_row(again.console, 21), "");
}

TEST(ProgramRun, ConversionDialogRejectsAndLeaves) {
    // Source 7, source 3.0 and a full-width 3 are rejected; target 2.5 and 0
    // send the dialog back to the source; source 2, target 5 is taken.
    const std::string fullwidth_three = "\x82\x52";
    const HeadlessRun run =
        run_headless("PLAN\r2\r7\r3.0\r" + fullwidth_three + "\r2\r2.5\r2\r\r 2 \r5\rE\r3\r", plan_files());
    EXPECT_EQ(run.status, 0);
    expect_converted(run.files.at("PLAN.JWC"), plan(), {1, 5, 1});
}

TEST(ProgramRun, EnvironmentDialogWritesSixNumberLines) {
    // Colour 2 becomes 4, colour 2.6 (entry 3) becomes 0, colour 2.5 (entry 2)
    // becomes 9; then 6 becomes 2.5.
    const HeadlessRun run = run_headless("PLAN\r1\r2\r4\r2.6\r0\r2.5\r9\r6\r2.5\re\r3\r", plan_files());
    EXPECT_EQ(run.status, 0);
    // Halves round to the even number, so 2.5 picks entry 2 while 2.6 picks entry 3; the later 9
    // replaces the 4 given first. A colour is stored as typed: 2.5 goes into the file unrounded
    // although the screen shows 2.
    EXPECT_EQ(run.files.at("COLOR.DAT"), "1\r\n9\r\n0\r\n4\r\n5\r\n2.5\r\n");
    EXPECT_EQ(run.files.at("PLAN.JWC"), test::build_short_drawing(plan()));
    EXPECT_EQ(run.console.cell(7, 14).colour, 1);   // 9: blue in reverse video
    EXPECT_TRUE(run.console.cell(7, 14).reverse);
    EXPECT_EQ(run.console.cell(8, 14).colour, 0);
    EXPECT_EQ(run.console.cell(11, 14).colour, 2);  // 2.5 rounds to 2
    // The swatch characters are still printed in colour 0, they are just black.
    EXPECT_EQ(screen_text(run.console, 8, 14, 6), text_swatch);
}

TEST(ProgramRun, EnvironmentPaletteAndSecondQuestion) {
    // Colour 3 is chosen and the keys end there, so the second question is still on the screen
    // when the run breaks off.
    const HeadlessRun run = run_headless("PLAN\r1\r3\r", plan_files());
    EXPECT_EQ(run.status, 130);
    const Console& s = run.console;
    for (int i = 1; i <= 7; ++i) {
        // Each palette entry takes 8 columns: entry 1 begins at column 10, entry 2 at 18 and entry
        // 7 at 58.
        const int column = 10 + 8 * (i - 1);
        EXPECT_EQ(screen_text(s, 20, column, 8), " " + std::to_string(i) + " " + text_palette_swatch) << i;
        EXPECT_EQ(s.cell(20, column + 1).colour, i % 8) << i;
    }
    EXPECT_EQ(screen_text(s, 22, 10, 24), text_to_which_colour);
    EXPECT_EQ(s.cell(22, 10).colour, 7);
}

TEST(ProgramRun, LeavingTheEnvironmentTwiceWritesTwice) {
    const HeadlessRun run = run_headless("PLAN\r1\r1\r3\re\r1\r4\r7\re\r2\r1\r6\re\r3\r", plan_files());
    EXPECT_EQ(run.status, 0);
    // The second visit starts from the colours of the first, so the 3 in entry 1 survives when
    // entry 4 becomes 7.
    EXPECT_EQ(run.files.at("COLOR.DAT"), "3\r\n2\r\n3\r\n7\r\n5\r\n6\r\n");
    // Display colours and conversion stay apart: the pair 1 to 6 acts on the code in the record,
    // not on the 3 that entry 1 now displays.
    expect_converted(run.files.at("PLAN.JWC"), plan(), {6, 2, 6});
}

TEST(ProgramRun, EnvironmentAnswersThatAreNoColourGoBack) {
    // Colour answers whose reading fails or that lie outside 1 to 6, and
    // target answers that are no display colour, change nothing.
    const HeadlessRun run =
        run_headless("PLAN\r1\r3.5%\r&J\r1E40\r0\r7\rx\r2\r40\r2\r-1\r2\r1E10\r2\r31.6\r2\r3\re\r3\r",
                     {{"PLAN.JWC", test::build_short_drawing(plan())}, {"COLOR.DAT", "1,2,3,4,5,6"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.files.at("COLOR.DAT"), "1\r\n3\r\n3\r\n4\r\n5\r\n6\r\n");
    EXPECT_EQ(run.console.cell(7, 14).colour, 3);
}

TEST(ProgramRun, EnvironmentLeftAtOnceKeepsTheFileUntouchedInValue) {
    // The literal is split because a hex escape takes every hex digit that follows: "\x1be" would
    // be read as one escape. The escape key before the e does not keep it from leaving the dialog.
    const HeadlessRun run = run_headless("PLAN\r1\r\x1b" "e\r3\r",
                                         {{"PLAN.JWC", test::build_short_drawing(plan())},
                                          {"COLOR.DAT", "7 6 5 4 3 2 extra"}});
    EXPECT_EQ(run.status, 0);
    // Leaving writes the file even when nothing was changed: the blanks become line ends and the
    // seventh item is dropped.
    EXPECT_EQ(run.files.at("COLOR.DAT"), "7\r\n6\r\n5\r\n4\r\n3\r\n2\r\n");
}

TEST(ProgramRun, RejectedFileThenAcceptedOne) {
    DriveFiles files = plan_files();
    ShortDrawing other;
    // This start of the first header item is what gets the file rejected; its records are not at
    // issue.
    other.item1_start = "JW_CAD";
    // Counts that differ from PLAN's 2 and 1, so any value left over from the rejected file would
    // show in the panel.
    other.count_text = "99";
    other.circle_text = "98";
    files["OTHER.JWC"] = test::build_short_drawing(other);
    // After OTHER is rejected, PLAN's counts come from PLAN alone.
    const HeadlessRun run = run_headless("OTHER\rPLAN\r", files);
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(screen_row(run.console, 13, 11), counted(text_line_count, " 2"));
    EXPECT_EQ(screen_row(run.console, 14, 11), counted(text_circle_count, " 1"));
    EXPECT_EQ(run.files.at("OTHER.JWC"), test::build_short_drawing(other));

    // The rejection itself: the message under the answer, then a fresh screen.
    const HeadlessRun shown = run_headless("OTHER\r", files);
    EXPECT_EQ(screen_row(shown.console, 3, 5), text_select_title);
    EXPECT_EQ(screen_row(shown.console, 5, 5), text_select_example);
    EXPECT_EQ(screen_row(shown.console, 7, 5), std::string(text_file_name_prompt) + "?");
    // The message has gone from the row under the answer once the selection screen is drawn anew.
    EXPECT_EQ(screen_row(shown.console, 8), "");
}

TEST(ProgramRun, ErrorStops) {
    struct Case {
        const char* what;
        std::string keys;
        DriveFiles files;
        int status;
    };
    const std::string drawing = test::build_short_drawing(plan());
    // The cases with a bad name or directory have no COLOR.DAT. Status 64 or 76 rather than 53
    // shows that the name stops the run before that file is looked for.
    const Case cases[] = {
        {"missing drawing", "NOSUCH\r", {{"COLOR.DAT", standard_colours}}, 53},
        {"missing COLOR.DAT", "PLAN\r", {{"PLAN.JWC", drawing}}, 53},
        {"mistyped extension", "PLAN.Jwc\r", {{"PLAN.JWC", drawing}}, 64},
        {"name too long", "LONGNAME1\r", {{"PLAN.JWC", drawing}}, 64},
        {"empty name", "\r", {{"PLAN.JWC", drawing}}, 64},
        {"missing directory", "C:\\NOSUCH\\PLAN\r", {{"PLAN.JWC", drawing}}, 76},
        {"COLOR.DAT too short", "PLAN\r", {{"PLAN.JWC", drawing}, {"COLOR.DAT", "1,2,3"}}, 62},
        {"COLOR.DAT colour out of range", "PLAN\r", {{"PLAN.JWC", drawing}, {"COLOR.DAT", "1,2,40,4,5,6"}}, 5},
        {"COLOR.DAT colour beyond whole numbers", "PLAN\r",
         {{"PLAN.JWC", drawing}, {"COLOR.DAT", "1,2,1E10,4,5,6"}}, 6},
    };
    for (const auto& c : cases) {
        const HeadlessRun run = run_headless(c.keys, c.files);
        EXPECT_EQ(run.status, c.status) << c.what;
        EXPECT_NE(run.output.find(error_message(c.status)), std::string::npos) << c.what;
        // rfind with position 0 can match at the very start only, so the output must begin with a
        // line end.
        EXPECT_EQ(run.output.rfind("\r\n", 0), 0u) << c.what;
        EXPECT_NE(run.output.find("module=TELMORA  at address "), std::string::npos) << c.what;
        // An error stop must leave each file of the case as it was, the drawing as well as a
        // faulty COLOR.DAT.
        for (const auto& [name, content] : c.files) EXPECT_EQ(run.files.at(name), content) << c.what;
    }
}

TEST(ProgramRun, MissingColourFileStopsOnTheClearedScreen) {
    const HeadlessRun run = run_headless("PLAN\r", {{"PLAN.JWC", test::build_short_drawing(plan())}});
    EXPECT_EQ(run.status, 53);
    // COLOR.DAT is read after the selection screen is cleared and before anything of the main
    // screen is drawn, so the 25 rows are empty and no pixel is set.
    for (int row = 1; row <= 25; ++row) EXPECT_EQ(screen_row(run.console, row), "") << row;
    for (auto p : run.console.pixels) ASSERT_EQ(p, 0);
    // Looking for the missing file must not create an empty one.
    EXPECT_FALSE(run.files.count("COLOR.DAT"));
}

TEST(ProgramRun, BreakAtTheFileNameQuestion) {
    // No \r follows PLA, so the break arrives in the middle of an answer. The typed letters stay
    // visible and the cursor stays on the row of the question.
    const HeadlessRun run = run_headless(std::string("PLA") + '\x03', plan_files());
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(run.output, text_break);
    EXPECT_EQ(screen_row(run.console, 7, 5), std::string(text_file_name_prompt) + "? PLA");
    EXPECT_EQ(run.console.cursor_row, 7);
    EXPECT_EQ(run.console.cursor_column, 20);
}

TEST(ProgramRun, BreakInADialogLeavesTheDrawingAndColoursAlone) {
    // Two colours are changed, 2 to 4 and 2 to 1, before the break. They are written to COLOR.DAT
    // on leaving with e, which never comes, so the file keeps its old values.
    const HeadlessRun run = run_headless(std::string("PLAN\r1\r2\r4\r2\r1\r") + '\x03', plan_files());
    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(run.files.at("PLAN.JWC"), test::build_short_drawing(plan()));
    EXPECT_EQ(run.files.at("COLOR.DAT"), standard_colours);
}

TEST(ProgramRun, SignalHeldBackUntilThePassHasFinished) {
    // The last argument is the number of the signal sent to the run. Stopping halfway would leave
    // some records converted and others not, so the pass completes and shows its finished line
    // before the status becomes 128 + 15 = 143.
    const HeadlessRun run = run_headless("PLAN\r2\r1\r3\re\r3\r", plan_files(), 15);
    EXPECT_EQ(run.status, 128 + 15);
    expect_converted(run.files.at("PLAN.JWC"), plan(), {3, 2, 3});
    EXPECT_EQ(screen_row(run.console, 23), text_finished);

    // A Ctrl-C typed after the confirmation waits for a question that never
    // comes: the run ends normally.
    const HeadlessRun typed_ahead = run_headless("PLAN\r2\r1\r3\re\r3\r\x03", plan_files());
    EXPECT_EQ(typed_ahead.status, 0);
    expect_converted(typed_ahead.files.at("PLAN.JWC"), plan(), {3, 2, 3});
}

}  // namespace
}  // namespace jw
