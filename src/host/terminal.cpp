#include "host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <string>

#include "host/key_decoder.h"
#include "host/renderer.h"
#include "platform/sjis.h"
#include "system/texts.h"

namespace jw {

namespace {

using Clock = std::chrono::steady_clock;

// At most this many frames a second while the program writes a lot.
constexpr auto frame_interval = std::chrono::microseconds(1000000 / 60);
// screen_changed reads the clock at every this many calls.
constexpr int clock_every_changes = 32;
// The pause of the closing prompt before it discards the keys typed so far.
constexpr int closing_pause_ms = 200;
// How long start-up waits for the terminal to report its cursor.
constexpr int probe_wait_ms = 300;

// What the signal handlers share with the program. Handlers can reach
// nothing but process-wide state, so this is the one such object: they set
// flags, wake the key wait through a pipe, and on a stop from the keyboard
// hand the terminal back and take it again.
struct SignalShared {
    volatile std::sig_atomic_t termination = 0;  // the first termination signal's number
    volatile std::sig_atomic_t resized = 0;
    volatile std::sig_atomic_t continued = 0;
    int wake_read = -1;
    int wake_write = -1;
    int tty_fd = -1;   // the terminal while it is in raw mode
    termios original{};
    termios raw{};
    int out_fd = -1;   // the terminal while it is drawn on
    char suspend_text[64] = {};
    volatile std::sig_atomic_t suspend_length = 0;
};

SignalShared shared;

void wake() {
    if (shared.wake_write >= 0) {
        char byte = 0;
        (void)!::write(shared.wake_write, &byte, 1);
    }
}

void install(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

void on_termination(int signal_number) {
    int saved = errno;
    if (!shared.termination) shared.termination = signal_number;
    wake();
    errno = saved;
}

void on_resize(int) {
    int saved = errno;
    shared.resized = 1;
    wake();
    errno = saved;
}

void on_continue(int) {
    int saved = errno;
    if (shared.tty_fd >= 0) tcsetattr(shared.tty_fd, TCSANOW, &shared.raw);
    shared.continued = 1;
    wake();
    errno = saved;
}

void on_suspend(int) {
    int saved = errno;
    if (shared.out_fd >= 0 && shared.suspend_length > 0)
        (void)!::write(shared.out_fd, shared.suspend_text, static_cast<std::size_t>(shared.suspend_length));
    if (shared.tty_fd >= 0) tcsetattr(shared.tty_fd, TCSADRAIN, &shared.original);
    install(SIGTSTP, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTSTP);
    // Continued, or never stopped (a process group without job control
    // discards the stop): raw mode back and a redraw, as on_continue does.
    install(SIGTSTP, on_suspend);
    if (shared.tty_fd >= 0) tcsetattr(shared.tty_fd, TCSANOW, &shared.raw);
    shared.continued = 1;
    wake();
    errno = saved;
}

// Writes all of `data`, through short writes and interruptions.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
        } else {
            return false;
        }
    }
    return true;
}

void sleep_ms(int ms) {
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void drain_wake_pipe() {
    char buffer[64];
    while (shared.wake_read >= 0 && ::read(shared.wake_read, buffer, sizeof buffer) > 0) {
    }
}

// Shift JIS as UTF-8 for a standard output that is no terminal.
std::string sjis_as_utf8(std::string_view sjis) {
    if (auto whole = sjis_to_utf8(sjis)) return *whole;
    std::string out;
    for (std::size_t i = 0; i < sjis.size(); ++i) {
        int b = static_cast<unsigned char>(sjis[i]);
        const std::string* glyph = nullptr;
        if (i + 1 < sjis.size() && ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC)))
            glyph = sjis_char_to_utf8(b, static_cast<unsigned char>(sjis[i + 1]));
        if (glyph) {
            ++i;
        } else {
            glyph = sjis_char_to_utf8(b, -1);
        }
        out += glyph ? *glyph : std::string("?");
    }
    return out;
}

std::string cursor_to(int row, int column) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

