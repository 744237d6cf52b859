// Test helper: reads a drawing file written by tools/make_drawing back into
// its parts, so a test can check that a conversion changed exactly the colour
// bytes of the line and arc records and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jw::testing {

using Bytes = std::vector<std::uint8_t>;

enum class DrawingLayout {
    integer_scales,  // variant byte ".", records from offset 2389
    float_scales,    // variant byte "f", records from offset 2421
    short_header,    // item 1, a comma, the circle count, CR LF, NULs to 2389
};

constexpr std::size_t line_record_size = 22;
constexpr std::size_t arc_record_size = 32;
constexpr std::size_t line_colour_in_record = 17;  // 0-based
constexpr std::size_t arc_colour_in_record = 27;   // 0-based
constexpr std::size_t names_block_size = 2304;

struct ByteSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
};

struct DrawingRecords {
    DrawingLayout layout = DrawingLayout::integer_scales;
    std::string name;            // the drawing's name, blanks and NULs stripped
    std::vector<long long> counts;  // the count line's fields (short: lines, circles)
    long long declared_lines = 0;
    long long declared_arcs = 0;
    std::size_t records_offset = 0;    // 0-based offset of the first line record
    std::vector<Bytes> lines;          // every line record, 22 bytes each
    std::vector<Bytes> arcs;           // every arc record, 32 bytes each
    std::vector<ByteSpan> opaque;      // all other bytes: header, texts, pool, points, names

    std::size_t line_colour_offset(std::size_t k) const {  // k from 0
        return records_offset + line_record_size * k + line_colour_in_record;
    }
    std::size_t arc_colour_offset(std::size_t k) const {
        return records_offset + line_record_size * lines.size() + arc_record_size * k +
               arc_colour_in_record;
    }
};

// How many records to take: by default the counts the file declares.
struct RecordCounts {
    long long lines = 0;
    long long arcs = 0;
};

// Parses a drawing; throws std::runtime_error, naming the fault, when the
// bytes do not have the layout (a bad signature, a text line without its LF,
// a count line that is no list of numbers, records or trailer that do not fit
// the file's length).
DrawingRecords parse_drawing(const Bytes& file, std::optional<RecordCounts> records = std::nullopt);

Bytes read_file_bytes(const std::string& path);
void write_file_bytes(const std::string& path, const Bytes& bytes);

// 0-based offsets at which a and b differ; offsets beyond the shorter one
// count as differing.
std::vector<std::size_t> differing_offsets(const Bytes& a, const Bytes& b);

// Every colour offset of the line and arc records, in file order.
std::vector<std::size_t> colour_offsets(const DrawingRecords& drawing);

// The file as it must be after the rewrite pass with `targets` (targets[c-1]
// is the new code for colour c, 1..6): every colour byte of 1..6 replaced,
// every other byte kept.
Bytes expected_conversion(const Bytes& file, const DrawingRecords& drawing,
                          const std::uint8_t (&targets)[6]);

// The number of items 1 keeps before the count text begins, by the file-item
// rules (NUL and LF dropped, leading blanks removed), and the count text from
// byte 136 on: what the program will read as the line count.
struct HeaderItems {
    std::string item1;       // as kept
    std::string count_text;  // bytes 136.. of item 1
};
HeaderItems header_items(const Bytes& file);

// Runs the program `name` of tools_dir with the given arguments and returns
// its exit status (-1 when it could not be run or did not exit).
int run_tool(const std::string& tools_dir, const std::string& name, const std::vector<std::string>& args);

// Runs tools/make_drawing with the given arguments, writing to path.
// Returns the exit status of the generator.
int run_make_drawing(const std::string& tools_dir, const std::vector<std::string>& args,
                     const std::string& path);

// The bytes tools/make_drawing writes for the arguments.
std::string made_drawing(const std::string& tools_dir, const std::vector<std::string>& args);

// The drawing's bytes after one pass with `targets`.
std::string one_pass(const std::string& drawing, const std::uint8_t (&targets)[6]);

}  // namespace jw::testing
