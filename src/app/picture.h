// A picture of a drawing as SVG: its line records and circle records in the
// display colours of their codes, on a black ground, with a legend; with a
// conversion table, a second panel shows the drawing as the table would
// leave it, the records the table changes drawn heavier. The drawing is
// opened for reading only and never written.
//
// This is the run of one picture: which drawing, where its picture goes,
// the records read (mapped or copied), the pieces written in large blocks.
// The shapes are in picture_shapes, the SVG text in picture_svg.
#pragma once

#include <cstdint>
#include <string>

#include "app/picture_shapes.h"
#include "drawing/drawing_file.h"
#include "settings/conversion_table.h"
#include "settings/display_colours.h"

namespace jw {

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

// Where the picture of a drawing goes in dir: its file name without the
// drawing extension (.jwc in any case), with ".svg".
std::string picture_path(const std::string& dir, const std::string& drawing_path);

// Checks the drawing at drawing_path (a host path) as the conversion does
// and, unless the tag check or the guard refuses it, reads its records
// through a descriptor opened for reading only and writes its picture to
// svg_path, replacing any file there only once the whole picture is written.
// Without a table one panel; with one, two. A file that cannot be read, a
// header whose items cannot be read, or a picture that cannot be written
// raises RunError.
PictureSummary write_picture(const std::string& drawing_path, const std::string& svg_path,
                             const DisplayColourTable& colours, const ConversionTable* table);

}  // namespace jw
