// Faults caused for real around the built program: a full disk while
// COLOR.DAT is saved, a drawing that may not be written, missing and odd
// files, files changed under the program, the end of piped answers, signals,
// a terminal that goes away or shrinks. Each run has a hard time bound.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>
#include <random>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sjis.h"
#include "support/error_of.h"
#include "support/faults.h"
#include "support/vt_screen.h"
#include "system/files.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw::testing {
namespace {

namespace fs = std::filesystem;

// A directory with COLOR.DAT and the drawing PLAN.JWC, the program's drive C.
struct Workspace {
    explicit Workspace(long lines = 4, long circles = 2) : drawing(minimal_drawing(lines, circles)) {
        write_bytes(dir.file("PLAN.JWC"), drawing);
        write_bytes(dir.file("COLOR.DAT"), standard_colours);
        names = directory_names(dir.path);
    }
    std::string path() const { return dir.path; }
    PipedRun run(std::string_view keys, const PipedOptions& options = {}) const {
        return run_piped(program_path(), dir.path, keys, options);
    }
    void expect_untouched() const {
        EXPECT_EQ(read_bytes(dir.file("PLAN.JWC")), drawing) << "the drawing changed";
        EXPECT_EQ(read_bytes(dir.file("COLOR.DAT")), standard_colours) << "COLOR.DAT changed";
        EXPECT_EQ(directory_names(dir.path), names) << "files appeared or vanished";
    }
    ScratchDir dir;
    std::string drawing;
    std::set<std::string> names;
};

std::string error_text(int number) { return error_message(number); }

// The drawing with every colour code 1 turned into 2.
std::string converted_one_to_two(std::string drawing, long lines, long circles) {
    for (std::size_t at : minimal_colour_offsets(lines, circles))
        if (drawing[at] == 1) drawing[at] = 2;
    return drawing;
}

// ---- A full disk while COLOR.DAT is saved ----

// Colour 1 becomes 2 in the environment dialog; leaving it saves COLOR.DAT.
constexpr std::string_view save_colours_keys = "PLAN\n1\n1\n2\ne\n3\n";

TEST(DiskFull, FileSizeLimitWhileSavingColourDat) {
    Watchdog watchdog(60);
    Workspace w;
    PipedOptions options;
    options.file_size_limit = 8;   // the six lines need 12 bytes
    PipedRun run = w.run(save_colours_keys, options);
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_EQ(run.status.code, 61);
    EXPECT_TRUE(shows(run.out, error_text(61))) << run.out;
    w.expect_untouched();   // the former COLOR.DAT whole, no temporary file left
}

std::vector<std::string> temporaries_in(const std::string& directory) {
    std::vector<std::string> found;
    for (const std::string& name : directory_names(directory))
        if (name.rfind(".jwcolor-", 0) == 0) found.push_back(name);
    return found;
}

// SIGKILL at random moments of runs that save COLOR.DAT: after every kill
// COLOR.DAT holds the former or the new six lines, whole; a temporary file
// left by a killed save is gone after the next save.
TEST(KilledSave, LeavesColourDatWholeAndNoTemporaryFile) {
    Watchdog watchdog(120);
    Workspace w;
    const std::string saved = "2\r\n2\r\n3\r\n4\r\n5\r\n6\r\n";
    const PipedRun whole = w.run(save_colours_keys);
    ASSERT_TRUE(whole.status.exited && whole.status.code == 0) << describe(whole.status);
    std::mt19937 random(20261221);
    int killed = 0, left_behind = 0;
    for (int i = 0; i < 60; ++i) {
        write_bytes(w.dir.file("COLOR.DAT"), standard_colours);
        PipedOptions options;
        options.kill_after_us = std::uniform_int_distribution<long>(500, 6000)(random);
        const PipedRun run = w.run(save_colours_keys, options);
        if (!run.status.exited) ++killed;
        const std::string colours = read_bytes(w.dir.file("COLOR.DAT"));
        EXPECT_TRUE(colours == standard_colours || colours == saved) << "after a kill: " << colours;
        left_behind += static_cast<int>(temporaries_in(w.path()).size());
    }
    std::cout << "killed " << killed << " of 60 runs; temporaries seen after them: " << left_behind << "\n";
    EXPECT_GT(killed, 0);
    const PipedRun last = w.run(save_colours_keys);
    ASSERT_TRUE(last.status.exited && last.status.code == 0) << describe(last.status);
    EXPECT_EQ(temporaries_in(w.path()), std::vector<std::string>{});
}

// A temporary file this machine's process left and that no longer exists
// is removed at the next save; one of a live process is left alone, and so
// is one of another machine (on a share its process may be running there)
// or of an earlier version, until it is a day old.
TEST(KilledSave, StaleTemporariesOfDeadProcessesAreRemovedAtTheNextSave) {
    Watchdog watchdog(60);
    Workspace w;
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string ours = ".jwcolor-" + machine_tag() + "-";
    const std::string other = std::string(".jwcolor-") + (machine_tag() == "0123456789ab" ? "ba9876543210" : "0123456789ab") + "-";
    const std::string stale = ours + std::to_string(dead) + "-17";
    const std::string live = ours + "1-18";   // init never ends
    const std::string elsewhere = other + std::to_string(dead) + "-19";
    const std::string elsewhere_old = other + std::to_string(dead) + "-20";
    const std::string earlier = ".jwcolor-" + std::to_string(dead) + "-21";
    const std::string earlier_old = ".jwcolor-" + std::to_string(dead) + "-22";
    for (const std::string& name : {stale, live, elsewhere, elsewhere_old, earlier, earlier_old})
        write_bytes(w.dir.file(name), "2\r\n");
    const struct timespec two_days_ago[2] = {{::time(nullptr) - 2 * 24 * 3600, 0}, {::time(nullptr) - 2 * 24 * 3600, 0}};
    for (const std::string& name : {elsewhere_old, earlier_old})
        ASSERT_EQ(::utimensat(AT_FDCWD, w.dir.file(name).c_str(), two_days_ago, 0), 0);
    const PipedRun run = w.run(save_colours_keys);
    ASSERT_TRUE(run.status.exited && run.status.code == 0) << describe(run.status);
    std::vector<std::string> kept{live, elsewhere, earlier};
    std::sort(kept.begin(), kept.end());
    std::vector<std::string> found = temporaries_in(w.path());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, kept);
}

