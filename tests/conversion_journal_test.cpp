// The all-or-nothing pass: kill -9 at random moments with a chained table,
// then finishing and undoing from the journal; the refusal of an interrupted
// drawing; one converter per drawing; a sparse drawing; a drawing in which
// nothing changes.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/batch_drawing.h"
#include "drawing/conversion_journal.h"
#include "settings/conversion_table.h"
#include "system/byte_rewrite.h"
#include "support/error_of.h"
#include "support/faults.h"
#include "support/tmux.h"
#include "system/run_error.h"

namespace jw::testing {
namespace {

// Colour 1 becomes 2 and colour 2 becomes 3, then the pass: a drawing
// converted twice would hold 3 where 1 was.
constexpr std::string_view chained_keys = "PLAN\n2\n1\n2\n2\n3\ne\n3\n";

std::string chained_pass(std::string drawing, long lines, long circles) {
    for (std::size_t at : minimal_colour_offsets(lines, circles)) {
        if (drawing[at] == 1) drawing[at] = 2;
        else if (drawing[at] == 2) drawing[at] = 3;
    }
    return drawing;
}

// Writes the bytes over the file in place, so that it keeps its inode.
void overwrite(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// The scratch directory named for the tests, or else the build's own
// directory: the pass orders its journal differently in memory (tmpfs) and
// on a disk, and make test runs these tests on both.
std::string journal_scratch() {
    const char* base = std::getenv("JWCOLOR_TEST_SCRATCH");
    return base && *base ? std::string(base) : std::filesystem::current_path().string();
}

struct Drawing {
    Drawing(long lines, long circles)
        : dir(journal_scratch()), lines(lines), circles(circles), original(minimal_drawing(lines, circles)) {
        write_bytes(path(), original);
        write_bytes(dir.file("COLOR.DAT"), standard_colours);
    }
    std::string path() const { return dir.file("PLAN.JWC"); }
    std::string journal() const { return journal_path(path()); }
    PipedRun run(std::string_view keys, const PipedOptions& options = {}) const {
        return run_piped(program_path(), dir.path, keys, options);
    }
    ScratchDir dir;
    long lines;
    long circles;
    std::string original;
};

using Clock = std::chrono::steady_clock;

// The walk of a pass over the drawing, open as file 1.
ConversionWalk walk_of(FileTable& files, const Drawing& d) {
    DrawingHeader header;
    header.line_count = static_cast<Number>(d.lines);
    header.circle_count = static_cast<Number>(d.circles);
    return walk_inside(header, file_length(files, 1));
}

TEST(KilledPass, ResumeGivesOnePassAndRollbackTheOriginalAfterEveryKill) {
    Watchdog watchdog(240);
    Drawing d(150000, 50000);
    const std::string converted = chained_pass(d.original, d.lines, d.circles);
    const auto start = Clock::now();
    const PipedRun whole = d.run(chained_keys);
    const long run_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    ASSERT_TRUE(whole.status.exited && whole.status.code == 0) << describe(whole.status) << whole.err;
    ASSERT_EQ(read_bytes(d.path()), converted);
    ASSERT_FALSE(has_journal(d.path()));

    std::mt19937 random(12);
    int kills = 0, before_change = 0, interrupted = 0, finished = 0, lost = 0;
    for (int i = 0; i < 120 && (i < 30 || interrupted == 0); ++i) {
        overwrite(d.path(), d.original);
        PipedOptions options;
        options.kill_after_us = std::uniform_int_distribution<long>(run_us / 20, run_us)(random);
        const PipedRun run = d.run(chained_keys, options);
        if (run.status.exited) continue;
        ++kills;
        const std::string state = read_bytes(d.path());
        if (!has_journal(d.path())) {
            // Killed before the journal was in place, or after the drawing
            // was on the disk and the journal gone: nothing or everything.
            if (state == d.original) ++before_change;
            else if (state == converted) ++finished;
            else ++lost;
            continue;
        }
        EXPECT_TRUE(conversion_interrupted(d.path()));
        const std::string journal = read_bytes(d.journal());
        if (!resume_conversion(d.path())) {
            // Killed inside the journal's write: it never began, and the
            // drawing was not touched.
            if (state == d.original) ++before_change;
            else ++lost;
            EXPECT_FALSE(has_journal(d.path()));
            continue;
        }
        ++interrupted;
        if (read_bytes(d.path()) != converted) ++lost;
        EXPECT_FALSE(has_journal(d.path()));
        overwrite(d.path(), state);
        write_bytes(d.journal(), journal);
        rollback_conversion(d.path());
        if (read_bytes(d.path()) != d.original) ++lost;
        EXPECT_FALSE(has_journal(d.path()));
    }
    std::cout << "kills " << kills << ": before the first change " << before_change << ", interrupted "
              << interrupted << ", finished " << finished << "; lost conversions " << lost << "\n";
    EXPECT_EQ(lost, 0);
    EXPECT_GT(interrupted, 0) << "no kill fell inside a pass";
}

// Runs the program with the arguments in `directory`, its output dropped,
// and kills it after kill_after_us (never when negative); true when it ended
// by itself with status 0.
bool run_program(const std::string& directory, const std::vector<std::string>& arguments, long kill_after_us) {
    const int status = run_program_killed(program_path(), directory, arguments, kill_after_us);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One run over many drawings (6000 records each, so that a kill often lands
// in a pass) in two folders, killed at random moments:
// each drawing is as it was, converted once, or has a journal of its own that
// finishes it, whichever drawing's journal the run wrote last; what else a
// kill leaves is a hidden temporary of the run. A run that ends leaves the
// drawings alone in their folders.
TEST(KilledPass, ARunOverManyDrawingsIsWholeForEachDrawingAfterEveryKill) {
    Watchdog watchdog(240);
    ScratchDir dir(journal_scratch());
    const long lines = 4000, circles = 2000;
    const std::string original = minimal_drawing(lines, circles);
    const std::string converted = chained_pass(original, lines, circles);
    std::vector<std::string> names;
    for (const char* folder : {"a", "b"}) {
        std::filesystem::create_directory(dir.file(folder));
        for (int i = 0; i < 100; ++i) names.push_back(std::string(folder) + "/D" + std::to_string(i) + ".JWC");
    }
    const auto lay_out = [&] {
        for (const std::string& name : names) write_bytes(dir.file(name), original);
    };
    std::vector<std::string> arguments{"-m", "1:2,2:3"};
    arguments.insert(arguments.end(), names.begin(), names.end());
    const auto only_drawings = [&](const char* folder) {
        std::set<std::string> expected;
        for (const std::string& name : names)
            if (name.starts_with(std::string(folder) + "/")) expected.insert(name.substr(2));
        return directory_names(dir.file(folder)) == expected;
    };

    lay_out();
    const auto start = Clock::now();
    ASSERT_TRUE(run_program(dir.path, arguments, -1));
    const long run_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    for (const std::string& name : names) ASSERT_EQ(read_bytes(dir.file(name)), converted) << name;
    EXPECT_TRUE(only_drawings("a"));
    EXPECT_TRUE(only_drawings("b"));

    std::mt19937 random(7);
    int kills = 0, interrupted = 0, lost = 0;
    for (int round = 0; round < 16; ++round) {
        lay_out();
        if (run_program(dir.path, arguments, std::uniform_int_distribution<long>(run_us / 10, run_us)(random)))
            continue;
        ++kills;
        for (const std::string& name : names) {
            const std::string path = dir.file(name);
            if (has_journal(path)) {
                const std::string state = read_bytes(path);
                // A journal killed in its write never began: its drawing untouched.
                if (!resume_conversion(path)) {
                    if (state != original) ++lost;
                    continue;
                }
                ++interrupted;
                if (read_bytes(path) != converted) ++lost;
            } else if (const std::string state = read_bytes(path); state != original && state != converted) {
                ++lost;
            }
        }
        for (const char* folder : {"a", "b"})
            for (const std::string& left : directory_names(dir.file(folder)))
                if (!left.ends_with(".JWC")) {
                    EXPECT_TRUE(left.starts_with(".jwcolor-")) << left;
                    std::filesystem::remove(dir.file(folder) + "/" + left);
                }
    }
    std::cout << "kills " << kills << ", drawings interrupted " << interrupted << ", lost " << lost << "\n";
    EXPECT_EQ(lost, 0);
    EXPECT_GT(kills, 0);
}

TEST(KilledPass, JournalOfAnotherDrawingOrCutShortIsRefused) {
    Watchdog watchdog(60);
    Drawing d(200, 50);
    PipedOptions options;
    // A journal left as a killed pass leaves it: made by hand from a run's.
    const PipedRun run = d.run(chained_keys);
    ASSERT_TRUE(run.status.exited && run.status.code == 0);
    overwrite(d.path(), d.original);
    // No journal: nothing to finish.
    EXPECT_FALSE(resume_conversion(d.path()));
    // A journal that does not read back whole.
    write_bytes(d.journal(), "JWCJRNL1 short");
    ::chmod(d.journal().c_str(), 0600);
    EXPECT_EQ(error_of([&] { rollback_conversion(d.path()); }), 75);
    EXPECT_EQ(read_bytes(d.path()), d.original);
    EXPECT_TRUE(has_journal(d.path()));
}

// A conversion stopped in process as a kill stops it: its journal written
// whole (or, with `torn`, cut that many bytes short, as a kill inside its
// write leaves it, before any change), then the first `converted` visits of
// the walk rewritten.
struct StoppedPass {
    const char* what;
    std::int64_t converted;   // -1: all of them
    std::size_t torn = 0;
};

void stop_pass(const Drawing& d, const ConversionTable& table, const StoppedPass& stop) {
    FileTable files;
    open_host_file(files, d.path(), 1, FileMode::byte_access, false);
    lock_file(files, 1);
    const ConversionWalk walk = walk_of(files, d);
    DrawingConversion conversion = read_conversion(files, 1, real_path_of(files, 1), walk, table);
    ASSERT_TRUE(conversion.changes);
    {
        JournalWriter journal;
        ASSERT_EQ(write_journal(journal, journal_path(d.path()), {&conversion}, false), Creation::made);
    }
    Text byte(1, ' ');
    const std::int64_t converted = stop.converted < 0 ? walk.size() : stop.converted;
    for (std::int64_t i = 0; i < converted; ++i) {
        get_byte(files, 1, walk.position(i), byte);
        byte[0] = static_cast<char>(converted_byte(table, static_cast<unsigned char>(byte[0])));
        put_byte(files, 1, walk.position(i), byte);
    }
    close_all_files(files);
    if (stop.torn > 0) {
        const auto size = std::filesystem::file_size(d.journal());
        ASSERT_GT(size, stop.torn);
        std::filesystem::resize_file(d.journal(), size - stop.torn);
    }
}

TEST(StoppedPass, ResumeAndRollbackAreExactWhereverThePassStopped) {
    Drawing d(60000, 30000);
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 2);   // chained: 1 -> 2 and 2 -> 3
    table.target[1] = Text(1, 3);
    const std::string converted = chained_pass(d.original, d.lines, d.circles);
    const StoppedPass stops[] = {
        {"the journal whole, nothing converted yet", 0},
        {"a third of the lines converted", 20000},
        {"every line and some circles converted", 70000},
        {"every position converted, the journal not yet removed", -1},
    };
    for (const StoppedPass& stop : stops) {
        SCOPED_TRACE(stop.what);
        for (const bool resume : {true, false}) {
            overwrite(d.path(), d.original);
            stop_pass(d, table, stop);
            ASSERT_TRUE(conversion_interrupted(d.path()));
            // Ending twice, as a kill of the first ending just before the
            // journal's removal leaves it (a copy put back), is as exact.
            const std::string journal = read_bytes(d.journal());
            EXPECT_TRUE(resume ? resume_conversion(d.path()) : rollback_conversion(d.path()));
            EXPECT_FALSE(has_journal(d.path()));
            write_bytes(d.journal(), journal);
            ::chmod(d.journal().c_str(), 0600);
            EXPECT_TRUE(resume ? resume_conversion(d.path()) : rollback_conversion(d.path()));
            EXPECT_TRUE(read_bytes(d.path()) == (resume ? converted : d.original)) << (resume ? "resume" : "rollback");
            EXPECT_FALSE(has_journal(d.path()));
        }
    }
}

// A journal cut short in its write never began: the drawing was not touched,
// and ending it writes nothing, removes it, and says there was nothing to end.
TEST(StoppedPass, AJournalTornInItsWriteNeverBegan) {
    Drawing d(2000, 500);
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 2);
    for (const std::size_t torn : {std::size_t{1}, std::size_t{9}, std::size_t{500}}) {
        SCOPED_TRACE(torn);
        overwrite(d.path(), d.original);
        stop_pass(d, table, {"torn", 0, torn});
        EXPECT_FALSE(resume_conversion(d.path()));
        EXPECT_EQ(read_bytes(d.path()), d.original);
        EXPECT_FALSE(has_journal(d.path()));
    }
}

// A name taken under the journal's (another run's journal, or anything
// else) is never replaced, and nothing is marked or written.
TEST(StoppedPass, AJournalThatAppearsMeanwhileIsNeverReplaced) {
    Drawing d(2000, 500);
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 2);
    FileTable files;
    open_host_file(files, d.path(), 1, FileMode::byte_access, false);
    DrawingConversion conversion = read_conversion(files, 1, real_path_of(files, 1), walk_of(files, d), table);
    write_bytes(d.journal(), "another run's journal");
    JournalWriter journal;
    EXPECT_EQ(write_journal(journal, journal_path(d.path()), {&conversion}, true), Creation::taken);
    EXPECT_FALSE(read_mark(files, 1).has_value());
    close_all_files(files);
    EXPECT_EQ(read_bytes(d.journal()), "another run's journal");
    EXPECT_EQ(read_bytes(d.path()), d.original);
}


// Every way of reaching a part-converted drawing finds its journal: a hard
// link, a symbolic link, the drawing moved, and ends it exactly by that name.
TEST(StoppedPass, ItsJournalIsFoundByEveryNameOfTheDrawing) {
    Drawing d(3000, 1000);
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 2);
    table.target[1] = Text(1, 3);
    const std::string converted = chained_pass(d.original, d.lines, d.circles);
    for (const char* how : {"hard link", "symbolic link", "moved"}) {
        SCOPED_TRACE(how);
        overwrite(d.path(), d.original);
        stop_pass(d, table, {"half", 2000});
        const std::string other = d.dir.file(std::string(how) == "moved" ? "MOVED.JWC" : "OTHER.JWC");
        const std::string how_s = how;
        int made = 0;
        if (how_s == "hard link") made = ::link(d.path().c_str(), other.c_str());
        if (how_s == "symbolic link") made = ::symlink(d.path().c_str(), other.c_str());
        if (how_s == "moved") made = ::rename(d.path().c_str(), other.c_str());
        ASSERT_EQ(made, 0);
        EXPECT_TRUE(conversion_interrupted(other));
        EXPECT_TRUE(resume_conversion(other));
        EXPECT_EQ(read_bytes(other), converted);
        EXPECT_FALSE(has_journal(other));
        const int undone = how_s == "moved" ? ::rename(other.c_str(), d.path().c_str()) : ::unlink(other.c_str());
        ASSERT_EQ(undone, 0);
        EXPECT_FALSE(has_journal(d.path()));
    }
}

// A journal the drawing's owner and the runner did not write, or that others
// may write, is never applied; what lies under a journal's name that is no
// journal file refuses only its drawing, at once.
TEST(StoppedPass, AnUntrustedOrOddJournalIsNeverApplied) {
    Drawing d(3000, 1000);
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 2);
    const auto refusal_of = [&] {
        try {
            resume_conversion(d.path());
        } catch (const JournalRefusal& refusal) {
            return static_cast<int>(refusal.problem);
        }
        return -1;
    };
    stop_pass(d, table, {"half", 2000});
    const std::string stopped = read_bytes(d.path());
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(d.journal().c_str(), 65534, 65534), 0);
        EXPECT_EQ(refusal_of(), static_cast<int>(JournalProblem::foreign));
        ASSERT_EQ(::chown(d.journal().c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod(d.journal().c_str(), 0666), 0);
    EXPECT_EQ(refusal_of(), static_cast<int>(JournalProblem::writable));
    EXPECT_EQ(read_bytes(d.path()), stopped);
    ASSERT_EQ(::unlink(d.journal().c_str()), 0);

    Drawing beside(200, 50);   // another directory's drawing is no concern of these
    for (const char* what : {"fifo", "directory", "zeros", "link to /dev/zero"}) {
        SCOPED_TRACE(what);
        overwrite(d.path(), d.original);
        const std::string w = what;
        int made = 0;
        if (w == "fifo") made = ::mkfifo(d.journal().c_str(), 0600);
        if (w == "directory") made = ::mkdir(d.journal().c_str(), 0700);
        if (w == "zeros") {
            write_bytes(d.journal(), std::string(4096, '\0'));
            made = ::chmod(d.journal().c_str(), 0600);
        }
        if (w == "link to /dev/zero") made = ::symlink("/dev/zero", d.journal().c_str());
        ASSERT_EQ(made, 0);
        EXPECT_TRUE(conversion_interrupted(d.path()));
        EXPECT_NE(refusal_of(), -1);
        EXPECT_EQ(read_bytes(d.path()), d.original);
        const PipedRun run = d.run(chained_keys);
        EXPECT_FALSE(run.status.exited && run.status.code == 0) << "the interactive program converted it";
        EXPECT_EQ(read_bytes(d.path()), d.original);
        EXPECT_FALSE(conversion_interrupted(beside.path()));
        std::filesystem::remove_all(d.journal());
    }
}

