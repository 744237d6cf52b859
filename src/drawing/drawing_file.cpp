/*
 * Turns the first two items of a drawing into a tag and two counts, and from these works out which
 * bytes hold colour codes. The raw start gives a second reading of the counts, and guard_refusal
 * sets both readings against the file's length before a walk may rely on them. header_from_items
 * leaves first_position at 2389, so for an extended header the caller has to set it before asking
 * for positions or for the guard. Apart from read_header and the two open functions, the code
 * works on its arguments alone and touches no file.
 */
#include "drawing/drawing_file.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "system/items.h"

namespace jw {

DrawingHeader header_from_items(const Text& item1, Number item2) {
    DrawingHeader header;
    header.tag = left_text(item1, 6);
    // The count text is item 1 from its byte 136 to its end; a shorter item
    // has none, and an empty text reads as 0.
    Text count_text;
    // An item of 140 bytes gives a count text of 140 - 135 = 5 bytes, 136 to 140.
    if (text_length(item1) >= count_text_start)
        count_text = mid_text(item1, count_text_start, text_length(item1) - (count_text_start - 1));
    header.line_count = narrow_to_number(text_to_number(count_text));
    header.circle_count = item2;
    return header;
}

DrawingHeader read_header(FileTable& files) {
    SelectedFile source(files);
    // Both reads go through the one source, item 1 first, since item 2 is whatever follows it.
    const Text item1 = read_text_item(source);
    const Number item2 = read_number_item(source);
    return header_from_items(item1, item2);
}

std::int64_t visit_count(Number count) {
    // Written as a negation so that a NaN, for which every comparison is false, visits nothing
    // too.
    if (!(count >= 1)) return 0;
    const long double whole = std::floor(static_cast<long double>(count));
    if (whole >= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(whole);
}

std::int64_t line_colour_position(const DrawingHeader& header, std::int64_t k) {
    // With the plain header, record 1 gives 2389 + 0 + 18 = 2407 and record 2 gives 2429. Nothing
    // saturates here or for the circles, so the counts must have passed the guard and k must not
    // exceed the visit count.
    return header.first_position + line_record_size * (k - 1) + line_colour_offset;
}

std::int64_t circle_colour_position(const DrawingHeader& header, std::int64_t k) {
    return header.first_position + line_record_size * visit_count(header.line_count) +
           circle_record_size * (k - 1) + circle_colour_offset;
}

std::optional<std::int64_t> last_colour_position(const DrawingHeader& header) {
    const std::int64_t lines = visit_count(header.line_count);
    const std::int64_t circles = visit_count(header.circle_count);
    if (lines == 0 && circles == 0) return std::nullopt;
    // Worked out in a wide type so that absurd counts saturate.
    long double last = static_cast<long double>(header.first_position);
    // Circles lie behind all the lines, so the last circle is the furthest whenever there is one.
    // 2 lines and 3 circles give 2389 + 44 + 64 + 28 = 2525.
    if (circles > 0)
        last += static_cast<long double>(line_record_size) * lines +
                static_cast<long double>(circle_record_size) * (circles - 1) + circle_colour_offset;
    else
        last += static_cast<long double>(line_record_size) * (lines - 1) + line_colour_offset;
    if (last >= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(last);
}

namespace {

// A plain decimal field, blanks around it allowed.
std::optional<std::int64_t> plain_decimal(const Text& field) {
    std::size_t from = field.find_first_not_of(' ');
    std::size_t to = field.find_last_not_of(' ');
    // An empty or blank field is absent, not 0, which lets the guard refuse a count line without a
    // line or arc count.
    if (from == Text::npos) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = from; i <= to; ++i) {
        const char c = field[i];
        if (c < '0' || c > '9') return std::nullopt;
        // Tested before multiplying, so that the value cannot overflow: 922337203685477580 may
        // still take a 7, but an 8 makes the field absent.
        if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

RawStart inspect_raw_start(const Text& first_bytes) {
    RawStart raw;
    raw.signed_drawing = first_bytes.size() >= signature_length &&
                         first_bytes.compare(0, signature_length, signature) == 0;
    if (!raw.signed_drawing) return raw;
    raw.extended_header = first_bytes.size() > 22 && first_bytes[22] == 'f';
    if (first_bytes.size() <= text_line_length || first_bytes[text_line_length - 1] != '\n') return raw;
    // The count line: from byte 200 up to its NUL, within its 199 bytes.
    const std::size_t line_end = std::min(first_bytes.size(), raw_start_length - 1);
    // The search may run past the count line, so a NUL at offset 399 or later is turned down
    // below.
    const std::size_t nul = first_bytes.find('\0', text_line_length);
    if (nul == Text::npos || nul >= line_end) return raw;
    raw.has_count_line = true;
    const Text fields = first_bytes.substr(text_line_length, nul - text_line_length);
    std::size_t from = 0;
    // An unreadable field does not stop the later ones: "12, 7,,3" gives 12, 7, absent, 3.
    // Whatever follows the fourth comma is ignored.
    for (auto& field : raw.count_fields) {
        const std::size_t comma = fields.find(',', from);
        field = plain_decimal(fields.substr(from, comma == Text::npos ? Text::npos : comma - from));
        if (comma == Text::npos) break;
        from = comma + 1;
    }
    return raw;
}

std::optional<std::int64_t> least_signed_length(const RawStart& raw, std::int64_t records_offset) {
    if (!raw.signed_drawing || !raw.has_count_line) return std::nullopt;
    const auto& f = raw.count_fields;
    if (!f[0] || !f[1]) return std::nullopt;
    // Texts and points that the count line leaves out count as none.
    const long double least = static_cast<long double>(records_offset) +
                              static_cast<long double>(line_record_size) * *f[0] +
                              static_cast<long double>(circle_record_size) * *f[1] +
                              static_cast<long double>(text_record_size) * f[2].value_or(0) +
                              static_cast<long double>(point_record_size) * f[3].value_or(0) + names_block_size;
    if (least >= static_cast<long double>(std::numeric_limits<std::int64_t>::max() / 2)) return std::nullopt;
    return static_cast<std::int64_t>(least);
}

Refusal guard_refusal(const DrawingHeader& header, const RawStart& raw, std::int64_t length) {
    if (raw.signed_drawing && raw.has_count_line) {
        const auto& f = raw.count_fields;
        if (!f[0] || !f[1]) return Refusal::counts_differ;
        // Exact comparison: a count the single-precision reading cannot hold
        // exactly does not match either.
        if (static_cast<double>(header.line_count) != static_cast<double>(*f[0])) return Refusal::counts_differ;
        if (static_cast<double>(header.circle_count) != static_cast<double>(*f[1])) return Refusal::counts_differ;
        const auto least = least_signed_length(raw, header.first_position);
        // Both needed fields are present by now, so a missing result means an absurd sum, which no
        // file can hold.
        if (!least || *least > length) return Refusal::shorter_than_count_line;
    }
    const auto last = last_colour_position(header);
    // Positions are 1-based, so a last position equal to the length is still inside. A walk that
    // visits nothing passes at any length.
    return !last || *last <= length ? Refusal::none : Refusal::counts_beyond_end;
}

bool drawing_is_supported(const DrawingHeader& header, const RawStart& raw, std::int64_t length) {
    return guard_refusal(header, raw, length) == Refusal::none;
}

void open_drawing(FileTable& files, const Text& name, NameKind kind, int number, FileMode mode, bool create_missing) {
    if (kind == NameKind::host_path)
        open_host_file(files, name, number, mode, create_missing);
    else
        open_file(files, name, number, mode, create_missing);
}

void open_drawing_to_look(FileTable& files, const Text& name, NameKind kind, int number) {
    if (kind == NameKind::host_path)
        open_host_byte_reading(files, name, number);
    else
        open_byte_reading(files, name, number);
}

}  // namespace jw
