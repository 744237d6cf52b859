// Rewriting single bytes of a file open for byte access in place, at
// ascending positions, each through a table of 256 bytes: for each byte the
// get and the put of one byte that get_byte and put_byte make, in the same
// order and with the same errors at the same byte, but through the mapped
// window with no call per byte where the window holds it.
//
// While a ByteRewrite lives the file is reached only through it: it keeps
// the window's bytes at hand and hands the file's state back at every call
// into the file layer, at a fault and when it ends.
#pragma once

#include <array>
#include <cstdint>

#include "system/files.h"

namespace jw {

using ByteTable = std::array<unsigned char, 256>;

struct ByteRewrite {
    // Its errors carry the site of the caller that made it.
    ByteRewrite(FileTable& files, int number, const ByteTable& table, Caller caller = Caller::current());
    ~ByteRewrite();
    ByteRewrite(const ByteRewrite&) = delete;
    ByteRewrite& operator=(const ByteRewrite&) = delete;

    FileTable& files;
    int number;
    const ByteTable& table;
    Caller caller;
    // The bytes of the mapped window in use: file offsets first to
    // first + length - 1 at `bytes`; none when length is 0.
    volatile unsigned char* bytes = nullptr;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    std::uint64_t put_end = 0;  // offset behind the last put through `bytes`; 0 for none
    WindowGuard guard;          // in force while `bytes` are in use
};

// The byte at a position the window in use does not hold: through the file
// layer, taking the next window into use where the file maps.
void rewrite_byte_slowly(ByteRewrite& rewrite, std::int64_t position);

// The error stop of a get (in_put false) or a put that faulted at offset.
[[noreturn]] void rewrite_faulted(ByteRewrite& rewrite, std::uint64_t offset, bool in_put);

// Gets the byte at the 1-based position, puts its image under the table
// where that differs from it.
inline void rewrite_byte(ByteRewrite& rewrite, std::int64_t position) {
    const std::uint64_t at = static_cast<std::uint64_t>(position - 1) - rewrite.first;
    if (at < rewrite.length) {
        volatile unsigned char* byte = rewrite.bytes + at;
        const unsigned char code = *byte;
        if (rewrite.guard.faulted) rewrite_faulted(rewrite, rewrite.first + at, false);
        // Only a byte that changes is put: an equal one written back would
        // take room in a hole of a sparse file and touch its time stamps.
        const unsigned char image = rewrite.table[code];
        if (image == code) return;
        *byte = image;
        if (rewrite.guard.faulted) rewrite_faulted(rewrite, rewrite.first + at, true);
        rewrite.put_end = rewrite.first + at + 1;
        return;
    }
    rewrite_byte_slowly(rewrite, position);
}

}  // namespace jw
