#include "system/journal_files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "system/files_internal.h"

namespace jw {

using namespace file_layer;

namespace {

constexpr char mark_attribute[] = "user.jwcolor.journal";

int write_error(int code) {
    OpenFile file;
    file.mode = FileMode::writing;
    return transfer_error(file, failure_of(code));
}

bool no_attributes(int code) { return code == ENOTSUP || code == EOPNOTSUPP || code == ENOSYS; }

}  // namespace

HeldFile::~HeldFile() {
    if (handle >= 0) ::close(handle);
}

Creation create_held_file(HeldFile& file, const std::string& path) {
    const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return errno == EEXIST ? Creation::taken : Creation::refused;
    // Made by us, so only a look of another run of ours can hold it yet: the
    // shared lock of that look lasts while the look reads it, and the
    // writer's lock waits for it to go. A journal its writer did not hold
    // would pass for an interrupted one, and one that never began could be
    // removed under its writer. A file system without locks still gets the
    // journal, found by its name.
    int locked;
    do locked = ::flock(fd, LOCK_EX);
    while (locked < 0 && errno == EINTR);
    // The mode asked for is cut by the umask only; an inherited ACL could
    // still widen it, so it is set once more.
    ::fchmod(fd, 0600);
    file.handle = fd;
    file.path = path;
    file.length = 0;
    return Creation::made;
}

void append_held(HeldFile& file, const unsigned char* bytes, std::size_t n, Caller caller) {
    const CallerScope scope(caller);
    for (std::size_t done = 0; done < n;) {
        const ssize_t put = ::pwrite(file.handle, bytes + done, n - done, static_cast<off_t>(file.length));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail(write_error(put < 0 ? errno : ENOSPC));
        done += static_cast<std::size_t>(put);
        file.length += static_cast<std::uint64_t>(put);
    }
}

void sync_held(HeldFile& file, bool name, Caller caller) {
    const CallerScope scope(caller);
    int result;
    do result = ::fdatasync(file.handle);
    while (result < 0 && errno == EINTR);
    if (result < 0) fail(write_error(errno));
    if (name) sync_directory(host_directory_of(file.path));
}

void remove_held_file(HeldFile& file) {
    if (file.handle < 0) return;
    ::unlink(file.path.c_str());
    ::close(file.handle);
    file.handle = -1;
}

FoundFile look_at_file(const std::string& path, std::size_t most_bytes) {
    FoundFile found;
    struct stat st {};
    if (::lstat(path.c_str(), &st) < 0) return found;
    found.exists = true;
    found.owner = st.st_uid;
    found.mode = st.st_mode;
    found.size = static_cast<std::uint64_t>(st.st_size);
    if (!S_ISREG(st.st_mode)) return found;
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        found.unreadable = errno != ENOENT;
        found.exists = errno != ENOENT;
        return found;
    }
    // A shared lock meets the writer's exclusive one; ours goes with the close.
    const bool live = ::flock(fd, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK;
    // Looked at after the lock: its writer removes it before letting it go,
    // so one that is free and has lost its name since it was opened is gone,
    // its conversion ended.
    struct stat opened {};
    const bool looked = ::fstat(fd, &opened) == 0;
    if (looked && !live && opened.st_nlink == 0) {
        ::close(fd);
        return FoundFile{};
    }
    if (!looked || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return found;
    }
    found.live = live;
    found.regular = true;
    found.owner = opened.st_uid;
    found.mode = opened.st_mode;
    found.size = static_cast<std::uint64_t>(opened.st_size);
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(found.size, most_bytes));
    found.bytes.resize(wanted);
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t n = ::pread(fd, found.bytes.data() + got, wanted - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    found.bytes.resize(got);
    found.whole = got == found.size;
    ::close(fd);
    return found;
}

bool name_taken(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool marks_kept(FileTable& files, int number) {
    const OpenFile& file = file_numbered(files, number);
    char value[1];
    const ssize_t n = ::fgetxattr(file.handle, mark_attribute, value, 0);
    return n >= 0 || !no_attributes(errno);
}

namespace {

std::optional<Mark> mark_of(const char* value, ssize_t n) {
    // The id, then the journal's path, or '@', the place's checksum and the
    // journal's name: anything else is no mark of ours.
    if (n < 17 || (value[16] != '/' && (value[16] != '@' || n < 17 + 8 + 2))) return std::nullopt;
    Mark mark;
    std::memcpy(mark.id.data(), value, 16);
    if (value[16] == '@') {
        for (int i = 7; i >= 0; --i) mark.place = (mark.place << 8) | static_cast<unsigned char>(value[17 + i]);
        mark.journal.assign(value + 25, static_cast<std::size_t>(n) - 25);
        if (mark.place == 0 || mark.journal.find('/') != std::string::npos) return std::nullopt;
    } else {
        mark.journal.assign(value + 16, static_cast<std::size_t>(n) - 16);
    }
    if (mark.journal.find('\0') != std::string::npos) return std::nullopt;
    return mark;
}

constexpr std::size_t most_mark = 4096 + 40;

}  // namespace

std::optional<Mark> read_mark(FileTable& files, int number, bool* kept) {
    const OpenFile& file = file_numbered(files, number);
    char value[most_mark];
    const ssize_t n = ::fgetxattr(file.handle, mark_attribute, value, sizeof value);
    if (kept) *kept = n >= 0 || !no_attributes(errno);
    return mark_of(value, n);
}

std::optional<Mark> read_mark_at(const std::string& path, bool* kept) {
    char value[most_mark];
    const ssize_t n = ::getxattr(path.c_str(), mark_attribute, value, sizeof value);
    if (kept) *kept = n >= 0 || !no_attributes(errno);
    return mark_of(value, n);
}

bool marks_kept_at(const std::string& path) {
    char value[1];
    return ::getxattr(path.c_str(), mark_attribute, value, 0) >= 0 || !no_attributes(errno);
}

bool set_mark(FileTable& files, int number, const Mark& mark) {
    const OpenFile& file = file_numbered(files, number);
    std::string value(reinterpret_cast<const char*>(mark.id.data()), mark.id.size());
    if (mark.place != 0) {
        value += '@';
        for (int i = 0; i < 8; ++i) value += static_cast<char>((mark.place >> (8 * i)) & 0xFF);
    }
    value += mark.journal;
    return ::fsetxattr(file.handle, mark_attribute, value.data(), value.size(), 0) == 0;
}

void remove_mark(FileTable& files, int number) {
    const OpenFile& file = file_numbered(files, number);
    ::fremovexattr(file.handle, mark_attribute);
}

std::array<unsigned char, 16> new_conversion_id() {
    std::array<unsigned char, 16> id{};
    std::size_t got = 0;
    while (got < id.size()) {
        const ssize_t n = ::getrandom(id.data() + got, id.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < id.size()) {
        // No randomness from the host: the time and the process still tell
        // this conversion from any other of this drawing.
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::uint64_t parts[2] = {static_cast<std::uint64_t>(now.tv_sec) ^ (static_cast<std::uint64_t>(::getpid()) << 40),
                                        static_cast<std::uint64_t>(now.tv_nsec) ^ reinterpret_cast<std::uintptr_t>(&id)};
        std::memcpy(id.data(), parts, sizeof parts);
    }
    return id;
}

void sync_marks_with(HeldFile& file) {
    struct statfs fs {};
    if (::fstatfs(file.handle, &fs) == 0 &&
        (fs.f_type == EXT4_SUPER_MAGIC || fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC))
        return;
    ::syncfs(file.handle);
}

std::string real_host_path(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string resolved = real;
    std::free(real);
    return resolved;
}

std::string real_path_of(FileTable& files, int number, const NamedEntry& entry) {
    const OpenFile& file = file_numbered(files, number);
    // The directory's real path, kept for the next drawing of the same
    // directory; the name itself is the file's when it is no symbolic link
    // (the entry under it is the file that was opened).
    static std::string directory_given;
    static std::string directory_real;
    const std::string directory = host_directory_of(file.host_path);
    const FileIdentity opened = file.opened_known ? file.opened : file_identity(files, number);
    if (entry.inode == 0 || entry.inode != opened.inode || entry.device != opened.device) {
        struct stat named {};
        if (::lstat(file.host_path.c_str(), &named) != 0 || S_ISLNK(named.st_mode) ||
            static_cast<std::uint64_t>(named.st_ino) != opened.inode ||
            static_cast<std::uint64_t>(named.st_dev) != opened.device)
            return real_host_path(file.host_path);
    }
    if (directory != directory_given || directory_real.empty()) {
        directory_real = real_host_path(directory);
        directory_given = directory_real.empty() || directory_real[0] != '/' ? "" : directory;
        if (directory_given.empty()) return real_host_path(file.host_path);
    }
    return host_path_in(directory_real, host_file_name(file.host_path));
}

uid_t running_user() { return ::geteuid(); }

std::string user_name(uid_t user) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(user, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->pw_name;
    return std::to_string(user);
}

}  // namespace jw
