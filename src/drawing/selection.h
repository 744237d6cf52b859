// The first screen: asks for the drawing file's name, completes its
// extension, reads the header and accepts only a drawing it can convert.
#pragma once

#include "drawing/drawing_file.h"
#include "system/console.h"
#include "system/files.h"

namespace jw {

struct SelectedDrawing {
    Text name;             // as typed, with its extension completed
    DrawingHeader header;
};

// The name with ".jwc" appended unless it already ends in exactly ".jwc" or
// ".JWC".
Text with_drawing_extension(const Text& name);

// Asks until a drawing is accepted; an operation that fails stops the
// program (RunError).
SelectedDrawing select_drawing_file(Console& console, FileTable& files);

}  // namespace jw
