#include "host/screen_output.h"

#include <sys/ioctl.h>

#include <algorithm>

#include "host/terminal_life.h"

namespace jw {

namespace {

using Clock = std::chrono::steady_clock;

// At most this many frames a second while the program writes a lot.
constexpr auto frame_interval = std::chrono::microseconds(1000000 / 60);
// frame_due reads the clock at every this many calls. A change costs tens
// of nanoseconds at most, so this is well under a millisecond of printing,
// and the rewrite pass prints only at the calls that read the clock.
constexpr int clock_every_changes = 1024;
// The most changes made quietly at a time while nothing is drawn.
constexpr std::int64_t quiet_bound = 1 << 16;

std::string cursor_to(int row, int column) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

}  // namespace

bool TerminalScreen::frame_due() {
    if (!drawing) return false;
    // A loop that prints a lot calls this far more often than frames are
    // due, and reading the clock costs more than the print. Every wait for a
    // key, report and end shows the screen completely in any case.
    if (++changes_since_clock < clock_every_changes) return false;
    changes_since_clock = 0;
    return Clock::now() - last_frame >= frame_interval;
}

std::int64_t TerminalScreen::quiet_changes() const {
    // Without a terminal no frame is ever due; the bound keeps other work
    // at a change (a stop from the keyboard) from waiting long.
    if (!drawing) return quiet_bound;
    return std::max(0, clock_every_changes - 1 - changes_since_clock);
}

void TerminalScreen::changes_made_quietly(std::int64_t count) {
    if (drawing) changes_since_clock += static_cast<int>(count);
}

void TerminalScreen::write(const std::string& bytes) {
    // The terminal went away: work that has begun goes on without drawing.
    if (!bytes.empty() && !write_all(out_fd, bytes)) drawing = false;
}

void TerminalScreen::frame(const Console& console, bool show_cursor) {
    if (!drawing) return;
    std::string out = render_frame(renderer, console, show_cursor);
    last_frame = Clock::now();
    write(out);
}

void TerminalScreen::beep() {
    if (drawing) write("\a");
}

void TerminalScreen::redraw_whole() {
    if (!drawing) return;
    winsize size{};
    if (ioctl(out_fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        renderer.rows = size.ws_row;
        renderer.columns = size.ws_col;
    }
    jw::redraw_whole(renderer);
}

std::string TerminalScreen::cursor_back_text() const {
    std::string text = "\x1b[0m";
    if (renderer.cursor_shape_changed) text += "\x1b[0 q";
    text += "\x1b[?25h";
    return text;
}

void TerminalScreen::give_back() {
    if (!drawing) return;
    write(cursor_back_text() + cursor_to(std::min(renderer.rows, screen_rows), 1) + "\r\n");
    renderer.pen_known = false;
    renderer.cursor_visible = true;
    renderer.at_row = renderer.at_column = 0;
}

void TerminalScreen::finish(const Console& console) {
    if (!drawing) return;
    // The graphics vanish, the text stays.
    renderer.graphics_shown = false;
    std::string out = render_frame(renderer, console, false);
    out += cursor_back_text();
    out += cursor_to(std::min(console.cursor_row, renderer.rows), 1);
    // The shell's prompt goes on the line under the program's last output.
    if (console.cursor_column > 1) out += "\r\n";
    write(out);
    drawing = false;
}

}  // namespace jw
