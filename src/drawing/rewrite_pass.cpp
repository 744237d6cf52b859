#include "drawing/rewrite_pass.h"

#include <algorithm>
#include <cmath>

#include "drawing/progress_counts.h"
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
    std::int64_t colour_offset;
    std::int64_t record_size;
    ProgressLine line;
};

// The running position and the length of the drawing, which the pass never
// changes.
struct Walker {
    std::int64_t position;
    std::int64_t length;
};

// How many of the first `visits` records have their colour position inside
// the file. The positions only grow, so once one lies past the end of the
// file every further one does too.
std::int64_t records_inside(const Walker& walker, const RecordWalk& walk, std::int64_t visits) {
    const std::int64_t first = walker.position + walk.colour_offset;
    if (first > walker.length) return 0;
    return std::min(visits, (walker.length - first) / walk.record_size + 1);
}

// Walks one kind of record. When the records run past the end of the file
// the rest of them are passed over at once and only the last count is shown.
void walk_records(Console& console, FileTable& files, Walker& walker, const RecordWalk& walk, Text& buffer,
                  const ConversionTable& table) {
    const std::int64_t visits = visit_count(walk.count);
    const std::int64_t inside = records_inside(walker, walk, visits);
    const std::int64_t start = walker.position + walk.colour_offset - walk.record_size;
    count_records(console, walk.line, inside, [&](std::int64_t k) {
        convert_colour_code(files, start + k * walk.record_size, buffer, table);
    });
    walker.position += inside * walk.record_size;
    // The last counter value: the count's whole part.
    if (inside < visits) show_count(console, walk.line, std::floor(walk.count));
}

}  // namespace

void run_rewrite_pass(Console& console, FileTable& files, const Text& name, const DrawingHeader& header,
                      const ConversionTable& table) {
    Text buffer = repeat_text(1, " ");
    clear_prompt_lines(console);
    open_file(files, name, 1, FileMode::byte_access, false);
    Walker walker{header.first_position, file_length(files, 1)};
    const Text line_label = text_line_progress;
    const Text circle_label = text_circle_progress;
    walk_records(console, files, walker,
                 {header.line_count, line_colour_offset, line_record_size, {first_prompt_row, &line_label}}, buffer,
                 table);
    walk_records(console, files, walker,
                 {header.circle_count, circle_colour_offset, circle_record_size, {second_prompt_row, &circle_label}},
                 buffer, table);
    close_all_files(files);
    print_text(console, text_finished, true);
}

}  // namespace jw