// A group of drawings of one directory stopped as a kill stops it: their
// group journal written whole and their marks set, the first half of each
// drawing's positions converted.
void stop_group(const std::vector<std::string>& paths, long lines, long circles, const ConversionTable& table) {
    std::vector<std::unique_ptr<FileTable>> tables;
    std::vector<DrawingConversion> conversions;
    conversions.reserve(paths.size());
    std::vector<DrawingConversion*> group;
    DrawingHeader header;
    header.line_count = static_cast<Number>(lines);
    header.circle_count = static_cast<Number>(circles);
    for (const std::string& path : paths) {
        tables.push_back(std::make_unique<FileTable>());
        FileTable& files = *tables.back();
        open_host_file(files, path, 1, FileMode::byte_access, false);
        lock_file(files, 1);
        conversions.push_back(
            read_conversion(files, 1, real_path_of(files, 1), walk_inside(header, file_length(files, 1)), table));
        group.push_back(&conversions.back());
    }
    {
        JournalWriter journal;
        ASSERT_EQ(write_journal(journal, group_journal_path(host_directory_of(paths[0])), group, false), Creation::made);
    }
    Text byte(1, ' ');
    for (auto& files : tables) {
        const ConversionWalk walk = walk_inside(header, file_length(*files, 1));
        for (std::int64_t i = 0; i < walk.size() / 2; ++i) {
            get_byte(*files, 1, walk.position(i), byte);
            byte[0] = static_cast<char>(converted_byte(table, static_cast<unsigned char>(byte[0])));
            put_byte(*files, 1, walk.position(i), byte);
        }
        close_all_files(*files);
    }
}

