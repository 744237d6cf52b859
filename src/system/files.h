// The file layer: numbered files on the host file system, opened for
// sequential reading, sequential writing of number lines, or byte access at
// 1-based positions. Every failure raises RunError with the layer's numbers,
// at the site of the code that called the operation.
//
// files_names.cpp completes names, files_errors.cpp sorts host failures into
// error numbers, files_open.cpp opens, commits and closes, files_lines.cpp
// reads and writes sequentially and files_bytes.cpp gives byte access.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host_files.h"
#include "system/file_window.h"
#include "system/host.h"
#include "system/items.h"
#include "system/numbers.h"

namespace jw {

enum class FileMode { reading = 1, writing = 2, byte_access = 32 };

enum class FileKind { disk_file, character_device, keyboard };

// What tells a file apart from any other, and its length.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct OpenFile {
    int number = 0;
    FileMode mode = FileMode::reading;
    Text full_name;                  // the completed name, or the host path as given
    FileKind kind = FileKind::disk_file;
    int handle = -1;                 // host file descriptor
    std::string host_path;           // where the file lies on the host
    std::string temporary_path;      // writing: the named file written until the close
    bool unnamed_temporary = false;  // writing: the file written has no name until the close
    // Writing over the former file itself, whose directory took no temporary:
    // its former contents, written back unless the close commits the new.
    bool in_place = false;
    std::string former;
    std::array<unsigned char, 512> buffer{};
    std::uint16_t fill = 0;
    std::uint16_t index = 0;
    bool more_data = true;
    // Byte access opened read only because the host refused writing: the
    // errno of that refusal decides the error of the first put.
    int write_refused_errno = 0;
    // Byte access: 0-based offset behind the last transfer. Writing: the
    // bytes written through write_bytes_now and the buffer.
    std::uint64_t position = 0;
    FileWindow window;               // byte access: the part of the file mapped in memory
    // Byte access: what the opening's look at the open file found, when it
    // could look.
    FileIdentity opened;
    bool opened_known = false;
    std::uint64_t mapped_put_end = 0;  // byte access: end of the furthest put through the mapping
    // Byte access: the mapped_put_end that a look at the length found inside
    // the file; the close looks again only for puts beyond it.
    std::uint64_t put_end_seen = 0;
};

struct FileTable {
    std::map<int, OpenFile> open;
    int selected = 0;                // file selected for reading, 0 for none
    Drives drives;
    // The keyboard, for the device name "KYBD:": the run's host.
    Host* keyboard = nullptr;
};

// The place in the program that calls a file operation: the site of every
// error the operation raises. As a default argument it is the caller's.
struct Caller {
    const char* file = "";
    unsigned line = 0;
    static constexpr Caller current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return {file, line};
    }
};

Text complete_name(const Drives& drives, const Text& name, Caller caller = Caller::current());   // 64, 68
bool is_device_name(const Text& name);

// A missing file is created for writing and byte access, as MS-DOS does;
// with create_missing false, byte access to a missing file is error 53
// instead (the rewrite pass must never make a vanished drawing anew).
void open_file(FileTable& files, const Text& name, int number, FileMode mode, bool create_missing = true,
               Caller caller = Caller::current());

// Opens the file at a Linux path as it is given, with no name completion and
// no drive: the path is the file's full name.
void open_host_file(FileTable& files, const std::string& host_path, int number, FileMode mode, bool create_missing = true);

// Byte access to an existing file for looking only (53 when it is missing):
// opened and mapped read only, so that the file stays as it was, its
// modification time included; a put fails as on a read-only file (75).
void open_byte_reading(FileTable& files, const Text& name, int number, Caller caller = Caller::current());
void open_host_byte_reading(FileTable& files, const std::string& host_path, int number);

// Closes every file, then raises the first failure among them, if any.
void close_all_files(FileTable& files, Caller caller = Caller::current());

void begin_reading(FileTable& files, int number, Caller caller = Caller::current());
void end_reading(FileTable& files);
int read_char(FileTable& files, Caller caller = Caller::current());   // ByteSource::end_of_data at the end
void unread_char(FileTable& files);
bool selected_is_disk_file(const FileTable& files);

// The selected file as the byte source of the file items.
struct SelectedFile final : ByteSource {
    explicit SelectedFile(FileTable& f) : files(f) {}
    int read_char() override { return jw::read_char(files); }
    void unread_char() override { jw::unread_char(files); }
    bool is_disk_file() const override { return selected_is_disk_file(files); }
    FileTable& files;
};

void write_number_line(FileTable& files, int number, Number value, Caller caller = Caller::current());

