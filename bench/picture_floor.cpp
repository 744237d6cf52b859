// The floor of a picture: the least a program can do to read a drawing and
// write a file as long as its picture, without working out a single shape.
// It maps the drawing, reads every word of it, and writes LENGTH bytes into
// a new file in the directory of PICTURE that has no name until it is
// whole (O_TMPFILE), in writes of 256 KiB from one buffer that is used
// again; then gives it a name and renames it to PICTURE, as the program
// does with a picture.
//
//   picture_floor DRAWING PICTURE LENGTH
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "drawing_counts.h"

namespace {

// Every word of the file, summed, so that each of its pages is read.
unsigned long long read_whole(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) bench::fail(path);
    struct stat st {};
    if (fstat(fd, &st) != 0) bench::fail("fstat");
    const auto size = static_cast<std::size_t>(st.st_size);
    void* base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (base == MAP_FAILED) bench::fail("mmap");
    unsigned long long sum = 0;
    const auto* words = static_cast<const unsigned long long*>(base);
    for (std::size_t i = 0; i < size / sizeof sum; ++i) sum += words[i];
    munmap(base, size);
    close(fd);
    return sum;
}

void write_new(const std::string& path, std::size_t length, unsigned char fill) {
    const std::size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string temporary = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + ".floor.tmp";
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) bench::fail("O_TMPFILE");
    static unsigned char buffer[256 * 1024];
    std::memset(buffer, fill, sizeof buffer);
    for (std::size_t done = 0; done < length;) {
        const std::size_t n = std::min(sizeof buffer, length - done);
        const ssize_t written = write(fd, buffer, n);
        if (written <= 0) bench::fail("write");
        done += static_cast<std::size_t>(written);
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) bench::fail("linkat");
    if (close(fd) != 0) bench::fail("close");
    if (rename(temporary.c_str(), path.c_str()) != 0) bench::fail("rename");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: picture_floor DRAWING PICTURE LENGTH\n");
        return 2;
    }
    const unsigned long long sum = read_whole(argv[1]);
    // The bytes depend on what was read, so that the reading is not left out.
    write_new(argv[2], std::strtoull(argv[3], nullptr, 10), static_cast<unsigned char>('a' + (sum & 1)));
    return 0;
}
