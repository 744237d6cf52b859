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

// Each byte to itself: a rewrite that only reads.
ByteTable unchanged_bytes_table() {
    ByteTable unchanged{};
    for (std::size_t b = 0; b < unchanged.size(); ++b) unchanged[b] = static_cast<unsigned char>(b);
    return unchanged;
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
    for (int i = 0; i < 30; ++i) {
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
        ++interrupted;
        EXPECT_TRUE(conversion_interrupted(d.path()));
        const std::string journal = read_bytes(d.journal());
        resume_conversion(d.path());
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
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        std::vector<char*> argv{const_cast<char*>(program_path())};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (kill_after_us >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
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
                ++interrupted;
                resume_conversion(path);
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
    EXPECT_EQ(error_of([&] { resume_conversion(d.path()); }), 53);
    // A journal that does not read back whole.
    write_bytes(d.journal(), "JWCJRNL1 short");
    EXPECT_EQ(error_of([&] { rollback_conversion(d.path()); }), 75);
    EXPECT_EQ(read_bytes(d.path()), d.original);
    EXPECT_TRUE(has_journal(d.path()));
}

// A pass stopped in process as a kill stops it on tmpfs: `chunks` chunks of
// its journal written, the windows of the first `converted` of them
// rewritten, and the journal then cut `torn` bytes short (a kill inside the
// write of its last chunk, whose window the pass had not reached) or its
// last `zeroed` bytes lost to zeros (stale blocks behind a file's end).
struct StoppedPass {
    const char* what;
    int chunks;
    int converted;
    std::size_t torn;
    std::size_t zeroed = 0;
};

void stop_pass(const Drawing& d, const ConversionTable& table, const StoppedPass& stop) {
    FileTable files;
    open_host_file(files, d.path(), 1, FileMode::byte_access, false);
    const ConversionWalk walk = walk_of(files, d);
    std::vector<std::int64_t> ends;
    {
        const ByteTable unchanged = unchanged_bytes_table();
        ByteRewrite rewrite(files, 1, unchanged);
        JournalWriter journal(files, 1, 2, walk, table, true);
        for (int c = 0; c < stop.chunks; ++c) {
            journal_visits(journal, rewrite, journal.covered);
            ends.push_back(journal.covered);
        }
        ASSERT_TRUE(journal.named);
        ASSERT_LT(journal.covered, walk.size()) << "the drawing is too small for a stop halfway";
    }
    Text byte(1, ' ');
    for (std::int64_t i = 0; i < (stop.converted > 0 ? ends[static_cast<std::size_t>(stop.converted - 1)] : 0); ++i) {
        get_byte(files, 1, walk.position(i), byte);
        byte[0] = static_cast<char>(converted_byte(table, static_cast<unsigned char>(byte[0])));
        put_byte(files, 1, walk.position(i), byte);
    }
    close_all_files(files);
    const auto size = std::filesystem::file_size(d.journal());
    ASSERT_GT(size, stop.torn + stop.zeroed);
    std::filesystem::resize_file(d.journal(), size - stop.torn);
    if (stop.zeroed > 0) {
        std::string bytes = read_bytes(d.journal());
        std::fill(bytes.end() - static_cast<std::ptrdiff_t>(stop.zeroed), bytes.end(), '\0');
        overwrite(d.journal(), bytes);
    }
}

TEST(StoppedPass, ResumeAndRollbackAreExactWhateverPrefixTheJournalCovers) {
    // Windows of several hundred kilobytes: two chunks of lines, one of the
    // last lines and the first circles (which share a window), then circles.
    Drawing d(60000, 30000);
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 2);   // chained: 1 -> 2 and 2 -> 3
    table.target[1] = Text(1, 3);
    const std::string converted = chained_pass(d.original, d.lines, d.circles);
    const StoppedPass stops[] = {
        {"the first window journalled, nothing converted yet", 1, 0, 0},
        {"a prefix journalled and converted, the rest untouched", 2, 2, 0},
        {"the last chunk written whole, its window not reached", 3, 2, 0},
        {"the last chunk torn in its write", 3, 2, 1000},
        {"the last chunk torn inside its checksum", 3, 2, 3},
        {"the last chunk whole in length but zeros", 3, 2, 0, 1000},
        {"the chunk of lines and circles converted, the next one torn", 4, 3, 1000},
    };
    for (const StoppedPass& stop : stops) {
        SCOPED_TRACE(stop.what);
        for (const bool resume : {true, false}) {
            overwrite(d.path(), d.original);
            stop_pass(d, table, stop);
            ASSERT_TRUE(conversion_interrupted(d.path()));
            if (resume) resume_conversion(d.path());
            else rollback_conversion(d.path());
            EXPECT_TRUE(read_bytes(d.path()) == (resume ? converted : d.original)) << (resume ? "resume" : "rollback");
            EXPECT_FALSE(has_journal(d.path()));
        }
    }
}

// A journal that appears under the name between the pass's look and its
// link is another run's: the link never replaces it, and the pass stops with
// 70 before the drawing changes, in either order of writing.
TEST(StoppedPass, AJournalThatAppearsMeanwhileIsNeverReplaced) {
    for (const bool chunk_at_a_time : {true, false}) {
        SCOPED_TRACE(chunk_at_a_time ? "a chunk at a time" : "every chunk first");
        Drawing d(2000, 500);
        ConversionTable table = identity_table();
        table.target[0] = Text(1, 2);
        FileTable files;
        open_host_file(files, d.path(), 1, FileMode::byte_access, false);
        const ConversionWalk walk = walk_of(files, d);
        const ByteTable unchanged = unchanged_bytes_table();
        const int error = error_of([&] {
            ByteRewrite rewrite(files, 1, unchanged);
            JournalWriter journal(files, 1, 2, walk, table, chunk_at_a_time);
            write_bytes(d.journal(), "another run's journal");
            while (journal.covered < walk.size()) journal_visits(journal, rewrite, journal.covered);
            publish_journal(journal);
        });
        close_all_files(files);
        EXPECT_EQ(error, 70);
        EXPECT_EQ(read_bytes(d.journal()), "another run's journal");
        EXPECT_EQ(read_bytes(d.path()), d.original);
        EXPECT_EQ(directory_names(d.dir.path), (std::set<std::string>{"COLOR.DAT", "PLAN.JWC", ".PLAN.JWC.jwcolor-journal"}));
    }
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
    EXPECT_EQ(row9.rfind("    前回の変換が中断されています（jwcolor --resume で完了、jwcolor --rollback で", 0), 0u)
        << run.screen();
    ASSERT_GE(lines.size(), 10u);
    EXPECT_EQ(lines[9], "元に戻せます）") << run.screen();
    EXPECT_EQ(lines[6].find("FILE NAME=?"), 4u) << run.screen();   // asked again, the answer blank
    EXPECT_EQ(read_bytes(d.path()), d.original);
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

// ---- A run's journal in the run's own file ----

ConversionTable one_to_two() {
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 2);
    return table;
}

std::vector<std::string> run_files_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const std::string& name : directory_names(directory))
        if (is_run_file_name(name)) names.push_back(name);
    return names;
}

