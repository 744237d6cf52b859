// The whole program, headless, fed an arbitrary drawing header and arbitrary
// keys. It must end; the drawing keeps its length; a byte changes only at a
// colour position the walk visits, only from a code 1-6 to a code 1-6; and no
// file but COLOR.DAT appears or changes beside the drawing.
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "drawing/drawing_file.h"
#include "fuzz_check.h"
#include "support/headless.h"
#include "system/items.h"
#include "system/run_error.h"

namespace {

using fuzz::shown;

// The header bytes as the file layer hands them out: up to the first 0x1A.
struct HeaderBytes final : jw::ByteSource {
    explicit HeaderBytes(const std::string& b) : bytes(b.substr(0, b.find('\x1A'))) {}
    int read_char() override { return at < bytes.size() ? static_cast<unsigned char>(bytes[at++]) : end_of_data; }
    void unread_char() override {
        if (at > 0) --at;
    }
    bool is_disk_file() const override { return true; }
    std::string bytes;
    std::size_t at = 0;
};

// The colour positions (0-based) the walk may visit for this drawing, worked
// out here from the counts; empty when the header does not read.
std::set<std::size_t> colour_offsets(const std::string& drawing) {
    std::set<std::size_t> at;
    jw::DrawingHeader header;
    try {
        HeaderBytes source(drawing);
        jw::Text item1 = jw::read_text_item(source);
        jw::Number item2 = jw::read_number_item(source);
        header = jw::header_from_items(item1, item2);
    } catch (const jw::RunError&) {
        return at;
    }
    if (header.tag != "jw_cad") return at;
    auto raw = jw::inspect_raw_start(drawing.substr(0, 400));
    std::size_t first = raw.extended_header ? 2421 : 2389;
    // A counting loop visits records 1 to the whole part of its limit.
    auto visits = [](float count) { return count >= 1 ? std::floor(std::min(static_cast<double>(count), 1e9)) : 0.0; };
    double lines = visits(header.line_count);
    double circles = visits(header.circle_count);
    // The drawing is small, so only the first records can lie inside it.
    for (double k = 1; k <= lines && first + 18 + 22 * (k - 1) < drawing.size() + 1; ++k)
        at.insert(first + 17 + 22 * static_cast<std::size_t>(k - 1));
    std::size_t circles_from = first + 22 * static_cast<std::size_t>(lines < 1e7 ? lines : 1e7);
    for (double k = 1; k <= circles && circles_from + 28 + 32 * (k - 1) < drawing.size() + 1; ++k)
        at.insert(circles_from + 27 + 32 * static_cast<std::size_t>(k - 1));
    return at;
}

bool is_colour_dat(const std::string& content) {
    // Six number lines as the program writes them.
    int lines = 0;
    std::size_t i = 0;
    while (i < content.size()) {
        std::size_t end = content.find("\r\n", i);
        if (end == std::string::npos || end == i) return false;
        for (std::size_t j = i; j < end; ++j)
            if (std::string_view("0123456789.-E+").find(content[j]) == std::string_view::npos) return false;
        ++lines;
        i = end + 2;
    }
    return lines == 6;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TMPDIR", "/dev/shm", 0);
    return 0;
}

// Input: two bytes giving the header's length (its top bit: COLOR.DAT comes
// next, as a piece of the input), the header, then the keys.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    std::size_t length_bytes = static_cast<std::size_t>(in.byte()) << 8 | in.byte();
    std::string colours = "7\r\n1\r\n2\r\n3\r\n4\r\n5\r\n";
    if (length_bytes & 0x8000) colours = in.piece();
    // Bit 14: a termination signal held back since the start.
    const int pending_signal = (length_bytes & 0x4000) ? 15 : 0;
    std::size_t header_length = (length_bytes & 0x3FFF) % 2600;
    std::string drawing = in.bytes(header_length);
    std::string keys = "PLAN\r" + in.rest();
    // Records behind the header: the colour bytes cycle through 0 to 7, the
    // other bytes are never a colour code.
    std::size_t records_from = drawing.size() < 2389 ? 2389 : drawing.size();
    drawing.resize(records_from, '\0');
    for (std::size_t i = 0; i < 64 * 22; ++i) drawing += static_cast<char>(i % 22 == 17 ? (i / 22) % 8 : 0x40 + i % 22);

    jw::test::HeadlessRun run =
        jw::test::run_headless(keys, {{"PLAN.JWC", drawing}, {"COLOR.DAT", colours}}, pending_signal);

    std::string what = "keys " + shown(keys.substr(0, 200)) + " header " + shown(drawing.substr(0, 200));
    FUZZ_CHECK(run.reads_past_end <= 2, "keys read after the break key: " + what);
    for (const auto& [name, content] : run.files) {
        FUZZ_CHECK(name == "PLAN.JWC" || name == "COLOR.DAT", "a file appeared: " + name + " " + what);
        if (name == "COLOR.DAT" && content != colours)
            FUZZ_CHECK(is_colour_dat(content), "COLOR.DAT is not six number lines: " + shown(content));
    }
    FUZZ_CHECK(run.files.count("PLAN.JWC") && run.files.count("COLOR.DAT"), "a file went missing: " + what);
    const std::string& after = run.files["PLAN.JWC"];
    FUZZ_CHECK(after.size() == drawing.size(), "the drawing changed its length: " + what);
    // A signal held back since the start takes effect when the pass is over:
    // a run that ends normally without it ends with 128 + n with it.
    if (pending_signal) FUZZ_CHECK(run.status != 0, "a held-back signal was lost: " + what);
    const int finished_status = pending_signal ? 128 + pending_signal : 0;
    std::set<std::size_t> allowed;
    bool allowed_known = false;
    for (std::size_t i = 0; i < drawing.size(); ++i) {
        if (after[i] == drawing[i]) continue;
        if (!allowed_known) {
            allowed = colour_offsets(drawing);
            allowed_known = true;
        }
        std::string where = "offset " + std::to_string(i) + ": " + std::to_string(static_cast<unsigned char>(drawing[i])) +
                            " -> " + std::to_string(static_cast<unsigned char>(after[i])) + " " + what;
        FUZZ_CHECK(drawing[i] >= 1 && drawing[i] <= 6 && after[i] >= 1 && after[i] <= 6, "not a colour code: " + where);
        FUZZ_CHECK(allowed.count(i), "not a colour position: " + where);
        FUZZ_CHECK(run.status == finished_status, "changed on an unfinished run, status " + std::to_string(run.status) + " " + where);
    }
    return 0;
}
