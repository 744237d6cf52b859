// Opening and closing: a device name, a full name found on the host, or a
// host path as it is given; one opening for each mode; the commit of a file
// written under a temporary name.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "system/files_internal.h"
#include "system/run_error.h"

namespace jw {

namespace file_layer {

pid_t owner_in_name(const char* name, const char* prefix) {
    const std::size_t prefix_length = std::strlen(prefix);
    if (std::strncmp(name, prefix, prefix_length) != 0) return 0;
    const char* p = name + prefix_length;
    char* end = nullptr;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '-' || pid <= 0) return 0;
    for (const char* q = end + 1; *q; ++q)
        if (*q < '0' || *q > '9') return 0;
    return end[1] ? static_cast<pid_t>(pid) : 0;
}

int open_retrying(const char* path, int flags, mode_t mode) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

namespace {

// Puts the former contents of a file written in place back: its former
// length, then its former bytes from the start, then on the disk. A write
// that fails stops the rest; it can only fail where the new contents could
// not have reached either (beyond a size limit), so what it leaves is old.
void restore_former(OpenFile& file) {
    struct stat st {};
    const auto size = static_cast<off_t>(file.former.size());
    if (::fstat(file.handle, &st) == 0 && st.st_size != size) {
        int result;
        do result = ::ftruncate(file.handle, size);
        while (result < 0 && errno == EINTR);
    }
    std::size_t done = 0;
    while (done < file.former.size()) {
        ssize_t got = ::pwrite(file.handle, file.former.data() + done, file.former.size() - done,
                               static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    ::fsync(file.handle);
    file.in_place = false;
    file.former.clear();
}

}  // namespace

void release_host_file(OpenFile& file) {
    if (file.handle >= 0 && file.in_place) restore_former(file);
    if (file.handle >= 0) ::close(file.handle);
    file.handle = -1;
    if (!file.temporary_path.empty()) ::unlink(file.temporary_path.c_str());
    file.temporary_path.clear();
}

void write_failed(FileTable& files, int number, int error_number) {
    if (error_number == err::disk_full) {
        auto it = files.open.find(number);
        if (it != files.open.end()) {
            close_window(it->second.window);
            release_host_file(it->second);
            files.open.erase(it);
            if (files.selected == number) files.selected = 0;
        }
    }
    fail(error_number);
}

int write_all(const OpenFile& file, const unsigned char* data, std::size_t n, std::int64_t offset,
              std::size_t& written) {
    written = 0;
    while (written < n) {
        ssize_t got = offset < 0 ? ::write(file.handle, data + written, n - written)
                                 : ::pwrite(file.handle, data + written, n - written,
                                            static_cast<off_t>(offset) + static_cast<off_t>(written));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return transfer_error(file, failure_of(errno));
        if (got == 0) return file.kind == FileKind::disk_file ? err::disk_full : err::device_io_error;
        written += static_cast<std::size_t>(got);
    }
    return 0;
}

// Bytes that went out before a refusal leave the buffer, so that a later
// flush does not write them twice.
int flush_buffer(OpenFile& file) {
    if (file.index == 0) return 0;
    std::size_t written = 0;
    int error_number = write_all(file, file.buffer.data(), file.index, -1, written);
    file.position += written;
    if (written < file.index) std::memmove(file.buffer.data(), file.buffer.data() + written, file.index - written);
    file.index = static_cast<std::uint16_t>(file.index - written);
    return error_number;
}

OpenFile& file_numbered(FileTable& files, int number) {
    if (number < lowest_number || number > highest_number) fail(err::bad_file_number);
    auto it = files.open.find(number);
    if (it == files.open.end()) fail(err::bad_file_number);
    return it->second;
}

OpenFile& selected_file(FileTable& files) { return file_numbered(files, files.selected); }

void sync_directory(const std::string& directory) {
    int dir = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace file_layer

using namespace file_layer;

namespace {

// A file of the given access, or -1 with errno.
// A named pipe is opened without waiting for a writer (a pipe that has none
// then reads as empty); once the opening is known to be no regular file,
// blocking_again makes its reads block again. On a regular file the flag
// does nothing and is left.
int open_existing(const std::string& path, int access) { return open_retrying(path.c_str(), access | O_NONBLOCK); }

void blocking_again(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

constexpr char temporary_prefix[] = ".jwcolor-";

// This machine and this boot, as twelve hexadecimal digits: a temporary's
// name holds them with the process id, so that on a share, where the
// process may run on another machine, a temporary can be told to be one's
// own before a dead process id is taken to mean it was left over.
}  // namespace

const std::string& machine_tag() {
    static const std::string tag = [] {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        std::string seed = host;
        char boot[64] = {};
        if (const int fd = open_retrying("/proc/sys/kernel/random/boot_id", O_RDONLY); fd >= 0) {
            const ssize_t n = ::read(fd, boot, sizeof boot - 1);
            if (n > 0) seed.append(boot, static_cast<std::size_t>(n));
            ::close(fd);
        }
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (const char c : seed) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
        char text[16];
        std::snprintf(text, sizeof text, "%012llx", static_cast<unsigned long long>(h & 0xFFFFFFFFFFFFull));
        return std::string(text);
    }();
    return tag;
}

namespace {

// A name for a temporary file beside the file it will replace: hidden, so
// that no 8.3 name can reach it, and holding this machine's tag and the
// process id: ".jwcolor-TAG-PID-N".
std::string temporary_name(const std::string& directory, unsigned long attempt) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto seed = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20);
    return (directory == "/" ? std::string() : directory) + "/" + temporary_prefix + machine_tag() + "-" +
           std::to_string(getpid()) + "-" + std::to_string((seed + attempt * 7919) % 1000000000UL);
}

// Whether a temporary file of ours in the directory was left over: one of
// this machine whose process no longer exists; one of another machine (or of
// an earlier version, whose names hold no machine) only once it is a day
// old, since its process may be converting on that machine.
bool left_over(int directory, const char* name) {
    if (std::strncmp(name, temporary_prefix, sizeof temporary_prefix - 1) != 0) return false;
    const std::string& tag = machine_tag();
    const char* rest = name + sizeof temporary_prefix - 1;
    if (std::strncmp(rest, tag.c_str(), tag.size()) == 0 && rest[tag.size()] == '-') {
        const std::string own = std::string(temporary_prefix) + (rest + tag.size() + 1);
        const pid_t owner = owner_in_name(own.c_str(), temporary_prefix);
        return owner != 0 && owner != getpid() && ::kill(owner, 0) != 0 && errno == ESRCH;
    }
    // Another machine's: ".jwcolor-" twelve hexadecimal digits, then the
    // process and a number; an earlier version's: the process and a number.
    bool foreign = std::strlen(rest) > 13 && rest[12] == '-';
    for (int i = 0; foreign && i < 12; ++i) foreign = std::isxdigit(static_cast<unsigned char>(rest[i])) != 0;
    const std::string other = foreign ? std::string(temporary_prefix) + (rest + 13) : std::string(name);
    if (owner_in_name(other.c_str(), temporary_prefix) == 0) return false;
    struct stat st {};
    if (::fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::time(nullptr) - st.st_mtime > 24 * 60 * 60;
}

// Removes the temporary files left over in directory (a save that was
// killed before its rename). Each directory is swept once in a process.
void remove_stale_temporaries(const std::string& directory) {
    static std::set<std::string> swept;
    if (!swept.insert(directory).second) return;
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir))
        if (left_over(::dirfd(dir), entry->d_name)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
    ::closedir(dir);
}

// A new empty file in directory for writing that will replace or become the
// target at the commit; -1 with errno when the directory refuses it. Where
// the file system has it, the file has no name until the commit, so that a
// killed save leaves nothing behind; elsewhere it is a named temporary.
int make_temporary(const std::string& directory, OpenFile& file) {
    remove_stale_temporaries(directory);
#ifdef O_TMPFILE
    int fd = open_retrying(directory.c_str(), O_TMPFILE | O_WRONLY, 0666);
    if (fd >= 0) {
        file.unnamed_temporary = true;
        return fd;
    }
    // EOPNOTSUPP, EISDIR or EINVAL: the file system or the host has none;
    // anything else is the directory's refusal, which a named file meets too.
#endif
    for (unsigned long attempt = 0; attempt < 32; ++attempt) {
        std::string candidate = temporary_name(directory, attempt);
        int named = open_retrying(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (named >= 0) {
            file.temporary_path = candidate;
            return named;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Gives an unnamed temporary file a temporary name in directory; 0 or errno.
int name_temporary(OpenFile& file, const std::string& directory) {
    const std::string self = "/proc/self/fd/" + std::to_string(file.handle);
    for (unsigned long attempt = 0; attempt < 32; ++attempt) {
        std::string candidate = temporary_name(directory, attempt);
        int result = ::linkat(file.handle, "", AT_FDCWD, candidate.c_str(), AT_EMPTY_PATH);
        if (result < 0 && (errno == ENOENT || errno == EPERM))
            result = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW);
        if (result == 0) {
            file.temporary_path = candidate;
            file.unnamed_temporary = false;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Puts a written disk file on the disk and, when it was written under a
// temporary name, in place of the former file; 0 or the error number. A file
// written over its former contents is cut to its new length only now, after
// its last byte; until the commit ends, the close writes the former back.
int commit(OpenFile& file) {
    int result;
    if (file.in_place) {
        const off_t end = ::lseek(file.handle, 0, SEEK_CUR);
        if (end < 0) return transfer_error(file, failure_of(errno));
        do result = ::ftruncate(file.handle, end);
        while (result < 0 && errno == EINTR);
        if (result < 0) return transfer_error(file, failure_of(errno));
    }
    do result = ::fsync(file.handle);
    while (result < 0 && errno == EINTR);
    if (result < 0) return transfer_error(file, failure_of(errno));
    if (file.in_place) {
        file.in_place = false;
        file.former.clear();
        return 0;
    }
    if (file.unnamed_temporary)
        if (int code = name_temporary(file, host_directory_of(file.host_path))) return transfer_error(file, failure_of(code));
    if (file.temporary_path.empty()) return 0;
    if (::rename(file.temporary_path.c_str(), file.host_path.c_str()) < 0)
        return transfer_error(file, failure_of(errno));
    file.temporary_path.clear();
    sync_directory(host_directory_of(file.host_path));
    return 0;
}

}  // namespace

// Closes one file that has left the table: flushes and commits a file open
// for writing, and tells whether puts through the mapping were lost. The
// host file is closed and a temporary file removed in every case; the answer
// is 0 or the error number.
int file_layer::close_file(OpenFile& file) {
    // A put through the mapping into the last page, beyond the end of a file
    // that another process has cut short since, is dropped by the host
    // without a fault. Such bytes are gone: say so at the close rather than
    // end as if they had been written. A look at the length made after the
    // last such put (file_length) has answered this already.
    struct stat st {};
    const bool lost = file.mapped_put_end > file.put_end_seen && ::fstat(file.handle, &st) == 0 &&
                      static_cast<std::uint64_t>(st.st_size) < file.mapped_put_end;
    close_window(file.window);
    int error_number = 0;
    if (file.mode == FileMode::writing && file.kind == FileKind::disk_file) {
        error_number = flush_buffer(file);
        if (error_number == 0) error_number = commit(file);
    }
    release_host_file(file);
    if (error_number == 0 && lost) error_number = err::path_access_error;
    return error_number;
}

namespace {


// Opens a device name; the number checks have been made.
OpenFile open_device(FileTable& files, const Text& name, const char* device, FileMode mode) {
    std::string which = device;
    if (which == "PIPE" || which == "COM1" || which == "COM2") fail(err::device_unavailable);  // no such host port
    if (which != "KYBD" || mode != FileMode::reading) fail(err::bad_file_mode);
    if (!files.keyboard) fail(err::device_io_error);
    OpenFile file;
    file.mode = mode;
    file.full_name = name;
    file.kind = FileKind::keyboard;
    return file;
}

// A host file about to be opened: where it lies, and what is there. Once
// `looked`, `exists` and `st` are what a stat of the path said, or
// `stat_error` its failure other than ENOENT. `opened` is the file already
// open for reading and writing, when it could be opened so at once.
struct Target {
    HostPath where;
    bool looked = false;
    bool exists = false;
    int stat_error = 0;
    struct stat st {};
    int opened = -1;
};

// The target at a place found for an MS-DOS name, with what finding it saw.
Target target_of(const HostPath& found) {
    Target target{found};
    if (found.looked) {
        target.looked = target.exists = true;
        target.st = found.st;
    }
    return target;
}

// An existing file for byte access is opened for reading and writing before
// anything is looked at: where that succeeds, there is nothing a look would
// refuse (a directory cannot be opened so). Where it fails, the target is
// looked at as for any other opening, which finds the error to report.
bool opened_at_once(Target& target, FileMode mode, bool create_missing, bool read_only) {
    if (mode != FileMode::byte_access || create_missing || read_only || target.where.path.empty()) return false;
    target.opened = open_existing(target.where.path, O_RDWR);
    if (target.opened < 0) return false;
    target.where.exists = target.where.directory_exists = true;
    target.looked = target.exists = true;
    return true;
}

// Looks at what is at the target's path, once.
void look_at(Target& target) {
    if (target.looked) return;
    target.looked = true;
    if (!target.where.exists) return;
    if (::stat(target.where.path.c_str(), &target.st) == 0)
        target.exists = true;
    else if (errno != ENOENT)
        target.stat_error = errno;
}

// A new empty file at the target's path, which did not exist.
void create_new(const Target& target, FileMode mode) {
    if (target.where.path.empty()) fail(create_error(mode, HostFailure::other));
    int created = open_retrying(target.where.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (created < 0) fail(create_error(mode, failure_of(errno)));
    ::close(created);
}

void open_for_reading(OpenFile& file, const Target& target) {
    if (!target.exists) fail(err::file_not_found);
    file.handle = open_existing(target.where.path, O_RDONLY);
    if (file.handle < 0) fail(open_error(FileMode::reading, failure_of(errno)));
}

// Opens an existing file to be written over from its start, keeping its
// contents in memory to write back if the new ones do not reach the disk
// whole; false with errno when it cannot be read and written.
bool open_in_place(OpenFile& file) {
    const int fd = open_existing(file.host_path, O_RDWR);
    if (fd < 0) return false;
    std::string former;
    char block[4096];
    for (;;) {
        ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (got == 0) break;
        former.append(block, static_cast<std::size_t>(got));
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    file.handle = fd;
    file.in_place = true;
    file.former = std::move(former);
    return true;
}

// The lines go to a new file beside the target that replaces it at the
// close, so that a failure never leaves it empty or half written. When the
// directory takes no new file, they are written over the former file from its
// start, which is cut to the new length only after the last byte, and which
// gets its former contents back on any failure; when the file cannot be read
// and written either, the open fails with the directory's refusal. A file
// that is no regular file (a device, a pipe) is written as it is.
void open_for_writing(OpenFile& file, const Target& target) {
    const FileMode mode = FileMode::writing;
    const HostPath& where = target.where;
    if (target.exists && !S_ISREG(target.st.st_mode)) {
        file.handle = open_existing(where.path, O_WRONLY);
        if (file.handle < 0) fail(open_error(mode, failure_of(errno)));
        return;
    }
    if (!target.exists) {
        if (where.path.empty()) fail(create_error(mode, HostFailure::other));
        file.handle = make_temporary(where.directory, file);
        if (file.handle < 0) fail(create_error(mode, failure_of(errno)));
        return;
    }
    // The file must be writable itself.
    int in_place = open_existing(where.path, O_WRONLY);
    if (in_place < 0) fail(open_error(mode, failure_of(errno)));
    ::close(in_place);
    char resolved[PATH_MAX];
    file.host_path = ::realpath(where.path.c_str(), resolved) ? std::string(resolved) : where.path;
    file.handle = make_temporary(host_directory_of(file.host_path), file);
    if (file.handle < 0) {
        const int refusal = errno;
        if (!open_in_place(file)) fail(create_error(mode, failure_of(refusal)));
        return;
    }
    ::fchmod(file.handle, target.st.st_mode & 07777);
    if (::fchown(file.handle, target.st.st_uid, target.st.st_gid) < 0) {
        // An owner that cannot be kept leaves the file ours.
    }
}

// Read and write; when refused, write only; then read only. With
// `read_only`, read only at once, and a put fails as if writing had been
// refused.
void open_for_byte_access(OpenFile& file, const Target& target, bool create_missing, bool read_only) {
    const FileMode mode = FileMode::byte_access;
    if (!target.exists) {
        if (!create_missing) fail(err::file_not_found);
        create_new(target, mode);
    }
    int granted = O_RDONLY;
    int refusal = 0;
    if (target.opened >= 0) {
        file.handle = target.opened;
        granted = O_RDWR;
    }
    for (int access : {O_RDWR, O_WRONLY, O_RDONLY}) {
        if (file.handle >= 0) break;
        if (read_only && access != O_RDONLY) {
            refusal = EACCES;
            continue;
        }
        granted = access;
        file.handle = open_existing(target.where.path, access);
        if (file.handle >= 0) break;
        if (!is_access_refusal(failure_of(errno))) break;
        if (access == O_WRONLY) refusal = errno;
    }
    if (file.handle >= 0 && granted == O_RDONLY) file.write_refused_errno = refusal;
    if (file.handle < 0) fail(open_error(mode, failure_of(errno)));
    struct stat st {};
    if (::fstat(file.handle, &st) != 0) {
        file.window = FileWindow{};
        return;
    }
    file.opened = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size)};
    file.opened_known = true;
    prepare_window(file.window, file.handle, st, granted);
}

// Opens the host file at a place found for it; the number checks have been made.
OpenFile open_host_target(const Text& full_name, Target target, FileMode mode, bool create_missing,
                          bool read_only = false) {
    const HostPath& where = target.where;
    if (!where.directory_exists) fail(err::path_not_found);
    OpenFile file;
    file.mode = mode;
    file.full_name = full_name;
    file.host_path = where.path;

    look_at(target);
    if (target.stat_error != 0) fail(open_error(mode, failure_of(target.stat_error)));
    if (target.exists && S_ISDIR(target.st.st_mode)) fail(open_error(mode, HostFailure::refused));

    struct Guard {
        OpenFile& f;
        bool keep = false;
        ~Guard() {
            if (!keep) release_host_file(f);
        }
    } guard{file};

    switch (mode) {
        case FileMode::reading: open_for_reading(file, target); break;
        case FileMode::writing: open_for_writing(file, target); break;
        case FileMode::byte_access: open_for_byte_access(file, target, create_missing, read_only); break;
    }

    // A mapped window, a temporary of our own and a file written in place
    // are regular files: what is opened needs no second look.
    const bool regular = (mode == FileMode::byte_access && file.window.mappable) ||
                         (mode == FileMode::writing && (file.in_place || file.unnamed_temporary ||
                                                        !file.temporary_path.empty()));
    struct stat opened {};
    if (regular) {
    } else if (::fstat(file.handle, &opened) != 0) {
        blocking_again(file.handle);
    } else if (!S_ISREG(opened.st_mode)) {
        blocking_again(file.handle);
        if (S_ISCHR(opened.st_mode) || S_ISFIFO(opened.st_mode)) {
            // Bytes pass to and from a character device one at a time, as
            // they come; there is no line discipline of ours to switch off.
            file.kind = FileKind::character_device;
        } else if (S_ISDIR(opened.st_mode)) {
            fail(open_error(mode, HostFailure::refused));
        }
    }
    guard.keep = true;
    return file;
}

void check_number(const FileTable& files, int number) {
    if (number < lowest_number || number > highest_number) fail(err::bad_file_number);
    if (files.open.count(number)) fail(err::file_already_open);
}

// A file may be written under one number at a time.
void check_not_open_elsewhere(const FileTable& files, const Text& full_name, FileMode mode) {
    if (mode != FileMode::writing) return;
    for (const auto& [other, file] : files.open)
        if (file.full_name == full_name) fail(err::file_already_open);
}

// Where a Linux path lies, as find_host_path tells it for an MS-DOS name,
// and what is there. A path that can be looked at lies in a directory that
// exists; only one that cannot sends us to look at its directory.
Target host_target(const std::string& host_path, FileMode mode, bool create_missing, bool read_only = false) {
    Target target;
    HostPath& where = target.where;
    where.path = host_path;
    where.directory = host_directory_of(host_path);
    if (opened_at_once(target, mode, create_missing, read_only)) return target;
    target.looked = true;
    if (::stat(host_path.c_str(), &target.st) == 0) {
        where.exists = target.exists = true;
        return target;
    }
    where.exists = errno != ENOENT;
    if (where.exists) target.stat_error = errno;
    struct stat st {};
    where.directory_exists = ::stat(where.directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return target;
}

void enter(FileTable& files, OpenFile file, int number) {
    file.number = number;
    file.fill = file.index = 0;
    file.position = 0;
    file.more_data = true;
    files.open.emplace(number, std::move(file));
}

}  // namespace

void open_file(FileTable& files, const Text& name, int number, FileMode mode, bool create_missing,
               Caller caller) {
    const CallerScope scope(caller);
    if (name.empty()) fail(err::bad_file_number);
    const char* device = device_of(name);
    Text full_name = device ? name : complete_name(files.drives, name);
    check_number(files, number);
    if (device) {
        enter(files, open_device(files, name, device, mode), number);
        return;
    }
    check_not_open_elsewhere(files, full_name, mode);
    auto found = find_host_path(files.drives, full_name);
    if (!found) fail(full_name.size() >= 2 && full_name[1] == ':' ? 68 : 64);
    Target target = target_of(*found);
    if (found->exists && found->directory_exists) opened_at_once(target, mode, create_missing, false);
    enter(files, open_host_target(full_name, std::move(target), mode, create_missing), number);
}

void open_host_file(FileTable& files, const std::string& host_path, int number, FileMode mode, bool create_missing) {
    if (host_path.empty()) fail(err::bad_file_number);
    check_number(files, number);
    check_not_open_elsewhere(files, host_path, mode);
    enter(files, open_host_target(host_path, host_target(host_path, mode, create_missing), mode, create_missing), number);
}

void open_byte_reading(FileTable& files, const Text& name, int number, Caller caller) {
    const CallerScope scope(caller);
    if (name.empty()) fail(err::bad_file_number);
    if (device_of(name)) {
        // A device has no byte access to look through: the error of the
        // ordinary open.
        open_file(files, name, number, FileMode::byte_access, false, caller);
        return;
    }
    const Text full_name = complete_name(files.drives, name);
    check_number(files, number);
    auto found = find_host_path(files.drives, full_name);
    if (!found) fail(full_name.size() >= 2 && full_name[1] == ':' ? 68 : 64);
    Target target = target_of(*found);
    enter(files, open_host_target(full_name, std::move(target), FileMode::byte_access, false, true), number);
}

void open_host_byte_reading(FileTable& files, const std::string& host_path, int number) {
    if (host_path.empty()) fail(err::bad_file_number);
    check_number(files, number);
    enter(files, open_host_target(host_path, host_target(host_path, FileMode::byte_access, false, true), FileMode::byte_access, false, true),
          number);
}

// A file about to be written under number, to be named host_path once it
// is whole: the checks of the number and of the name, and its entry.
OpenFile file_to_write(FileTable& files, const std::string& host_path, int number) {
    check_number(files, number);
    check_not_open_elsewhere(files, host_path, FileMode::writing);
    OpenFile file;
    file.mode = FileMode::writing;
    file.full_name = host_path;
    file.host_path = host_path;
    return file;
}

void close_file(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    file_numbered(files, number);
    if (files.selected == number) files.selected = 0;
    auto node = files.open.extract(number);
    if (const int error_number = close_file(node.mapped())) fail(error_number);
}

void discard_file(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    file_numbered(files, number);
    if (files.selected == number) files.selected = 0;
    auto node = files.open.extract(number);
    close_window(node.mapped().window);
    release_host_file(node.mapped());
}

const std::string& host_path_of(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    return file_numbered(files, number).host_path;
}

void close_all_files(FileTable& files, Caller caller) {
    const CallerScope scope(caller);
    files.selected = 0;
    int first_error = 0;
    while (!files.open.empty()) {
        auto node = files.open.extract(files.open.begin());
        const int error_number = close_file(node.mapped());
        if (first_error == 0) first_error = error_number;
    }
    if (first_error != 0) fail(first_error);
}

}  // namespace jw
