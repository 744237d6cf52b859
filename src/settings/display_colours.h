// Display colours: the screen colour in which each JW_CAD colour 1 to 6 is
// shown, stored between runs in COLOR.DAT, changed by the environment dialog.
#pragma once

#include <array>
#include <optional>
#include <string>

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

// ---- The command line's display colours (the pictures of --svg) ----
// The same six numbers as COLOR.DAT, read by a rule of the command line's
// own: besides CR LF, a line feed alone ends a line too (as a Linux editor
// writes the file), and commas, blanks and tabs part the numbers on a line;
// the file ends at its end or at a Ctrl-Z. Anything after the sixth number is
// left alone. The interactive program keeps its own rule for its COLOR.DAT.

// The display colours of the example COLOR.DAT: 5 2 3 4 6 7.
DisplayColourTable example_display_colours();

enum class ColourFileProblem {
    none,
    not_a_number,         // the item at `line` is no number
    not_a_screen_colour,  // the number at `line` does not round to 0 to 31
    too_few,              // the file ends after `found` numbers, the last on `line`
};

struct ColourFileReading {
    DisplayColourTable table;   // complete when there is no problem
    ColourFileProblem problem = ColourFileProblem::none;
    int line = 0;               // counted from 1
    std::string item;           // the item at fault
    int found = 0;              // the numbers read before the problem
};

// Reads a colours file at a host path. A file that cannot be opened or read
// raises RunError with the file layer's number (53 when it is missing); what
// it holds is judged in the reading.
ColourFileReading read_colour_file(const std::string& host_path);

// The same rule over bytes already read.
ColourFileReading read_colour_text(const std::string& bytes);

// COLOR.DAT as the interactive program finds it in the current directory:
// the name without regard to ASCII case, an exact match first; nullopt when
// there is none.
std::optional<std::string> colour_file_here();

}  // namespace jw
