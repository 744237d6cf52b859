// The terminal's life through a run: raw mode and its restore, the signals,
// and the pipe that wakes a wait when one arrives. The signal handlers only
// set flags and wake the pipe; what a flag asks for (a stop from the
// keyboard, a continue, a resize) is done in the main flow, where keys are
// read and frames are drawn.
#pragma once

#include <termios.h>

#include <string_view>

namespace jw {

struct TerminalLife {
    int tty_fd = -1;           // the terminal while it is in raw mode
    termios original{};
    termios raw{};
    bool restored = false;

    // Installs the handlers and the wake pipe; takes raw mode on `keys_fd`
    // when the keys come from a terminal. SIGTSTP and SIGCONT are handled
    // where there is a terminal to give back, SIGWINCH where a screen is
    // drawn.
    void start(int keys_fd, bool keys_from_terminal, bool screen_drawn);

    int wake_fd() const;
    void drain_wake() const;
    // The first termination signal (SIGTERM, SIGHUP, SIGQUIT, SIGINT), 0 for none.
    int termination() const;
    // Whether a flag waits for the main flow: a wait may not begin then.
    bool signal_waiting() const;
    // A stop asked for by SIGTSTP and not yet made.
    bool suspend_wanted() const;
    // Gives the terminal its own modes back and stops the process as
    // SIGTSTP would have; when it is continued (or was never stopped),
    // takes raw mode again. The caller has given the screen back before.
    void suspend();
    // A resize or a continue since the last call: the screen is to be drawn
    // whole. After a continue raw mode is taken again.
    bool take_redraw();
    // Puts the terminal's modes and the signals back as they were.
    void restore();
};

// Writes all of `data` to `fd`, through short writes and interruptions.
// The write waits only while no termination signal is pending: a reader
// that takes nothing cannot hold back a stop. False when the write failed
// or was given up.
bool write_all(int fd, std::string_view data);

void sleep_ms(int ms);

}  // namespace jw
