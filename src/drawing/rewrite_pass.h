// The in-place colour rewrite: every line record's and then every circle
// record's colour code 1 to 6 is replaced through the conversion table, one
// byte at a time, with running counts on the two prompt lines.
#pragma once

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
void run_rewrite_pass(Console& console, FileTable& files, const Text& name, const DrawingHeader& header,
                      const ConversionTable& table);

}  // namespace jw
