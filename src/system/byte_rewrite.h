// Rewriting single bytes of a file open for byte access in place, at
// ascending positions, each through a table of 256 bytes: for each byte the
// get and the put of one byte that get_byte and put_byte make, in the same
// order and with the same errors at the same byte, but through the mapped
// window with no call per byte where the window holds it.
//
// While a ByteRewrite lives the file is reached only through it: it keeps
// the window's bytes at hand and hands the file's state back at every call
// into the file layer, at a fault and when it ends. Runs of bytes in the
// window go without a call per byte.
//
// A file that cannot be mapped (a share mounted for direct I/O, a sparse
// file in memory) is read a block at a time with one pread into a buffer of
// its own, the puts made there, and only the stretches that changed written
// back with one pwrite each, before the call returns: a put that the host
// does not take is made again byte by byte, so that it fails at the byte,
// and with the error, of the byte-at-a-time path. Bytes at or beyond the
// file's end go through get_byte and put_byte.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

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
    // Offset + 1 of a byte whose read ahead faulted, 0 for none: its rewrite
    // raises what its get raises, after the bytes before it are rewritten.
    std::uint64_t faulted_at = 0;

    // Where the file is not mapped: the aligned block of window_size bytes
    // from block_first read into `block` (its first block_read bytes are the
    // file's, the rest lies beyond its end), and the puts made in it since,
    // each with the record it belongs to, in file order. Written back and
    // let go at the end of every call.
    struct BlockPut {
        std::uint64_t offset;
        std::int64_t record;
    };
    std::vector<unsigned char> block;
    std::uint64_t block_first = 0;
    std::uint64_t block_read = 0;
    bool block_loaded = false;
    std::vector<BlockPut> block_puts;
};

// Rewrites the bytes at the 1-based positions first, first + step, ... of
// `count` records in order: each one got, and its image under the table put
// where that differs from it.
// done counts the bytes rewritten (it is 0 at the call), also when the get
// or the put of one of them fails.
void rewrite_bytes(ByteRewrite& rewrite, std::int64_t first, std::int64_t step, std::int64_t count,
                   std::int64_t& done);

// Reads into out, ahead of their rewrite, the bytes at first, first + step,
// ... of at most `count` records, as far as the window that holds the first
// one holds them (where the file is not mapped: as far as the same aligned
// block of window_size bytes); returns how many it read. The window stays in
// use, so that their rewrite finds its pages present. A fault stops the read
// short, without an error: the rewrite of the byte that faulted raises it,
// as its get would (0 is returned when that is the first). A get through
// the file layer, where the file is not mapped, raises as get_byte does.
// Each byte read is counted in tally, by its value.
using ByteTally = std::array<std::uint32_t, 256>;
std::int64_t read_ahead(ByteRewrite& rewrite, std::int64_t first, std::int64_t step, std::int64_t count,
                        unsigned char* out, ByteTally& tally);


}  // namespace jw
