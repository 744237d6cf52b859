// The journal of a conversion, which makes the rewrite of a drawing all or
// nothing.
//
// Before the first byte of a drawing changes, a journal holding the
// original byte of every colour position the conversion changes is written
// whole and put on the disk. It lies beside the drawing under a fixed name,
// found by that name and never by a listing of the directory:
// - a drawing's own journal, ".NAME.jwcolor-journal" (the interactive
//   program, and any drawing converted alone);
// - a group journal, ".jwcolor-journal", holding the journals of a group of
//   drawings of one directory that the command line converts together.
// A journal is made with O_EXCL under its name, readable by its owner alone,
// and its writer holds a lock on it: a journal that exists and is not locked
// is stale. Its last bytes are a checksum of all before them: a journal
// without them whole is one that never began (no drawing was touched yet).
//
// While a conversion is under way its drawings carry a mark on their inode
// (an extended attribute) naming the journal and the conversion's id, so
// that the drawing is found by every name that reaches it: a hard link, a
// move, a copy that keeps attributes. The journal knows each drawing by that
// id, its size, a checksum of its header and the rule that every position
// it names holds its original byte or its target, never by device and inode
// numbers, which a share renumbers at each mount.
//
// Finishing (resume) and undoing (rollback) an interrupted conversion read
// the journal only: from any state a kill can leave, another resume gives
// exactly one pass of the original and another rollback the original.
// Journals of the earlier format (JWCJRNL2) still resume and roll back.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drawing/drawing_file.h"
#include "drawing/jww_plan.h"
#include "settings/conversion_table.h"
#include "system/byte_rewrite.h"
#include "system/files.h"
#include "system/journal_files.h"
#include "system/run_error.h"

namespace jw {

// The colour positions the pass visits inside a file of the given length:
// the line records' first, then the circle records'.
struct ConversionWalk {
    std::int64_t first_position = header_size;
    std::int64_t lines_walked = 0;    // line records counted, wherever they lie
    std::int64_t line_visits = 0;     // line colour positions inside the file
    std::int64_t circle_visits = 0;   // circle colour positions inside the file

