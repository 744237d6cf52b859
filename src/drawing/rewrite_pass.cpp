#include "drawing/rewrite_pass.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "drawing/conversion_journal.h"
#include "drawing/progress_counts.h"
#include "system/byte_rewrite.h"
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
    ProgressLine line;
};

// How many of the first `visits` records have their colour position inside
// the file. The positions only grow, by the same step from one record to the
// next, so once one lies past the end of the file (which the pass never
// changes) every further one does too.
std::int64_t records_inside(std::int64_t first, std::int64_t step, std::int64_t length, std::int64_t visits) {
    if (visits < 1 || first > length) return 0;
    return std::min(visits, (length - first) / step + 1);
}

// The table as an image of every byte: each code 1 to 6 to its target and
// every other byte to itself, the same bytes convert_colour_code writes;
// none when a target is not exactly one byte.
std::optional<ByteTable> byte_image(const ConversionTable& table) {
    ByteTable image{};
    for (std::size_t b = 0; b < image.size(); ++b) image[b] = static_cast<unsigned char>(b);
    for (std::size_t code = 1; code <= 6; ++code) {
        const Text& target = table.target[code - 1];
        if (target.size() != 1) return std::nullopt;
        image[code] = static_cast<unsigned char>(target[0]);
    }
    return image;
}

// Walks one kind of record; convert(p, step, n, done) converts the colour
// codes of n records from position p on, counting in done those it has
// converted. The records past the end of the file are passed over at once
// and only the last count is shown.
template <typename Convert>
void walk_records(Console& console, const DrawingHeader& header, std::int64_t length, const RecordWalk& walk,
                  Convert&& convert) {
    const std::int64_t visits = visit_count(walk.count);
    const std::int64_t first = walk.colour_position(header, 1);
    const std::int64_t step = walk.colour_position(header, 2) - first;
    const std::int64_t inside = records_inside(first, step, length, visits);
    count_records(console, walk.line, inside, [&](std::int64_t k, std::int64_t n, std::int64_t& done) {
        convert(first + (k - 1) * step, step, n, done);
    });
    // The last counter value: the count's whole part.
    if (inside < visits) show_count(console, walk.line, std::floor(walk.count));
}

}  // namespace

void run_rewrite_pass(Console& console, FileTable& files, const Text& name, const DrawingHeader& header,
                      const ConversionTable& table, NameKind kind) {
    clear_prompt_lines(console);
    open_drawing(files, name, kind, 1, FileMode::byte_access, false);
    rewrite_open_drawing(console, files, header, table);
}

PassOutcome rewrite_open_drawing(Console& console, FileTable& files, const DrawingHeader& header,
                                 const ConversionTable& table) {
    // One converter at a time; a drawing whose last pass was stopped is
    // finished or undone from its journal, never converted again.
    lock_file(files, 1);
    const std::string drawing_path = host_path_of(files, 1);
    if (has_journal(drawing_path)) raise_error(70);
    const std::int64_t length = file_length(files, 1);
    const JournalWalk found = write_journal(files, 1, 2, walk_inside(header, length), table);
    const bool changes = found.changes;
    const Text line_label = text_line_progress;
    const Text circle_label = text_circle_progress;
    const RecordWalk lines{header.line_count, line_colour_position, {first_prompt_row, &line_label}};
    const RecordWalk circles{header.circle_count, circle_colour_position, {second_prompt_row, &circle_label}};
    if (const std::optional<ByteTable> image = byte_image(table)) {
        // Each code through the mapping in file order: one get, and one put
        // where it changes.
        ByteRewrite rewrite(files, 1, *image);
        const auto convert = [&](std::int64_t p, std::int64_t step, std::int64_t n, std::int64_t& done) {
            rewrite_bytes(rewrite, p, step, n, done);
        };
        walk_records(console, header, length, lines, convert);
        walk_records(console, header, length, circles, convert);
    } else {
        Text buffer = repeat_text(1, " ");
        const auto convert = [&](std::int64_t p, std::int64_t step, std::int64_t n, std::int64_t& done) {
            for (; done < n; ++done) convert_colour_code(files, p + done * step, buffer, table);
        };
        walk_records(console, header, length, lines, convert);
        walk_records(console, header, length, circles, convert);
    }
    // A drawing cut short and lengthened again by another process under the
    // pass may have lost codes put into the page of its end: the pass never
    // changes the length, so a different one is the cut, and the journal stays.
    if (file_length(files, 1) != length) raise_error(75);
    // On the disk before the pass says it has finished; then the journal goes.
    if (changes) sync_file(files, 1);
    close_all_files(files);
    if (changes) remove_host_file(journal_path(drawing_path));
    print_text(console, text_finished, true);
    return {found.census, changes};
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
