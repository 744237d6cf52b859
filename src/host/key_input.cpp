#include "host/key_input.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace jw {

bool TerminalKeys::take(int& key) {
    if (keys.empty()) return false;
    key = keys.front();
    keys.pop_front();
    return true;
}

void TerminalKeys::decode(bool more_may_follow) {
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
        while (::read(wake_fd, buffer, sizeof buffer) > 0) {
        }
    }
    if (!fds[0].revents) return;
    char buffer[4096];
    ssize_t n = ::read(in_fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        input_ended = true;
        return;
    }
    std::string_view bytes(buffer, static_cast<std::size_t>(n));
    if (from_terminal) {
        raw_input.append(bytes);
        decode(true);
    } else {
        for (char b : keys_from_answer_bytes(bytes, after_cr)) keys.push_back(static_cast<unsigned char>(b));
    }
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
    return !(n < 0 && errno == EINTR);
}

}  // namespace jw
