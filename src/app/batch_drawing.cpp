#include "app/batch_drawing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <unordered_map>

#include "drawing/conversion_journal.h"
#include "drawing/jww_rewrite.h"
#include "drawing/selection.h"
#include "platform/host_files.h"
#include "platform/sjis.h"
#include "system/console.h"
#include "system/files.h"
#include "system/host_errors.h"
#include "system/prompt_lines.h"
#include "system/journal_files.h"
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
    return error_number == err::syntax || error_number == err::overflow || error_number == err::type_mismatch || error_number == err::input_past_end;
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

// Gives the file open as `fd` (unnamed, or under `temporary`) the name
// `name`, which must be free: 0, or the errno of the failure (EEXIST where
// the name is taken).
int name_new_file(int fd, const std::string& temporary, const std::string& name) {
    if (temporary.empty()) {
        if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
        if (errno != ENOENT && errno != EPERM) return errno;
        // Without the capability AT_EMPTY_PATH asks for: through /proc.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    }
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without that kind of rename: a link, then the temporary
    // name removed.
    if (::link(temporary.c_str(), name.c_str()) != 0) return errno;
    ::unlink(temporary.c_str());
    return 0;
}

// Keeps a byte-for-byte copy of the drawing beside it, on stable storage,
// under a name that did not exist before, with the drawing's mode and
// times, as cp --backup keeps them. The copy is written under no name (or,
// where the file system makes no unnamed files, a temporary of this host
// and process) and named only once it is whole, so that a kill leaves it
// whole or absent. Fills the report's failure and returns false when it
// cannot.
bool back_up(const std::string& path, const std::string& backup, DrawingReport& report) {
    const auto failed = [&](int error) {
        report.failure = error == EEXIST ? Failure::backup_exists : Failure::backup_failed;
        report.detail = error == EEXIST ? backup : std::strerror(error);
        return false;
    };
    const int from = open_retrying(path, O_RDONLY);
    struct stat st {};
    if (from < 0 || ::fstat(from, &st) < 0) {
        const int error = errno;
        if (from >= 0) ::close(from);
        return failed(error);
    }
    if (name_taken(backup)) {
        ::close(from);
        return failed(EEXIST);
    }
    const mode_t mode = st.st_mode & 07777;
    std::string temporary;
    int to = open_retrying(host_directory_of(backup), O_TMPFILE | O_WRONLY, mode);
    if (to < 0) {
        char host[256] = "host";
        ::gethostname(host, sizeof host - 1);
        temporary = backup + ".jwcolor-" + host + "-" + std::to_string(::getpid());
        to = open_retrying(temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
    }
    if (to < 0) {
        const int error = errno;
        ::close(from);
        return failed(error);
    }
    int error = copy_bytes(from, to);
    ::close(from);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (error == 0 && (::fchmod(to, mode) < 0 || ::futimens(to, times) < 0)) error = errno;
    if (error == 0 && ::fsync(to) < 0) error = errno;
    if (error == 0) error = name_new_file(to, temporary, backup);
    if (!temporary.empty()) ::unlink(temporary.c_str());   // where it has its name, it has it twice
    if (::close(to) < 0 && error == 0) error = errno;
    if (error == 0) error = sync_path(host_directory_of(backup), O_RDONLY | O_DIRECTORY);
    if (error != 0) return failed(error);
    return true;
}

// After a conversion that failed: a backup the drawing still equals byte
// for byte (nothing was changed) goes again, so that it blocks no retry.
void drop_unneeded_backup(const std::string& path, const std::string& backup) {
    const int a = open_retrying(path, O_RDONLY);
    const int b = open_retrying(backup, O_RDONLY);
    bool same = a >= 0 && b >= 0;
    char x[1 << 15];
    char y[1 << 15];
    while (same) {
        const ssize_t n = ::read(a, x, sizeof x);
        const ssize_t m = n > 0 ? ::read(b, y, static_cast<std::size_t>(n)) : ::read(b, y, 1);
        if (n < 0 || m != std::max<ssize_t>(n, 0)) same = false;
        else if (n == 0) break;
        else same = std::memcmp(x, y, static_cast<std::size_t>(n)) == 0;
    }
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    if (same) ::unlink(backup.c_str());
}

// Backs the drawing up under the name its rule gives: the name, or empty
// with the report's failure filled. A numbered name that another run took
// meanwhile gives way to the next; a simple one is never replaced.
std::string make_backup(const std::string& path, const BackupRule& rule, DrawingReport& report) {
    for (int tries = 1;; ++tries) {
        const std::string name = backup_name(path, rule, tries > 1);
        if (back_up(path, name, report)) {
            backup_made(name);
            return name;
        }
        if (report.failure != Failure::backup_exists || name == path + rule.suffix || tries == 8) return "";
        report.failure = Failure::none;
        report.detail.clear();
    }
}

// 0 when the directory takes a new file from us, else the errno its
// creation would meet (EACCES, EROFS, EPERM for an immutable one): asked of
// the host without making one.
int refuses_new_file(const std::string& directory) {
    return ::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// A dry run's look at a drawing it would convert, open for reading: what
// the conversion would meet before its first byte changes, in its order,
// and the report it would give. The drawing must take writes (the error of
// its first put), its backup a free name in a directory that takes it; a
// directory that takes no journal is a conversion without one.
void predict_conversion(DrawingReport& report, const DrawingWork& work, const std::string& real_path) {
    if (::faccessat(AT_FDCWD, real_path.c_str(), W_OK, AT_EACCESS) != 0) {
        report.status = DrawingStatus::failed;
        report.failure = Failure::run_error;
        report.error_number = host_transfer_error(errno);
        return;
    }
    if (work.backup) {
        const std::string name = backup_name(report.file, *work.backup);
        const int error = name_taken(name) ? EEXIST : refuses_new_file(host_directory_of(name));
        if (error != 0) {
            report.status = DrawingStatus::failed;
            report.failure = error == EEXIST ? Failure::backup_exists : Failure::backup_failed;
            report.detail = error == EEXIST ? name : std::strerror(error);
            return;
        }
    }
    report.journalled = refuses_new_file(host_directory_of(real_path)) == 0;
    report.status = DrawingStatus::would_convert;
}

// The modification time of the file at a host path, for --keep-date;
// nullopt when it cannot be read (the conversion then says why).
std::optional<struct timespec> modification_time_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mtim;
}

// The modification time of a converted drawing: the one it had, with
// --keep-date, otherwise now. Stores through a mapping date a file on a
// disk but not on tmpfs, so the time is set on every file system alike
// (a copy by date, as rsync makes it, must not pass a converted drawing
// over). Its access time stays as the conversion left it.
// Only the owner of a file may set its date back (or a user with the right
// to): a drawing of another user that may be written is converted, and its
// report then says that its date could not be kept.
void settle_modification_time(FileTable& files, const std::optional<struct timespec>& kept, DrawingReport& report) {
    date_open_file(files, 1, kept ? &*kept : nullptr);
    if (!kept) return;
    struct stat st {};
    const auto open = files.open.find(1);
    report.date_lost = open == files.open.end() || ::fstat(open->second.handle, &st) != 0 ||
                       st.st_mtim.tv_sec != kept->tv_sec || st.st_mtim.tv_nsec != kept->tv_nsec;
}

const char* variant_of(const RawStart& raw) {
    if (!raw.signed_drawing) return "plain";
    return raw.extended_header ? "f" : ".";
}

bool has_drawing_extension(const std::string& name) {
    if (name.size() < 4) return false;
    std::string extension = name.substr(name.size() - 4);
    for (char& c : extension) c = static_cast<char>(ascii_upper(static_cast<unsigned char>(c)));
    return extension == ".JWC" || extension == ".JWW";
}

DrawingReport failed_argument(const std::string& file, Failure failure, int error = 0) {
    DrawingReport report;
    report.file = file;
    report.status = DrawingStatus::failed;
    report.failure = failure;
    if (error != 0) report.detail = std::strerror(error);
    return report;
}

DrawingIdentity identity_of(const struct stat& st) {
    return DrawingIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// True when the walk meets the path `a` before the path `b`, both below the
// same top: component by component in byte order, depth first.
bool walked_before(std::string_view a, std::string_view b) {
    for (;;) {
        const std::string_view first_a = a.substr(0, a.find('/'));
        const std::string_view first_b = b.substr(0, b.find('/'));
        if (first_a != first_b) return first_a < first_b;
        if (first_a.size() == a.size() || first_b.size() == b.size()) return false;
        a.remove_prefix(first_a.size() + 1);
        b.remove_prefix(first_b.size() + 1);
    }
}

// Opens a directory of the walk and holds its names, sorted; false, with the
// failed item, when it cannot be read.
bool enter_directory(NamedWalk& walk, const std::string& path, std::string relative, bool mounted, NamedItem& item) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        item.failed = failed_argument(path, is_lost_file_system(errno) ? Failure::file_system_gone : Failure::host_error,
                                      errno);
        walk.found = true;
        return false;
    }
    NamedWalk::Directory entered{path, std::move(relative), {}, 0, mounted};
    if (struct stat st {}; ::fstat(::dirfd(dir), &st) == 0) entered.device = static_cast<std::uint64_t>(st.st_dev);
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entered.entries.push_back({std::string(name), entry->d_ino, entry->d_type});
        errno = 0;
    }
    const int listing_error = errno;
    ::closedir(dir);
    if (listing_error != 0 && is_lost_file_system(listing_error)) {
        // Part of the listing may be missing: the directory is reported,
        // and the names it gave are still each reported as they come.
        item.failed = failed_argument(path, Failure::file_system_gone, listing_error);
        walk.found = true;
        std::sort(entered.entries.begin(), entered.entries.end());
        walk.directories.push_back(std::move(entered));
        return false;
    }
    std::sort(entered.entries.begin(), entered.entries.end());
    walk.directories.push_back(std::move(entered));
    return true;
}

