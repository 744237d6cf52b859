#include "system/byte_rewrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "system/run_error.h"

namespace jw {

namespace {

// Ends the use of the window's bytes: the guard lifted, and the file's
// position and furthest put as the puts made through them left them.
void hand_back(ByteRewrite& rewrite) {
    if (rewrite.length == 0) return;
    end_guard(rewrite.guard);
    auto it = rewrite.files.open.find(rewrite.number);
    if (rewrite.put_end != 0 && it != rewrite.files.open.end()) {
        it->second.position = rewrite.put_end;
        it->second.mapped_put_end = std::max(it->second.mapped_put_end, rewrite.put_end);
    }
    // A read ahead that faulted has left a page of zeros in the window in
    // place of the file's: the window is not used again.
    if (rewrite.faulted_at != 0 && rewrite.faulted_at - 1 - rewrite.first < rewrite.length &&
        it != rewrite.files.open.end())
        forget_after_fault(it->second.window);
    rewrite.bytes = nullptr;
    rewrite.first = 0;
    rewrite.length = 0;
    rewrite.put_end = 0;
}

// The window of the file for the byte at offset, when the byte can be put
// through it: what get_byte and put_byte would use for it.
const FileWindow* window_for(ByteRewrite& rewrite, std::int64_t position) {
    if (position < 1) return nullptr;
    auto it = rewrite.files.open.find(rewrite.number);
    if (it == rewrite.files.open.end() || it->second.mode != FileMode::byte_access) return nullptr;
    OpenFile& file = it->second;
    const auto offset = static_cast<std::uint64_t>(position - 1);
    if (!file.window.writable) return nullptr;
    const bool held = (file.window.base != nullptr && offset >= file.window.offset &&
                       offset < file.window.offset + file.window.length) ||
                      window_holds(file.window, file.handle, offset, 1);
    return held ? &file.window : nullptr;
}

// The error stop of a get (in_put false) or a put that faulted at offset.
[[noreturn]] void rewrite_faulted(ByteRewrite& rewrite, std::uint64_t offset, bool in_put) {
    hand_back(rewrite);
    if (!in_put) mapped_get_failed(rewrite.files, rewrite.number, offset, rewrite.caller);
    // The get of this byte went through before its put faulted.
    if (auto it = rewrite.files.open.find(rewrite.number); it != rewrite.files.open.end())
        it->second.position = offset + 1;
    mapped_put_failed(rewrite.files, rewrite.number, offset, rewrite.caller);
}

// Takes the window that holds the byte at the position into use; false when
// the byte must go through the file layer.
bool take_window(ByteRewrite& rewrite, std::int64_t position) {
    hand_back(rewrite);
    const FileWindow* window = window_for(rewrite, position);
    if (window == nullptr) return false;
    rewrite.bytes = window->base;
    rewrite.first = window->offset;
    rewrite.length = window->length;
    begin_guard(rewrite.guard, *window);
    return true;
}

// One byte through get_byte and, where its image differs, put_byte.
void rewrite_through_file(ByteRewrite& rewrite, std::int64_t position) {
    Text buffer(1, ' ');
    get_byte(rewrite.files, rewrite.number, position, buffer, rewrite.caller);
    const auto code = static_cast<unsigned char>(buffer[0]);
    if (rewrite.table[code] == code) return;
    buffer[0] = static_cast<char>(rewrite.table[code]);
    put_byte(rewrite.files, rewrite.number, position, buffer, rewrite.caller);
}

}  // namespace

ByteRewrite::ByteRewrite(FileTable& f, int n, const ByteTable& t, Caller c)
    : files(f), number(n), table(t), caller(c) {}

ByteRewrite::~ByteRewrite() { hand_back(*this); }

namespace {

// ---- Blocks of a file that is not mapped ----

// Changed bytes this far apart or more are written back by separate writes:
// the unchanged bytes between two changed ones are written with them, and a
// gap this large could hold a whole page of a hole, which a write would
// fill.
constexpr std::uint64_t widest_gap = 4096;

// The open file when its bytes go through blocks: a disk file open for
// byte access and writing that is not mapped, and none of whose bytes was
// ever put through a mapping (the file layer's put checks those).
OpenFile* unmapped_file(ByteRewrite& rewrite) {
    auto it = rewrite.files.open.find(rewrite.number);
    if (it == rewrite.files.open.end()) return nullptr;
    OpenFile& file = it->second;
    if (file.mode != FileMode::byte_access || file.kind != FileKind::disk_file || file.window.mappable ||
        file.window.base != nullptr || file.write_refused_errno != 0 || file.mapped_put_end != 0)
        return nullptr;
    return &file;
}

// Puts the bytes at the 1-based position through the file layer, one byte
// each, with done at the put's record: its failure is raised there.
void put_again(ByteRewrite& rewrite, const ByteRewrite::BlockPut* from, const ByteRewrite::BlockPut* to,
               std::int64_t& done) {
    Text buffer(1, ' ');
    for (; from != to; ++from) {
        done = from->record;
        buffer[0] = static_cast<char>(rewrite.block[from->offset - rewrite.block_first]);
        put_byte(rewrite.files, rewrite.number, static_cast<std::int64_t>(from->offset + 1), buffer, rewrite.caller);
    }
}

// Writes the block's puts back, a stretch at a time, and lets the block go;
// done stays as it is unless a put fails (it is then the put's record).
void write_back_block(ByteRewrite& rewrite, std::int64_t& done) {
    rewrite.block_loaded = false;
    if (rewrite.block_puts.empty()) return;
    const std::vector<ByteRewrite::BlockPut> puts = std::move(rewrite.block_puts);
    rewrite.block_puts.clear();
    OpenFile* file = unmapped_file(rewrite);
    const std::int64_t done_after = done;
    if (file == nullptr) {
        put_again(rewrite, puts.data(), puts.data() + puts.size(), done);
        done = done_after;
        return;
    }
    // A file cut short by another process since the block was read: the
    // puts at and beyond its new end are not made (they would lengthen it
    // again), and the cut is reported at the first of them.
    struct stat st {};
    const std::uint64_t end = ::fstat(file->handle, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : ~std::uint64_t{0};
    std::size_t first = 0;
    while (first < puts.size()) {
        std::size_t last = first;
        while (last + 1 < puts.size() && puts[last + 1].offset - puts[last].offset < widest_gap &&
               puts[last + 1].offset < end)
            ++last;
        if (puts[first].offset >= end) {
            done = puts[first].record;
            raise_error(75, rewrite.caller.file, rewrite.caller.line);
        }
        const std::uint64_t from = puts[first].offset;
        const std::size_t length = static_cast<std::size_t>(puts[last].offset - from + 1);
        const unsigned char* bytes = rewrite.block.data() + (from - rewrite.block_first);
        std::size_t written = 0;
        while (written < length) {
            const ssize_t put = ::pwrite(file->handle, bytes + written, length - written, static_cast<off_t>(from + written));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            written += static_cast<std::size_t>(put);
        }
        if (written < length) {
            // What the host did not take, again byte by byte from the
            // stretch's first put, so that the failure is the one of the
            // byte-at-a-time path at its byte.
            put_again(rewrite, puts.data() + first, puts.data() + last + 1, done);
        }
        file->position = puts[last].offset + 1;
        first = last + 1;
    }
    done = done_after;
}

// Makes the block that holds the byte at offset the one in use (writing
// back the one before); true when the byte lies inside the file as the
// block read it. False, with no block, where the read fails: the byte's get
// through the file layer then raises what the byte-at-a-time path raises.
bool block_holds(ByteRewrite& rewrite, OpenFile& file, std::uint64_t offset, std::int64_t& done) {
    const std::uint64_t start = offset & ~static_cast<std::uint64_t>(window_size - 1);
    if (rewrite.block_loaded && rewrite.block_first == start) return offset - start < rewrite.block_read;
    write_back_block(rewrite, done);
    rewrite.block.resize(window_size);
    std::size_t got_total = 0;
    while (got_total < window_size) {
        const ssize_t got = ::pread(file.handle, rewrite.block.data() + got_total, window_size - got_total,
                                    static_cast<off_t>(start + got_total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        got_total += static_cast<std::size_t>(got);
    }
    rewrite.block_first = start;
    rewrite.block_read = got_total;
    rewrite.block_loaded = true;
    return offset - start < rewrite.block_read;
}

// Records from done on whose bytes the block in use holds, up to count,
// where the file is not mapped: how many follow from done (0 when the byte
// of record done must go through the file layer).
std::int64_t block_run(ByteRewrite& rewrite, std::int64_t first, std::int64_t step, std::int64_t count,
                       std::int64_t& done) {
    OpenFile* file = unmapped_file(rewrite);
    const auto offset = static_cast<std::uint64_t>(first + done * step - 1);
    if (file == nullptr || !block_holds(rewrite, *file, offset, done)) return 0;
    const std::uint64_t left = rewrite.block_first + rewrite.block_read - offset;
    return std::min<std::int64_t>(count - done, static_cast<std::int64_t>((left - 1) / static_cast<std::uint64_t>(step) + 1));
}

// The byte of record done put in the block as `to`, where it changes.
void put_in_block(ByteRewrite& rewrite, std::uint64_t offset, unsigned char was, unsigned char to, std::int64_t record) {
    if (to == was) return;
    rewrite.block[offset - rewrite.block_first] = to;
    rewrite.block_puts.push_back({offset, record});
}

// The end of a call: the block's puts written back.
struct BlockCall {
    ByteRewrite& rewrite;
    std::int64_t& done;
    ~BlockCall() noexcept(false) {
        if (std::uncaught_exceptions() == 0) write_back_block(rewrite, done);
        rewrite.block_loaded = false;
        rewrite.block_puts.clear();
    }
};

}  // namespace

namespace {

// The byte at offset is the one whose read ahead faulted: its get raises now,
// at its own record, what the byte-at-a-time path would raise there.
void raise_read_ahead_fault(ByteRewrite& rewrite, std::uint64_t offset) {
    if (rewrite.faulted_at != offset + 1) return;
    rewrite.faulted_at = 0;
    rewrite_faulted(rewrite, offset, false);
}

// How many of the `left` bytes from offset on, `stride` apart, the window
// holds, ending ahead of a byte whose read ahead faulted.
std::int64_t run_in_window(const ByteRewrite& rewrite, std::uint64_t offset, std::uint64_t stride, std::int64_t left) {
    const std::uint64_t at = offset - rewrite.first;
    auto run = static_cast<std::int64_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(left), (rewrite.length - 1 - at) / stride + 1));
    if (rewrite.faulted_at > offset + 1)
        run = std::min(run, static_cast<std::int64_t>((rewrite.faulted_at - 1 - offset + stride - 1) / stride));
    return run;
}

}  // namespace

void rewrite_bytes(ByteRewrite& rewrite, std::int64_t first, std::int64_t step, std::int64_t count,
                   std::int64_t& done) {
    const auto stride = static_cast<std::uint64_t>(step);
    const BlockCall call{rewrite, done};
    while (done < count) {
        const std::int64_t position = first + done * step;
        const auto offset = static_cast<std::uint64_t>(position - 1);
        raise_read_ahead_fault(rewrite, offset);
        if (offset - rewrite.first >= rewrite.length && !take_window(rewrite, position)) {
            if (const std::int64_t run = block_run(rewrite, first, step, count, done); run > 0) {
                for (const std::int64_t end = done + run; done < end; ++done) {
                    const auto at = static_cast<std::uint64_t>(first + done * step - 1);
                    const unsigned char code = rewrite.block[at - rewrite.block_first];
                    put_in_block(rewrite, at, code, rewrite.table[code], done);
                }
                continue;
            }
            write_back_block(rewrite, done);
            rewrite_through_file(rewrite, position);
            ++done;
            continue;
        }
        // The run of bytes from here that the window holds, each read,
        // looked up and written with nothing but a check of the guard; it
        // ends ahead of a byte whose read ahead faulted.
        const std::uint64_t at = offset - rewrite.first;
        const std::int64_t run = run_in_window(rewrite, offset, stride, count - done);
        volatile unsigned char* byte = rewrite.bytes + at;
        const unsigned char* image = rewrite.table.data();
        const volatile std::sig_atomic_t& faulted = rewrite.guard.faulted;
        std::uint64_t put_end = rewrite.put_end;
        volatile unsigned char scratch = 0;
        const auto own = reinterpret_cast<std::uintptr_t>(&scratch);
        for (std::int64_t i = 0; i < run; ++i, byte += step) {
            const unsigned char code = *byte;
            const bool get_faulted = faulted != 0;
            // Only a byte that changes is put: an equal one written back
            // would take room in a hole of a sparse file and touch its time
            // stamps. Whether a code changes follows no pattern a branch
            // predictor can learn, so a store is made every time and a mask
            // chooses its address: the file's byte where it changes, a byte
            // of our own where not.
            const std::uint64_t mask = -static_cast<std::uint64_t>(!get_faulted && image[code] != code);
            const std::uintptr_t to = own ^ ((reinterpret_cast<std::uintptr_t>(byte) ^ own) & mask);
            *reinterpret_cast<volatile unsigned char*>(to) = image[code];
            if (get_faulted || faulted != 0) {
                done += i;
                rewrite.put_end = put_end;
                rewrite_faulted(rewrite, offset + static_cast<std::uint64_t>(i) * stride, !get_faulted);
            }
            put_end ^= ((offset + static_cast<std::uint64_t>(i) * stride + 1) ^ put_end) & mask;
        }
        done += run;
        rewrite.put_end = put_end;
    }
}

std::int64_t read_ahead(ByteRewrite& rewrite, std::int64_t first, std::int64_t step, std::int64_t count,
                        unsigned char* out, ByteTally& tally) {
    if (count <= 0) return 0;
    const auto stride = static_cast<std::uint64_t>(step);
    const auto offset = static_cast<std::uint64_t>(first - 1);
    if (rewrite.faulted_at == offset + 1) return 0;
    if (offset - rewrite.first >= rewrite.length && !take_window(rewrite, first)) {
        std::int64_t none = 0;
        const BlockCall call{rewrite, none};
        if (const std::int64_t run = block_run(rewrite, first, step, count, none); run > 0) {
            for (std::int64_t n = 0; n < run; ++n) {
                out[n] = rewrite.block[offset + static_cast<std::uint64_t>(n) * stride - rewrite.block_first];
                ++tally[out[n]];
            }
            return run;
        }
        // One get each, as the rewrite makes them here, as far as the block.
        const std::uint64_t block_end = (offset / window_size + 1) * window_size;
        Text buffer(1, ' ');
        std::int64_t n = 0;
        while (n < count && (n == 0 || offset + static_cast<std::uint64_t>(n) * stride < block_end)) {
            get_byte(rewrite.files, rewrite.number, first + n * step, buffer, rewrite.caller);
            out[n] = static_cast<unsigned char>(buffer[0]);
            ++tally[out[n++]];
        }
        return n;
    }
    const std::uint64_t at = offset - rewrite.first;
    auto run = static_cast<std::int64_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(count), (rewrite.length - 1 - at) / stride + 1));
    if (rewrite.faulted_at > offset + 1)
        run = std::min(run, static_cast<std::int64_t>((rewrite.faulted_at - 1 - offset + stride - 1) / stride));
    const volatile unsigned char* byte = rewrite.bytes + at;
    const volatile std::sig_atomic_t& faulted = rewrite.guard.faulted;
    for (std::int64_t i = 0; i < run; ++i, byte += step) {
        const unsigned char code = *byte;
        out[i] = code;
        if (faulted != 0) {
            // The guard is cleared for the rewrite of the bytes before it.
            rewrite.faulted_at = offset + static_cast<std::uint64_t>(i) * stride + 1;
            rewrite.guard.faulted = 0;
            return i;
        }
        ++tally[code];
    }
    return run;
}


}  // namespace jw
