#include "system/byte_rewrite.h"

#include <algorithm>

namespace jw {

namespace {

// Ends the use of the window's bytes: the guard lifted, and the file's
// position and furthest put as the puts made through them left them.
void hand_back(ByteRewrite& rewrite) {
    if (rewrite.length == 0) return;
    end_guard(rewrite.guard);
    if (rewrite.put_end != 0) {
        auto it = rewrite.files.open.find(rewrite.number);
        if (it != rewrite.files.open.end()) {
            it->second.position = rewrite.put_end;
            it->second.mapped_put_end = std::max(it->second.mapped_put_end, rewrite.put_end);
        }
    }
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
                      window_holds(file.window, rewrite.files.fault_handler, file.handle, offset, 1);
    return held ? &file.window : nullptr;
}

}  // namespace

ByteRewrite::ByteRewrite(FileTable& f, int n, const ByteTable& t, Caller c)
    : files(f), number(n), table(t), caller(c) {}

ByteRewrite::~ByteRewrite() { hand_back(*this); }

void rewrite_byte_slowly(ByteRewrite& rewrite, std::int64_t position) {
    hand_back(rewrite);
    if (const FileWindow* window = window_for(rewrite, position)) {
        rewrite.bytes = window->base;
        rewrite.first = window->offset;
        rewrite.length = window->length;
        begin_guard(rewrite.guard, *window);
        rewrite_byte(rewrite, position);
        return;
    }
    Text buffer(1, ' ');
    get_byte(rewrite.files, rewrite.number, position, buffer, rewrite.caller);
    const unsigned char code = static_cast<unsigned char>(buffer[0]);
    if (rewrite.table[code] == code) return;
    buffer[0] = static_cast<char>(rewrite.table[code]);
    put_byte(rewrite.files, rewrite.number, position, buffer, rewrite.caller);
}

void rewrite_faulted(ByteRewrite& rewrite, std::uint64_t offset, bool in_put) {
    hand_back(rewrite);
    if (!in_put) mapped_get_failed(rewrite.files, rewrite.number, offset, rewrite.caller);
    // The get of this byte went through before its put faulted.
    if (auto it = rewrite.files.open.find(rewrite.number); it != rewrite.files.open.end())
        it->second.position = offset + 1;
    mapped_put_failed(rewrite.files, rewrite.number, offset, rewrite.caller);
}

}  // namespace jw
