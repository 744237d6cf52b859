#include "system/byte_rewrite.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/error_of.h"
#include "support/faults.h"

namespace jw {
namespace {

using testing::error_of;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;

// Every byte changes, so that each get and put shows in the file.
ByteTable flipping_image() {
    ByteTable image{};
    for (std::size_t b = 0; b < image.size(); ++b) image[b] = static_cast<unsigned char>(b ^ 0x5A);
    return image;
}

constexpr std::int64_t stride = 27;
std::int64_t position_of(std::int64_t k) { return 19 + stride * (k - 1); }

// What a walk over the records left behind, as one comparable text.
struct Walked {
    int error = 0;
    std::int64_t records_done = 0;
    bool still_open = false;
    int close_error = 0;
    std::string bytes;

    std::string summary() const {
        std::ostringstream s;
        s << "error " << error << ", done " << records_done << ", open " << still_open << ", close " << close_error
          << ", length " << bytes.size() << ", hash " << std::hash<std::string>{}(bytes);
        return s.str();
    }
};

// How a walk rewrites: a get_byte and, where the byte changes, a put_byte
// per byte; or rewrite_bytes in runs.
enum class Path { byte_at_a_time, runs };

// How the file's bytes are reached: through its mapping where it can be
// mapped, or as on a share that gives no shared mappings (direct I/O), by
// pread and pwrite alone.
enum class Access { mapped, unmapped };

// Rewrites the byte of records 1..records of drawing `name` in `dir` along
// the path, doing cut() ahead of record cut_before (0: never).
Walked walk(Path path, const std::string& dir, const std::string& name, std::int64_t records,
            std::int64_t cut_before = 0, const std::function<void()>& cut = [] {}, Access access = Access::mapped) {
    const bool fast = path != Path::byte_at_a_time;
    FileTable files;
    files.drives.directory['C'] = dir;
    files.drives.current_directory['C'] = "\\";
    files.drives.current_drive = 'C';
    const ByteTable image = flipping_image();
    Walked out;
    try {
        open_file(files, name, 1, FileMode::byte_access, false);
        if (access == Access::unmapped) files.open.at(1).window.mappable = false;
        if (fast) {
            ByteRewrite rewrite(files, 1, image);
            // The run before the cut, the cut, the run after it.
            const std::int64_t before = cut_before > 0 ? std::min(cut_before - 1, records) : records;
            std::int64_t done = 0;
            try {
                const auto part = [&](std::int64_t first, std::int64_t count) {
                    rewrite_bytes(rewrite, first, stride, count, done);
                };
                part(position_of(1), before);
                out.records_done = done;
                if (cut_before > 0) cut();
                done = 0;
                part(position_of(before + 1), records - before);
                out.records_done += done;
            } catch (const RunError&) {
                out.records_done += done;
                throw;
            }
        } else {
            Text buffer = " ";
            for (std::int64_t k = 1; k <= records; ++k, ++out.records_done) {
                if (k == cut_before) cut();
                get_byte(files, position_of(k), buffer);
                const auto code = static_cast<unsigned char>(buffer[0]);
                if (image[code] == code) continue;
                buffer[0] = static_cast<char>(image[code]);
                put_byte(files, position_of(k), buffer);
            }
        }
    } catch (const RunError& e) {
        out.error = e.error_number;
    }
    out.still_open = !files.open.empty();
    out.close_error = error_of([&] { close_all_files(files); });
    out.bytes = read_bytes(dir + "/" + name);
    return out;
}

// Runs body in a forked child, so that mounts made there stay there; the
// answer is what it wrote, "skip" when the child could not make its disk.
std::string in_child(const std::function<std::string()>& body) {
    int ends[2];
    if (pipe(ends) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        signal(SIGXFSZ, SIG_IGN);
        const std::string answer = body();
        if (write(ends[1], answer.data(), answer.size()) < 0) _exit(2);
        _exit(0);
    }
    close(ends[1]);
    std::string answer;
    char chunk[256];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(got));
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) answer += " (child did not end normally)";
    return answer;
}

struct CutCase {
    const char* what;
    std::int64_t cut_before;   // record ahead of which the file is cut; 0: never
    std::int64_t cut_to;       // the length it is cut to
    int error;                 // what both walks end with
};

// The walks of every path over a fresh copy of the drawing, cut as the case
// says, reaching the file as `access` says; in the order of Path.
std::array<Walked, 2> walk_every_path(const std::string& drawing, std::int64_t records, const CutCase& c,
                                      Access access) {
    std::array<Walked, 2> results;
    for (Path path : {Path::byte_at_a_time, Path::runs}) {
        ScratchDir dir;
        write_bytes(dir.file("PLAN.JWC"), drawing);
        results[static_cast<std::size_t>(path)] = walk(
            path, dir.path, "PLAN.JWC", records, c.cut_before,
            [&] { ASSERT_EQ(truncate(dir.file("PLAN.JWC").c_str(), c.cut_to), 0); }, access);
    }
    return results;
}

