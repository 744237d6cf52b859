/*
 * Takes a drawing's bytes apart into line records, arc records and opaque spans, and derives from
 * them where the colour bytes lie and what a conversion should yield. The parser picks a layout
 * from the signature, checks the header, then moves one running offset through records, texts,
 * string pool, points and names. Sizes are held against the file's length before the bytes are
 * read, and a mismatch throws. Offsets and expected results are built on the parsed counts, so
 * parsing comes first. The remaining functions load, store and compare bytes, or run a tool as a
 * child process.
 */
#include "support/drawing_records.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace jw::testing {

namespace {

// The two long layouts open with four such lines, 800 bytes in all, each with its LF as the last
// byte: offsets 199, 399, 599 and 799.
constexpr std::size_t text_line_size = 200;
constexpr std::size_t records_offset_int = 2389;
// The header with float scales is 32 bytes longer, which shifts everything behind it by as much.
constexpr std::size_t records_offset_float = 2421;
constexpr std::size_t text_record_size = 24;
constexpr std::size_t point_record_size = 12;

[[noreturn]] void fault(const std::string& why) { throw std::runtime_error("drawing: " + why); }

// The length is tested first, so that memcmp does not read beyond a file shorter than the prefix.
bool starts_with(const Bytes& file, const char* prefix) {
    std::size_t n = std::strlen(prefix);
    return file.size() >= n && std::memcmp(file.data(), prefix, n) == 0;
}

// Splits "12,34,0" into numbers; every field must be plain decimal digits.
std::vector<long long> decimal_fields(const std::string& text) {
    std::vector<long long> fields;
    std::size_t from = 0;
    while (true) {
        std::size_t comma = text.find(',', from);
        std::string field = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // A trailing comma faults as well: after "12," the next round starts at the end of the
        // text and finds an empty field.
        if (field.empty() || field.find_first_not_of("0123456789") != std::string::npos)
            fault("count field \"" + field + "\" is no plain decimal number");
        fields.push_back(std::stoll(field));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return fields;
}

// Drops NULs wherever they stand in [from, to), then blanks at both ends only; blanks inside stay.
// The range must lie within the file.
std::string trimmed(const Bytes& file, std::size_t from, std::size_t to) {
    std::string s;
    for (std::size_t i = from; i < to; ++i) {
        if (file[i] != 0) s += static_cast<char>(file[i]);
    }
    std::size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Copies count records and leaves at just behind the last one, where the next part begins. The
// caller must have made sure that at is not beyond the file's end, or the subtraction below would
// wrap.
void take_records(const Bytes& file, std::size_t& at, long long count, std::size_t size,
                  std::vector<Bytes>& into, const char* what) {
    if (count < 0) fault(std::string("negative ") + what + " count");
    std::size_t n = static_cast<std::size_t>(count);
    // Dividing the room left avoids a product that could overflow. With 100 bytes left and records
    // of 22, four fit and a count of five faults.
    if (n > (file.size() - at) / size)
        fault(std::to_string(n) + " " + what + " records do not fit the file's length");
    into.reserve(n);
    for (std::size_t k = 0; k < n; ++k, at += size)
        into.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(at),
                          file.begin() + static_cast<std::ptrdiff_t>(at + size));
}

// Little-endian whatever the host's byte order: 2C 01 00 00 gives 300. The four bytes must be
// there, which parse_drawing checks beforehand.
std::uint32_t u32_at(const Bytes& file, std::size_t at) {
    return static_cast<std::uint32_t>(file[at]) | static_cast<std::uint32_t>(file[at + 1]) << 8 |
           static_cast<std::uint32_t>(file[at + 2]) << 16 | static_cast<std::uint32_t>(file[at + 3]) << 24;
}

// The offset is compared before the subtraction, which would wrap for an offset beyond the end.
void need(const Bytes& file, std::size_t at, std::size_t size, const char* what) {
    if (at > file.size() || file.size() - at < size) fault(std::string(what) + " runs past the end of the file");
}

}  // namespace

DrawingRecords parse_drawing(const Bytes& file, std::optional<RecordCounts> records) {
    DrawingRecords d;
    std::size_t at = 0;
    // The longer signature has to be tried first, since a file that has it also starts with
    // "jw_cad".
    if (starts_with(file, "jw_cad(c)data")) {
        need(file, 0, 4 * text_line_size, "the text lines");
        for (std::size_t line = 1; line <= 4; ++line) {
            if (file[line * text_line_size - 1] != '\n')
                fault("text line " + std::to_string(line) + " does not end in LF at offset " +
                      std::to_string(line * text_line_size - 1));
        }
        for (std::size_t i = 0; i < text_line_size - 1; ++i) {
            unsigned char c = file[i];
            if (c == ',' || c == '\r' || c == 0x1A) fault("the first line holds a comma, CR or 0x1A");
        }
        if (file[22] == '.') {
            d.layout = DrawingLayout::integer_scales;
            d.records_offset = records_offset_int;
        } else if (file[22] == 'f') {
            d.layout = DrawingLayout::float_scales;
            d.records_offset = records_offset_float;
        } else {
            fault("variant byte at offset 22 is neither '.' nor 'f'");
        }
        d.name = trimmed(file, 40, text_line_size - 1);
        // The count line: numbers up to its NUL, then NULs or blanks.
        std::size_t begin = text_line_size;
        // Looks for the NUL at offsets 200 to 398; offset 399 holds the LF, and reaching it means
        // there was none.
        std::size_t end = begin;
        while (end < 2 * text_line_size - 1 && file[end] != 0) ++end;
        if (end == 2 * text_line_size - 1) fault("the count line has no NUL");
        for (std::size_t i = end; i < 2 * text_line_size - 1; ++i) {
            if (file[i] != 0 && file[i] != ' ') fault("the count line is not padded with NULs or blanks");
        }
        d.counts = decimal_fields(std::string(file.begin() + static_cast<std::ptrdiff_t>(begin),
                                              file.begin() + static_cast<std::ptrdiff_t>(end)));
        // Lines, arcs, texts and points are the first four fields. The fifth must be present but
        // is not used for the parsing.
        if (d.counts.size() < 5) fault("the count line has fewer than five fields");
    } else if (starts_with(file, "jw_cad")) {
        d.layout = DrawingLayout::short_header;
        d.records_offset = records_offset_int;
        need(file, 0, records_offset_int, "the short header");
        std::size_t comma = 0;
        while (comma < records_offset_int && file[comma] != ',') ++comma;
        std::size_t cr = comma;
        while (cr < records_offset_int && file[cr] != '\r') ++cr;
        // One test covers both absences: without a comma the search for CR starts at the limit,
        // and either way cr ends at 2389.
        if (cr + 1 >= records_offset_int || file[cr + 1] != '\n') fault("the short header has no comma and CR LF");
        // Walks back from the comma to the first digit of the line count. In "jw_cadAB12,3" the
        // name is "AB" and the counts are 12 and 3. The signature's last letter stops the walk, so
        // digits stays at 6 or above.
        std::size_t digits = comma;
        while (digits > 0 && file[digits - 1] >= '0' && file[digits - 1] <= '9') --digits;
        d.name = trimmed(file, 6, digits);
        d.counts = decimal_fields(std::string(file.begin() + static_cast<std::ptrdiff_t>(digits),
                                              file.begin() + static_cast<std::ptrdiff_t>(cr)));
        if (d.counts.size() != 2) fault("the short header holds no line count and circle count");
        for (std::size_t i = cr + 2; i < records_offset_int; ++i) {
            if (file[i] != 0) fault("the short header is not padded with NULs");
        }
    } else {
        fault("no signature");
    }
    d.declared_lines = d.counts[0];
    d.declared_arcs = d.counts[1];
    // Counts given by the caller replace the declared ones for lines and arcs only; texts and
    // points still follow the count line.
    RecordCounts n = records.value_or(RecordCounts{d.declared_lines, d.declared_arcs});

    d.opaque.push_back({0, d.records_offset});
    at = d.records_offset;
    // A size of zero only checks that the file reaches the first record, which take_records relies
    // on.
    need(file, at, 0, "the header");
    take_records(file, at, n.lines, line_record_size, d.lines, "line");
    take_records(file, at, n.arcs, arc_record_size, d.arcs, "arc");
    if (d.layout == DrawingLayout::short_header) {
        if (at != file.size()) fault("bytes follow the arc records of a short drawing");
        return d;
    }
    // Texts, the string pool (its size, then the bytes), points, names.
    std::size_t trailer = at;
    long long texts = d.counts[2];
    long long points = d.counts[3];
    if (texts < 0 || points < 0) fault("negative text or point count");
    std::size_t text_bytes = text_record_size * static_cast<std::size_t>(texts);
    // The extra 4 bytes are the pool's size, read right after the texts.
    need(file, at, text_bytes + 4, "the text records");
    at += text_bytes;
    std::size_t pool = u32_at(file, at);
    at += 4;
    need(file, at, pool, "the string pool");
    at += pool;
    std::size_t point_bytes = point_record_size * static_cast<std::size_t>(points);
    need(file, at, point_bytes + names_block_size, "the points and layer names");
    at += point_bytes + names_block_size;
    if (at != file.size()) fault(std::to_string(file.size() - at) + " bytes follow the layer names");
    // Everything behind the arcs is one span, so header, lines, arcs and trailer cover the file
    // without a gap.
    d.opaque.push_back({trailer, at - trailer});
    return d;
}

Bytes read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file_bytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Tested after the write, so a failed open is caught here too.
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<std::size_t> differing_offsets(const Bytes& a, const Bytes& b) {
    std::vector<std::size_t> offsets;
    std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) offsets.push_back(i);
    }
    // Against a file of 3 bytes, one of 5 differs at least at offsets 3 and 4.
    for (std::size_t i = common; i < std::max(a.size(), b.size()); ++i) offsets.push_back(i);
    return offsets;
}

