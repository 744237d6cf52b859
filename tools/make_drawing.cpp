// make_drawing: writes a drawing file with the layout of a real JW_CAD for
// DOS drawing, for the examples, the tests and the benchmarks.
//
// Layout written (0-based offsets):
//   0..799     four text lines of 200 bytes (199 bytes + LF):
//              line 1: 40-byte signature ("jw_cad(c)data", variant byte at
//                      22), the drawing's name padded with blanks to 135,
//                      NULs to 198;
//              line 2: the count line "lines,arcs,texts,points,temps,..."
//                      ended by a NUL and padded with NULs;
//              lines 3, 4: the drawing's memo, blank padded.
//   800..      settings: current layer, layer-group scales (16 x int16 for
//              ".", 16 x float for "f"), layer states, group states, pen
//              table, temporary points table.
//   2389/2421  line records (22 bytes), arc records (32 bytes), text records
//              (24 bytes), the string pool (uint32 size + bytes), point
//              records (12 bytes), the 2304-byte block of layer names.
//
// The "short" variant writes the minimal layout: item 1 of 135 bytes and the
// line count, a comma, the circle count, CR LF, NULs up to 2389, then the line
// and arc records only.
//
// Everything is written little-endian, in large chunks, so a drawing of a
// million lines and a million arcs takes a fraction of a second.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t text_line_size = 200;
constexpr std::size_t kept_before_counts = 135;  // bytes of item 1 before the line count
constexpr std::size_t signature_size = 40;
constexpr std::size_t records_offset_int = 2389;
constexpr std::size_t records_offset_float = 2421;
constexpr std::size_t line_record_size = 22;
constexpr std::size_t arc_record_size = 32;
constexpr std::size_t text_record_size = 24;
constexpr std::size_t point_record_size = 12;
constexpr std::size_t names_block_size = 2304;
constexpr std::size_t temp_point_slots = 150;
constexpr std::size_t temp_point_size = 8;

enum class Variant { integer_scales, float_scales, short_header };

struct Options {
    Variant variant = Variant::integer_scales;
    long long lines = 40;
    long long arcs = 20;
    long long texts = 4;
    long long points = 4;
    long long temps = 2;
    long long declared_lines = -1;  // -1: the real count
    long long declared_arcs = -1;
    std::uint64_t seed = 1;
    std::string name = "SAMPLE";
    std::string output;
    bool short_name = false;
    bool long_name = false;
    bool excess_counts = false;
    bool arcs_in_degrees = false;
};

// splitmix64: small, fast, and the same sequence on every platform.
struct Random {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>((next() >> 32) % n); }
    // A coordinate in millimetres, on a 0.25 mm grid, within +-range.
    float coordinate(int range) {
        int steps = static_cast<int>(below(static_cast<unsigned>(range) * 8U + 1U)) - range * 4;
        return static_cast<float>(steps) * 0.25F;
    }
};

// Colour codes: mostly the six line colours, some bytes that are none.
std::uint8_t colour_code(Random& random, long long index) {
    static constexpr std::uint8_t first[] = {1, 2, 3, 4, 5, 6, 0, 7, 8, 9};
    if (index < 10) return first[index];
    unsigned r = random.below(100);
    if (r < 86) return static_cast<std::uint8_t>(1 + r % 6);
    static constexpr std::uint8_t others[] = {0, 7, 8, 9};
    return others[r % 4];
}

class Output {
public:
    explicit Output(const std::string& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd_ < 0) fail("cannot create " + path);
        buffer_.reserve(chunk);
    }
    ~Output() {
        if (fd_ >= 0) ::close(fd_);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    std::size_t written() const { return flushed_ + buffer_.size(); }
    void byte(std::uint8_t b) {
        buffer_.push_back(b);
        if (buffer_.size() >= chunk) flush();
    }
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        buffer_.insert(buffer_.end(), p, p + size);
        if (buffer_.size() >= chunk) flush();
    }
    void bytes(std::string_view s) { bytes(s.data(), s.size()); }
    void fill(std::uint8_t b, std::size_t count) { buffer_.insert(buffer_.end(), count, b); }
    void pad_to(std::size_t offset, std::uint8_t b) {
        if (written() > offset) fail("layout overflow before offset " + std::to_string(offset));
        fill(b, offset - written());
    }
    void u16(std::uint16_t v) {
        byte(static_cast<std::uint8_t>(v));
        byte(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void f32(float f) {
        std::uint32_t v;
        std::memcpy(&v, &f, sizeof v);
        u32(v);
    }
    void flush() {
        std::size_t done = 0;
        while (done < buffer_.size()) {
            ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("write failed");
            }
            done += static_cast<std::size_t>(n);
        }
        flushed_ += buffer_.size();
        buffer_.clear();
    }
    void finish() {
        flush();
        if (::close(fd_) != 0) fail("close failed");
        fd_ = -1;
    }

    [[noreturn]] static void fail(const std::string& why) {
        std::fprintf(stderr, "make_drawing: %s\n", why.c_str());
        std::exit(1);
    }

private:
    static constexpr std::size_t chunk = std::size_t{1} << 22;
    int fd_ = -1;
    std::size_t flushed_ = 0;
    std::vector<std::uint8_t> buffer_;
};

