// Guarding a file that is changed in place: its locks, its identity, its
// changes put on stable storage, and the removal of a file beside it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "system/run_error.h"
#include "system/files_internal.h"

namespace jw {

using namespace file_layer;

namespace {

// The openings lock_file went on with although the host gave it no lock of
// a kind it asked for; a count per thread, as each run of the command line
// converts its drawings on one thread.
thread_local std::uint64_t openings_without_lock = 0;

// The host keeps no locks of the kind on this file system (a share without
// a lock service, a FUSE file system that does not pass them on), rather
// than a holder refusing it.
bool locks_not_kept(int code) { return code == ENOLCK || code == EOPNOTSUPP || code == EINVAL || code == ENOSYS; }

struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;   // to the end, however far the file grows
    return lock;
}

}  // namespace

void lock_file(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = file_numbered(files, number);
    if (file.mode != FileMode::byte_access) fail(err::bad_file_mode);
    if (file.kind != FileKind::disk_file) return;
    int result;
    do result = ::flock(file.handle, LOCK_EX | LOCK_NB);
    while (result < 0 && errno == EINTR);
    bool without_lock = false;
    if (result < 0) {
        if (!locks_not_kept(errno)) fail(err::write_protected);
        without_lock = true;
    }
    // A record lock needs write access for its exclusive kind; a file opened
    // only for reading (the host refused writing, or it was opened to look)
    // takes the shared kind, which still meets every writer's.
    struct flock lock = whole_file(file.write_refused_errno != 0 ? F_RDLCK : F_WRLCK);
    do result = ::fcntl(file.handle, F_OFD_SETLK, &lock);
    while (result < 0 && errno == EINTR);
    if (result < 0) {
        if (errno == EAGAIN || errno == EACCES) fail(err::write_protected);
        without_lock = true;
    }
    // The work goes on: a file system that keeps no locks cannot be helped,
    // but whoever converts through this opening may say so.
    if (without_lock) ++openings_without_lock;
}

std::uint64_t unlocked_openings() { return openings_without_lock; }

bool locked_elsewhere(const std::string& host_path) {
    const int fd = open_retrying(host_path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) < 0 && errno == EWOULDBLOCK) held = true;
    struct flock lock = whole_file(F_WRLCK);
    if (!held && ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK) held = true;
    ::close(fd);   // gives back the flock lock taken to ask
    return held;
}

void sync_file(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = file_numbered(files, number);
    if (file.kind != FileKind::disk_file) return;
    // One fdatasync: on Linux it writes back the pages the stores through a
    // shared mapping dirtied as well, so an msync of the window first would
    // do the same work twice.
    int result;
    do result = ::fdatasync(file.handle);
    while (result < 0 && errno == EINTR);
    if (result < 0) write_failed(files, number, transfer_error(file, failure_of(errno)));
}

bool on_stable_storage(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    return !file_numbered(files, number).window.volatile_storage;
}

bool is_writable(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    return file_numbered(files, number).write_refused_errno == 0;
}

FileIdentity file_identity(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = file_numbered(files, number);
    struct stat st {};
    if (::fstat(file.handle, &st) < 0) fail(transfer_error(file, failure_of(errno)));
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size)};
}

void date_open_file(FileTable& files, int number, const struct timespec* time, Caller caller) {
    const CallerScope scope(caller);
    const struct timespec times[2] = {{0, UTIME_OMIT}, time != nullptr ? *time : timespec{0, UTIME_NOW}};
    ::futimens(file_numbered(files, number).handle, times);
}

FileIdentity identity_at_opening(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = file_numbered(files, number);
    if (file.mode != FileMode::byte_access) fail(err::bad_file_mode);
    return file.opened_known ? file.opened : file_identity(files, number);
}

bool host_file_exists(const std::string& host_path) {
    struct stat st {};
    return ::lstat(host_path.c_str(), &st) == 0;
}

void remove_host_file(const std::string& host_path, Caller caller) {
    const CallerScope scope(caller);
    if (::unlink(host_path.c_str()) < 0) {
        if (errno == ENOENT) return;
        fail(failure_of(errno) == HostFailure::conflict ? err::write_protected : err::path_access_error);
    }
}

}  // namespace jw
