// Shared by the reference programs: where the colour codes of a drawing
// stand, from its count line, the same walk the program makes (records from
// 0-based offset 2389, colour at offset 17 of a 22-byte line record and at
// offset 27 of a 32-byte arc record), and the mapping the benchmark converts
// with: 1 -> 3 and 2 -> 4, every other byte unchanged.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

constexpr long long records_offset = 2389;
constexpr long long line_record = 22;
constexpr long long arc_record = 32;
constexpr long long line_colour = 17;
constexpr long long arc_colour = 27;

struct Counts {
    long long lines = 0;
    long long arcs = 0;
};

[[noreturn]] inline void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

// The count line is the second 200-byte text line: "lines,arcs,...".
inline Counts read_counts(int fd) {
    char line[200] = {};
    if (pread(fd, line, 199, 200) != 199) fail("count line");
    Counts c;
    char* end = nullptr;
    c.lines = std::strtoll(line, &end, 10);
    if (*end != ',') fail("count line");
    c.arcs = std::strtoll(end + 1, &end, 10);
    return c;
}

inline std::array<std::uint8_t, 256> mapping() {
    std::array<std::uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    table[1] = 3;
    table[2] = 4;
    return table;
}

}  // namespace bench
