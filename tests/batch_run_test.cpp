// The command line's run through the built binary where its surroundings
// fail it: a file system that keeps no locks (played by a library loaded
// into the program), and a run killed part way with its report in a file.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drawing/conversion_journal.h"
#include "support/drawing_records.h"
#include "support/faults.h"

namespace jw::testing {
namespace {

constexpr std::uint8_t one_to_two_two_to_three[6] = {2, 3, 3, 4, 5, 6};
constexpr std::uint8_t one_to_two[6] = {2, 2, 3, 4, 5, 6};

TEST(BatchRun, ADrawingConvertedWithoutALockIsWarnedOfOnce) {
    Watchdog watchdog(60);
    const std::string drawing = made_drawing(JWCOLOR_TOOLS_DIR, {"--variant", ".", "--lines", "300", "--arcs", "100", "--seed", "2"});
    const std::string preload = std::string("LD_PRELOAD=") + JWCOLOR_LOCK_FAILURE;
    const std::string warning = "jwcolor: PLAN.JWC: warning: converted without a lock (its file system keeps none); "
                                "check that no other run converted it at the same time\n";
    const struct {
        const char* what;
        int refusal;   // the errno of every lock; 0: locks work
        bool json;
    } cases[] = {
        {"ENOLCK", ENOLCK, false}, {"EOPNOTSUPP", EOPNOTSUPP, false}, {"ENOLCK, --json", ENOLCK, true},
        {"locks kept", 0, false},  {"locks kept, --json", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir, logs;
        write_bytes(dir.file("PLAN.JWC"), drawing);
        write_bytes(dir.file("SAME.JWC"), one_pass(drawing, one_to_two));   // nothing to change: no warning
        std::vector<std::string> arguments{"-m", "1:2", "PLAN.JWC", "SAME.JWC"};
        if (c.json) arguments.insert(arguments.begin(), "--json");
        BackgroundRun run(program_path(), arguments, dir.path, logs.file("out"), logs.file("err"),
                          {"LANG=C", preload, "JWCOLOR_TEST_LOCK_ERRNO=" + std::to_string(c.refusal),
                           // A sanitizer build's runtime must otherwise come first.
                           "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
        const ExitStatus status = run.wait(30000);
        EXPECT_TRUE(status.exited && status.code == 0) << describe(status) << read_bytes(logs.file("err"));
        EXPECT_EQ(read_bytes(dir.file("PLAN.JWC")), one_pass(drawing, one_to_two));
        EXPECT_EQ(read_bytes(logs.file("err")), c.refusal != 0 ? warning : "");
        const std::vector<std::string> lines = text_lines(read_bytes(logs.file("out")));
        ASSERT_EQ(lines.size(), 2u);
        if (c.json) {
            const auto converted = nlohmann::json::parse(lines[0]);
            EXPECT_EQ(converted["status"], "converted");
            EXPECT_EQ(converted.contains("locked"), c.refusal != 0);
            if (c.refusal != 0) {
                EXPECT_EQ(converted["locked"], false);
            }
            EXPECT_FALSE(nlohmann::json::parse(lines[1]).contains("locked"));
        } else {
            EXPECT_TRUE(lines[0].starts_with("PLAN.JWC: 300 lines, 100 circles: ")) << lines[0];
            EXPECT_EQ(lines[1], "SAME.JWC: 300 lines, 100 circles: unchanged");
        }
    }
}

TEST(BatchRun, AKilledRunsLogNamesEveryDrawingItConverted) {
    Watchdog watchdog(180);
    const std::string drawing = made_drawing(JWCOLOR_TOOLS_DIR, {"--variant", ".", "--lines", "4000", "--arcs", "1000", "--seed", "4"});
    const std::string after = one_pass(drawing, one_to_two_two_to_three);
    // The kill lands early, midway and late in the run.
    for (const int kill_after_ms : {30, 80, 160}) {
        SCOPED_TRACE("killed after " + std::to_string(kill_after_ms) + " ms");
        ScratchDir dir, logs;
        std::vector<std::string> names;
        for (int i = 0; i < 300; ++i) {
            names.push_back("D" + std::to_string(1000 + i) + ".JWC");
            write_bytes(dir.file(names.back()), drawing);
        }
        BackgroundRun run(program_path(), {"-r", "-m", "1:2,2:3", "."}, dir.path, logs.file("log"),
                          logs.file("err"), {"LANG=C"});
        std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
        run.send_signal(SIGKILL);
        const ExitStatus status = run.wait(30000);
        std::set<std::string> logged;
        for (const std::string& line : text_lines(read_bytes(logs.file("log")))) {
            EXPECT_TRUE(line.find(": 4000 lines, 1000 circles: ") != std::string::npos) << line;
            logged.insert(line.substr(2, line.find(':') - 2));   // "./D1000.JWC: ..."
        }
        // Every converted drawing is named, but for those of the group in
        // hand when the kill came: done and not yet reported, they are still
        // named in its journal, which --resume ends without changing them,
        // or, killed between the journal's removal and the group's lines,
        // they are the group (at most 64) right after the last one named.
        std::size_t converted = 0;
        std::size_t next_unnamed = 0;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (logged.count(names[i]) != 0) next_unnamed = i + 1;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (read_bytes(dir.file(names[i])) != after) continue;
            ++converted;
            if (logged.count(names[i]) == 0 && !has_journal(dir.file(names[i]))) {
                EXPECT_TRUE(i >= next_unnamed && i < next_unnamed + 64)
                    << names[i] << " was converted but is neither in the log nor in a journal";
            }
        }
        // The test means something only where the kill came mid-run.
        if (status.signal != SIGKILL || converted == 0 || converted == names.size())
            std::cerr << "the kill after " << kill_after_ms << " ms found " << converted << " of " << names.size()
                      << " converted\n";
        EXPECT_LE(logged.size(), converted);   // a line only once its drawing is done
    }
}

}  // namespace
}  // namespace jw::testing
