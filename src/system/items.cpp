#include "system/items.h"

#include "system/file_items.h"

#include "system/run_error.h"

namespace jw {

namespace {

// Plain char may be signed, so a byte such as 0x81 has to become unsigned before it is compared
// with lead-byte values.
unsigned char byte_at(const Text& t, std::size_t i) { return static_cast<unsigned char>(t[i]); }

// The end of a text as the item rules see it: its last byte, or a lead byte
// that is its last byte.
bool at_text_end(const Text& t, std::size_t i) {
    return i >= t.size() || (i + 1 == t.size() && is_lead_byte(byte_at(t, i)));
}

std::size_t character_width(const Text& t, std::size_t i) { return is_lead_byte(byte_at(t, i)) ? 2 : 1; }

bool is_full_width_space(const Text& t, std::size_t i) {
    return i + 1 < t.size() && byte_at(t, i) == 0x81 && byte_at(t, i + 1) == 0x40;
}

bool is_blank_tab_or_lf(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Full-width spaces are not passed over here, so one that follows a closing quote is left standing
// where a separator is expected.
std::size_t pass_blanks_tabs_lfs(const Text& t, std::size_t i) {
    while (!at_text_end(t, i) && is_blank_tab_or_lf(t[i])) ++i;
    return i;
}

}  // namespace

ScannedItem scan_text_item(const Text& t, std::size_t from) {
    std::size_t pos = from;
    while (!at_text_end(t, pos)) {
        if (is_blank_tab_or_lf(t[pos]))
            ++pos;
        else if (is_full_width_space(t, pos))
            pos += 2;
        else
            break;
    }

    ScannedItem scanned;
    // Between quotes, commas and blanks belong to the item. Without a closing quote the item runs
    // to the end of the text.
    if (!at_text_end(t, pos) && t[pos] == '"') {
        std::size_t start = ++pos;
        while (!at_text_end(t, pos) && t[pos] != '"') pos += character_width(t, pos);
        scanned.item = t.substr(start, pos - start);
        if (!at_text_end(t, pos)) pos = pass_blanks_tabs_lfs(t, pos + 1);
        scanned.next = pos;
        return scanned;
    }

    // Unquoted: up to the first "," with trailing blanks and full-width
    // spaces left off (a trailing TAB stays).
    std::size_t start = pos;
    // One past the last character worth keeping. For "ab  ,c" it stays at 2 while pos runs on to
    // the comma at 4, giving the item "ab" and next 4.
    std::size_t kept_end = pos;
    while (!at_text_end(t, pos) && t[pos] != ',') {
        // One-byte characters, none of them a full-width space, short of the
        // last byte (which at_text_end looks at).
        for (; pos + 1 < t.size() && byte_at(t, pos) < 0x80 && t[pos] != ','; ++pos)
            if (t[pos] != ' ') kept_end = pos + 1;
        if (at_text_end(t, pos) || t[pos] == ',') break;
        std::size_t width = character_width(t, pos);
        if (t[pos] != ' ' && !is_full_width_space(t, pos)) kept_end = pos + width;
        pos += width;
    }
    scanned.item = t.substr(start, kept_end - start);
    scanned.next = pos;
    return scanned;
}

// Too few items, too many items or a bad separator ask again with error number 0.
AnswerConversion convert_answer(const Text& line, const std::vector<ItemKind>& kinds) {
    AnswerConversion conversion;
    std::vector<ItemValue> values;
    std::size_t pos = 0;
    try {
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            ItemValue value;
            if (kinds[i] == ItemKind::text) {
                ScannedItem scanned = scan_text_item(line, pos);
                value.text = std::move(scanned.item);
                pos = scanned.next;
            } else {
                NumberScan scanned = scan_number(line, pos);
                value.number = narrow_to_number(scanned.value);
                pos = scanned.next;
            }
            values.push_back(std::move(value));

            // A number such as "&H10 ,5" stops at the blank, which must go before the comma test.
            pos = pass_blanks_tabs_lfs(line, pos);
            bool last = i + 1 == kinds.size();
            if (last ? !at_text_end(line, pos) : at_text_end(line, pos) || line[pos] != ',') {
                conversion.ask_again = true;
                return conversion;
            }
            if (!last) ++pos;
        }
    } catch (const RunError& error) {
        int n = error.error_number;
        // Only these errors count as a mistyped answer; others pass on to the caller.
        if (n != 2 && n != 6 && n != 13 && n != 14) throw;
        conversion.ask_again = true;
        conversion.error_number = n;
        return conversion;
    }
    conversion.values = std::move(values);
    return conversion;
}

Text read_text_item(ByteSource& source) { return file_items::read_text_item(source); }

Number read_number_item(ByteSource& source) { return file_items::read_number_item(source); }

const std::vector<DataLine>& program_data_lines() {
    static const std::vector<DataLine> lines{
        {4066, R"( "&H1","&h2","&h3","&h4","&h5","&h6")"},
    };
    return lines;
}

void restore_data(DataList& data, const std::vector<DataLine>& lines, int line_number) {
    // Line numbers compare unsigned, as 16-bit whole numbers.
    auto wanted = static_cast<std::uint16_t>(line_number);
    std::size_t i = 0;
    while (i < lines.size() && lines[i].number < wanted) ++i;
    data.line = static_cast<int>(i);  // lines.size(): the end mark
    data.offset = 0;
}

Text read_data_text(DataList& data, const std::vector<DataLine>& lines) {
    if (data.line < 0) {
        data.line = 0;
        data.offset = 0;
    }
    auto index = static_cast<std::size_t>(data.line);
    if (index >= lines.size()) raise_error(err::out_of_data);
    const Text& text = lines[index].text;
    std::size_t pos = data.offset;
    while (pos < text.size() && text[pos] == ' ') ++pos;

    ScannedItem scanned = scan_text_item(text, pos);
    if (at_text_end(text, scanned.next)) {
        data.line = static_cast<int>(index + 1);
        data.offset = 0;
    } else if (text[scanned.next] == ',') {
        data.offset = scanned.next + 1;
    } else {
        raise_error(err::syntax);
    }
    return scanned.item;
}

void restore_data(DataList& data, int line_number) { restore_data(data, program_data_lines(), line_number); }

Text read_data_text(DataList& data) { return read_data_text(data, program_data_lines()); }

}  // namespace jw