// What a name too long for its field writes past byte 135: letters first, so
// the count text read from there holds no number.
constexpr std::string_view name_overrun = "NAMECONTINUESPASTBYTE136";
static_assert(name_overrun.size() == 24);

// A name byte that would end or change item 1 early.
bool breaks_item(unsigned char c) {
    return c == ',' || c == '\r' || c == '\n' || c == 0 || c == 0x1A || c == '"';
}

void write_first_line(Output& out, const Options& o) {
    std::string line(text_line_size - 1, '\0');
    const char* signature = "jw_cad(c)data  ver  02";
    std::memcpy(line.data(), signature, std::strlen(signature));
    line[22] = o.variant == Variant::float_scales ? 'f' : '.';
    std::memcpy(line.data() + 23, "30 drawing", 10);
    for (std::size_t i = 33; i < signature_size; ++i) line[i] = ' ';

    std::string name = o.name.substr(0, kept_before_counts - signature_size);
    std::memcpy(line.data() + signature_size, name.data(), name.size());
    // Blanks keep 135 bytes in item 1; NULs instead leave too few.
    const char pad = o.short_name ? '\0' : ' ';
    for (std::size_t i = signature_size + name.size(); i < kept_before_counts; ++i) line[i] = pad;
    if (o.long_name) std::memcpy(line.data() + kept_before_counts, name_overrun.data(), name_overrun.size());
    out.bytes(line);
    out.byte('\n');
}

void write_count_line(Output& out, const Options& o, long long lines, long long arcs) {
    std::string counts = std::to_string(lines) + "," + std::to_string(arcs) + "," +
                         std::to_string(o.texts) + "," + std::to_string(o.points) + "," +
                         std::to_string(o.temps) + ",0,16";
    std::string line(text_line_size - 1, '\0');
    if (counts.size() >= line.size()) Output::fail("counts too long");
    std::memcpy(line.data(), counts.data(), counts.size());
    out.bytes(line);
    out.byte('\n');
}

void write_memo_lines(Output& out, const Options& o) {
    std::string memo = "MEMO " + o.name.substr(0, 60);
    for (int i = 0; i < 2; ++i) {
        std::string line(text_line_size - 1, ' ');
        std::memcpy(line.data(), memo.data(), memo.size());
        if (i == 1) line.assign(text_line_size - 1, ' ');
        out.bytes(line);
        out.byte('\n');
    }
}

void write_settings(Output& out, const Options& o, Random& random) {
    // Current layer group, current layer, display flags and the like.
    out.byte(0);
    out.byte(0);
    out.byte(1);
    for (int i = 3; i < 21; ++i) out.byte(static_cast<std::uint8_t>(i % 3));
    // Layer-group scales: 1/100, 1/50, 1/200 ...
    static constexpr int scales[] = {100, 50, 200, 100, 20, 100, 500, 100,
                                     100, 100, 30, 100, 100, 10, 100, 1};
    for (int s : scales) {
        if (o.variant == Variant::float_scales)
            out.f32(static_cast<float>(s));
        else
            out.u16(static_cast<std::uint16_t>(s));
    }
    // Layer states (0 hidden, 1 shown, 2 editable, 3 written), 16 x 16.
    for (int i = 0; i < 256; ++i) out.byte(static_cast<std::uint8_t>(i % 16 == 0 ? 3 : 2 - (i % 5 == 0)));
    // Layer-group states.
    for (int i = 0; i < 16; ++i) out.byte(static_cast<std::uint8_t>(i == 0 ? 3 : 2));
    // Pen table: width and colour for the ten pens, 16-bit each, then spare.
    for (int i = 0; i < 16; ++i) {
        out.u16(static_cast<std::uint16_t>(i < 10 ? 1 + i : 0));
        out.u16(static_cast<std::uint16_t>(i < 10 ? i : 0));
    }
    // Temporary points: a fixed table; the first `temps` slots in use.
    for (std::size_t i = 0; i < temp_point_slots; ++i) {
        if (static_cast<long long>(i) < o.temps) {
            out.f32(random.coordinate(400));
            out.f32(random.coordinate(300));
        } else {
            out.fill(0, temp_point_size);
        }
    }
}

