#include "system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>

#include "system/run_error.h"

namespace jw {

namespace {

constexpr std::size_t max_full_name = 129;
constexpr int lowest_number = 1;
constexpr int highest_number = 255;

// ---------------------------------------------------------------------------
// Host failures and the error numbers they become.
//
// Every errno that an open, a creation, a read, a write, a cut, an fsync or a
// rename can give is sorted into one kind here; the kind, with the call and
// the file's mode, decides the error number (open_error, create_error,
// transfer_error below).
//
//   errno                                   kind            open r/w/b   create w/b  transfer
//   ENOENT                                  missing         53/(create)  76          75
//   ENOTDIR, ELOOP                          no_directory    76           76          75
//   EACCES, EPERM, EISDIR                   refused         75           75          75
//   EROFS, ETXTBSY, EBUSY, EAGAIN,
//   EDEADLK, ENOLCK                         conflict        70           70          70
//   ENOSPC, EDQUOT, EFBIG, EMLINK           full            53/67/75     67          61
//   EIO                                     device_error    57           57          57
//   ESPIPE, EOVERFLOW                       bad_position    53/67/75     67/75       63 (byte access)
//   EMFILE, ENFILE, ENOMEM and the rest     other           53/67/75     67/75       75
//
// On a host character device every failed or shortened transfer is 57, but
// for a position the device refuses in byte access (63).
// ---------------------------------------------------------------------------
enum class HostFailure { missing, no_directory, refused, conflict, full, device_error, bad_position, other };

struct ErrnoKind {
    int code;
    HostFailure kind;
};

constexpr ErrnoKind errno_kinds[] = {
    {ENOENT, HostFailure::missing},        {ENOTDIR, HostFailure::no_directory},
    {ELOOP, HostFailure::no_directory},    {EACCES, HostFailure::refused},
    {EPERM, HostFailure::refused},         {EISDIR, HostFailure::refused},
    {EROFS, HostFailure::conflict},        {ETXTBSY, HostFailure::conflict},
    {EBUSY, HostFailure::conflict},        {EAGAIN, HostFailure::conflict},
    {EWOULDBLOCK, HostFailure::conflict},  {EDEADLK, HostFailure::conflict},
    {ENOLCK, HostFailure::conflict},       {ENOSPC, HostFailure::full},
    {EDQUOT, HostFailure::full},           {EFBIG, HostFailure::full},
    {EMLINK, HostFailure::full},           {EIO, HostFailure::device_error},
    {ESPIPE, HostFailure::bad_position},   {EOVERFLOW, HostFailure::bad_position},
    {EMFILE, HostFailure::other},          {ENFILE, HostFailure::other},
    {ENOMEM, HostFailure::other},
};

HostFailure failure_of(int code) {
    for (const auto& entry : errno_kinds)
        if (entry.code == code) return entry.kind;
    return HostFailure::other;
}

// The open of an existing file (or of a missing one for reading).
int open_error(FileMode mode, HostFailure failure) {
    switch (failure) {
        case HostFailure::no_directory: return 76;
        case HostFailure::refused: return 75;
        case HostFailure::conflict: return 70;
        case HostFailure::device_error: return 57;
        default: break;
    }
    switch (mode) {
        case FileMode::reading: return 53;
        case FileMode::writing: return 67;
        case FileMode::byte_access: return 75;
    }
    return 75;
}

// The creation of a file that does not exist yet.
int create_error(FileMode mode, HostFailure failure) {
    switch (failure) {
        case HostFailure::missing:
        case HostFailure::no_directory: return 76;
        case HostFailure::refused: return 75;
        case HostFailure::conflict: return 70;
        case HostFailure::full: return 67;  // no room for another entry
        case HostFailure::device_error: return 57;
        default: break;
    }
    return mode == FileMode::writing ? 67 : 75;
}

// A read, write, cut, fsync or rename of an open file.
int transfer_error(const OpenFile& file, HostFailure failure) {
    if (failure == HostFailure::bad_position && file.mode == FileMode::byte_access) return 63;
    if (file.kind != FileKind::disk_file) return 57;
    switch (failure) {
        case HostFailure::full: return 61;
        case HostFailure::conflict: return 70;
        case HostFailure::device_error: return 57;
        default: return 75;
    }
}

bool is_access_refusal(HostFailure failure) {
    return failure == HostFailure::refused || failure == HostFailure::conflict;
}

// ---------------------------------------------------------------------------
// Name completion.
// ---------------------------------------------------------------------------
bool is_excluded(unsigned char b) {
    static const char excluded[] = "\"+,:;<=>[]|";
    return b < 0x20 || std::memchr(excluded, b, sizeof excluded - 1) != nullptr;
}

// The completion of the part of a name behind "X:" that already begins with
// a separator, into out (which holds "X:").
struct Completion {
    Text out;
    std::size_t component_start = 0;   // index in out of the current component
    std::size_t before_dot = 0;        // bytes before the component's "."
    std::size_t after_dot = 0;         // bytes kept behind it
    bool dot = false;                  // the component has its "."
    bool leading_dot = false;          // the component began with "."
    int leading_dots = 0;              // how many "." it holds, when it began with one
    bool wildcard = false;             // "*" or "?" in the component

