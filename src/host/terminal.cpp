#include "host/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "host/key_input.h"
#include "host/renderer.h"
#include "host/screen_output.h"
#include "host/terminal_life.h"
#include "platform/locale_text.h"
#include "platform/sjis.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw {

namespace {

using Clock = std::chrono::steady_clock;

// The pause of the closing prompt before it discards the keys typed so far.
constexpr int closing_pause_ms = 200;
// How long start-up waits for the terminal to report its cursor.
constexpr int probe_wait_ms = 300;

// Screen text as the plain lines of a log: each CR LF (or lone CR) one LF,
// and the line break a screen text begins with to reach a fresh row left
// out where the log already stands at the start of a line. `at_line_start`
// says where the log stands, before and after.
std::string plain_lines(std::string_view text, bool& at_line_start) {
    std::string out;
    std::size_t i = 0;
    if (at_line_start && text.starts_with("\r\n")) i = 2;
    for (; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += '\n';
        } else {
            out += text[i];
        }
    }
    if (!out.empty()) at_line_start = out.back() == '\n';
    return out;
}

struct TerminalHost final : Host {
    explicit TerminalHost(Console& c) : console(c) {}
    ~TerminalHost() override { restore(); }

    Console& console;
    TerminalKeys keys;
    TerminalScreen screen;
    TerminalLife life;
    int plain_fd = -1;   // standard output when no screen is drawn on it
    bool plain_at_line_start = true;
    // The plain lines' character set, as the command line's; and the
    // renderer that gives their characters as UTF-8 before they are put in it.
    TextCharset plain_charset = TextCharset::utf8;
    Renderer plain_renderer = make_renderer(TerminalLook{}, screen_rows, screen_columns);

    // What the signal handlers left for the main flow: a stop from the
    // keyboard, a continue, a resize.
    void act_on_signals() {
        if (life.suspend_wanted()) {
            screen.give_back();
            life.suspend();
        }
        if (life.take_redraw()) screen.redraw_whole();
    }

    void frame(bool show_cursor) {
        act_on_signals();
        screen.frame(console, show_cursor);
    }

    int read_key() override {
        for (;;) {
            if (life.termination()) throw SignalStop{life.termination()};
            int key = 0;
            if (keys.take(key)) return key;
            // No more keys can come: the break key, so that nothing waits for ever.
            if (keys.input_ended) return 0x03;
            frame(true);
            if (life.signal_waiting()) continue;
            keys.wait(life.wake_fd());
            for (; keys.refused > 0; --keys.refused) beep();
        }
    }
    void beep() override { screen.beep(); }

    void screen_changed() override {
        if (screen.frame_due()) frame(false);
        else if (life.suspend_wanted()) act_on_signals();
    }
    std::int64_t quiet_changes() const override {
        // A stop from the keyboard waits for the next change that is made.
        return life.suspend_wanted() ? 0 : screen.quiet_changes();
    }
    void changes_made_quietly(std::int64_t count) override { screen.changes_made_quietly(count); }
    void show_screen() override { frame(false); }
    bool screen_drawn() const override { return screen.drawing; }
    // Plain lines in the locale's character set: under the C locale ASCII
    // alone, whatever the text holds.
    void write_plain(const Text& text) override {
        if (plain_fd < 0) return;
        try {
            write_all(plain_fd, in_charset(terminal_text(plain_renderer, plain_lines(text, plain_at_line_start)), plain_charset));
        } catch (const std::bad_alloc&) {
            write_all(plain_fd, text);   // no memory to convert: the bytes as they are
        }
    }
    bool plain_in_english() const override { return plain_charset == TextCharset::ascii; }

    // Standard output is no screen: a normal end writes there what the
    // last screen says.
    bool summary_wanted() const override { return plain_fd >= 0; }
    bool closing_prompt_wanted() const override { return keys.from_terminal && screen.drawing; }
    void wait_for_any_key() override {
        frame(false);
        sleep_ms(closing_pause_ms);
        keys.discard();
        keys.wait_for_any_key(life.wake_fd(), [this] {
            frame(false);   // after a stop from the keyboard or a resize, the screen again
            return life.termination() != 0;
        });
        // The rest of a key's sequence is the program's, not the shell's.
        sleep_ms(key_sequence_wait_ms);
        keys.discard();
    }
    int pending_signal() const override { return life.termination(); }