struct TerminalHost final : ConsoleHost {
    Console* console = nullptr;
    int in_fd = 0;
    int out_fd = 1;
    bool keys_from_terminal = false;  // standard input is a terminal
    bool output_is_terminal = false;
    bool drawing = false;             // standard output is a terminal that is still there
    bool raw_mode = false;
    termios original{};
    Charset key_charset = Charset::utf8;
    Renderer renderer;
    std::string raw_input;            // bytes read from the terminal, not yet decoded
    std::deque<unsigned char> keys;
    bool input_ended = false;
    bool after_cr = false;
    Clock::time_point last_frame{};
    int changes_since_clock = clock_every_changes - 1;   // the first change looks at the clock
    bool output_started = false;
    int output_row = 1;
    int output_column = 1;
    bool restored = false;

    ~TerminalHost() override {
        if (console) restore(*console);
    }

    int read_key(Console& c) override;
    void beep(Console&) override {
        if (drawing && !write_all(out_fd, "\a")) drawing = false;
    }
    void screen_changed(Console& c) override {
        if (!drawing) return;
        // A loop that prints a lot calls this far more often than frames are
        // due, and reading the clock costs more than the print: it is read
        // every few calls only. Every wait for a key, report and end shows
        // the screen completely in any case.
        if (++changes_since_clock < clock_every_changes) return;
        changes_since_clock = 0;
        Clock::time_point now = Clock::now();
        if (now - last_frame < frame_interval) return;
        flush(c, false);
    }
    std::int64_t quiet_changes() const override {
        if (!drawing) return std::numeric_limits<std::int64_t>::max();
        return std::max(0, clock_every_changes - 1 - changes_since_clock);
    }
    void changes_made_quietly(std::int64_t count) override {
        if (drawing) changes_since_clock += static_cast<int>(count);
    }
    int pending_signal() const override { return shared.termination; }