// Whether a drawing found is one already found; notes its identity when a
// later name could reach it again. In the walk of the last argument a file
// of one link, found by its own name and below no mount point, can be
// reached again only by a symbolic link later in the walk, which looks for
// it by its place in the walk instead: its identity need not be kept.
bool found_before(NamedWalk& walk, const struct stat& st, bool keep) {
    const DrawingIdentity id = identity_of(st);
    if (!keep) return walk.seen.contains(id);
    return !walk.seen.insert(id).second;
}

bool is_last_argument(const NamedWalk& walk) { return walk.argument == walk.arguments->size(); }

// The directory part and the name of an argument; false when its last part
// is no name of a file ("", "." or "..").
bool split_argument(std::string_view argument, std::string_view& directory, std::string_view& name) {
    const std::size_t slash = argument.rfind('/');
    name = slash == std::string_view::npos ? argument : argument.substr(slash + 1);
    directory = slash == std::string_view::npos ? std::string_view(".") : slash == 0 ? std::string_view("/")
                                                                                       : argument.substr(0, slash);
    return !name.empty() && name != "." && name != "..";
}

// Arguments that name files in one directory (a shell's pattern gives many)
// are found as regular files by one listing of it rather than by a look at
// each, from this many on; at most this many at a time, and the listing
// reads at most so many entries for each: a directory far larger than the
// names wanted from it is looked at name by name.
constexpr std::size_t fewest_listed = 8;
constexpr std::size_t most_listed = 4096;
constexpr std::size_t entries_read_for_each = 64;

