// A picture of a drawing as SVG: its line records and circle records in the
// display colours of their codes, on a black ground, with a legend; with a
// conversion table, a second panel shows the drawing as the table would
// leave it, the records the table changes drawn heavier. The drawing is
// opened for reading only and never written.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "drawing/drawing_file.h"
#include "settings/conversion_table.h"
#include "settings/display_colours.h"

namespace jw {

// How many records hold each code: entries 0 to 5 for codes 1 to 6, entry 6
// for every other byte.
struct CodeCounts {
    std::array<std::int64_t, 7> lines{};
    std::array<std::int64_t, 7> circles{};
};

struct PictureSummary {
    // A drawing the program would not convert gets no picture either.
    Refusal refusal = Refusal::none;
    DrawingHeader header;
    RawStart raw;          // looked at only when the tag is "jw_cad"
    CodeCounts before;
    CodeCounts after;      // equal to before without a table
    std::int64_t changed_lines = 0;
    std::int64_t changed_circles = 0;
};

// The display colours of the example COLOR.DAT: 5 2 3 4 6 7.
DisplayColourTable example_display_colours();

// The six display colours read from a file of number items (COLOR.DAT's
// form). A missing or unreadable file, fewer than six numbers, or a colour
// that does not round to a screen colour 0 to 31 raises RunError.
DisplayColourTable read_picture_colours(const std::string& path);

// COLOR.DAT in the current directory when it is there and valid, otherwise
// the example's colours.
DisplayColourTable default_picture_colours();

// Where the picture of a drawing goes in dir: its file name without the
// drawing extension (.jwc in any case), with ".svg".
std::string picture_path(const std::string& dir, const std::string& drawing_path);

// Checks the drawing at drawing_path (a host path) as the conversion does
// and, unless the tag check or the guard refuses it, reads its records
// through a descriptor opened for reading only and writes its picture to
// svg_path, replacing any file there only once the whole picture is written.
// Without a table one panel; with one, two. A file that cannot be read, a
// header whose items cannot be read, or a picture that cannot be written
// raises RunError. A large drawing is pictured by several threads, at most
// `threads` (0: as many as suit the machine and the drawing); the picture's
// bytes are the same whatever their number.
PictureSummary write_picture(const std::string& drawing_path, const std::string& svg_path,
                             const DisplayColourTable& colours, const ConversionTable* table,
                             unsigned threads = 0);

}  // namespace jw
