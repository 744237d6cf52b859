// The in-place colour rewrite: every line record's and then every circle
// record's colour code 1 to 6 is replaced through the conversion table, one
// byte at a time, with running counts on the two prompt lines.
#pragma once

#include <array>
#include <cstdint>

#include "drawing/drawing_file.h"
#include "settings/conversion_table.h"
#include "system/console.h"
#include "system/files.h"

namespace jw {

// Rewrites the drawing and prints the closing line; the caller then ends the
// program. A colour position at or beyond the end of the file is passed
// over, so the drawing never grows. The drawing is locked for the pass (70
// when another process holds it), journalled before its first change, and
// on the disk before the closing line.
// The command line names the drawing by a host path and runs the pass on a
// console without a host, where nothing is shown.
void run_rewrite_pass(Console& console, FileTable& files, const Text& name, const DrawingHeader& header,
                      const ConversionTable& table, NameKind kind = NameKind::dos_name);

// How many of the records the pass visits hold each colour code: entry c for
// the code c from 1 to 6, entry 0 for any other byte.
struct ColourCensus {
    std::array<std::int64_t, 7> lines{};
    std::array<std::int64_t, 7> circles{};
};

// Reads the colour code of every record the pass would visit, through byte
// access on file number 1 (closed again), and writes nothing.
ColourCensus take_colour_census(FileTable& files, const Text& name, NameKind kind, const DrawingHeader& header);

// How many bytes the pass changes for each source code 1 to 6 (entry c - 1):
// the records of that code whose target is another code.
std::array<std::int64_t, 6> changes_of(const ColourCensus& census, const ConversionTable& table);

}  // namespace jw
