// The host: what the machine around the program gives one run. The run owns
// it; the Console reaches it for keys and frames, the file layer for the
// keyboard device ("KYBD:"), the stops for their output and for the life of
// the terminal. The terminal layer (src/host) implements it on a Linux
// terminal; the tests and the fuzz targets implement it with scripted keys.
#pragma once

#include <cstdint>

#include "system/numbers.h"

namespace jw {

struct Host {
    virtual ~Host() = default;

    // ---- key input
    // The next keyboard byte (special keys arrive as 0xFF then a code, the
    // function keys as 0x80 then a code). The screen is shown completely
    // before the wait. May throw SignalStop.
    virtual int read_key() = 0;
    virtual void beep() = 0;

    // ---- screen output
    // Output happened; the host may show a frame (at most ~60 a second).
    virtual void screen_changed() {}
    // How many of the next screen_changed calls certainly do nothing: show
    // no frame and act on nothing. A loop that prints a great deal may make
    // up to that many changes without calling screen_changed, and then counts
    // them with changes_made_quietly, so that the host goes on as if each had
    // been called.
    virtual std::int64_t quiet_changes() const { return 0; }
    virtual void changes_made_quietly(std::int64_t count) { (void)count; }
    // Brings the shown screen up to date at once.
    virtual void show_screen() {}
    // Whether a screen is drawn: the stops then write their output (the
    // report, "*Break*", the closing prompt) into the Console at its cursor.
    virtual bool screen_drawn() const { return false; }
    // The same output as plain text (Shift JIS) for a standard output on
    // which no screen is drawn; the host writes it there in the locale's
    // character set, or drops it when standard output is the screen.
    virtual void write_plain(const Text& text) { (void)text; }
    // Whether the plain text is to be given in English: the locale's
    // character set (the C locale's ASCII) has no Japanese.
    virtual bool plain_in_english() const { return false; }

    // Whether a normal end writes what the last screen says (the counts and
    // the end of the pass) as plain text: standard output is no screen.
    virtual bool summary_wanted() const { return false; }

    // ---- terminal life
    // Whether a stop waits for a key before it ends (the keys and the screen
    // are both the terminal's).
    virtual bool closing_prompt_wanted() const { return false; }
    // Waits for any key, after a pause that discards what was typed ahead.
    virtual void wait_for_any_key() {}
    // A termination signal that arrived while it could not take effect (the
    // rewrite pass holds signals back until it has finished); 0 for none.
    virtual int pending_signal() const { return 0; }
    // Puts the terminal back as it was found; later calls do nothing.
    virtual void restore() {}
};

}  // namespace jw
