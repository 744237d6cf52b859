// Display colours: the screen colour in which each JW_CAD colour 1 to 6 is
// shown, stored between runs in COLOR.DAT, changed by the environment dialog.
#pragma once

#include <array>

#include "system/console.h"
#include "system/files.h"
#include "system/numbers.h"

namespace jw {

struct DisplayColourTable {
    std::array<Number, 6> colour{};   // entry k - 1 for JW_CAD colour k
};

// Opens COLOR.DAT for reading as file 1 (53 when it is missing).
void open_display_colour_file(FileTable& files);

// Reads the six colours from the open COLOR.DAT, draws the six panel rows
// (rows 6 to 11 from column 10, each in its colour) and closes the file. The
// colour stays at entry 6's until the caller sets it again.
void load_display_colours(Console& console, FileTable& files, DisplayColourTable& table);

// Writes the six entries to COLOR.DAT as six number lines.
void save_display_colours(FileTable& files, const DisplayColourTable& table);

// Asks which colour to change and into which display colour until the answer
// "e" or "E", repainting the panel; on leaving writes COLOR.DAT.
void run_environment_dialog(Console& console, FileTable& files, DisplayColourTable& table);

}  // namespace jw