void list_arguments(NamedWalk& walk, std::size_t first) {
    NamedWalk::Listed& listed = walk.listed;
    listed.first = first;
    listed.end = first + 1;
    listed.regular.assign(1, 0);
    const std::vector<std::string>& arguments = *walk.arguments;
    std::string_view directory, name, other_directory, other_name;
    if (!split_argument(arguments[first], directory, name)) return;
    std::size_t end = first + 1;
    while (end < arguments.size() && end - first < most_listed &&
           split_argument(arguments[end], other_directory, other_name) && other_directory == directory)
        ++end;
    if (end - first < fewest_listed) return;
    DIR* dir = ::opendir(std::string(directory).c_str());
    if (dir == nullptr) return;
    struct stat st {};
    if (::fstat(::dirfd(dir), &st) != 0) {
        ::closedir(dir);
        return;
    }
    std::unordered_map<std::string_view, std::size_t> wanted;
    for (std::size_t i = first; i < end; ++i) {
        split_argument(arguments[i], other_directory, other_name);
        wanted.emplace(other_name, i - first);   // a name given twice is looked at by itself the second time
    }
    listed.end = end;
    listed.device = static_cast<std::uint64_t>(st.st_dev);
    listed.regular.assign(end - first, 0);
    std::size_t found = 0;
    const std::size_t most = entries_read_for_each * (end - first);
    for (std::size_t read = 0; found < wanted.size() && read < most; ++read) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_type != DT_REG) continue;   // a link, a directory, or a type the listing does not tell
        const auto at = wanted.find(entry->d_name);
        if (at == wanted.end()) continue;
        listed.regular[at->second] = static_cast<std::uint64_t>(entry->d_ino);
        ++found;
    }
    ::closedir(dir);
    // A listing whose numbers are not the files' own (a FUSE share gives
    // every entry the same one) would make every drawing look like the
    // first, reached again: where two names share a number, each is looked
    // at by itself.
    std::unordered_map<std::uint64_t, std::size_t> first_with;
    for (std::size_t i = 0; i < listed.regular.size(); ++i) {
        const std::uint64_t inode = listed.regular[i];
        if (inode == 0) continue;
        const auto [place, fresh] = first_with.emplace(inode, i);
        if (!fresh) {
            listed.regular[place->second] = 0;
            listed.regular[i] = 0;
        }
    }
}

// The look at a named argument: from the listing of its directory where that
// found it as a regular file, else by itself. -1 with errno where the look
// fails.
int look_at_argument(NamedWalk& walk, std::size_t index, struct stat& st, bool& listed_entry) {
    NamedWalk::Listed& listed = walk.listed;
    if (index < listed.first || index >= listed.end) list_arguments(walk, index);
    listed_entry = false;
    if (const std::uint64_t inode = listed.regular[index - listed.first]; inode != 0) {
        st = {};
        st.st_mode = S_IFREG;
        st.st_dev = static_cast<dev_t>(listed.device);
        st.st_ino = static_cast<ino_t>(inode);
        listed_entry = true;
        return 0;
    }
    return ::stat((*walk.arguments)[index].c_str(), &st);
}

// A drawing of the walk, through a symbolic link when `link`: true when it is
// to be done.
bool take_walked(NamedWalk& walk, const NamedWalk::Directory& at, const std::string& name, const std::string& path,
                 bool link, std::uint64_t entry_inode, const struct stat& st) {
    if (!walk.once) return true;
    if (!is_last_argument(walk)) return !found_before(walk, st, true);
    const bool alone = !link && st.st_nlink == 1 && !at.mounted && entry_inode == st.st_ino && walk.real_top != "?";
    if (alone) return !found_before(walk, st, false);
    if (found_before(walk, st, true)) return false;
    if (!link || st.st_nlink != 1 || walk.real_top.empty()) return true;
    // A link to a drawing that the walk reaches by its own name too: done
    // already when the walk has passed it.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return true;
    const std::string target = real;
    std::free(real);
    const std::string top = walk.real_top == "/" ? "/" : walk.real_top + "/";
    if (!target.starts_with(top) || !has_drawing_extension(target)) return true;
    const std::string here = at.relative.empty() ? name : at.relative + "/" + name;
    return !walked_before(target.substr(top.size()), here);
}

// Whether the file system the walk's directories were listed on is gone:
// the innermost one that is still there cannot be reached for that reason,
// or its path now leads to another file system (the share was unmounted
// under the walk, and its mount point is an empty directory again).
bool walk_gone(const NamedWalk& walk) {
    for (auto at = walk.directories.rbegin(); at != walk.directories.rend(); ++at) {
        struct stat st {};
        if (::stat(at->path.c_str(), &st) == 0) return at->device != 0 && static_cast<std::uint64_t>(st.st_dev) != at->device;
        if (errno != ENOENT) return is_lost_file_system(errno);
    }
    return false;
}

