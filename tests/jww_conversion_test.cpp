// .jww drawings through the built program: the real drawings converted to
// exactly their plan, with and without --texts and --solids; refusals
// untouched; .jwc and .jww drawings in one run and one group journal; kill -9
// at random over a run of many .jww drawings, then --resume or --rollback.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drawing/conversion_journal.h"
#include "drawing/jww_file.h"
#include "drawing/jww_plan.h"
#include "support/drawing_records.h"
#include "support/faults.h"

namespace jw::testing {
namespace {

namespace fs = std::filesystem;

fs::path samples_directory() { return fs::path(JWCOLOR_SOURCE_DIR) / ".." / "shared" / "jww-samples"; }

std::span<const std::uint8_t> span_of(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// The table of `-m 1:3,2:105,3:1,5:300`: several colours, a swap, one target
// over 255 (a two-byte write).
const char* const table_option = "1:3,2:105,3:1,5:300";
JwwColourTable sample_table() {
    JwwColourTable table;
    table.target[1] = 3;
    table.target[2] = 105;
    table.target[3] = 1;
    table.target[5] = 300;
    return table;
}

// The bytes the plan of the reading makes of the drawing.
std::string planned(const std::string& original, JwwPlanOptions options, const JwwColourTable& table = sample_table()) {
    const JwwReading reading = read_jww(span_of(original));
    const JwwPlan plan = plan_jww(reading, table, options);
    std::string bytes = original;
    apply_jww_plan(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()), plan);
    return bytes;
}

struct ProgramRun {
    int status = -1;
    std::string out;
};

// The program with the arguments in `directory`, standard output kept (and
// standard error after it); killed after kill_after_us where that is not
// negative.
ProgramRun run_jwcolor(const std::string& directory, const std::vector<std::string>& arguments, long kill_after_us = -1) {
    const std::string out_file = directory + "/../jww-run-output." + std::to_string(::getpid());
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int status = run_program_killed(program_path(), directory, arguments, kill_after_us, out);
    ::close(out);
    ProgramRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_bytes(out_file);
    ::unlink(out_file.c_str());
    return run;
}

class JwwSampleRuns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::is_directory(samples_directory()))
            GTEST_SKIP() << "the real drawings are not here: " << samples_directory() << " is absent";
        for (const auto& entry : fs::directory_iterator(samples_directory()))
            if (entry.path().extension() == ".jww") names.push_back(entry.path().filename().string());
        ASSERT_FALSE(names.empty());
    }
    void lay_out() {
        originals.clear();
        for (const std::string& name : names) {
            originals.push_back(read_bytes((samples_directory() / name).string()));
            write_bytes(dir.file(name), originals.back());
        }
    }
    ScratchDir dir{std::filesystem::temp_directory_path().string()};
    std::vector<std::string> names;
    std::vector<std::string> originals;
};

// Every real drawing converted by one run, as a group, to exactly its plan:
// the same length, the planned colour fields changed and every other byte
// the same; texts and solids only with their options. No journal is left.
TEST_F(JwwSampleRuns, EachConvertsToExactlyItsPlan) {
    struct Case {
        std::vector<std::string> options;
        JwwPlanOptions plan;
    };
    const Case cases[] = {{{}, {}}, {{"--texts"}, {true, false}}, {{"--solids", "--texts"}, {true, true}}};
    for (const Case& c : cases) {
        lay_out();
        std::vector<std::string> arguments{"-q", "-m", table_option};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.insert(arguments.end(), names.begin(), names.end());
        const ProgramRun run = run_jwcolor(dir.path, arguments);
        EXPECT_EQ(run.status, 0) << run.out;
        bool some_changed = false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const std::string now = read_bytes(dir.file(names[i]));
            const std::string expected = planned(originals[i], c.plan);
            ASSERT_EQ(now.size(), originals[i].size()) << names[i];
            EXPECT_TRUE(now == expected) << names[i] << " with " << c.options.size() << " options: "
                                         << differences(now, expected).size() << " bytes differ from the plan";
            some_changed = some_changed || now != originals[i];
        }
        EXPECT_TRUE(some_changed);
        for (const std::string& left : directory_names(dir.path)) EXPECT_TRUE(left.ends_with(".jww")) << left;
    }
    // The options matter on these drawings: texts and solids differ.
    EXPECT_NE(planned(originals[0], {}), planned(originals[0], {true, true})) << names[0];
}

