// The floor of the pass: the least a program can do for the same work. For
// each drawing named: open it, map it whole and shared, make its pages
// present and writable at once (MADV_POPULATE_WRITE), rewrite each colour
// code through the table in file order, unmap and close. With --fsync one
// fsync per drawing follows the rewrite, the floor of a durable pass.
//
// With --group N, the floor of an all-or-nothing conversion: the drawings
// are taken N at a time (N = 1 for one drawing alone); the originals of the
// colour codes the table changes (two to a byte) are written to one journal
// file beside the first drawing of the group, made with O_EXCL, synced once
// with one sync of its directory; then each drawing is rewritten through its
// mapping and fdatasynced, and the journal removed.
//
// With --guarded before --group, each drawing of a group also takes the
// looks and guards a conversion that others can trust makes for it: both
// locks (flock and an open file description's record lock), its mark looked
// at and set before the journal is written and removed after it (a user
// extended attribute naming the journal), a look at its own journal's name,
// and after its rewrite a look at its length and its date set. The floor of
// a group conversion with the work no safe converter can leave out.
//
//   pass_floor [--fsync | [--guarded] --group N] DRAWING...
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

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

struct Mapped {
    int fd = -1;
    unsigned char* data = nullptr;
    long long size = 0;
};

Mapped map_drawing(const char* path) {
    Mapped m;
    m.fd = open(path, O_RDWR);
    if (m.fd < 0) bench::fail(path);
    struct stat st {};
    if (fstat(m.fd, &st) != 0) bench::fail("fstat");
    m.size = static_cast<long long>(st.st_size);
    void* base = mmap(nullptr, static_cast<std::size_t>(m.size), PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
    if (base == MAP_FAILED) bench::fail("mmap");
    m.data = static_cast<unsigned char*>(base);
    return m;
}

// Visits every colour code of the drawing in file order.
template <typename Visit>
void each_code(const Mapped& m, Visit&& visit) {
    const bench::Counts counts = counts_in(m.data, m.size);
    long long at = bench::records_offset;
    for (long long k = 0; k < counts.lines && at + bench::line_record <= m.size; ++k, at += bench::line_record)
        visit(m.data[at + bench::line_colour]);
    for (long long k = 0; k < counts.arcs && at + bench::arc_record <= m.size; ++k, at += bench::arc_record)
        visit(m.data[at + bench::arc_colour]);
}

constexpr const char* mark_name = "user.jwcolor.journal";

// The look at a drawing's own journal, beside it: ".NAME.jwcolor-journal".
void look_at_own_journal(const char* path) {
    std::string journal = path;
    const auto slash = journal.rfind('/');
    journal.insert(slash == std::string::npos ? 0 : slash + 1, ".");
    journal += ".jwcolor-journal";
    struct stat st {};
    if (lstat(journal.c_str(), &st) == 0) bench::fail("a journal beside the drawing");
}

void guard(const Mapped& m, const char* path) {
    if (flock(m.fd, LOCK_EX | LOCK_NB) != 0) bench::fail("flock");
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(m.fd, F_OFD_SETLK, &lock) != 0) bench::fail("record lock");
    char mark[64];
    if (fgetxattr(m.fd, mark_name, mark, sizeof mark) >= 0) bench::fail("a marked drawing");
    look_at_own_journal(path);
}

void convert_group(char** paths, int n, const std::array<std::uint8_t, 256>& table, bool guarded) {
    std::vector<Mapped> group;
    std::vector<unsigned char> journal;
    for (int i = 0; i < n; ++i) {
        group.push_back(map_drawing(paths[i]));
        if (guarded) guard(group.back(), paths[i]);
        unsigned char half = 0;
        bool odd = false;
        each_code(group.back(), [&](unsigned char b) {
            if (odd) journal.push_back(static_cast<unsigned char>(half | (b << 4)));
            else half = b;
            odd = !odd;
        });
        if (odd) journal.push_back(half);
    }
    std::string directory = paths[0];
    const auto slash = directory.rfind('/');
    directory = slash == std::string::npos ? "." : directory.substr(0, slash);
    const std::string journal_path = directory + "/.floor-journal";
    // A mark of the sample's length: an id of 16 bytes and a short path.
    const std::string mark = std::string(16, 'i') + journal_path.substr(0, 24);
    if (guarded)
        for (const Mapped& m : group)
            if (fsetxattr(m.fd, mark_name, mark.data(), mark.size(), 0) != 0) bench::fail("mark");
    const int j = open(journal_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (j < 0) bench::fail("journal");
    if (write(j, journal.data(), journal.size()) != static_cast<ssize_t>(journal.size())) bench::fail("write");
    if (fdatasync(j) != 0) bench::fail("fdatasync");
    const int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || fsync(dir) != 0) bench::fail("directory");
    for (Mapped& m : group) {
        each_code(m, [&](unsigned char& b) {
            const unsigned char to = table[b];
            if (to != b) b = to;
        });
        if (guarded) {
            struct stat st {};
            if (fstat(m.fd, &st) != 0 || st.st_size != m.size) bench::fail("length");
            const struct timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
            if (futimens(m.fd, now) != 0) bench::fail("date");
        }
        if (fdatasync(m.fd) != 0) bench::fail("fdatasync");
        if (!guarded) {
            munmap(m.data, static_cast<std::size_t>(m.size));
            close(m.fd);
        }
    }
    if (unlink(journal_path.c_str()) != 0) bench::fail("unlink");
    close(j);
    close(dir);
    if (guarded)
        for (Mapped& m : group) {
            if (fremovexattr(m.fd, mark_name) != 0) bench::fail("unmark");
            munmap(m.data, static_cast<std::size_t>(m.size));
            close(m.fd);
        }
}

}  // namespace

int main(int argc, char** argv) {
    const bool guarded = argc > 1 && std::strcmp(argv[1], "--guarded") == 0;
    if (guarded) {
        --argc;
        ++argv;
    }
    if (argc > 3 && std::strcmp(argv[1], "--group") == 0) {
        const int size = std::atoi(argv[2]);
        if (size < 1) bench::fail("group size");
        const auto table = bench::mapping();
        for (int i = 3; i < argc; i += size) convert_group(argv + i, std::min(size, argc - i), table, guarded);
        return 0;
    }
    if (guarded) bench::fail("--guarded goes with --group");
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
