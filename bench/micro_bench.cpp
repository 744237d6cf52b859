// Micro-benchmarks of the program's hot small operations: the number text,
// number reading, file items over a byte source and one frame of the screen.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "drawing/rewrite_pass.h"
#include "platform/host_files.h"
#include "system/byte_rewrite.h"
#include "system/console.h"
#include "system/files.h"
#include "system/items.h"
#include "system/numbers.h"
#include "system/texts.h"
#include "host/renderer.h"

namespace {

// The progress counts of the rewrite pass and a few harder numbers.
void BM_number_text(benchmark::State& state) {
    const jw::Number values[] = {1.0F, 42.0F, 999999.0F, 1000000.0F, 0.5F, -2.5F, 3.1415927F, 1.0e20F};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(jw::number_text(values[i++ & 7]));
    }
}
BENCHMARK(BM_number_text);

void BM_number_text_counter(benchmark::State& state) {
    jw::Number k = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(jw::number_text(k));
        k = k < 1000000.0F ? k + 1.0F : 1.0F;
    }
}
BENCHMARK(BM_number_text_counter);

void BM_text_to_number(benchmark::State& state) {
    const jw::Text texts[] = {"1000000", " 42", "3.5", "&H1F", "1E10", "-.25", "12abc", "0"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(jw::text_to_number(texts[i++ & 7]));
    }
}
BENCHMARK(BM_text_to_number);