std::vector<std::size_t> colour_offsets(const DrawingRecords& drawing) {
    std::vector<std::size_t> offsets;
    offsets.reserve(drawing.lines.size() + drawing.arcs.size());
    for (std::size_t k = 0; k < drawing.lines.size(); ++k) offsets.push_back(drawing.line_colour_offset(k));
    for (std::size_t k = 0; k < drawing.arcs.size(); ++k) offsets.push_back(drawing.arc_colour_offset(k));
    return offsets;
}

Bytes expected_conversion(const Bytes& file, const DrawingRecords& drawing, const std::uint8_t (&targets)[6]) {
    Bytes out = file;
    for (std::size_t offset : colour_offsets(drawing)) {
        std::uint8_t c = out[offset];
        // Other codes stay as they are. Each offset is visited once, so targets that swap two
        // colours work: a 1 turned into 2 is not turned back.
        if (c >= 1 && c <= 6) out[offset] = targets[c - 1];
    }
    return out;
}

HeaderItems header_items(const Bytes& file) {
    HeaderItems h;
    std::size_t i = 0;
    while (i < file.size() && file[i] == ' ') ++i;
    for (; i < file.size(); ++i) {
        unsigned char c = file[i];
        if (c == ',') break;
        if (c == '\r') {
            break;
        }
        if (c == 0 || c == '\n') continue;
        h.item1 += static_cast<char>(c);
    }
    std::size_t last = h.item1.find_last_not_of(' ');
    // If nothing but blanks was kept, the whole item is cleared.
    h.item1.erase(last == std::string::npos ? 0 : last + 1);
    // Byte 136 counted from 1 is index 135. A shorter item leaves the count text empty.
    if (h.item1.size() >= 136) h.count_text = h.item1.substr(135);
    return h;
}

int run_tool(const std::string& tools_dir, const std::string& name, const std::vector<std::string>& args) {
    std::string program = tools_dir + "/" + name;
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers reach into the strings of all, which must not change or go away before the
    // spawn.
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, zero meaning success. The tool shares the
    // test's standard streams and environment.
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_make_drawing(const std::string& tools_dir, const std::vector<std::string>& args,
                     const std::string& path) {
    std::vector<std::string> all = args;
    all.push_back("-o");
    all.push_back(path);
    return run_tool(tools_dir, "make_drawing", all);
}

}  // namespace jw::testing