    std::int64_t size() const { return line_visits + circle_visits; }
    // The 1-based position of visit i (0 to size() - 1), in walk order.
    std::int64_t position(std::int64_t i) const;
};

ConversionWalk walk_inside(const DrawingHeader& header, std::int64_t length);

// The byte the table makes of a byte at a colour position: the target of a
// code 1 to 6, any other byte as it is.
unsigned char converted_byte(const ConversionTable& table, unsigned char original);

// The table as an image of every byte, through converted_byte.
ByteTable table_image(const ConversionTable& table);

// Where a drawing's own journal lies: beside the drawing itself (symbolic
// links resolved), hidden, named for it.
std::string journal_path(const std::string& drawing_path);

// The group journal of a directory.
std::string group_journal_path(const std::string& directory);

// How many of the records the pass visits hold each colour code: entry c for
// the code c from 1 to 6, entry 0 for any other byte.
struct ColourCensus {
    std::array<std::int64_t, 7> lines{};
    std::array<std::int64_t, 7> circles{};
};

// The journal that concerns a drawing, as the looks at its mark and at the
// names beside it find it.
enum class JournalState {
    none,
    stale,   // a conversion was stopped: finish or undo it
    live,    // its writer holds it: another run may be converting the drawing
};
struct FoundJournal {
    JournalState state = JournalState::none;
    std::string path;      // the journal's path
    bool group = false;    // a group journal
    // The drawing's mark names a journal beside it, and the drawing has been
    // moved away from it since: stale, the journal not at `path`.
    bool moved = false;
};

// The journal of the drawing open for byte access as file `number`, whose
// real path is `real_path` (real_path_of), taken with the drawing's lock
// held; a mark whose journal is gone (left by a conversion that finished)
// is removed on the way.
FoundJournal journal_of_open(FileTable& files, int number, const std::string& real_path);

// The same for a drawing not open: for a look before its lock is taken.
FoundJournal journal_of(const std::string& drawing_path);

// The drawing has a journal that concerns it, stale or live.
bool has_journal(const std::string& drawing_path);

// The drawing has a stale journal: a conversion was stopped before its end.
bool conversion_interrupted(const std::string& drawing_path);

// The kinds of drawing a journal entry may be for, and the width in bytes
// of the colour fields it journals.
inline constexpr unsigned char journal_format_jwc = 1;   // 1-byte colour codes at the walk's positions
inline constexpr unsigned char journal_format_jww = 2;   // 16-bit pen colours at the fields' own positions

// Colour positions numbered in order: first (1-based), first + step, ...,
// count of them.
struct PositionRun {
    std::int64_t first = 0;
    std::int64_t step = 0;
    std::int64_t count = 0;
};

// A drawing's conversion while its journal is made: the drawing is open for
// byte access as file `drawing` of `files`, locked, and read through a
// ByteRewrite; its originals are read and counted once, and the chunks of
// the runs the table changes are kept for its journal.
struct DrawingConversion {
    FileTable* files = nullptr;
    int drawing = 1;
    std::string real_path;              // the drawing itself
    ConversionWalk walk;
    std::array<unsigned char, 6> targets{};
    std::array<bool, 256> changing{};
    ColourCensus census;                // the originals, counted
    bool changes = false;               // a byte will change
    std::array<unsigned char, 16> id{};
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t header_length = 0;
    std::uint64_t header_sum = 0;
    std::vector<unsigned char> entry;   // the journal's entry for the drawing, chunks included
    bool marked = false;
    // A .jww drawing: the colours the table changes with their targets, and
    // the positions of the fields that change, in file order.
    unsigned char format = journal_format_jwc;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> wide_table;
    std::vector<PositionRun> runs;
};

// Reads the drawing's colour codes, counts them and keeps the journal entry.
// A read that faults raises the error its get gives.
DrawingConversion read_conversion(FileTable& files, int drawing, const std::string& real_path,
                                  const ConversionWalk& walk, const ConversionTable& table);

// The conversion of a .jww drawing open for byte access as file `drawing`,
// locked, read whole as `reading`, by a plan of that reading: its journal
// entry, the planned fields' positions (equal steps in one run) and their
// 16-bit originals.
DrawingConversion jww_conversion(FileTable& files, int drawing, const std::string& real_path,
                                 const JwwReading& reading, const JwwPlan& plan, const JwwColourTable& table);

// Where the own journal of a drawing at its real path lies.
std::string journal_beside(const std::string& real_path);

// The journal of one or more conversions while it is written and held.
struct JournalWriter {
    HeldFile file;
    bool made = false;          // a journal file is held
    bool refused = false;       // the directory takes no journal: conversions go on without one
    std::vector<unsigned char> pending;
    std::uint64_t sum = 0;
};

// The same for one drawing whose own journal is written as its codes are
// read, so that its originals are never all held in memory: made at the
// first change (70 where its name is taken, none where the directory takes
// no new file) and whole, with the drawing marked, and on the disk with
// `durable`, when it returns. A failure removes what was made and raises.
DrawingConversion journal_conversion(FileTable& files, int drawing, const std::string& real_path,
                                     const ConversionWalk& walk, const ConversionTable& table, JournalWriter& journal,
                                     bool durable);

// Makes the journal at `path` for the conversions (marking each drawing),
// writes it whole and puts it on the disk with the marks; `taken` when the
// name is held already (nothing made, no mark set). A directory that takes
// no new file: `refused`, the writer is refused and the conversions go on
// without a journal. A write that fails removes what was made and raises.
Creation write_journal(JournalWriter& journal, const std::string& path,
                       const std::vector<DrawingConversion*>& conversions, bool durable);

// After the drawings are on the disk: the journal goes, then the marks.
void end_journal(JournalWriter& journal, const std::vector<DrawingConversion*>& conversions);

// Why an interrupted conversion cannot be finished or undone from its journal.
enum class JournalProblem {
    not_a_file,     // something else than a regular file under the journal's name
    unreadable,     // a journal we may not read
    foreign,        // owned by another user than the runner and the drawing's owner
    writable,       // others than its owner may write it
    damaged,        // not a journal, or not whole
    not_fitting,    // another drawing, or the drawing changed since
    live,           // its writer still holds it
    moved,          // the drawing was moved away from its journal
};
struct JournalRefusal : RunError {
    JournalProblem problem = JournalProblem::damaged;
    std::string journal;     // the journal's path
    std::string owner;       // the journal's owner, for foreign and writable
};

// Finishes an interrupted conversion (resume) or undoes it (rollback) from
// its journal, puts the drawing on the disk, then removes the journal (a
// group journal once none of its drawings waits for it) and the mark. A
// journal that cannot be applied raises JournalRefusal and nothing is
// written; a drawing another process holds is 70. False where the journal
// never began (torn before its end): it and the mark are removed, and the
// drawing, which was never touched, is left as it is.
bool resume_conversion(const std::string& drawing_path);

// Removes the journal at the path where it is one of the runner's that a
// kill cut short in its write, held by nobody: it never began, and no
// drawing it could name was touched. True when it was removed.
bool remove_if_never_began(const std::string& journal_path);
bool rollback_conversion(const std::string& drawing_path);

}  // namespace jw
