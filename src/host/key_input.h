// The key input of the terminal layer: bytes from standard input decoded
// into the PC-9801 key bytes, from a terminal in raw mode or from a pipe or
// file of answers.
#pragma once

#include <deque>
#include <string>

#include "host/key_decoder.h"

namespace jw {

struct TerminalKeys {
    int in_fd = 0;
    bool from_terminal = false;       // else answers from a pipe or a file
    Charset charset = Charset::utf8;
    std::string raw_input;            // bytes read, not yet decoded (from a pipe: the line begun)
    std::deque<unsigned char> keys;
    bool input_ended = false;
    bool after_cr = false;
    int refused = 0;                  // keys the decoder refused and no one has beeped for

    // The next key byte when one is there.
    bool take(int& key);
    // Waits for input, or for the wake pipe, and decodes what came.
    void wait(int wake_fd);
    // Drops what was typed so far, the terminal's queue with it.
    void discard();
    // Waits until a key is pressed or `stop()` is true after a wake.
    template <class Stop>
    void wait_for_any_key(int wake_fd, Stop stop);

  private:
    void decode(bool more_may_follow);
    void take_answer_bytes(std::string_view bytes, bool at_end);
    bool wait_for_any_key_once(int wake_fd);
};

// A line of piped answers in Shift JIS: characters of `charset` (UTF-8 or
// EUC-JP) converted, bytes that are no character of it passed unchanged, so
// that answers already in Shift JIS stay as they are.
std::string answer_line_to_sjis(std::string_view line, Charset charset);

template <class Stop>
void TerminalKeys::wait_for_any_key(int wake_fd, Stop stop) {
    while (!stop())
        if (wait_for_any_key_once(wake_fd)) return;
}

}  // namespace jw