    void store(const char* bytes, std::size_t n) {
        if (out.size() + n > max_full_name) raise_error(64);
        out.append(bytes, n);
    }

    void begin_component() {
        component_start = out.size();
        before_dot = after_dot = 0;
        dot = leading_dot = wildcard = false;
        leading_dots = 0;
    }

    // Ends the component at a separator (sep != 0) or at the end of the name.
    void end_component(char sep) {
        std::size_t length = out.size() - component_start;
        if (leading_dot) {
            // "." goes with its separator; ".." takes the component before it.
            out.resize(component_start);
            if (leading_dots == 2) {
                // out ends in the separator behind the component before.
                if (component_start <= 3) raise_error(64);
                out.resize(start_of_last_component(component_start - 1));
            }
            begin_component();
            return;
        }
        if (sep == 0) {
            if (wildcard) raise_error(64);
            return;
        }
        if (length == 0 && sep != 0) raise_error(64);  // an empty component inside the name
        store(&sep, 1);
        begin_component();
    }

    // The index in out where the component that ends before `end` begins.
    std::size_t start_of_last_component(std::size_t end) const {
        std::size_t start = 2;
        for (std::size_t i = 2; i < end; ++i) {
            auto b = static_cast<unsigned char>(out[i]);
            if (is_lead_byte(b)) {
                ++i;
            } else if (b == '\\' || b == '/') {
                start = i + 1;
            }
        }
        return start;
    }

    void take_dot() {
        if (leading_dot || out.size() == component_start) {
            if (!leading_dot) leading_dot = true;
            if (++leading_dots > 2) raise_error(64);
            return;
        }
        if (dot) raise_error(64);
        dot = true;
        store(".", 1);
    }

