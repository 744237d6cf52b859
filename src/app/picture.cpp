#include "app/picture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "drawing/conversion_journal.h"
#include "system/items.h"
#include "system/run_error.h"

namespace jw {

namespace {

// ---------------------------------------------------------------------------
// Host failures, sorted into the error numbers the file layer gives the same
// failures: the open of an existing file for reading, the creation of a new
// file, and a transfer.
// ---------------------------------------------------------------------------
int open_for_reading_error(int code) {
    switch (code) {
        case ENOENT: return 53;
        case ENOTDIR: case ELOOP: return 76;
        case EACCES: case EPERM: case EISDIR: return 75;
        case EROFS: case ETXTBSY: case EBUSY: case EAGAIN: return 70;
        case EIO: return 57;
        default: return 53;
    }
}

int create_error(int code) {
    switch (code) {
        case ENOENT: case ENOTDIR: case ELOOP: return 76;
        case EACCES: case EPERM: case EISDIR: return 75;
        case EROFS: case ETXTBSY: case EBUSY: case EAGAIN: return 70;
        case ENOSPC: case EDQUOT: case EMLINK: return 67;
        case EIO: return 57;
        default: return 75;
    }
}

int transfer_error(int code) {
    switch (code) {
        case ENOSPC: case EDQUOT: case EFBIG: return 61;
        case EIO: return 57;
        case EROFS: return 70;
        default: return 75;
    }
}

struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// ---------------------------------------------------------------------------
// The drawing's bytes, read on demand from its start with pread: the header
// items, the raw start and the records are all that is read.
// ---------------------------------------------------------------------------
struct DrawingBytes {
    int fd = -1;
    std::int64_t length = 0;
    std::vector<unsigned char> bytes;   // the first bytes.size() bytes of the file

