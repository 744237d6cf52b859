// The bare loop: one pread and one pwrite of one byte per colour code, in
// file order, the least a byte-at-a-time rewrite can cost in system calls.
#include "drawing_counts.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bare_loop DRAWING\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) bench::fail(argv[1]);
    bench::Counts counts = bench::read_counts(fd);
    auto table = bench::mapping();
    auto convert = [&](long long offset) {
        std::uint8_t b = 0;
        if (pread(fd, &b, 1, offset) < 0) bench::fail("pread");
        b = table[b];
        if (pwrite(fd, &b, 1, offset) != 1) bench::fail("pwrite");
    };
    long long at = bench::records_offset;
    for (long long k = 0; k < counts.lines; ++k, at += bench::line_record) convert(at + bench::line_colour);
    for (long long k = 0; k < counts.arcs; ++k, at += bench::arc_record) convert(at + bench::arc_colour);
    if (close(fd) != 0) bench::fail("close");
    return 0;
}
