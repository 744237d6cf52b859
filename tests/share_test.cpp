// Drawings on a share: sshfs mounts of a scratch directory over ssh to
// 127.0.0.1, served by a private sshd (tests/support/sshfs.h). The built
// program gives the bytes it gives on the local disk, through every kind of
// mount, and a share that goes away under a run leaves no drawing unreported
// and none converted twice. Skipped, saying why, where sshfs, sshd or
// /dev/fuse are missing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/drawing_records.h"
#include "support/faults.h"
#include "support/sshfs.h"

namespace jw::testing {
namespace {

constexpr std::uint8_t one_to_two_two_to_three[6] = {2, 3, 3, 4, 5, 6};

// Runs the program to its end in `directory`; its status, output and error.
struct Ran {
    ExitStatus status;
    std::string out;
    std::string err;
};
Ran run_program(const ScratchDir& logs, const std::vector<std::string>& arguments, const std::string& directory) {
    BackgroundRun run(program_path(), arguments, directory, logs.file("out"), logs.file("err"), {"LANG=C"});
    Ran ran;
    ran.status = run.wait(120000);
    ran.out = read_bytes(logs.file("out"));
    ran.err = read_bytes(logs.file("err"));
    return ran;
}

#define SKIP_WITHOUT_SHARE(share)                                  \
    if (!(share).available()) GTEST_SKIP() << (share).why

TEST(Share, EveryKindOfMountGivesTheBytesOfTheDiskAndShowsThemToAnotherMount) {
    Watchdog watchdog(120);
    Share share;
    SKIP_WITHOUT_SHARE(share);
    ScratchDir local, logs;
    const std::string drawing = made_drawing(JWCOLOR_TOOLS_DIR, {"--variant", ".", "--lines", "3000", "--arcs", "2000", "--seed", "3"});
    const std::string expected = one_pass(drawing, one_to_two_two_to_three);
    write_bytes(local.file("PLAN.JWC"), drawing);
    const Ran on_disk = run_program(logs, {"-q", "-m", "1:2,2:3", local.file("PLAN.JWC")}, local.path);
    ASSERT_EQ(on_disk.status.code, 0) << on_disk.err;
    ASSERT_EQ(read_bytes(local.file("PLAN.JWC")), expected);

    ShareMount& other = share.mount_at("other", MountKind::plain);
    ASSERT_TRUE(other.mounted) << other.why;
    for (MountKind kind : {MountKind::plain, MountKind::no_hard_links, MountKind::direct_io}) {
        SCOPED_TRACE(mount_kind_name(kind));
        ShareMount& mount = share.mount_at(std::string("mnt-") + mount_kind_name(kind), kind);
        ASSERT_TRUE(mount.mounted) << mount.why;
        const std::string name = std::string("PLAN-") + mount_kind_name(kind) + ".JWC";
        write_bytes(share.directory + "/" + name, drawing);
        const Ran ran = run_program(logs, {"-m", "1:2,2:3", mount.path + "/" + name}, mount.path);
        EXPECT_EQ(ran.status.code, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_TRUE(ran.out.find(": 3000 lines, 2000 circles: ") != std::string::npos) << ran.out;
        EXPECT_EQ(read_bytes(share.directory + "/" + name), expected);
        EXPECT_EQ(directory_names(share.directory).count("." + name + ".jwcolor-journal"), 0u);
        // What the server holds is what another mount and a new mount see.
        EXPECT_EQ(read_bytes(other.path + "/" + name), expected);
        ASSERT_TRUE(mount.remount()) << mount.why;
        EXPECT_EQ(read_bytes(mount.path + "/" + name), expected);
    }
}

TEST(Share, ALargeDrawingWithoutSharedMappingsGetsTheBytesOfOnePass) {
    // Many blocks of the drawing, each read once and written back in the
    // stretches that change, on a mount where mmap fails.
    Watchdog watchdog(120);
    Share share;
    SKIP_WITHOUT_SHARE(share);
    ScratchDir logs;
    ShareMount& mount = share.mount_at("mnt", MountKind::direct_io);
    ASSERT_TRUE(mount.mounted) << mount.why;
    const std::string drawing = made_drawing(JWCOLOR_TOOLS_DIR, {"--variant", "f", "--lines", "150000", "--arcs", "50000", "--seed", "8"});
    write_bytes(share.directory + "/BIG.JWC", drawing);
    const Ran ran = run_program(logs, {"--json", "-m", "1:2,2:3", "BIG.JWC"}, mount.path);
    EXPECT_EQ(ran.status.code, 0) << ran.err;
    EXPECT_EQ(nlohmann::json::parse(ran.out)["status"], "converted");
    EXPECT_TRUE(read_bytes(share.directory + "/BIG.JWC") == one_pass(drawing, one_to_two_two_to_three));
}

// How the share goes away under the run.
enum class Loss { server_side_killed, ssh_killed };

TEST(Share, AShareLostUnderAJsonRunLeavesAnObjectForEveryDrawingAndNoneConvertedTwice) {
    Watchdog watchdog(240);
    const std::string drawing = made_drawing(JWCOLOR_TOOLS_DIR, {"--variant", ".", "--lines", "400", "--arcs", "200", "--seed", "5"});
    const std::string after = one_pass(drawing, one_to_two_two_to_three);
    for (Loss loss : {Loss::server_side_killed, Loss::ssh_killed}) {
        SCOPED_TRACE(loss == Loss::server_side_killed ? "the server's side killed" : "the client's ssh killed");
        Share share;
        SKIP_WITHOUT_SHARE(share);
        ScratchDir logs;
        std::set<std::string> names;
        // 120 in the top directory, found by its listing, and 80 in four
        // folders that the walk enters after them.
        for (int i = 0; i < 200; ++i) {
            const std::string folder = i < 120 ? "" : "site" + std::to_string(i % 4) + "/";
            if (!folder.empty()) ::mkdir((share.directory + "/" + folder).c_str(), 0755);
            const std::string name = folder + "d" + std::to_string(1000 + i) + ".jwc";
            write_bytes(share.directory + "/" + name, drawing);
            names.insert(name);
        }
        ShareMount& mount = share.mount_at("mnt", MountKind::plain);
        ASSERT_TRUE(mount.mounted) << mount.why;
        // Named from inside the mount, and by its absolute path from outside.
        const bool inside = loss == Loss::ssh_killed;
        BackgroundRun run(program_path(), {"--json", "-r", "-m", "1:2,2:3", inside ? "." : mount.path},
                          inside ? mount.path : logs.path, logs.file("out"), logs.file("err"), {"LANG=C"});
        // The share goes once the run has reported a few drawings.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (text_lines(read_bytes(logs.file("out"))).size() < 20 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (loss == Loss::server_side_killed) share.kill_connections();
        else mount.kill_ssh();
        const ExitStatus status = run.wait(120000);
        EXPECT_TRUE(status.exited && status.code == 3) << describe(status);
        std::map<std::string, nlohmann::json> objects;
        for (const std::string& line : text_lines(read_bytes(logs.file("out")))) {
            const nlohmann::json object = nlohmann::json::parse(line);
            std::string file = object["file"];
            for (const std::string& top : {std::string("./"), mount.path + "/"})
                if (file.starts_with(top)) file = file.substr(top.size());
            EXPECT_TRUE(objects.emplace(file, object).second) << "reported twice: " << file;
        }
        std::size_t converted = 0, gone = 0;
        for (const std::string& name : names) {
            SCOPED_TRACE(name);
            const std::string now = read_bytes(share.directory + "/" + name);
            ASSERT_EQ(now.size(), drawing.size());
            // Each byte original or one pass's: a second pass would make 1 a 3.
            for (std::size_t i = 0; i < now.size(); ++i)
                ASSERT_TRUE(now[i] == drawing[i] || now[i] == after[i]) << "offset " << i;
            // The drawing's own object, or, in a folder that could no
            // longer be entered, the folder's.
            auto found = objects.find(name);
            if (found == objects.end() && name.find('/') != std::string::npos)
                found = objects.find(name.substr(0, name.find('/')));
            ASSERT_NE(found, objects.end()) << "no object; the run said:\n"
                                            << read_bytes(logs.file("out")) << read_bytes(logs.file("err"));
            const std::string state = found->second["status"];
            if (state == "converted") {
                ++converted;
                EXPECT_EQ(now, after);
            } else {
                EXPECT_EQ(state, "failed");
                const std::string reason = found->second.value("reason", "");
                EXPECT_TRUE(reason.find("file system went away") != std::string::npos) << reason;
                ++gone;
            }
        }
        EXPECT_GE(objects.size(), 120u);
        EXPECT_GE(converted, 20u);
        EXPECT_GE(gone, 1u);
        const std::string err = read_bytes(logs.file("err"));
        EXPECT_TRUE(err.find("file system went away") != std::string::npos) << err;
        mount.unmount();
    }
}

// A conversion killed part way through on a share, then the share mounted
// again (as after a reboot: new inode and device numbers) or reached through
// a second mount: --resume gives one whole pass and --rollback the original,
// byte for byte, on a mount with hard links and on one without.
TEST(Share, AJournalOutlivesARemountAndServesASecondMount) {
    Watchdog watchdog(240);
    Share share;
    SKIP_WITHOUT_SHARE(share);
    ScratchDir logs;
    const std::string drawing = made_drawing(JWCOLOR_TOOLS_DIR, {"--variant", ".", "--lines", "200000", "--arcs", "60000", "--seed", "5"});
    const std::string expected = one_pass(drawing, one_to_two_two_to_three);
    const std::string journal = share.directory + "/.HUGE.JWC.jwcolor-journal";
    int ended = 0;
    for (MountKind kind : {MountKind::plain, MountKind::no_hard_links}) {
        for (const bool second_mount : {false, true}) {
            for (const char* ending : {"--resume", "--rollback"}) {
                SCOPED_TRACE(std::string(mount_kind_name(kind)) + (second_mount ? ", second mount, " : ", remount, ") + ending);
                ShareMount& mount = share.mount_at(std::string("m") + std::to_string(ended++), kind);
                ASSERT_TRUE(mount.mounted) << mount.why;
                // Killed at growing moments after its journal appears, until a
                // kill lands inside the pass.
                bool stopped = false;
                for (int delay_ms = 0; delay_ms < 2000 && !stopped; delay_ms = delay_ms * 2 + 1) {
                    write_bytes(share.directory + "/HUGE.JWC", drawing);
                    ::unlink(journal.c_str());
                    BackgroundRun run(program_path(), {"-q", "-m", "1:2,2:3", "HUGE.JWC"}, mount.path, logs.file("out"),
                                      logs.file("err"), {"LANG=C"});
                    for (int waited = 0; waited < 20000 && ::access(journal.c_str(), F_OK) != 0; ++waited)
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                    run.send_signal(SIGKILL);
                    run.wait(30000);
                    const std::string state = read_bytes(share.directory + "/HUGE.JWC");
                    stopped = ::access(journal.c_str(), F_OK) == 0 && state != drawing;
                }
                if (!stopped) GTEST_SKIP() << "no kill landed inside the pass";
                std::string where = mount.path;
                if (second_mount) {
                    ShareMount& other = share.mount_at(std::string("m") + std::to_string(ended++), kind);
                    ASSERT_TRUE(other.mounted) << other.why;
                    where = other.path;
                } else {
                    ASSERT_TRUE(mount.remount()) << mount.why;
                }
                const Ran ran = run_program(logs, {ending, "HUGE.JWC"}, where);
                EXPECT_EQ(ran.status.code, 0) << ran.err;
                EXPECT_TRUE(read_bytes(share.directory + "/HUGE.JWC") == (std::string(ending) == "--resume" ? expected : drawing));
                EXPECT_NE(::access(journal.c_str(), F_OK), 0) << "the journal was left";
            }
        }
    }
}

// A group journal on a share, whose drawings carry no marks: resumed or
// rolled back drawing by drawing after a remount, it goes with the last of
// them, and its drawings are not refused ever after.
TEST(Share, AGroupJournalGoesWithItsLastDrawingWhereNoMarksAreKept) {
    Watchdog watchdog(240);
    Share share;
    SKIP_WITHOUT_SHARE(share);
    ScratchDir logs;
    const std::string drawing = made_drawing(JWCOLOR_TOOLS_DIR, {"--variant", ".", "--lines", "400", "--arcs", "200", "--seed", "7"});
    const std::string after = one_pass(drawing, one_to_two_two_to_three);
    const std::string journal = share.directory + "/.jwcolor-journal";
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("g" + std::to_string(1000 + i) + ".jwc");
    int mounts = 0;
    for (const char* ending : {"--resume", "--rollback"}) {
        SCOPED_TRACE(ending);
        ShareMount& mount = share.mount_at("g" + std::to_string(mounts++), MountKind::plain);
        ASSERT_TRUE(mount.mounted) << mount.why;
        // Killed at growing moments after a group journal appears, until one
        // is left behind by a kill inside its group's pass.
        bool stopped = false;
        for (int delay_us = 0; delay_us < 200000 && !stopped; delay_us = delay_us * 2 + 100) {
            for (const std::string& name : names) write_bytes(share.directory + "/" + name, drawing);
            ::unlink(journal.c_str());
            std::vector<std::string> arguments{"-q", "-m", "1:2,2:3"};
            arguments.insert(arguments.end(), names.begin(), names.end());
            BackgroundRun run(program_path(), arguments, mount.path, logs.file("out"), logs.file("err"), {"LANG=C"});
            for (int waited = 0; waited < 40000 && ::access(journal.c_str(), F_OK) != 0; ++waited)
                std::this_thread::sleep_for(std::chrono::microseconds(250));
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            run.send_signal(SIGKILL);
            run.wait(30000);
            // Left whole (it ends with its end mark and checksum), so that its
            // group's pass had begun.
            const std::string left = ::access(journal.c_str(), F_OK) == 0 ? read_bytes(journal) : "";
            stopped = left.size() > 16 && left.compare(left.size() - 16, 8, "JWCEND03") == 0;
        }
        if (!stopped) GTEST_SKIP() << "no kill landed inside a group's pass";
        ASSERT_TRUE(mount.remount()) << mount.why;
        std::vector<std::string> arguments{ending};
        arguments.insert(arguments.end(), names.begin(), names.end());
        const Ran ended = run_program(logs, arguments, mount.path);
        EXPECT_EQ(ended.status.code, 0) << ended.err;
        EXPECT_NE(::access(journal.c_str(), F_OK), 0) << "the group journal was left:\n" << ended.out << ended.err;
        for (const std::string& name : names) {
            const std::string now = read_bytes(share.directory + "/" + name);
            EXPECT_TRUE(now == drawing || now == after) << name << " is neither original nor one pass";
        }
        // Nothing is refused afterwards.
        const Ran again = run_program(logs, {"-n", "-m", "1:2", names.front()}, mount.path);
        EXPECT_EQ(again.status.code, 0) << again.err;
    }
}

// Many drawings of one directory named on a share whose listing gives every
// entry the same number: each is converted, none passed over as reached twice.
TEST(Share, ManyDrawingsNamedOnAShareAreEachConverted) {
    Watchdog watchdog(120);
    Share share;
    SKIP_WITHOUT_SHARE(share);
    ScratchDir logs;
    ShareMount& mount = share.mount_at("mnt", MountKind::plain);
    ASSERT_TRUE(mount.mounted) << mount.why;
    const std::string drawing = made_drawing(JWCOLOR_TOOLS_DIR, {"--variant", ".", "--seed", "6"});
    std::vector<std::string> arguments{"-q", "-m", "1:2,2:3"};
    for (int i = 0; i < 100; ++i) {
        arguments.push_back("D" + std::to_string(i) + ".JWC");
        write_bytes(share.directory + "/" + arguments.back(), drawing);
    }
    const Ran ran = run_program(logs, arguments, mount.path);
    EXPECT_EQ(ran.status.code, 0) << ran.err;
    for (std::size_t i = 3; i < arguments.size(); ++i)
        EXPECT_TRUE(read_bytes(share.directory + "/" + arguments[i]) == one_pass(drawing, one_to_two_two_to_three))
            << arguments[i];
}

// Two clients of one share start a conversion of the same drawing at once,
// each through its own mount (locks hold within one mount only): the
// journal's exclusive creation lets exactly one convert, and the other is
// refused, untouched, saying that another run may be converting it.
TEST(Share, TwoClientsOfOneDrawingConvertItOnce) {
    Watchdog watchdog(180);
    Share share;
    SKIP_WITHOUT_SHARE(share);
    ScratchDir logs_a, logs_b;
    ShareMount& first = share.mount_at("first", MountKind::plain);
    ShareMount& second = share.mount_at("second", MountKind::plain);
    ASSERT_TRUE(first.mounted) << first.why;
    ASSERT_TRUE(second.mounted) << second.why;
    const std::string drawing = made_drawing(JWCOLOR_TOOLS_DIR, {"--variant", ".", "--lines", "200000", "--arcs", "60000", "--seed", "7"});
    write_bytes(share.directory + "/HUGE.JWC", drawing);
    BackgroundRun a(program_path(), {"-m", "1:2,2:3", "HUGE.JWC"}, first.path, logs_a.file("out"), logs_a.file("err"), {"LANG=C"});
    BackgroundRun b(program_path(), {"-m", "1:2,2:3", "HUGE.JWC"}, second.path, logs_b.file("out"), logs_b.file("err"), {"LANG=C"});
    const ExitStatus done_a = a.wait(120000);
    const ExitStatus done_b = b.wait(120000);
    const std::string now = read_bytes(share.directory + "/HUGE.JWC");
    const std::string once = one_pass(drawing, one_to_two_two_to_three);
    if (done_a.code == 0 && done_b.code == 0) {
        // One ended before the other began (a slow start): two whole passes
        // one after the other, never a mix.
        EXPECT_TRUE(now == one_pass(once, one_to_two_two_to_three)) << "two runs mixed the drawing";
    } else {
        EXPECT_TRUE(now == once);
        EXPECT_TRUE(done_a.code == 0 || done_b.code == 0) << "neither converted: " << done_a.code << ", " << done_b.code;
        const std::string refused = done_a.code == 0 ? read_bytes(logs_b.file("out")) + read_bytes(logs_b.file("err"))
                                                     : read_bytes(logs_a.file("out")) + read_bytes(logs_a.file("err"));
        EXPECT_TRUE(refused.find("another run may be converting it") != std::string::npos ||
                    refused.find("(error 70)") != std::string::npos)
            << refused;
    }
    EXPECT_NE(::access((share.directory + "/.HUGE.JWC.jwcolor-journal").c_str(), F_OK), 0) << "the journal was left";
}

}  // namespace
}  // namespace jw::testing
