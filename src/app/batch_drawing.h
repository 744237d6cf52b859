// The command line's work on one drawing, with the same check, guard and
// rewrite pass as the interactive program, and what it found; and the files
// the command line names, directories walked.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/backup_names.h"
#include "drawing/drawing_file.h"
#include "system/journal_files.h"
#include "drawing/jww_plan.h"
#include "drawing/rewrite_pass.h"
#include "settings/conversion_table.h"
#include "system/console.h"

namespace jw {

enum class DrawingStatus { converted, unchanged, would_convert, refused, failed, pictured };

// Why a drawing could not be done, besides the guard's refusals.
enum class Failure {
    none,
    missing,            // no such file
    directory,          // a directory named without -r
    not_regular,        // a device, a pipe or a socket
    backup_exists,      // the backup name is taken
    backup_failed,      // the backup could not be written
    run_error,          // the file layer's error, in `error_number`
    host_error,         // a call of our own failed, in `detail`
    header_unreadable,  // the header's items cannot be read as a drawing's
    no_drawings,        // a directory named with -r holds no drawing
    changed_meanwhile,  // another program cut the drawing short during its conversion
    file_system_gone,   // its file system went away (a share lost); the host's words in `detail`
};

// What the reading and plan of a .jww drawing found.
struct JwwFacts {
    JwwCensus census;                  // its records by kind and colour
    std::array<std::int64_t, jww_kind_count> changed{};      // fields, by kind
    std::array<std::int64_t, jww_kind_count> left_alone{};   // records of the kinds left as they are
    struct Change {
        unsigned from = 0;
        unsigned to = 0;
        std::int64_t count = 0;
    };
    std::vector<Change> changes;       // by colour, in the order of the source colours
};

struct DrawingReport {
    std::string file;
    DrawingStatus status = DrawingStatus::failed;
    Refusal refusal = Refusal::none;
    Failure failure = Failure::none;
    int error_number = 0;
    std::string detail;              // the host's words for a failure of our own calls
    bool header_read = false;        // the counts below were read
    std::int64_t length = 0;         // the file's length when its header was checked
    std::string variant;             // ".", "f" or "plain" (no signature); empty when not looked at
    std::int64_t lines = 0;          // records the pass visits
    std::int64_t circles = 0;
    std::optional<ColourCensus> census;
    std::array<std::int64_t, 6> changes{};   // entry c - 1: codes c changed
    std::string picture;             // pictured: where its picture was written
    bool journalled = true;          // converted: its directory took a journal
    std::string message;             // refused: why, in words of the drawing's reading or of the table
    std::shared_ptr<const JwwFacts> jww;   // a .jww drawing that was read
    bool unlocked = false;           // converted although its file system kept no lock on it
    bool date_lost = false;          // --keep-date, and the host would not set its date back
    std::int64_t changed() const {
        std::int64_t total = 0;
        for (auto n : changes) total += n;
        if (jww)
            for (const JwwFacts::Change& change : jww->changes) total += change.count;
        return total;
    }
};

struct DrawingWork {
    ConversionTable table;
    bool write = true;     // false: a dry run or --stats
    bool census = false;   // keep the counts for --stats
    std::optional<BackupRule> backup;
    // A dry run: every check the conversion would make short of writing
    // (opened for writing, the lock, the backup's name and directory, the
    // journal's directory), each with the report it would give.
    bool predict = false;
    bool keep_date = false;   // a converted drawing keeps its modification time
    // .jww drawings: the whole table and what it converts; .jwc drawings are
    // refused where the table maps one of their codes outside 1 to 6
    // (`jwc_misfit`, the entry).
    JwwColourTable jww_table;
    JwwPlanOptions jww_options;
    std::string jwc_misfit;
};

// Drawings of one directory converted together: each is checked, locked and
// read as it comes, and held; then one journal for all of them is written
// and put on the disk, each drawing is rewritten and synced, and the journal
// is removed. Only then are their reports given, in the order the drawings
// came, with the reports of the drawings done on their own meanwhile.
struct HeldDrawing;
struct DrawingGroup {
    std::string directory;        // as the drawings' names give it
    std::string real_directory;   // where they lie, and their journal
    std::vector<std::unique_ptr<HeldDrawing>> held;
    std::vector<DrawingReport> reports;   // in order; a held drawing's is given at the commit
    std::uint64_t bytes = 0;              // the pages of the held drawings, in bytes
    DrawingGroup();
    ~DrawingGroup();
    DrawingGroup(DrawingGroup&&) noexcept;
    DrawingGroup& operator=(DrawingGroup&&) noexcept;
};

// Whether a drawing of the directory can join the group without its commit
// first: the group is of that directory, and not full.
bool joins_group(const DrawingGroup& group, const std::string& path);

// Checks the drawing at a host path and, when the guard lets it and a byte
// would change, converts it (backed up first when asked) and puts it on
// stable storage: held in the group where the group can take it, alone
// otherwise. A failure is reported, never raised. The pass prints on the
// console given, which has no host, so nothing is shown; one console serves
// a whole run.
void add_to_group(DrawingGroup& group, const std::string& path, const NamedEntry& entry, const DrawingWork& work,
                  Console& console);

// Converts the held drawings and gives every report of the group, in order,
// once the group's journal is gone; the group is empty after it.
void commit_group(DrawingGroup& group, const DrawingWork& work, Console& console,
                  const std::function<void(const std::vector<DrawingReport>&)>& give);

// Whether the file at a host path begins with a drawing's tag, as its first
// item would read it (after blanks, and a quote): a file that does not is
// no drawing, however long or short it is.
bool begins_with_tag(const std::string& path);

// The device and inode of a file, so that a drawing reached by two names (a
// directory and a file in it, a hard link, a symbolic link) is converted once.
struct DrawingIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const DrawingIdentity&) const = default;
};
struct IdentityHash {
    std::size_t operator()(const DrawingIdentity& id) const { return id.inode * 0x9E3779B97F4A7C15ULL ^ id.device; }
};