    void take_resize() {
        if (!shared.resized && !shared.continued) return;
        shared.resized = 0;
        shared.continued = 0;
        winsize size{};
        if (ioctl(out_fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
            renderer.rows = size.ws_row;
            renderer.columns = size.ws_col;
        }
        update_suspend_text();
        redraw_whole(renderer);
    }

    void flush(Console& c, bool show_cursor) {
        if (!drawing) return;
        take_resize();
        std::string out = render_frame(renderer, c, show_cursor);
        last_frame = Clock::now();
        if (!out.empty() && !write_all(out_fd, out)) lose_terminal();
        if (renderer.cursor_shape_changed) update_suspend_text();
    }

    // The terminal went away: work that has begun goes on without drawing.
    void lose_terminal() {
        drawing = false;
        shared.out_fd = -1;
    }

    void update_suspend_text() {
        std::string text = "\x1b[0m";
        if (renderer.cursor_shape_changed) text += "\x1b[0 q";
        text += "\x1b[?25h";
        text += cursor_to(std::min(renderer.rows, screen_rows), 1) + "\r\n";
        if (text.size() > sizeof shared.suspend_text) return;
        shared.suspend_length = 0;
        std::copy(text.begin(), text.end(), shared.suspend_text);
        shared.suspend_length = static_cast<std::sig_atomic_t>(text.size());
    }

    void decode_input(bool more_may_follow) {
        while (!raw_input.empty()) {
            DecodedKey key = decode_key(raw_input, key_charset, more_may_follow);
            if (key.outcome == DecodeOutcome::partial) break;
            if (key.outcome == DecodeOutcome::complete) {
                for (char b : key.keys) keys.push_back(static_cast<unsigned char>(b));
                if (key.refused) beep(*console);
            }
            raw_input.erase(0, key.length);
        }
    }

    // Waits for input (or a signal) and takes what came into `keys`.
    void wait_for_input() {
        int timeout = raw_input.empty() ? -1 : key_sequence_wait_ms;
        pollfd fds[2] = {{in_fd, POLLIN, 0}, {shared.wake_read, POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        if (ready < 0) return;  // interrupted: the caller looks at the signals
        if (ready == 0) {
            decode_input(false);
            return;
        }
        if (fds[1].revents) drain_wake_pipe();
        if (!fds[0].revents) return;
        char buffer[4096];
        ssize_t n = ::read(in_fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n <= 0) {
            input_ended = true;
            return;
        }
        std::string_view bytes(buffer, static_cast<std::size_t>(n));
        if (keys_from_terminal) {
            raw_input.append(bytes);
            decode_input(true);
        } else {
            for (char b : keys_from_answer_bytes(bytes, after_cr)) keys.push_back(static_cast<unsigned char>(b));
        }
    }

    void write_output(Console& c, const Text& text) {
        if (!output_is_terminal) {
            write_all(out_fd, sjis_as_utf8(text));
            return;
        }
        if (!drawing) return;
        flush(c, false);
        std::string out;
        std::string_view rest = text;
        if (!output_started) {
            output_started = true;
            output_row = std::min(c.cursor_row, renderer.rows);
            output_column = c.cursor_column;
            if (output_column > screen_columns) {
                // Past the last column: the output goes on at the start of the next row.
                out += cursor_to(output_row, 1);
                output_column = 1;
                if (rest.empty() || rest[0] != '\r') out += plain_output(renderer, "\n", output_row, output_column);
            }
        }
        if (!renderer.picture_lost) out += cursor_to(output_row, std::min(output_column, screen_columns));
        out += plain_output(renderer, rest, output_row, output_column);
        if (!write_all(out_fd, out)) lose_terminal();
    }

    void closing_prompt(Console& c) {
        write_output(c, std::string("\r\n") + text_press_any_key);
        sleep_ms(closing_pause_ms);
        tcflush(in_fd, TCIFLUSH);
        raw_input.clear();
        keys.clear();
        while (!shared.termination) {
            pollfd fds[2] = {{in_fd, POLLIN, 0}, {shared.wake_read, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) drain_wake_pipe();
            if (!fds[0].revents) continue;
            char buffer[256];
            ssize_t n = ::read(in_fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        // The rest of a key's sequence is the program's, not the shell's.
        sleep_ms(key_sequence_wait_ms);
        tcflush(in_fd, TCIFLUSH);
        write_output(c, "\r\n");
    }

    void restore(Console& c) {
        if (restored) return;
        restored = true;
        if (drawing) {
            std::string out;
            // The graphics vanish, the text stays.
            renderer.graphics_shown = false;
            out += render_frame(renderer, c, false);
            out += "\x1b[0m";
            if (renderer.cursor_shape_changed) out += "\x1b[0 q";
            out += "\x1b[?25h";
            int row = output_started ? output_row : c.cursor_row;
            int column = output_started ? output_column : c.cursor_column;
            if (!renderer.picture_lost) out += cursor_to(std::min(row, renderer.rows), 1);
            // The shell's prompt goes on the line under the program's last output.
            if (column > 1) out += "\r\n";
            write_all(out_fd, out);
        }
        shared.out_fd = -1;
        if (raw_mode) {
            shared.tty_fd = -1;
            tcsetattr(in_fd, TCSADRAIN, &original);
            raw_mode = false;
        }
        install(SIGTSTP, SIG_DFL);
        install(SIGCONT, SIG_DFL);
        install(SIGWINCH, SIG_DFL);
    }

    // Whether the terminal draws East Asian ambiguous characters two columns
    // wide: writes one at the start of a blank line and asks where the
    // cursor went. Bytes typed meanwhile are kept as keys.
    bool probe_ambiguous_width() {
        if (!write_all(out_fd, "\r\xE2\x94\x80\x1b[6n")) return false;
        std::string got;
        int column = 0;
        auto deadline = Clock::now() + std::chrono::milliseconds(probe_wait_ms);
        while (column == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{in_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[256];
            ssize_t n = ::read(in_fd, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
            // The report: ESC [ row ; column R
            for (std::size_t start = got.find("\x1b["); start != std::string::npos; start = got.find("\x1b[", start + 1)) {
                std::size_t i = start + 2, digits = 0;
                while (i < got.size() && got[i] >= '0' && got[i] <= '9') ++i, ++digits;
                if (!digits || i >= got.size() || got[i] != ';') continue;
                std::size_t column_start = ++i;
                while (i < got.size() && got[i] >= '0' && got[i] <= '9') ++i;
                if (i == column_start || i >= got.size() || got[i] != 'R') continue;
                column = std::atoi(got.c_str() + column_start);
                got.erase(start, i + 1 - start);
                break;
            }
        }
        raw_input += got;
        write_all(out_fd, "\r\x1b[K");
        return column == 3;
    }
};

int TerminalHost::read_key(Console& c) {
    for (;;) {
        if (shared.termination) throw SignalStop{shared.termination};
        if (!keys.empty()) {
            int key = keys.front();
            keys.pop_front();
            return key;
        }
        if (input_ended) {
            // No more keys can come: the break key, so that nothing waits for ever.
            return 0x03;
        }
        flush(c, true);
        wait_for_input();
    }
}

}  // namespace

std::unique_ptr<ConsoleHost> start_up(Console& console, ProcessLife& life, FileTable& files,
                                      int& start_up_status) {
    TerminalLook look = look_from_environment(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"),
                                              std::getenv("COLORTERM"));
    bool in_tty = isatty(0) == 1;
    bool out_tty = isatty(1) == 1;
    int rows = screen_rows, columns = screen_columns;
    if (out_tty) {
        winsize size{};
        if (ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
            rows = size.ws_row;
            columns = size.ws_col;
        }
        if (rows < screen_rows || columns < screen_columns) {
            Renderer plain = make_renderer(look, rows, columns);
            int row = 1, column = 1;
            std::string text = plain_output(plain, start_up_stop_text(text_terminal_too_small), row, column);
            // Nothing on the terminal changes: no attribute reset before the text.
            if (text.rfind("\x1b[0m", 0) == 0) text.erase(0, 4);
            write_all(1, text);
            start_up_status = exit_start_up_stop;
            return nullptr;
        }
    }

    auto host = std::make_unique<TerminalHost>();
    TerminalHost* h = host.get();
    h->console = &console;
    h->keys_from_terminal = in_tty;
    h->output_is_terminal = out_tty;
    h->drawing = out_tty;
    h->key_charset = look.charset;

    int wake[2];
    if (pipe(wake) == 0) {
        for (int fd : wake) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        shared.wake_read = wake[0];
        shared.wake_write = wake[1];
    }
    shared.termination = 0;

    if (in_tty && tcgetattr(0, &h->original) == 0) {
        termios raw = h->original;
        raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
        raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        shared.original = h->original;
        shared.raw = raw;
        if (tcsetattr(0, TCSADRAIN, &raw) == 0) {
            h->raw_mode = true;
            shared.tty_fd = 0;
        }
    }

    for (int signal_number : {SIGTERM, SIGHUP, SIGQUIT, SIGINT}) install(signal_number, on_termination);
    signal(SIGPIPE, SIG_IGN);
    if (out_tty) {
        install(SIGWINCH, on_resize);
        install(SIGCONT, on_continue);
        install(SIGTSTP, on_suspend);
    } else if (h->raw_mode) {
        install(SIGCONT, on_continue);
        install(SIGTSTP, on_suspend);
    }

    if (out_tty) {
        // What the terminal showed goes up into its scrollback; the screen
        // is drawn at the top left.
        std::string scroll = "\r" + std::string(static_cast<std::size_t>(rows), '\n');
        if (!write_all(1, scroll)) h->drawing = false;
        if (h->drawing && in_tty && look.charset == Charset::utf8) look.ambiguous_wide = h->probe_ambiguous_width();
        h->renderer = make_renderer(look, rows, columns);
        if (!write_all(1, "\x1b[H\x1b[?25l")) h->drawing = false;
        shared.out_fd = h->drawing ? 1 : -1;
        h->update_suspend_text();
    } else {
        h->renderer = make_renderer(look, rows, columns);
    }

    life.write_output = [h](const Text& text) { h->write_output(*h->console, text); };
    life.abandon_output = [h] { h->flush(*h->console, false); };
    if (in_tty && out_tty) life.closing_prompt = [h] { h->closing_prompt(*h->console); };
    life.console_restore = [h] { h->restore(*h->console); };
    files.keyboard = [h] { return h->read_key(*h->console); };
    return host;
}

}  // namespace jw
