// The whole-file patch in C++: read the drawing into memory, patch the
// colour bytes there, write the whole file back.
#include <sys/stat.h>

#include <vector>

#include "drawing_counts.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: patch_file DRAWING\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR);
    if (fd < 0) bench::fail(argv[1]);
    struct stat st {};
    if (fstat(fd, &st) != 0) bench::fail("fstat");
    std::vector<std::uint8_t> data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // One pread may return fewer bytes than asked for, so each turn resumes at offset done. A
    // return of 0 before the vector is full means the file has shrunk since fstat, and that counts
    // as a failure too.
    while (done < data.size()) {
        ssize_t n = pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n <= 0) bench::fail("read");
        done += static_cast<std::size_t>(n);
    }
    bench::Counts counts = bench::read_counts(fd);
    auto table = bench::mapping();
    auto size = static_cast<long long>(data.size());
    long long at = bench::records_offset;
    // The size test ends the walk at the last whole record when the count line promises more than
    // the file holds. The offset carries over to the arcs: after 2 lines it is 2389 + 44 = 2433,
    // so the first arc colour is byte 2460.
    for (long long k = 0; k < counts.lines && at + bench::line_record <= size; ++k, at += bench::line_record) {
        std::uint8_t& b = data[static_cast<std::size_t>(at + bench::line_colour)];
        b = table[b];
    }
    for (long long k = 0; k < counts.arcs && at + bench::arc_record <= size; ++k, at += bench::arc_record) {
        std::uint8_t& b = data[static_cast<std::size_t>(at + bench::arc_colour)];
        b = table[b];
    }
    // The same bytes go back from offset 0, so the length stays as it was and no truncation is
    // needed.
    done = 0;
    while (done < data.size()) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n <= 0) bench::fail("write");
        done += static_cast<std::size_t>(n);
    }
    if (close(fd) != 0) bench::fail("close");
    return 0;
}
