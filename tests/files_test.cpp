// The file layer against real files in a temporary drive directory: name
// completion, opening, sequential reading and writing, byte access, devices,
// refusals the host really makes, and the replacement of written files.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sjis.h"
#include "system/files.h"
#include "support/scripted_host.h"
#include "support/error_of.h"
#include "system/run_error.h"

namespace jw {
namespace {

namespace fs = std::filesystem;

using testing::error_of;

// Names handed to the file layer are Shift-JIS bytes while the literals here are UTF-8, so a
// Japanese name goes through this first; paths for the host use the plain literal.
std::string sjis(const char* utf8) { return utf8_to_sjis(utf8).value(); }

// Looks at the host file directly, without the file layer, in binary so that CR LF and 0x1A come
// back unchanged. A file that cannot be opened gives the same empty string as an empty one, so
// tests that care about existence also ask entries_of.
std::string read_host(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the contents in place, so an existing file keeps its host name and its mode bits. The
// stream closes on return, and the bytes are then visible to the next open.
void write_host(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Directory iteration has no fixed order, so the names are sorted before a test compares them with
// a list. Subdirectories are listed but not entered, and a temporary file left beside a written
// one would show up here.
std::vector<std::string> entries_of(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs body in a forked child, so that resource limits and mounts made there
// stay there; the answer is the child's complaint, empty when all held.
std::string in_child(const std::function<std::string()>& body) {
    // After fork the child works on a copy of memory, so neither a changed FileTable nor a failed
    // expectation would reach the parent. The body therefore returns a string, and the pipe
    // carries it back.
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        // As the program does once at its start: a write beyond RLIMIT_FSIZE
        // fails with EFBIG instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        std::string complaint;
        // A RunError must not leave this block: it would unwind into the test framework inside the
        // child, which would then go on as a second copy of the test program.
        try {
            complaint = body();
        } catch (const RunError& e) {
            complaint = "unexpected error " + std::to_string(e.error_number);
        }
        // An empty complaint writes 0 bytes, which is no failure. _exit skips destructors and
        // TearDown, so the child neither removes the directory the parent still examines nor
        // flushes output buffers inherited from it.
        if (write(pipe_ends[1], complaint.data(), complaint.size()) < 0) _exit(2);
        _exit(0);
    }
    // The parent has to give up its own writing end, or the read loop would never see the end of
    // the pipe and would wait for ever.
    close(pipe_ends[1]);
    std::string complaint;
    char chunk[256];
    ssize_t got;
    while ((got = read(pipe_ends[0], chunk, sizeof chunk)) > 0) complaint.append(chunk, static_cast<std::size_t>(got));
    close(pipe_ends[0]);
    int status = 0;
    // The child is waited for only after the pipe is drained; the other way round, a complaint
    // longer than the pipe holds would leave both processes waiting for each other.
    waitpid(child, &status, 0);
    // A child killed before it could write leaves an empty complaint, which would read as success.
    // The added text keeps that from passing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) complaint += " (child did not end normally)";
    return complaint;
}

// Sets or clears the immutable flag; false when the file system has none.
bool set_immutable(const fs::path& path, bool on) {
    // Opening for reading is enough for the flag calls and works on directories too. O_NONBLOCK
    // keeps the open from waiting on special files such as a FIFO.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    // The present flags are fetched first so that only the immutable bit changes and the other
    // attributes of the file are written back as they were.
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

// ---------------------------------------------------------------------------
// Name completion, with current drive C and current directory \WORK.
// ---------------------------------------------------------------------------
Drives completion_drives() {
    // The host directories do not exist on purpose: completion has to work on the text alone.
    // Current directories begin and end with a backslash, and each drive has its own, so
    // "A:PLAN.jwc" completes from the root of A even though C is current.
    Drives d;
    d.directory['C'] = "/nonexistent-c";
    d.directory['A'] = "/nonexistent-a";
    d.current_directory['C'] = "\\WORK\\";
    d.current_directory['A'] = "\\";
    d.current_drive = 'C';
    return d;
}

// The error field decides which half counts: 0 means the name must complete to full_name, any
// other value is the error number complete_name must raise.
struct CompletionCase {
    std::string name;
    std::string full_name;  // empty when an error is expected
    int error = 0;
};

TEST(NameCompletion, CompletesOrRefusesByTheRules) {
    const std::string zu = sjis("図");     // 0x90 0x7D
    // A scan byte by byte would take the second byte of this character for a directory separator
    // and split the name there.
    const std::string hyo = sjis("表");    // 0x95 0x5C: its trail is a backslash
    // Upper-casing must skip trail bytes. In the case that appends a plain "a", the 0x61 inside
    // the character stays while the single-byte letter after it becomes "A".
    const std::string fullwidth_b = "\x82\x61";  // trail byte is the letter a
    // A directory part longer than eight bytes is split with a dot and cut after three more:
    // ABCDEFGHIJKLM becomes ABCDEFGH.IJK. A two-byte character that would straddle bytes 8 and 9
    // moves whole into the extension, giving seven letters, the dot, the character and XY. The
    // last part is treated more strictly: ABCDEFGHI.jwc is refused with 64. Climbing above the
    // root is 64 as well, and a drive without a directory is 68.
    const std::vector<CompletionCase> cases = {
        {"PLAN.jwc", "C:\\WORK\\PLAN.JWC"},
        {"..\\PLAN.jwc", "C:\\PLAN.JWC"},
        {"A:PLAN.jwc", "A:\\PLAN.JWC"},
        {"a:plan.jwc", "A:\\PLAN.JWC"},
        {"C:\\WORK\\SUB\\..\\..\\PLAN", "C:\\PLAN"},
        {".\\PLAN.jwc", "C:\\WORK\\PLAN.JWC"},
        {"SUB\\.\\PLAN.jwc", "C:\\WORK\\SUB\\PLAN.JWC"},
        {"/work/plan.jwc", "C:/WORK/PLAN.JWC"},
        {"PLAN.jwcx", "C:\\WORK\\PLAN.JWC"},
        {"PLAN", "C:\\WORK\\PLAN"},
        {"", "C:\\WORK\\"},
        {"C:", "C:\\WORK\\"},
        {"ABCDEFGHIJ\\PLAN.jwc", "C:\\WORK\\ABCDEFGH.IJ\\PLAN.JWC"},
        {"ABCDEFGHIJKLM\\P", "C:\\WORK\\ABCDEFGH.IJK\\P"},
        {"*\\PLAN.jwc", "C:\\WORK\\*\\PLAN.JWC"},
        {zu + sjis("面") + ".jwc", "C:\\WORK\\" + zu + sjis("面") + ".JWC"},
        {"ABCDEFG" + zu + "XYZ\\P", "C:\\WORK\\ABCDEFG." + zu + "XY\\P"},
        {hyo + ".jwc", "C:\\WORK\\" + hyo + ".JWC"},
        {fullwidth_b + "a", "C:\\WORK\\" + fullwidth_b + "A"},
        {"\\..\\PLAN.jwc", "", 64},
        {"..\\..\\PLAN.jwc", "", 64},
        {".jwc", "", 64},
        {"...\\PLAN", "", 64},
        {"ABCDEFGHI.jwc", "", 64},
        {"A.B.jwc", "", 64},
        {"PL*N.jwc", "", 64},
        {"PL?N.jwc", "", 64},
        {"A\\\\PLAN", "", 64},
        {"X:PLAN.jwc", "", 68},
    };
    Drives d = completion_drives();
    for (const auto& c : cases) {
        if (c.error) {
            // error_of answers 0 when nothing is raised, so a name that is wrongly accepted fails
            // here too.
            EXPECT_EQ(error_of([&] { complete_name(d, c.name); }), c.error) << c.name;
        } else {
            EXPECT_EQ(complete_name(d, c.name), c.full_name) << c.name;
        }
    }
}

TEST(NameCompletion, ExcludedCharactersAndControlBytesAreRefused) {
    Drives d = completion_drives();
    // Each character stands third in the last part of the name. For the colon this means
    // "PL:N.jwc", where it can be neither a drive mark in second place nor a device mark in fifth.
    for (char c : std::string("\"+,:;<=>[]|")) {
        std::string name = std::string("PL") + c + "N.jwc";
        EXPECT_EQ(error_of([&] { complete_name(d, name); }), 64) << name;
    }
    // Samples from both ends and the middle of the range 0x01 to 0x1F, printed as numbers on
    // failure because the names themselves would not be readable.
    for (int b : {0x01, 0x09, 0x1B, 0x1F}) {
        std::string name = "PL" + std::string(1, static_cast<char>(b)) + "N";
        EXPECT_EQ(error_of([&] { complete_name(d, name); }), 64) << b;
    }
    // The blank, 0x20, lies just above the control bytes and is kept as it is. A name without an
    // extension gets no dot added.
    EXPECT_EQ(complete_name(d, "P N"), "C:\\WORK\\P N");
}

// The limit applies to the completed name, with drive, colon and backslashes counted, and not to
// the text given. In the last case ".." removes one of thirteen directories, leaving 2 + 12 * 9 +
// 1 + 10 = 121 bytes.
TEST(NameCompletion, FullNameHoldsAt129Bytes) {
    Drives d = completion_drives();
    std::string directories;
    for (int i = 0; i < 13; ++i) directories += "\\AAAAAAAA";  // 3 + 13 * 9 = 120 with the final "\"
    std::string exactly = directories + "\\ABCDE.JWC";         // 129 bytes in all
    EXPECT_EQ(complete_name(d, exactly).size(), 129u);
    // Dropped extension bytes are never stored and do not count.
    EXPECT_EQ(complete_name(d, directories + "\\ABCDE.JWCXYZ").size(), 129u);
    // One letter more makes 120 + 10 = 130 bytes, the first length that is refused.
    EXPECT_EQ(error_of([&] { complete_name(d, directories + "\\ABCDEF.JWC"); }), 64);
    // ".." gives its bytes back before the limit is reached.
    EXPECT_EQ(complete_name(d, directories + "\\..\\ABCDEF.JWC").size(), 121u);
}

// Case does not matter, and neither does what follows the colon. "NUL:" has its colon in fourth
// place and COM3 is not among the known names, so both are treated as file names.
TEST(NameCompletion, DeviceNamesNeedTheColonAsFifthCharacter) {
    EXPECT_TRUE(is_device_name("KYBD:"));
    EXPECT_TRUE(is_device_name("kybd:.jwc"));
    EXPECT_TRUE(is_device_name("Lpt3:x"));
    EXPECT_FALSE(is_device_name("KYBD"));
    EXPECT_FALSE(is_device_name("KYB:"));
    EXPECT_FALSE(is_device_name("NUL:.jwc"));
    EXPECT_FALSE(is_device_name("COM3:"));
}

// ---------------------------------------------------------------------------
// Files in a temporary drive directory (drive C, current directory \).
// ---------------------------------------------------------------------------
class FileLayer : public ::testing::Test {
protected:
    void SetUp() override {
        // An unset and an empty variable both fall back to /tmp. The choice of directory matters
        // because the tests that need the immutable flag skip themselves on a file system without
        // it.
        const char* base = std::getenv("JWCOLOR_TEST_SCRATCH");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/jwcolor-files-XXXXXX";
        // mkdtemp replaces the six X in the buffer itself, so pattern holds the real directory
        // name only after this call, and root must be set from it afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        files.drives.directory['C'] = root.string();
        files.drives.current_directory['C'] = "\\";
        files.drives.current_drive = 'C';
    }
    void TearDown() override {
        // Flags come off before anything else. A test that stopped halfway may leave an immutable
        // file or directory, and that would hinder both the close, which may have to replace
        // files, and remove_all.
        for (const auto& entry : fs::recursive_directory_iterator(root)) set_immutable(entry.path(), false);
        set_immutable(root, false);
        // Some tests end with a file still open, so the close here is needed. An error from it is
        // dropped because the directory is removed next whatever the close could write.
        try {
            close_all_files(files);
        } catch (const RunError&) {
        }
        fs::remove_all(root);
    }

    // Needs number 1 to be free and closes every open file at the end, not just its own. The bytes
    // stop at a 0x1A in a disk file, so this shows what a program would read, where read_host
    // shows what is stored.
    std::string read_all(const std::string& name) {
        open_file(files, name, 1, FileMode::reading);
        begin_reading(files, 1);
        std::string bytes;
        // The result stays an int until it has been compared, since end_of_data has to be told
        // apart from every byte value.
        for (int b; (b = read_char(files)) != ByteSource::end_of_data;) bytes += static_cast<char>(b);
        end_reading(files);
        close_all_files(files);
        return bytes;
    }

    // Also uses number 1 and closes everything. The close is what puts the lines into the host
    // file, so read_host is meaningful only after this returns.
    void write_lines(const std::string& name, const std::vector<Number>& values) {
        open_file(files, name, 1, FileMode::writing);
        for (Number v : values) write_number_line(files, 1, v);
        close_all_files(files);
    }

    fs::path root;
    // One table per test, holding the drives, the open files and the selection for reading. A body
    // run by in_child changes only the child's copy, which is why such bodies check files.open
    // themselves.
    FileTable files;
};

TEST_F(FileLayer, ReadsThroughTheBufferAndGivesOneByteBack) {
    std::string content;
    // 1300 bytes take three buffer loads: 512, 512 and 276. Since 512 is not a multiple of 26, a
    // load that is skipped or read twice shifts the letters and is noticed.
    for (int i = 0; i < 1300; ++i) content += static_cast<char>('A' + i % 26);
    write_host(root / "BIG.DAT", content);
    open_file(files, "big.dat", 1, FileMode::reading);
    begin_reading(files, 1);
    EXPECT_TRUE(selected_is_disk_file(files));
    std::string got;
    for (int i = 0; i < 512; ++i) got += static_cast<char>(read_char(files));
    // The given-back byte must survive both the edge of the buffer and the end of the read
    // operation that follows.
    unread_char(files);  // the last byte of the first buffer load
    end_reading(files);
    begin_reading(files, 1);  // a new read operation goes on where the last stopped
    for (int b; (b = read_char(files)) != ByteSource::end_of_data;) got += static_cast<char>(b);
    // The byte at index 511 appears twice, once before and once after it was given back, so 512 +
    // 789 = 1301 bytes are expected.
    EXPECT_EQ(got, content.substr(0, 512) + content.substr(511));
    EXPECT_EQ(read_char(files), ByteSource::end_of_data);
}

TEST_F(FileLayer, EndMarkEndsTheDataForGood) {
    // The literal is split after \x1A because A, B and C are hexadecimal digits and would
    // otherwise be taken into the escape.
    write_host(root / "MARK.DAT", "123456789\x1A" "ABC");
    EXPECT_EQ(read_all("MARK.DAT"), "123456789");
    open_file(files, "MARK.DAT", 1, FileMode::reading);
    begin_reading(files, 1);
    for (int i = 0; i < 9; ++i) read_char(files);
    EXPECT_EQ(read_char(files), ByteSource::end_of_data);
    // A new read operation must not step over the mark and deliver the ABC behind it: the end
    // belongs to the open file and not to one operation.
    end_reading(files);
    begin_reading(files, 1);
    EXPECT_EQ(read_char(files), ByteSource::end_of_data);
    write_host(root / "EMPTY.DAT", "");
    close_all_files(files);
    EXPECT_EQ(read_all("EMPTY.DAT"), "");
}

TEST_F(FileLayer, OpenRefusesBadNumbersMissingFilesAndDirectories) {
    write_host(root / "PLAN.JWC", "x");
    fs::create_directory(root / "SUB");
    // An empty name is refused with 52 even though the number is valid, whereas complete_name
    // turns the same text into the current directory.
    EXPECT_EQ(error_of([&] { open_file(files, "", 1, FileMode::reading); }), 52);
    EXPECT_EQ(error_of([&] { open_file(files, "PLAN.JWC", 0, FileMode::reading); }), 52);
    EXPECT_EQ(error_of([&] { open_file(files, "PLAN.JWC", 256, FileMode::reading); }), 52);
    // Completion errors come before the number check.
    EXPECT_EQ(error_of([&] { open_file(files, "A.B.C", 0, FileMode::reading); }), 64);
    // 53 means the directory is there but the file is not; 76 means a directory on the way does
    // not exist. The three modes agree on 76, so writing and byte access do not create
    // directories.
    EXPECT_EQ(error_of([&] { open_file(files, "COLOR.DAT", 1, FileMode::reading); }), 53);
    EXPECT_EQ(error_of([&] { open_file(files, "C:\\NOSUCH\\PLAN.JWC", 1, FileMode::reading); }), 76);
    EXPECT_EQ(error_of([&] { open_file(files, "C:\\NOSUCH\\PLAN.JWC", 1, FileMode::writing); }), 76);
    EXPECT_EQ(error_of([&] { open_file(files, "C:\\NOSUCH\\PLAN.JWC", 1, FileMode::byte_access); }), 76);
    // PLAN.JWC exists as a file, so using it as a directory is an error of the path, 76, and not
    // of the file.
    EXPECT_EQ(error_of([&] { open_file(files, "PLAN.JWC\\X", 1, FileMode::reading); }), 76);
    EXPECT_EQ(error_of([&] { open_file(files, "D:\\PLAN.JWC", 1, FileMode::reading); }), 68);
    EXPECT_EQ(error_of([&] { open_file(files, "D:PLAN.JWC", 1, FileMode::reading); }), 68);
    for (FileMode mode : {FileMode::reading, FileMode::writing, FileMode::byte_access}) {
        EXPECT_EQ(error_of([&] { open_file(files, "SUB", 1, mode); }), 75);
        EXPECT_EQ(error_of([&] { open_file(files, "C:\\", 1, mode); }), 75);
    }
    // None of the refusals may leave a number taken. The listing shows too that the refused
    // writing and byte access opens made no host file.
    EXPECT_TRUE(files.open.empty());
    EXPECT_EQ(entries_of(root), (std::vector<std::string>{"PLAN.JWC", "SUB"}));
}

TEST_F(FileLayer, SecondOpenIsRefusedAndWaitingLinesAreKept) {
    write_host(root / "OTHER.DAT", "5\r\n");
    // Line "3" is still waiting in the buffer during the refused opens below. Had one of them
    // reset the entry for number 1, the final contents would lack it.
    open_file(files, "COLOR.DAT", 1, FileMode::writing);
    write_number_line(files, 1, 3);
    for (FileMode mode : {FileMode::reading, FileMode::writing, FileMode::byte_access})
        EXPECT_EQ(error_of([&] { open_file(files, "OTHER.DAT", 1, mode); }), 55);
    // The same file may not be written under a second number.
    EXPECT_EQ(error_of([&] { open_file(files, "color.dat", 2, FileMode::writing); }), 55);
    write_number_line(files, 1, -1);
    close_all_files(files);
    EXPECT_EQ(read_host(root / "COLOR.DAT"), "3\r\n-1\r\n");
}

TEST_F(FileLayer, ModesRefuseTheOperationsOfOtherModes) {
    write_host(root / "A.DAT", "1\r\n");
    // A number that is not open gives 52 for each kind of operation, as does 0, which can never be
    // open.
    EXPECT_EQ(error_of([&] { begin_reading(files, 1); }), 52);
    EXPECT_EQ(error_of([&] { begin_reading(files, 0); }), 52);
    EXPECT_EQ(error_of([&] { write_number_line(files, 1, 1); }), 52);
    Text one = "x";
    EXPECT_EQ(error_of([&] { get_byte(files, 1, one); }), 52);

    open_file(files, "A.DAT", 1, FileMode::reading);
    EXPECT_EQ(error_of([&] { write_number_line(files, 1, 1); }), 54);
    EXPECT_EQ(error_of([&] { get_byte(files, 1, one); }), 54);
    close_all_files(files);

    open_file(files, "B.DAT", 1, FileMode::writing);
    // Reading from a file opened for writing is 62, whereas reading from one opened for byte
    // access is 54 below. The two must not be merged into one mode check.
    EXPECT_EQ(error_of([&] { begin_reading(files, 1); }), 62);
    EXPECT_EQ(error_of([&] { put_byte(files, 1, one); }), 54);
    close_all_files(files);

    open_file(files, "A.DAT", 1, FileMode::byte_access);
    EXPECT_EQ(error_of([&] { begin_reading(files, 1); }), 54);
    EXPECT_EQ(error_of([&] { write_number_line(files, 1, 7); }), 54);
    close_all_files(files);
    // The refused write must not have left a waiting line that the close then put into the file.
    EXPECT_EQ(read_host(root / "A.DAT"), "1\r\n");
}

TEST_F(FileLayer, NumberLinesCarryTheNumberTextWithoutItsBlank) {
    // A number that is not negative has no leading blank here, a fraction below 1 has no zero
    // before its point (0.5 gives ".5"), and each line ends with CR LF.
    write_lines("LINES.DAT", {3, -1, 0, 2.5f, 0.5f});
    EXPECT_EQ(read_host(root / "LINES.DAT"), "3\r\n-1\r\n0\r\n2.5\r\n.5\r\n");
}

TEST_F(FileLayer, WrittenFileHoldsExactlyTheNewLines) {
    // 600 old bytes against 18 new ones: if the file were merely written over and not shortened,
    // 582 bytes of Z would remain.
    write_host(root / "COLOR.DAT", std::string(600, 'Z'));
    write_lines("color.dat", {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(read_host(root / "COLOR.DAT"), "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n");
    // Read back under the other spelling; one file on the host.
    EXPECT_EQ(read_all("COLOR.DAT"), "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n");
    EXPECT_EQ(entries_of(root), std::vector<std::string>{"COLOR.DAT"});
}

TEST_F(FileLayer, NewFileIsCreatedUnderItsCompletedName) {
    write_lines("color.dat", {7});
    EXPECT_EQ(entries_of(root), std::vector<std::string>{"COLOR.DAT"});
    // An existing lower-case host file is replaced under its own name.
    fs::remove(root / "COLOR.DAT");
    // Only the lower-case spelling exists now. The lookup ignores case, so it must find this file
    // and keep its spelling; a second file COLOR.DAT would show up in the listing.
    write_host(root / "color.dat", "old");
    write_lines("COLOR.DAT", {8});
    EXPECT_EQ(entries_of(root), std::vector<std::string>{"color.dat"});
    EXPECT_EQ(read_host(root / "color.dat"), "8\r\n");
}

TEST_F(FileLayer, FileClosedWithoutALineIsEmpty) {
    write_host(root / "COLOR.DAT", "keep me");
    open_file(files, "COLOR.DAT", 1, FileMode::writing);
    // Opening for writing changes nothing on the host yet; it is the close that replaces the old
    // contents, even when no line was written.
    EXPECT_EQ(read_host(root / "COLOR.DAT"), "keep me");
    close_all_files(files);
    EXPECT_EQ(read_host(root / "COLOR.DAT"), "");
}

TEST_F(FileLayer, FormerFileStaysWholeUntilTheClose) {
    const std::string former(600, 'Z');
    write_host(root / "COLOR.DAT", former);
    // Under the common umask 022 a newly made file would get 0644, so the final check fails if the
    // replacement does not take over the mode of the former file.
    chmod((root / "COLOR.DAT").c_str(), 0640);
    open_file(files, "COLOR.DAT", 1, FileMode::writing);
    std::string expected;
    // The lines come to 30 + 360 + 1000 = 1390 bytes. The buffer has thus been emptied more than
    // once while the former file must still read unchanged.
    for (int i = 0; i < 300; ++i) {  // well past one buffer of 512 bytes
        write_number_line(files, 1, static_cast<Number>(i));
        expected += std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(read_host(root / "COLOR.DAT"), former);
    close_all_files(files);
    EXPECT_EQ(read_host(root / "COLOR.DAT"), expected);
    EXPECT_EQ(entries_of(root), std::vector<std::string>{"COLOR.DAT"});  // no temporary file left
    EXPECT_EQ(fs::status(root / "COLOR.DAT").permissions(), fs::perms(0640));
}

TEST_F(FileLayer, JapaneseHostNameIsFoundByItsShiftJisName) {
    // The host stores UTF-8 names, so the lookup must match them against Shift-JIS names and
    // ignore the case of the extension. For the new file further down the conversion runs the
    // other way, and its extension becomes upper case as completion leaves it.
    write_host(root / "図面.jwc", "jw_cad");
    fs::create_directory(root / "作業");
    write_host(root / "作業" / "plan.jwc", "inner");
    EXPECT_EQ(read_all(sjis("図面.jwc")), "jw_cad");
    EXPECT_EQ(read_all(sjis("作業\\PLAN.JWC")), "inner");
    write_lines(sjis("作業\\新図.dat"), {1});
    EXPECT_EQ(read_host(root / "作業" / "新図.DAT"), "1\r\n");
}

TEST_F(FileLayer, ByteAccessReadsAndWritesAtPositions) {
    std::string content(100, '\0');
    // The byte at position p has the value p, since positions count from 1. Position 1 must
    // therefore give 0x01 and position 100 must give 0x64.
    for (int i = 0; i < 100; ++i) content[static_cast<std::size_t>(i)] = static_cast<char>(i + 1);
    write_host(root / "PLAN.JWC", content);
    Text one = " ";
    EXPECT_EQ(error_of([&] { get_byte(files, 0, one); }), 63);  // before the number check
    EXPECT_EQ(error_of([&] { get_byte(files, -5, one); }), 63);
    EXPECT_EQ(error_of([&] { put_byte(files, 0, one); }), 63);

    open_file(files, "PLAN.JWC", 1, FileMode::byte_access);
    EXPECT_EQ(file_length(files, 1), 100);
    get_byte(files, 1, one);
    EXPECT_EQ(one, "\x01");
    get_byte(files, 100, one);
    EXPECT_EQ(one, "\x64");
    // Reading past the end is no error and gives 0x00, unlike positions below 1, which raise 63.
    get_byte(files, 150, one);
    EXPECT_EQ(one, std::string(1, '\0'));
    EXPECT_EQ(error_of([&] { get_byte(files, 0, one); }), 63);
    EXPECT_EQ(error_of([&] { get_byte(files, -5, one); }), 63);

    put_byte(files, 10, "\x33");
    Text back = "?";
    get_byte(files, 10, back);
    EXPECT_EQ(back, "\x33");
    EXPECT_EQ(read_host(root / "PLAN.JWC")[9], '\x33');  // in the file when put_byte returns

    Text nothing;
    // The text passed in keeps its length: one byte is replaced by one byte, and an empty text
    // stays empty.
    get_byte(files, 5, nothing);
    EXPECT_TRUE(nothing.empty());
    // Writing past the end extends the file from 100 to 150 bytes. The 49 bytes between, positions
    // 101 to 149, must read as zero.
    put_byte(files, 150, "\x07");
    EXPECT_EQ(file_length(files, 1), 150);
    close_all_files(files);
    std::string after = read_host(root / "PLAN.JWC");
    ASSERT_EQ(after.size(), 150u);
    EXPECT_EQ(after[149], '\x07');
    EXPECT_EQ(after.substr(100, 49), std::string(49, '\0'));
}

TEST_F(FileLayer, ByteAccessCreatesAMissingFileEmpty) {
    // Byte access creates a file that does not exist, where reading answers 53.
    open_file(files, "NEW.JWC", 1, FileMode::byte_access);
    EXPECT_EQ(file_length(files, 1), 0);
    close_all_files(files);
    EXPECT_EQ(read_host(root / "NEW.JWC"), "");
}

TEST_F(FileLayer, DeviceNames) {
    ScriptedHost typed("12\x1A\r\n");
    // The table holds only a pointer, so typed has to live for as long as KYBD: is read.
    files.keyboard = &typed;
    open_file(files, "KYBD:.jwc", 1, FileMode::reading);
    begin_reading(files, 1);
    EXPECT_FALSE(selected_is_disk_file(files));
    EXPECT_EQ(read_char(files), '1');
    unread_char(files);
    EXPECT_EQ(read_char(files), '1');
    EXPECT_EQ(read_char(files), '2');
    EXPECT_EQ(read_char(files), 0x1A);  // an ordinary byte from a device
    // A device name is stored as it was given: no drive or directory is put before it and its case
    // is kept.
    EXPECT_EQ(files.open.at(1).full_name, "KYBD:.jwc");
    close_all_files(files);

    struct DeviceCase {
        const char* name;
        FileMode mode;
        int error;
    };
    // Two kinds of refusal: 54 for a device that exists but not in this mode, such as the keyboard
    // for byte access, and 68 for PIPE and the COM names, which cannot be opened here.
    const DeviceCase refusals[] = {
        {"SCRN:.jwc", FileMode::reading, 54},    {"CONS:.jwc", FileMode::reading, 54},
        {"LPT1:.jwc", FileMode::reading, 54},    {"lpt3:", FileMode::reading, 54},
        {"PIPE:.jwc", FileMode::reading, 68},    {"PIPE:.jwc", FileMode::byte_access, 68},
        {"KYBD:.jwc", FileMode::byte_access, 54}, {"SCRN:.jwc", FileMode::byte_access, 54},
        {"COM1:.jwc", FileMode::reading, 68},    {"COM2:9600", FileMode::byte_access, 68},
    };
    for (const auto& c : refusals) EXPECT_EQ(error_of([&] { open_file(files, c.name, 1, c.mode); }), c.error) << c.name;
    // The number is checked before the device.
    EXPECT_EQ(error_of([&] { open_file(files, "PIPE:", 0, FileMode::reading); }), 52);
    // Four characters are a file name.
    EXPECT_EQ(error_of([&] { open_file(files, "KYBD", 1, FileMode::reading); }), 53);
    EXPECT_TRUE(files.open.empty());
}

TEST_F(FileLayer, HostCharacterDevicesPassBytesOneByOne) {
    // With /dev as drive D, the name lookup that ignores case turns D:\NULL into /dev/null, a
    // character device with no length and no need for an end mark.
    files.drives.directory['D'] = "/dev";
    open_file(files, "D:\\NULL", 1, FileMode::reading);
    begin_reading(files, 1);
    EXPECT_FALSE(selected_is_disk_file(files));
    EXPECT_EQ(read_char(files), ByteSource::end_of_data);
    close_all_files(files);

    // The null device keeps nothing, so the check is only that opening, writing and closing raise
    // no error.
    open_file(files, "D:\\NULL", 1, FileMode::writing);
    write_number_line(files, 1, 12);
    close_all_files(files);

    open_file(files, "D:\\ZERO", 1, FileMode::byte_access);
    // Both bytes of the longer text must be replaced. Position 5000 means nothing to a device that
    // yields zeros without end.
    Text two = "ab";
    get_byte(files, 5000, two);
    EXPECT_EQ(two, std::string(2, '\0'));
    put_byte(files, 7, "x");
    Text back = "?";
    get_byte(files, 7, back);
    EXPECT_EQ(back, std::string(1, '\0'));  // a device, never a mapping of it
    close_all_files(files);
}

TEST_F(FileLayer, CloseAllFilesClosesEveryFileAndReportsTheFirstFailureOnce) {
    write_host(root / "OLD.DAT", "former");
    std::string complaint = in_child([&]() -> std::string {
        open_file(files, "OLD.DAT", 1, FileMode::writing);
        open_file(files, "SMALL.DAT", 2, FileMode::writing);
        // Each line is 6 bytes, so 240 are waiting: fewer than the buffer of 512, so nothing is
        // written out yet, and more than the limit of 100 set next. The failure therefore falls in
        // the close and not in a write.
        for (int i = 0; i < 40; ++i) write_number_line(files, 1, 1000);  // 200 bytes waiting
        write_number_line(files, 2, 9);
        rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        int first = error_of([&] { close_all_files(files); });
        // The error of file 1 must be reported only after file 2 has been closed as well. Its 3
        // bytes fit under the limit, so it has to arrive complete.
        if (first != 61) return "the close gave " + std::to_string(first);
        if (!files.open.empty()) return "files left open";
        if (read_host(root / "OLD.DAT") != "former") return "former file damaged";
        if (read_host(root / "SMALL.DAT") != "9\r\n") return "second file not written";
        if (entries_of(root) != std::vector<std::string>{"OLD.DAT", "SMALL.DAT"}) return "temporary file left";
        return "";
    });
    EXPECT_EQ(complaint, "");
}

TEST_F(FileLayer, FullDiskIsError61AndFreesTheNumber) {
    write_host(root / "COLOR.DAT", std::string(600, 'Z'));
    write_host(root / "PLAN.JWC", std::string(100, 'P'));
    std::string complaint = in_child([&]() -> std::string {
        // The hard limit is lowered together with the soft one and could not be raised again
        // without privilege, hence the child process.
        rlimit limit{1000, 1000};
        setrlimit(RLIMIT_FSIZE, &limit);
        open_file(files, "COLOR.DAT", 1, FileMode::writing);
        int e = error_of([&] {
            // 400 lines make 2400 bytes. Two buffers come to 1024, beyond the limit of 1000, so
            // the error arises during the lines, and the number must be free without any close.
            for (int i = 0; i < 400; ++i) write_number_line(files, 1, 1000);
        });
        if (e != 61) return "write gave " + std::to_string(e);
        if (!files.open.empty()) return "number not freed after the write";
        if (read_host(root / "COLOR.DAT") != std::string(600, 'Z')) return "former file damaged";

        // Opening under number 1 again would give 55 if the failed write had not really freed it.
        open_file(files, "PLAN.JWC", 1, FileMode::byte_access);
        put_byte(files, 1000, "x");  // the last byte the limit allows
        // The put before extended the file from 100 to exactly 1000 bytes; position 1001 is the
        // first one the host refuses.
        e = error_of([&] { put_byte(files, 1001, "x"); });
        if (e != 61) return "put gave " + std::to_string(e);
        if (!files.open.empty()) return "number not freed after the put";
        if (entries_of(root) != std::vector<std::string>{"COLOR.DAT", "PLAN.JWC"}) return "temporary file left";
        return "";
    });
    EXPECT_EQ(complaint, "");
}

TEST_F(FileLayer, ImmutableFileIsReadOnly) {
    write_host(root / "COLOR.DAT", "4\r\n");
    write_host(root / "PLAN.JWC", "jw_cad");
    // Setting the flag takes privilege as well as a suitable file system. If only the first call
    // succeeds, TearDown takes the flag off again.
    if (!set_immutable(root / "COLOR.DAT", true) || !set_immutable(root / "PLAN.JWC", true))
        GTEST_SKIP() << "this file system cannot make a file immutable, so no write can be refused";
    EXPECT_EQ(read_all("COLOR.DAT"), "4\r\n");
    // Writing is refused when the file is opened, before any line could be lost at the close.
    EXPECT_EQ(error_of([&] { open_file(files, "COLOR.DAT", 1, FileMode::writing); }), 75);
    EXPECT_TRUE(files.open.empty());

    // Byte access opens the file all the same, since reading is possible; only a put is refused.
    // That refusal leaves the number open and usable, in contrast to error 61, which frees it.
    open_file(files, "PLAN.JWC", 1, FileMode::byte_access);
    Text one = " ";
    get_byte(files, 1, one);
    EXPECT_EQ(one, "j");
    EXPECT_EQ(error_of([&] { put_byte(files, 1, "J"); }), 75);
    EXPECT_EQ(files.open.size(), 1u);
    get_byte(files, 6, one);
    EXPECT_EQ(one, "d");
    close_all_files(files);
    EXPECT_EQ(read_host(root / "COLOR.DAT"), "4\r\n");
    EXPECT_EQ(read_host(root / "PLAN.JWC"), "jw_cad");
    EXPECT_EQ(entries_of(root), (std::vector<std::string>{"COLOR.DAT", "PLAN.JWC"}));
}

// No temporary file can be made beside COLOR.DAT: it is written over in
// place and cut to its new length; a file that does not exist yet cannot be
// made at all.
TEST_F(FileLayer, DirectoryThatRefusesNewFilesHasTheFileWrittenInPlace) {
    write_host(root / "COLOR.DAT", std::string(600, 'Z'));
    // The flag on the directory forbids new, renamed and removed entries, but the contents of
    // files already in it may still change. That is what makes writing in place possible.
    if (!set_immutable(root, true)) GTEST_SKIP() << "this file system cannot make a directory immutable";
    const auto mode = fs::status(root / "COLOR.DAT").permissions();
    open_file(files, "COLOR.DAT", 1, FileMode::writing);
    write_number_line(files, 1, 12);
    write_number_line(files, 1, 7);
    close_all_files(files);
    // 7 bytes stand where 600 were, so the close must also have cut the file.
    EXPECT_EQ(read_host(root / "COLOR.DAT"), "12\r\n7\r\n");
    EXPECT_EQ(fs::status(root / "COLOR.DAT").permissions(), mode);
    EXPECT_EQ(error_of([&] { open_file(files, "NEW.DAT", 1, FileMode::writing); }), 75);
    EXPECT_EQ(error_of([&] { open_file(files, "NEW.JWC", 1, FileMode::byte_access); }), 75);
    EXPECT_TRUE(files.open.empty());
    set_immutable(root, false);
    EXPECT_EQ(entries_of(root), std::vector<std::string>{"COLOR.DAT"});
}

// A write in place that fails, during the lines or at the close, on a longer
// or a shorter former file, or a file dropped unwritten: the former contents
// and length come back, byte for byte.
TEST_F(FileLayer, WriteInPlaceThatFailsGivesBackTheFormerContents) {
    struct Case {
        const char* what;
        std::string former;
        int lines;          // lines of 1000 ("1000\r\n", 6 bytes each)
        long limit;         // RLIMIT_FSIZE
        int error;          // 0: the file is dropped by discard_file
    };
    // 400 lines are 2400 bytes and hit the limit of 1000 during the writing; 4 lines are 24 bytes
    // and hit 20 only at the close. With 3000 former bytes, those beyond 1000 could not be written
    // again under the limit, so they come back only if the file was not cut beforehand. 150 lines
    // are 900 bytes, enough to empty the buffer once before the file is dropped.
    const Case cases[] = {
        {"failing during the lines, former shorter than the limit", std::string(600, 'Z'), 400, 1000, 61},
        {"failing during the lines, former longer than the limit", std::string(3000, 'Y'), 400, 1000, 61},
        {"failing at the close", "7\r\n2\r\n", 4, 20, 61},
        {"dropped unwritten", std::string(700, 'X'), 150, 100000, 0},
    };
    write_host(root / "COLOR.DAT", "");
    if (!set_immutable(root, true)) GTEST_SKIP() << "this file system cannot make a directory immutable";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_immutable(root, false);
        write_host(root / "COLOR.DAT", c.former);
        set_immutable(root, true);
        std::string complaint = in_child([&]() -> std::string {
            rlimit limit{static_cast<rlim_t>(c.limit), static_cast<rlim_t>(c.limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
            open_file(files, "COLOR.DAT", 1, FileMode::writing);
            bool overwritten = false;
            int e = error_of([&] {
                for (int i = 0; i < c.lines; ++i) write_number_line(files, 1, 1000);
                if (c.error == 0) {
                    // Without this the dropped case would prove nothing: had the lines only waited
                    // in the buffer, the former contents would be intact with no restoring at all.
                    overwritten = read_host(root / "COLOR.DAT") != c.former;
                    discard_file(files, 1);
                } else {
                    // Only the case that fails at the close gets this far; in the two longer ones
                    // a line has already raised 61.
                    close_file(files, 1);
                }
            });
            if (e != c.error) return "the write gave " + std::to_string(e);
            if (c.error == 0 && !overwritten) return "nothing was written over the former file";
            if (!files.open.empty()) return "number not freed";
            if (read_host(root / "COLOR.DAT") != c.former) return "former contents not given back";
            return "";
        });
        EXPECT_EQ(complaint, "");
    }
    set_immutable(root, false);
    EXPECT_EQ(entries_of(root), std::vector<std::string>{"COLOR.DAT"});
}

TEST_F(FileLayer, ReadOnlyMountIsWriteProtected) {
    fs::path mount_point = root / "RO";
    fs::create_directory(mount_point);
    std::string complaint = in_child([&]() -> std::string {
        // The private namespace keeps the mounts below from appearing in the parent and lets them
        // vanish with the child, so TearDown finds only an empty directory RO. Without the
        // privilege for it the test is skipped.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "skip";
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) return "skip";
        write_host(mount_point / "COLOR.DAT", "4\r\n");
        write_host(mount_point / "PLAN.JWC", "jw_cad");
        // The files have to be made first; from here on the mount refuses every change.
        if (mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return "skip";
        if (read_all("RO\\COLOR.DAT") != "4\r\n") return "read failed";
        // A medium that is read-only gives 70, for existing and for new files alike, where an
        // immutable file gives 75. Both are refusals to write, and the file layer must keep them
        // apart.
        int e = error_of([&] { open_file(files, "RO\\COLOR.DAT", 1, FileMode::writing); });
        if (e != 70) return "writing an existing file gave " + std::to_string(e);
        e = error_of([&] { open_file(files, "RO\\NEW.DAT", 1, FileMode::writing); });
        if (e != 70) return "creating a file gave " + std::to_string(e);
        open_file(files, "RO\\PLAN.JWC", 1, FileMode::byte_access);
        Text one = " ";
        get_byte(files, 2, one);
        if (one != "w") return "get_byte read the wrong byte";
        e = error_of([&] { put_byte(files, 1, "J"); });
        // A read-only medium refuses the write as write protection: 70.
        if (e != 70) return "put_byte gave " + std::to_string(e);
        close_all_files(files);
        return "";
    });
    if (complaint == "skip") GTEST_SKIP() << "no private mount namespace here, so no read-only mount can be made";
    EXPECT_EQ(complaint, "");
}

// ---------------------------------------------------------------------------
// Byte access through the mapped window.
// ---------------------------------------------------------------------------
std::size_t resident_bytes() {
    // The second field of statm counts the pages in memory, including those of mapped files, so a
    // mapping that grows with the file shows up here.
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer by a macro, Clang through __has_feature. The second test is
// nested because a compiler without __has_feature could not parse the call in the same condition.
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// The SIGBUS handler now in place, as one address to compare.
void* bus_handler() {
    // Passing no new action only asks for the present one. The two handler members may share
    // storage, and SA_SIGINFO tells which of them is in use.
    struct sigaction now {};
    sigaction(SIGBUS, nullptr, &now);
    return (now.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(now.sa_sigaction)
                                       : reinterpret_cast<void*>(now.sa_handler);
}

TEST_F(FileLayer, CutShortUnderTheMappingIsError75) {
    write_host(root / "PLAN.JWC", std::string(3 << 20, 'p'));
    open_file(files, "PLAN.JWC", 1, FileMode::byte_access);
    // This put brings up the mapped window, so that the truncation after it takes the file away
    // beneath a live mapping.
    put_byte(files, 100, "1");
    ASSERT_EQ(truncate((root / "PLAN.JWC").c_str(), 0), 0);
    // Position 200000 was inside the 3 MiB file when it was opened but is past its end now.
    // Touching the mapped page raises SIGBUS, which must arrive as error 75. The number stays
    // open, as the next put needs it.
    EXPECT_EQ(error_of([&] { put_byte(files, 200000, "2"); }), 75);
    EXPECT_EQ(error_of([&] { put_byte(files, 200001, "2"); }), 0);  // beyond the new end: the host extends it
    EXPECT_EQ(file_length(files, 1), 200001);
    ASSERT_EQ(truncate((root / "PLAN.JWC").c_str(), 0), 0);
    Text one = "?";
    EXPECT_EQ(error_of([&] { get_byte(files, 300, one); }), 0);  // at or beyond the end reads 0x00
    EXPECT_EQ(one, std::string(1, '\0'));
    // The bytes put through the mapping that the cut took were reported by
    // the put that found the cut; the close does not report them again.
    EXPECT_EQ(error_of([&] { close_all_files(files); }), 0);
    EXPECT_TRUE(files.open.empty());
}

// The fault handler is put in place by the first mapped window and stays
// after the close; any SIGBUS that is not a guarded access's still ends the
// process as the default action does, a fault at a mapping of someone
// else's as well as a signal sent.
TEST_F(FileLayer, ForeignBusFaultsKeepTheDefaultAction) {
    write_host(root / "PLAN.JWC", std::string(5000, 'p'));
    write_host(root / "OTHER", std::string(8192, 'o'));
    // Each case runs in its own child because it is expected to die; the raw wait status is
    // returned so that the signal can be examined.
    const auto ending = [&](int how) {
        pid_t child = fork();
        if (child == 0) {
            // The expected deaths should leave no core files behind.
            const struct rlimit no_core {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            void* before = bus_handler();
            open_file(files, "PLAN.JWC", 1, FileMode::byte_access);
            Text one = "?";
            get_byte(files, 10, one);
            close_all_files(files);
            // The file is already closed here, so a changed handler shows both that the mapped
            // window installed one and that it outlives the close.
            if (bus_handler() == before) _exit(3);   // no handler of ours
            if (how == 0) {
                int fd = open((root / "OTHER").c_str(), O_RDWR);
                // volatile keeps the compiler from dropping the store below, whose only purpose is
                // to fault.
                auto* bytes = static_cast<volatile unsigned char*>(
                    mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
                // Cutting the file to 0 leaves the mapping without anything behind it, so the
                // store at index 5000 raises SIGBUS at an address the file layer never mapped.
                if (ftruncate(fd, 0) != 0) _exit(4);
                bytes[5000] = 'x';
            } else {
                kill(getpid(), SIGBUS);
            }
            // Reached only if the signal was swallowed. Status 0 then fails the check in the
            // parent.
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return status;
    };
    for (int how : {0, 1}) {
        // Normal endings with 3 or 4 are this test's own complaints and 0 means a swallowed
        // signal, so none of them may pass for a report by the sanitizer.
        const int status = ending(how);
        // Under a sanitizer the handler before ours is the sanitizer's, which
        // reports the fault and exits with a status of its own.
        const bool taken_before = sanitized ? WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                                                  WEXITSTATUS(status) != 3 && WEXITSTATUS(status) != 4
                                            : false;
        EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || taken_before)
            << "case " << how << ", status " << status;
    }
}

TEST_F(FileLayer, PutsStayWrittenWhenTheProgramStops) {
    write_host(root / "PLAN.JWC", std::string(5000, 'p'));
    std::string complaint = in_child([&]() -> std::string {
        open_file(files, "PLAN.JWC", 1, FileMode::byte_access);
        put_byte(files, 1, "A");
        // Position 4321 lies beyond the first 4096 bytes, so a second page is changed as well.
        put_byte(files, 4321, "B");
        // Leaves from inside the body: no close and no destructor runs. The bytes must already be
        // with the host, and the silent pipe together with status 0 gives an empty complaint.
        _exit(0);  // no close
    });
    EXPECT_EQ(complaint, "");
    std::string after = read_host(root / "PLAN.JWC");
    ASSERT_EQ(after.size(), 5000u);
    EXPECT_EQ(after[0], 'A');
    EXPECT_EQ(after[4320], 'B');
}

TEST_F(FileLayer, FullDiskUnderTheMappingIsError61) {
    fs::path mount_point = root / "SMALL";
    fs::create_directory(mount_point);
    std::string complaint = in_child([&]() -> std::string {
        // As with the read-only mount, the small disk exists only in the child and goes away with
        // it.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "skip";
        if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) return "skip";
        // A sparse drawing larger than the disk, then the disk filled up.
        if (truncate((mount_point / "PLAN.JWC").c_str(), 0) != 0) write_host(mount_point / "PLAN.JWC", "");
        // The file claims 1 MiB on a disk of 256 KiB, which works because its holes take no space
        // until they are written.
        if (truncate((mount_point / "PLAN.JWC").c_str(), 1 << 20) != 0) return "no sparse file";
        {
            std::ofstream fill(mount_point / "FILL", std::ios::binary);
            std::string block(4096, 'f');
            // 200 blocks would be 800 KiB, so the stream fails once the disk is full and ends the
            // loop. The flush after each block lets that failure show at once.
            for (int i = 0; i < 200 && fill; ++i) fill.write(block.data(), static_cast<std::streamsize>(block.size())), fill.flush();
        }
        open_file(files, "SMALL\\PLAN.JWC", 1, FileMode::byte_access);
        int e = 0;
        // One put in each 4096-byte step soon touches a hole for which no page is left. On a full
        // tmpfs this raises SIGBUS, the same signal as for a file cut short, yet the answer has to
        // be 61 and not 75.
        for (std::int64_t position = 1; position <= (1 << 20) && e == 0; position += 4096)
            e = error_of([&] { put_byte(files, position, "x"); });
        if (e != 61) return "put gave " + std::to_string(e);
        if (!files.open.empty()) return "number not freed";
        return "";
    });
    if (complaint == "skip") GTEST_SKIP() << "no private mount namespace here, so no small disk can be made";
    EXPECT_EQ(complaint, "");
}

TEST_F(FileLayer, WalkingALargeDrawingKeepsMemoryBounded) {
    const std::int64_t length = 54'000'000;
    {
        std::ofstream make(root / "BIG.JWC", std::ios::binary);
    }
    // The file is one hole of zeros, so it needs hardly any disk and each record starts from a
    // known value.
    ASSERT_EQ(truncate((root / "BIG.JWC").c_str(), length), 0);
    open_file(files, "BIG.JWC", 1, FileMode::byte_access);
    // Measured after the open but before the first access, so that the memory of the mapped window
    // counts as growth.
    std::size_t baseline = resident_bytes();
    std::size_t peak = baseline;
    Text code = " ";
    const std::int64_t stride = 27;  // 2,000,000 records
    std::int64_t records = 0;
    // The last position is 19 + 27 * 1,999,999 = 53,999,992, still within the length; the next
    // would be past it. This gives the 2,000,000 records checked below.
    for (std::int64_t position = 19; position <= length; position += stride, ++records) {
        get_byte(files, position, code);
        code[0] = static_cast<char>(code[0] + 3);
        put_byte(files, position, code);
        // One sample every 65536 records, or about 1.8 MB of file, catches growth along the way
        // without reading statm for every record.
        if (records % 65536 == 0) peak = std::max(peak, resident_bytes());
    }
    close_all_files(files);
    EXPECT_EQ(records, 2'000'000);
    // The bound of 4 MiB is far below the 54 MB walked through, so a window that kept its old
    // pages would exceed it.
    EXPECT_LT(peak - baseline, std::size_t{4} << 20);
    open_file(files, "BIG.JWC", 1, FileMode::byte_access);
    // First, middle and last record, read through a fresh open. Each zero had 3 added once, and
    // the byte after it must still be zero, which shows that the puts touched no neighbour.
    for (std::int64_t position : {std::int64_t{19}, std::int64_t{19 + stride * 1'000'000}, 19 + stride * 1'999'999}) {
        get_byte(files, position, code);
        EXPECT_EQ(code, "\x03") << position;
        get_byte(files, position + 1, code);
        EXPECT_EQ(code, std::string(1, '\0')) << position;
    }
}

}  // namespace
}  // namespace jw