// What --dry-run and --json say of a .jww drawing, and that they write nothing.
TEST_F(JwwSampleRuns, ADryRunCountsByKindAndWritesNothing) {
    lay_out();
    const std::string name = "Ａマンション平面例.jww";
    const ProgramRun run = run_jwcolor(dir.path, {"--json", "-n", "--solids", "-m", "1:3,2:4", name});
    EXPECT_EQ(run.status, 0) << run.out;
    for (const char* part : {"\"status\":\"would-convert\"", "\"format\":\"jww\"", "\"solid\":79", "\"line\":1394",
                             "{\"from\":1,\"to\":3,\"count\":"})
        EXPECT_NE(run.out.find(part), std::string::npos) << part << " in " << run.out;
    const auto at = std::find(names.begin(), names.end(), name);
    ASSERT_NE(at, names.end());
    EXPECT_EQ(read_bytes(dir.file(name)), originals[static_cast<std::size_t>(at - names.begin())]);
}

// Damaged drawings and a table a .jwc drawing cannot take: refused with what
// and where, every byte as it was, and the other drawings converted.
TEST_F(JwwSampleRuns, RefusalsLeaveTheDrawingUntouched) {
    const std::string sample = read_bytes((samples_directory() / "Test2.jww").string());
    std::string version = sample;
    version[8] = static_cast<char>(420 & 0xFF), version[9] = static_cast<char>(420 >> 8);
    const struct {
        const char* name;
        std::string bytes;
        const char* says;
    } damaged[] = {
        {"cut.jww", sample.substr(0, sample.size() - 7), "at byte"},
        {"longer.jww", sample + std::string(1, '\0'), "at byte"},
        {"v420.JWW", version, "420"},
    };
    for (const auto& d : damaged) write_bytes(dir.file(d.name), d.bytes);
    write_bytes(dir.file("good.jww"), sample);
    write_bytes(dir.file("PLAN.JWC"), minimal_drawing(4, 2));
    const ProgramRun run = run_jwcolor(dir.path, {"-m", "1:3,2:7", "-r", "."});
    EXPECT_EQ(run.status, 1) << run.out;
    for (const auto& d : damaged) {
        EXPECT_EQ(read_bytes(dir.file(d.name)), d.bytes) << d.name;
        const std::string line = "./" + std::string(d.name) + ": refused: ";
        const auto at = run.out.find(line);
        ASSERT_NE(at, std::string::npos) << d.name << " in " << run.out;
        EXPECT_NE(run.out.substr(at, run.out.find('\n', at) - at).find(d.says), std::string::npos) << run.out;
    }
    EXPECT_EQ(read_bytes(dir.file("PLAN.JWC")), minimal_drawing(4, 2));
    EXPECT_NE(run.out.find("./PLAN.JWC: refused: the table's entry 2:7 maps to a colour .jwc drawings do not have"),
              std::string::npos)
        << run.out;
    JwwColourTable table;
    table.target[1] = 3;
    table.target[2] = 7;
    EXPECT_EQ(read_bytes(dir.file("good.jww")), planned(sample, {}, table));
}

// A directory of .jwc and .jww drawings in one run, under one group
// journal: each converted exactly.
TEST_F(JwwSampleRuns, JwcAndJwwDrawingsConvertInOneRun) {
    lay_out();
    const std::string jwc = minimal_drawing(40, 20);
    std::string jwc_converted = jwc;
    for (std::size_t at : minimal_colour_offsets(40, 20)) {
        if (jwc[at] == 1) jwc_converted[at] = 3;
        if (jwc[at] == 2) jwc_converted[at] = 4;
    }
    for (const char* name : {"A.JWC", "z.jwc"}) write_bytes(dir.file(name), jwc);
    const ProgramRun run = run_jwcolor(dir.path, {"-q", "-r", "-m", "1:3,2:4", "."});
    EXPECT_EQ(run.status, 0) << run.out;
    JwwColourTable table;
    table.target[1] = 3;
    table.target[2] = 4;
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(read_bytes(dir.file(names[i])) == planned(originals[i], {}, table)) << names[i];
    for (const char* name : {"A.JWC", "z.jwc"}) EXPECT_EQ(read_bytes(dir.file(name)), jwc_converted) << name;
}