class MemorySource : public jw::ByteSource {
public:
    explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
    int read_char() override {
        return at_ < bytes_.size() ? static_cast<unsigned char>(bytes_[at_++]) : end_of_data;
    }
    void unread_char() override { --at_; }
    bool is_disk_file() const override { return true; }
    void rewind() { at_ = 0; }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// The display-colour file: six number lines.
void BM_read_number_item(benchmark::State& state) {
    MemorySource source("5\r\n2\r\n3\r\n4\r\n6\r\n7\r\n");
    int n = 0;
    for (auto _ : state) {
        if (n++ % 6 == 0) source.rewind();
        benchmark::DoNotOptimize(jw::read_number_item(source));
    }
}
BENCHMARK(BM_read_number_item);

// A drawing's header: item 1 of 135 kept bytes, NULs, the count line.
void BM_read_header_items(benchmark::State& state) {
    std::string header = "jw_cad(c)data  ver  02.30 drawing       SAMPLE";
    header.resize(135, ' ');
    header.resize(199, '\0');
    header += "\n1000000,1000000,4,4,2,0,16";
    header.resize(399, '\0');
    header += '\n';
    MemorySource source(header);
    for (auto _ : state) {
        source.rewind();
        benchmark::DoNotOptimize(jw::read_text_item(source));
        benchmark::DoNotOptimize(jw::read_number_item(source));
    }
}
BENCHMARK(BM_read_header_items);

// The progress line the pass prints after every record.
void BM_progress_line(benchmark::State& state) {
    jw::Console console;
    jw::Number k = 1;
    for (auto _ : state) {
        jw::locate(console, 20, 10);
        jw::print_text(console, jw::text_line_progress, false);
        jw::print_number(console, k, true);
        k = k < 1000000.0F ? k + 1.0F : 1.0F;
    }
}
BENCHMARK(BM_progress_line);

// A drawing in a directory of its own that stands for drive C.
struct DrawingDirectory {
    std::string dir;
    jw::FileTable files;
    explicit DrawingDirectory(long long records) {
        std::string pattern = (std::filesystem::temp_directory_path() / "jwbench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        std::vector<unsigned char> bytes(2389 + 54 * static_cast<std::size_t>(records), 0);
        for (long long k = 0; k < records; ++k) {
            bytes[2389 + 17 + 22 * static_cast<std::size_t>(k)] = static_cast<unsigned char>(1 + k % 9);
            bytes[2389 + 22 * static_cast<std::size_t>(records) + 27 + 32 * static_cast<std::size_t>(k)] =
                static_cast<unsigned char>(1 + k % 7);
        }
        FILE* f = std::fopen((dir + "/BIG.JWC").c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        files.drives = jw::drives_from_environment(dir, [](const char*) -> const char* { return nullptr; });
    }
    ~DrawingDirectory() { std::filesystem::remove_all(dir); }
};

// One colour code read and written back through the byte-access file.
void BM_get_put_byte(benchmark::State& state) {
    constexpr long long records = 100000;
    DrawingDirectory drawing(records);
    jw::open_file(drawing.files, "BIG.JWC", 1, jw::FileMode::byte_access);
    jw::Text buffer = " ";
    long long k = 0;
    for (auto _ : state) {
        std::int64_t position = 2389 + 18 + 22 * k;
        jw::get_byte(drawing.files, position, buffer);
        jw::put_byte(drawing.files, position, buffer);
        k = k + 1 < records ? k + 1 : 0;
    }
    jw::close_all_files(drawing.files);
}
BENCHMARK(BM_get_put_byte);

// The same through ByteRewrite, as the pass does it, in runs of 1000 line
// records: one get, one lookup, one put through the mapped window each; the
// items are bytes.
void BM_rewrite_bytes(benchmark::State& state) {
    constexpr long long records = 100000;
    constexpr long long run = 1000;
    DrawingDirectory drawing(records);
    jw::open_file(drawing.files, "BIG.JWC", 1, jw::FileMode::byte_access);
    jw::ByteTable image{};
    for (std::size_t b = 0; b < image.size(); ++b) image[b] = static_cast<unsigned char>(b);
    {
        jw::ByteRewrite rewrite(drawing.files, 1, image);
        long long k = 0;
        for (auto _ : state) {
            std::int64_t done = 0;
            jw::rewrite_bytes(rewrite, 2389 + 18 + 22 * k, 22, run, done);
            k = k + run < records ? k + run : 0;
        }
    }
    state.SetItemsProcessed(state.iterations() * run);
    jw::close_all_files(drawing.files);
}
BENCHMARK(BM_rewrite_bytes);

// The whole rewrite pass in process, without start-up: 100,000 line records
// and 100,000 circle records, codes 1 and 2 swapped; the items are records.
void BM_rewrite_pass_per_record(benchmark::State& state) {
    constexpr long long records = 100000;
    DrawingDirectory drawing(records);
    jw::DrawingHeader header;
    header.tag = "jw_cad";
    header.line_count = static_cast<jw::Number>(records);
    header.circle_count = static_cast<jw::Number>(records);
    jw::ConversionTable table = jw::identity_table();
    table.target[0] = jw::char_text(2);
    table.target[1] = jw::char_text(1);
    for (auto _ : state) {
        jw::Console console;
        jw::run_rewrite_pass(console, drawing.files, "BIG.JWC", header, table);
    }
    state.SetItemsProcessed(state.iterations() * 2 * records);
}
BENCHMARK(BM_rewrite_pass_per_record)->Unit(benchmark::kMillisecond)->UseRealTime();

// The main screen with text on most rows and the two frames.
jw::Console main_screen() {
    jw::Console console;
    jw::clear_screen(console);
    for (int row = 2; row <= 18; row += 2) {
        jw::locate(console, row, 5);
        jw::print_text(console, "JW_CAD line colours  1 2 3 4 5 6  lines 1000000  circles 1000000", false);
    }
    jw::draw_box(console, 8, 8, 631, 300, 7, false);
    jw::draw_box(console, 8, 304, 631, 392, 7, false);
    return console;
}

// One frame of the rewrite pass: the progress count on row 20 changed.
void BM_render_progress_frame(benchmark::State& state) {
    jw::Console console = main_screen();
    jw::Renderer renderer = jw::make_renderer(jw::TerminalLook{}, 25, 80);
    benchmark::DoNotOptimize(jw::render_frame(renderer, console, false));
    jw::Number k = 1;
    for (auto _ : state) {
        jw::locate(console, 20, 10);
        jw::print_number(console, k, true);
        k += 1.0F;
        benchmark::DoNotOptimize(jw::render_frame(renderer, console, false));
    }
}
BENCHMARK(BM_render_progress_frame);

// A whole frame: everything drawn again, as after a resize.
void BM_render_whole_frame(benchmark::State& state) {
    jw::Console console = main_screen();
    jw::Renderer renderer = jw::make_renderer(jw::TerminalLook{}, 25, 80);
    for (auto _ : state) {
        jw::redraw_whole(renderer);
        benchmark::DoNotOptimize(jw::render_frame(renderer, console, false));
    }
}
BENCHMARK(BM_render_whole_frame);

}  // namespace

BENCHMARK_MAIN();