    // Makes the first n bytes (at most the file's length) present.
    void need(std::int64_t n) {
        n = std::min(n, length);
        if (n <= static_cast<std::int64_t>(bytes.size())) return;
        std::size_t have = bytes.size();
        bytes.resize(static_cast<std::size_t>(n));
        while (have < bytes.size()) {
            const ssize_t got = ::pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) raise_error(transfer_error(errno));
            if (got == 0) {   // the file was cut short while it was read
                bytes.resize(have);
                length = static_cast<std::int64_t>(have);
                return;
            }
            have += static_cast<std::size_t>(got);
        }
    }
};

// The drawing's start as the byte source of the file items: a disk file,
// whose data ends at the end mark 0x1A.
struct DrawingItemSource final : ByteSource {
    explicit DrawingItemSource(DrawingBytes& d) : drawing(d) {}
    int read_char() override {
        if (ended) return end_of_data;
        if (next >= drawing.bytes.size()) drawing.need(static_cast<std::int64_t>(next) + 4096);
        if (next >= drawing.bytes.size() || drawing.bytes[next] == 0x1A) {
            ended = true;
            return end_of_data;
        }
        return drawing.bytes[next++];
    }
    void unread_char() override {
        if (next > 0) --next;
    }
    bool is_disk_file() const override { return true; }
    DrawingBytes& drawing;
    std::size_t next = 0;
    bool ended = false;
};

std::uint32_t u32_at(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
float f32_at(const unsigned char* p) { return std::bit_cast<float>(u32_at(p)); }
std::uint16_t u16_at(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// An angle of a circle record: a 32-bit value whose high 16 bits are the
// whole degrees. Readers of the format agree on those and differ on the low
// 16 bits; here the value is read as one signed 32-bit number of 1/65536
// degree, so the low half is the fraction of a degree.
double angle_at(const unsigned char* p) {
    return static_cast<double>(static_cast<std::int32_t>(u32_at(p))) / 65536.0;
}

// Entry 0..5 for codes 1..6, 6 for every other byte.
std::size_t code_entry(unsigned char code) { return code >= 1 && code <= 6 ? code - 1U : 6U; }

// ---------------------------------------------------------------------------
// Geometry, in paper coordinates (x to the right, y upwards).
// ---------------------------------------------------------------------------
struct Line {
    double x1, y1, x2, y2;
};

struct Point {
    double x, y;
};

struct Arc {
    double cx, cy, a, b;     // centre, the two half axes
    double tilt;             // radians, counter-clockwise
    double cos_tilt, sin_tilt;
    double start, sweep;     // radians, counter-clockwise from start
    bool whole;
    Point from, to;          // where the path starts, and where it goes (half way round when whole)
    Point at(double t) const {
        const double c = std::cos(t), s = std::sin(t);
        return {cx + a * c * cos_tilt - b * s * sin_tilt, cy + a * c * sin_tilt + b * s * cos_tilt};
    }
};

constexpr double pi = 3.14159265358979323846;
constexpr double degree = pi / 180.0;

struct Extent {
    double min_x = std::numeric_limits<double>::infinity(), min_y = min_x;
    double max_x = -min_x, max_y = -min_x;
    void add(double x, double y) {
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    bool empty() const { return !(min_x <= max_x); }
};

// True when t (radians) lies on the arc from start through sweep.
bool on_arc(const Arc& arc, double t) {
    if (arc.whole) return true;
    double d = std::fmod(t - arc.start, 2 * pi);
    if (d < 0) d += 2 * pi;
    return d <= arc.sweep;
}

// The arc's end points and the points where it reaches furthest along x
// and along y, as far as they lie on it.
void add_arc(Extent& extent, const Arc& arc) {
    // Whole circles, and whole ellipses that are not tilted, at once.
    if (arc.whole && (arc.a == arc.b || arc.sin_tilt == 0)) {
        const double half_height = arc.a == arc.b ? arc.a : arc.b;
        extent.add(arc.cx - arc.a, arc.cy - half_height);
        extent.add(arc.cx + arc.a, arc.cy + half_height);
        return;
    }
    double tx = 0, ty = pi / 2;
    if (arc.sin_tilt != 0) {
        tx = std::atan2(-arc.b * arc.sin_tilt, arc.a * arc.cos_tilt);
        ty = std::atan2(arc.b * arc.cos_tilt, arc.a * arc.sin_tilt);
    }
    for (double t : {tx, tx + pi, ty, ty + pi})
        if (on_arc(arc, t)) {
            const Point p = arc.at(t);
            extent.add(p.x, p.y);
        }
    if (!arc.whole) {
        extent.add(arc.from.x, arc.from.y);
        extent.add(arc.to.x, arc.to.y);
    }
}

bool finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// One record as it is drawn: its code before and after the table. A record
// with a value that is no finite number has no shape.
struct Shape {
    bool drawn = false;
    unsigned char before = 0;
    unsigned char after = 0;
};

struct Records {
    std::vector<Line> lines;
    std::vector<Arc> arcs;
    std::vector<Shape> line_shapes;
    std::vector<Shape> arc_shapes;
    Extent extent;
};

unsigned char converted(unsigned char code, const ConversionTable* table) {
    if (table == nullptr || code < 1 || code > 6) return code;
    const Text& target = table->target[code - 1U];
    return target.empty() ? code : static_cast<unsigned char>(target[0]);
}

Records read_records(DrawingBytes& drawing, const DrawingHeader& header, const ConversionTable* table) {
    const std::int64_t line_count = visit_count(header.line_count);
    const std::int64_t circle_count = visit_count(header.circle_count);
    if (const auto last = last_colour_position(header)) drawing.need(*last);
    Records records;
    records.lines.resize(static_cast<std::size_t>(line_count));
    records.line_shapes.resize(static_cast<std::size_t>(line_count));
    records.arcs.resize(static_cast<std::size_t>(circle_count));
    records.arc_shapes.resize(static_cast<std::size_t>(circle_count));
    const auto at = [&](std::int64_t colour_position, std::int64_t colour_offset) -> const unsigned char* {
        // A record's first byte, 0-based, from the 1-based position of its colour code.
        const std::int64_t first = colour_position - colour_offset;
        // The file was cut short while it was read.
        if (colour_position > static_cast<std::int64_t>(drawing.bytes.size())) raise_error(57);
        return drawing.bytes.data() + first;
    };
    for (std::int64_t k = 0; k < line_count; ++k) {
        const unsigned char* r = at(line_colour_position(header, k + 1), line_colour_offset);
        Line& line = records.lines[static_cast<std::size_t>(k)];
        line = {f32_at(r), f32_at(r + 4), f32_at(r + 8), f32_at(r + 12)};
        Shape& shape = records.line_shapes[static_cast<std::size_t>(k)];
        shape.before = r[line_colour_offset - 1];
        shape.after = converted(shape.before, table);
        shape.drawn = finite({line.x1, line.y1, line.x2, line.y2});
        if (shape.drawn) {
            records.extent.add(line.x1, line.y1);
            records.extent.add(line.x2, line.y2);
        }
    }
    for (std::int64_t k = 0; k < circle_count; ++k) {
        const unsigned char* r = at(circle_colour_position(header, k + 1), circle_colour_offset);
        Arc& arc = records.arcs[static_cast<std::size_t>(k)];
        const double radius = std::fabs(static_cast<double>(f32_at(r + 8)));
        const std::uint32_t start = u32_at(r + 14), end = u32_at(r + 18);
        arc.cx = f32_at(r);
        arc.cy = f32_at(r + 4);
        arc.a = radius;
        arc.b = radius * u16_at(r + 12) / 10000.0;
        arc.tilt = angle_at(r + 22) * degree;
        arc.start = angle_at(r + 14) * degree;
        double sweep = std::fmod(angle_at(r + 18) - angle_at(r + 14), 360.0);
        if (sweep < 0) sweep += 360.0;
        arc.sweep = sweep * degree;
        arc.whole = start == end || sweep == 0.0;
        arc.cos_tilt = arc.tilt == 0 ? 1.0 : std::cos(arc.tilt);
        arc.sin_tilt = arc.tilt == 0 ? 0.0 : std::sin(arc.tilt);
        if (!(arc.whole && arc.a == arc.b)) {   // a circle is drawn from its centre
            arc.from = arc.at(arc.start);
            arc.to = arc.at(arc.start + (arc.whole ? pi : arc.sweep));
        }
        Shape& shape = records.arc_shapes[static_cast<std::size_t>(k)];
        shape.before = r[circle_colour_offset - 1];
        shape.after = converted(shape.before, table);
        shape.drawn = finite({arc.cx, arc.cy, arc.a, arc.b});
        if (shape.drawn) add_arc(records.extent, arc);
    }
    return records;
}

// ---------------------------------------------------------------------------
// The picture.
// ---------------------------------------------------------------------------

// The eight colours of the screen, and grey for bytes that are no colour code.
constexpr const char* hue_value[8] = {"#000000", "#0000ff", "#00ff00", "#00ffff",
                                      "#ff0000", "#ff00ff", "#ffff00", "#ffffff"};
constexpr const char* hue_name[8] = {"black", "blue", "green", "cyan", "red", "magenta", "yellow", "white"};
constexpr const char* grey = "#808080";

// The hue a display colour shows in: reverse video and blinking mean
// nothing in a picture, so 8 to 31 show as their colour 0 to 7.
int hue_of(Number display_colour) {
    const int colour = round_to_integer(display_colour);
    if (colour < 0 || colour > 31) raise_error(5);
    return colour % 8;
}

constexpr double drawing_side = 800;   // the longer side of a panel's drawing
constexpr double margin = 16;
constexpr double least_panel_width = 300;
constexpr double title_height = 30;
constexpr double legend_row = 18;
constexpr double thin_stroke = 1;
constexpr double heavy_stroke = 2.5;

// Paper coordinates to picture coordinates: proportions kept, y flipped.
struct Transform {
    double scale = 1, left = 0, top = 0, min_x = 0, max_y = 0;
    double x(double paper_x) const { return left + (paper_x - min_x) * scale; }
    double y(double paper_y) const { return top + (max_y - paper_y) * scale; }
};

// The picture's text: written into a buffer that goes to the file each time
// it holds a mebibyte, or, without a file, grows.
class SvgText {
public:
    SvgText() = default;
    explicit SvgText(int fd) : fd_(fd) { out_.resize(buffer_size); }
    template <std::size_t N>
    SvgText& operator<<(const char (&s)[N]) {
        std::memcpy(room(N - 1), s, N - 1);
        used_ += N - 1;
        return *this;
    }
    SvgText& operator<<(const std::string& s) { return put(s.data(), s.size()); }
    SvgText& operator<<(std::int64_t v) {
        used_ = static_cast<std::size_t>(std::to_chars(room(24), out_.data() + used_ + 24, v).ptr - out_.data());
        return *this;
    }
    SvgText& put(const char* s) { return put(s, std::strlen(s)); }
    SvgText& put(const char* s, std::size_t n) {
        std::memcpy(room(n), s, n);
        used_ += n;
        return *this;
    }
    // Writes what the buffer holds to the file.
    void flush() {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t n = ::write(fd_, out_.data() + done, used_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) raise_error(transfer_error(errno));
            done += static_cast<std::size_t>(n);
        }
        used_ = 0;
    }
    std::string take() {
        out_.resize(used_);
        used_ = 0;
        return std::move(out_);
    }
    // A picture coordinate to a tenth of a unit, without a trailing ".0".
    SvgText& number(double v) {
        const double scaled = v * 10.0;
        if (!(std::fabs(scaled) < 1e15)) return *this << "0";
        // Halves away from zero.
        auto tenths = static_cast<std::int64_t>(scaled + (scaled < 0 ? -0.5 : 0.5));
        char* const begin = room(24);
        char* p = begin;
        if (tenths < 0) {
            *p++ = '-';
            tenths = -tenths;
        }
        p = std::to_chars(p, begin + 24, tenths / 10).ptr;
        if (tenths % 10 != 0) {
            *p++ = '.';
            *p++ = static_cast<char>('0' + tenths % 10);
        }
        used_ += static_cast<std::size_t>(p - begin);
        return *this;
    }

private:
    static constexpr std::size_t buffer_size = std::size_t{1} << 20;
    char* room(std::size_t n) {
        if (used_ + n > out_.size()) {
            if (fd_ >= 0 && n <= buffer_size)
                flush();
            else
                out_.resize(std::max(2 * out_.size(), used_ + n + 4096));
        }
        return out_.data() + used_;
    }
    int fd_ = -1;
    std::string out_;
    std::size_t used_ = 0;
};

// Bytes of a name as XML text: UTF-8 kept, anything else and the markup
// characters replaced.
std::string xml_text(const std::string& s) {
    std::string r;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool valid = n > 0 && i + n <= s.size() && (n == 1 || c >= 0xC2);
        for (std::size_t j = 1; valid && j < n; ++j) valid = (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80;
        if (!valid) {
            r += '?';
            ++i;
            continue;
        }
        if (c == '&') r += "&amp;";
        else if (c == '<') r += "&lt;";
        else if (c == '>') r += "&gt;";
        else if (c < 0x20 || c == 0x7F) r += '?';
        else r.append(s, i, n);
        i += n;
    }
    return r;
}

void write_line(SvgText& svg, const Transform& t, const Line& line) {
    svg << "<path d=\"M";
    svg.number(t.x(line.x1)) << " ";
    svg.number(t.y(line.y1)) << " ";
    svg.number(t.x(line.x2)) << " ";
    svg.number(t.y(line.y2)) << "\"/>\n";
}

// The arc as a path of elliptical arcs. Paper angles run counter-clockwise,
// and still do on the picture once y is flipped; in the picture's own
// coordinates, whose y grows downwards, that is the negative sweep, and the
// tilt turns the other way.
void write_arc(SvgText& svg, const Transform& t, const Arc& arc) {
    const double rx = arc.a * t.scale, ry = arc.b * t.scale;
    if (arc.whole && arc.a == arc.b) {
        svg << "<circle cx=\"";
        svg.number(t.x(arc.cx)) << "\" cy=\"";
        svg.number(t.y(arc.cy)) << "\" r=\"";
        svg.number(rx) << "\"/>\n";
        return;
    }
    const auto radii = [&] {
        svg << " A";
        svg.number(rx) << " ";
        svg.number(ry) << " ";
        svg.number(-arc.tilt / degree) << " ";
    };
    const auto point = [&](Point p) {
        svg.number(t.x(p.x)) << " ";
        svg.number(t.y(p.y));
    };
    svg << "<path d=\"M";
    point(arc.from);
    if (arc.whole) {
        radii();
        svg << "1 0 ";
        point(arc.to);
        radii();
        svg << "1 0 ";
        point(arc.from);
    } else {
        radii();
        if (arc.sweep > pi)
            svg << "1 0 ";
        else
            svg << "0 0 ";
        point(arc.to);
    }
    svg << "\"/>\n";
}

const char* colour_of_entry(std::size_t entry, const std::array<int, 6>& hues) {
    return entry < 6 ? hue_value[hues[entry]] : grey;
}

struct Panel {
    const char* title;
    bool after;
    double left;
};

void write_panel(SvgText& svg, const Records& records, const Transform& t, const Panel& panel,
                 const std::array<int, 6>& hues) {
    // The records grouped by the code they are drawn in, and in the after
    // panel by whether the table changes them: one stroke for each group,
    // each group in record order, lines before circles.
    constexpr std::size_t groups = 14;   // 7 codes, thin and heavy
    const auto group_of = [&](const Shape& s) {
        const std::size_t entry = code_entry(panel.after ? s.after : s.before);
        return panel.after && s.after != s.before ? entry + 7 : entry;
    };
    const std::size_t line_count = records.lines.size();
    std::array<std::size_t, groups + 1> first{};
    for (const Shape& s : records.line_shapes)
        if (s.drawn) ++first[group_of(s) + 1];
    for (const Shape& s : records.arc_shapes)
        if (s.drawn) ++first[group_of(s) + 1];
    for (std::size_t g = 1; g <= groups; ++g) first[g] += first[g - 1];
    std::vector<std::size_t> order(first[groups]);   // lines 0.., then arcs from line_count
    std::array<std::size_t, groups> next{};
    std::copy(first.begin(), first.end() - 1, next.begin());
    for (std::size_t k = 0; k < line_count; ++k)
        if (records.line_shapes[k].drawn) order[next[group_of(records.line_shapes[k])]++] = k;
    for (std::size_t k = 0; k < records.arcs.size(); ++k)
        if (records.arc_shapes[k].drawn) order[next[group_of(records.arc_shapes[k])]++] = line_count + k;
    // Grey first, so that the six colours lie over it; the heavy groups last.
    for (const std::size_t g : {6, 0, 1, 2, 3, 4, 5, 13, 7, 8, 9, 10, 11, 12}) {
        if (first[g] == first[g + 1]) continue;
        svg << "<g stroke=\"";
        svg.put(colour_of_entry(g % 7, hues)) << "\"";
        if (g >= 7) {
            svg << " stroke-width=\"";
            svg.number(heavy_stroke) << "\"";
        }
        svg << ">\n";
        for (std::size_t i = first[g]; i < first[g + 1]; ++i) {
            const std::size_t k = order[i];
            if (k < line_count)
                write_line(svg, t, records.lines[k]);
            else
                write_arc(svg, t, records.arcs[k - line_count]);
        }
        svg << "</g>\n";
    }
}

CodeCounts count_codes(const Records& records, bool after) {
    CodeCounts counts;
    for (const Shape& s : records.line_shapes) ++counts.lines[code_entry(after ? s.after : s.before)];
    for (const Shape& s : records.arc_shapes) ++counts.circles[code_entry(after ? s.after : s.before)];
    return counts;
}

void write_legend(SvgText& svg, const CodeCounts& counts, double left, double top, const std::array<int, 6>& hues,
                  std::int64_t changed_lines, std::int64_t changed_circles, bool after) {
    const auto row = [&](int i, const std::string& colour, double width, const std::string& label) {
        const double y = top + legend_row * (i + 0.5);
        svg << "<path stroke=\"" << colour << "\" stroke-width=\"";
        svg.number(width) << "\" d=\"M";
        svg.number(left + margin) << " ";
        svg.number(y) << " ";
        svg.number(left + margin + 24) << " ";
        svg.number(y) << "\"/>\n<text x=\"";
        svg.number(left + margin + 32) << "\" y=\"";
        svg.number(y + 4.5) << "\">" << label << "</text>\n";
    };
    const auto held = [](std::int64_t lines, std::int64_t circles) {
        SvgText s;
        s << lines << (lines == 1 ? " line, " : " lines, ") << circles << (circles == 1 ? " circle" : " circles");
        return s.take();
    };
    for (std::size_t entry = 0; entry < 7; ++entry) {
        std::string label = entry < 6 ? std::to_string(entry + 1) + " " + hue_name[hues[entry]] : "other codes";
        row(static_cast<int>(entry), colour_of_entry(entry, hues), thin_stroke,
            label + ": " + held(counts.lines[entry], counts.circles[entry]));
    }
    if (after) row(7, "#ffffff", heavy_stroke, "changed: " + held(changed_lines, changed_circles));
}

std::string table_text(const ConversionTable& table) {
    std::string text;
    for (unsigned char code = 1; code <= 6; ++code) {
        const unsigned char target = converted(code, &table);
        if (target == code) continue;
        text += (text.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(target);
    }
    return text.empty() ? "no change" : text;
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void write_svg(SvgText& svg, const Records& records, const std::string& name, const std::array<int, 6>& hues,
               const ConversionTable* table, PictureSummary& summary) {
    Extent extent = records.extent;
    if (extent.empty()) extent.add(0, 0);
    const double width = extent.max_x - extent.min_x, height = extent.max_y - extent.min_y;
    const double longer = std::max(width, height);
    Transform t;
    t.scale = longer > 0 && std::isfinite(drawing_side / longer) ? drawing_side / longer : 1.0;
    t.min_x = extent.min_x;
    t.max_y = extent.max_y;
    const double drawing_width = width * t.scale, drawing_height = height * t.scale;
    const double panel_width = std::max(drawing_width + 2 * margin, least_panel_width);
    const double panel_height = drawing_height + 2 * margin;
    const int panels = table ? 2 : 1;
    const double legend_top = title_height + panel_height;
    const double total_width = panel_width * panels;
    const double total_height = legend_top + legend_row * (table ? 8 : 7) + margin;

    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
    svg.number(total_width) << "\" height=\"";
    svg.number(total_height) << "\" viewBox=\"0 0 ";
    svg.number(total_width) << " ";
    svg.number(total_height) << "\">\n";
    svg << "<title>" << xml_text(name) << "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"#000000\"/>\n";
    svg << "<g font-family=\"monospace\" font-size=\"13\" fill=\"#ffffff\">\n";
    const Panel list[2] = {{"before", false, 0}, {"after", true, panel_width}};
    for (int p = 0; p < panels; ++p) {
        const Panel& panel = list[p];
        svg << "<text x=\"";
        svg.number(panel.left + margin) << "\" y=\"20\">" << xml_text(name);
        if (table) svg << (panel.after ? " after " + table_text(*table) : std::string(" before"));
        svg << "</text>\n";
    }
    svg << "</g>\n";
    for (int p = 0; p < panels; ++p) {
        const Panel& panel = list[p];
        Transform pt = t;
        pt.left = panel.left + (panel_width - drawing_width) / 2;
        pt.top = title_height + margin;
        svg << "<g class=\"" << panel.title << "\" fill=\"none\" stroke-width=\"";
        svg.number(thin_stroke) << "\" stroke-linecap=\"round\">\n";
        write_panel(svg, records, pt, panel, hues);
        svg << "</g>\n";
    }
    summary.before = count_codes(records, false);
    summary.after = count_codes(records, true);
    for (const Shape& s : records.line_shapes) summary.changed_lines += s.after != s.before;
    for (const Shape& s : records.arc_shapes) summary.changed_circles += s.after != s.before;
    svg << "<g class=\"legend\" font-family=\"monospace\" font-size=\"13\" fill=\"#ffffff\">\n";
    for (int p = 0; p < panels; ++p) {
        const Panel& panel = list[p];
        write_legend(svg, panel.after ? summary.after : summary.before, panel.left, legend_top, hues,
                     summary.changed_lines, summary.changed_circles, panel.after);
    }
    svg << "</g>\n</svg>\n";
}

// A new file beside path that becomes path only once it is whole, so that a
// failure leaves no half picture and any older picture as it was. Where the
// file system allows it the file has no name until it is whole, so that a
// killed run leaves nothing behind.
class NewFile {
public:
    explicit NewFile(const std::string& path) : path_(path) {
        const std::size_t slash = path.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        temporary_ = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." + base_name(path) + "." +
                     std::to_string(::getpid()) + ".tmp";
        fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
            named_ = fd_ >= 0;
        }
        if (fd_ < 0) raise_error(create_error(errno));
    }
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (fd_ >= 0) ::close(fd_);
        if (named_) ::unlink(temporary_.c_str());
    }
    int fd() const { return fd_; }

    // Gives the whole file its name.
    void finish() {
        if (!named_) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd_);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary_.c_str(), AT_SYMLINK_FOLLOW) != 0)
                raise_error(create_error(errno));
            named_ = true;
        }
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) raise_error(transfer_error(errno));
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) raise_error(create_error(errno));
        named_ = false;
    }

