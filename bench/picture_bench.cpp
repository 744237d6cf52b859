// The picture of a drawing of 10^5 records (50,000 lines, 50,000 circles and
// arcs) with a table, so two panels, against reading the same drawing's
// bytes into memory; both per record. Built into micro_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/picture.h"

namespace {

constexpr long long picture_lines = 50000;
constexpr long long picture_arcs = 50000;

// Stores v low byte first whatever the host's byte order, overwriting four bytes in place; s must
// already hold at + 4 bytes, as it never grows.
void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}
// The float's bits are copied unchanged into an integer, so 1.0F (0x3F800000) is stored as 00 00
// 80 3F.
void put_f32(std::string& s, std::size_t at, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(s, at, v);
}

// A drawing of the bare layout: item 1 with the line count from byte 136,
// the circle count, then the records.
struct PictureDrawing {
    std::filesystem::path dir;
    std::string drawing, svg;
    PictureDrawing() {
        // A writable array, because mkdtemp puts the directory's real name over the X's.
        char name[] = "/tmp/jwcolor-picture-bench-XXXXXX";
        dir = mkdtemp(name);
        drawing = (dir / "BIG.JWC").string();
        svg = (dir / "BIG.svg").string();
        std::string bytes = "jw_cad" + std::string(129, ' ') + std::to_string(picture_lines) + "," +
                            std::to_string(picture_arcs) + "\r\n";
        // Zero padding puts the first record at offset 2389. Line k then starts at 2389 + 22k and
        // arc k at 1,102,389 + 32k, since the lines take 1,100,000 bytes.
        bytes.resize(2389, '\0');
        // A fixed seed gives the same drawing on every run, so timings can be compared; the
        // unsigned product wraps modulo 2^32.
        std::uint32_t seed = 12345;
        const auto next = [&] { return seed = seed * 1103515245U + 12345U; };
        // Steps of 0.025 from -800 (remainder 0) to 799.975 (remainder 63999).
        const auto coordinate = [&] { return static_cast<float>(next() % 64000) * 0.025F - 800.0F; };
        for (long long k = 0; k < picture_lines; ++k) {
            std::string r(22, '\0');
            for (int i = 0; i < 4; ++i) put_f32(r, 4 * static_cast<std::size_t>(i), coordinate());
            r[17] = static_cast<char>(1 + k % 6);
            bytes += r;
        }
        for (long long k = 0; k < picture_arcs; ++k) {
            std::string r(32, '\0');
            put_f32(r, 0, coordinate());
            put_f32(r, 4, coordinate());
            put_f32(r, 8, 1.0F + static_cast<float>(next() % 400) * 0.25F);
            r[12] = static_cast<char>(0x10), r[13] = static_cast<char>(0x27);   // 10000: round
            // The whole number 0 to 359 sits in the upper 16 bits, with the fraction below it
            // zero.
            const std::uint32_t start = (next() % 360) << 16;
            put_u32(r, 14, start);
            // Even records end where they start, the full circles; odd ones draw a second angle
            // for an arc.
            put_u32(r, 18, k % 2 == 0 ? start : ((next() % 360) << 16));
            r[27] = static_cast<char>(1 + k % 7);
            bytes += r;
        }
        const int fd = ::open(drawing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        ::close(fd);
    }
    ~PictureDrawing() { std::filesystem::remove_all(dir); }
};

void BM_picture_per_record(benchmark::State& state) {
    PictureDrawing d;
    jw::ConversionTable table = jw::identity_table();
    // Index 0 stands for code 1, so code 1 becomes 3 and the rest keep their identity entries.
    table.target[0] = std::string(1, '\3');
    for (auto _ : state) jw::write_picture(d.drawing, d.svg, jw::example_display_colours(), &table);
    state.SetItemsProcessed(state.iterations() * (picture_lines + picture_arcs));
    // Measured after the loop, from the picture last written, and before d's destructor removes
    // the directory.
    state.counters["svg_bytes_per_record"] =
            static_cast<double>(std::filesystem::file_size(d.svg)) / static_cast<double>(picture_lines + picture_arcs);
}

BENCHMARK(BM_picture_per_record)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the drawing's bytes read into memory, nothing done with them.
void BM_picture_read_drawing_per_record(benchmark::State& state) {
    PictureDrawing d;
    // Sized once outside the loop, so its allocation is not timed.
    std::vector<char> buffer(std::filesystem::file_size(d.drawing));
    for (auto _ : state) {
        const int fd = ::open(d.drawing.c_str(), O_RDONLY);
        std::size_t have = 0;
        // pread may return fewer bytes than asked, so reading goes on from have; end of file or an
        // error stops it.
        while (have < buffer.size()) {
            const ssize_t got = ::pread(fd, buffer.data() + have, buffer.size() - have, static_cast<off_t>(have));
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations() * (picture_lines + picture_arcs));
}
BENCHMARK(BM_picture_read_drawing_per_record)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