// A stale group journal refuses its drawings, and only them, on the command
// line and in the interactive program; each is finished or undone exactly,
// and the journal goes with the last of them. A live one (its writer holds
// it) is never applied nor removed.
TEST(GroupJournal, AStaleOneRefusesItsDrawingsAndALiveOneIsLeftAlone) {
    Drawing d(3000, 1000);   // PLAN.JWC, and COLOR.DAT for the interactive run
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 2);
    table.target[1] = Text(1, 3);
    const std::string converted = chained_pass(d.original, d.lines, d.circles);
    const std::vector<std::string> group{d.dir.file("A.JWC"), d.dir.file("B.JWC"), d.path()};
    for (const std::string& path : group) write_bytes(path, d.original);
    write_bytes(d.dir.file("FREE.JWC"), d.original);
    stop_group(group, d.lines, d.circles, table);
    const std::string stopped = read_bytes(d.path());
    const std::string journal = group_journal_path(d.dir.path);
    ASSERT_TRUE(std::filesystem::exists(journal));
    for (const std::string& path : group) EXPECT_TRUE(conversion_interrupted(path)) << path;
    EXPECT_FALSE(has_journal(d.dir.file("FREE.JWC")));

    std::string out;
    {
        const std::string command = "cd '" + d.dir.path + "' && LANG=C '" + program_path() +
                                    "' -m 1:2,2:3 A.JWC B.JWC PLAN.JWC FREE.JWC 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
        const int status = ::pclose(pipe);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << out;   // the stale journal fails its drawings
    }
    std::size_t refused = 0;
    for (std::size_t at = 0; (at = out.find("refused: an earlier conversion was interrupted", at)) != std::string::npos; ++at)
        ++refused;
    EXPECT_EQ(refused, 3u) << out;
    EXPECT_EQ(read_bytes(d.dir.file("FREE.JWC")), converted);
    EXPECT_EQ(read_bytes(d.path()), stopped);
    // The selection refuses it and asks again: the next answer names no
    // drawing, and the run ends there without a change.
    const PipedRun interactive = d.run(chained_keys);
    EXPECT_TRUE(interactive.status.exited && interactive.status.code == 53) << describe(interactive.status);
    EXPECT_EQ(read_bytes(d.path()), stopped);

    // Held by a writer: neither applied nor removed.
    const int held = ::open(journal.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const int live = error_of([&] { resume_conversion(d.path()); });
    EXPECT_EQ(live, 70);
    ::close(held);
    EXPECT_EQ(read_bytes(d.path()), stopped);

    // Moved to another directory, it is still refused; where its mark names
    // its journal by name only (a long path), its ending says to move it back.
    const std::string away = d.dir.file("away");
    ASSERT_EQ(::mkdir(away.c_str(), 0755), 0);
    ASSERT_EQ(::rename(group[0].c_str(), (away + "/A.JWC").c_str()), 0);
    EXPECT_TRUE(conversion_interrupted(away + "/A.JWC"));
    if (journal.size() > 40) {
        try {
            resume_conversion(away + "/A.JWC");
            ADD_FAILURE() << "a drawing moved away from its journal was ended";
        } catch (const JournalRefusal& refusal) {
            EXPECT_EQ(refusal.problem, JournalProblem::moved);
        }
        EXPECT_EQ(read_bytes(away + "/A.JWC"), stopped);
    }
    ASSERT_EQ(::rename((away + "/A.JWC").c_str(), group[0].c_str()), 0);

    EXPECT_TRUE(resume_conversion(group[0]));
    EXPECT_TRUE(rollback_conversion(group[1]));
    EXPECT_TRUE(std::filesystem::exists(journal)) << "removed while a drawing still waits for it";
    EXPECT_TRUE(resume_conversion(group[2]));
    EXPECT_FALSE(std::filesystem::exists(journal));
    EXPECT_EQ(read_bytes(group[0]), converted);
    EXPECT_EQ(read_bytes(group[1]), d.original);
    EXPECT_EQ(read_bytes(group[2]), converted);
    for (const std::string& path : group) EXPECT_FALSE(has_journal(path));
}

