// The error report, the message table and the order of the stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sjis.h"
#include "system/run_error.h"
#include "system/console.h"
#include "system/host.h"

namespace jw {
namespace {

// A text that does not convert comes out as "<invalid>", so a bad message fails its comparison
// visibly instead of dereferencing an empty optional.
std::string utf8(const Text& sjis) { return sjis_to_utf8(sjis).value_or("<invalid>"); }

TEST(ErrorMessage, TableRowsAndUnknownNumbers) {
    struct Row {
        int number;
        const char* message;
    };
    const Row rows[] = {
        {2, "構文に誤りがあります(ERR=2)"},
        {53, "ファイルが見つかりません(ERR=53)"},
        {55, "既に OPEN されています(ERR=55)"},
        {57, "I/O デバイス に異常があります(ERR=57)"},
        {70, "ファイル･ディスクが書き込み禁止です(ERR=70)"},
        {76, "パス名が見つかりません(ERR=76)"},
        {52, "未定義のエラーが発生しました(ERR=?\?)"},
        {0, "未定義のエラーが発生しました(ERR=?\?)"},
        {255, "未定義のエラーが発生しました(ERR=?\?)"},
    };
    for (const auto& row : rows) EXPECT_EQ(utf8(error_message(row.number)), row.message) << row.number;
    // The half-width middle dot of message 70 is the single byte 0xA5.
    EXPECT_NE(error_message(70).find('\xA5'), Text::npos);
}

TEST(ErrorReport, LinesAndSiteInUpperCaseHex) {
    // The site prints as two 16-bit halves with leading zeros kept: 0x00AB12CD becomes 00AB:12CD.
    RunError error{53, 0x00AB12CDu};
    EXPECT_EQ(utf8(error_report(error)),
              "\r\nファイルが見つかりません(ERR=53)\r\nmodule=TELMORA  at address 00AB:12CD\r\n");
}

TEST(RaiseError, CarriesNumberAndDistinctSites) {
    // The two calls must stay separate statements: the test needs two places in the code that
    // raise, so that their sites can be compared. The last return is reached only if nothing was
    // thrown.
    auto site_at = [](int n) -> RunError {
        try {
            if (n == 1) raise_error(5);
            raise_error(6);
        } catch (const RunError& e) {
            return e;
        }
        return {};
    };
    RunError first = site_at(1), second = site_at(2);
    EXPECT_EQ(first.error_number, 5);
    EXPECT_EQ(second.error_number, 6);
    EXPECT_NE(first.site, second.site);
}

// A host that writes what the stops make it do into one log; the stops'
// output goes into the console (a screen is drawn) or plain.
struct Recorder final : Host {
    // With drawn set, the stops also put their output into the console; the log gets the plain
    // writes either way.
    explicit Recorder(bool drawn = false) : drawn(drawn) {}
    std::vector<std::string> log;
    bool drawn;
    Console console;
    int read_key() override { return 0x03; }
    void beep() override {}
    // Logged as "abandon", the word the expected lists use for this call.
    void show_screen() override { log.push_back("abandon"); }
    bool screen_drawn() const override { return drawn; }
    void write_plain(const Text& t) override { log.push_back("write:" + utf8(t)); }
    // Always wanted, so a log without the prompt shows that the kind of stop left it out, not the
    // host.
    bool closing_prompt_wanted() const override { return true; }
    void wait_for_any_key() override { log.push_back("prompt"); }
    void restore() override { log.push_back("restore"); }
    // The result points back into this recorder and its close action captures it, so the recorder
    // must outlive it and stay where it is. The tests declare the recorder first for that reason.
    ProcessLife life() {
        ProcessLife l;
        l.console = &console;
        l.host = this;
        l.end_actions.push_back([this] { log.push_back("close"); });
        return l;
    }
};

const std::vector<std::string> prompt_steps = {"write:\r\n何かキーを押してください", "prompt", "write:\r\n"};

// Takes its list by value and extends that copy: the steps before, the three prompt steps, then
// the last one.
std::vector<std::string> with_prompt(std::vector<std::string> before, const std::string& last) {
    before.insert(before.end(), prompt_steps.begin(), prompt_steps.end());
    before.push_back(last);
    return before;
}

TEST(Stops, OrderOfStepsAndExitStatus) {
    {
        Recorder r;
        ProcessLife life = r.life();
        EXPECT_EQ(end_program(life), 0);
        EXPECT_EQ(r.log, (std::vector<std::string>{"abandon", "close", "restore"}));
    }
    {
        Recorder r;
        ProcessLife life = r.life();
        EXPECT_EQ(error_stop(life, RunError{53, 0x00010002u}), 53);
        // Seven entries: abandon, report, close, the three prompt steps, restore. The size is
        // asserted first because the checks below index into the log.
        ASSERT_EQ(r.log.size(), 7u);
        EXPECT_EQ(r.log[0], "abandon");
        // rfind from position 0 tests only the beginning, since the module and address line
        // follows in the same write.
        EXPECT_EQ(r.log[1].rfind("write:\r\nファイルが見つかりません(ERR=53)", 0), 0u);
        EXPECT_EQ(r.log[2], "close");
        EXPECT_EQ(std::vector<std::string>(r.log.begin() + 3, r.log.begin() + 6), prompt_steps);
        EXPECT_EQ(r.log[6], "restore");
    }
    {
        Recorder r;
        ProcessLife life = r.life();
        // 128 plus the signal number, as shells report it: SIGINT is 2, giving 130; signal 15
        // below gives 143.
        EXPECT_EQ(break_stop(life), 130);
        EXPECT_EQ(r.log, with_prompt({"abandon", "write:*Break*", "close"}, "restore"));
    }
    {
        Recorder r;
        ProcessLife life = r.life();
        EXPECT_EQ(signal_stop(life, 15), 143);
        EXPECT_EQ(r.log, (std::vector<std::string>{"abandon", "close", "restore"}));
    }
    {
        // A fault of the program: files closed and the terminal given back
        // before its message; no report, no closing prompt.
        Recorder r;
        ProcessLife life = r.life();
        EXPECT_EQ(fault_stop(life, "vector::_M_range_check"), exit_fault);
        EXPECT_EQ(r.log, (std::vector<std::string>{"abandon", "close", "restore"}));
    }
}

TEST(Stops, OnADrawnScreenTheOutputGoesIntoTheConsoleAtItsCursor) {
    Recorder r(true);
    locate(r.console, 20, 10);
    print_text(r.console, "ab", false);
    ProcessLife life = r.life();
    EXPECT_EQ(break_stop(life), 130);
    auto row = [&](int n) {
        std::string text;
        for (int column = 1; column <= screen_columns; ++column) text += static_cast<char>(r.console.cell(n, column).byte);
        // On an all-blank row find_last_not_of gives npos, and adding 1 wraps to 0, so the result
        // is empty.
        return text.substr(0, text.find_last_not_of(' ') + 1);
    };
    // "ab" fills columns 10 and 11, so the break text follows from column 12, after nine leading
    // blanks.
    EXPECT_EQ(row(20), "         ab*Break*");
    EXPECT_EQ(utf8(row(21)), "何かキーを押してください");
    EXPECT_EQ(r.console.cursor_row, 22);
    EXPECT_EQ(r.console.cursor_column, 1);
    // The plain writer is still called: the host drops it when standard output is the screen.
    EXPECT_NE(std::find(r.log.begin(), r.log.end(), "write:*Break*"), r.log.end());
}

TEST(Stops, FailingCloseAtNormalEndIsReportedWithItsNumber) {
    Recorder r;
    ProcessLife life = r.life();
    int calls = 0;
    // Like close_all_files: it closes every file and then raises the first failure.
    life.end_actions.insert(life.end_actions.begin(), [&] {
        ++calls;
        r.log.push_back("close rest");
        raise_error(61);
    });
    // The failure turns the normal end into an error stop, with 61 as the exit status and the
    // closing prompt shown.
    EXPECT_EQ(end_program(life), 61);
    // The action that threw is not run again, while the one behind it still runs, after the
    // report.
    EXPECT_EQ(calls, 1);
    ASSERT_GE(r.log.size(), 4u);
    EXPECT_EQ(r.log[1], "close rest");
    EXPECT_EQ(r.log[2].rfind("write:\r\nディスクに書き込むスペースがありません(ERR=61)", 0), 0u);
    EXPECT_EQ(r.log[3], "close");
    EXPECT_EQ(r.log[r.log.size() - 2], "write:\r\n");
    EXPECT_EQ(r.log.back(), "restore");
}

TEST(Stops, RestoreRunsOnceEvenIfAStopIsReachedTwice) {
    Recorder r;
    ProcessLife life = r.life();
    end_program(life);
    // The same life is passed again, so what the first call finished has to be remembered between
    // the calls.
    end_program(life);
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "restore"), 1);
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "close"), 1);
}

TEST(StartUpStop, TextBetweenLineEnds) {
    EXPECT_EQ(start_up_stop_text("abc"), "\r\nabc\r\n");
}

}  // namespace
}  // namespace jw
