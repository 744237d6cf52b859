#include "drawing/rewrite_pass.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "drawing/conversion_journal.h"
#include "drawing/progress_counts.h"
#include "system/byte_rewrite.h"
#include "system/prompt_lines.h"
#include "system/run_error.h"
#include "system/journal_files.h"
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
    std::int64_t first_visit;   // the walk's index of the kind's first visit
    std::int64_t visits;        // records visited inside the file
    std::int64_t colour_position;
    std::int64_t step;
    Number count;
    ProgressLine line;
};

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

// Walks one kind of record; convert(visit, p, step, n, done) converts the
// colour codes of n records from walk index `visit` and position p on,
// counting in done those it has converted. The records past the end of the
// file are passed over at once and only the last count is shown.
template <typename Convert>
void walk_records(Console& console, const RecordWalk& walk, Convert&& convert) {
    count_records(console, walk.line, walk.visits, [&](std::int64_t k, std::int64_t n, std::int64_t& done) {
        convert(walk.first_visit + k - 1, walk.colour_position + (k - 1) * walk.step, walk.step, n, done);
    });
    // The last counter value: the count's whole part.
    if (walk.visits < visit_count(walk.count)) show_count(console, walk.line, std::floor(walk.count));
}

}  // namespace

void rewrite_journalled(Console& console, FileTable& files, const DrawingHeader& header, const ConversionTable& table,
                        bool changes) {
    const std::int64_t length = static_cast<std::int64_t>(identity_at_opening(files, 1).size);
    const ConversionWalk walk = walk_inside(header, length);
    const Text line_label = text_line_progress;
    const Text circle_label = text_circle_progress;
    const RecordWalk lines{0, walk.line_visits, line_colour_position(header, 1), line_record_size,
                           header.line_count, {first_prompt_row, &line_label}};
    const RecordWalk circles{walk.line_visits, walk.circle_visits, circle_colour_position(header, 1),
                             circle_record_size, header.circle_count, {second_prompt_row, &circle_label}};
    const std::optional<ByteTable> image = byte_image(table);
    if (image) {
        ByteRewrite rewrite(files, 1, *image);
        const auto convert = [&](std::int64_t, std::int64_t p, std::int64_t step, std::int64_t n, std::int64_t& done) {
            rewrite_bytes(rewrite, p, step, n, done);
        };
        walk_records(console, lines, convert);
        walk_records(console, circles, convert);
    } else {
        // A target of another length than one byte: a get and a put of text
        // through the file layer for each code.
        Text buffer = repeat_text(1, " ");
        const auto convert = [&](std::int64_t, std::int64_t p, std::int64_t step, std::int64_t n, std::int64_t& done) {
            for (; done < n; ++done) convert_colour_code(files, p + done * step, buffer, table);
        };
        walk_records(console, lines, convert);
        walk_records(console, circles, convert);
    }
    // A drawing cut short and lengthened again by another process under the
    // pass may have lost codes put into the page of its end: the pass never
    // changes the length, so a different one is the cut, and the journal
    // stays. The same look tells the close that every put is inside the file.
    if (file_length(files, 1) != length) raise_error(err::path_access_error);
    // On the disk before the pass says it has finished (a drawing in memory
    // has no disk to wait for); then the journal goes.
    if (changes && on_stable_storage(files, 1)) sync_file(files, 1);
}

void run_rewrite_pass(Console& console, FileTable& files, const Text& name, const DrawingHeader& header,
                      const ConversionTable& table, NameKind kind) {
    clear_prompt_lines(console);
    open_drawing(files, name, kind, 1, FileMode::byte_access, false);
    rewrite_open_drawing(console, files, header, table);
}

PassOutcome convert_locked(Console& console, FileTable& files, const DrawingHeader& header,
                           const ConversionTable& table) {
    const std::string real_path = real_path_of(files, 1);
    // A drawing whose last conversion was stopped is finished or undone
    // from its journal, never converted again.
    if (journal_of_open(files, 1, real_path).state != JournalState::none) raise_error(err::write_protected);
    // The length the opening found: the lock held since keeps every other
    // converter out, and a change made by anything else is caught by the
    // look at the length after the rewrite.
    const std::int64_t length = static_cast<std::int64_t>(identity_at_opening(files, 1).size);
    const ConversionWalk walk = walk_inside(header, length);
    // Every original the pass changes is in the journal, on the disk, before
    // the first change. A drawing the host will not let the pass write keeps
    // no journal: its first put stops the pass with the refusal.
    JournalWriter journal;
    DrawingConversion conversion =
        is_writable(files, 1)
            ? journal_conversion(files, 1, real_path, walk, table, journal, on_stable_storage(files, 1))
            : read_conversion(files, 1, real_path, walk, table);
    rewrite_journalled(console, files, header, table, conversion.changes);
    end_journal(journal, {&conversion});
    return {conversion.census, conversion.changes, journal.refused};
}

PassOutcome rewrite_open_drawing(Console& console, FileTable& files, const DrawingHeader& header,
                                 const ConversionTable& table) {
    // One converter at a time.
    lock_file(files, 1);
    const PassOutcome outcome = convert_locked(console, files, header, table);
    close_all_files(files);
    print_text(console, text_finished, true);
    return outcome;
}

std::array<std::int64_t, 6> changes_of(const ColourCensus& census, const ConversionTable& table) {
    std::array<std::int64_t, 6> changes{};
    for (int code = 1; code <= 6; ++code)
        if (table.target[code - 1] != char_text(code)) changes[code - 1] = census.lines[code] + census.circles[code];
    return changes;
}

}  // namespace jw
