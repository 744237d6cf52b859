#include "system/byte_rewrite.h"

#include <algorithm>
#include <csignal>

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
    while (done < count) {
        const std::int64_t position = first + done * step;
        const auto offset = static_cast<std::uint64_t>(position - 1);
        raise_read_ahead_fault(rewrite, offset);
        if (offset - rewrite.first >= rewrite.length && !take_window(rewrite, position)) {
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

void rewrite_read_bytes(ByteRewrite& rewrite, std::int64_t first, std::int64_t step, std::int64_t count,
                        std::int64_t& done, const unsigned char* read, std::int64_t read_from) {
    const auto stride = static_cast<std::uint64_t>(step);
    const unsigned char* image = rewrite.table.data();
    while (done < count) {
        const std::int64_t position = first + done * step;
        const auto offset = static_cast<std::uint64_t>(position - 1);
        raise_read_ahead_fault(rewrite, offset);
        const unsigned char* code = read + (done - read_from);
        if (offset - rewrite.first >= rewrite.length && !take_window(rewrite, position)) {
            if (image[*code] != *code) {
                Text buffer(1, static_cast<char>(image[*code]));
                put_byte(rewrite.files, rewrite.number, position, buffer, rewrite.caller);
            }
            ++done;
            continue;
        }
        const std::uint64_t at = offset - rewrite.first;
        const std::int64_t run = run_in_window(rewrite, offset, stride, count - done);
        volatile unsigned char* byte = rewrite.bytes + at;
        const volatile std::sig_atomic_t& faulted = rewrite.guard.faulted;
        std::uint64_t put_end = rewrite.put_end;
        volatile unsigned char scratch = 0;
        for (std::int64_t i = 0; i < run; ++i, byte += step) {
            // Only a byte that changes is put, its address chosen by a mask
            // as in rewrite_bytes (a condition there the compiler turns back
            // into a branch).
            const unsigned char was = code[i];
            const std::uint64_t mask = -static_cast<std::uint64_t>(image[was] != was);
            const auto own = reinterpret_cast<std::uintptr_t>(&scratch);
            const std::uintptr_t to = own ^ ((reinterpret_cast<std::uintptr_t>(byte) ^ own) & mask);
            *reinterpret_cast<volatile unsigned char*>(to) = image[was];
            if (faulted != 0) {
                done += i;
                rewrite.put_end = put_end;
                rewrite_faulted(rewrite, offset + static_cast<std::uint64_t>(i) * stride, true);
            }
            put_end ^= ((offset + static_cast<std::uint64_t>(i) * stride + 1) ^ put_end) & mask;
        }
        done += run;
        rewrite.put_end = put_end;
    }
}

}  // namespace jw
