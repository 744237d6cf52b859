// The journal of a conversion, which makes the rewrite pass all or nothing.
//
// Before the pass changes a byte it writes, beside the drawing, a hidden
// file named for it (".PLAN.JWC.jwcolor-journal"): a head with the drawing's
// identity (device, inode, length), where the walk starts, how many colour
// positions of each kind it visits inside the file and the table; then
// chunks, each the original bytes of a run of those positions in walk order
// (two to a byte where they are all below 16), with its own checksum. A
// position's original is in a chunk the host has taken (on a disk: synced,
// and the journal's name with it) before the pass changes that position, and
// a run whose bytes the table leaves as they are needs no chunk. The journal
// is removed once the drawing's changes are on the disk.
//
// A run over many drawings in memory (tmpfs, ramfs) writes the journal into
// a hidden file of its own in the directory instead (".jwcolor-run-PID-N",
// see make_run_file), written again for each drawing: it holds the journal
// of a drawing only while the run holds that drawing's lock, and is ended
// (its head spoilt) before the lock goes, or given the drawing's name where
// the pass fails. A journal found in another run's file whose drawing no one
// holds is therefore one that a kill stopped, and the look at the directory
// that has_journal makes gives it its drawing's name.
//
// When a kill or a power cut stops the pass in between, the journal is left,
// and both ends are exact however far the pass got: the positions of the
// whole chunks hold their original or its target, and every other position
// was not changed by the pass, so finishing gives each position the table's
// target of its original byte and undoing gives each its original back. A
// chunk the stop cut short is one the pass had not acted on yet.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "drawing/drawing_file.h"
#include "settings/conversion_table.h"
#include "system/byte_rewrite.h"
#include "system/files.h"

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

// Where the journal of a drawing lies: beside it, hidden, named for it.
std::string journal_path(const std::string& drawing_path);

// A look at a directory for journals watches the directory for new names
// (inotify) once the process has looked this many times, and stands until
// one is made: a watch costs about half a millisecond when the process ends
// (the host waits for the readers of its marks to leave), a look without one
// a listing of the directory. The interactive program, which looks once or
// twice, never watches; a run over many drawings soon does, and only then
// keeps its journals in a file of its own.
inline constexpr int looks_before_a_watch = 4;

// The drawing has a journal. A journal that a run stopped by a kill left in
// its own file (see JournalWriter) is first given the name of its drawing
// where no one is converting that: so are all such journals of the
// drawing's directory.
bool has_journal(const std::string& drawing_path);

// The drawing has a journal and no process is converting it now: a pass was
// stopped before its end.
bool conversion_interrupted(const std::string& drawing_path);

// How many of the records the pass visits hold each colour code: entry c for
// the code c from 1 to 6, entry 0 for any other byte.
struct ColourCensus {
    std::array<std::int64_t, 7> lines{};
    std::array<std::int64_t, 7> circles{};
};

// What the journal's walk over the originals found.
struct JournalWalk {
    bool changes = false;   // the pass will change a byte
    ColourCensus census;    // the originals, counted
};

// The journal of one pass while it is written. The drawing is open for byte
// access as file `drawing` and read through a ByteRewrite of it; the journal
// is file `scratch` until the end of the pass. It is made at the first chunk
// that holds a byte the pass changes; none where the drawing may not be
// written (its first put stops the pass with the refusal) or where the
// directory takes no new file (the pass goes on without one).
struct JournalWriter {
    JournalWriter(FileTable& files, int drawing, int scratch, const ConversionWalk& walk, const ConversionTable& table,
                  bool chunk_at_a_time);
    // Closes the journal file: one that has its name stays on the disk, one
    // that has none yet is gone.
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    FileTable& files;
    int drawing;
    int scratch;
    const ConversionWalk& walk;
    // Each chunk written and handed to the host at once, the journal named
    // without a sync at the first; otherwise gathered into large writes and
    // named by publish_journal.
    bool chunk_at_a_time;
    std::array<bool, 256> changing{};   // the bytes the table changes
    std::array<unsigned char, 6> targets{};
    JournalWalk found;
    std::int64_t covered = 0;           // the visits before this one are read and journalled
    std::int64_t chunk_first = 0;       // the first visit of the last chunk read: originals[0]
    bool open = false;                  // the journal file is open as `scratch`
    bool named = false;                 // and has its name
    // The journal is written into the run's own file (files.spare): it has
    // no name of the drawing's unless the pass fails, and is ended by
    // end_run_journal before the drawing's lock goes.
    bool in_run_file = false;
    std::uint64_t first_write = 0;      // the bytes of its first write
    bool refused = false;               // no journal can be kept: the pass goes on without one
    bool looked = false;                // a journal left by an earlier pass has been looked for
    std::uint64_t head_sum = 0;
    std::vector<unsigned char> pending;  // chunks not yet written
    std::vector<unsigned char> originals;
};

// Reads and counts the originals of the visits from visit `from` (which is
// `covered`) on, as far as the window that holds its position holds visits of
// its kind (after the last line, the circles the same window holds as well),
// keeps them in `originals` and journals them as one chunk where
// the table changes one of them. A read that faults stops the chunk short (at
// `from` itself, it covers nothing); the rewrite of the byte that faulted
// raises the error.
void journal_visits(JournalWriter& journal, ByteRewrite& rewrite, std::int64_t from);

// Ends a journal written into the run's own file by a pass that has
// finished: the file no longer holds a journal, and goes back to the spare.
void end_run_journal(JournalWriter& journal);

// Raises the lock conflict, 70, where the drawing has a journal this pass
// did not make: an earlier pass was stopped before its end. A pass that
// names its own journal needs no look, since the name taken is that
// refusal; journal_visits looks before the first change of a pass that can
// keep no journal.
void refuse_earlier_journal(JournalWriter& journal);

// Puts every chunk written so far on the disk and then the journal under its
// name, before the drawing's first change.
void publish_journal(JournalWriter& journal);

// Closes the journal file without a sync of its own (a journal without its
// name is gone); what the writer has journalled stays as it is.
void close_journal(JournalWriter& journal);

// Writes and syncs the journal of a pass over the drawing open for byte
// access as file `drawing` (file number `scratch` is used meanwhile) and
// closes it, and counts the originals it reads. Without a change no journal
// is kept.
JournalWalk write_journal(FileTable& files, int drawing, int scratch, const ConversionWalk& walk,
                          const ConversionTable& table);

// Finishes an interrupted pass (resume) or undoes it (rollback) from the
// journal, puts the drawing on the disk and removes the journal. A drawing
// that is not the one the journal names (another inode, or a journalled
// position that holds neither its original nor its target), or a journal
// whose head does not read back whole, is error 75 and nothing is written; a
// drawing another process holds is 70.
void resume_conversion(const std::string& drawing_path);
void rollback_conversion(const std::string& drawing_path);

}  // namespace jw
