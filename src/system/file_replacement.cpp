/*
 * Gathers bytes in a temporary in the target's own directory, then links or renames it to the
 * target's path. The constructor, write and commit share fd_ and named_: fd_ goes back to -1 when
 * commit closes it, and named_ is true while the temporary has a name. The destructor cleans up by
 * these two alone, so each step must keep them true. Every write has to come before commit.
 */
#include "system/file_replacement.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "platform/host_files.h"
#include "system/host_errors.h"
#include "system/run_error.h"

namespace jw {

namespace {

// The new name on the disk too, as far as the host lets a directory be synced.
void sync_directory_of(const std::string& path) {
    const int fd = ::open(host_directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

FileReplacement::FileReplacement(const std::string& path, mode_t mode, Durability durability)
    : path_(path), durability_(durability) {
    const std::string dir = host_directory_of(path);
    temporary_ = host_path_in(dir, "." + host_file_name(path) + "." + std::to_string(::getpid()) + ".tmp");
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // These errors mean that O_TMPFILE itself is not supported here; any other, such as a full
    // disk, is raised below without trying a named file.
    if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        named_ = fd_ >= 0;
    }
    if (fd_ < 0) raise_error(host_create_error(errno, FileMode::writing));
}

FileReplacement::~FileReplacement() {
    if (fd_ >= 0) ::close(fd_);
    if (named_) ::unlink(temporary_.c_str());
}

void FileReplacement::write(const char* data, std::size_t n) {
    const Part part{data, n};
    write(&part, 1);
}

void FileReplacement::write(const Part* parts, std::size_t count) {
    std::vector<iovec> left;
    left.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        if (parts[i].size > 0) left.push_back({const_cast<char*>(parts[i].data), parts[i].size});
    std::size_t at = 0;
    while (at < left.size()) {
        const ssize_t written =
            ::writev(fd_, left.data() + at, static_cast<int>(std::min<std::size_t>(left.size() - at, IOV_MAX)));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) raise_error(host_transfer_error(errno));
        // The host may take fewer bytes than offered. With parts of 10 and 20 bytes and 15
        // written, the first is passed, done falls to 5, and the second goes on from its byte 5
        // with 15 left.
        auto done = static_cast<std::size_t>(written);
        while (at < left.size() && done >= left[at].iov_len) done -= left[at++].iov_len;
        if (done > 0) {
            left[at].iov_base = static_cast<char*>(left[at].iov_base) + done;
            left[at].iov_len -= done;
        }
    }
}

void FileReplacement::commit() {
    if (durability_ == Durability::synced && ::fsync(fd_) != 0) raise_error(host_transfer_error(errno));
    if (!named_) {
        // This entry is a symbolic link to the open file, so linkat needs AT_SYMLINK_FOLLOW to
        // name the file and not the link.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        // A target not yet there takes the name at once; one that replaces
        // another goes through the temporary name and a rename.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            // fd_ becomes -1 before the result is known, so that the destructor does not close the
            // descriptor a second time after a failure.
            if (::close(std::exchange(fd_, -1)) != 0) {
                const int error = errno;
                ::unlink(path_.c_str());
                raise_error(host_transfer_error(error));
            }
            if (durability_ == Durability::synced) sync_directory_of(path_);
            return;
        }
        if (errno != EEXIST) raise_error(host_create_error(errno, FileMode::writing));
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) != 0)
            raise_error(host_create_error(errno, FileMode::writing));
        // From here a failed close or rename leaves a name behind, which the destructor then
        // removes.
        named_ = true;
    }
    if (::close(std::exchange(fd_, -1)) != 0) raise_error(host_transfer_error(errno));
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) raise_error(host_create_error(errno, FileMode::writing));
    named_ = false;
    if (durability_ == Durability::synced) sync_directory_of(path_);
}

}  // namespace jw
