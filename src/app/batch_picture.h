// The command line's pictures: `jwcolor --svg DIR [-m MAP] FILE...` writes
// DIR/<drawing name>.svg for each drawing and changes nothing else.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "app/batch_drawing.h"
#include "settings/conversion_table.h"
#include "settings/display_colours.h"

namespace jw {

struct PictureWork {
    std::string directory;
    DisplayColourTable colours;
    std::optional<ConversionTable> table;   // with -m: the after panel
    std::set<std::string> written;          // the pictures of this run so far
};

// Makes the directory when it is missing (its parent must exist); a
// directory that cannot be made shows in each drawing's failure.
void prepare_picture_directory(const std::string& directory);

// The picture of one drawing, reported as the conversion reports a drawing:
// refused by the tag check or the guard, failed with the file layer's error,
// or pictured. A second drawing of the same name in one run fails instead of
// overwriting the first one's picture.
DrawingReport picture_drawing(const std::string& path, PictureWork& work);

}  // namespace jw
