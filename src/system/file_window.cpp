#include "system/file_window.h"

#include <fcntl.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>

namespace jw {

namespace {

// Where a fault during a copy jumps back to, and the handler that was in
// place before ours. A signal handler can be handed nothing, so these two
// pointers are the only state outside the file table; the first is set only
// for the duration of one copy, the second while a window is mapped.
thread_local sigjmp_buf* copy_in_progress = nullptr;
const struct sigaction* handler_before = nullptr;

void on_bus_fault(int signal_number, siginfo_t*, void*) {
    if (sigjmp_buf* jump = copy_in_progress) {
        copy_in_progress = nullptr;
        siglongjmp(*jump, 1);
    }
    // Not a fault of ours: the former handler takes it when the access is
    // repeated on return.
    struct sigaction fallback {};
    if (handler_before) {
        fallback = *handler_before;
    } else {
        fallback.sa_handler = SIG_DFL;
        sigemptyset(&fallback.sa_mask);
    }
    sigaction(signal_number, &fallback, nullptr);
}

void hold_handler(FileWindow& window, FaultHandler& handler) {
    if (window.holds_handler) return;
    if (handler.users == 0) {
        struct sigaction action {};
        action.sa_sigaction = on_bus_fault;
        // SA_NODEFER: the jump out of the handler leaves SIGBUS unblocked.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, &action, &handler.previous);
        handler_before = &handler.previous;
    }
    ++handler.users;
    window.holds_handler = true;
}

void unmap(FileWindow& window) {
    if (window.base) munmap(window.base, window.length);
    window.base = nullptr;
    window.length = 0;
    window.offset = 0;
}

// A copy of n bytes that a fault interrupts instead of ending the process.
bool guarded_copy(volatile unsigned char* to, const volatile unsigned char* from, std::size_t n) {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return false;
    }
    copy_in_progress = &jump;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copy_in_progress = nullptr;
    return true;
}

void forget_after_fault(FileWindow& window) {
    unmap(window);
    window.known_size = 0;
}

}  // namespace

void prepare_window(FileWindow& window, int fd, int access_flags) {
    window = FileWindow{};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    int access = access_flags & O_ACCMODE;
    if (access == O_WRONLY) return;  // a mapping needs read access
    window.mappable = true;
    window.writable = access == O_RDWR;
    window.known_size = static_cast<std::uint64_t>(st.st_size);
}

bool window_holds(FileWindow& window, FaultHandler& handler, int fd, std::uint64_t offset, std::size_t n) {
    if (!window.mappable || n == 0) return false;
    if (window.base && offset >= window.offset && offset + n <= window.offset + window.length) return true;
    if (offset + n > window.known_size) {
        struct stat st {};
        if (fstat(fd, &st) != 0) return false;
        window.known_size = static_cast<std::uint64_t>(st.st_size);
        if (offset + n > window.known_size) return false;  // beyond the end: the host extends the file
    }
    std::uint64_t start = offset & ~static_cast<std::uint64_t>(window_size - 1);
    std::uint64_t length = window.known_size - start;
    if (length > window_size) length = window_size;
    if (offset + n > start + length) return false;  // straddles two windows
    unmap(window);
    int protection = PROT_READ | (window.writable ? PROT_WRITE : 0);
    void* base = mmap(nullptr, static_cast<std::size_t>(length), protection, MAP_SHARED, fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) {
        window.mappable = false;  // from here on through pread and pwrite
        return false;
    }
    madvise(base, static_cast<std::size_t>(length), MADV_SEQUENTIAL);
    hold_handler(window, handler);
    window.base = static_cast<unsigned char*>(base);
    window.offset = start;
    window.length = static_cast<std::size_t>(length);
    return true;
}

bool read_window(FileWindow& window, std::uint64_t offset, unsigned char* to, std::size_t n) {
    if (guarded_copy(to, window.base + (offset - window.offset), n)) return true;
    forget_after_fault(window);
    return false;
}

bool write_window(FileWindow& window, std::uint64_t offset, const unsigned char* from, std::size_t n) {
    if (guarded_copy(window.base + (offset - window.offset), from, n)) return true;
    forget_after_fault(window);
    return false;
}

void close_window(FileWindow& window, FaultHandler& handler) {
    unmap(window);
    if (window.holds_handler) {
        window.holds_handler = false;
        if (--handler.users == 0) {
            sigaction(SIGBUS, &handler.previous, nullptr);
            handler_before = nullptr;
        }
    }
}

}  // namespace jw
