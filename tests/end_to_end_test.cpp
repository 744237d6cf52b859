// The built program as a user runs it: in a copy of examples/, with answers
// piped in, and in a tmux pane of 80 x 25 with the keys typed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/drawing_records.h"
#include "support/program_drawings.h"
#include "support/tmux.h"

namespace jw {
namespace {

using testing::Bytes;

std::string examples_dir() { return std::string(JWCOLOR_SOURCE_DIR) + "/examples"; }

// A scratch directory holding a copy of the examples.
struct ExampleCopy {
    test::TempDrive drive;
    ExampleCopy() {
        for (const char* name : {"SAMPLE.JWC", "SAMPLEF.JWC", "COLOR.DAT"}) {
            const Bytes bytes = testing::read_file_bytes(examples_dir() + "/" + name);
            drive.write(name, std::string(bytes.begin(), bytes.end()));
        }
    }
    Bytes bytes(const std::string& name) const {
        const std::string s = drive.read(name);
        return Bytes(s.begin(), s.end());
    }
};

// Runs a shell command in the directory and returns its exit status.
int run_in(const std::string& directory, const std::string& command) {
    const std::string line = "cd '" + directory + "' && " + command;
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string binary = JWCOLOR_BINARY;

TEST(PipedAnswers, ConvertsTheSampleAndExitsZero) {
    ExampleCopy copy;
    const Bytes before = copy.bytes("SAMPLE.JWC");
    const int status =
        run_in(copy.drive.directory, "printf 'SAMPLE\\n2\\n1\\n3\\ne\\n3\\n' | '" + binary + "' > out.txt 2>&1");
    EXPECT_EQ(status, 0);
    const std::uint8_t targets[6] = {3, 2, 3, 4, 5, 6};
    EXPECT_EQ(copy.bytes("SAMPLE.JWC"),
              testing::expected_conversion(before, testing::parse_drawing(before), targets));
    EXPECT_EQ(copy.bytes("SAMPLEF.JWC"), testing::read_file_bytes(examples_dir() + "/SAMPLEF.JWC"));
    EXPECT_EQ(copy.bytes("COLOR.DAT"), testing::read_file_bytes(examples_dir() + "/COLOR.DAT"));
}

TEST(PipedAnswers, EndsOfRunAndTheirStatuses) {
    ExampleCopy copy;
    const Bytes before = copy.bytes("SAMPLEF.JWC");
    // A missing drawing: error 53, its report on standard output.
    EXPECT_EQ(run_in(copy.drive.directory, "printf 'NOSUCH\\n' | '" + binary + "' > out.txt 2>&1"), 53);
    // Plain lines: no CR, no blank line before the report.
    EXPECT_EQ(copy.drive.read("out.txt").rfind("ファイルが見つかりません(ERR=53)\nmodule=TELMORA  at address ", 0), 0u)
        << copy.drive.read("out.txt");
    EXPECT_EQ(copy.drive.read("out.txt").find('\r'), std::string::npos);
    EXPECT_EQ(copy.drive.read("out.txt").back(), '\n');
    // Answers that run out before the menu is confirmed: a break, nothing written.
    EXPECT_EQ(run_in(copy.drive.directory, "printf 'SAMPLEF\\n2\\n1\\n3\\n' | '" + binary + "' > out.txt 2>&1"),
              130);
    EXPECT_EQ(copy.drive.read("out.txt"), "*Break*\n");   // the last line ended too
    EXPECT_EQ(copy.bytes("SAMPLEF.JWC"), before);
    // The environment dialog writes COLOR.DAT as six number lines.
    EXPECT_EQ(run_in(copy.drive.directory, "printf 'SAMPLEF\\n1\\n2\\n4\\ne\\n3\\n' | '" + binary + "' > out.txt 2>&1"),
              0);
    EXPECT_EQ(copy.drive.read("COLOR.DAT"), "5\r\n4\r\n3\r\n4\r\n6\r\n7\r\n");
    EXPECT_EQ(copy.bytes("SAMPLEF.JWC"), before);
}

// `make run` as a user starts it, with the program already built: the
// program's own last line (here its error report) ends the output, and make
// adds no "Error" line of its own for the program's exit status.
TEST(MakeRun, EndsWithTheProgramsOwnLastLine) {
    test::TempDrive build;
    ASSERT_EQ(::symlink(binary.c_str(), (build.directory + "/jwcolor").c_str()), 0);
    // The project's Makefile with its build step left out.
    build.write("run.mk", "include " + std::string(JWCOLOR_SOURCE_DIR) + "/Makefile\nbuild: ;\n");
    const struct {
        const char* answers;
        const char* last_line;
    } cases[] = {
        {"NOSUCH\\n", "module=TELMORA  at address "},   // error stop 53
        {"SAMPLEF\\n2\\n", "*Break*"},                 // answers run out: 130
        {"SAMPLEF\\n3\\n", "完了しました"},             // a normal end
    };
    for (const auto& c : cases) {
        const int status = run_in(JWCOLOR_SOURCE_DIR, "printf '" + std::string(c.answers) + "' | make -s -f '" +
                                                          build.directory + "/run.mk' BUILD='" + build.directory +
                                                          "' run > '" + build.directory + "/out.txt' 2>/dev/null");
        EXPECT_EQ(status, 0) << c.answers;
        std::string out = build.read("out.txt");
        EXPECT_EQ(out.find("Error"), std::string::npos) << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        const std::string last = out.substr(out.find_last_of('\n') + 1);
        EXPECT_EQ(last.rfind(c.last_line, 0), 0u) << c.answers << ": " << out;
    }
}

// What a normal end without any screen writes: what the last screen says.
const std::string sample_summary = "線色変換処理数→ 48\n円色変換処理数→ 24\n完了しました\n";

// The same under a locale whose character set has no Japanese (the C
// locale, and cron's environment without any): in English and ASCII alone.
const std::string english_summary = "lines processed: 48\ncircles processed: 24\nfinished\n";

// The plain lines are in the locale's character set, as the command line's
// reports are: each Japanese locale gets its own bytes (a Japanese locale
// named without its character set EUC-JP), the C locale English in ASCII.
// The program takes the character set from the locale's name alone, so the
// locales need not be installed.
TEST(PipedAnswers, ThePlainLinesAreInTheLocalesCharacterSet) {
    const struct {
        const char* environment;   // for env
        const char* charset;       // for iconv
        bool english;
    } locales[] = {
        {"LC_ALL= LANG=C", "ASCII", true},
        {"LC_ALL= LANG=POSIX", "ASCII", true},
        {"-u LC_ALL -u LC_CTYPE -u LANG", "ASCII", true},
        {"LC_ALL= LANG=C.UTF-8", "UTF-8", false},
        {"LC_ALL= LANG=ja_JP.UTF-8", "UTF-8", false},
        {"LC_ALL= LANG=ja_JP.eucJP", "EUC-JP", false},
        {"LC_ALL= LANG=ja_JP", "EUC-JP", false},
        {"LC_ALL= LANG=ja_JP.SJIS", "SHIFT_JIS", false},
    };
    for (const auto& locale : locales) {
        SCOPED_TRACE(locale.environment);
        ExampleCopy copy;
        const std::string report = locale.english ? "no such file (error 53)\n" : "ファイルが見つかりません(ERR=53)\n";
        const auto in_charset = [&](const std::string& utf8) {
            copy.drive.write("text.utf8", utf8);
            EXPECT_EQ(run_in(copy.drive.directory, std::string("iconv -f UTF-8 -t ") + locale.charset + " text.utf8 > text"), 0);
            return copy.drive.read("text");
        };
        const std::string run = std::string("| env ") + locale.environment + " '" + binary + "' 2>err.txt";
        EXPECT_EQ(run_in(copy.drive.directory, "printf 'SAMPLE\\n3\\n' " + run + " > out.txt"), 0)
            << copy.drive.read("err.txt");
        const std::string summary = copy.drive.read("out.txt");
        EXPECT_EQ(summary, in_charset(locale.english ? english_summary : sample_summary));
        EXPECT_EQ(run_in(copy.drive.directory, "printf 'NOSUCH\\n' " + run + " > out.txt"), 53);
        const std::string stop = copy.drive.read("out.txt");
        EXPECT_EQ(stop.rfind(in_charset(report) + "module=TELMORA  at address ", 0), 0u) << stop;
        if (locale.english) {
            for (const char byte : summary + stop) ASSERT_LT(static_cast<unsigned char>(byte), 0x80u) << summary << stop;
        }
    }
}

TEST(PipedAnswers, NamesAndNumbersInUtf8OrShiftJisAndTheLogSaysTheRunSucceeded) {
    struct Case {
        const char* what;
        const char* answers;   // printf format
    };
    const Case cases[] = {
        {"a UTF-8 name", "図面\\n3\\n"},
        {"a Shift JIS name", "\\220\\175\\226\\312\\n3\\n"},
        {"a full-width number", "図面\\n３\\n"},
        {"a last line without its end", "図面\\n3"},
    };
    for (const Case& c : cases) {
        ExampleCopy copy;
        copy.drive.write("図面.JWC", copy.drive.read("SAMPLE.JWC"));
        const int status = run_in(copy.drive.directory, std::string("printf '") + c.answers + "' | env LANG=C.UTF-8 LC_ALL= '" +
                                                            binary + "' > out.txt 2>err.txt");
        EXPECT_EQ(status, 0) << c.what << ": " << copy.drive.read("out.txt");
        EXPECT_EQ(copy.drive.read("out.txt"), sample_summary) << c.what;
    }
}

TEST(PipedAnswers, ClosedStandardDescriptorsAreNoHang) {
    ExampleCopy copy;
    // No input: the end of the answers at the first question.
    EXPECT_EQ(run_in(copy.drive.directory, "timeout 10 '" + binary + "' <&- > out.txt 2>&1"), 130);
    EXPECT_EQ(copy.drive.read("out.txt"), "*Break*\n");
    // No output and no error output: the run itself goes on.
    const Bytes before = copy.bytes("SAMPLE.JWC");
    EXPECT_EQ(run_in(copy.drive.directory,
                     "printf 'SAMPLE\\n2\\n1\\n3\\ne\\n3\\n' | timeout 10 '" + binary + "' >&- 2>&-"),
              0);
    const std::uint8_t targets[6] = {3, 2, 3, 4, 5, 6};
    EXPECT_EQ(copy.bytes("SAMPLE.JWC"), testing::expected_conversion(before, testing::parse_drawing(before), targets));
}

TEST(PipedAnswers, OutOfMemoryIsTheMemoryStop) {
    ExampleCopy copy;
    const auto limited = [&](long limit) {
        return "printf 'SAMPLE\\n3\\n' | prlimit --as=" + std::to_string(limit) + " '" + binary + "' > out.txt 2> err.txt";
    };
    // A sanitizer's build reserves far more address space than any limit leaves.
    if (run_in(copy.drive.directory, limited(400000000)) != 0) GTEST_SKIP() << "the program cannot run under a memory limit here";
    // The limit is tightened until the run no longer succeeds: each run then
    // ends with the memory stop, never with another error or an abort.
    // Below the lowest limits the loader or the C++ runtime itself cannot
    // start (127, an exception that cannot even be made, the OpenMP runtime
    // that cannot make its first allocation of a few bytes before the
    // program's first line, or the loader killed by a signal before the
    // program wrote a byte): no run of the program's is left there, and the
    // scan stops.
    int memory_stops = 0;
    for (long limit = 12000000; limit >= 4000000; limit -= 100000) {
        const int status = run_in(copy.drive.directory, limited(limit));
        const std::string err = copy.drive.read("err.txt");
        if (status == 127 || err.find("without an active exception") != std::string::npos) break;
        if (status == 1 && err.find("libgomp: Out of memory") != std::string::npos) break;
        if (status > 128 && copy.drive.read("out.txt").empty()) break;
        if (status == 0) continue;
        EXPECT_EQ(status, 7) << limit << ": " << copy.drive.read("out.txt") << err;
        EXPECT_NE(copy.drive.read("out.txt").find("メモリが足りません(ERR=7)"), std::string::npos) << limit;
        ++memory_stops;
    }
    EXPECT_GT(memory_stops, 0) << "no limit made the run fail";
}

TEST(PipedAnswers, ASignalEndsARunWhoseOutputNobodyReads) {
    ExampleCopy copy;
    // Standard output a pipe that is full and never read: the report of the
    // missing drawing cannot be written, and SIGTERM still ends the run.
    const std::string command =
        "mkfifo full && exec 3<>full && { timeout 1 cat /dev/zero >&3; "
        "printf 'NOSUCH\\n' | '" + binary + "' >&3 2>/dev/null & pid=$!; sleep 0.5; kill -TERM $pid; "
        "for i in $(seq 50); do kill -0 $pid 2>/dev/null || exit 0; sleep 0.1; done; kill -KILL $pid; exit 1; }";
    EXPECT_EQ(run_in(copy.drive.directory, command), 0) << "the blocked write held back the stop";
}

bool screen_has(const test::TmuxRun& run, const std::string& text) {
    return run.screen().find(text) != std::string::npos;
}

TEST(InATerminal, WholeRunTypedAtTheKeyboard) {
    if (!test::tmux_available()) GTEST_SKIP() << "tmux is not installed; the run in a real terminal needs it";
    ExampleCopy copy;
    const Bytes before = copy.bytes("SAMPLE.JWC");
    test::TmuxRun run("exec '" + binary + "'", 80, 25, copy.drive.directory);
    ASSERT_TRUE(run.wait_for("FILE NAME=?")) << run.screen();
    EXPECT_TRUE(screen_has(run, "色変換するデータのファイル名を入力して下さい"));
    run.type("SAMPLE");
    run.press("Enter");
    ASSERT_TRUE(run.wait_for("【３】確定")) << run.screen();
    EXPECT_TRUE(screen_has(run, "ＪＷ　ＣＡＤデータ線色一括変換"));
    const std::vector<std::string> lines = run.lines();
    ASSERT_GE(lines.size(), 14u);
    EXPECT_NE(lines[12].find("48"), std::string::npos) << lines[12];   // row 13: the line count
    EXPECT_NE(lines[13].find("24"), std::string::npos) << lines[13];   // row 14: the circle count
    for (const char* key : {"2", "1", "3", "e", "3"}) {
        run.type(key);
        run.press("Enter");
    }
    ASSERT_TRUE(run.wait_for("完了しました")) << run.screen();
    ASSERT_TRUE(run.wait_for_exit()) << run.screen();
    EXPECT_EQ(run.exit_status(), 0);
    EXPECT_TRUE(screen_has(run, "48")) << run.screen();
    const std::uint8_t targets[6] = {3, 2, 3, 4, 5, 6};
    EXPECT_EQ(copy.bytes("SAMPLE.JWC"),
              testing::expected_conversion(before, testing::parse_drawing(before), targets));
}

// A rejected answer leaves "再入力してください" on row 22; clearing the
// prompt line leaves the first half of て in column 9, which must show as a
// blank, not pair with the next character written. In terminals of 25 and
// of 24 rows (row 25, the function-key row, then stays unseen).
TEST(InATerminal, AHalfOverwrittenCharacterShowsAsABlank) {
    if (!test::tmux_available()) GTEST_SKIP() << "tmux is not installed; the run in a real terminal needs it";
    struct Case {
        std::vector<const char*> keys;
        const char* row_22;
        const char* row_23;
    };
    const Case cases[] = {
        {{"SAMPLE", "x", "3"}, "再入力し 円色変換処理数→  24", "完了しました定  【２】色変換設定  【３】確定  ? 3"},
        {{"SAMPLE", "2", "1", "x", "2", "e", "3"}, "再入力し 円色変換処理数→  24", "完了しましたえますか？　? 2"},
    };
    for (int rows : {25, 24}) {
        for (const Case& c : cases) {
            ExampleCopy copy;
            test::TmuxRun run("exec '" + binary + "'", 80, rows, copy.drive.directory);
            ASSERT_TRUE(run.wait_for("FILE NAME=?")) << run.screen();
            for (const char* key : c.keys) {
                run.type(key);
                run.press("Enter");
            }
            ASSERT_TRUE(run.wait_for("完了しました")) << run.screen();
            ASSERT_TRUE(run.wait_for_exit()) << run.screen();
            EXPECT_EQ(run.exit_status(), 0) << rows;
            EXPECT_TRUE(screen_has(run, std::string(c.row_22) + "\n" + c.row_23 + "\n")) << rows << "\n" << run.screen();
        }
    }
}

// Standard output to a file while the keys are typed: the screen is drawn
// on the controlling terminal, the report goes to the file.
TEST(InATerminal, OutputToAFileStillShowsTheScreen) {
    if (!test::tmux_available()) GTEST_SKIP() << "tmux is not installed; the run in a real terminal needs it";
    ExampleCopy copy;
    // The log gets what a run without a screen writes, in the locale's
    // character set; the screen is the same under the C locale.
    for (const auto& [environment, summary] : {std::pair{"", sample_summary}, std::pair{"LC_ALL= LANG=C", english_summary}}) {
        SCOPED_TRACE(environment);
        const Bytes original = testing::read_file_bytes(examples_dir() + "/SAMPLE.JWC");
        copy.drive.write("SAMPLE.JWC", std::string(original.begin(), original.end()));
        test::TmuxRun run(std::string("exec env ") + environment + " '" + binary + "' > log", 80, 25, copy.drive.directory);
        ASSERT_TRUE(run.wait_for("FILE NAME=?")) << run.screen();
        run.type("SAMPLE");
        run.press("Enter");
        ASSERT_TRUE(run.wait_for("【３】確定")) << run.screen();
        run.type("3");
        run.press("Enter");
        ASSERT_TRUE(run.wait_for("完了しました")) << run.screen();
        EXPECT_TRUE(screen_has(run, "線色変換処理数→  48")) << run.screen();
        ASSERT_TRUE(run.wait_for_exit()) << run.screen();
        EXPECT_EQ(run.exit_status(), 0);
        EXPECT_EQ(copy.drive.read("log"), summary);
    }
    test::TmuxRun run("exec '" + binary + "' > log", 80, 25, copy.drive.directory);
    ASSERT_TRUE(run.wait_for("FILE NAME=?")) << run.screen();
    run.type("NOSUCH");
    run.press("Enter");
    ASSERT_TRUE(run.wait_for("何かキーを押してください")) << run.screen();
    EXPECT_TRUE(screen_has(run, "ファイルが見つかりません(ERR=53)")) << run.screen();
    for (int tries = 0; tries < 20 && !run.exited(); ++tries) {
        run.press("Enter");
        run.wait_for_exit(1000);
    }
    ASSERT_TRUE(run.exited()) << run.screen();
    EXPECT_EQ(run.exit_status(), 53);
    EXPECT_EQ(copy.drive.read("log").rfind("ファイルが見つかりません(ERR=53)\nmodule=TELMORA", 0), 0u)
        << copy.drive.read("log");
    // The closing prompt asks the person at the screen: it is not logged.
    EXPECT_EQ(copy.drive.read("log").find("何かキーを押してください"), std::string::npos) << copy.drive.read("log");
}

TEST(InATerminal, BreakAtTheFirstQuestionLeavesEverything) {
    if (!test::tmux_available()) GTEST_SKIP() << "tmux is not installed; the run in a real terminal needs it";
    ExampleCopy copy;
    test::TmuxRun run("exec '" + binary + "'", 80, 25, copy.drive.directory);
    ASSERT_TRUE(run.wait_for("FILE NAME=?")) << run.screen();
    run.type("SAM");
    run.press("C-c");
    ASSERT_TRUE(run.wait_for("何かキーを押してください")) << run.screen();
    EXPECT_TRUE(screen_has(run, "FILE NAME=? SAM*Break*")) << run.screen();
    // A key pressed during the short pause before the wait is discarded:
    // press until the program has taken one.
    for (int tries = 0; tries < 20 && !run.exited(); ++tries) {
        run.press("Enter");
        run.wait_for_exit(1000);
    }
    ASSERT_TRUE(run.exited()) << run.screen();
    EXPECT_EQ(run.exit_status(), 130);
    EXPECT_EQ(copy.bytes("SAMPLE.JWC"), testing::read_file_bytes(examples_dir() + "/SAMPLE.JWC"));
}

TEST(InATerminal, TerminationSignalWaitsForThePassToFinish) {
    if (!test::tmux_available()) GTEST_SKIP() << "tmux is not installed; the run in a real terminal needs it";
    ExampleCopy copy;
    const std::string path = copy.drive.directory + "/BIG.JWC";
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, {"--lines", "300000", "--arcs", "20000"}, path), 0);
    const Bytes before = testing::read_file_bytes(path);
    test::TmuxRun run("exec '" + binary + "'", 80, 25, copy.drive.directory);
    ASSERT_TRUE(run.wait_for("FILE NAME=?")) << run.screen();
    for (const char* key : {"BIG", "2", "1", "6", "e", "3"}) {
        run.type(key);
        run.press("Enter");
    }
    // The pass takes a few tens of milliseconds, less than one look at the
    // pane: the signal goes as soon as the file shows the first converted
    // bytes, so that it arrives while the pass is running.
    const int pid = run.pid();
    const std::size_t head = 65536;   // some two thousand line records
    auto head_changed = [&] {
        std::ifstream in(path, std::ios::binary);
        Bytes now(head);
        in.read(reinterpret_cast<char*>(now.data()), static_cast<std::streamsize>(head));
        return !std::equal(now.begin(), now.end(), before.begin());
    };
    bool converting = false;
    for (int waited = 0; waited < 20000 && !converting; ++waited) {
        converting = head_changed();
        if (!converting) usleep(1000);
    }
    ASSERT_TRUE(converting) << run.screen();
    ASSERT_EQ(kill(pid, SIGTERM), 0) << "the pass had finished before the signal";
    ASSERT_TRUE(run.wait_for_exit(60000)) << run.screen();
    EXPECT_EQ(run.exit_status(), 128 + SIGTERM);
    const std::uint8_t targets[6] = {6, 2, 3, 4, 5, 6};
    EXPECT_TRUE(testing::read_file_bytes(path) ==
                testing::expected_conversion(before, testing::parse_drawing(before), targets));
}

}  // namespace
}  // namespace jw