// A pass over the drawing as far as its journal's first chunk, kept in the
// run's own file where `files` has a spare: the drawing opened and locked as
// file 1 of `files`.
struct FirstChunk {
    static ConversionWalk opened(FileTable& files, const Drawing& d) {
        open_host_file(files, d.path(), 1, FileMode::byte_access, false);
        lock_file(files, 1);
        return walk_of(files, d);
    }
    FirstChunk(FileTable& files, const Drawing& d, const ConversionTable& table)
        : walk(opened(files, d)), rewrite(files, 1, unchanged), journal(files, 1, 2, walk, table, true) {
        journal_visits(journal, rewrite, 0);
    }
    const ByteTable unchanged = unchanged_bytes_table();
    const ConversionWalk walk;
    ByteRewrite rewrite;
    JournalWriter journal;
};

// This process as a run over many drawings: looking at directories often,
// it watches them, and keeps journals in a file of its own.
void look_often() {
    ScratchDir dir(journal_scratch());
    for (int i = 0; i <= looks_before_a_watch; ++i) has_journal(dir.file("X.JWC"));
}

// Another run of the program, in a child process: it locks the drawing and
// writes its journal into the run's own file (ended at once, as a finished
// pass ends it, with `end`); then it ends there, leaving everything as a kill
// would leave it, or with `hold` waits, the lock held, until it is killed.
// With `again`, it then waits for a byte on that pipe, writes the journal of
// a second pass into the same file and ends as a kill would end it.
pid_t other_run(const Drawing& d, const ConversionTable& table, bool end, bool hold, int again = -1) {
    look_often();
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        int status = 0;
        try {
            FileTable files;
            SpareFile spare;
            files.spare = &spare;
            FirstChunk first(files, d, table);
            if (!first.journal.in_run_file) status = 2;
            if (end) end_run_journal(first.journal);
            const char c = 'r';
            if (::write(ready[1], &c, 1) != 1) status = 3;
            while (hold) ::pause();
            if (again >= 0) {
                char go = 0;
                if (::read(again, &go, 1) != 1) ::_exit(5);
                ByteRewrite second_rewrite(files, 1, first.unchanged);
                JournalWriter second(files, 1, 2, first.walk, table, true);
                journal_visits(second, second_rewrite, 0);
                ::_exit(second.in_run_file ? 0 : 2);
            }
            ::_exit(status);   // no destructor runs: as a kill leaves things
        } catch (...) {
            ::_exit(4);
        }
    }
    ::close(ready[1]);
    char c = 0;
    const bool told = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    if (!hold && again < 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    }
    return told ? pid : -1;
}

