#include "system/file_window.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace jw {

namespace {

// The copy in progress: the bytes of the mapping it touches, and whether a
// fault has hit it. A signal handler can be handed nothing, so this pointer
// and the handler that was in place before ours are the only state outside
// the file table; the first is set only for the duration of one copy or one
// guard, the second once, with the first window.
using GuardedCopy = WindowGuard;

thread_local GuardedCopy* copy_in_progress = nullptr;
struct sigaction handler_before {};
std::uintptr_t page_size = 4096;

// The largest window whose pages are not made present ahead.
constexpr std::uint64_t small_window = std::uint64_t{1} << 16;

void on_bus_fault(int signal_number, siginfo_t* info, void*) {
    if (GuardedCopy* copy = copy_in_progress) {
        if (info->si_code <= 0) {
            // Sent, not caused by the access: the copy counts as failed.
            copy->faulted = 1;
            return;
        }
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        if (address >= copy->begin && address < copy->end) {
            // The page that cannot be reached is replaced by a page of zeros,
            // so that the access completes on return; the copy then reports
            // the fault and the window is unmapped.
            void* page = reinterpret_cast<void*>(address & ~(page_size - 1));
            int saved = errno;
            void* zeros = mmap(page, static_cast<std::size_t>(page_size), PROT_READ | PROT_WRITE,
                               MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            errno = saved;
            if (zeros != MAP_FAILED) {
                copy->faulted = 1;
                return;
            }
        }
    }
    // Not a fault of ours: the former handler (the default action, in the
    // program) takes it. A fault caused by an access comes again when the
    // access is repeated on return; a signal that was sent is sent again, and
    // waits, blocked, until this handler has returned.
    sigaction(signal_number, &handler_before, nullptr);
    if (info->si_code <= 0) raise(signal_number);
}

// The handler is installed at the first window and stays for the rest of the
// process: faults outside a guarded copy go on to the handler it replaced, so
// that it changes nothing for them, and a run over many drawings makes no
// two calls per drawing to put it in place and take it away again.
void install_handler() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    if (long size = sysconf(_SC_PAGESIZE); size > 0) page_size = static_cast<std::uintptr_t>(size);
    struct sigaction action {};
    action.sa_sigaction = on_bus_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &handler_before);
}

void unmap(FileWindow& window) {
    if (window.base) munmap(window.base, window.length);
    window.base = nullptr;
    window.length = 0;
    window.offset = 0;
}

// A copy of n bytes between memory and the mapped bytes at `mapped`; false
// when a fault hit it (the faulting pages then read as zeros and take writes
// in vain until the window is unmapped).
bool guarded_copy(volatile unsigned char* to, const volatile unsigned char* from, std::size_t n,
                  const unsigned char* mapped) {
    GuardedCopy copy;
    copy.begin = reinterpret_cast<std::uintptr_t>(mapped);
    copy.end = copy.begin + n;
    copy_in_progress = &copy;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // The fences keep the copy between them; a fault inside it is taken by
    // the handler and the access repeated, however the copy is made.
    std::memcpy(const_cast<unsigned char*>(to), const_cast<const unsigned char*>(from), n);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    copy_in_progress = nullptr;
    return copy.faulted == 0;
}

// The kind of file system a device holds, as fstatfs tells it.
struct FileSystemKind {
    bool asked = false;
    decltype(statfs::f_type) type = 0;
};

// The kind of the file system of the open file fd, which lies on device
// `device`: asked once per device for the process and kept in a small table,
// since a run over an archive opens its drawings on a few devices at most.
// A device that is unmounted and its number given to another file system
// within one run would be taken for the first; the kind only decides whether
// a sync has anything to do and whether a sparse file on tmpfs is mapped.
// The f_type of a FUSE file system.
constexpr long fuse_magic = 0x65735546;

FileSystemKind file_system_of(int fd, dev_t device) {
    struct Known {
        dev_t device;
        FileSystemKind kind;
    };
    constexpr std::size_t kept = 8;
    thread_local Known known[kept];
    thread_local std::size_t used = 0;
    thread_local std::size_t next = 0;   // the entry a new device takes once the table is full
    for (std::size_t i = 0; i < used; ++i)
        if (known[i].device == device) return known[i].kind;
    FileSystemKind kind;
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return kind;   // not kept: asked again at the next opening
    kind.asked = true;
    kind.type = fs.f_type;
    known[used < kept ? used++ : next++ % kept] = {device, kind};
    return kind;
}

}  // namespace

void forget_after_fault(FileWindow& window) {
    unmap(window);
    window.known_size = 0;
}

void begin_guard(WindowGuard& guard, const FileWindow& window) {
    guard.begin = reinterpret_cast<std::uintptr_t>(window.base);
    guard.end = guard.begin + window.length;
    guard.faulted = 0;
    copy_in_progress = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void end_guard(WindowGuard& guard) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (copy_in_progress == &guard) copy_in_progress = nullptr;
}

