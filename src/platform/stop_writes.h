// Writing to a descriptor whose reader may be gone, without holding back a
// stop: each piece waits in poll together with a wake pipe that the stop
// signals write to, so a signal ends the wait, and once a stop is pending a
// reader that takes nothing within a short time is given up.
#pragma once

#include <csignal>
#include <string_view>

namespace jw {

// The process's one wake pipe: the signal handlers write a byte into it,
// and a wait that must see a signal at once polls its read end. Made once,
// non-blocking and closed on exec; -1 ends where it cannot be.
struct WakePipe {
    int read = -1;
    int write = -1;
};
const WakePipe& wake_pipe();

// From a signal handler: a byte into the wake pipe, errno kept.
void wake_from_signal();

// Takes what the handlers wrote out of the pipe.
void drain_wake_pipe();

// How long a write waits for its reader once a stop is pending.
inline constexpr int stop_write_wait_ms = 200;

// Writes all of `data` to `fd`; false on a write error, or when `stop` is set
// and the descriptor is not writable within stop_write_wait_ms. wake_fd is
// the read end of the wake pipe (non-blocking), or -1 for none; what a stop
// wrote there is drained, and `stop` stays set for the caller to see.
bool write_until_stopped(int fd, std::string_view data, int wake_fd, const volatile std::sig_atomic_t& stop);

}  // namespace jw