void end_run(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// A run killed in the middle of a drawing leaves the drawing's journal in
// its own file; the first look at the drawing gives it the drawing's name,
// and it finishes or undoes the pass as one under that name does.
TEST(RunJournal, AStoppedRunsJournalTakesItsDrawingsName) {
    for (const bool resume : {true, false}) {
        SCOPED_TRACE(resume ? "resume" : "rollback");
        Drawing d(2000, 500);
        ASSERT_GT(other_run(d, one_to_two(), false, false), 0);
        ASSERT_EQ(run_files_in(d.dir.path).size(), 1u);
        EXPECT_TRUE(has_journal(d.path()));
        EXPECT_TRUE(conversion_interrupted(d.path()));
        EXPECT_TRUE(run_files_in(d.dir.path).empty());
        if (resume) resume_conversion(d.path());
        else rollback_conversion(d.path());
        std::string converted = d.original;
        for (std::size_t at : minimal_colour_offsets(d.lines, d.circles))
            if (converted[at] == 1) converted[at] = 2;
        EXPECT_TRUE(read_bytes(d.path()) == (resume ? converted : d.original));
        EXPECT_EQ(directory_names(d.dir.path), (std::set<std::string>{"COLOR.DAT", "PLAN.JWC"}));
    }
}

// A run that is alive keeps its file: the journal of the drawing it holds is
// no stopped pass's, and an ended journal is none; once the run is killed,
// its journal is the drawing's and an ended file goes.
TEST(RunJournal, ALiveRunsFileIsLeftToIt) {
    for (const bool end : {false, true}) {
        SCOPED_TRACE(end ? "ended" : "in the middle of the drawing");
        Drawing d(2000, 500);
        const pid_t run = other_run(d, one_to_two(), end, true);
        ASSERT_GT(run, 0);
        EXPECT_FALSE(has_journal(d.path()));
        EXPECT_FALSE(conversion_interrupted(d.path()));
        EXPECT_EQ(run_files_in(d.dir.path).size(), 1u);
        end_run(run);
        EXPECT_EQ(has_journal(d.path()), !end);
        EXPECT_TRUE(run_files_in(d.dir.path).empty());
        EXPECT_TRUE(read_bytes(d.path()) == d.original);
    }
}

// The file of a run that was alive at the look, ended then, holds the
// journal of its next pass when the run is killed: no name is made, and the
// next look finds it all the same.
TEST(RunJournal, AnEndedFileOfALiveRunIsLookedAtAgain) {
    Drawing d(2000, 500);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t run = other_run(d, one_to_two(), true, false, go[0]);
    ASSERT_GT(run, 0);
    EXPECT_FALSE(has_journal(d.path()));
    const char c = 'g';
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ::waitpid(run, &status, 0);
    ::close(go[0]);
    ::close(go[1]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(has_journal(d.path()));
    EXPECT_TRUE(run_files_in(d.dir.path).empty());
}

// A stopped run's journal that appears in the directory while this run
// converts there, after its look at the directory, is found before the
// drawing changes: the drawing is refused as interrupted, untouched.
TEST(RunJournal, OneThatAppearsDuringARunIsFoundBeforeTheFirstChange) {
    Drawing d(2000, 500);
    write_bytes(d.dir.file("OTHER.JWC"), d.original);
    Console console;
    SpareFile spare;
    DrawingWork work{one_to_two(), true, false, std::nullopt, &spare};
    EXPECT_EQ(do_drawing(d.dir.file("OTHER.JWC"), work, console).status, DrawingStatus::converted);
    ASSERT_GT(other_run(d, one_to_two(), false, false), 0);
    const DrawingReport report = do_drawing(d.path(), work, console);
    EXPECT_EQ(report.status, DrawingStatus::refused);
    EXPECT_EQ(report.refusal, Refusal::interrupted);
    EXPECT_TRUE(read_bytes(d.path()) == d.original);
    EXPECT_TRUE(has_journal(d.path()));
}

// A directory that takes no new name: immutable as root, without write
// permission otherwise.
struct NoNewNames {
    explicit NoNewNames(std::string directory) : path(std::move(directory)) {
        active = ::geteuid() == 0 ? set_immutable(path, true) : ::chmod(path.c_str(), 0555) == 0;
    }
    ~NoNewNames() {
        if (!active) return;
        if (::geteuid() == 0) set_immutable(path, false);
        else ::chmod(path.c_str(), 0755);
    }
    std::string path;
    bool active = false;
};

// A stopped run's journal that cannot be given its drawing's name, in a
// directory that takes no new name, still refuses the drawing, untouched,
// and takes the name once the directory takes one again.
TEST(RunJournal, OneThatCannotTakeItsNameStillRefusesTheDrawing) {
    Drawing d(2000, 500);
    ASSERT_GT(other_run(d, one_to_two(), false, false), 0);
    {
        NoNewNames refused(d.dir.path);
        if (!refused.active) GTEST_SKIP() << "the directory cannot be made to refuse new names here";
        EXPECT_TRUE(has_journal(d.path()));
        EXPECT_TRUE(conversion_interrupted(d.path()));
        Console console;
        SpareFile spare;
        DrawingWork work{one_to_two(), true, false, std::nullopt, &spare};
        const DrawingReport report = do_drawing(d.path(), work, console);
        EXPECT_EQ(report.refusal, Refusal::interrupted);
        EXPECT_TRUE(read_bytes(d.path()) == d.original);
        EXPECT_EQ(run_files_in(d.dir.path).size(), 1u);
    }
    EXPECT_TRUE(has_journal(d.path()));
    EXPECT_TRUE(run_files_in(d.dir.path).empty());
    rollback_conversion(d.path());
    EXPECT_TRUE(read_bytes(d.path()) == d.original);
}

// Another run's file that cannot be read may hold the journal of any drawing
// of its directory: each is refused while it is there.
TEST(RunJournal, AnUnreadableFileOfAnotherRunRefusesEveryDrawing) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Drawing d(2000, 500);
    ASSERT_GT(other_run(d, one_to_two(), false, false), 0);
    const std::vector<std::string> left = run_files_in(d.dir.path);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_EQ(::chmod(d.dir.file(left[0]).c_str(), 0), 0);
    write_bytes(d.dir.file("OTHER.JWC"), d.original);
    EXPECT_TRUE(has_journal(d.path()));
    EXPECT_TRUE(has_journal(d.dir.file("OTHER.JWC")));
    ASSERT_EQ(::chmod(d.dir.file(left[0]).c_str(), 0644), 0);
    EXPECT_TRUE(has_journal(d.path()));
    EXPECT_FALSE(has_journal(d.dir.file("OTHER.JWC")));
}

// A pass that fails leaves its journal under the drawing's name before it
// lets the drawing go, and the run's file with it.
TEST(RunJournal, APassThatFailsGivesItsJournalTheDrawingsName) {
    Drawing d(2000, 500);
    look_often();
    FileTable files;
    SpareFile spare;
    files.spare = &spare;
    {
        FirstChunk first(files, d, one_to_two());
        ASSERT_TRUE(first.journal.in_run_file);
        EXPECT_FALSE(has_journal(d.path()));
    }   // the writer goes without the pass's end, as at a failure
    close_all_files(files);
    EXPECT_TRUE(has_journal(d.path()));
    EXPECT_TRUE(run_files_in(d.dir.path).empty());
    rollback_conversion(d.path());
    EXPECT_TRUE(read_bytes(d.path()) == d.original);
}

}  // namespace
}  // namespace jw::testing
