// Byte access at 1-based positions.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "system/run_error.h"
#include "system/files_internal.h"

namespace jw {

using namespace file_layer;

// Byte access goes through the mapped window of the file where it can, and
// through one pread or pwrite where it cannot: a character device, a file
// that would not map, a write to a file opened without write access (which
// the host then refuses), bytes at or beyond the end of the file.
//
// A fault at a mapped byte becomes an error stop: 75 when the file has been
// cut short under the mapping, so that the byte is gone; otherwise the host
// could not keep the byte, which is 61 for a put (a full disk, the file closed
// and its number freed) and 57 for a get.
namespace {

// The bytes lie in the window as it is mapped: what window_holds answers
// first, asked here without a call for the common case of one byte after
// another in the same window.
bool window_covers(const FileWindow& window, std::uint64_t offset, std::size_t n) {
    return window.base != nullptr && offset >= window.offset && offset + n <= window.offset + window.length;
}

// The file for byte access at a position: 63 before anything else.
OpenFile& byte_access_file(FileTable& files, int number, std::int64_t position) {
    if (position < 1) fail(err::bad_record_number);
    auto it = files.open.find(number);
    if (it == files.open.end()) fail(err::bad_file_number);
    if (it->second.mode != FileMode::byte_access) fail(err::bad_file_mode);
    return it->second;
}

// The file has been cut short under the mapping: the bytes put through it
// beyond the new end are gone. That is reported once, here: the close does
// not report them again.
[[noreturn]] void cut_short(OpenFile& file) {
    file.mapped_put_end = 0;
    file.put_end_seen = 0;
    fail(err::path_access_error);
}

bool beyond_end(const OpenFile& file, std::uint64_t offset) {
    struct stat st {};
    if (::fstat(file.handle, &st) == 0) return offset >= static_cast<std::uint64_t>(st.st_size);
    // A file system that went away has cut nothing: that is its error.
    if (failure_of(errno) == HostFailure::gone) fail(transfer_error(file, HostFailure::gone));
    return true;
}

}  // namespace

void get_byte(FileTable& files, int number, std::int64_t position, Text& buffer, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = byte_access_file(files, number, position);
    if (buffer.empty()) return;
    auto offset = static_cast<std::uint64_t>(position - 1);
    std::size_t n = buffer.size();
    auto* to = reinterpret_cast<unsigned char*>(buffer.data());
    if (window_covers(file.window, offset, n) ||
        window_holds(file.window, file.handle, offset, n)) {
        if (!read_window(file.window, offset, to, n)) mapped_get_failed(files, number, offset, caller);
        file.position = offset + n;
        return;
    }
    std::size_t got_total = 0;
    while (got_total < n) {
        ssize_t got = ::pread(file.handle, to + got_total, n - got_total, static_cast<off_t>(offset + got_total));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(transfer_error(file, failure_of(errno)));
        if (got == 0) break;
        got_total += static_cast<std::size_t>(got);
    }
    if (got_total < n) {
        if (file.kind != FileKind::disk_file) fail(err::device_io_error);
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got_total), buffer.end(), '\0');
        file.more_data = false;
    }
    file.position = offset + got_total;
}

void put_byte(FileTable& files, int number, std::int64_t position, const Text& buffer,
              Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = byte_access_file(files, number, position);
    if (buffer.empty()) return;
    auto offset = static_cast<std::uint64_t>(position - 1);
    std::size_t n = buffer.size();
    const auto* from = reinterpret_cast<const unsigned char*>(buffer.data());
    if (file.window.writable && (window_covers(file.window, offset, n) ||
                                 window_holds(file.window, file.handle, offset, n))) {
        // A store beyond the end of the file that still lies in the page of
        // its end raises no fault: the host keeps it in the page and drops
        // it, or zeroes it when the file grows again. The end is asked before
        // every store, so that the cut is reported instead.
        if (beyond_end(file, offset + n - 1)) {
            drop_window(file.window);
            cut_short(file);
        }
        if (!write_window(file.window, offset, from, n)) mapped_put_failed(files, number, offset, caller);
        file.position = offset + n;
        file.mapped_put_end = std::max(file.mapped_put_end, offset + n);
        return;
    }
    // A file the host would only open for reading: its first put fails as
    // the refusal of writing said (a read-only medium is 70, no access 75).
    if (file.write_refused_errno != 0) fail(transfer_error(file, failure_of(file.write_refused_errno)));
    // A store through the mapping beyond the end of a file cut short under
    // it, in the page of its end, raises no fault: the host keeps it in the
    // page and drops it, and zeroes it when the file grows again, as this
    // write may make it. Such bytes are reported as taken by the cut before
    // anything is written here.
    if (file.mapped_put_end > 0 && beyond_end(file, file.mapped_put_end - 1)) {
        drop_window(file.window);
        cut_short(file);
    }
    std::size_t written = 0;
    int error_number = write_all(file, from, n, static_cast<std::int64_t>(offset), written);
    if (error_number != 0) write_failed(files, number, error_number);
    file.position = offset + written;
}

void get_byte(FileTable& files, std::int64_t position, Text& buffer, Caller caller) {
    get_byte(files, 1, position, buffer, caller);
}
void put_byte(FileTable& files, std::int64_t position, const Text& buffer, Caller caller) {
    put_byte(files, 1, position, buffer, caller);
}

void get_spaced_bytes(FileTable& files, int number, std::int64_t position, std::int64_t step, std::int64_t count,
                      Text& out, Caller caller) {
    const CallerScope scope(caller);
    Text one(1, '\0');
    std::int64_t i = 0;
    while (i < count) {
        // One get through the file layer maps the window that holds the
        // byte, or reads it through pread.
        get_byte(files, number, position + i * step, one, caller);
        out.push_back(one[0]);
        ++i;
        const FileWindow& window = file_numbered(files, number).window;
        if (window.base == nullptr) continue;
        // The bytes that follow in the same window, under one guard.
        const volatile unsigned char* bytes = window.base;
        WindowGuard guard;
        begin_guard(guard, window);
        std::uint64_t last = 0;
        while (i < count) {
            const auto offset = static_cast<std::uint64_t>(position + i * step - 1);
            if (offset < window.offset || offset >= window.offset + window.length) break;
            out.push_back(static_cast<char>(bytes[offset - window.offset]));
            last = offset;
            ++i;
        }
        end_guard(guard);
        if (guard.faulted) mapped_get_failed(files, number, last, caller);
    }
}

void mapped_get_failed(FileTable& files, int number, std::uint64_t offset, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = file_numbered(files, number);
    forget_after_fault(file.window);
    if (beyond_end(file, offset)) cut_short(file);
    fail(err::device_io_error);
}

void mapped_put_failed(FileTable& files, int number, std::uint64_t offset, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = file_numbered(files, number);
    forget_after_fault(file.window);
    if (beyond_end(file, offset)) cut_short(file);
    write_failed(files, number, err::disk_full);
}


std::int64_t file_length(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = file_numbered(files, number);
    if (file.mode != FileMode::byte_access) fail(err::bad_file_mode);
    struct stat st {};
    if (::fstat(file.handle, &st) < 0) fail(transfer_error(file, failure_of(errno)));
    if (static_cast<std::uint64_t>(st.st_size) >= file.mapped_put_end) file.put_end_seen = file.mapped_put_end;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace jw
