#include "drawing/rewrite_pass.h"

#include <cmath>

#include "drawing/conversion_journal.h"
#include "system/prompt_lines.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw {

namespace {

// Reads the byte at p and replaces a colour code through the table. The
// comparison chain against the one-byte texts of the codes 1 to 6
// (texts_equal with char_text(c)) finds at most one of them: the one whose
// byte the one-byte buffer holds. Only a byte that changes is written back,
// so that a code whose target is itself, or a hole of a sparse drawing,
// takes no room and leaves the file as it was.
void convert_colour_code(FileTable& files, std::int64_t p, Text& buffer, const ConversionTable& table) {
    get_byte(files, p, buffer);
    const auto byte = static_cast<unsigned char>(buffer[0]);
    if (byte < 1 || byte > 6 || table.target[byte - 1] == buffer) return;
    buffer = table.target[byte - 1];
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
                      const ConversionTable& table) {
    Text buffer = repeat_text(1, " ");
    clear_prompt_lines(console);
    open_file(files, name, 1, FileMode::byte_access, false);
    // One converter at a time; a drawing whose last pass was stopped is
    // finished or undone from its journal, never converted again.
    lock_file(files, 1);
    const std::string drawing_path = host_path_of(files, 1);
    if (has_journal(drawing_path)) raise_error(70);
    const std::int64_t length = file_length(files, 1);
    const bool changes = write_journal(files, 1, 2, walk_inside(header, length), table);
    walk_records(console, files, header, length, {header.line_count, line_colour_position, first_prompt_row, text_line_progress},
                 buffer, table);
    walk_records(console, files, header, length,
                 {header.circle_count, circle_colour_position, second_prompt_row, text_circle_progress}, buffer, table);
    // On the disk before the pass says it has finished; then the journal goes.
    if (changes) sync_file(files, 1);
    close_all_files(files);
    if (changes) remove_host_file(journal_path(drawing_path));
    print_text(console, text_finished, true);
}

}  // namespace jw