private:
    std::string path_, temporary_;
    int fd_ = -1;
    bool named_ = false;
};

// Reads a whole small file by its host path.
std::string read_small_file(const std::string& path) {
    Descriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (in.fd < 0) raise_error(open_for_reading_error(errno));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) raise_error(transfer_error(errno));
    if (!S_ISREG(st.st_mode)) raise_error(75);
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) raise_error(transfer_error(errno));
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > 65536) raise_error(75);
    }
}

struct TextSource final : ByteSource {
    explicit TextSource(const std::string& t) : text(t) {}
    int read_char() override {
        if (next >= text.size() || text[next] == 0x1A) return end_of_data;
        return static_cast<unsigned char>(text[next++]);
    }
    void unread_char() override {
        if (next > 0) --next;
    }
    bool is_disk_file() const override { return true; }
    const std::string& text;
    std::size_t next = 0;
};

}  // namespace

DisplayColourTable example_display_colours() {
    DisplayColourTable table;
    table.colour = {5, 2, 3, 4, 6, 7};
    return table;
}

DisplayColourTable read_picture_colours(const std::string& path) {
    const std::string text = read_small_file(path);
    TextSource source(text);
    DisplayColourTable table;
    for (Number& entry : table.colour) {
        entry = read_number_item(source);
        hue_of(entry);
    }
    return table;
}

