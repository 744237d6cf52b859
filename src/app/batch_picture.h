// The command line's pictures: `jwcolor --svg DIR [-m MAP] FILE...` writes
// DIR/<drawing name>.svg for each drawing and changes nothing else.
#pragma once

#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "app/batch_drawing.h"
#include "app/command_line.h"
#include "settings/conversion_table.h"
#include "settings/display_colours.h"

namespace jw {

struct PictureWork {
    std::string directory;
    DisplayColourTable colours;
    std::optional<ConversionTable> table;   // with -m: the after panel
    std::optional<JwwColourTable> jww_table;   // the same, for .jww drawings
    std::set<std::string> written;          // the pictures of this run so far
};

// The pictures' display colours: from the --colours file when one is given,
// otherwise from COLOR.DAT in the current directory when it is there,
// otherwise the example's. A --colours file that cannot be used is an error:
// its message, naming the line and what is wrong there, goes to err and the
// result is nullopt (the run ends with status 1). A COLOR.DAT that cannot be
// used is a warning on err, and the example's colours are used.
std::optional<DisplayColourTable> picture_colours(const std::optional<std::string>& colours_file, Language language,
                                                  std::ostream& err);

// Makes the directory when it is missing (its parent must exist); a
// directory that cannot be made shows in each drawing's failure.
void prepare_picture_directory(const std::string& directory);

// The picture of one drawing, reported as the conversion reports a drawing:
// refused by the tag check or the guard, failed with the file layer's error,
// or pictured. It goes to the directory's `folder` (made where missing), so
// that the pictures of a tree mirror it. A second drawing of the same
// picture name in one run fails instead of overwriting the first one's.
DrawingReport picture_drawing(const std::string& path, PictureWork& work, const std::string& folder = "");

}  // namespace jw
