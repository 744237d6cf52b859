// Shared pieces of the fuzz targets: a check that stops the run with a
// message (libFuzzer then keeps the input as a crash), and a reader that
// hands out the fuzzer's bytes in pieces.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, const std::string& detail) {
    std::fprintf(stderr, "\n%s:%d: check failed: %s\n  %s\n", file, line, what, detail.c_str());
    std::abort();
}

#define FUZZ_CHECK(condition, detail) \
    do { if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition, (detail)); } while (0)

// Printable form of arbitrary bytes for the messages.
inline std::string shown(std::string_view bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

// A scratch directory made once per fuzzer process under the first base that
// takes it, and removed when the process exits.
inline const std::string& scratch_directory(const std::string& name,
                                            std::initializer_list<const char*> bases = {"/tmp"}) {
    static std::string directory;
    if (directory.empty()) {
        for (const char* base : bases) {
            std::string pattern = std::string(base) + "/jwcolor-fuzz-" + name + "-XXXXXX";
            if (mkdtemp(pattern.data())) {
                directory = pattern;
                break;
            }
        }
        if (directory.empty()) fail(__FILE__, __LINE__, "mkdtemp", "no scratch directory for " + name);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        });
    }
    return directory;
}

// The scratch directory of a target that works on files: in memory where the
// machine has it, or under JWCOLOR_FUZZ_SCRATCH, so that the target can run on
// the file system drawings live on (ext4 and tmpfs keep the bytes of a page
// beyond the end differently).
inline const std::string& file_scratch_directory(const std::string& name) {
    if (const char* base = std::getenv("JWCOLOR_FUZZ_SCRATCH"); base && *base) return scratch_directory(name, {base});
    return scratch_directory(name, {"/dev/shm", "/tmp"});
}

// A scratch file's bytes; empty when it cannot be read.
inline std::string read_all(const std::string& path) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return content;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return content;
}

// Writes a scratch file over in place, so that it keeps its inode.
inline void write_all(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FUZZ_CHECK(fd >= 0, "cannot write " + path);
    FUZZ_CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "short write");
    ::close(fd);
}

inline bool one_of(int value, std::initializer_list<int> allowed) {
    for (int a : allowed)
        if (a == value) return true;
    return false;
}

// Takes the fuzzer's bytes front to back; past the end everything is 0.
struct Input {
    Input(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
        return v;
    }
    std::string bytes(std::size_t n) {
        std::size_t take = n < size - at ? n : size - at;
        std::string s(reinterpret_cast<const char*>(data + at), take);
        at += take;
        return s;
    }
    std::string rest() { return bytes(size - at); }
    // A piece whose length the input gives in its first byte.
    std::string piece() { return bytes(byte()); }
    bool empty() const { return at >= size; }
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

}  // namespace fuzz
