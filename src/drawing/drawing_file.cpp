#include "drawing/drawing_file.h"

// Placeholder until the drawing layout lands.
namespace jw {
DrawingHeader read_header(FileTable&) { return {}; }
}  // namespace jw