// An entry of the walk that can no longer be looked at (lstat failed with
// `error`): the failed item to report, or none when it is to be passed over
// (a file removed since the listing, on a file system still there). Only a
// drawing's name or a directory (or an entry whose type the listing did not
// tell) can stand for drawings.
std::optional<DrawingReport> entry_lost(const NamedWalk& walk, const NamedWalk::Directory::Entry& entry,
                                        const std::string& path, int error) {
    const bool may_hold_drawings =
        has_drawing_extension(entry.name) || entry.type == DT_DIR || entry.type == DT_UNKNOWN || entry.type == DT_LNK;
    if (!may_hold_drawings) return std::nullopt;
    if (is_lost_file_system(error)) return failed_argument(path, Failure::file_system_gone, error);
    if (error != ENOENT) return failed_argument(path, Failure::host_error, error);
    if (walk_gone(walk)) return failed_argument(path, Failure::file_system_gone);
    return std::nullopt;
}

// The report's counts and refusal from a check of the drawing.
void note_checked(DrawingReport& report, const CheckedDrawing& checked) {
    report.header_read = true;
    report.length = checked.length;
    report.lines = visit_count(checked.header.line_count);
    report.circles = visit_count(checked.header.circle_count);
    report.refusal = checked.refusal;
    if (checked.refusal != Refusal::not_cad_data) report.variant = variant_of(checked.raw);
    if (checked.refusal != Refusal::none) report.status = DrawingStatus::refused;
}

// The report of a header whose items are no drawing's; any other error is
// raised again.
void note_unreadable(DrawingReport& report, FileTable& files, const RunError& error) {
    const bool tagged = is_header_error(error.error_number) && begins_with_tag(report.file);
    close_quietly(files);
    report.error_number = error.error_number;
    if (!is_header_error(error.error_number)) throw;
    report.status = DrawingStatus::refused;
    if (!tagged) {
        // However short or long it is, a file that does not begin as a
        // drawing does is none.
        report.error_number = 0;
        report.refusal = Refusal::not_cad_data;
        return;
    }
    report.failure = Failure::header_unreadable;
}

// A failure of the pass (75) on a drawing no longer of the length it had:
// another program cut it short meanwhile.
void note_cut_short(DrawingReport& report, std::uint64_t size) {
    struct stat st {};
    if (::stat(report.file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) != size)
        report.failure = Failure::changed_meanwhile;
}

// The report of a drawing refused for a stopped conversion, where its
// journal says so.
bool note_interrupted(DrawingReport& report, const std::string& path, const DrawingHeader& header) {
    if (!conversion_interrupted(path)) return false;
    const std::string file = report.file;
    report = DrawingReport{};
    report.file = file;
    note_checked(report, interrupted_check(header));
    return true;
}

}  // namespace

namespace {

// The folder of a drawing found below the directory argument in hand: the
// argument's last component (its real one for ".", ".." or a name of
// slashes alone), then the folders below it.
std::string folder_of(const NamedWalk& walk, const NamedWalk::Directory& at) {
    std::string top = walk.arguments->at(walk.argument - 1);
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    top = top.substr(top.find_last_of('/') == std::string::npos ? 0 : top.find_last_of('/') + 1);
    if (top.empty() || top == "." || top == ".." || top == "/") {
        const std::size_t slash = walk.real_top.find_last_of('/');
        top = slash == std::string::npos ? walk.real_top : walk.real_top.substr(slash + 1);
    }
    if (top.empty()) return at.relative;
    return at.relative.empty() ? top : top + "/" + at.relative;
}

}  // namespace

bool begins_with_tag(const std::string& path) {
    char start[64];
    const int fd = open_retrying(path, O_RDONLY);
    if (fd < 0) return true;   // what cannot be read says so as the header's error
    ssize_t got;
    do got = ::read(fd, start, sizeof start);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got < 0) return true;
    const std::string_view bytes(start, static_cast<std::size_t>(got));
    std::size_t at = bytes.find_first_not_of(" \t");
    if (at != std::string_view::npos && bytes[at] == '"') ++at;
    return at != std::string_view::npos && bytes.substr(at).starts_with("jw_cad");
}

NamedWalk start_walk(const std::vector<std::string>& arguments, bool recursive, bool once) {
    NamedWalk walk;
    walk.arguments = &arguments;
    walk.recursive = recursive;
    walk.once = once;
    return walk;
}

