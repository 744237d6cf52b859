// The screen output of the terminal layer: frames of the Console through the
// renderer, at most about 60 a second while the program writes a lot, and
// the screen given back at a stop from the keyboard and at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "host/renderer.h"

namespace jw {

struct TerminalScreen {
    int out_fd = -1;
    bool drawing = false;             // a terminal that is still there
    Renderer renderer;
    std::chrono::steady_clock::time_point last_frame{};
    int changes_since_clock = 0;

    // Whether a frame is due after a change (the clock is read every few calls only).
    bool frame_due();
    // How many of the next calls of frame_due certainly answer no; the
    // changes made without asking it.
    std::int64_t quiet_changes() const;
    void changes_made_quietly(std::int64_t count);
    // Brings the terminal up to the Console.
    void frame(const Console& console, bool show_cursor);
    void beep();
    // The terminal's size read again; the next frame draws everything.
    void redraw_whole();
    // The terminal's own attributes and cursor back, the cursor on the last
    // row: before the process stops at the keyboard's request.
    void give_back();
    // The last frame, without the graphics, and the cursor where the shell's
    // prompt goes on: under the program's last output.
    void finish(const Console& console);

  private:
    void write(const std::string& bytes);
    std::string cursor_back_text() const;
};

}  // namespace jw
