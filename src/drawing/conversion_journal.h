// The journal of a conversion, which makes the rewrite pass all or nothing.
//
// Before the pass changes its first byte it writes, beside the drawing, a
// hidden file named for it (".PLAN.JWC.jwcolor-journal"), and puts it on the
// disk: the drawing's identity (device, inode, length), where the walk starts
// and how many colour positions of each kind it visits inside the file, the
// table, and the original byte at every one of those positions in walk order.
// The journal is removed once the drawing's changes are on the disk. When a
// kill or a power cut stops the pass in between, the journal is left, and
// with it both ends are exact however far the pass got: finishing gives each
// position the table's target of its original byte, undoing gives it its
// original byte back.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "drawing/drawing_file.h"
#include "settings/conversion_table.h"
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

// The drawing has a journal.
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

// Writes and syncs the journal of a pass over the drawing open for byte
// access as file `drawing` (file number `scratch` is used meanwhile), and
// counts the originals it reads. Without a change no journal is kept. Where
// the directory takes no new file the pass goes on without one.
JournalWalk write_journal(FileTable& files, int drawing, int scratch, const ConversionWalk& walk,
                          const ConversionTable& table);

// Finishes an interrupted pass (resume) or undoes it (rollback) from the
// journal, puts the drawing on the disk and removes the journal. A drawing
// that is not the one the journal names (another inode or length), or a
// journal that does not read back whole, is error 75 and nothing is written;
// a drawing another process holds is 70.
void resume_conversion(const std::string& drawing_path);
void rollback_conversion(const std::string& drawing_path);

}  // namespace jw