    void take_character(const char* bytes, std::size_t n) {
        if (leading_dot) raise_error(64);
        if (!dot && before_dot + n > 8) {
            // The 9th byte starts the extension behind an inserted "."; a
            // double-byte character that reaches past the 8th goes there whole
            // and counts as one byte of it.
            dot = true;
            store(".", 1);
            store(bytes, n);
            after_dot = 1;
            return;
        }
        if (!dot) {
            store(bytes, n);
            before_dot += n;
            return;
        }
        if (after_dot + n > 3) return;  // the extension keeps 3 bytes
        store(bytes, n);
        after_dot += n;
    }
};

bool starts_with_device(const Text& name, const char* device) {
    for (int i = 0; i < 4; ++i) {
        auto b = static_cast<unsigned char>(name[static_cast<std::size_t>(i)]);
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
        if (b != static_cast<unsigned char>(device[i])) return false;
    }
    return true;
}

const char* device_of(const Text& name) {
    static const char* const devices[] = {"KYBD", "SCRN", "CONS", "COM1", "COM2", "LPT1", "LPT2", "LPT3", "PIPE"};
    if (name.size() < 5 || name[4] != ':') return nullptr;
    for (const char* device : devices)
        if (starts_with_device(name, device)) return device;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Host file handling.
// ---------------------------------------------------------------------------
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// A file of the given access, or -1 with errno.
// A named pipe is opened without waiting for a writer (a pipe that has none
// then reads as empty), and reads block again once it is open.
int open_existing(const std::string& path, int access) {
    int fd = open_retrying(path.c_str(), access | O_NONBLOCK);
    if (fd >= 0) {
        int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

// A new empty file in directory for writing, under a name no 8.3 name can
// reach; -1 with errno when the directory refuses it.
int make_temporary(const std::string& directory, std::string& temporary_path) {
    std::string base = directory == "/" ? "" : directory;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    auto seed = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(getpid()) << 20);
    for (unsigned long attempt = 0; attempt < 32; ++attempt) {
        std::string candidate = base + "/.jwcolor-" + std::to_string(getpid()) + "-" +
                                std::to_string((seed + attempt * 7919) % 1000000000UL);
        int fd = open_retrying(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            temporary_path = candidate;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Releases the host side of a file without writing anything more: closes
// its handle and removes a temporary file that was never put in place.
void release_host_file(OpenFile& file) {
    if (file.handle >= 0) ::close(file.handle);
    file.handle = -1;
    if (!file.temporary_path.empty()) ::unlink(file.temporary_path.c_str());
    file.temporary_path.clear();
}

// Raises the error of a failed write to a file in the table. When the disk
// was full (61) the file is closed and its number freed first.
[[noreturn]] void write_failed(FileTable& files, int number, int error_number) {
    if (error_number == 61) {
        auto it = files.open.find(number);
        if (it != files.open.end()) {
            close_window(it->second.window, files.fault_handler);
            release_host_file(it->second);
            files.open.erase(it);
            if (files.selected == number) files.selected = 0;
        }
    }
    raise_error(error_number);
}

// Writes n bytes to the host file at its current position (offset < 0) or at
// offset; written counts the bytes the host took. The answer is 0, or the
// error number when the host refused or took fewer bytes.
int write_all(const OpenFile& file, const unsigned char* data, std::size_t n, std::int64_t offset,
              std::size_t& written) {
    written = 0;
    while (written < n) {
        ssize_t got = offset < 0 ? ::write(file.handle, data + written, n - written)
                                 : ::pwrite(file.handle, data + written, n - written,
                                            static_cast<off_t>(offset) + static_cast<off_t>(written));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return transfer_error(file, failure_of(errno));
        if (got == 0) return file.kind == FileKind::disk_file ? 61 : 57;
        written += static_cast<std::size_t>(got);
    }
    return 0;
}

// Writes the waiting bytes of a file open for writing; 0 or the error number.
// Bytes that went out before a refusal leave the buffer, so that a later
// flush does not write them twice.
int flush_buffer(OpenFile& file) {
    if (file.cut_pending) {
        file.cut_pending = false;
        int result;
        do result = ::ftruncate(file.handle, 0);
        while (result < 0 && errno == EINTR);
        if (result < 0) return transfer_error(file, failure_of(errno));
    }
    if (file.index == 0) return 0;
    std::size_t written = 0;
    int error_number = write_all(file, file.buffer.data(), file.index, -1, written);
    if (written < file.index) std::memmove(file.buffer.data(), file.buffer.data() + written, file.index - written);
    file.index = static_cast<std::uint16_t>(file.index - written);
    return error_number;
}

// Puts a written disk file on the disk and, when it was written under a
// temporary name, in place of the former file; 0 or the error number.
int commit(OpenFile& file) {
    int result;
    do result = ::fsync(file.handle);
    while (result < 0 && errno == EINTR);
    if (result < 0) return transfer_error(file, failure_of(errno));
    if (file.temporary_path.empty()) return 0;
    if (::rename(file.temporary_path.c_str(), file.host_path.c_str()) < 0)
        return transfer_error(file, failure_of(errno));
    file.temporary_path.clear();
    std::string directory = file.host_path.substr(0, file.host_path.rfind('/'));
    int dir = open_retrying(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return 0;
}

// Closes one file that has left the table: flushes and commits a file open
// for writing. The host file is closed and a temporary file removed before
// any error is raised.
void close_file(OpenFile& file) {
    int error_number = 0;
    if (file.mode == FileMode::writing && file.kind == FileKind::disk_file) {
        error_number = flush_buffer(file);
        if (error_number == 0) error_number = commit(file);
    }
    release_host_file(file);
    if (error_number != 0) raise_error(error_number);
}

OpenFile& file_numbered(FileTable& files, int number) {
    if (number < lowest_number || number > highest_number) raise_error(52);
    auto it = files.open.find(number);
    if (it == files.open.end()) raise_error(52);
    return it->second;
}

OpenFile& selected_file(FileTable& files) { return file_numbered(files, files.selected); }

// The file for byte access at a position: 63 before anything else.
OpenFile& byte_access_file(FileTable& files, int number, std::int64_t position) {
    if (position < 1) raise_error(63);
    auto it = files.open.find(number);
    if (it == files.open.end()) raise_error(52);
    if (it->second.mode != FileMode::byte_access) raise_error(54);
    return it->second;
}

void keep_running_past_size_limit() {
    // A write beyond RLIMIT_FSIZE must fail with EFBIG, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
}

// Opens a device name; the number checks have been made.
OpenFile open_device(FileTable& files, const Text& name, const char* device, FileMode mode) {
    std::string which = device;
    if (which == "PIPE" || which == "COM1" || which == "COM2") raise_error(68);  // no such host port
    if (which != "KYBD" || mode != FileMode::reading) raise_error(54);
    if (!files.keyboard) raise_error(57);
    OpenFile file;
    file.mode = mode;
    file.full_name = name;
    file.kind = FileKind::keyboard;
    return file;
}

// Opens the host file where a name lies; the number checks have been made.
// Byte access with `read_only` asks for no write access at all.
OpenFile open_host_entry(const HostPath& where, const Text& full_name, FileMode mode, bool create_missing,
                         bool read_only = false) {
    if (!where.directory_exists) raise_error(76);
    OpenFile file;
    file.mode = mode;
    file.full_name = full_name;
    file.host_path = where.path;

    struct stat st {};
    bool exists = false;
    if (where.exists) {
        if (::stat(where.path.c_str(), &st) == 0) {
            exists = true;
        } else if (errno != ENOENT) {
            raise_error(open_error(mode, failure_of(errno)));
        }
    }
    if (exists && S_ISDIR(st.st_mode)) raise_error(open_error(mode, HostFailure::refused));

    struct Guard {
        OpenFile& f;
        bool keep = false;
        ~Guard() {
            if (!keep) release_host_file(f);
        }
    } guard{file};

    switch (mode) {
        case FileMode::reading: {
            if (!exists) raise_error(53);
            file.handle = open_existing(where.path, O_RDONLY);
            if (file.handle < 0) raise_error(open_error(mode, failure_of(errno)));
            break;
        }
        case FileMode::writing: {
            keep_running_past_size_limit();
            if (exists && !S_ISREG(st.st_mode)) {
                file.handle = open_existing(where.path, O_WRONLY);
                if (file.handle < 0) raise_error(open_error(mode, failure_of(errno)));
                break;
            }
            if (exists) {
                // The file must be writable itself; the lines then go to a
                // new file beside it that replaces it at the close, so that a
                // failure never leaves it empty or half written.
                int in_place = open_existing(where.path, O_WRONLY);
                if (in_place < 0) raise_error(open_error(mode, failure_of(errno)));
                char resolved[PATH_MAX];
                std::string target = ::realpath(where.path.c_str(), resolved) ? std::string(resolved) : where.path;
                std::string directory = target.substr(0, target.rfind('/'));
                int temporary = make_temporary(directory.empty() ? "/" : directory, file.temporary_path);
                if (temporary >= 0) {
                    ::close(in_place);
                    file.handle = temporary;
                    file.host_path = target;
                    ::fchmod(temporary, st.st_mode & 07777);
                    if (::fchown(temporary, st.st_uid, st.st_gid) < 0) {
                        // An owner that cannot be kept leaves the file ours.
                    }
                } else {
                    file.handle = in_place;
                }
            } else {
                if (where.path.empty()) raise_error(create_error(mode, HostFailure::other));
                file.handle = make_temporary(where.directory, file.temporary_path);
                if (file.handle < 0) {
                    int created = open_retrying(where.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                    if (created < 0) raise_error(create_error(mode, failure_of(errno)));
                    ::close(created);
                    file.handle = open_existing(where.path, O_WRONLY);
                    if (file.handle < 0) raise_error(open_error(mode, failure_of(errno)));
                }
            }
            file.cut_pending = true;
            break;
        }
        case FileMode::byte_access: {
            keep_running_past_size_limit();
            if (!exists) {
                if (!create_missing) raise_error(53);
                if (where.path.empty()) raise_error(create_error(mode, HostFailure::other));
                int created = open_retrying(where.path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (created < 0) raise_error(create_error(mode, failure_of(errno)));
                ::close(created);
            }
            // Read and write; when refused, write only; then read only.
            int granted = O_RDONLY;
            int refusal = 0;
            for (int access : {O_RDWR, O_WRONLY, O_RDONLY}) {
                if (read_only && access != O_RDONLY) {
                    refusal = EACCES;
                    continue;
                }
                granted = access;
                file.handle = open_existing(where.path, access);
                if (file.handle >= 0) break;
                if (!is_access_refusal(failure_of(errno))) break;
                if (access == O_WRONLY) refusal = errno;
            }
            if (file.handle >= 0 && granted == O_RDONLY) file.write_refused_errno = refusal;
            if (file.handle < 0) raise_error(open_error(mode, failure_of(errno)));
            prepare_window(file.window, file.handle, granted);
            break;
        }
    }

    struct stat opened {};
    if (::fstat(file.handle, &opened) == 0) {
        if (S_ISCHR(opened.st_mode) || S_ISFIFO(opened.st_mode)) {
            // Bytes pass to and from a character device one at a time, as
            // they come; there is no line discipline of ours to switch off.
            file.kind = FileKind::character_device;
            file.cut_pending = false;
        } else if (S_ISDIR(opened.st_mode)) {
            raise_error(open_error(mode, HostFailure::refused));
        }
    }
    guard.keep = true;
    return file;
}

OpenFile open_disk_name(FileTable& files, const Text& full_name, FileMode mode, bool create_missing,
                        bool read_only = false) {
    auto found = find_host_path(files.drives, full_name);
    if (!found) raise_error(full_name.size() >= 2 && full_name[1] == ':' ? 68 : 64);
    return open_host_entry(*found, full_name, mode, create_missing, read_only);
}

// A Linux path as the file layer finds an MS-DOS name: the entry, the
// directory it lies in and whether each exists.
HostPath host_path_of(const std::string& path) {
    HostPath where;
    where.path = path;
    const std::size_t slash = path.rfind('/');
    where.directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    where.directory_exists = ::stat(where.directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    where.exists = ::lstat(path.c_str(), &st) == 0;
    return where;
}

// Enters an opened file in the table under its number.
void enter_open_file(FileTable& files, OpenFile file, int number) {
    file.number = number;
    file.fill = file.index = 0;
    file.position = 0;
    file.more_data = true;
    files.open.emplace(number, std::move(file));
}

}  // namespace

// ---------------------------------------------------------------------------
// Names.
// ---------------------------------------------------------------------------
bool is_device_name(const Text& name) { return device_of(name) != nullptr; }

Text complete_name(const Drives& drives, const Text& name) {
    char drive = drives.current_drive;
    Text rest = name;
    if (name.size() >= 2 && name[1] == ':' && !is_lead_byte(static_cast<unsigned char>(name[0]))) {
        auto b = static_cast<unsigned char>(name[0]);
        drive = static_cast<char>((b >= 'a' && b <= 'z') ? b - 'a' + 'A' : b);
        rest = name.substr(2);
    }
    if (rest.empty() || (rest[0] != '\\' && rest[0] != '/')) {
        auto current = current_directory_of(drives, drive);
        if (!current) raise_error(68);
        Text prefix = *current;
        if (prefix.empty() || (prefix[0] != '\\' && prefix[0] != '/')) prefix = "\\" + prefix;
        if (prefix.back() != '\\' && prefix.back() != '/') prefix += "\\";
        rest = prefix + rest;
    }

    Completion c;
    c.out = Text(1, drive) + ":";
    // The leading separator, copied as typed.
    c.store(&rest[0], 1);
    c.begin_component();
    for (std::size_t i = 1; i < rest.size(); ++i) {
        auto b = static_cast<unsigned char>(rest[i]);
        if (is_lead_byte(b)) {
            std::size_t n = i + 1 < rest.size() ? 2 : 1;
            c.take_character(&rest[i], n);
            i += n - 1;
        } else if (b == '\\' || b == '/') {
            c.end_component(static_cast<char>(b));
        } else if (is_excluded(b)) {
            raise_error(64);
        } else if (b == '.') {
            c.take_dot();
        } else {
            if (b == '*' || b == '?') c.wildcard = true;
            char upper = static_cast<char>((b >= 'a' && b <= 'z') ? b - 'a' + 'A' : b);
            c.take_character(&upper, 1);
        }
    }
    c.end_component(0);
    return c.out;
}

// ---------------------------------------------------------------------------
// Open and close.
// ---------------------------------------------------------------------------
void open_file(FileTable& files, const Text& name, int number, FileMode mode, bool create_missing) {
    if (name.empty()) raise_error(52);
    const char* device = device_of(name);
    Text full_name = device ? name : complete_name(files.drives, name);
    if (number < lowest_number || number > highest_number) raise_error(52);
    if (files.open.count(number)) raise_error(55);
    if (mode == FileMode::writing && !device)
        for (const auto& [other, file] : files.open)
            if (file.full_name == full_name) raise_error(55);

    OpenFile file = device ? open_device(files, name, device, mode) : open_disk_name(files, full_name, mode, create_missing);
    enter_open_file(files, std::move(file), number);
}

void open_byte_reading(FileTable& files, const Text& name, int number) {
    if (name.empty()) raise_error(52);
    if (device_of(name)) {
        // A device has no byte access to look through: the same error as the
        // ordinary open.
        open_file(files, name, number, FileMode::byte_access, false);
        return;
    }
    Text full_name = complete_name(files.drives, name);
    if (number < lowest_number || number > highest_number) raise_error(52);
    if (files.open.count(number)) raise_error(55);
    enter_open_file(files, open_disk_name(files, full_name, FileMode::byte_access, false, true), number);
}

void open_host_byte_reading(FileTable& files, const std::string& host_path, int number) {
    if (host_path.empty()) raise_error(52);
    if (number < lowest_number || number > highest_number) raise_error(52);
    if (files.open.count(number)) raise_error(55);
    enter_open_file(files, open_host_entry(host_path_of(host_path), host_path, FileMode::byte_access, false, true),
                    number);
}

void open_host_file(FileTable& files, const std::string& host_path, int number, FileMode mode, bool create_missing) {
    if (host_path.empty()) raise_error(52);
    if (number < lowest_number || number > highest_number) raise_error(52);
    if (files.open.count(number)) raise_error(55);
    if (mode == FileMode::writing)
        for (const auto& [other, file] : files.open)
            if (file.full_name == host_path) raise_error(55);
    enter_open_file(files, open_host_entry(host_path_of(host_path), host_path, mode, create_missing), number);
}

void close_all_files(FileTable& files) {
    files.selected = 0;
    while (!files.open.empty()) {
        auto node = files.open.extract(files.open.begin());
        OpenFile& file = node.mapped();
        // A put through the mapping into the last page, beyond the end of a
        // file that another process has cut short since, is dropped by the
        // host without a fault. Such bytes are gone: say so at the close
        // rather than end as if they had been written.
        struct stat st {};
        const bool lost = file.mapped_put_end > 0 && ::fstat(file.handle, &st) == 0 &&
                          static_cast<std::uint64_t>(st.st_size) < file.mapped_put_end;
        close_window(file.window, files.fault_handler);
        close_file(file);
        if (lost) raise_error(75);
    }
}

// ---------------------------------------------------------------------------
// Sequential reading.
// ---------------------------------------------------------------------------
void begin_reading(FileTable& files, int number) {
    OpenFile& file = file_numbered(files, number);
    if (file.mode == FileMode::writing) raise_error(62);
    if (file.mode == FileMode::byte_access) raise_error(54);
    files.selected = number;
}

void end_reading(FileTable& files) { files.selected = 0; }

int read_char(FileTable& files) {
    OpenFile& file = selected_file(files);
    if (!file.more_data) return ByteSource::end_of_data;

    if (file.kind != FileKind::disk_file) {
        // Devices: one byte at a time, kept for unread_char; 0x1A is a byte
        // like any other.
        if (file.index < file.fill) return file.buffer[file.index++];
        int byte;
        if (file.kind == FileKind::keyboard) {
            byte = files.keyboard ? files.keyboard() : -1;
        } else {
            unsigned char b = 0;
            ssize_t got;
            do got = ::read(file.handle, &b, 1);
            while (got < 0 && errno == EINTR);
            if (got < 0) raise_error(57);
            byte = got == 0 ? -1 : b;
        }
        if (byte < 0) {
            file.more_data = false;
            return ByteSource::end_of_data;
        }
        file.buffer[0] = static_cast<unsigned char>(byte);
        file.fill = 1;
        file.index = 1;
        return byte;
    }

    if (file.index == file.fill) {
        ssize_t got;
        do got = ::read(file.handle, file.buffer.data(), file.buffer.size());
        while (got < 0 && errno == EINTR);
        if (got < 0) raise_error(transfer_error(file, failure_of(errno)));
        file.fill = static_cast<std::uint16_t>(got);
        file.index = 0;
        if (got == 0) {
            file.more_data = false;
            return ByteSource::end_of_data;
        }
    }
    unsigned char byte = file.buffer[file.index++];
    if (byte == 0x1A) {
        // The end mark ends the data of a disk file for good.
        --file.index;
        file.more_data = false;
        return ByteSource::end_of_data;
    }
    return byte;
}

void unread_char(FileTable& files) {
    OpenFile& file = selected_file(files);
    if (file.index > 0) --file.index;
}

bool selected_is_disk_file(const FileTable& files) {
    auto it = files.open.find(files.selected);
    return it == files.open.end() || it->second.kind == FileKind::disk_file;
}

// ---------------------------------------------------------------------------
// Sequential writing.
// ---------------------------------------------------------------------------
void write_number_line(FileTable& files, int number, Number value) {
    OpenFile& file = file_numbered(files, number);
    if (file.mode == FileMode::reading) raise_error(54);
    Text line = number_text(value);
    if (!line.empty() && line[0] == ' ') line.erase(0, 1);
    line += "\r\n";
    for (char c : line) {
        if (file.mode == FileMode::byte_access) raise_error(54);
        auto byte = static_cast<unsigned char>(c);
        if (file.kind != FileKind::disk_file) {
            std::size_t written = 0;
            if (int error_number = write_all(file, &byte, 1, -1, written)) write_failed(files, number, error_number);
            continue;
        }
        if (file.index >= file.buffer.size())
            if (int error_number = flush_buffer(file)) write_failed(files, number, error_number);
        file.buffer[file.index++] = byte;
    }
}

// ---------------------------------------------------------------------------
// Byte access.
// ---------------------------------------------------------------------------
// Byte access goes through the mapped window of the file where it can, and
// through one pread or pwrite where it cannot: a character device, a file
// that would not map, a write to a file opened without write access (which
// the host then refuses), bytes at or beyond the end of the file.
//
// A fault at a mapped byte becomes an error stop: 75 when the file has been
// cut short under the mapping, so that the byte is gone; otherwise the host
// could not keep the byte, which is 61 for a put (a full disk, the file closed
// and its number freed) and 57 for a get.
namespace {

// The bytes lie in the window as it is mapped: what window_holds answers
// first, asked here without a call for the common case of one byte after
// another in the same window.
bool window_covers(const FileWindow& window, std::uint64_t offset, std::size_t n) {
    return window.base != nullptr && offset >= window.offset && offset + n <= window.offset + window.length;
}

bool beyond_end(const OpenFile& file, std::uint64_t offset) {
    struct stat st {};
    return ::fstat(file.handle, &st) != 0 || offset >= static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

void get_byte(FileTable& files, int number, std::int64_t position, Text& buffer) {
    OpenFile& file = byte_access_file(files, number, position);
    if (buffer.empty()) return;
    auto offset = static_cast<std::uint64_t>(position - 1);
    std::size_t n = buffer.size();
    auto* to = reinterpret_cast<unsigned char*>(buffer.data());
    if (window_covers(file.window, offset, n) ||
        window_holds(file.window, files.fault_handler, file.handle, offset, n)) {
        if (!read_window(file.window, offset, to, n)) raise_error(beyond_end(file, offset) ? 75 : 57);
        file.position = offset + n;
        return;
    }
    std::size_t got_total = 0;
    while (got_total < n) {
        ssize_t got = ::pread(file.handle, to + got_total, n - got_total, static_cast<off_t>(offset + got_total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) raise_error(transfer_error(file, failure_of(errno)));
        if (got == 0) break;
        got_total += static_cast<std::size_t>(got);
    }
    if (got_total < n) {
        if (file.kind != FileKind::disk_file) raise_error(57);
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got_total), buffer.end(), '\0');
        file.more_data = false;
    }
    file.position = offset + got_total;
}

void put_byte(FileTable& files, int number, std::int64_t position, const Text& buffer) {
    OpenFile& file = byte_access_file(files, number, position);
    if (buffer.empty()) return;
    auto offset = static_cast<std::uint64_t>(position - 1);
    std::size_t n = buffer.size();
    const auto* from = reinterpret_cast<const unsigned char*>(buffer.data());
    if (file.window.writable && (window_covers(file.window, offset, n) ||
                                 window_holds(file.window, files.fault_handler, file.handle, offset, n))) {
        if (!write_window(file.window, offset, from, n)) write_failed(files, number, beyond_end(file, offset) ? 75 : 61);
        file.position = offset + n;
        file.mapped_put_end = std::max(file.mapped_put_end, offset + n);
        return;
    }
    // A file the host would only open for reading: its first put fails as
    // the refusal of writing said (a read-only medium is 70, no access 75).
    if (file.write_refused_errno != 0) raise_error(transfer_error(file, failure_of(file.write_refused_errno)));
    std::size_t written = 0;
    int error_number = write_all(file, from, n, static_cast<std::int64_t>(offset), written);
    if (error_number != 0) write_failed(files, number, error_number);
    file.position = offset + written;
}

void get_byte(FileTable& files, std::int64_t position, Text& buffer) { get_byte(files, 1, position, buffer); }
void put_byte(FileTable& files, std::int64_t position, const Text& buffer) { put_byte(files, 1, position, buffer); }

std::int64_t file_length(FileTable& files, int number) {
    OpenFile& file = file_numbered(files, number);
    if (file.mode != FileMode::byte_access) raise_error(54);
    struct stat st {};
    if (::fstat(file.handle, &st) < 0) raise_error(transfer_error(file, failure_of(errno)));
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace jw