// A drawing named, or an argument that could not be taken.
struct NamedItem {
    std::string drawing;
    std::optional<DrawingReport> failed;
    // For a drawing found below a directory argument: that argument's last
    // component and the folders between it and the drawing ("plans/site1"),
    // where a tree's pictures mirror it; empty for a file argument.
    std::string folder;
    // The drawing's own entry, where the walk saw it as a regular file and
    // no symbolic link; none (0, 0) where it did not look.
    NamedEntry entry;
};

// The files the command line's arguments name, found one at a time: each
// argument in turn, the file itself or, with `recursive`, every file below a
// directory whose name ends in ".jwc" in any case, depth first, the entries
// of each directory in byte order. An argument that cannot be taken, and a
// directory below which nothing is found, yields a failed item. With `once`,
// a drawing already found is passed over. Only one directory's names are
// held at each level of the walk, and only the identities that a later name
// could reach again (every drawing of an argument before the last; in the
// last, those with more links, reached by a symbolic link or below a mount
// point), so the memory grows with the arguments and the largest directory,
// not with the number of drawings below them.
struct NamedWalk {
    struct Directory {
        std::string path;
        std::string relative;             // below the argument, "" at its top
        struct Entry {
            std::string name;
            std::uint64_t inode = 0;      // as the directory gives it
            unsigned char type = 0;       // the listing's DT_ type (DT_UNKNOWN where it tells none)
            auto operator<=>(const Entry&) const = default;
        };
        std::vector<Entry> entries;       // sorted by name
        std::size_t next = 0;
        bool mounted = false;             // at or below a mount point
        std::uint64_t device = 0;         // the file system it was listed on
    };
    const std::vector<std::string>* arguments = nullptr;
    bool recursive = false;
    bool once = true;
    std::size_t argument = 0;             // the next argument to take
    std::vector<Directory> directories;   // the walk of the argument in hand
    std::string real_top;                 // that argument's real path
    bool found = false;                   // the walk has found something
    std::unordered_set<DrawingIdentity, IdentityHash> seen;
    // What one listing of a directory told of the arguments [first, end),
    // which name files in it: for each, the inode of the regular file under
    // its name, or 0 where it is to be looked at by itself.
    struct Listed {
        std::size_t first = 0;
        std::size_t end = 0;
        std::uint64_t device = 0;
        std::vector<std::uint64_t> regular;
    } listed;
};
NamedWalk start_walk(const std::vector<std::string>& arguments, bool recursive, bool once);
// The next item; false when every argument is done. A name that the walk
// found but can no longer look at because its file system went away is a
// failed item, never passed over: so is a directory below which nothing
// could be looked for.
bool next_named(NamedWalk& walk, NamedItem& item);

// A drawing that failed on a file system that has since gone away (its
// directory is unreachable, or is no longer on the file system the walk
// listed it on) is reported as such, whatever error its failure raised
// first: an input/output error or a missing file says less than the truth.
void note_lost_file_system(const NamedWalk& walk, DrawingReport& report);

}  // namespace jw
