// The floor of the pass: the least a program can do for the same work. For
// each drawing named: open it, map it whole and shared, make its pages
// present and writable at once (MADV_POPULATE_WRITE), rewrite each colour
// code through the table in file order, unmap and close. With --fsync one
// fsync per drawing follows the rewrite, the floor of a durable pass.
//
//   pass_floor [--fsync] DRAWING...
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>

#include "drawing_counts.h"

namespace {

// The count line is the second 200-byte text line: "lines,arcs,...".
bench::Counts counts_in(const unsigned char* data, long long size) {
    if (size < 400) bench::fail("count line");
    char line[200] = {};
    std::memcpy(line, data + 200, 199);
    bench::Counts c;
    char* end = nullptr;
    c.lines = std::strtoll(line, &end, 10);
    if (*end != ',') bench::fail("count line");
    c.arcs = std::strtoll(end + 1, &end, 10);
    return c;
}

void rewrite(const char* path, bool sync, const std::array<std::uint8_t, 256>& table) {
    int fd = open(path, O_RDWR);
    if (fd < 0) bench::fail(path);
    struct stat st {};
    if (fstat(fd, &st) != 0) bench::fail("fstat");
    const auto size = static_cast<long long>(st.st_size);
    void* base = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) bench::fail("mmap");
#ifdef MADV_POPULATE_WRITE
    madvise(base, static_cast<std::size_t>(size), MADV_POPULATE_WRITE);
#endif
    auto* data = static_cast<unsigned char*>(base);
    const bench::Counts counts = counts_in(data, size);
    long long at = bench::records_offset;
    for (long long k = 0; k < counts.lines && at + bench::line_record <= size; ++k, at += bench::line_record) {
        unsigned char& b = data[at + bench::line_colour];
        b = table[b];
    }
    for (long long k = 0; k < counts.arcs && at + bench::arc_record <= size; ++k, at += bench::arc_record) {
        unsigned char& b = data[at + bench::arc_colour];
        b = table[b];
    }
    if (sync && fsync(fd) != 0) bench::fail("fsync");
    if (munmap(base, static_cast<std::size_t>(size)) != 0) bench::fail("munmap");
    if (close(fd) != 0) bench::fail("close");
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool sync = false;
    if (argc > 1 && std::strcmp(argv[1], "--fsync") == 0) {
        sync = true;
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: pass_floor [--fsync] DRAWING...\n");
        return 2;
    }
    const auto table = bench::mapping();
    for (int i = first; i < argc; ++i) rewrite(argv[i], sync, table);
    return 0;
}