// A small file system of its own, for the real "no space left".
struct SmallTmpfs {
    explicit SmallTmpfs(const std::string& at) : path(at) {
        fs::create_directory(path);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16k,mode=0755") == 0;
    }
    ~SmallTmpfs() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;
    bool mounted = false;
};

TEST(DiskFull, NoSpaceLeftWhileSavingColourDat) {
    Watchdog watchdog(60);
    ScratchDir dir;
    SmallTmpfs disk(dir.file("disk"));
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); needs root";
    const std::string drawing = minimal_drawing(4, 2);
    write_bytes(disk.path + "/PLAN.JWC", drawing);
    write_bytes(disk.path + "/COLOR.DAT", standard_colours);
    {
        // Fill what is left.
        int fd = ::open((disk.path + "/FILLER").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, block.data(), 1) > 0) {
        }
        ::close(fd);
    }
    auto names = directory_names(disk.path);
    PipedRun run = run_piped(program_path(), disk.path, save_colours_keys);
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_EQ(run.status.code, 61);
    EXPECT_TRUE(shows(run.out, error_text(61))) << run.out;
    EXPECT_EQ(read_bytes(disk.path + "/COLOR.DAT"), standard_colours);
    EXPECT_EQ(read_bytes(disk.path + "/PLAN.JWC"), drawing);
    EXPECT_EQ(directory_names(disk.path), names) << "a temporary file was left behind";
}

// ---- A drawing that may not be written ----

