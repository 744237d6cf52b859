// The floor of converting a .jww drawing: the least work an all-or-nothing
// conversion of its pen-colour fields can do, given the fields already known
// (from the manifest of tools/make_jww, turned into a plan before the clock
// starts).
//
//   jww_floor --plan MANIFEST TABLE PLAN   write the plan: the 0-based offset
//                                          and new value of every line, arc
//                                          and point colour the table changes
//   jww_floor PLAN DRAWING                 the timed work
//
// The timed work: open and lock the drawing, map it whole and shared, read
// every 8-byte word of it, write a journal of the same layout as the
// program's (the fields' positions as runs of equal steps, their originals
// one byte each where all are below 256, else two) under O_EXCL with mode
// 0600, fsync it and its directory, write each field through the mapping,
// fdatasync the drawing, remove the journal.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Field {
    std::uint64_t offset;
    std::uint16_t target;
    std::uint8_t width;
};

[[noreturn]] void fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

void put(std::vector<unsigned char>& out, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

int make_plan(const char* manifest, const char* table_text, const char* plan) {
    std::map<unsigned, unsigned> table;
    std::stringstream pairs(table_text);
    for (std::string pair; std::getline(pairs, pair, ',');)
        table[std::stoul(pair.substr(0, pair.find(':')))] = std::stoul(pair.substr(pair.find(':') + 1));
    std::ifstream in(manifest);
    std::vector<Field> fields;
    std::string kind;
    int in_block = 0;
    std::uint64_t tag = 0, start = 0;
    unsigned colour = 0;
    while (in >> kind >> in_block >> tag >> start >> colour) {
        if (kind != "line" && kind != "arc" && kind != "point") continue;
        const auto at = table.find(colour);
        if (at == table.end() || at->second == colour) continue;
        fields.push_back({start + 5, static_cast<std::uint16_t>(at->second),
                          static_cast<std::uint8_t>(colour > 255 || at->second > 255 ? 2 : 1)});
    }
    std::FILE* out = std::fopen(plan, "wb");
    if (!out || std::fwrite(fields.data(), sizeof(Field), fields.size(), out) != fields.size()) fail("plan");
    std::fclose(out);
    return 0;
}

int convert(const char* plan_path, const char* drawing) {
    std::vector<Field> fields;
    {
        std::FILE* in = std::fopen(plan_path, "rb");
        if (!in) fail("plan");
        Field f;
        while (std::fread(&f, sizeof f, 1, in) == 1) fields.push_back(f);
        std::fclose(in);
    }
    const int fd = ::open(drawing, O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) fail(drawing);
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("fstat");
    const auto size = static_cast<std::size_t>(st.st_size);
    auto* bytes = static_cast<unsigned char*>(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (bytes == MAP_FAILED) fail("mmap");
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        sum += word;
    }
    // The journal: a head, the runs, the originals, a checksum.
    std::vector<unsigned char> journal(bytes, bytes + 128);
    std::vector<std::uint64_t> runs;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::uint64_t p = fields[i].offset + 1;
        if (runs.size() >= 3) {
            std::uint64_t& step = runs[runs.size() - 2];
            std::uint64_t& count = runs.back();
            const std::uint64_t first = runs[runs.size() - 3];
            if (count == 1) {
                step = p - first, count = 2;
                continue;
            }
            if (p == first + step * count) {
                ++count;
                continue;
            }
        }
        runs.insert(runs.end(), {p, 0, 1});
    }
    put(journal, runs.size() / 3, 8);
    for (std::uint64_t v : runs) put(journal, v, 8);
    bool small = true;
    for (const Field& f : fields) small = small && bytes[f.offset + 1] == 0;
    for (const Field& f : fields) put(journal, bytes[f.offset] | (bytes[f.offset + 1] << 8), small ? 1 : 2);
    put(journal, sum, 8);
    const std::string name = std::string(drawing) + ".floor-journal";
    const int j = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (j < 0 || ::write(j, journal.data(), journal.size()) != static_cast<ssize_t>(journal.size()) || ::fsync(j) != 0)
        fail("journal");
    ::close(j);
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) fail("directory");
    for (const Field& f : fields) {
        bytes[f.offset] = static_cast<unsigned char>(f.target);
        if (f.width == 2) bytes[f.offset + 1] = static_cast<unsigned char>(f.target >> 8);
    }
    if (::fdatasync(fd) != 0) fail("fdatasync");
    ::munmap(bytes, size);
    ::close(fd);
    ::unlink(name.c_str());
    ::close(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--plan") == 0) return make_plan(argv[2], argv[3], argv[4]);
    if (argc == 3) return convert(argv[1], argv[2]);
    std::fprintf(stderr, "usage: jww_floor --plan MANIFEST TABLE PLAN | jww_floor PLAN DRAWING\n");
    return 2;
}
