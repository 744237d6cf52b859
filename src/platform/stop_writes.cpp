#include "platform/stop_writes.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace jw {

namespace {

// Bytes written at a time once the descriptor is writable: no more than a
// pipe takes at once, so that the write itself never blocks.
constexpr std::size_t write_chunk = 512;

WakePipe wake;

}  // namespace

const WakePipe& wake_pipe() {
    int ends[2];
    if (wake.read < 0 && ::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
        wake.read = ends[0];
        wake.write = ends[1];
    }
    return wake;
}

void wake_from_signal() {
    if (wake.write < 0) return;
    const int saved = errno;
    const char byte = 1;
    (void)!::write(wake.write, &byte, 1);
    errno = saved;
}

void drain_wake_pipe() {
    char buffer[64];
    while (wake.read >= 0 && ::read(wake.read, buffer, sizeof buffer) > 0) {
    }
}

bool write_until_stopped(int fd, std::string_view data, int wake_fd, const volatile std::sig_atomic_t& stop) {
    if (fd < 0) return data.empty();
    while (!data.empty()) {
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, stop ? stop_write_wait_ms : -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (ready == 0) return false;   // a stop is pending and nobody reads
        if (fds[0].revents & POLLNVAL) return false;
        if (!(fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Woken by a signal: its flag stays set for the caller.
            char buffer[64];
            while (::read(wake_fd, buffer, sizeof buffer) > 0) {
            }
            continue;
        }
        const ssize_t n = ::write(fd, data.data(), std::min(data.size(), write_chunk));
        if (n > 0)
            data.remove_prefix(static_cast<std::size_t>(n));
        else if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        else
            return false;
    }
    return true;
}

}  // namespace jw
