// The host side of a conversion's journal: a file made under its own name
// and held (locked) by its writer for as long as it may change a drawing,
// the look at such a file from outside, and the mark a drawing carries on
// its inode while it is part converted.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "system/files.h"

namespace jw {

// A journal file while its writer holds it: made with O_EXCL under its own
// name, readable and writable by its owner alone, and locked (flock) so that
// a look from another process sees it live. Closed, never removed, when it
// goes out of scope: a journal outlives its writer unless remove_held_file
// has removed it.
struct HeldFile {
    int handle = -1;
    std::string path;
    std::uint64_t length = 0;   // the bytes written
    HeldFile() = default;
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    ~HeldFile();
};

enum class Creation { made, taken, refused };

// Makes the file under `path`: `taken` when a file (or anything else) is
// under the name already, `refused` when the directory takes no new file
// (read only, no room for an entry, no access); nothing is made then.
Creation create_held_file(HeldFile& file, const std::string& path);

// Appends n bytes, handed to the host before it returns; a failure (61 for a
// full file system, 57 for a device error, else 75) raises it.
void append_held(HeldFile& file, const unsigned char* bytes, std::size_t n, Caller caller = Caller::current());

// Puts the file's bytes on the disk, and its name with them when `name`.
void sync_held(HeldFile& file, bool name, Caller caller = Caller::current());

// Removes the file's name and closes it. The removal is not waited for on
// the disk.
void remove_held_file(HeldFile& file);

// What lies under a journal's name, as a look from outside finds it. The
// look never follows a symbolic link, never waits on a pipe, and reads at
// most `most_bytes` bytes of a regular file.
struct FoundFile {
    bool exists = false;
    bool regular = false;
    bool live = false;           // a writer holds it
    uid_t owner = 0;
    mode_t mode = 0;
    std::uint64_t size = 0;
    std::vector<unsigned char> bytes;   // a regular file's first bytes
    bool whole = false;                 // bytes holds all of it
    bool unreadable = false;            // a regular file we may not read
};
FoundFile look_at_file(const std::string& path, std::size_t most_bytes);

// Whether anything is under the name, without following a link.
bool name_taken(const std::string& path);

// The drawing's mark, on the inode of file `number` open in the table: it
// names the journal that holds the drawing's original bytes while a
// conversion is under way. Where the file system keeps no extended
// attributes the file has no mark and marks_kept is false.
struct Mark {
    std::string journal;                 // the journal's path
    std::array<unsigned char, 16> id{};  // the conversion's id, which the journal holds too
    // Where `journal` is only the journal's name beside the drawing (a mark
    // short enough to stay inside an ext4 inode, whose attributes a sync of
    // the drawing then need not write apart): a checksum of the path the
    // journal had, which tells whether the drawing is still beside it.
    std::uint64_t place = 0;
};
bool marks_kept(FileTable& files, int number);
// With `kept`, whether the file system keeps marks is told by the same look.
std::optional<Mark> read_mark(FileTable& files, int number, bool* kept = nullptr);
// False where the file system keeps no extended attributes.
bool set_mark(FileTable& files, int number, const Mark& mark);
void remove_mark(FileTable& files, int number);
// The same for a file named by a path (symbolic links followed), not open.
bool marks_kept_at(const std::string& path);
std::optional<Mark> read_mark_at(const std::string& path, bool* kept = nullptr);

// A new conversion id: random bytes from the host.
std::array<unsigned char, 16> new_conversion_id();

// Puts on the disk what the caller changed on other files of the file
// system that holds `file` (the marks set on a group's drawings) where a
// sync of the journal does not: on ext4 one transaction holds every inode's
// change, elsewhere a sync of the whole file system does it.
void sync_marks_with(HeldFile& file);

// The real path of a host file (symbolic links resolved), or the path as
// given where it cannot be resolved.
std::string real_host_path(const std::string& path);

// The real path of file `number` open in the table, as the host names the
// open file (one look, symbolic links resolved), or real_host_path of its
// path where the host cannot tell.
// A name whose entry a listing of its directory has shown as a regular
// file, with its device and inode: where those are the open file's, the
// name is the file itself and needs no look of its own.
struct NamedEntry {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
std::string real_path_of(FileTable& files, int number, const NamedEntry& entry = {});

// The user running the program.
uid_t running_user();

// The name of a user, or its number where it has none.
std::string user_name(uid_t user);

}  // namespace jw
