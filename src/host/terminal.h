// The terminal layer: stands in for the PC-9801 text screen, graphics plane
// and keyboard on a Linux terminal, or on pipes when standard input or
// standard output is not a terminal. Its host is made of three pieces: the
// key input (host/key_input), the screen output (host/screen_output) and the
// terminal's life (host/terminal_life).
#pragma once

#include <memory>

#include "system/console.h"
#include "system/host.h"

namespace jw {

// Prepares the process's terminal for a run on `console` and returns its
// host. On a start-up stop (a terminal smaller than 80 x 25) it writes the
// stop text, sets start_up_status and returns null, having changed nothing
// on the terminal.
std::unique_ptr<Host> start_up(Console& console, int& start_up_status);

}  // namespace jw