// kill -9 at random over a run of many .jww drawings (and a few .jwc) in one
// directory, with a chained table (1 to 2, 2 to 3: a drawing converted twice
// shows 3 where 1 was); then --resume or --rollback over the directory:
// every drawing original or one whole pass, and no journal left.
TEST(KilledJwwRun, EveryDrawingEndsOriginalOrOnePass) {
    Watchdog watchdog(280);
    const char* base = std::getenv("JWCOLOR_TEST_SCRATCH");
    ScratchDir scratch(base && *base ? std::string(base) : fs::current_path().string());
    fs::create_directory(scratch.file("d"));
    const std::string dir = scratch.file("d");
    const std::string made = scratch.file("made.jww");
    ASSERT_EQ(run_tool(JWCOLOR_TOOLS_DIR, "make_jww",
                       {"--lines", "3000", "--arcs", "1000", "--points", "300", "--texts", "50", "--blocks", "2", "-o", made}),
              0);
    const std::string original = read_bytes(made);
    JwwColourTable table;
    table.target[1] = 2;
    table.target[2] = 3;
    const std::string converted = planned(original, {}, table);
    const std::string jwc = minimal_drawing(3000, 1000);
    std::string jwc_converted = jwc;
    for (std::size_t at : minimal_colour_offsets(3000, 1000)) {
        if (jwc[at] == 1) jwc_converted[at] = 2;
        if (jwc[at] == 2) jwc_converted[at] = 3;
    }
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) names.push_back("D" + std::to_string(1000 + i) + (i % 10 == 9 ? ".JWC" : ".jww"));
    const auto lay_out = [&] {
        for (const std::string& name : names) write_bytes(dir + "/" + name, name.ends_with(".JWC") ? jwc : original);
    };
    const std::vector<std::string> arguments{"-q", "-r", "-m", "1:2,2:3", "."};
    lay_out();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_jwcolor(dir, arguments).status, 0);
    const long run_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();

    std::mt19937 random(24);
    int kills = 0, interrupted = 0, lost = 0;
    for (int round = 0; round < 12; ++round) {
        lay_out();
        if (run_jwcolor(dir, arguments, std::uniform_int_distribution<long>(run_us / 10, run_us)(random)).status == 0)
            continue;
        ++kills;
        std::vector<bool> had_journal;
        for (const std::string& name : names) had_journal.push_back(has_journal(dir + "/" + name));
        const bool resume = round % 2 == 0;
        const ProgramRun ending = run_jwcolor(dir, {"-r", resume ? "--resume" : "--rollback", "."});
        EXPECT_EQ(ending.status, 0) << ending.out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            const bool drawing_jwc = names[i].ends_with(".JWC");
            const std::string now = read_bytes(dir + "/" + names[i]);
            const std::string& before = drawing_jwc ? jwc : original;
            const std::string& after = drawing_jwc ? jwc_converted : converted;
            if (had_journal[i]) ++interrupted;
            // A drawing its journal named: exactly what the ending asked,
            // unless the journal never began (the drawing untouched).
            const bool fine = had_journal[i] ? (now == (resume ? after : before) || now == before)
                                             : (now == before || now == after);
            if (!fine) ++lost;
        }
        for (const std::string& left : directory_names(dir))
            EXPECT_TRUE(left.ends_with(".jww") || left.ends_with(".JWC")) << left;
    }
    std::cout << "kills " << kills << ", drawings interrupted " << interrupted << ", lost " << lost << "\n";
    EXPECT_EQ(lost, 0);
    EXPECT_GT(kills, 0);
    EXPECT_GT(interrupted, 0) << "no kill fell inside a group";
}

}  // namespace
}  // namespace jw::testing