void prepare_window(FileWindow& window, int fd, const struct stat& st, int access_flags) {
    window = FileWindow{};
    if (!S_ISREG(st.st_mode)) return;
    const FileSystemKind fs = file_system_of(fd, st.st_dev);
    const bool asked = fs.asked;
    window.volatile_storage = asked && (fs.type == TMPFS_MAGIC || fs.type == RAMFS_MAGIC);
    int access = access_flags & O_ACCMODE;
    if (access == O_WRONLY) return;  // a mapping needs read access
    // On a FUSE share (sshfs, bindfs) a page fault on a shared mapping whose
    // connection has died is retried by the kernel for ever, with no SIGBUS
    // to stop it: the file goes through pread and pwrite instead, which fail.
    if (asked && fs.type == fuse_magic) return;
    // On tmpfs a page of a hole that is read through a shared mapping is
    // given memory of its own; a sparse file there goes through pread and
    // pwrite, which read holes as zeros without filling them.
    if (asked && fs.type == TMPFS_MAGIC &&
        static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size))
        return;
    window.mappable = true;
    window.writable = access == O_RDWR;
    window.known_size = static_cast<std::uint64_t>(st.st_size);
}

bool window_holds(FileWindow& window, int fd, std::uint64_t offset, std::size_t n) {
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
    // A small window's pages are made present by the call that maps it,
    // which costs less than the fault its first access would take. They are
    // only read in (the host makes the pages of a shared mapping present
    // readable, never writable ahead of a put: see below).
    const int populate = length <= small_window ? MAP_POPULATE : 0;
    void* base = mmap(nullptr, static_cast<std::size_t>(length), protection, MAP_SHARED | populate, fd,
                      static_cast<off_t>(start));
    if (base == MAP_FAILED) {
        window.mappable = false;  // from here on through pread and pwrite
        return false;
    }
    if (length > small_window) {
        // Read ahead from the device, and pages behind dropped first; a file
        // in memory has no device to read from.
        if (!window.volatile_storage) madvise(base, static_cast<std::size_t>(length), MADV_SEQUENTIAL);
#ifdef MADV_POPULATE_READ
        // The pages are made present at once, instead of a fault for each of
        // them as the bytes are visited. Only readable: a page made writable
        // ahead of a put would take room in a sparse file and change the
        // file's modification time although no byte of it changes. Where this
        // fails (an older host) the accesses fault page by page as before.
        madvise(base, static_cast<std::size_t>(length), MADV_POPULATE_READ);
#endif
    }
    install_handler();
    window.base = static_cast<unsigned char*>(base);
    window.offset = start;
    window.length = static_cast<std::size_t>(length);
    return true;
}

bool read_window(FileWindow& window, std::uint64_t offset, unsigned char* to, std::size_t n) {
    const unsigned char* mapped = window.base + (offset - window.offset);
    if (guarded_copy(to, mapped, n, mapped)) return true;
    forget_after_fault(window);
    return false;
}

bool write_window(FileWindow& window, std::uint64_t offset, const unsigned char* from, std::size_t n) {
    unsigned char* mapped = window.base + (offset - window.offset);
    if (guarded_copy(mapped, from, n, mapped)) return true;
    forget_after_fault(window);
    return false;
}

void drop_window(FileWindow& window) { forget_after_fault(window); }

bool map_for_reading(ReadMapping& mapping, int fd, std::uint64_t offset, std::size_t n) {
    mapping = ReadMapping{};
    struct stat st {};
    if (n == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < offset + n)
        return false;
    const FileSystemKind fs = file_system_of(fd, st.st_dev);
    if (fs.asked && fs.type == TMPFS_MAGIC &&
        static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size))
        return false;
    if (fs.asked && fs.type == fuse_magic) return false;   // see prepare_window
    install_handler();
    const std::uint64_t start = offset & ~static_cast<std::uint64_t>(page_size - 1);
    const auto length = static_cast<std::size_t>(offset - start) + n;
    void* base = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
    if (base == MAP_FAILED) return false;
    mapping.base = static_cast<unsigned char*>(base);
    mapping.length = length;
    mapping.bytes = mapping.base + (offset - start);
    return true;
}

void unmap_reading(ReadMapping& mapping) {
    if (mapping.base) munmap(mapping.base, mapping.length);
    mapping = ReadMapping{};
}

void begin_guard_over(WindowGuard& guard, const ReadMapping& mapping) {
    FileWindow window;
    window.base = mapping.base;
    window.length = mapping.length;
    begin_guard(guard, window);
}

void close_window(FileWindow& window) { unmap(window); }

}  // namespace jw