bool next_named(NamedWalk& walk, NamedItem& item) {
    item = NamedItem{};
    for (;;) {
        if (walk.directories.empty()) {
            if (walk.argument > 0 && !walk.real_top.empty() && !walk.found) {
                // A wrong directory named by a script must not pass as done.
                walk.real_top.clear();
                walk.found = true;
                item.failed = failed_argument(walk.arguments->at(walk.argument - 1), Failure::no_drawings);
                return true;
            }
            walk.real_top.clear();
            if (walk.argument == walk.arguments->size()) return false;
            const std::size_t index = walk.argument++;
            const std::string& argument = (*walk.arguments)[index];
            struct stat st {};
            bool listed_entry = false;
            if (look_at_argument(walk, index, st, listed_entry) < 0) {
                const Failure failure = errno == ENOENT               ? Failure::missing
                                        : is_lost_file_system(errno) ? Failure::file_system_gone
                                                                     : Failure::host_error;
                item.failed = failed_argument(argument, failure, errno);
                return true;
            }
            if (S_ISDIR(st.st_mode)) {
                if (!walk.recursive) {
                    item.failed = failed_argument(argument, Failure::directory);
                    return true;
                }
                char* real = ::realpath(argument.c_str(), nullptr);
                walk.real_top = real != nullptr ? real : "";
                std::free(real);
                if (walk.real_top.empty()) walk.real_top = "?";   // no place to look a link's target up in
                walk.found = false;
                if (!enter_directory(walk, argument, "", false, item)) return true;
                continue;
            }
            if (!S_ISREG(st.st_mode)) {
                item.failed = failed_argument(argument, Failure::not_regular);
                return true;
            }
            if (walk.once && found_before(walk, st, !is_last_argument(walk))) continue;
            item.drawing = argument;
            if (listed_entry) item.entry = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
            return true;
        }
        NamedWalk::Directory& at = walk.directories.back();
        if (at.next == at.entries.size()) {
            walk.directories.pop_back();
            continue;
        }
        NamedWalk::Directory::Entry& entry = at.entries[at.next++];
        const std::uint64_t entry_inode = entry.inode;
        const std::string path = host_path_in(at.path, entry.name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) < 0) {
            if (auto lost = entry_lost(walk, entry, path, errno)) {
                item.failed = std::move(*lost);
                walk.found = true;
                return true;
            }
            continue;
        }
        const std::string name = std::move(entry.name);
        // Symbolic links to directories are not followed, so that a loop
        // cannot trap the walk; links to drawings are taken.
        if (S_ISDIR(st.st_mode)) {
            // A directory whose inode is not its entry's is a mount point:
            // what is below it may be reached by another name.
            const bool mounted = at.mounted || entry_inode != st.st_ino;
            std::string relative = at.relative.empty() ? name : at.relative + "/" + name;
            const std::string directory_path = path;
            if (!enter_directory(walk, directory_path, std::move(relative), mounted, item)) return true;
            continue;
        }
        if (!has_drawing_extension(name)) continue;
        const bool link = S_ISLNK(st.st_mode);
        if (link && ::stat(path.c_str(), &st) < 0) {
            // A link that leads nowhere is no drawing; one whose target's
            // file system went away may be.
            if (!is_lost_file_system(errno)) continue;
            item.failed = failed_argument(path, Failure::file_system_gone, errno);
            walk.found = true;
            return true;
        }
        if (link && S_ISDIR(st.st_mode)) continue;
        walk.found = true;
        if (!S_ISREG(st.st_mode)) {
            item.failed = failed_argument(path, Failure::not_regular);
            return true;
        }
        if (!take_walked(walk, at, name, path, link, entry_inode, st)) continue;
        item.drawing = path;
        if (!link) item.entry = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        item.folder = folder_of(walk, at);
        return true;
    }
}

void note_lost_file_system(const NamedWalk& walk, DrawingReport& report) {
    if (report.status != DrawingStatus::failed || report.failure == Failure::file_system_gone) return;
    bool gone = report.failure == Failure::run_error && report.error_number == 71;
    if (!gone) {
        struct stat st {};
        const std::string directory = host_directory_of(report.file);
        if (::stat(report.file.c_str(), &st) < 0 && is_lost_file_system(errno)) gone = true;
        else if (!walk.directories.empty() &&
                 host_path_in(walk.directories.back().path, host_file_name(report.file)) == report.file)
            gone = walk_gone(walk);
        else if (::stat(directory.c_str(), &st) < 0) gone = is_lost_file_system(errno);
    }
    if (!gone) return;
    report.failure = Failure::file_system_gone;
    report.detail.clear();
}

// A drawing opened once, its header checked and, where it is to be
// converted, locked with its originals read: open for byte access as file 1.
struct HeldDrawing {
    FileTable files;
    DrawingReport report;
    DrawingHeader header;
    DrawingConversion conversion;
    std::unique_ptr<JwwTaken> jww;   // a .jww drawing: its reading and plan
    std::size_t slot = 0;   // its report's place in its group
    std::optional<struct timespec> modified;   // with --keep-date: its modification time when taken up
};

DrawingGroup::DrawingGroup() = default;
DrawingGroup::~DrawingGroup() {
    for (auto& held : held) close_quietly(held->files);
}
DrawingGroup::DrawingGroup(DrawingGroup&&) noexcept = default;
DrawingGroup& DrawingGroup::operator=(DrawingGroup&&) noexcept = default;

