// The drawing file as the program sees it: a tag and two counts read from
// its start as file items, and a fixed walk of the byte positions where the
// colour codes of the line records and the circle records stand.
//
// The walk: one running position starts at the header size (2389, or 2421 for
// the "f" variant of a signed drawing); each line record adds 18, visits the
// byte there and adds 4; each circle record then adds 28, visits and adds 4.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "system/files.h"
#include "system/numbers.h"

namespace jw {

inline constexpr std::int64_t header_size = 2389;
inline constexpr std::int64_t extended_header_size = 2421;
inline constexpr std::int64_t line_record_size = 22;
inline constexpr std::int64_t line_colour_offset = 18;
inline constexpr std::int64_t circle_record_size = 32;
inline constexpr std::int64_t circle_colour_offset = 28;
inline constexpr int count_text_start = 136;

struct DrawingHeader {
    Text tag;                // first 6 bytes of item 1
    Number line_count = 0;
    Number circle_count = 0;
    // Where the running position of the walk starts (the header's size).
    std::int64_t first_position = header_size;
};

// Reads item 1 as text and item 2 as a number from the file selected for
// reading and takes the tag and the counts from them.
DrawingHeader read_header(FileTable& files);

// The header taken from item 1 and item 2 as read.
DrawingHeader header_from_items(const Text& item1, Number item2);

// How many records a counting loop from 1 to `count` visits: the counter k
// visits while k is not greater than the count (2.5 visits 2, -1 none).
std::int64_t visit_count(Number count);

// 1-based colour positions of line record k and circle record k (k from 1).
std::int64_t line_colour_position(const DrawingHeader& header, std::int64_t k);
std::int64_t circle_colour_position(const DrawingHeader& header, std::int64_t k);

// The furthest colour position the walk visits, or nullopt when it visits
// none. Saturates instead of overflowing for absurd counts.
std::optional<std::int64_t> last_colour_position(const DrawingHeader& header);

// What the raw start of a drawing says about it. A signed drawing begins with
// four text lines of 200 bytes (199 bytes and an LF); the second is the count
// line, the counts of lines, arcs, texts, points and temporary points as
// plain decimals, ended by a NUL. Behind the line and arc records come the
// text records, a string pool of its own length, the point records and the
// block of layer names.
inline constexpr char signature[] = "jw_cad(c)data";
inline constexpr std::size_t signature_length = 13;
inline constexpr std::size_t text_line_length = 200;
inline constexpr std::size_t raw_start_length = 2 * text_line_length;
inline constexpr std::int64_t text_record_size = 24;
inline constexpr std::int64_t point_record_size = 12;
inline constexpr std::int64_t names_block_size = 2304;

struct RawStart {
    bool signed_drawing = false;      // begins with "jw_cad(c)data"
    bool extended_header = false;     // signed, and its 23rd byte is "f"
    bool has_count_line = false;      // an LF at offset 199 and a NUL in line 2
    // The count line's first fields (lines, arcs, texts, points); a field
    // that is no plain decimal is absent.
    std::array<std::optional<std::int64_t>, 4> count_fields;
};

// Reads the signature and the count line from the first 400 bytes of a
// drawing (fewer when the file is shorter).
RawStart inspect_raw_start(const Text& first_bytes);

// The fewest bytes a signed drawing with a count line can hold: the records
// from records_offset on, the text and point records its count line names,
// and the names block (the string pool may be empty). nullopt when a needed
// field is missing or the sum is absurd.
std::optional<std::int64_t> least_signed_length(const RawStart& raw, std::int64_t records_offset);

// Why a drawing is not converted; none for one that may be.
enum class Refusal {
    none,
    not_cad_data,             // the tag is not "jw_cad"
    counts_differ,            // the count line names other counts than the header reading found
    shorter_than_count_line,  // the file cannot hold the records its count line names
    counts_beyond_end,        // a colour position the walk visits lies beyond the end of the file
    interrupted,              // a journal beside it: its last pass was stopped
};

// The guard: a signed drawing with a count line must have the counts the
// header reading found, and must be long enough for the records its count
// line names, so that the walk cannot run from the line and arc records into
// what follows them. In every drawing each colour position the walk visits
// must lie inside the file. Never not_cad_data: the tag is checked before.
Refusal guard_refusal(const DrawingHeader& header, const RawStart& raw, std::int64_t length);

// True when the guard lets the drawing be converted.
bool drawing_is_supported(const DrawingHeader& header, const RawStart& raw, std::int64_t length);

// How a drawing's name reaches the file layer: as an MS-DOS name that it
// completes (the interactive program), or as a Linux path taken as it is
// (the command line).
enum class NameKind { dos_name, host_path };

void open_drawing(FileTable& files, const Text& name, NameKind kind, int number, FileMode mode,
                  bool create_missing = true);

// Byte access for looking at a drawing without write access.
void open_drawing_to_look(FileTable& files, const Text& name, NameKind kind, int number);

}  // namespace jw
