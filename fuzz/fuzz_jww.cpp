// Any bytes as a .jww drawing: whole, or as the object stream behind a
// header of version 600 or 700 made here (a header alone is longer than the
// inputs the fuzzer tries). The reading either refuses, saying where, or
// reads to the last byte records that lie inside the file in order and whose
// colours are the bytes at their colour fields; a reading converts in a copy
// through any table, changes only the planned fields, reads again as the
// same records, and passes the check; the input is never written.
#include <cstring>
#include <vector>

#include "drawing/jww_file.h"
#include "drawing/jww_plan.h"
#include "fuzz_check.h"

namespace {

// A header whose every number is 0 and every string empty (one byte 0 each).
constexpr std::size_t header_after_version = 13532 - 12 + 563;

std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::int64_t at) {
    return static_cast<std::uint16_t>(b[static_cast<std::size_t>(at)] | b[static_cast<std::size_t>(at) + 1] << 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    std::vector<std::uint8_t> bytes;
    if (mode & 1) {
        const std::uint32_t version = mode & 2 ? 700 : 600;
        const char signature[] = "JwwData.";
        bytes.assign(signature, signature + 8);
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
        bytes.resize(bytes.size() + header_after_version, 0);
    }
    const std::string rest = in.rest();
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    const std::vector<std::uint8_t> input = bytes;

    jw::JwwReading reading;
    try {
        reading = jw::read_jww(bytes, mode & 4 ? jw::JwwShapes::keep : jw::JwwShapes::skip);
    } catch (const jw::JwwRefusal& refusal) {
        FUZZ_CHECK(refusal.message.find(" at byte ") != std::string::npos, refusal.message);
        FUZZ_CHECK(bytes == input, "the input was written");
        return 0;
    }
    FUZZ_CHECK(bytes == input, "the input was written");
    FUZZ_CHECK(reading.size == static_cast<std::int64_t>(bytes.size()), "the size");
    std::int64_t after = reading.header.size;
    for (const jw::JwwRecord& r : reading.records) {
        FUZZ_CHECK(r.start >= after && r.length >= jw::jww_base_size && r.end() <= reading.size, "a record out of order");
        FUZZ_CHECK(u16_at(bytes, r.colour_position()) == r.colour, "a colour not read from its field");
        after = r.end();
    }

    // A table from the input's mode: a rotation of the pen colours 1 to 9,
    // and an SXF colour to a pen and back.
    jw::JwwColourTable table;
    const unsigned shift = 1 + (mode >> 3) % 8;
    for (unsigned c = 1; c <= 9; ++c) table.target[c] = static_cast<std::uint16_t>(1 + (c - 1 + shift) % 9);
    table.target[300] = 4;
    table.target[4] = 300;
    const jw::JwwPlanOptions options{(mode & 0x40) != 0, (mode & 0x80) != 0};
    const jw::JwwPlan plan = jw::plan_jww(reading, table, options);
    std::vector<std::uint8_t> converted = bytes;
    jw::apply_jww_plan(converted, plan);
    std::size_t planned_bytes = 0;
    for (const jw::JwwField& f : plan.fields) {
        FUZZ_CHECK(u16_at(converted, f.position) == f.target, "a field not written");
        planned_bytes += f.width;
    }
    std::size_t differing = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) differing += bytes[i] != converted[i];
    FUZZ_CHECK(differing <= planned_bytes, "bytes changed outside the plan");
    try {
        jw::check_jww_written(converted, reading, plan);
    } catch (const jw::JwwRefusal& refusal) {
        fuzz::fail(__FILE__, __LINE__, "the check refused the planned conversion", refusal.message);
    }
    return 0;
}
