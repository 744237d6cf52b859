// The terminal layer in a real terminal (tmux), and on pipes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/tmux.h"

namespace jw {
namespace {

using test::TmuxRun;

// The path goes into shell command lines without quotes, so it must hold no blanks or other
// characters the shell treats specially.
const std::string demo = std::string(JWCOLOR_TOOLS_DIR) + "/console_demo";
// A non-empty LC_ALL would override LANG, so it is emptied; COLORTERM is emptied so that the
// caller's value does not reach the demo. The trailing blank lets the program's path follow
// directly.
const std::string utf8_env = "env LANG=C.UTF-8 LC_ALL= COLORTERM= ";

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave the helper and the test would run on.
#define REQUIRE_TMUX() \
    if (!test::tmux_available()) GTEST_SKIP() << "tmux is not installed; the tests in a real terminal need it"

// Rows and columns count from 1, as in the demo's locate calls, so row 1 is lines[0]; neither may
// be below 1. A place past the last row or past the end of a short row reads as a blank.
std::string cell(const std::vector<std::string>& lines, int row, int column) {
    if (row > static_cast<int>(lines.size())) return " ";
    auto columns = test::columns_of(lines[row - 1]);
    if (column > static_cast<int>(columns.size())) return " ";
    return columns[column - 1];
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls every 50 ms, 100 times by default. A file counts once it has content, because the shell
// creates a redirection's target empty before the command writes to it.
bool wait_for_file(const std::string& path, int timeout_ms = 5000) {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
        if (!test::read_file(path).empty()) return true;
        sleep_ms(50);
    }
    return false;
}

// The closing prompt discards what is typed during its pause; on a loaded
// machine the pause may outlast any fixed wait, so the key is pressed again
// until the program has ended.
bool press_until_done(const TmuxRun& run, const std::string& key, const std::string& done_file = {}) {
    // Each attempt waits 300 ms, presses, then polls 20 times at 50 ms: about 1.3 s, so eight give
    // up after some 10 s.
    for (int attempt = 0; attempt < 8; ++attempt) {
        sleep_ms(300);
        run.press(key);
        for (int waited = 0; waited < 1000; waited += 50) {
            // Without a file the end is the end of the pane's command. With one it is the file's
            // first content, which suits commands whose shell still has work to do after the demo.
            if (done_file.empty() ? run.exited() : !test::read_file(done_file).empty()) return true;
            sleep_ms(50);
        }
    }
    return false;
}

// The demo between two `stty -g` readings of the pane's terminal, its exit
// status and its process id written to files of the run's directory.
std::string wrapped_demo() {
    // The inner shell writes its own process id and then becomes the demo through exec, so the id
    // in `pid` is the demo's and a signal sent there reaches it. The single quotes keep the outer
    // shell from expanding $$ itself. `after` is written last, so once it has content `status` is
    // complete.
    return "stty -g > before; sh -c 'echo $$ > pid; exec " + utf8_env + demo +
           "'; echo $? > status; stty -g > after";
}

TEST(TerminalInTmux, TheMainScreenLinesUpAndTheAnswerIsTyped) {
    REQUIRE_TMUX();
    // With exec the demo takes the shell's place, so the exit status read from the pane is the
    // demo's own.
    TmuxRun run("exec " + utf8_env + demo);
    ASSERT_TRUE(run.wait_for("FILE NAME=?")) << run.screen();
    auto lines = run.lines();
    // The white frame through columns 8 and 26, rows 1 and 16.
    EXPECT_EQ(cell(lines, 1, 8), "┌");
    EXPECT_EQ(cell(lines, 1, 17), "─");
    EXPECT_EQ(cell(lines, 1, 26), "┐");
    EXPECT_EQ(cell(lines, 9, 8), "│");
    EXPECT_EQ(cell(lines, 9, 26), "│");
    EXPECT_EQ(cell(lines, 16, 8), "└");
    EXPECT_EQ(cell(lines, 16, 26), "┘");
    // Characters in their model cells although tmux draws ■ and → one column wide.
    EXPECT_EQ(cell(lines, 2, 10), "環");
    // The demo prints colour n on row 5 + n, so rows 6 to 11 are colours 1 to 6. The arrow at 13
    // and the squares at 15, 17 and 19 show two columns kept for each; advancing by the drawn
    // width would put the squares at 14, 15 and 16.
    for (int row = 6; row <= 11; ++row) {
        EXPECT_EQ(cell(lines, row, 13), "→") << row;
        EXPECT_EQ(cell(lines, row, 15), "■") << row;
        EXPECT_EQ(cell(lines, row, 17), "■") << row;
        EXPECT_EQ(cell(lines, row, 19), "■") << row;
        // The frame's right edge lies beyond the narrow characters, so it would move if their
        // widths added up wrongly.
        EXPECT_EQ(cell(lines, row, 26), "│") << row;
    }
    // The label starts at column 11 and its three characters take two columns each, which puts the
    // arrow at 15. The number starts at 17 with a blank, so its first digit is at 18.
    EXPECT_EQ(cell(lines, 13, 15), "→");
    EXPECT_EQ(cell(lines, 13, 18), "1");
    EXPECT_EQ(cell(lines, 2, 35), "Ｊ");
    // The title on its blue area; swatches in their colours.
    auto screen = run.cells();
    // No text is printed at this place, so the colour comes from the filled box alone.
    EXPECT_EQ(test::console_colour(screen.at(3, 50).bg), 1);
    EXPECT_EQ(test::console_colour(screen.at(2, 35).bg), 1);
    EXPECT_EQ(test::console_colour(screen.at(2, 35).fg), 7);
    // Row 8 is 5 + 3, hence colour 3.
    EXPECT_EQ(test::console_colour(screen.at(8, 15).fg), 3);
    EXPECT_EQ(test::console_colour(screen.at(20, 1).bg), 0);

    // The answer goes from ab漢 to a漢 when Backspace removes the b left of the cursor, then to ac漢.
    run.type("ab\xE6\xBC\xA2");  // ab漢
    run.press("Left");
    run.press("BSpace");
    run.press("IC");  // insert mode: c goes in before 漢
    run.type("c");
    run.press("Enter");
    ASSERT_TRUE(run.wait_for("ANSWER=[ac\xE6\xBC\xA2]")) << run.screen();
    ASSERT_TRUE(run.wait_for_exit()) << run.screen();
    EXPECT_EQ(run.exit_status(), 0);
    // The frames vanish, the text stays (tmux's own line about the ended
    // pane may have moved it up a row).
    std::string after = run.screen();
    for (const char* line_piece : {"┌", "─", "│", "┘"}) EXPECT_EQ(after.find(line_piece), std::string::npos) << after;
    // The text starts at column 10, so nine blanks must precede it; the frame's edge at column 8
    // has become one of them.
    EXPECT_NE(after.find("         環境"), std::string::npos) << after;
    EXPECT_NE(after.find("ANSWER=[ac漢]\n"), std::string::npos) << after;
}

TEST(TerminalInTmux, BreakAtAQuestionLeavesTheTerminalSettingsAsTheyWere) {
    REQUIRE_TMUX();
    // The outer shell has to outlive the demo here to take the second stty reading.
    TmuxRun run(wrapped_demo());
    ASSERT_TRUE(run.wait_for("FILE NAME=?")) << run.screen();
    run.type("ab");
    run.press("C-c");
    ASSERT_TRUE(run.wait_for("何かキーを押してください")) << run.screen();
    auto lines = run.lines();
    // Index 19 is row 20, where the demo asks its question: the break mark follows the typed text
    // on the same row.
    EXPECT_NE(lines[19].find("FILE NAME=? ab*Break*"), std::string::npos) << run.screen();
    EXPECT_NE(lines[20].find("何かキーを押してください"), std::string::npos) << run.screen();
    EXPECT_TRUE(test::read_file(run.directory + "/status").empty());  // waiting for the key
    ASSERT_TRUE(press_until_done(run, "x", run.directory + "/after")) << run.screen();
    // 130 is 128 + 2, the shell's usual number for an end by SIGINT.
    EXPECT_EQ(test::read_file(run.directory + "/status"), "130\n");
    // `stty -g` prints the settings as one string, so comparing the strings compares them all.
    EXPECT_EQ(test::read_file(run.directory + "/before"), test::read_file(run.directory + "/after"));
}

TEST(TerminalInTmux, AnErrorStopReportsAndWaitsForAKey) {
    REQUIRE_TMUX();
    TmuxRun run("exec " + utf8_env + demo);
    ASSERT_TRUE(run.wait_for("FILE NAME=?"));
    run.type("ERR");
    run.press("Enter");
    ASSERT_TRUE(run.wait_for("何かキーを押してください")) << run.screen();
    std::string screen = run.screen();
    // The match ends before the address itself, leaving its value open.
    EXPECT_NE(screen.find("(ERR=53)\nmodule=TELMORA  at address "), std::string::npos) << screen;
    EXPECT_FALSE(run.exited());
    // An arrow key arrives as an escape sequence of several bytes, and it must end the pause as
    // well.
    ASSERT_TRUE(press_until_done(run, "Up"));
    EXPECT_EQ(run.exit_status(), 53);
}

TEST(TerminalInTmux, ATooSmallTerminalStopsAtOnceAndSaysWhatItFound) {
    REQUIRE_TMUX();
    struct Case {
        int columns, rows;
        const char* message;
    };
    // Each case is one short of 80 columns or 24 rows; in the first, a spare row does not make up
    // for the missing column.
    const Case cases[] = {
        {79, 25, "端末の大きさが足りません（80桁×24行以上が必要です。この端末は79桁×25行です）"},
        {79, 24, "端末の大きさが足りません（80桁×24行以上が必要です。この端末は79桁×24行です）"},
        {80, 23, "端末の大きさが足りません（80桁×24行以上が必要です。この端末は80桁×23行です）"},
    };
    for (const Case& c : cases) {
        TmuxRun run("stty -g > before; " + utf8_env + demo + "; echo $? > status; stty -g > after", c.columns, c.rows);
        // No key is pressed, so the file's arrival also shows that this stop does not wait for
        // one.
        ASSERT_TRUE(wait_for_file(run.directory + "/after"));
        EXPECT_EQ(test::read_file(run.directory + "/status"), "1\n");
        std::string screen = run.screen();
        // With the rows joined, the message is found even where the terminal broke it over two
        // rows.
        screen.erase(std::remove(screen.begin(), screen.end(), '\n'), screen.end());
        EXPECT_NE(screen.find(c.message), std::string::npos) << run.screen();
        EXPECT_EQ(test::read_file(run.directory + "/before"), test::read_file(run.directory + "/after"));
    }
}

TEST(TerminalInTmux, WithoutATerminalTypeNoScreenIsDrawn) {
    REQUIRE_TMUX();
    for (const char* term : {"TERM=dumb", "TERM="}) {
        // TERM is set inside the pane because tmux gives its panes a TERM of its own.
        TmuxRun run("stty -g > before; env " + std::string(term) + " " + utf8_env + demo +
                    "; echo $? > status; stty -g > after");
        ASSERT_TRUE(wait_for_file(run.directory + "/after"));
        EXPECT_EQ(test::read_file(run.directory + "/status"), "1\n");
        EXPECT_NE(run.screen().find("この端末には画面を表示できません"), std::string::npos) << run.screen();
        EXPECT_NE(run.screen().find("画面なしで動きます"), std::string::npos) << run.screen();
        EXPECT_EQ(run.screen().find("FILE NAME"), std::string::npos) << run.screen();
        EXPECT_EQ(test::read_file(run.directory + "/before"), test::read_file(run.directory + "/after"));
    }
}

TEST(TerminalInTmux, SigtermRestoresTheTerminal) {
    REQUIRE_TMUX();
    TmuxRun run(wrapped_demo());
    ASSERT_TRUE(run.wait_for("FILE NAME=?"));
    ASSERT_TRUE(wait_for_file(run.directory + "/pid"));
    int pid = std::stoi(test::read_file(run.directory + "/pid"));
    // Zero or a negative number would make kill address process groups, and 1 is the init process,
    // so the test stops before sending.
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wait_for_file(run.directory + "/after")) << run.screen();
    // 143 is 128 + 15, the number of SIGTERM.
    EXPECT_EQ(test::read_file(run.directory + "/status"), "143\n");
    EXPECT_EQ(test::read_file(run.directory + "/before"), test::read_file(run.directory + "/after"));
    EXPECT_EQ(run.screen().find("何かキー"), std::string::npos);  // no closing prompt
}

TEST(TerminalInTmux, SignalsWaitForTheEndOfAPassThatHoldsThem) {
    REQUIRE_TMUX();
    TmuxRun run(wrapped_demo());
    ASSERT_TRUE(run.wait_for("FILE NAME=?"));
    ASSERT_TRUE(wait_for_file(run.directory + "/pid"));
    run.type("HOLD");
    run.press("Enter");
    // The demo shows the answer before it starts counting, so a signal sent from here on falls in
    // the pass or just ahead of it.
    ASSERT_TRUE(run.wait_for("ANSWER=[HOLD]"));
    kill(std::stoi(test::read_file(run.directory + "/pid")), SIGTERM);
    ASSERT_TRUE(wait_for_file(run.directory + "/after", 30000)) << run.screen();
    // The last count and DONE can be on the screen only if the pass ran to its end; the demo asks
    // for the pending signal after printing them.
    EXPECT_NE(run.screen().find("3000000"), std::string::npos) << run.screen();
    EXPECT_NE(run.screen().find("DONE"), std::string::npos);
    EXPECT_EQ(test::read_file(run.directory + "/status"), "143\n");
}

TEST(TerminalInTmux, AResizedTerminalIsRedrawnWhole) {
    REQUIRE_TMUX();
    TmuxRun run("exec " + utf8_env + demo);
    ASSERT_TRUE(run.wait_for("FILE NAME=?"));
    run.type("xy");
    run.resize(60, 20);
    // Gives the demo time to meet the small size; two resizes in quick succession could look like
    // one or none.
    sleep_ms(300);
    run.resize(80, 25);
    ASSERT_TRUE(run.wait_for("FILE NAME=? xy"));
    // The awaited text can appear before the rest of the screen is drawn again, so the cells are
    // read a little later.
    sleep_ms(300);
    auto lines = run.lines();
    EXPECT_EQ(cell(lines, 1, 26), "┐");
    EXPECT_EQ(cell(lines, 16, 8), "└");
    EXPECT_EQ(cell(lines, 2, 35), "Ｊ");
    EXPECT_EQ(cell(lines, 11, 19), "■");
    run.press("Enter");
    ASSERT_TRUE(run.wait_for_exit()) << run.screen();
    EXPECT_EQ(run.exit_status(), 0);
}

TEST(TerminalInTmux, ManyPrintsMakeFewFrames) {
    REQUIRE_TMUX();
    // The demo reports its counting time on stderr, which would otherwise be written across the
    // screen.
    TmuxRun run("exec " + utf8_env + demo + " 2> took");
    ASSERT_TRUE(run.wait_for("FILE NAME=?"));
    run.type("BUSY");
    run.press("Enter");
    // Frames are not counted directly: the test asks that a million prints reach the next question
    // within 20 s.
    ASSERT_TRUE(run.wait_for("AGAIN=?", 20000)) << run.screen();
    EXPECT_NE(run.screen().find("1000000"), std::string::npos);  // the last count is shown before the question
    run.press("C-c");
    ASSERT_TRUE(run.wait_for("何かキー"));
    ASSERT_TRUE(press_until_done(run, "Enter"));
    EXPECT_EQ(run.exit_status(), 130);
}

// ---- without a terminal --------------------------------------------------------

struct Piped {
    int status = -1;
    std::string output;
};

// The process id in the directory's name keeps test processes running side by side apart. Within
// one process the calls must follow one another, since each removes the directory at its end.
Piped run_piped(const std::string& input) {
    auto directory = std::filesystem::temp_directory_path() / ("jwpipe-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    // The temporary stream closes at the end of this statement, so the input is complete before
    // the demo starts. Binary mode keeps CR LF as given.
    std::ofstream(directory / "in", std::ios::binary) << input;
    std::string command = "cd " + directory.string() + " && " + utf8_env + demo + " < in > out 2>/dev/null";
    int raw = std::system(command.c_str());
    Piped result;
    // std::system returns a wait status, not the exit status. An end by a signal gives -1, which
    // no exit status (0 to 255) can equal.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.output = test::read_file((directory / "out").string());
    std::filesystem::remove_all(directory);
    return result;
}

TEST(TerminalOnPipes, AnswersFromAFileDriveTheProgram) {
    Piped normal = run_piped("PLAN\n");
    EXPECT_EQ(normal.status, 0);
    EXPECT_EQ(normal.output, "");  // nothing is drawn

    // The demo compares the whole answer with ERR, so status 53 also shows that the CR was dropped
    // from it.
    Piped error = run_piped("ERR\r\n");
    EXPECT_EQ(error.status, 53);
    EXPECT_NE(error.output.find("(ERR=53)\nmodule=TELMORA  at address "), std::string::npos) << error.output;
    EXPECT_EQ(error.output.find('\r'), std::string::npos) << error.output;
    EXPECT_EQ(error.output.find("何かキー"), std::string::npos);  // no closing prompt
    EXPECT_EQ(error.output.find('\x1b'), std::string::npos);

    // The end of the answers is the break key.
    Piped ended = run_piped("");
    // The same status as Ctrl-C at the question in a terminal.
    EXPECT_EQ(ended.status, 130);
    EXPECT_EQ(ended.output, "*Break*\n");
    // A last line without a line end is still an answer.
    Piped unended = run_piped("PL");
    EXPECT_EQ(unended.status, 0);
    EXPECT_EQ(unended.output, "");
}

}  // namespace
}  // namespace jw