    void restore() override {
        if (life.restored) return;
        // The log's last line ends, as a text file's does.
        if (plain_fd >= 0 && !plain_at_line_start) write_plain("\n");
        try {
            screen.finish(console);
        } catch (const std::bad_alloc&) {
            // No memory for the last frame: the terminal's modes come back all the same.
            if (screen.drawing) write_all(screen.out_fd, "\x1b[0m\x1b[0 q\x1b[?25h\r\n");
            screen.drawing = false;
        }
        life.restore();
        if (screen.out_fd > 2) close(screen.out_fd);
    }

    // Whether the terminal draws East Asian ambiguous characters two columns
    // wide: writes one at the start of a blank line and asks where the
    // cursor went. Bytes typed meanwhile are kept as keys.
    bool probe_ambiguous_width() {
        if (!write_all(screen.out_fd, "\r\xE2\x94\x80\x1b[6n")) return false;
        std::string got;
        int column = 0;
        auto deadline = Clock::now() + std::chrono::milliseconds(probe_wait_ms);
        while (column == 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) break;
            pollfd p{keys.in_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buffer[256];
            ssize_t n = ::read(keys.in_fd, buffer, sizeof buffer);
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
        keys.raw_input += got;
        write_all(screen.out_fd, "\r\x1b[K");
        return column == 3;
    }
};

}  // namespace

// The terminal a screen is drawn on: standard output when it is one, else
// the controlling terminal when the keys come from it (the output is sent
// to a file or a pipe, and only the report goes there); -1 for none.
int screen_terminal(bool in_tty, bool out_tty) {
    if (out_tty) return 1;
    if (!in_tty) return -1;
    return open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

bool term_draws(const char* term) {
    return term != nullptr && *term != '\0' && std::string_view(term) != "dumb";
}

Text size_stop_text(int rows, int columns) {
    return start_up_stop_text(Text(text_terminal_too_small) + text_size_needed + std::to_string(columns) +
                              text_columns_by + std::to_string(rows) + text_rows_found);
}

std::unique_ptr<Host> start_up(Console& console, int& start_up_status) {
    TerminalLook look = look_from_environment(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"),
                                              std::getenv("COLORTERM"));
    const bool in_tty = isatty(0) == 1;
    const bool out_tty = isatty(1) == 1;
    const int screen_fd = screen_terminal(in_tty, out_tty);
    int rows = screen_rows, columns = screen_columns;
    if (screen_fd >= 0) {
        winsize size{};
        if (ioctl(screen_fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
            rows = size.ws_row;
            columns = size.ws_col;
        }
        Text stop;
        if (!term_draws(std::getenv("TERM")))
            stop = start_up_stop_text(Text(text_terminal_cannot_draw) + "\r\n" + text_without_screen);
        // Row 25 holds only the function-key labels: 24 rows show the program's screens.
        else if (rows < scroll_rows || columns < screen_columns)
            stop = size_stop_text(rows, columns);
        if (!stop.empty()) {
            Renderer plain = make_renderer(look, rows, columns);
            write_all(screen_fd, terminal_text(plain, stop));
            if (screen_fd != 1) close(screen_fd);
            start_up_status = exit_start_up_stop;
            return nullptr;
        }
    }

    auto host = std::make_unique<TerminalHost>(console);
    TerminalHost& h = *host;
    h.keys.in_fd = 0;
    h.keys.from_terminal = in_tty;
    h.keys.charset = look.charset;
    h.screen.out_fd = screen_fd;
    h.screen.drawing = screen_fd >= 0;
    h.plain_fd = out_tty ? -1 : 1;
    h.plain_charset = charset_from_environment(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    h.life.start(0, in_tty, h.screen.drawing);

    if (h.screen.drawing) {
        // What the terminal showed goes up into its scrollback; the screen
        // is drawn at the top left.
        std::string scroll = "\r" + std::string(static_cast<std::size_t>(rows), '\n');
        if (!write_all(screen_fd, scroll)) h.screen.drawing = false;
        if (h.screen.drawing && in_tty && look.charset == Charset::utf8) look.ambiguous_wide = h.probe_ambiguous_width();
        h.screen.renderer = make_renderer(look, rows, columns);
        if (!write_all(screen_fd, "\x1b[H\x1b[?25l")) h.screen.drawing = false;
    } else {
        h.screen.renderer = make_renderer(look, rows, columns);
    }
    return host;
}

}  // namespace jw