TEST(ByteRewrite, FaultsAndEndsAreThoseOfTheByteAtATimePath) {
    // Several windows, and records running on past the end of the
    // file, where the gets read 0x00 and the puts lengthen the file.
    const std::string drawing(3 * (1 << 20) + 777, '\x01');
    const std::int64_t records = 120000;
    const CutCase cases[] = {
        {"no cut: the whole walk", 0, 0, 0},
        {"cut to nothing in the first window", 10, 0, 75},
        {"cut inside the first window, faulting later in it", 10, 5000, 75},
        {"cut in the second window", 50000, (1 << 20) + 100, 75},
        // The window is mapped over the length the file had at its opening.
        {"cut before the first window is mapped", 1, 100, 75},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::array<Walked, 2> results = walk_every_path(drawing, records, c, Access::mapped);
        // The byte-at-a-time put asks the file's end before every store
        // through the mapping, so after a cut it may stop at an earlier
        // record than the fast paths, which find the cut at the first page
        // that faults; what each leaves in the file and reports is the same.
        {
            const int fast = 1;
            Walked slow = results[0];
            EXPECT_LE(slow.records_done, results[fast].records_done);
            slow.records_done = results[fast].records_done;
            EXPECT_EQ(results[fast].summary(), slow.summary());
            EXPECT_TRUE(results[fast].bytes == results[0].bytes);
            EXPECT_EQ(results[fast].error, c.error);
            if (c.error == 0) EXPECT_EQ(results[fast].records_done, records);
            else EXPECT_LT(results[fast].records_done, records);
        }
    }
}

TEST(ByteRewrite, WithoutAMappingTheBlocksGiveTheBytesOfTheByteAtATimePath) {
    // A block at a time through pread, the changed stretches through
    // pwrite: the same bytes, records and errors as a pread and a pwrite per
    // byte, also where the file is cut between two runs or the records run
    // on past its end (where each get reads 0x00 and each put lengthens it).
    const std::string drawing(3 * (1 << 20) + 777, '\x01');
    const std::int64_t records = 120000;
    const CutCase cases[] = {
        {"no cut", 0, 0, 0},
        {"cut to nothing", 10, 0, 0},
        {"cut inside the first block", 10, 5000, 0},
        {"cut in the second block", 50000, (1 << 20) + 100, 0},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::array<Walked, 2> results = walk_every_path(drawing, records, c, Access::unmapped);
        EXPECT_EQ(results[0].error, c.error);
        EXPECT_EQ(results[0].records_done, records);
        EXPECT_EQ(results[1].summary(), results[0].summary()) << "runs";
    }
}

// A sparse drawing of 1 MiB on a small disk that is then filled up, mounted
// in the child's own mount namespace: a tmpfs, or an ext4 image on a loop
// device. "skip" when no such disk can be made here.
std::string on_full_disk(const std::string& dir, bool ext4, const std::function<std::string(const std::string&)>& body) {
    return in_child([&]() -> std::string {
        const std::string disk = dir + "/SMALL";
        mkdir(disk.c_str(), 0755);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "skip";
        if (ext4) {
            const std::string image = dir + "/disk.img";
            const std::string make = "truncate -s 8M " + image + " && mkfs.ext4 -q -F " + image +
                                     " >/dev/null 2>&1 && mount -o loop " + image + " " + disk + " 2>/dev/null";
            if (std::system(make.c_str()) != 0) return "skip";
        } else if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0) {
            return "skip";
        }
        write_bytes(disk + "/PLAN.JWC", "");
        if (truncate((disk + "/PLAN.JWC").c_str(), 1 << 20) != 0) return "no sparse file";
        {
            std::ofstream fill(disk + "/FILL", std::ios::binary);
            const std::string block(4096, 'f');
            for (int i = 0; i < 4096 && fill; ++i) fill.write(block.data(), 4096), fill.flush();
        }
        sync();
        std::string answer = body(disk);
        if (ext4) umount2(disk.c_str(), MNT_DETACH);
        return answer;
    });
}

TEST(ByteRewrite, FullDiskUnderTheMappingFailsAtTheSameRecord) {
    // The get of a byte in a hole reads zeros and the put needs the room (61,
    // the file closed): on ext4 through the mapping, on tmpfs (where a hole
    // read through a mapping would take room itself) through pread and pwrite.
    const struct {
        bool ext4;
        const char* error;
    } disks[] = {{false, "error 61, "}, {true, "error 61, "}};
    for (const auto& d : disks)
    for (Access access : {Access::mapped, Access::unmapped}) {
        SCOPED_TRACE(d.ext4 ? "ext4" : "tmpfs");
        SCOPED_TRACE(access == Access::mapped ? "mapped where it can be" : "never mapped");
        std::string answers[2];
        for (Path path : {Path::byte_at_a_time, Path::runs}) {
            ScratchDir dir;
            answers[static_cast<int>(path)] = on_full_disk(dir.path, d.ext4, [&](const std::string& disk) {
                return walk(path, disk, "PLAN.JWC", (1 << 20) / stride, 0, [] {}, access).summary();
            });
        }
        if (answers[0] == "skip" || answers[1] == "skip") {
            std::cerr << "skipped: no small " << (d.ext4 ? "ext4" : "tmpfs") << " disk can be made here\n";
            continue;
        }
        // Without a mapping on ext4 the room a write finds depends on what the
        // file system still holds back for the writes before it (delayed
        // allocation): both paths stop with 61, not always at the same record.
        if (!(d.ext4 && access == Access::unmapped)) {
            EXPECT_EQ(answers[1], answers[0]);
        }
        EXPECT_EQ(answers[0].rfind(d.error, 0), 0u) << answers[0];
        EXPECT_EQ(answers[1].rfind(d.error, 0), 0u) << answers[1];
    }
}

}  // namespace
}  // namespace jw