namespace {

// A group holds at most this many drawings, and stops taking more once
// they fill so many pages: its drawings stay mapped, their pages present,
// until its journal is written, and those pages are the program's memory.
// A larger drawing is converted alone, with its own journal written as it
// is read.
constexpr std::size_t group_drawings = 64;
constexpr std::uint64_t group_bytes = std::uint64_t{128} << 10;
constexpr std::uint64_t page_bytes = 4096;
constexpr std::uint64_t alone_bytes = std::uint64_t{1} << 20;

void fail_with(DrawingReport& report, int error_number) {
    report.status = DrawingStatus::failed;
    report.failure = Failure::run_error;
    report.error_number = error_number;
    if (error_number == err::path_access_error && report.length > 0)
        note_cut_short(report, static_cast<std::uint64_t>(report.length));
}

// Whether the file system of an open file went away. A share that has just
// lost its connection answers with input/output errors for a moment before
// it says so, and is asked again meanwhile (only then, and for half a second
// at most).
bool file_system_went_away(int fd) {
    for (int asked = 1;; ++asked) {
        struct statfs fs {};
        if (::fstatfs(fd, &fs) == 0) return false;
        if (is_lost_file_system(errno)) return true;
        if (errno != EIO || asked == 20) return false;
        const struct timespec pause {0, 25'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

// A failure of a drawing whose file system went away meanwhile (a share
// lost) is that, whatever error the host gave first: asked of the file
// system itself, since a share keeps a file's attributes for a while after
// its connection has gone. Closes the drawing.
void fail_open(FileTable& files, DrawingReport& report, int error_number) {
    bool gone = false;
    if (const auto open = files.open.find(1); open != files.open.end()) gone = file_system_went_away(open->second.handle);
    close_quietly(files);
    fail_with(report, error_number);
    if (gone) {
        report.failure = Failure::file_system_gone;
        report.detail.clear();
    }
}

void fail_held(HeldDrawing& held, int error_number) { fail_open(held.files, held.report, error_number); }

// A .jwc drawing under a table that maps one of its codes outside 1 to 6:
// refused, untouched.
bool refuse_misfit(DrawingReport& report, FileTable& files, const DrawingWork& work) {
    if (work.jwc_misfit.empty()) return false;
    close_all_files(files);
    report.status = DrawingStatus::refused;
    report.message = "the table's entry " + work.jwc_misfit + " maps to a colour .jwc drawings do not have (they have 1 to 6)";
    return true;
}

// The report of a .jww drawing whose conversion was stopped, where its
// journal says so.
bool note_jww_interrupted(DrawingReport& report, const std::string& path) {
    if (!conversion_interrupted(path)) return false;
    report.status = DrawingStatus::refused;
    report.refusal = Refusal::interrupted;
    return true;
}

std::shared_ptr<const JwwFacts> facts_of(const JwwTaken& taken, const JwwColourTable& table) {
    auto facts = std::make_shared<JwwFacts>();
    facts->census = taken.census;
    facts->changed = taken.plan.changed;
    facts->left_alone = taken.plan.left_alone;
    std::array<std::int64_t, jww_last_sxf_colour + 1> by_colour{};
    for (const JwwField& field : taken.plan.fields) ++by_colour[field.original];
    for (std::size_t c = 0; c < by_colour.size(); ++c)
        if (by_colour[c] != 0) facts->changes.push_back({static_cast<unsigned>(c), table.target[c], by_colour[c]});
    return facts;
}

std::unique_ptr<HeldDrawing> take_up_jww(std::unique_ptr<HeldDrawing> held, const std::string& path,
                                         const DrawingWork& work, DrawingReport& report);

// The one way a drawing is taken up: opened once (for reading and writing
// when it is to be converted, for looking only otherwise), its header read
// and checked through that opening, its lock taken where it is to be
// written, its journal looked for, and every colour code read once and
// counted. Returns the drawing held, open and locked, where it is to be
// converted; otherwise its report is final and nothing is open.
std::unique_ptr<HeldDrawing> take_up(const std::string& path, const NamedEntry& entry, const DrawingWork& work,
                                     DrawingReport& report) {
    auto held = std::make_unique<HeldDrawing>();
    FileTable& files = held->files;
    report.file = path;
    try {
        try {
            if (work.write)
                open_host_file(files, path, 1, FileMode::byte_access, false);
            else
                open_host_byte_reading(files, path, 1);
        } catch (const RunError& error) {
            close_quietly(files);
            fail_with(report, error.error_number);
            // Asked of the file system at once, while the share's mount is
            // still there to say that it went away.
            struct statfs fs {};
            if (::statfs(path.c_str(), &fs) < 0 && is_lost_file_system(errno)) {
                report.failure = Failure::file_system_gone;
                report.detail.clear();
            }
            return nullptr;
        }
        if (open_file_is_jww(files, 1)) return take_up_jww(std::move(held), path, work, report);
        CheckedDrawing checked;
        try {
            checked = check_open_drawing(files, false);
        } catch (const RunError& error) {
            note_unreadable(report, files, error);
            return nullptr;
        }
        // The journal of an interrupted conversion takes the place of any
        // other refusal.
        if (checked.refusal != Refusal::none) {
            close_all_files(files);
            if (!note_interrupted(report, path, checked.header)) note_checked(report, checked);
            return nullptr;
        }
        note_checked(report, checked);
        if (refuse_misfit(report, files, work)) return nullptr;
        held->header = checked.header;
        const std::string real_path = real_path_of(files, 1, entry);
        const ConversionWalk walk = walk_inside(checked.header, static_cast<std::int64_t>(identity_at_opening(files, 1).size));
        if (work.write || work.predict) {
            try {
                // A dry run asks whether another process holds a lock,
                // holding none itself past the asking.
                if (work.write)
                    lock_file(files, 1);
                else if (locked_elsewhere(real_path))
                    raise_error(err::write_protected);
            } catch (const RunError& error) {
                if (note_interrupted(report, path, checked.header)) {
                    close_quietly(files);
                    return nullptr;
                }
                // Held by another process: nothing was written, and the
                // report says what the conversion would have changed.
                try {
                    report.changes = changes_of(read_conversion(files, 1, real_path, walk, work.table).census, work.table);
                } catch (const RunError&) {
                }
                close_quietly(files);
                fail_with(report, error.error_number);
                return nullptr;
            }
        }
        if (work.write && work.keep_date) held->modified = modification_time_of(real_path);
        if (journal_of_open(files, 1, real_path).state != JournalState::none) {
            close_all_files(files);
            if (!note_interrupted(report, path, checked.header)) fail_with(report, err::write_protected);
            return nullptr;
        }
        // A large drawing's originals are not read now: its own journal is
        // written as they are read, when it is converted.
        if (work.write && !work.census && identity_at_opening(files, 1).size > alone_bytes) {
            held->conversion.real_path = real_path;
            held->conversion.size = identity_at_opening(files, 1).size;
            report.status = DrawingStatus::would_convert;   // until it is converted
            held->report = report;
            return held;
        }
        held->conversion = read_conversion(files, 1, real_path, walk, work.table);
        if (work.census) report.census = held->conversion.census;
        report.changes = changes_of(held->conversion.census, work.table);
        if (!held->conversion.changes || !work.write) {
            close_all_files(files);
            report.status = held->conversion.changes ? DrawingStatus::would_convert : DrawingStatus::unchanged;
            if (held->conversion.changes && work.predict) predict_conversion(report, work, real_path);
            return nullptr;
        }
    } catch (const RunError& error) {
        fail_open(files, report, error.error_number);
        return nullptr;
    }
    report.status = DrawingStatus::would_convert;   // until it is converted
    held->report = report;
    return held;
}

// A .jww drawing taken up through take_up's opening: locked where it is to
// be written, its journal looked for, then read from its first byte to its
// last and planned before anything is written. Returns it held where it is
// to be converted; otherwise its report is final and nothing is open.
std::unique_ptr<HeldDrawing> take_up_jww(std::unique_ptr<HeldDrawing> held, const std::string& path,
                                         const DrawingWork& work, DrawingReport& report) {
    FileTable& files = held->files;
    if (work.write || work.predict) {
        try {
            if (work.write)
                lock_file(files, 1);
            else if (locked_elsewhere(real_path_of(files, 1)))
                raise_error(err::write_protected);
        } catch (const RunError& error) {
            close_quietly(files);
            if (!note_jww_interrupted(report, path)) fail_with(report, error.error_number);
            return nullptr;
        }
    }
    const std::string real_path = real_path_of(files, 1);
    if (work.write && work.keep_date) held->modified = modification_time_of(real_path);
    if (journal_of_open(files, 1, real_path).state != JournalState::none) {
        close_all_files(files);
        if (!note_jww_interrupted(report, path)) fail_with(report, err::write_protected);
        return nullptr;
    }
    auto taken = std::make_unique<JwwTaken>();
    try {
        *taken = take_jww(files, 1, work.jww_table, work.jww_options);
    } catch (const JwwRefusal& refusal) {
        close_all_files(files);
        report.status = DrawingStatus::refused;
        report.message = refusal.message;
        return nullptr;
    }
    report.length = taken->reading.size;
    report.jww = facts_of(*taken, work.jww_table);
    if (taken->plan.fields.empty() || !work.write) {
        close_all_files(files);
        report.status = taken->plan.fields.empty() ? DrawingStatus::unchanged : DrawingStatus::would_convert;
        if (!taken->plan.fields.empty() && work.predict) predict_conversion(report, work, real_path);
        return nullptr;
    }
    held->conversion = jww_conversion(files, 1, real_path, taken->reading, taken->plan, work.jww_table);
    held->jww = std::move(taken);
    report.status = DrawingStatus::would_convert;   // until it is converted
    held->report = report;
    return held;
}

// The failure of a .jww drawing that did not read back as planned: its
// original bytes are back.
void fail_unwritten(DrawingReport& report, const JwwRefusal& refusal) {
    report.status = DrawingStatus::failed;
    report.failure = Failure::host_error;
    report.detail = refusal.message + "; its original bytes are back";
}

// Converts a drawing taken up on its own, under its own journal, backed up
// first when asked; its report.
DrawingReport convert_alone(HeldDrawing& held, const DrawingWork& work, Console& console) {
    DrawingReport& report = held.report;
    FileTable& files = held.files;
    // A drawing the host will not let us write fails at its first put, with
    // no backup made for it.
    std::string backup;
    if (work.backup && is_writable(files, 1)) {
        backup = make_backup(report.file, *work.backup, report);
        if (backup.empty()) {
            close_quietly(files);
            report.status = DrawingStatus::failed;
            return report;
        }
    }
    if (held.jww) {
        try {
            bool unjournalled = false;
            convert_jww_alone(files, held.conversion, *held.jww, unjournalled);
            settle_modification_time(files, held.modified, report);
            close_all_files(files);
            report.status = DrawingStatus::converted;
            report.journalled = !unjournalled;
        } catch (const RunError& error) {
            fail_held(held, error.error_number);
            if (!backup.empty()) drop_unneeded_backup(report.file, backup);
        } catch (const JwwRefusal& refusal) {
            close_quietly(files);
            fail_unwritten(report, refusal);
            if (!backup.empty()) drop_unneeded_backup(report.file, backup);
        }
        return report;
    }
    try {
        clear_prompt_lines(console);
        const PassOutcome outcome = convert_locked(console, files, held.header, work.table);
        if (outcome.changed) settle_modification_time(files, held.modified, report);
        close_all_files(files);
        report.changes = changes_of(outcome.census, work.table);
        if (work.census) report.census = outcome.census;
        report.status = outcome.changed ? DrawingStatus::converted : DrawingStatus::unchanged;
        report.journalled = !outcome.unjournalled;
    } catch (const RunError& error) {
        fail_held(held, error.error_number);
        if (!backup.empty()) drop_unneeded_backup(report.file, backup);
    }
    return report;
}

}  // namespace

bool joins_group(const DrawingGroup& group, const std::string& path) {
    if (group.held.empty()) return true;
    return group.held.size() < group_drawings && group.bytes < group_bytes &&
           host_directory_of(path) == group.directory;
}

void add_to_group(DrawingGroup& group, const std::string& path, const NamedEntry& entry, const DrawingWork& work,
                  Console& console) {
    DrawingReport report;
    // A file system that keeps no locks: the drawing is done all the same,
    // and its report says so.
    const std::uint64_t unlocked_before = unlocked_openings();
    std::unique_ptr<HeldDrawing> held = take_up(path, entry, work, report);
    report.unlocked = unlocked_openings() != unlocked_before;
    if (!held) {
        group.reports.push_back(report);
        return;
    }
    held->report.unlocked = report.unlocked;
    // What a group cannot hold is converted alone: a drawing to back up
    // first, one the host will not let us write (its first put reports
    // why), a large one, and one that lies elsewhere than its name's
    // directory says (through a symbolic link).
    const std::string real_directory = host_directory_of(held->conversion.real_path);
    if (work.backup || !is_writable(held->files, 1) || held->conversion.size > alone_bytes ||
        (!group.held.empty() && real_directory != group.real_directory)) {
        group.reports.push_back(convert_alone(*held, work, console));
        return;
    }
    if (group.held.empty()) {
        group.directory = host_directory_of(path);
        group.real_directory = real_directory;
    }
    group.bytes += (held->conversion.size + page_bytes - 1) / page_bytes * page_bytes;
    held->slot = group.reports.size();
    group.reports.push_back(held->report);
    group.held.push_back(std::move(held));
}

void commit_group(DrawingGroup& group, const DrawingWork& work, Console& console,
                  const std::function<void(const std::vector<DrawingReport>&)>& give) {
    std::vector<std::unique_ptr<HeldDrawing>> held = std::move(group.held);
    std::vector<DrawingReport> reports = std::move(group.reports);
    group = DrawingGroup{};
    if (held.empty()) return give(reports);
    std::vector<DrawingConversion*> conversions;
    for (auto& drawing : held) conversions.push_back(&drawing->conversion);
    const bool durable = on_stable_storage(held.front()->files, 1);
    JournalWriter journal;
    // The directory's group journal; where another run holds its name, each
    // drawing's own.
    std::vector<std::unique_ptr<JournalWriter>> own;
    try {
        const std::string group_path = group_journal_path(host_directory_of(held.front()->conversion.real_path));
        Creation made = write_journal(journal, group_path, conversions, durable);
        // One a killed run cut short in its write never began: it goes.
        if (made == Creation::taken && remove_if_never_began(group_path))
            made = write_journal(journal, group_path, conversions, durable);
        if (made == Creation::taken) {
            for (auto& drawing : held) {
                own.push_back(std::make_unique<JournalWriter>());
                if (write_journal(*own.back(), journal_beside(drawing->conversion.real_path), {&drawing->conversion},
                                  durable) == Creation::taken)
                    fail_held(*drawing, err::write_protected);
            }
        }
    } catch (const RunError& error) {
        // No journal could be written whole: nothing was touched.
        for (auto& writer : own) end_journal(*writer, {});
        for (auto& drawing : held) {
            if (drawing->conversion.marked) remove_mark(drawing->files, 1);
            fail_held(*drawing, error.error_number);
        }
        for (auto& drawing : held) reports[drawing->slot] = drawing->report;
        return give(reports);
    }
    bool all_done = true;
    for (std::size_t i = 0; i < held.size(); ++i) {
        HeldDrawing& drawing = *held[i];
        if (drawing.report.status == DrawingStatus::failed) continue;
        try {
            clear_prompt_lines(console);
            if (drawing.jww)
                rewrite_jww(drawing.files, *drawing.jww);
            else
                rewrite_journalled(console, drawing.files, drawing.header, work.table, true);
            drawing.report.status = DrawingStatus::converted;
            // Dated while its journal still stands: the end of the commit
            // is no longer than it was.
            settle_modification_time(drawing.files, drawing.modified, drawing.report);
            drawing.report.journalled = own.empty() ? !journal.refused : !own[i]->refused;
            if (!own.empty()) end_journal(*own[i], {&drawing.conversion});
        } catch (const RunError& error) {
            // Its journal stays, and names it.
            all_done = false;
            fail_held(drawing, error.error_number);
        } catch (const JwwRefusal& refusal) {
            // Back as it was: its journal has nothing more to do for it.
            if (!own.empty()) end_journal(*own[i], {&drawing.conversion});
            else if (drawing.conversion.marked) remove_mark(drawing.files, 1);
            close_quietly(drawing.files);
            fail_unwritten(drawing.report, refusal);
        }
    }
    // The drawings are on the disk: the journal goes, and at once the
    // reports, so that a kill leaves every drawing named in the output or
    // in the journal; then the marks (a journal that a failed drawing still
    // needs stays, with its mark).
    for (auto& drawing : held) reports[drawing->slot] = drawing->report;
    if (all_done) remove_held_file(journal.file);
    give(reports);
    for (auto& drawing : held) {
        if (drawing->report.status != DrawingStatus::converted) continue;
        if (drawing->conversion.marked) remove_mark(drawing->files, 1);
        close_quietly(drawing->files);
    }
}

}  // namespace jw