// Byte access at a 1-based position; the buffer's length is the byte count.
// Without a number the file is number 1, the one the program uses.
void get_byte(FileTable& files, int number, std::int64_t position, Text& buffer, Caller caller = Caller::current());
void put_byte(FileTable& files, int number, std::int64_t position, const Text& buffer,
              Caller caller = Caller::current());
void get_byte(FileTable& files, std::int64_t position, Text& buffer, Caller caller = Caller::current());
void put_byte(FileTable& files, std::int64_t position, const Text& buffer, Caller caller = Caller::current());

// Appends to out the bytes at count positions, from `position` on and
// `step` bytes apart (step > 0), as that many one-byte gets would give them,
// reading the bytes a mapped window holds with no call each.
void get_spaced_bytes(FileTable& files, int number, std::int64_t position, std::int64_t step, std::int64_t count,
                      Text& out, Caller caller = Caller::current());

// The error stops of a get and of a put of the byte at 0-based offset
// through the mapped window of file `number` that faulted there: what
// get_byte and put_byte raise then.
[[noreturn]] void mapped_get_failed(FileTable& files, int number, std::uint64_t offset, Caller caller);
[[noreturn]] void mapped_put_failed(FileTable& files, int number, std::uint64_t offset, Caller caller);

// Writes the bytes as they are to a file open for writing.
void write_bytes(FileTable& files, int number, const Text& bytes, Caller caller = Caller::current());

// Closes one file as close_all_files does, raising its failure.
void close_file(FileTable& files, int number, Caller caller = Caller::current());

// Closes one file without writing anything more: a file open for writing
// under a temporary name is dropped, and the file it would replace stays.
void discard_file(FileTable& files, int number, Caller caller = Caller::current());

// This machine and its boot as twelve hexadecimal digits, held by the names
// of the temporary files of this process: on a share, where a process may
// run on another machine, a temporary is known as this machine's before its
// dead process id is taken to mean it was left over; another machine's is
// removed only once it is a day old.
const std::string& machine_tag();

// Where a file of the table lies on the host.
const std::string& host_path_of(FileTable& files, int number, Caller caller = Caller::current());

// ---- Guarding a file that is changed in place ----

// Takes non-blocking exclusive locks of both kinds Linux keeps apart on a
// file open for byte access: a whole-file flock lock and an open-file-
// description record lock, which also meets lockf and fcntl holders. Another
// process holding either is error 70. The locks go with the close.
void lock_file(FileTable& files, int number, Caller caller = Caller::current());

// How many openings lock_file has gone on with in this thread although the
// host would not keep one of the two locks on the file (ENOLCK, EOPNOTSUPP,
// EINVAL: a share without a lock service, for one). Such a file is not kept
// from another converter: a caller that looks at the count before and after
// its work can warn that it was done without a lock.
std::uint64_t unlocked_openings();

// True when another process holds a lock of either kind on the host file.
bool locked_elsewhere(const std::string& host_path);

// Puts every change of a byte-access file on stable storage, the stores
// through its mapping included; a failure is the error of a failed write.
void sync_file(FileTable& files, int number, Caller caller = Caller::current());

// False for a byte-access file that lies in memory only (tmpfs, ramfs):
// nothing of it outlives a power cut, and a sync of it does nothing.
bool on_stable_storage(FileTable& files, int number, Caller caller = Caller::current());

// False for a byte-access file the host only let us open for reading: its
// first put fails with the refusal.
bool is_writable(FileTable& files, int number, Caller caller = Caller::current());

FileIdentity file_identity(FileTable& files, int number, Caller caller = Caller::current());

// Dates the open file `number`: its modification time set to `time`, or to
// now where there is none; its access time stays. Through the opening, so
// that a name moved meanwhile dates nothing else. A host that refuses it
// leaves the date as the writes made it.
void date_open_file(FileTable& files, int number, const struct timespec* time, Caller caller = Caller::current());

// The identity of a file open for byte access and its length as its opening
// found them, without asking the host again. For a caller that has held the
// file's lock since: no converter can have changed the file meanwhile, and a
// change by anything else is for a look at the length after the work to find.
FileIdentity identity_at_opening(FileTable& files, int number, Caller caller = Caller::current());

bool host_file_exists(const std::string& host_path);

// True when a host failure (an errno) says that the file system went away
// under the file, as a share does when its connection is lost: the failures
// that are error 71 here.
bool is_lost_file_system(int code);

// Removes a host file; a file that is not there is no failure. The removal
// is not waited for on the disk: after a power cut the file may be back.
void remove_host_file(const std::string& host_path, Caller caller = Caller::current());

// The length in bytes of a file open for byte access, as the host says it
// now. Where it holds every put made through the mapping so far, the close
// need not look again.
std::int64_t file_length(FileTable& files, int number, Caller caller = Caller::current());

}  // namespace jw