DisplayColourTable default_picture_colours() {
    try {
        return read_picture_colours("COLOR.DAT");
    } catch (const RunError&) {
        return example_display_colours();
    }
}

std::string picture_path(const std::string& dir, const std::string& drawing_path) {
    std::string name = base_name(drawing_path);
    if (name.size() > 4) {
        std::string extension = name.substr(name.size() - 4);
        std::transform(extension.begin(), extension.end(), extension.begin(),
                       [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        if (extension == ".jwc") name.resize(name.size() - 4);
    }
    if (dir.empty()) return name + ".svg";
    return dir + (dir.back() == '/' ? "" : "/") + name + ".svg";
}

PictureSummary write_picture(const std::string& drawing_path, const std::string& svg_path,
                             const DisplayColourTable& colours, const ConversionTable* table) {
    std::array<int, 6> hues{};
    for (std::size_t i = 0; i < 6; ++i) hues[i] = hue_of(colours.colour[i]);

    Descriptor in(::open(drawing_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (in.fd < 0) raise_error(open_for_reading_error(errno));
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) raise_error(transfer_error(errno));
    if (!S_ISREG(st.st_mode)) raise_error(75);
    DrawingBytes drawing;
    drawing.fd = in.fd;
    drawing.length = st.st_size;

    PictureSummary summary;
    // Half converted by a pass that was stopped: neither before nor after.
    if (conversion_interrupted(drawing_path)) {
        summary.refusal = Refusal::interrupted;
        return summary;
    }
    DrawingItemSource source(drawing);
    const Text item1 = read_text_item(source);
    const Number item2 = read_number_item(source);
    summary.header = header_from_items(item1, item2);
    if (!texts_equal(summary.header.tag, "jw_cad")) {
        summary.refusal = Refusal::not_cad_data;
        return summary;
    }
    drawing.need(static_cast<std::int64_t>(raw_start_length));
    const std::size_t start_length = std::min(drawing.bytes.size(), raw_start_length);
    const RawStart& raw = summary.raw = inspect_raw_start(Text(drawing.bytes.begin(), drawing.bytes.begin() + static_cast<std::ptrdiff_t>(start_length)));
    if (raw.extended_header) summary.header.first_position = extended_header_size;
    summary.refusal = guard_refusal(summary.header, raw, drawing.length);
    if (summary.refusal != Refusal::none) return summary;
    const Records records = read_records(drawing, summary.header, table);
    NewFile picture(svg_path);
    SvgText svg(picture.fd());
    write_svg(svg, records, base_name(drawing_path), hues, table, summary);
    svg.flush();
    picture.finish();
    return summary;
}

}  // namespace jw
