// The terminal layer: stands in for the PC-9801 text screen, graphics plane
// and keyboard on a Linux terminal, or on pipes when standard input or
// standard output is not a terminal.
#pragma once

#include <memory>

#include "system/console.h"
#include "system/files.h"
#include "system/run_error.h"

namespace jw {

// Prepares the process's console for a run and hooks it into the Console,
// the process life (report output, closing prompt, console restore) and the
// file layer's keyboard device. On a start-up stop (a terminal smaller than
// 80 x 25) it writes the stop text, sets start_up_status and returns null,
// having changed nothing on the terminal.
std::unique_ptr<ConsoleHost> start_up(Console& console, ProcessLife& life, FileTable& files,
                                      int& start_up_status);

}  // namespace jw
