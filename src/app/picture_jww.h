// A picture of a Jw_cad for Windows drawing (.jww) as SVG, in the layout of
// the .jwc pictures: the lines, arcs (their flatness and tilt too) and
// points of its entity list, each in the colour its own header gives its
// pen (pens 1 to 9 and the SXF colours 100 to 356; any other value grey),
// on the ground of the header's pen 0; with a table, a second panel shows
// them as the table would leave them, those it changes drawn heavier. The
// legend counts the shapes of each colour a panel shows. Texts, solids,
// dimensions and what block definitions hold are not drawn. The drawing is
// opened for reading only and never written.
#pragma once

#include <string>

#include "drawing/jww_plan.h"

namespace jw {

// Whether the file at the host path begins with the .jww signature; false
// too where it cannot be opened (its picture then fails as any drawing's).
bool is_jww_drawing(const std::string& drawing_path);

// Reads the whole drawing and writes its picture to svg_path, replacing any
// file there only once the whole picture is written; without a table one
// panel, with one two. Returns the census of its records. A drawing the
// reader refuses raises JwwRefusal; a file that cannot be read, or a
// picture that cannot be written, raises RunError.
JwwCensus write_jww_picture(const std::string& drawing_path, const std::string& svg_path, const std::string& name,
                            const JwwColourTable* table);

}  // namespace jw
