// What a directory holds and whether names have been made in it since it was
// looked at; the file a run keeps of its own in a directory, and the names
// such a file is given.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "system/files_internal.h"

namespace jw {

using namespace file_layer;

namespace {

constexpr char run_file_prefix[] = ".jwcolor-run-";

// The process id a run file's name holds, or 0 when the name is no run
// file's.
pid_t run_file_owner(const std::string& name) { return owner_in_name(name.c_str(), run_file_prefix); }

// The run files this process holds, by path: a file left by an earlier
// process of the same id is not one of them.
std::set<std::string>& own_run_files() {
    static std::set<std::string> paths;
    return paths;
}

}  // namespace

void file_layer::forget_run_file(const std::string& path) { own_run_files().erase(path); }

std::vector<std::string> list_directory(const std::string& directory, bool (*keep)(const std::string& name)) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return names;
    std::string name;
    while (const dirent* entry = ::readdir(dir)) {
        name = entry->d_name;
        if (name != "." && name != ".." && keep(name)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::vector<std::string> names_with_inode(const std::string& directory, std::uint64_t inode) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir))
        if (static_cast<std::uint64_t>(entry->d_ino) == inode) names.emplace_back(entry->d_name);
    ::closedir(dir);
    return names;
}

DirectoryWatch::~DirectoryWatch() {
    if (handle >= 0) ::close(handle);
}

bool watch_directory(DirectoryWatch& watch, const std::string& directory) {
    if (watch.handle < 0) watch.handle = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.handle < 0) return false;
    alignas(inotify_event) char events[4096];
    if (watch.directory == directory) {
        // Watched already: what it has queued is of no account now.
        while (::read(watch.handle, events, sizeof events) > 0) {
        }
        return true;
    }
    if (watch.watch >= 0) ::inotify_rm_watch(watch.handle, watch.watch);
    watch.directory.clear();
    // A name made by a link, a creation or a move into the directory.
    watch.watch = ::inotify_add_watch(watch.handle, directory.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (watch.watch < 0) return false;
    // What was queued for the watch before is of no account now.
    while (::read(watch.handle, events, sizeof events) > 0) {
    }
    watch.directory = directory;
    return true;
}

bool names_made_since(DirectoryWatch& watch) {
    if (watch.handle < 0 || watch.directory.empty()) return true;
    alignas(inotify_event) char events[4096];
    bool made = false;
    for (;;) {
        const ssize_t got = ::read(watch.handle, events, sizeof events);
        if (got > 0) {
            // A name of a run file of this process's own is no news; any
            // other name, and an overflow of the queue, is.
            for (ssize_t at = 0; at < got && !made;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                made = event->len == 0 ||
                       !own_run_files().contains(host_path_in(watch.directory, std::string(event->name)));
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // EAGAIN: nothing more is queued. Anything else, and an end: the
        // watch can no longer tell.
        if (got == 0 || errno != EAGAIN) {
            watch.directory.clear();
            return true;
        }
        return made;
    }
}

bool is_run_file_name(const std::string& name) { return run_file_owner(name) != 0; }

bool is_own_run_file(const std::string& path) { return own_run_files().contains(path); }

bool run_file_orphaned(const std::string& name) {
    const pid_t owner = run_file_owner(name);
    return owner != 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH;
}

bool make_run_file(SpareFile& spare, const std::string& directory) {
    let_go(spare);
    const std::string base = (directory == "/" ? std::string() : directory) + "/" + run_file_prefix +
                             std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::string path = base + std::to_string(attempt);
        const int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
        if (fd >= 0) {
            own_run_files().insert(path);
            spare.handle = fd;
            spare.path = std::move(path);
            spare.length = 0;
            // Its first page mapped: a small drawing's journal, and its end,
            // are then written without a call (where it cannot be mapped,
            // through the calls).
            map_head(spare.head, fd);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool name_host_file(const std::string& existing, const std::string& name) {
    return ::link(existing.c_str(), name.c_str()) == 0;
}

bool hand_over_spare(SpareFile& spare, const std::string& name) {
    unmap_head(spare.head);
    if (spare.handle < 0) return false;
    forget_run_file(spare.path);
    const bool named = name_host_file(spare.path, name);
    if (named) ::unlink(spare.path.c_str());
    ::close(spare.handle);
    spare.handle = -1;
    spare.path.clear();
    spare.length = 0;
    return named;
}

}  // namespace jw
