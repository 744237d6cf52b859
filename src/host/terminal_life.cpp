/*
 * Takes raw mode and the signals for a run and gives the terminal back when it ends. The handlers
 * record a signal in process-wide flags and wake the pipe; the main flow finds it through
 * signal_waiting and acts on it in suspend or take_redraw, outside the handler. start has to run
 * first, as it saves the modes that suspend and restore write back.
 */
#include "host/terminal_life.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "platform/stop_writes.h"

namespace jw {

namespace {

// What the signal handlers share with the program. Handlers reach nothing
// but process-wide state, so this is the one such object: they set flags
// and wake waits through the pipe, nothing more.
struct SignalFlags {
    volatile std::sig_atomic_t termination = 0;  // the first termination signal's number
    volatile std::sig_atomic_t redraw = 0;       // resized or continued
    volatile std::sig_atomic_t continued = 0;
    volatile std::sig_atomic_t suspend = 0;
};

SignalFlags flags;

void wake() { wake_from_signal(); }

void install(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Calls such as read resume after the handler instead of failing with EINTR; the pipe is what
    // tells a wait of the signal.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

void on_termination(int signal_number) {
    // The handler may run between a failed call and the main flow's look at errno, so errno is put
    // back.
    int saved = errno;
    if (!flags.termination) flags.termination = signal_number;
    wake();
    errno = saved;
}

void on_resize(int) {
    int saved = errno;
    flags.redraw = 1;
    wake();
    errno = saved;
}

void on_continue(int) {
    int saved = errno;
    flags.continued = 1;
    flags.redraw = 1;
    wake();
    errno = saved;
}

void on_suspend(int) {
    int saved = errno;
    flags.suspend = 1;
    wake();
    errno = saved;
}

}  // namespace

void TerminalLife::start(int keys_fd, bool keys_from_terminal, bool screen_drawn) {
    wake_pipe();
    flags.termination = 0;
    flags.redraw = 0;
    flags.continued = 0;
    flags.suspend = 0;

    if (keys_from_terminal && tcgetattr(keys_fd, &original) == 0) {
        raw = original;
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        // Without ISIG, Ctrl-C and Ctrl-Z arrive as the bytes 3 and 26 instead of raising signals.
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // Set only once raw mode is taken, so later calls never write back modes that were not
        // read.
        if (tcsetattr(keys_fd, TCSADRAIN, &raw) == 0) tty_fd = keys_fd;
    }

    for (int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) install(signal_number, on_termination);
    std::signal(SIGPIPE, SIG_IGN);
    if (screen_drawn) install(SIGWINCH, on_resize);
    if (screen_drawn || tty_fd >= 0) {
        install(SIGCONT, on_continue);
        install(SIGTSTP, on_suspend);
    }
}

int TerminalLife::wake_fd() const { return wake_pipe().read; }

void TerminalLife::drain_wake() const { drain_wake_pipe(); }

int TerminalLife::termination() const { return flags.termination; }

bool TerminalLife::signal_waiting() const { return flags.termination || flags.suspend || flags.redraw; }

bool TerminalLife::suspend_wanted() const { return flags.suspend != 0; }

void TerminalLife::suspend() {
    flags.suspend = 0;
    if (tty_fd >= 0) tcsetattr(tty_fd, TCSADRAIN, &original);
    // With on_suspend in place, raise would only set the flag again; the default action is what
    // stops the process.
    install(SIGTSTP, SIG_DFL);
    raise(SIGTSTP);
    // Continued, or never stopped (a process group without job control
    // discards the stop): raw mode back and the screen drawn whole.
    install(SIGTSTP, on_suspend);
    if (tty_fd >= 0) tcsetattr(tty_fd, TCSANOW, &raw);
    // A SIGCONT that ended the stop has set this through on_continue; raw mode is back already, so
    // take_redraw need not repeat it.
    flags.continued = 0;
    flags.redraw = 1;
}

bool TerminalLife::take_redraw() {
    if (!flags.redraw) return false;
    // Cleared before the caller draws, so a resize during the drawing asks for another.
    flags.redraw = 0;
    if (flags.continued) {
        flags.continued = 0;
        if (tty_fd >= 0) tcsetattr(tty_fd, TCSANOW, &raw);
    }
    return true;
}

void TerminalLife::restore() {
    if (restored) return;
    restored = true;
    if (tty_fd >= 0) {
        tcsetattr(tty_fd, TCSADRAIN, &original);
        tty_fd = -1;
    }
    install(SIGTSTP, SIG_DFL);
    install(SIGCONT, SIG_DFL);
    install(SIGWINCH, SIG_DFL);
}

bool write_all(int fd, std::string_view data) {
    return write_until_stopped(fd, data, wake_pipe().read, flags.termination);
}

void sleep_ms(int ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep leaves the unslept time in left: 1500 ms interrupted after 1000 goes on for the
    // other 500.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace jw