void write_line_records(Output& out, long long count, Random& random) {
    for (long long k = 0; k < count; ++k) {
        std::uint8_t record[line_record_size];
        float x1 = random.coordinate(800), y1 = random.coordinate(600);
        float x2 = x1 + random.coordinate(100), y2 = y1 + random.coordinate(100);
        std::memcpy(record + 0, &x1, 4);
        std::memcpy(record + 4, &y1, 4);
        std::memcpy(record + 8, &x2, 4);
        std::memcpy(record + 12, &y2, 4);
        std::uint64_t r = random.next();
        record[16] = static_cast<std::uint8_t>(1 + r % 9);          // line type
        record[17] = colour_code(random, k);                         // colour
        record[18] = static_cast<std::uint8_t>((r >> 8) % 16);       // layer
        record[19] = static_cast<std::uint8_t>((r >> 16) % 16);      // layer group
        record[20] = static_cast<std::uint8_t>((r >> 24) % 4);       // flags
        record[21] = 0;
        out.bytes(record, sizeof record);
    }
}

// An angle in degrees as a 32-bit value of 1/65536 degree: whole degrees in
// the high 16 bits.
std::uint32_t fixed_degrees(double degrees) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::lround(degrees * 65536.0)));
}

// Bytes 26 to 31 of an arc record: line type, colour, layer, layer group,
// flags and a zero, the same in both arc layouts.
void arc_record_tail(std::uint8_t* record, std::uint64_t r, Random& random, long long k) {
    record[26] = static_cast<std::uint8_t>(1 + (r >> 8) % 9);   // line type
    record[27] = colour_code(random, k);                         // colour
    record[28] = static_cast<std::uint8_t>((r >> 16) % 16);      // layer
    record[29] = static_cast<std::uint8_t>((r >> 24) % 16);      // layer group
    record[30] = static_cast<std::uint8_t>((r >> 32) % 4);       // flags
    record[31] = 0;
}

// Arc records as drawings hold them: centre and radius as floats, the
// flatness as 16 bits in ten-thousandths at 12, the start angle, end angle
// and tilt as fixed-point degrees at 14, 18 and 22. A start equal to the end
// is a whole circle or ellipse.
void write_arc_records_in_degrees(Output& out, long long count, Random& random) {
    for (long long k = 0; k < count; ++k) {
        std::uint8_t record[arc_record_size];
        std::uint64_t r = random.next();
        unsigned kind = static_cast<unsigned>(r % 4);  // 0 circle, 1 arc, 2 ellipse, 3 elliptic arc
        float cx = random.coordinate(800), cy = random.coordinate(600);
        float radius = 1.0F + static_cast<float>(random.below(400)) * 0.25F;
        std::uint16_t flatness = kind >= 2 ? static_cast<std::uint16_t>(2500 + 2500 * random.below(3)) : 10000;
        // Quarter degrees on arcs, so that the fractions are exercised too.
        double start = kind % 2 == 1 ? random.below(360 * 4) * 0.25 : 0.0;
        double end = kind % 2 == 1 ? start + (1 + random.below(359 * 4)) * 0.25 : start;
        if (end >= 360.0) end -= 360.0;
        double tilt = kind >= 2 ? static_cast<double>(random.below(180)) - 90.0 : 0.0;
        std::uint32_t fixed[3] = {fixed_degrees(start), fixed_degrees(end), fixed_degrees(tilt)};
        std::memcpy(record + 0, &cx, 4);
        std::memcpy(record + 4, &cy, 4);
        std::memcpy(record + 8, &radius, 4);
        record[12] = static_cast<std::uint8_t>(flatness);
        record[13] = static_cast<std::uint8_t>(flatness >> 8);
        for (int i = 0; i < 3; ++i)
            for (int b = 0; b < 4; ++b) record[14 + 4 * i + b] = static_cast<std::uint8_t>(fixed[i] >> (8 * b));
        arc_record_tail(record, r, random, k);
        out.bytes(record, sizeof record);
    }
}

