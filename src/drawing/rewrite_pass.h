// The in-place colour rewrite: every line record's and then every circle
// record's colour code 1 to 6 is replaced through the conversion table,
// with running counts on the two prompt lines: the codes are read and
// journalled first, then the changed bytes written through the mapping.
#pragma once

#include <array>
#include <cstdint>

#include "drawing/conversion_journal.h"
#include "drawing/drawing_file.h"
#include "settings/conversion_table.h"
#include "system/console.h"
#include "system/files.h"

namespace jw {

// Rewrites the drawing and prints the closing line; the caller then ends the
// program. A colour position at or beyond the end of the file is passed
// over, so the drawing never grows. The drawing is locked for the pass (70
// when another process holds it), each colour position is journalled before
// it changes, and the drawing is on the disk before the closing line.
// The command line names the drawing by a host path and runs the pass on a
// console without a host, where nothing is shown.
void run_rewrite_pass(Console& console, FileTable& files, const Text& name, const DrawingHeader& header,
                      const ConversionTable& table, NameKind kind = NameKind::dos_name);

// What a pass found: the census of the codes it visited, as they were before
// it, and whether it changed any byte.
struct PassOutcome {
    ColourCensus census;
    bool changed = false;
    bool unjournalled = false;   // the directory took no journal: the pass went on without one
};

// The same pass over the drawing the caller has already opened for byte
// access as file number 1 (to read its header through the same opening);
// every file is closed at its end.
PassOutcome rewrite_open_drawing(Console& console, FileTable& files, const DrawingHeader& header,
                                 const ConversionTable& table);

// Rewrites the drawing open for byte access as file number 1, locked, whose
// journal is written, with the running counts, and puts it on the disk when
// a byte changes; the length is looked at again after the rewrite (75 when
// another process cut the drawing meanwhile).
void rewrite_journalled(Console& console, FileTable& files, const DrawingHeader& header, const ConversionTable& table,
                        bool changes);

// The conversion of the drawing open for byte access as file number 1 and
// locked: refused (70) where it has a journal already; its own journal
// written as its codes are read, then the rewrite and the sync, then the
// journal removed. Nothing is closed or printed after it.
PassOutcome convert_locked(Console& console, FileTable& files, const DrawingHeader& header,
                           const ConversionTable& table);

// How many bytes the pass changes for each source code 1 to 6 (entry c - 1):
// the records of that code whose target is another code.
std::array<std::int64_t, 6> changes_of(const ColourCensus& census, const ConversionTable& table);

}  // namespace jw
