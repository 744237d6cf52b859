// The drawing file as the program sees it: a tag and two counts read from
// its start as file items, and a fixed walk of the byte positions where the
// colour codes of the line records and the circle records stand.
#pragma once

#include <cstdint>

#include "system/files.h"
#include "system/numbers.h"

namespace jw {

struct DrawingHeader {
    Text tag;                // first 6 bytes of item 1
    Number line_count = 0;
    Number circle_count = 0;
};

// Reads item 1 as text and item 2 as a number from the file selected for
// reading and takes the tag and the counts from them.
DrawingHeader read_header(FileTable& files);

}  // namespace jw
