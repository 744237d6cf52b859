#include "app/batch_drawing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "drawing/conversion_journal.h"
#include "drawing/selection.h"
#include "platform/host_files.h"
#include "platform/sjis.h"
#include "system/console.h"
#include "system/files.h"
#include "system/prompt_lines.h"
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
    if (error == 0) error = sync_path(host_directory_of(backup), O_RDONLY | O_DIRECTORY);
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
}

// The look at a named argument: from the listing of its directory where that
// found it as a regular file, else by itself. -1 with errno where the look
// fails.
int look_at_argument(NamedWalk& walk, std::size_t index, struct stat& st) {
    NamedWalk::Listed& listed = walk.listed;
    if (index < listed.first || index >= listed.end) list_arguments(walk, index);
    if (const std::uint64_t inode = listed.regular[index - listed.first]; inode != 0) {
        st = {};
        st.st_mode = S_IFREG;
        st.st_dev = static_cast<dev_t>(listed.device);
        st.st_ino = static_cast<ino_t>(inode);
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
    report.lines = visit_count(checked.header.line_count);
    report.circles = visit_count(checked.header.circle_count);
    report.refusal = checked.refusal;
    if (checked.refusal != Refusal::not_cad_data) report.variant = variant_of(checked.raw);
    if (checked.refusal != Refusal::none) report.status = DrawingStatus::refused;
}

// The report of a header whose items are no drawing's; any other error is
// raised again.
void note_unreadable(DrawingReport& report, FileTable& files, const RunError& error) {
    close_quietly(files);
    report.error_number = error.error_number;
    if (!is_header_error(error.error_number)) throw;
    report.status = DrawingStatus::refused;
    report.failure = Failure::header_unreadable;
}

// How many of the records the pass visits hold each colour code, read
// through file number 1, open for byte access; the positions beyond the end
// of the file are passed over as the pass does.
ColourCensus census_through_opening(FileTable& files, const DrawingHeader& header) {
    const ConversionWalk walk = walk_inside(header, file_length(files, 1));
    ColourCensus census;
    Text codes;
    const auto count = [&](std::int64_t first, std::int64_t step, std::int64_t visits, auto& counts) {
        constexpr std::int64_t block = 4096;
        for (std::int64_t done = 0; done < visits; done += block) {
            codes.clear();
            get_spaced_bytes(files, 1, first + done * step, step, std::min(block, visits - done), codes);
            for (const char c : codes) {
                const auto byte = static_cast<unsigned char>(c);
                ++counts[byte >= 1 && byte <= 6 ? byte : 0];
            }
        }
    };
    count(line_colour_position(header, 1), line_record_size, walk.line_visits, census.lines);
    count(circle_colour_position(header, 1), circle_record_size, walk.circle_visits, census.circles);
    return census;
}

// Does a drawing through one opening: for reading and writing when it is to
// be converted, for looking only otherwise. Its header is read and checked
// through that opening, its codes counted there for a dry run, --stats or
// before a backup, and the pass runs on it; without a backup the journal's
// walk gives the counts of the report. False, with nothing open, when the
// drawing cannot be opened so (no write access, a read-only file system) or
// cannot be mapped: the separate openings then find and report why.
bool done_through_one_opening(const std::string& path, const DrawingWork& work, Console& console,
                              FileTable& files, DrawingReport& report) {
    try {
        if (work.write)
            open_host_file(files, path, 1, FileMode::byte_access, false);
        else
            open_host_byte_reading(files, path, 1);
    } catch (const RunError&) {
        close_quietly(files);
        return false;
    }
    if ((work.write && !is_writable(files, 1)) || !files.open.at(1).window.mappable) {
        close_quietly(files);
        return false;
    }
    // The journal of an interrupted pass is looked for only where it would
    // change the answer: at a refusal, which it takes the place of, and at
    // the pass's refusal to start (70) on a drawing with a journal.
    CheckedDrawing checked;
    try {
        checked = check_open_drawing(files, false);
    } catch (const RunError& error) {
        note_unreadable(report, files, error);
        return true;
    }
    const auto interrupted = [&] {
        if (!conversion_interrupted(path)) return false;
        const std::string file = report.file;
        report = DrawingReport{};
        report.file = file;
        note_checked(report, interrupted_check(checked.header));
        return true;
    };
    if (checked.refusal != Refusal::none) {
        close_all_files(files);
        if (!interrupted()) note_checked(report, checked);
        return true;
    }
    note_checked(report, checked);
    if (work.write && !work.backup_suffix) {
        try {
            clear_prompt_lines(console);
            const PassOutcome outcome = rewrite_open_drawing(console, files, checked.header, work.table);
            report.changes = changes_of(outcome.census, work.table);
            report.status = outcome.changed ? DrawingStatus::converted : DrawingStatus::unchanged;
        } catch (const RunError& error) {
            close_quietly(files);
            if (error.error_number != 70) throw;
            if (interrupted()) return true;
            // Held by another process: nothing was written, and the report
            // says what the pass would have changed, as a census first would.
            try {
                report.changes = changes_of(
                    take_colour_census(files, path, NameKind::host_path, checked.header), work.table);
            } catch (const RunError&) {
                close_quietly(files);
            }
            throw;
        }
        return true;
    }
    // A dry run, --stats and a backup: the journal first, then the counts.
    if (interrupted()) {
        close_all_files(files);
        return true;
    }
    const ColourCensus census = census_through_opening(files, checked.header);
    if (work.census) report.census = census;
    report.changes = changes_of(census, work.table);
    if (report.changed() == 0 || !work.write) {
        close_all_files(files);
        report.status = report.changed() == 0 ? DrawingStatus::unchanged : DrawingStatus::would_convert;
        return true;
    }
    if (!back_up(path, *work.backup_suffix, report)) {
        close_quietly(files);
        report.status = DrawingStatus::failed;
        return true;
    }
    clear_prompt_lines(console);
    rewrite_open_drawing(console, files, checked.header, work.table);
    report.status = DrawingStatus::converted;
    return true;
}

}  // namespace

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
            if (look_at_argument(walk, index, st) < 0) {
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

DrawingReport do_drawing(const std::string& path, const DrawingWork& work, Console& console) {
    DrawingReport report;
    report.file = path;
    FileTable files;
    files.spare = work.spare;
    try {
        if (done_through_one_opening(path, work, console, files, report)) return report;
        CheckedDrawing checked;
        try {
            checked = check_drawing_file(files, path, NameKind::host_path);
        } catch (const RunError& error) {
            note_unreadable(report, files, error);
            return report;
        }
        note_checked(report, checked);
        if (checked.refusal != Refusal::none) return report;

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
        // The pass puts the drawing on stable storage before it ends.
        run_rewrite_pass(console, files, path, checked.header, work.table, NameKind::host_path);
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