void write_arc_records(Output& out, const Options& o, Random& random) {
    if (o.arcs_in_degrees) return write_arc_records_in_degrees(out, o.arcs, random);
    constexpr float pi = 3.14159265F;
    const long long count = o.arcs;
    for (long long k = 0; k < count; ++k) {
        std::uint8_t record[arc_record_size];
        std::uint64_t r = random.next();
        unsigned kind = static_cast<unsigned>(r % 3);  // 0 circle, 1 arc, 2 ellipse
        float cx = random.coordinate(800), cy = random.coordinate(600);
        float radius = 1.0F + static_cast<float>(random.below(4000)) * 0.25F;
        float start = kind == 0 ? 0.0F : static_cast<float>(random.below(360)) * pi / 180.0F;
        float sweep = kind == 1 ? static_cast<float>(1 + random.below(359)) * pi / 180.0F : 2.0F * pi;
        float flatness = kind == 2 ? 0.25F + static_cast<float>(random.below(3)) * 0.25F : 1.0F;
        std::memcpy(record + 0, &cx, 4);
        std::memcpy(record + 4, &cy, 4);
        std::memcpy(record + 8, &radius, 4);
        std::memcpy(record + 12, &start, 4);
        std::memcpy(record + 16, &sweep, 4);
        std::memcpy(record + 20, &flatness, 4);
        record[24] = static_cast<std::uint8_t>(kind);
        record[25] = 0;
        arc_record_tail(record, r, random, k);
        out.bytes(record, sizeof record);
    }
}

// Texts of a drawing, in Shift JIS: plan, dimension, grid line, first floor.
const std::string_view pool_texts[] = {
    "\x95\xbd\x96\xca\x90\x7d",  // plan
    "\x90\xa1\x96\x40",          // dimensions
    "\x92\xca\x82\xe8\x90\x63",  // grid line
    "\x82\x50\x8a\x4b",          // first floor
    "X1-X2 3600",
    "S=1/100",
};

void write_texts_and_pool(Output& out, long long count, Random& random) {
    std::string pool;
    for (long long k = 0; k < count; ++k) {
        std::string_view s = pool_texts[static_cast<std::size_t>(k) % std::size(pool_texts)];
        std::size_t before = out.written();
        out.f32(random.coordinate(800));
        out.f32(random.coordinate(600));
        out.f32(2.5F);                                      // width of a character
        out.f32(3.0F);                                      // height
        out.f32(0.0F);                                      // angle
        out.byte(colour_code(random, k));                   // colour
        out.byte(static_cast<std::uint8_t>(random.below(16)));  // layer
        out.u16(static_cast<std::uint16_t>(s.size()));      // bytes in the pool
        if (out.written() - before != text_record_size) Output::fail("text record size");
        pool += s;
    }
    out.u32(static_cast<std::uint32_t>(pool.size()));
    out.bytes(pool);
}

void write_points(Output& out, long long count, Random& random) {
    for (long long k = 0; k < count; ++k) {
        std::size_t before = out.written();
        out.f32(random.coordinate(800));
        out.f32(random.coordinate(600));
        out.byte(colour_code(random, k));
        out.byte(static_cast<std::uint8_t>(random.below(16)));
        out.byte(static_cast<std::uint8_t>(random.below(16)));
        out.byte(0);
        if (out.written() - before != point_record_size) Output::fail("point record size");
    }
}

void write_layer_names(Output& out) {
    std::size_t start = out.written();
    for (int group = 0; group < 16; ++group) {
        for (int layer = 0; layer < 16; ++layer) {
            char name[9] = {};
            std::snprintf(name, sizeof name, "%X-%X", group, layer);
            out.bytes(name, sizeof name);
        }
    }
    if (out.written() - start != names_block_size) Output::fail("names block size");
}

void write_short_header(Output& out, const Options& o, long long lines, long long arcs) {
    std::string item(kept_before_counts, ' ');
    std::memcpy(item.data(), "jw_cad", 6);
    std::size_t room = kept_before_counts - 8;
    std::string name = o.name.substr(0, room);
    std::memcpy(item.data() + 8, name.data(), name.size());
    if (o.short_name) item.resize(8 + name.size());  // too few bytes before the counts
    if (o.long_name) item += name_overrun;
    out.bytes(item);
    out.bytes(std::to_string(lines) + "," + std::to_string(arcs) + "\r\n");
    out.pad_to(records_offset_int, 0);
}

