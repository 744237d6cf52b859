// The reading and the plan of a .jww drawing of 10^6 records (600,000 lines,
// 200,000 arcs, 100,000 points, 50,000 texts, 50,000 solids; version 700,
// about 63 MB, made by tools/make_jww), in memory, per record: against a
// loop that reads every word of the same bytes, and with the check of the
// converted bytes that follows a conversion. Built into micro_bench.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "drawing/jww_file.h"
#include "drawing/jww_plan.h"

extern char** environ;

namespace {

constexpr long long jww_records = 1000000;

struct JwwDrawing {
    std::vector<std::uint8_t> bytes;
    JwwDrawing() {
        char name[] = "/tmp/jwcolor-jww-bench-XXXXXX";
        const std::filesystem::path dir = mkdtemp(name);
        const std::string path = (dir / "BIG.jww").string();
        std::vector<std::string> args = {JWCOLOR_TOOLS_DIR "/make_jww", "--lines", "600000", "--arcs", "200000",
                                         "--points", "100000", "--texts", "50000", "--solids", "50000",
                                         "--dimensions", "0", "--inserts", "0", "-o", path};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
            waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::abort();
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        std::filesystem::remove_all(dir);
    }
};

const JwwDrawing& drawing() {
    static const JwwDrawing d;
    return d;
}

jw::JwwColourTable table() {
    jw::JwwColourTable t;
    t.target[1] = 3;
    t.target[2] = 4;
    t.target[300] = 5;
    return t;
}

void BM_jww_read_and_plan_per_record(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = drawing().bytes;
    const jw::JwwColourTable t = table();
    for (auto _ : state) {
        const jw::JwwReading reading = jw::read_jww(bytes);
        const jw::JwwPlan plan = jw::plan_jww(reading, t, {});
        if (reading.records.size() != jww_records) state.SkipWithError("not 10^6 records");
        benchmark::DoNotOptimize(plan.fields.data());
    }
    state.SetItemsProcessed(state.iterations() * jww_records);
}
BENCHMARK(BM_jww_read_and_plan_per_record)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every 8-byte word of the drawing summed: what reading its bytes costs at the least.
void BM_jww_read_every_word_per_record(benchmark::State& state) {
    const std::vector<std::uint8_t>& bytes = drawing().bytes;
    for (auto _ : state) {
        std::uint64_t sum = 0;
        std::size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, bytes.data() + i, 8);
            sum += w;
        }
        for (; i < bytes.size(); ++i) sum += bytes[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * jww_records);
}
BENCHMARK(BM_jww_read_every_word_per_record)->Unit(benchmark::kMillisecond)->UseRealTime();

// The check after a conversion: the converted bytes read again and compared with the plan.
void BM_jww_check_per_record(benchmark::State& state) {
    std::vector<std::uint8_t> converted = drawing().bytes;
    const jw::JwwReading reading = jw::read_jww(converted);
    const jw::JwwPlan plan = jw::plan_jww(reading, table(), {});
    jw::apply_jww_plan(converted, plan);
    for (auto _ : state) jw::check_jww_written(converted, reading, plan);
    state.SetItemsProcessed(state.iterations() * jww_records);
}
BENCHMARK(BM_jww_check_per_record)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
