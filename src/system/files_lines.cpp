// Sequential reading of a file or the keyboard byte by byte, and sequential
// writing of number lines.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "system/run_error.h"
#include "system/files_internal.h"

namespace jw {

using namespace file_layer;

// ---------------------------------------------------------------------------
// Sequential reading.
// ---------------------------------------------------------------------------
void begin_reading(FileTable& files, int number, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = file_numbered(files, number);
    // A file open for writing counts as having no input left, while byte access is the wrong mode
    // altogether; only a file open for reading gets past both checks.
    if (file.mode == FileMode::writing) fail(err::input_past_end);
    if (file.mode == FileMode::byte_access) fail(err::bad_file_mode);
    // Set last, so a refused call leaves the earlier selection as it was.
    files.selected = number;
}

// Zero lies below lowest_number, so a read_char or unread_char after this raises bad_file_number
// until begin_reading selects a file again.
void end_reading(FileTable& files) { files.selected = 0; }

int read_char(FileTable& files, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = selected_file(files);
    // Once cleared, this flag stays cleared until the number is opened anew, so a finished file or
    // device is not asked for more.
    if (!file.more_data) return ByteSource::end_of_data;

    if (file.kind != FileKind::disk_file) {
        // Devices: one byte at a time, kept for unread_char; 0x1A is a byte
        // like any other.
        if (file.index < file.fill) return file.buffer[file.index++];
        int byte;
        if (file.kind == FileKind::keyboard) {
            byte = files.keyboard ? files.keyboard->read_key() : -1;
        } else {
            unsigned char b = 0;
            ssize_t got;
            do got = ::read(file.handle, &b, 1);
            while (got < 0 && errno == EINTR);
            if (got < 0) fail(err::device_io_error);
            byte = got == 0 ? -1 : b;
        }
        if (byte < 0) {
            file.more_data = false;
            return ByteSource::end_of_data;
        }
        // With fill and index both 1 the byte counts as consumed. unread_char sets index back to
        // 0, and the next read_char then takes the byte from the buffer instead of waiting for the
        // device.
        file.buffer[0] = static_cast<unsigned char>(byte);
        file.fill = 1;
        file.index = 1;
        return byte;
    }

    if (file.index == file.fill) {
        ssize_t got;
        do got = ::read(file.handle, file.buffer.data(), file.buffer.size());
        while (got < 0 && errno == EINTR);
        if (got < 0) fail(transfer_error(file, failure_of(errno)));
        // Set even when nothing came, so that index and fill are both 0 at the end of the file.
        file.fill = static_cast<std::uint16_t>(got);
        file.index = 0;
        if (got == 0) {
            file.more_data = false;
            return ByteSource::end_of_data;
        }
    }
    unsigned char byte = file.buffer[file.index++];
    if (byte == 0x1A) {
        // The end mark ends the data of a disk file for good.
        --file.index;
        file.more_data = false;
        return ByteSource::end_of_data;
    }
    return byte;
}

// Steps back over the byte read_char returned last. A refill happens only just before a byte is
// taken, so that byte is still in the buffer. It does not set more_data again: after the end of
// data nothing can be reread.
void unread_char(FileTable& files) {
    OpenFile& file = selected_file(files);
    if (file.index > 0) --file.index;
}

// Looks the number up itself rather than through selected_file, so with nothing selected it
// answers true instead of raising an error.
bool selected_is_disk_file(const FileTable& files) {
    auto it = files.open.find(files.selected);
    return it == files.open.end() || it->second.kind == FileKind::disk_file;
}

// ---------------------------------------------------------------------------
// Sequential writing.
// ---------------------------------------------------------------------------
void write_number_line(FileTable& files, int number, Number value, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = file_numbered(files, number);
    if (file.mode == FileMode::reading) fail(err::bad_file_mode);
    Text line = number_text(value);
    // One leading space is dropped: " 12" goes out as the four bytes 1, 2, CR, LF.
    if (!line.empty() && line[0] == ' ') line.erase(0, 1);
    line += "\r\n";
    for (char c : line) {
        if (file.mode == FileMode::byte_access) fail(err::bad_file_mode);
        auto byte = static_cast<unsigned char>(c);
        if (file.kind != FileKind::disk_file) {
            std::size_t written = 0;
            // The offset -1 means the current position. write_failed does not return, and on a
            // full disk it erases the table entry, so file must not be used after it.
            if (int error_number = write_all(file, &byte, 1, -1, written)) write_failed(files, number, error_number);
            continue;
        }
        if (file.index >= file.buffer.size())
            if (int error_number = flush_buffer(file)) write_failed(files, number, error_number);
        file.buffer[file.index++] = byte;
    }
}

void write_bytes(FileTable& files, int number, const Text& bytes, Caller caller) {
    const CallerScope scope(caller);
    OpenFile& file = file_numbered(files, number);
    if (file.mode != FileMode::writing) fail(err::bad_file_mode);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (file.index >= file.buffer.size())
            if (int error_number = flush_buffer(file)) write_failed(files, number, error_number);
        // A run longer than the buffer goes to the host at once.
        if (file.index == 0 && bytes.size() - at >= file.buffer.size()) {
            // Going around the buffer is right only while it is empty; otherwise these bytes would
            // overtake earlier ones still waiting in it.
            std::size_t written = 0;
            if (int error_number = write_all(file, data + at, bytes.size() - at, -1, written))
                write_failed(files, number, error_number);
            return;
        }
        // At least 1, since a full buffer was flushed above and bytes remain, so the loop moves on
        // each time.
        const std::size_t n = std::min(file.buffer.size() - file.index, bytes.size() - at);
        std::memcpy(file.buffer.data() + file.index, data + at, n);
        file.index = static_cast<std::uint16_t>(file.index + n);
        at += n;
    }
}

}  // namespace jw