// The immutable flag refuses writes even to root; without root the
// permission bits do.
struct WriteRefused {
    explicit WriteRefused(const std::string& file) : path(file) {
        if (geteuid() != 0) {
            chmod(path.c_str(), 0444);
            active = true;
            return;
        }
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return;
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            active = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
    }
    ~WriteRefused() {
        if (!active) return;
        if (geteuid() != 0) {
            chmod(path.c_str(), 0644);
            return;
        }
        int fd = ::open(path.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }
    std::string path;
    bool active = false;
};

// A read-only bind mount of the workspace: a write-protected medium.
struct ReadOnlyMount {
    ReadOnlyMount(const std::string& from, const std::string& at) : path(at) {
        fs::create_directory(path);
        if (mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
        mounted = true;
        read_only = mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyMount() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
    std::string path;
    bool mounted = false;
    bool read_only = false;
};

// A file or a whole medium that refuses writing. The drawing
// then stops with the refusal's error and stays whole; COLOR.DAT's save stops
// with it and leaves the former file whole and no temporary file.
enum class Refusal { file, medium };

struct WriteRefusalCase {
    const char* what;
    Refusal refusal;
    const char* refused;      // the file made immutable (Refusal::file)
    std::string_view keys;
    std::vector<int> codes;   // the error stops allowed
};

constexpr std::string_view convert_keys = "PLAN\n2\n1\n3\ne\n3\n";   // colour 1 becomes 3, then the pass

const WriteRefusalCase write_refusal_cases[] = {
    {"drawing that may not be written", Refusal::file, "PLAN.JWC", convert_keys, {75}},
    {"COLOR.DAT that may not be replaced", Refusal::file, "COLOR.DAT", save_colours_keys, {75, 70}},
    {"drawing on a read-only medium", Refusal::medium, nullptr, convert_keys, {70}},
    {"COLOR.DAT on a read-only medium", Refusal::medium, nullptr, save_colours_keys, {70, 75}},
};

TEST(WriteRefusal, StopsWithTheRefusalAndLeavesEveryFileWhole) {
    for (const WriteRefusalCase& c : write_refusal_cases) {
        SCOPED_TRACE(c.what);
        Watchdog watchdog(60);
        Workspace w;
        ScratchDir mounts;
        std::optional<WriteRefused> refused;
        std::optional<ReadOnlyMount> medium;
        std::string where = w.path();
        if (c.refusal == Refusal::medium) {
            medium.emplace(w.path(), mounts.file("ro"));
            if (!medium->read_only) {
                std::cout << "skipped: " << c.what << ": no read-only bind mount here (needs root)\n";
                continue;
            }
            where = medium->path;
        } else {
            refused.emplace(w.dir.file(c.refused));
            if (!refused->active) {
                std::cout << "skipped: " << c.what << ": needs the immutable flag (root)\n";
                continue;
            }
        }
        PipedRun run = run_piped(program_path(), where, c.keys);
        ASSERT_TRUE(run.status.exited) << describe(run.status);
        EXPECT_TRUE(std::find(c.codes.begin(), c.codes.end(), run.status.code) != c.codes.end())
            << describe(run.status);
        refused.reset();
        medium.reset();
        EXPECT_TRUE(shows(run.out, error_text(run.status.code))) << run.out;
        w.expect_untouched();
    }
}

// A directory that takes no new file: COLOR.DAT is written over in place.
// The save ends with the new six lines, whole; a write that fails there (a
// size limit below the new length) stops with 61 and gives COLOR.DAT its
// former bytes back.
TEST(WriteRefusal, ColourDatInADirectoryThatTakesNoNewFileIsSavedInPlaceOrKeptWhole) {
    struct Case {
        const char* what;
        long file_size_limit;
        int code;
        std::string_view colours;   // COLOR.DAT after the run
    };
    const Case cases[] = {
        {"the save in place", -1, 0, "2\r\n2\r\n3\r\n4\r\n5\r\n6\r\n"},
        {"the save in place beyond the file size limit", 8, 61, standard_colours},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs the immutable flag on a directory (root)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Watchdog watchdog(60);
        Workspace w;
        std::optional<WriteRefused> refused;
        refused.emplace(w.path());
        if (!refused->active) GTEST_SKIP() << "this file system cannot make a directory immutable";
        PipedOptions options;
        options.file_size_limit = c.file_size_limit;
        PipedRun run = w.run(save_colours_keys, options);
        refused.reset();
        ASSERT_TRUE(run.status.exited) << describe(run.status);
        EXPECT_EQ(run.status.code, c.code) << describe(run.status);
        if (c.code != 0) {
            EXPECT_TRUE(shows(run.out, error_text(c.code))) << run.out;
        }
        EXPECT_EQ(read_bytes(w.dir.file("COLOR.DAT")), c.colours);
        EXPECT_EQ(read_bytes(w.dir.file("PLAN.JWC")), w.drawing);
        EXPECT_EQ(directory_names(w.path()), w.names);
    }
}

// ---- Missing and odd files ----

// The site of an error stop is the place that called the failing operation:
// a missing COLOR.DAT and a missing drawing are reported from two sites.
TEST(MissingFile, ColourDatAndDrawingAreReportedFromDifferentSites) {
    Watchdog watchdog(60);
    auto site_of_run = [](const PipedRun& run) {
        const std::string mark = "at address ";
        const std::size_t at = run.out.find(mark);
        return at == std::string::npos ? std::string() : run.out.substr(at + mark.size(), 9);
    };
    Workspace no_colours;
    ::unlink(no_colours.dir.file("COLOR.DAT").c_str());
    const PipedRun first = no_colours.run("PLAN\n");
    Workspace no_drawing;
    const PipedRun second = no_drawing.run("NONE\n");
    ASSERT_TRUE(first.status.exited && first.status.code == 53) << describe(first.status) << first.out;
    ASSERT_TRUE(second.status.exited && second.status.code == 53) << describe(second.status) << second.out;
    EXPECT_EQ(site_of_run(first).size(), 9u) << first.out;
    EXPECT_EQ(site_of_run(second).size(), 9u) << second.out;
    EXPECT_NE(site_of_run(first), site_of_run(second));
}

struct MissingCase {
    const char* what;
    const char* keys;
    int status;
};
void PrintTo(const MissingCase& c, std::ostream* os) { *os << (c.what[0] ? c.what : "garbage"); }

class Missing : public ::testing::TestWithParam<MissingCase> {};

TEST_P(Missing, StopsWithItsErrorAndTouchesNothing) {
    Watchdog watchdog(30);
    Workspace w;
    PipedRun run = w.run(GetParam().keys);
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_EQ(run.status.code, GetParam().status);
    EXPECT_TRUE(shows(run.out, error_text(GetParam().status))) << run.out;
    w.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Names, Missing,
                         ::testing::Values(MissingCase{"directory", "NOSUCH\\PLAN\n", 76},
                                           MissingCase{"directory_slash", "NOSUCH/DEEP/PLAN\n", 76},
                                           MissingCase{"drawing", "NONE\n", 53},
                                           MissingCase{"drive", "Q:PLAN\n", 68}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(Missing, ColourDatStopsWith53BeforeTheMainScreen) {
    Watchdog watchdog(30);
    Workspace w;
    fs::remove(w.dir.file("COLOR.DAT"));
    PipedRun run = w.run("PLAN\n3\n");
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_EQ(run.status.code, 53);
    EXPECT_EQ(read_bytes(w.dir.file("PLAN.JWC")), w.drawing);
    EXPECT_FALSE(exists(w.dir.file("COLOR.DAT"))) << "a default COLOR.DAT was made";
}

TEST(OddFiles, DirectoryNamedAsTheDrawingIsAnErrorStop) {
    Watchdog watchdog(30);
    Workspace w;
    fs::create_directory(w.dir.file("FOLDER.JWC"));
    PipedRun run = w.run("FOLDER\n3\n");
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    // A clear report: an error stop with a number of the message table.
    EXPECT_TRUE(run.status.code == 53 || run.status.code == 75 || run.status.code == 57) << describe(run.status);
    EXPECT_TRUE(shows(run.out, error_text(run.status.code))) << run.out;
    EXPECT_TRUE(fs::is_directory(w.dir.file("FOLDER.JWC")));
}

TEST(OddFiles, DirectoryNamedColourDatIsAnErrorStop) {
    Watchdog watchdog(30);
    Workspace w;
    fs::remove(w.dir.file("COLOR.DAT"));
    fs::create_directory(w.dir.file("COLOR.DAT"));
    PipedRun run = w.run(save_colours_keys);
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_NE(run.status.code, 0);
    EXPECT_TRUE(shows(run.out, error_text(run.status.code))) << run.out;
    EXPECT_EQ(read_bytes(w.dir.file("PLAN.JWC")), w.drawing);
    EXPECT_TRUE(fs::is_directory(w.dir.file("COLOR.DAT")));
}

// A named pipe without a writer, and a device that yields NUL bytes for
// ever (through a link the user made): the selection must come to an end,
// as an error stop, instead of waiting in the open or reading for ever.
struct EndlessCase {
    const char* what;
    void (*make)(const std::string& path);
};
void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.what; }

class EndlessSource : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessSource, NamedAsTheDrawingIsAnErrorStopNotAHang) {
    Watchdog watchdog(30);
    Workspace w;
    GetParam().make(w.dir.file("ODD.JWC"));
    PipedOptions options;
    options.timeout_ms = 10000;
    PipedRun run = w.run("ODD\n3\n", options);
    ASSERT_FALSE(run.status.timed_out) << "the program hangs";
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_NE(run.status.code, 0);
    EXPECT_NE(run.status.code, 130);
    EXPECT_TRUE(shows(run.out, error_text(run.status.code))) << run.out;
    EXPECT_EQ(read_bytes(w.dir.file("PLAN.JWC")), w.drawing);
}

INSTANTIATE_TEST_SUITE_P(
    OddFiles, EndlessSource,
    ::testing::Values(EndlessCase{"fifo", [](const std::string& path) { mkfifo(path.c_str(), 0644); }},
                      EndlessCase{"link_to_dev_zero",
                                  [](const std::string& path) { fs::create_symlink("/dev/zero", path); }}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- Files changed between the selection and the pass ----

void expect_terminal_given_back(const PtyProgram& program) {
    std::string difference;
    EXPECT_TRUE(same_modes(program.initial_modes, program.modes(), &difference)) << difference;
    EXPECT_EQ(modes_left_on(program.output), std::vector<std::string>{});
}

// Waits at the menu (the output has come to rest), changes the files, then
// confirms.
PtyProgram& at_menu(PtyProgram& program) {
    program.settle(400);
    program.type("PLAN\r");
    program.settle(400);
    return program;
}

TEST(ChangedUnderTheProgram, RemovedDrawingIsNotMadeAgain) {
    Watchdog watchdog(60);
    Workspace w;
    PtyProgram program(program_path(), w.path());
    at_menu(program);
    fs::remove(w.dir.file("PLAN.JWC"));
    program.type("3\r");
    program.settle(500);
    program.type("x");   // the closing prompt's key, should it stop with an error
    ExitStatus status = program.wait_exit(20000);
    ASSERT_FALSE(status.timed_out);
    EXPECT_TRUE(status.exited) << describe(status);
    EXPECT_FALSE(exists(w.dir.file("PLAN.JWC"))) << "the pass made the removed drawing anew, as an empty file";
    EXPECT_EQ(read_bytes(w.dir.file("COLOR.DAT")), standard_colours);
}

TEST(ChangedUnderTheProgram, ShorterReplacementKeepsItsBytesAndLength) {
    Watchdog watchdog(60);
    Workspace w(40, 20);
    PtyProgram program(program_path(), w.path());
    at_menu(program);
    // Colour 1 becomes 2 first; then the drawing is replaced by a short file
    // of colour-code bytes.
    program.type("2\r1\r2\re\r");
    program.settle(300);
    const std::string replacement(2400, '\1');
    write_bytes(w.dir.file("PLAN.JWC.new"), replacement);
    fs::rename(w.dir.file("PLAN.JWC.new"), w.dir.file("PLAN.JWC"));
    program.type("3\r");
    ExitStatus status = program.wait_exit(20000);
    ASSERT_FALSE(status.timed_out);
    ASSERT_TRUE(status.exited) << describe(status);
    const std::string after = read_bytes(w.dir.file("PLAN.JWC"));
    ASSERT_EQ(after.size(), replacement.size()) << "the replacement changed its length";
    // Only the one colour position that lies inside it may have changed.
    for (std::size_t at : differences(after, replacement)) EXPECT_EQ(at, 2389u + 17) << "offset " << at;
}

TEST(ChangedUnderTheProgram, DrawingCutShortDuringThePassIsNoCrash) {
    Watchdog watchdog(120);
    Workspace w(1200000, 400000);
    PtyProgram program(program_path(), w.path());
    at_menu(program);
    program.type("2\r1\r2\re\r");
    program.settle(300);
    const std::size_t before_pass = program.output.size();
    program.type("3\r");
    auto progress = sjis_to_utf8(std::string_view(text_line_progress, 2));
    ASSERT_TRUE(program.wait_for(*progress, 10000, before_pass));
    // The file is cut short in place, under the program's feet.
    constexpr off_t kept = 100000;
    ASSERT_EQ(truncate(w.dir.file("PLAN.JWC").c_str(), kept), 0);
    // An error stop waits at its closing prompt for a key.
    program.settle(1500, 60000);
    program.type("x");
    ExitStatus status = program.wait_exit(20000);
    ASSERT_FALSE(status.timed_out) << program.output.substr(program.output.size() > 3000 ? program.output.size() - 3000 : 0);
    EXPECT_TRUE(status.exited) << describe(status);
    RecordProperty("ended", describe(status));
    if (status.exited && status.code != 0) {
        EXPECT_TRUE(shows(program.output, error_text(status.code))) << "no report for status " << status.code;
        // One report on the final screen (the output redraws rows when the
        // screen scrolls, so the screen is counted, not the bytes).
        test::VtScreen screen(25, 80, false);
        screen.feed(program.output);
        const std::string report = "(ERR=" + std::to_string(status.code) + ")";
        int reports = 0;
        for (int row = 1; row <= 25; ++row) reports += screen.text(row).find(report) != std::string::npos;
        EXPECT_EQ(reports, 1) << program.output.substr(program.output.size() > 1500 ? program.output.size() - 1500 : 0);
    }
    const std::string after = read_bytes(w.dir.file("PLAN.JWC"));
    EXPECT_EQ(after.size(), static_cast<std::size_t>(kept)) << "the pass wrote beyond the new end";
    const std::string want = converted_one_to_two(w.drawing, 1200000, 400000).substr(0, kept);
    const std::string before = w.drawing.substr(0, kept);
    for (std::size_t at : differences(after.substr(0, kept), before))
        EXPECT_TRUE(at < want.size() && after[at] == want[at]) << "offset " << at;
    expect_terminal_given_back(program);
}

// The layer itself: another process cuts the file short while it is open
// for byte access; a put just beyond the new end must make the file longer,
// as any put beyond the end does, or fail; it may not vanish.
TEST(ChangedUnderTheProgram, PutBeyondTheEndOfAFileCutShortElsewhereIsNotLost) {
    Watchdog watchdog(30);
    ScratchDir dir;
    write_bytes(dir.file("DRAW.JWC"), std::string(1 << 20, 'd'));
    FileTable files;
    files.drives.directory['C'] = dir.path;
    files.drives.current_directory['C'] = "\\";
    open_file(files, "DRAW.JWC", 1, FileMode::byte_access);
    Text buffer = " ";
    get_byte(files, 1, buffer);   // the window is mapped now
    ASSERT_EQ(truncate(dir.file("DRAW.JWC").c_str(), 100000), 0);
    EXPECT_EQ(file_length(files, 1), 100000);
    // The put lands, or fails at once, or its loss is reported when the file
    // is closed; it is never dropped in silence.
    try {
        put_byte(files, 100011, "A");
        close_all_files(files);
    } catch (const RunError& error) {
        close_all_files(files);
        EXPECT_EQ(read_bytes(dir.file("DRAW.JWC")).size(), 100000u) << "failed with " << int(error.error_number);
        EXPECT_EQ(error.error_number, 75);
        return;
    }
    const std::string after = read_bytes(dir.file("DRAW.JWC"));
    ASSERT_EQ(after.size(), 100011u);
    EXPECT_EQ(after.back(), 'A');
    EXPECT_EQ(after.substr(100000, 10), std::string(10, '\0'));
}

// The fuzz_files input fuzz/corpus/files/cut-then-put-into-the-last-page:
// a file of 160 bytes mapped, cut to 80 by another process, a put at 90
// (into the mapped page, beyond the new end), then a put at 171 that
// lengthens the file. On ext4 the lengthening zeroes what the page held
// beyond the old end, so a put stored there would be lost in silence; on
// tmpfs it would survive. Both kinds of file system: the put lands, or is
// reported as taken by the cut.
TEST(ChangedUnderTheProgram, PutIntoTheCutLastPageIsWrittenOrReportedOnExt4AndTmpfs) {
    Watchdog watchdog(30);
    for (const char* base : {"/tmp", "/dev/shm"}) {
        SCOPED_TRACE(base);
        if (!exists(base)) continue;
        ScratchDir dir(base);
        std::string model(160, '\0');
        for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        write_bytes(dir.file("DRAW.JWC"), model);
        FileTable files;
        files.drives.directory['C'] = dir.path;
        files.drives.current_directory['C'] = "\\";
        open_file(files, "DRAW.JWC", 1, FileMode::byte_access);
        ASSERT_EQ(truncate(dir.file("DRAW.JWC").c_str(), 80), 0);
        model.resize(80);
        // Either put may report the cut; a put that reports nothing is in the file.
        bool reported = false;
        for (const auto& [position, bytes] : {std::pair<std::int64_t, std::string>{90, "Q"}, {171, "QQ"}}) {
            const int error = error_of([&, p = position, b = bytes] { put_byte(files, p, b); });
            EXPECT_TRUE(error == 0 || error == 75) << error;
            if (error == 75) reported = true;
            if (error != 0 || reported) continue;
            const auto at = static_cast<std::size_t>(position - 1);
            if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
            model.replace(at, bytes.size(), bytes);
        }
        const int at_close = error_of([&] { close_all_files(files); });
        if (reported) continue;
        EXPECT_EQ(at_close == 0 && read_bytes(dir.file("DRAW.JWC")) == model, true)
            << "a put was lost without an error";
    }
}

// ---- The end of piped answers in the middle of a dialog ----

struct EndCase {
    const char* what;
    const char* keys;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << (c.what[0] ? c.what : "garbage"); }

class EndOfAnswers : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndOfAnswers, IsTheBreakStopAndWritesNothing) {
    Watchdog watchdog(30);
    Workspace w;
    PipedRun run = w.run(GetParam().keys);
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_EQ(run.status.code, 130);
    EXPECT_TRUE(shows(run.out, text_break)) << run.out;
    w.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Dialogs, EndOfAnswers,
                         ::testing::Values(EndCase{"at_file_name", ""}, EndCase{"after_a_last_line_without_its_end", "PLAN\n2"},
                                           EndCase{"at_menu", "PLAN\n"},
                                           EndCase{"conversion_source", "PLAN\n2\n"},
                                           EndCase{"conversion_target", "PLAN\n2\n1\n"},
                                           EndCase{"after_a_conversion", "PLAN\n2\n1\n3\n"},
                                           EndCase{"environment_colour", "PLAN\n1\n"},
                                           EndCase{"environment_target", "PLAN\n1\n2\n"},
                                           EndCase{"after_an_environment_change", "PLAN\n1\n2\n5\n"},
                                           EndCase{"after_a_rejected_answer", "PLAN\n1,2\n"}),
                         [](const auto& info) { return std::string(info.param.what); });

// ---- Signals, a closed terminal, a resize ----

bool ended_with(const ExitStatus& status, int code) {
    // 128 + n, by the program's own exit or, for a hang-up, by the signal.
    return (status.exited && status.code == code) || (!status.exited && status.signal + 128 == code);
}

struct SignalCase {
    const char* what;
    int signal;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << (c.what[0] ? c.what : "garbage"); }

class SignalAtQuestion : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalAtQuestion, EndsWith128PlusNAndGivesTheTerminalBack) {
    Watchdog watchdog(60);
    Workspace w;
    PtyProgram program(program_path(), w.path());
    at_menu(program);
    program.type("2\r1\r");   // in the conversion dialog, at its second question
    program.settle(300);
    program.send_signal(GetParam().signal);
    ExitStatus status = program.wait_exit(10000);
    ASSERT_FALSE(status.timed_out) << "the program does not end on the signal";
    EXPECT_TRUE(status.exited) << describe(status) << ": ended by the signal itself, without its own end";
    EXPECT_EQ(status.code, 128 + GetParam().signal);
    expect_terminal_given_back(program);
    w.expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtQuestion,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGHUP", SIGHUP},
                                           SignalCase{"SIGQUIT", SIGQUIT}, SignalCase{"SIGINT", SIGINT}),
                         [](const auto& info) { return std::string(info.param.what); });

// A drawing large enough that the pass takes a while.
constexpr long big_lines = 1200000;
constexpr long big_circles = 400000;

class SignalDuringPass : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalDuringPass, PassFinishesFirst) {
    Watchdog watchdog(120);
    Workspace w(big_lines, big_circles);
    PtyProgram program(program_path(), w.path());
    at_menu(program);
    program.type("2\r1\r2\re\r");   // colour 1 becomes 2
    program.settle(300);
    const std::size_t before_pass = program.output.size();
    program.type("3\r");
    // The renderer places each double-byte character by itself: look for the
    // first character of the progress label, and of the closing line.
    auto progress = sjis_to_utf8(std::string_view(text_line_progress, 2));
    ASSERT_TRUE(progress);
    ASSERT_TRUE(program.wait_for(*progress, 10000, before_pass))
        << "the pass does not start: " << program.output.substr(before_pass, 2000);
    auto finished = sjis_to_utf8(std::string_view(text_finished, 2));
    const bool already_finished = program.output.find(*finished, before_pass) != std::string::npos;
    program.send_signal(GetParam().signal);
    ExitStatus status = program.wait_exit(60000);
    ASSERT_FALSE(status.timed_out);
    if (already_finished) GTEST_SKIP() << "the pass finished before the signal could be sent";
    EXPECT_TRUE(status.exited) << describe(status);
    EXPECT_EQ(status.code, 128 + GetParam().signal);
    EXPECT_EQ(read_bytes(w.dir.file("PLAN.JWC")), converted_one_to_two(w.drawing, big_lines, big_circles))
        << "the pass did not finish";
    expect_terminal_given_back(program);
    EXPECT_EQ(directory_names(w.path()), w.names);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringPass,
                         ::testing::Values(SignalCase{"SIGTERM", SIGTERM}, SignalCase{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(TerminalClosed, AtAQuestionEndsWith129AndWritesNothing) {
    Watchdog watchdog(60);
    Workspace w;
    PtyProgram program(program_path(), w.path());
    at_menu(program);
    program.type("1\r2\r");   // in the environment dialog
    program.settle(300);
    program.hang_up();
    ExitStatus status = program.wait_exit(10000);
    ASSERT_FALSE(status.timed_out) << "the program goes on without its terminal";
    EXPECT_TRUE(ended_with(status, 129)) << describe(status);
    w.expect_untouched();
}

TEST(TerminalClosed, DuringThePassTheDrawingIsConvertedWhole) {
    Watchdog watchdog(120);
    Workspace w(big_lines, big_circles);
    PtyProgram program(program_path(), w.path());
    at_menu(program);
    program.type("2\r1\r2\re\r");
    program.settle(300);
    const std::size_t before_pass = program.output.size();
    program.type("3\r");
    auto progress = sjis_to_utf8(std::string_view(text_line_progress, 2));
    ASSERT_TRUE(program.wait_for(*progress, 10000, before_pass));
    const bool already_finished =
        program.output.find(*sjis_to_utf8(std::string_view(text_finished, 2)), before_pass) != std::string::npos;
    program.hang_up();
    ExitStatus status = program.wait_exit(60000);
    ASSERT_FALSE(status.timed_out);
    if (already_finished) GTEST_SKIP() << "the pass finished before the terminal could be closed";
    EXPECT_TRUE(ended_with(status, 129)) << describe(status);
    EXPECT_EQ(read_bytes(w.dir.file("PLAN.JWC")), converted_one_to_two(w.drawing, big_lines, big_circles));
}

TEST(Resize, TooSmallAndBackTheRunGoesOn) {
    Watchdog watchdog(60);
    Workspace w;
    PtyProgram program(program_path(), w.path());
    program.settle(400);
    program.resize(12, 40);
    program.settle(300);
    program.resize(5, 10);
    program.type("PL");
    program.settle(300);
    program.resize(25, 80);
    program.settle(300);
    program.type("AN\r2\r1\r2\re\r");
    program.settle(300);
    program.resize(24, 79);
    program.settle(200);
    program.resize(30, 100);
    program.type("3\r");
    ExitStatus status = program.wait_exit(20000);
    ASSERT_FALSE(status.timed_out);
    EXPECT_TRUE(status.exited) << describe(status);
    EXPECT_EQ(status.code, 0);
    expect_terminal_given_back(program);
    EXPECT_EQ(read_bytes(w.dir.file("PLAN.JWC")), converted_one_to_two(w.drawing, 4, 2));
}

TEST(Resize, TerminalTooSmallAtTheStartChangesNothing) {
    Watchdog watchdog(30);
    Workspace w;
    PtyProgram program(program_path(), w.path(), {}, 20, 60);
    program.type("PLAN\r3\r");
    ExitStatus status = program.wait_exit(10000);
    ASSERT_FALSE(status.timed_out);
    EXPECT_TRUE(status.exited) << describe(status);
    EXPECT_EQ(status.code, 1);
    EXPECT_TRUE(shows(program.output, text_terminal_too_small));
    expect_terminal_given_back(program);
    w.expect_untouched();
}

TEST(Suspend, StoppedTheTerminalIsTheUsersAndContinuedTheRunGoesOn) {
    Watchdog watchdog(60);
    Workspace w;
    PtyProgram program(program_path(), w.path(), {}, 25, 80, true);
    at_menu(program);
    program.type("2\r1\r");
    program.settle(300);
    program.send_signal(SIGTSTP);
    bool stopped = false;
    for (int i = 0; i < 200 && !stopped; ++i) {
        program.drain(10);
        stopped = program.stopped();
    }
    ASSERT_TRUE(stopped) << "SIGTSTP did not stop the program";
    std::string difference;
    EXPECT_TRUE(same_modes(program.initial_modes, program.modes(), &difference))
        << "while stopped the terminal keeps the program's modes: " << difference;
    kill(program.pid, SIGCONT);
    program.settle(300);
    program.type("2\re\r3\r");   // target 2 for colour 1, then the pass
    ExitStatus status = program.wait_exit(20000);
    ASSERT_FALSE(status.timed_out);
    EXPECT_TRUE(status.exited) << describe(status);
    EXPECT_EQ(status.code, 0);
    expect_terminal_given_back(program);
    EXPECT_EQ(read_bytes(w.dir.file("PLAN.JWC")), converted_one_to_two(w.drawing, 4, 2));
}

TEST(Paste, AHugePasteAtAQuestionIsCutAt255BytesWithoutHanging) {
    Watchdog watchdog(90);
    Workspace w;
    PtyProgram program(program_path(), w.path());
    program.settle(400);
    program.type(std::string(100000, 'A'));
    program.type("\r");
    program.settle(500, 60000);
    program.type("x");   // the closing prompt's key
    ExitStatus status = program.wait_exit(20000);
    ASSERT_FALSE(status.timed_out);
    EXPECT_TRUE(status.exited) << describe(status);
    EXPECT_EQ(status.code, 64) << "a 255-byte name is no 8.3 name";
    expect_terminal_given_back(program);
    w.expect_untouched();
}

TEST(SignalAtClosingPrompt, EndsAtOnceAndGivesTheTerminalBack) {
    Watchdog watchdog(30);
    Workspace w;
    PtyProgram program(program_path(), w.path());
    program.settle(400);
    program.type("NONE\r");   // error 53, then the closing prompt waits for a key
    program.settle(500);
    program.send_signal(SIGTERM);
    ExitStatus status = program.wait_exit(5000);
    ASSERT_FALSE(status.timed_out) << "the closing prompt does not give way to SIGTERM";
    EXPECT_TRUE(status.exited) << describe(status);
    EXPECT_TRUE(status.code == 53 || status.code == 143) << describe(status);
    expect_terminal_given_back(program);
    w.expect_untouched();
}

TEST(Break, CtrlCAtAQuestionGivesTheTerminalBack) {
    Watchdog watchdog(30);
    Workspace w;
    PtyProgram program(program_path(), w.path());
    at_menu(program);
    program.type("2\r1\r\x03");
    program.settle(300);
    program.type("x");   // the closing prompt's key
    ExitStatus status = program.wait_exit(10000);
    ASSERT_FALSE(status.timed_out);
    EXPECT_TRUE(status.exited) << describe(status);
    EXPECT_EQ(status.code, 130);
    expect_terminal_given_back(program);
    w.expect_untouched();
}

}  // namespace
}  // namespace jw::testing
