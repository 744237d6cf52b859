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

// A drawing's header as read, and what the tag check and the guard say of it.
struct CheckedDrawing {
    DrawingHeader header;
    RawStart raw;              // looked at only when the tag is "jw_cad"
    std::int64_t length = 0;   // likewise
    Refusal refusal = Refusal::none;
};

// Reads the header of the named drawing (through file number 1, closed
// again), checks its tag and then lets the guard look at its raw start. An
// operation that fails raises RunError.
CheckedDrawing check_drawing_file(FileTable& files, const Text& name, NameKind kind);

// The same check of the drawing already open for byte access as file number
// 1, through that opening, which stays open: the header's items are read
// from its bytes as a sequential reading would give them. Without
// `look_for_journal` a journal beside the drawing is not looked for; the
// caller then looks for it itself before it takes a refusal or a failure
// for the answer (interrupted_check gives what this check would have said).
CheckedDrawing check_open_drawing(FileTable& files, bool look_for_journal = true);

// What the check says of a drawing with the header read whose last pass was
// stopped: refused as interrupted, its raw start not looked at.
CheckedDrawing interrupted_check(const DrawingHeader& header);

// The name with ".jwc" appended unless it already ends in exactly ".jwc" or
// ".JWC".
Text with_drawing_extension(const Text& name);

// Asks until a drawing is accepted; an operation that fails stops the
// program (RunError).
SelectedDrawing select_drawing_file(Console& console, FileTable& files);

}  // namespace jw
