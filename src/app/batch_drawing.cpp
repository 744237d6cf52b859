#include "app/batch_drawing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drawing/selection.h"
#include "platform/sjis.h"
#include "system/console.h"
#include "system/files.h"
#include "system/run_error.h"

namespace jw {

namespace {

// Closes whatever a failed operation left open; a close that fails too has
// nothing more to say than the failure before it.
void close_quietly(FileTable& files) {
    try {
        close_all_files(files);
    } catch (const RunError&) {
    }
}

// The errors of reading a header whose items are no drawing's: its numbers
// do not read (2, 6, 13) or it ends before its second item (62).
bool is_header_error(int error_number) {
    return error_number == 2 || error_number == 6 || error_number == 13 || error_number == 62;
}

int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// 0, or the errno of the failure.
int sync_path(const std::string& path, int flags) {
    const int fd = open_retrying(path, flags);
    if (fd < 0) return errno;
    int result;
    do result = ::fsync(fd);
    while (result < 0 && errno == EINTR);
    const int error = result < 0 ? errno : 0;
    ::close(fd);
    return error;
}

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// 0, or the errno of the failure.
int copy_bytes(int from, int to) {
    char block[1 << 16];
    for (;;) {
        ssize_t got = ::read(from, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        for (ssize_t done = 0; done < got;) {
            ssize_t put = ::write(to, block + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return errno;
            done += put;
        }
    }
}

// Keeps a byte-for-byte copy of the drawing beside it, on stable storage,
// under a name that did not exist before. Fills the report's failure and
// returns false when it cannot.
bool back_up(const std::string& path, const std::string& suffix, DrawingReport& report) {
    const std::string backup = path + suffix;
    const int from = open_retrying(path, O_RDONLY);
    struct stat st {};
    if (from < 0 || ::fstat(from, &st) < 0) {
        report.failure = Failure::backup_failed;
        report.detail = std::strerror(errno);
        if (from >= 0) ::close(from);
        return false;
    }
    const int to = open_retrying(backup, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 0777);
    if (to < 0) {
        report.failure = errno == EEXIST ? Failure::backup_exists : Failure::backup_failed;
        report.detail = errno == EEXIST ? backup : std::strerror(errno);
        ::close(from);
        return false;
    }
    int error = copy_bytes(from, to);
    if (error == 0 && ::fsync(to) < 0) error = errno;
    ::close(from);
    if (::close(to) < 0 && error == 0) error = errno;
    if (error == 0) error = sync_path(directory_of(backup), O_RDONLY | O_DIRECTORY);
    if (error != 0) {
        ::unlink(backup.c_str());
        report.failure = Failure::backup_failed;
        report.detail = std::strerror(error);
        return false;
    }
    return true;
}

const char* variant_of(const RawStart& raw) {
    if (!raw.signed_drawing) return "plain";
    return raw.extended_header ? "f" : ".";
}

bool has_drawing_extension(const std::string& name) {
    if (name.size() < 4) return false;
    std::string extension = name.substr(name.size() - 4);
    for (char& c : extension) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
    return extension == ".JWC";
}

DrawingReport failed_argument(const std::string& file, Failure failure, int error = 0) {
    DrawingReport report;
    report.file = file;
    report.status = DrawingStatus::failed;
    report.failure = failure;
    if (error != 0) report.detail = std::strerror(error);
    return report;
}

std::string joined(const std::string& directory, const std::string& name) {
    return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Every drawing below a directory, depth first, the entries of each
// directory in byte order. Symbolic links to directories are not followed,
// so that a loop cannot trap the walk; links to drawings are taken.
void walk_directory(const std::string& directory, NamedFiles& named) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        named.failures.push_back(failed_argument(directory, Failure::host_error, errno));
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = joined(directory, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) < 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walk_directory(path, named);
        } else if (has_drawing_extension(name)) {
            if (S_ISLNK(st.st_mode) && (::stat(path.c_str(), &st) < 0 || S_ISDIR(st.st_mode))) continue;
            if (S_ISREG(st.st_mode))
                named.drawings.push_back(path);
            else
                named.failures.push_back(failed_argument(path, Failure::not_regular));
        }
    }
}

}  // namespace

NamedFiles files_of_argument(const std::string& argument, bool recursive) {
    NamedFiles named;
    struct stat st {};
    if (::stat(argument.c_str(), &st) < 0) {
        named.failures.push_back(failed_argument(argument, errno == ENOENT ? Failure::missing : Failure::host_error, errno));
        return named;
    }
    if (S_ISDIR(st.st_mode)) {
        if (recursive) {
            walk_directory(argument, named);
            // A wrong directory named by a script must not pass as done.
            if (named.drawings.empty() && named.failures.empty())
                named.failures.push_back(failed_argument(argument, Failure::no_drawings));
        } else
            named.failures.push_back(failed_argument(argument, Failure::directory));
    } else if (S_ISREG(st.st_mode)) {
        named.drawings.push_back(argument);
    } else {
        named.failures.push_back(failed_argument(argument, Failure::not_regular));
    }
    return named;
}

std::optional<DrawingIdentity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) < 0) return std::nullopt;
    return DrawingIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

DrawingReport do_drawing(const std::string& path, const DrawingWork& work) {
    DrawingReport report;
    report.file = path;
    FileTable files;
    try {
        CheckedDrawing checked;
        try {
            checked = check_drawing_file(files, path, NameKind::host_path);
        } catch (const RunError& error) {
            close_quietly(files);
            report.error_number = error.error_number;
            if (!is_header_error(error.error_number)) throw;
            report.status = DrawingStatus::refused;
            report.failure = Failure::header_unreadable;
            return report;
        }
        report.header_read = true;
        report.lines = visit_count(checked.header.line_count);
        report.circles = visit_count(checked.header.circle_count);
        report.refusal = checked.refusal;
        if (checked.refusal != Refusal::not_cad_data) report.variant = variant_of(checked.raw);
        if (checked.refusal != Refusal::none) {
            report.status = DrawingStatus::refused;
            return report;
        }

        const ColourCensus census = take_colour_census(files, path, NameKind::host_path, checked.header);
        if (work.census) report.census = census;
        report.changes = changes_of(census, work.table);
        if (report.changed() == 0) {
            report.status = DrawingStatus::unchanged;
            return report;
        }
        if (!work.write) {
            report.status = DrawingStatus::would_convert;
            return report;
        }
        if (work.backup_suffix && !back_up(path, *work.backup_suffix, report)) {
            report.status = DrawingStatus::failed;
            return report;
        }
        // Nothing is shown: the console has no host.
        Console console;
        run_rewrite_pass(console, files, path, checked.header, work.table, NameKind::host_path);
        if (const int error = sync_path(path, O_RDONLY); error != 0) {
            report.status = DrawingStatus::failed;
            report.failure = Failure::sync_failed;
            report.detail = std::strerror(error);
            return report;
        }
        report.status = DrawingStatus::converted;
        return report;
    } catch (const RunError& error) {
        close_quietly(files);
        report.status = DrawingStatus::failed;
        report.failure = Failure::run_error;
        report.error_number = error.error_number;
        return report;
    }
}

}  // namespace jw
