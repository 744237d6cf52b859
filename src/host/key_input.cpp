/*
 * Collects raw bytes from a terminal or a pipe and queues them as PC-9801 key bytes. wait blocks
 * in poll, reads once and hands the bytes to decode for a terminal or to take_answer_bytes for
 * piped answers. Both keep unfinished input in raw_input and push finished keys onto the queue
 * that take empties. A reader calls take until it returns false, then wait, until input_ended is
 * set and the queue is empty.
 */
#include "host/key_input.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sjis.h"

namespace jw {

bool TerminalKeys::take(int& key) {
    if (keys.empty()) return false;
    key = keys.front();
    keys.pop_front();
    return true;
}

void TerminalKeys::decode(bool more_may_follow) {
    // Each pass removes the bytes of one key press, known or not. A partial one ends the loop and
    // stays for the next read: a lone ESC survives decode(true), and decode(false) makes it the
    // ESC key.
    while (!raw_input.empty()) {
        DecodedKey key = decode_key(raw_input, charset, more_may_follow);
        if (key.outcome == DecodeOutcome::partial) break;
        if (key.outcome == DecodeOutcome::complete) {
            for (char b : key.keys) keys.push_back(static_cast<unsigned char>(b));
            if (key.refused) ++refused;
        }
        raw_input.erase(0, key.length);
    }
}

void TerminalKeys::wait(int wake_fd) {
    int timeout = raw_input.empty() ? -1 : key_sequence_wait_ms;
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int ready = poll(fds, wake_fd >= 0 ? 2 : 1, timeout);
    if (ready < 0) return;  // interrupted: the caller looks at the signals
    if (ready == 0) {
        decode(false);
        return;
    }
    if (wake_fd >= 0 && fds[1].revents) {
        char buffer[64];
        // Empties the wake pipe, or the next poll would return at once for the same wake. The loop
        // ends when a read gives nothing, so wake_fd must be non-blocking.
        while (::read(wake_fd, buffer, sizeof buffer) > 0) {
        }
    }
    if (!fds[0].revents) return;
    char buffer[4096];
    ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    // Zero is the end of input, and a negative count left here is an error no retry is expected to
    // cure; both end the input.
    if (n <= 0) {
        // A last line without a line end is still an answer.
        if (!from_terminal && !raw_input.empty()) take_answer_bytes("\n", true);
        input_ended = true;
        return;
    }
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    if (from_terminal) {
        raw_input.append(bytes);
        decode(true);
    } else {
        take_answer_bytes(bytes, false);
    }
}

// Piped answers are converted a whole line at a time, so that a character
// split between two reads is still one character.
void TerminalKeys::take_answer_bytes(std::string_view bytes, bool at_end) {
    raw_input.append(bytes);
    const std::size_t line_end = raw_input.find_last_of("\r\n");
    if (line_end == std::string::npos && !at_end) return;
    // Everything up to the last line end is taken and the rest waits: `12`, CR, LF, `3` queues 1,
    // 2 and Return and keeps 3.
    const std::size_t taken = line_end == std::string::npos ? raw_input.size() : line_end + 1;
    const std::string lines = answer_line_to_sjis(std::string_view(raw_input).substr(0, taken), charset);
    raw_input.erase(0, taken);
    for (char b : keys_from_answer_bytes(lines, after_cr)) keys.push_back(static_cast<unsigned char>(b));
}

namespace {

// The length of the character of `charset` at the start of `text`; 0 when
// the bytes there are none (a single ASCII byte is 1).
std::size_t character_length(std::string_view text, Charset charset) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto in = [&](std::size_t i, int low, int high) { return i < text.size() && at(i) >= low && at(i) <= high; };
    const unsigned char b = at(0);
    if (b < 0x80) return 1;
    if (charset == Charset::utf8) {
        std::size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
        for (std::size_t i = 1; i < length; ++i)
            if (!in(i, 0x80, 0xBF)) return 0;
        return length;
    }
    if (b == 0x8E) return in(1, 0xA1, 0xDF) ? 2 : 0;                       // half-width katakana
    if (b == 0x8F) return in(1, 0xA1, 0xFE) && in(2, 0xA1, 0xFE) ? 3 : 0;  // JIS X 0212
    return b >= 0xA1 && b <= 0xFE && in(1, 0xA1, 0xFE) ? 2 : 0;
}

}  // namespace

std::string answer_line_to_sjis(std::string_view line, Charset charset) {
    if (charset == Charset::shift_jis) return std::string(line);
    const char* from = charset == Charset::utf8 ? "UTF-8" : "EUC-JP-MS";
    if (auto whole = convert_text("CP932", from, line)) return *whole;
    // Not all of it converts: character by character, the rest as it is.
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t length = character_length(line.substr(i), charset);
        if (length > 1) {
            if (auto sjis = convert_text("CP932", from, line.substr(i, length))) {
                out += *sjis;
                i += length;
                continue;
            }
        }
        // In a UTF-8 line the Shift JIS bytes 0x83 0x41 give lengths 0 and 1, so each is kept as
        // one byte and the pair survives.
        const std::size_t kept = length == 0 ? 1 : length;
        out.append(line.substr(i, kept));
        i += kept;
    }
    return out;
}

void TerminalKeys::discard() {
    tcflush(in_fd, TCIFLUSH);
    raw_input.clear();
    keys.clear();
}

bool TerminalKeys::wait_for_any_key_once(int wake_fd) {
    pollfd fds[2] = {{in_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, wake_fd >= 0 ? 2 : 1, -1) < 0) return false;
    if (wake_fd >= 0 && fds[1].revents) {
        char buffer[64];
        while (::read(wake_fd, buffer, sizeof buffer) > 0) {
        }
    }
    if (!fds[0].revents) return false;
    char buffer[256];
    ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    // End of input counts as a key too; otherwise the caller's loop would poll a closed input for
    // ever.
    return !(n < 0 && errno == EINTR);
}

}  // namespace jw
