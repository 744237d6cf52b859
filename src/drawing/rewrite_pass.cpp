#include "drawing/rewrite_pass.h"

#include <cmath>

#include "system/prompt_lines.h"
#include "system/texts.h"

namespace jw {

namespace {

// Reads the byte at p, replaces a colour code through the table and writes
// the byte back, changed or not. The comparison chain against the one-byte
// texts of the codes 1 to 6 (texts_equal with char_text(c)) finds at most
// one of them: the one whose byte the one-byte buffer holds.
void convert_colour_code(FileTable& files, std::int64_t p, Text& buffer, const ConversionTable& table) {
    get_byte(files, p, buffer);
    const auto byte = static_cast<unsigned char>(buffer[0]);
    if (byte >= 1 && byte <= 6) buffer = table.target[byte - 1];
    put_byte(files, p, buffer);
}

struct RecordWalk {
    Number count;
    std::int64_t (*colour_position)(const DrawingHeader&, std::int64_t k);
    int row;
    Text label;   // made once: the label is longer than a text held without allocation
};

void show_count(Console& console, const RecordWalk& walk, Number k) {
    locate(console, walk.row, prompt_column);
    print_text(console, walk.label, false);
    print_number(console, k, true);
}

// Walks one kind of record. The positions only grow, so once one lies past
// the end of the file (which the pass never changes) every further one does
// too: the rest of the records are passed over at once and only the last
// count is shown.
void walk_records(Console& console, FileTable& files, const DrawingHeader& header, std::int64_t length,
                  const RecordWalk& walk, Text& buffer, const ConversionTable& table) {
    const std::int64_t visits = visit_count(walk.count);
    for (std::int64_t k = 1; k <= visits; ++k) {
        const std::int64_t p = walk.colour_position(header, k);
        if (p > length) {
            // The last counter value: the count's whole part.
            show_count(console, walk, std::floor(walk.count));
            return;
        }
        convert_colour_code(files, p, buffer, table);
        show_count(console, walk, static_cast<Number>(k));
    }
}

}  // namespace

void run_rewrite_pass(Console& console, FileTable& files, const Text& name, const DrawingHeader& header,
                      const ConversionTable& table, NameKind kind) {
    Text buffer = repeat_text(1, " ");
    clear_prompt_lines(console);
    open_drawing(files, name, kind, 1, FileMode::byte_access, false);
    const std::int64_t length = file_length(files, 1);
    walk_records(console, files, header, length, {header.line_count, line_colour_position, first_prompt_row, text_line_progress},
                 buffer, table);
    walk_records(console, files, header, length,
                 {header.circle_count, circle_colour_position, second_prompt_row, text_circle_progress}, buffer, table);
    close_all_files(files);
    print_text(console, text_finished, true);
}

namespace {

// Counts the colour codes of one kind of record, passing over the positions
// beyond the end of the file as the pass does.
void count_codes(FileTable& files, const DrawingHeader& header, std::int64_t length, Number count,
                 std::int64_t (*colour_position)(const DrawingHeader&, std::int64_t k),
                 std::array<std::int64_t, 7>& counts) {
    Text buffer = repeat_text(1, " ");
    const std::int64_t visits = visit_count(count);
    for (std::int64_t k = 1; k <= visits; ++k) {
        const std::int64_t p = colour_position(header, k);
        if (p > length) return;
        get_byte(files, p, buffer);
        const auto byte = static_cast<unsigned char>(buffer[0]);
        ++counts[byte >= 1 && byte <= 6 ? byte : 0];
    }
}

}  // namespace

ColourCensus take_colour_census(FileTable& files, const Text& name, NameKind kind, const DrawingHeader& header) {
    ColourCensus census;
    open_drawing_to_look(files, name, kind, 1);
    const std::int64_t length = file_length(files, 1);
    count_codes(files, header, length, header.line_count, line_colour_position, census.lines);
    count_codes(files, header, length, header.circle_count, circle_colour_position, census.circles);
    close_all_files(files);
    return census;
}

std::array<std::int64_t, 6> changes_of(const ColourCensus& census, const ConversionTable& table) {
    std::array<std::int64_t, 6> changes{};
    for (int code = 1; code <= 6; ++code)
        if (table.target[code - 1] != char_text(code)) changes[code - 1] = census.lines[code] + census.circles[code];
    return changes;
}

}  // namespace jw
