// The program's driver: the drawing-file selection, the main screen, the menu
// with its two dialogs and the rewrite pass, and the process around them.
#pragma once

#include <memory>

#include "drawing/drawing_file.h"
#include "settings/conversion_table.h"
#include "settings/display_colours.h"
#include "system/console.h"
#include "system/files.h"
#include "system/host.h"
#include "system/items.h"
#include "system/run_error.h"

namespace jw {

// The state of one run: the handful of tables and values that live from the
// start of the program to its end.
struct Run {
    std::unique_ptr<Host> host;   // keys, screen and terminal; may be unset
    ProcessLife life;
    Console console;
    FileTable files;
    DataList data;
    ConversionTable conversion;
    DisplayColourTable display;
    Text drawing_name;
    DrawingHeader header;
};

// The program's statements, from the selection to the end of the rewrite pass.
void run_program(Run& run);

// run_program with the stops around it, the host handed to the console, the
// file layer and the stops; returns the exit status.
int run_to_end(Run& run);

}  // namespace jw