TEST(InterruptedDrawing, TheSelectionRefusesItAndAsksAgain) {
    if (!test::tmux_available()) GTEST_SKIP() << "tmux is not installed";
    Drawing d(20, 5);
    write_bytes(d.journal(), "left by a killed pass");
    test::TmuxRun run("exec env LANG=C.UTF-8 LC_ALL= " + std::string(program_path()), 80, 25, d.dir.path);
    ASSERT_TRUE(run.wait_for("FILE NAME=?")) << run.screen();
    run.type("PLAN");
    run.press("Enter");
    ASSERT_TRUE(run.wait_for("前回の変換が中断されています")) << run.screen();
    const auto lines = run.lines();
    const std::string row9 = lines.size() >= 9 ? lines[8] : "";
    // Two rows, each inside the 80 columns from column 5: nothing wraps to
    // column 1.
    EXPECT_EQ(row9, "    前回の変換が中断されています") << run.screen();
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[9], "    （jwcolor --resume で完了、jwcolor --rollback で元に戻せます）") << run.screen();
    EXPECT_EQ(lines[6].find("FILE NAME=?"), 4u) << run.screen();   // asked again, the answer blank
    EXPECT_EQ(read_bytes(d.path()), d.original);
}

// Two command-line runs over one directory at once, and an interactive run
// beside them: no drawing is mixed (each ends after none, one or two whole
// passes), a drawing the other run holds is reported as held (70), and no
// journal is left.
TEST(OneConverter, RunsAtOnceInOneDirectoryMixNoDrawing) {
    Watchdog watchdog(120);
    const long lines = 3000, circles = 1000;
    ScratchDir dir(journal_scratch());
    const std::string original = minimal_drawing(lines, circles);
    const std::string once = chained_pass(original, lines, circles);
    const std::string twice = chained_pass(once, lines, circles);
    std::vector<std::string> names;
    for (int i = 0; i < 150; ++i) names.push_back("D" + std::to_string(1000 + i) + ".JWC");
    names.push_back("PLAN.JWC");
    for (const std::string& name : names) write_bytes(dir.file(name), original);
    write_bytes(dir.file("COLOR.DAT"), standard_colours);
    const auto start = [&](const char* tag) {
        const std::string command = "cd '" + dir.path + "' && LANG=C '" + program_path() +
                                    "' -q -m 1:2,2:3 -r . > " + tag + ".out 2> " + tag + ".err";
        return std::thread([command] { (void)!std::system(command.c_str()); });
    };
    std::thread a = start("A");
    std::thread b = start("B");
    const PipedRun interactive = run_piped(program_path(), dir.path, chained_keys);
    a.join();
    b.join();
    for (const std::string& name : names) {
        const std::string state = read_bytes(dir.file(name));
        EXPECT_TRUE(state == original || state == once || state == twice) << name << " is mixed";
    }
    for (const char* tag : {"A.err", "B.err"}) {
        std::istringstream err(read_bytes(dir.file(tag)));
        for (std::string line; std::getline(err, line);)
            EXPECT_NE(line.find("(error 70)"), std::string::npos) << tag << ": " << line;
    }
    EXPECT_TRUE(interactive.status.exited) << describe(interactive.status);
    for (const std::string& name : directory_names(dir.path))
        EXPECT_EQ(name.find("journal"), std::string::npos) << name << " was left";
}

