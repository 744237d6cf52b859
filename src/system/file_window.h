// A bounded window of a drawing file mapped shared into memory, so that byte
// access reads and writes single bytes without a host call per byte. A store
// into a shared mapping is in the host's page cache at once: every put is in
// the file, seen by any other reader of it, before the next get, and stays
// written if the program stops. The window moves through the file in aligned
// steps and the old one is unmapped, so memory does not grow with the file.
//
// A file that shrinks under the mapping, or a disk that is full when a page
// of a sparse file is first written, raises SIGBUS at the access. With the
// first window a SIGBUS handler is installed, for the rest of the process,
// that turns such a fault at one of the copies here into a failed copy and
// hands every other SIGBUS to the handler that was in place before it.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace jw {

struct FileWindow {
    unsigned char* base = nullptr;   // the mapping, or null
    std::uint64_t offset = 0;        // file offset of base
    std::size_t length = 0;          // bytes mapped
    bool mappable = false;           // a regular file opened with read access
    bool writable = false;           // opened with write access too
    std::uint64_t known_size = 0;    // the file's length when last asked
    // The file lies in memory only (tmpfs, ramfs): nothing of it outlives a
    // power cut, so a sync of it has nothing to do.
    bool volatile_storage = false;
};

// 512 KiB: the pages mapped at once add little to the program's memory,
// whatever the size of the drawing, and the mapping, population and unmapping
// of each window cost little beside the work on its pages.
inline constexpr std::size_t window_size = std::size_t{1} << 19;

// Prepares the window of a file opened for byte access (fd with the access
// flags it was opened with, st what fstat says of it). Only regular files
// that may be read are mapped.
void prepare_window(FileWindow& window, int fd, const struct stat& st, int access_flags);

// Makes the window hold the n bytes at offset when they lie inside the file
// and can be mapped; false when the bytes must go through pread/pwrite.
bool window_holds(FileWindow& window, int fd, std::uint64_t offset, std::size_t n);

// Copies between the window and memory; false when the access faulted
// (the window is then unmapped and the known size forgotten).
bool read_window(FileWindow& window, std::uint64_t offset, unsigned char* to, std::size_t n);
bool write_window(FileWindow& window, std::uint64_t offset, const unsigned char* from, std::size_t n);

// Unmaps the window and forgets the file's length, so that the next access
// asks the host again.
void drop_window(FileWindow& window);

// Unmaps the window at the close of its file.
void close_window(FileWindow& window);

// A guard over the whole window as mapped, for single-byte accesses made
// without a call each: while it is in force, a fault at one of the window's
// bytes reads zeros, takes writes in vain and sets `faulted`. The window
// stays mapped until the guard has ended.
struct WindowGuard {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    volatile std::sig_atomic_t faulted = 0;
};
void begin_guard(WindowGuard& guard, const FileWindow& window);
void end_guard(WindowGuard& guard);

// What a failed copy does to the window: unmaps it and forgets the size.
void forget_after_fault(FileWindow& window);

// Bytes of a file mapped private and read only, for a reader that visits
// them without a call each (the picture). A page that the file no longer
// holds when it is read (the file was cut under the mapping) reads as zeros
// under a guard (begin_guard_over) and sets the guard's `faulted`.
struct ReadMapping {
    const unsigned char* bytes = nullptr;   // the bytes asked for, or null
    unsigned char* base = nullptr;          // the page-aligned mapping
    std::size_t length = 0;
};

// Maps the n bytes at `offset` of the open file fd when it is a regular
// file that holds them all and no sparse file on tmpfs (whose holes a
// mapping would fill); false, with nothing mapped, otherwise: the bytes are
// then to be read.
bool map_for_reading(ReadMapping& mapping, int fd, std::uint64_t offset, std::size_t n);
void unmap_reading(ReadMapping& mapping);

// A guard over the whole of a read mapping, for the calling thread: each
// thread that reads the mapping holds one of its own while it reads, and
// ends it with end_guard.
void begin_guard_over(WindowGuard& guard, const ReadMapping& mapping);

}  // namespace jw