void usage() {
    std::fputs(
        "usage: make_drawing [options] -o FILE\n"
        "  --variant V         . (16-bit scales, default), f (float scales) or short\n"
        "  --lines N           line records (default 40)\n"
        "  --arcs N            arc records: circles, arcs, ellipses (default 20)\n"
        "  --texts N           text records (default 4)\n"
        "  --points N          point records (default 4)\n"
        "  --temps N           temporary points, at most 150 (default 2)\n"
        "  --seed N            random seed (default 1)\n"
        "  --name TEXT         the drawing's name (default SAMPLE)\n"
        "  --declared-lines N  line count written in the count line\n"
        "  --declared-arcs N   arc count written in the count line\n"
        "  --misfit KIND       short-name: NULs pad the name, item 1 keeps too few bytes\n"
        "                      long-name: the name runs 24 bytes past byte 135\n"
        "                      excess-counts: the count line states 3 lines and 2 arcs\n"
        "                      more than the records written\n"
        "  --arc-angles        arc records with the flatness in ten-thousandths at 12\n"
        "                      and the angles in 1/65536 degree at 14, 18 and 22\n"
        "                      (default: start, sweep and flatness as floats)\n"
        "  -o, --output FILE   where to write\n",
        stderr);
}

long long parse_count(const char* text, const char* option) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0) {
        std::fprintf(stderr, "make_drawing: bad value for %s: %s\n", option, text);
        std::exit(2);
    }
    return v;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "make_drawing: %s needs a value\n", argv[i]);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--variant") {
            std::string_view v = value();
            if (v == ".")
                o.variant = Variant::integer_scales;
            else if (v == "f")
                o.variant = Variant::float_scales;
            else if (v == "short")
                o.variant = Variant::short_header;
            else {
                usage();
                std::exit(2);
            }
        } else if (arg == "--lines") {
            o.lines = parse_count(value(), "--lines");
        } else if (arg == "--arcs") {
            o.arcs = parse_count(value(), "--arcs");
        } else if (arg == "--texts") {
            o.texts = parse_count(value(), "--texts");
        } else if (arg == "--points") {
            o.points = parse_count(value(), "--points");
        } else if (arg == "--temps") {
            o.temps = parse_count(value(), "--temps");
        } else if (arg == "--seed") {
            o.seed = static_cast<std::uint64_t>(parse_count(value(), "--seed"));
        } else if (arg == "--name") {
            o.name = value();
        } else if (arg == "--declared-lines") {
            o.declared_lines = parse_count(value(), "--declared-lines");
        } else if (arg == "--declared-arcs") {
            o.declared_arcs = parse_count(value(), "--declared-arcs");
        } else if (arg == "--misfit") {
            std::string_view v = value();
            if (v == "short-name")
                o.short_name = true;
            else if (v == "long-name")
                o.long_name = true;
            else if (v == "excess-counts")
                o.excess_counts = true;
            else {
                usage();
                std::exit(2);
            }
        } else if (arg == "--arc-angles") {
            o.arcs_in_degrees = true;
        } else if (arg == "-o" || arg == "--output") {
            o.output = value();
        } else if (arg == "-h" || arg == "--help") {
            usage();
            std::exit(0);
        } else {
            usage();
            std::exit(2);
        }
    }
    if (o.output.empty()) {
        usage();
        std::exit(2);
    }
    if (o.temps > static_cast<long long>(temp_point_slots)) Output::fail("at most 150 temporary points");
    for (unsigned char c : o.name) {
        if (breaks_item(c)) Output::fail("the name may not hold a comma, CR, LF, NUL, 0x1A or double quote");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parse_options(argc, argv);
    Random random{o.seed * 0x2545F4914F6CDD1DULL + 7};

    long long lines = o.declared_lines >= 0 ? o.declared_lines : o.lines + (o.excess_counts ? 3 : 0);
    long long arcs = o.declared_arcs >= 0 ? o.declared_arcs : o.arcs + (o.excess_counts ? 2 : 0);

    Output out(o.output);
    if (o.variant == Variant::short_header) {
        write_short_header(out, o, lines, arcs);
        write_line_records(out, o.lines, random);
        write_arc_records(out, o, random);
    } else {
        write_first_line(out, o);
        write_count_line(out, o, lines, arcs);
        write_memo_lines(out, o);
        write_settings(out, o, random);
        std::size_t records =
            o.variant == Variant::float_scales ? records_offset_float : records_offset_int;
        if (out.written() != records) Output::fail("settings region has the wrong size");
        write_line_records(out, o.lines, random);
        write_arc_records(out, o, random);
        write_texts_and_pool(out, o.texts, random);
        write_points(out, o.points, random);
        write_layer_names(out);
    }
    out.finish();
    return 0;
}
