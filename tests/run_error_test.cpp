// The error report, the message table and the order of the stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sjis.h"
#include "system/run_error.h"

namespace jw {
namespace {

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
    RunError error{53, 0x00AB12CDu};
    EXPECT_EQ(utf8(error_report(error)),
              "\r\nファイルが見つかりません(ERR=53)\r\nmodule=TELMORA  at address 00AB:12CD\r\n");
}

TEST(RaiseError, CarriesNumberAndDistinctSites) {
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

// A ProcessLife whose hooks write what they do into one log.
struct Recorder {
    std::vector<std::string> log;
    ProcessLife life() {
        ProcessLife l;
        l.abandon_output = [this] { log.push_back("abandon"); };
        l.write_output = [this](const Text& t) { log.push_back("write:" + utf8(t)); };
        l.closing_prompt = [this] { log.push_back("prompt"); };
        l.console_restore = [this] { log.push_back("restore"); };
        l.end_actions.push_back([this] { log.push_back("close"); });
        return l;
    }
};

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
        ASSERT_EQ(r.log.size(), 5u);
        EXPECT_EQ(r.log[0], "abandon");
        EXPECT_EQ(r.log[1].rfind("write:\r\nファイルが見つかりません(ERR=53)", 0), 0u);
        EXPECT_EQ(r.log[2], "close");
        EXPECT_EQ(r.log[3], "prompt");
        EXPECT_EQ(r.log[4], "restore");
    }
    {
        Recorder r;
        ProcessLife life = r.life();
        EXPECT_EQ(break_stop(life), 130);
        EXPECT_EQ(r.log, (std::vector<std::string>{"abandon", "write:*Break*", "close", "prompt", "restore"}));
    }
    {
        Recorder r;
        ProcessLife life = r.life();
        EXPECT_EQ(signal_stop(life, 15), 143);
        EXPECT_EQ(r.log, (std::vector<std::string>{"abandon", "close", "restore"}));
    }
}

TEST(Stops, FailingCloseAtNormalEndIsReportedWithItsNumber) {
    Recorder r;
    ProcessLife life = r.life();
    int calls = 0;
    // Like close_all_files: the first call closes the failing file and raises,
    // the second finds the remaining files and closes them.
    life.end_actions.insert(life.end_actions.begin(), [&] {
        if (++calls == 1) raise_error(61);
        r.log.push_back("close rest");
    });
    EXPECT_EQ(end_program(life), 61);
    EXPECT_EQ(calls, 2);
    ASSERT_GE(r.log.size(), 4u);
    EXPECT_EQ(r.log[1].rfind("write:\r\nディスクに書き込むスペースがありません(ERR=61)", 0), 0u);
    EXPECT_EQ(r.log[2], "close rest");
    EXPECT_EQ(r.log[r.log.size() - 2], "prompt");
    EXPECT_EQ(r.log.back(), "restore");
}

TEST(Stops, RestoreRunsOnceEvenIfAStopIsReachedTwice) {
    Recorder r;
    ProcessLife life = r.life();
    end_program(life);
    end_program(life);
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "restore"), 1);
    EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "close"), 1);
}

TEST(StartUpStop, TextBetweenLineEnds) {
    EXPECT_EQ(start_up_stop_text("abc"), "\r\nabc\r\n");
}

}  // namespace
}  // namespace jw