// Two converters of one drawing started together, and a drawing another
// program holds: exactly one converts, the other stops with 70 and writes
// nothing.
TEST(OneConverter, TwoProgramsAtOnceConvertOnce) {
    Watchdog watchdog(120);
    Drawing d(1000000, 300000);
    PipedRun first, second;
    std::thread other([&] { second = d.run(chained_keys); });
    first = d.run(chained_keys);
    other.join();
    ASSERT_TRUE(first.status.exited && second.status.exited);
    const int a = first.status.code, b = second.status.code;
    EXPECT_TRUE((a == 0 && b == 70) || (a == 70 && b == 0)) << a << " and " << b;
    EXPECT_EQ(read_bytes(d.path()), chained_pass(d.original, d.lines, d.circles));
    EXPECT_FALSE(has_journal(d.path()));
}

TEST(OneConverter, ADrawingAnotherProgramHoldsStopsWith70) {
    Watchdog watchdog(60);
    struct Holder {
        const char* what;
        bool flock_kind;
    };
    for (const Holder holder : {Holder{"flock", true}, Holder{"lockf", false}}) {
        SCOPED_TRACE(holder.what);
        Drawing d(40, 10);
        const int fd = ::open(d.path().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        // The lock is taken in a child, a process of its own, as another program would.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        if (child == 0) {
            const bool locked = holder.flock_kind ? ::flock(fd, LOCK_EX) == 0 : ::lockf(fd, F_LOCK, 0) == 0;
            if (::write(ready[1], locked ? "y" : "n", 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char answer = 0;
        ASSERT_EQ(::read(ready[0], &answer, 1), 1);
        ASSERT_EQ(answer, 'y');
        ::close(fd);
        const PipedRun run = d.run(chained_keys);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        ::close(ready[0]);
        ::close(ready[1]);
        ASSERT_TRUE(run.status.exited) << describe(run.status);
        EXPECT_EQ(run.status.code, 70);
        EXPECT_EQ(read_bytes(d.path()), d.original);
        EXPECT_EQ(directory_names(d.dir.path), (std::set<std::string>{"COLOR.DAT", "PLAN.JWC"}));
    }
}

// A drawing whose counts run through a hole: the hole's zeros are no colour
// codes and are never written, so the file takes no more room.
TEST(SparseDrawing, ItsAllocatedSizeDoesNotGrow) {
    Watchdog watchdog(60);
    ScratchDir dir;
    const long lines = 2000000;
    std::string head = minimal_drawing(10, 0, std::to_string(lines));
    write_bytes(dir.file("PLAN.JWC"), head);
    write_bytes(dir.file("COLOR.DAT"), standard_colours);
    ASSERT_EQ(::truncate(dir.file("PLAN.JWC").c_str(), 2389 + 22 * lines + 4096), 0);
    struct stat before {};
    ASSERT_EQ(::stat(dir.file("PLAN.JWC").c_str(), &before), 0);
    const PipedRun run = run_piped(program_path(), dir.path, chained_keys);
    ASSERT_TRUE(run.status.exited && run.status.code == 0) << describe(run.status) << run.out;
    struct stat after {};
    ASSERT_EQ(::stat(dir.file("PLAN.JWC").c_str(), &after), 0);
    std::cout << "allocated: " << before.st_blocks * 512 << " bytes before, " << after.st_blocks * 512
              << " after, of " << after.st_size << "\n";
    EXPECT_LE(after.st_blocks, before.st_blocks);
    const std::string bytes = read_bytes(dir.file("PLAN.JWC"));
    EXPECT_EQ(bytes.substr(0, head.size()), chained_pass(head, 10, 0));
    EXPECT_EQ(bytes.find_first_not_of('\0', head.size()), std::string::npos);
}

// Nothing to change: no byte is written and the drawing keeps its
// modification time; no journal is left.
TEST(UnchangedDrawing, KeepsItsModificationTime) {
    Watchdog watchdog(60);
    Drawing d(500, 100);
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.path().c_str(), old_times, 0), 0);
    const PipedRun run = d.run("PLAN\n3\n");
    ASSERT_TRUE(run.status.exited && run.status.code == 0) << describe(run.status);
    struct stat st {};
    ASSERT_EQ(::stat(d.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(read_bytes(d.path()), d.original);
    EXPECT_EQ(directory_names(d.dir.path), (std::set<std::string>{"COLOR.DAT", "PLAN.JWC"}));
}

}  // namespace
}  // namespace jw::testing
