#include "app/picture.h"

#include <dirent.h>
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

#include "drawing/selection.h"
#include "platform/host_files.h"
#include "system/files.h"
#include "system/items.h"
#include "system/run_error.h"

namespace jw {

namespace {

// ---------------------------------------------------------------------------
// Failures of the picture's own file, sorted into the error numbers the file
// layer gives the same failures: the creation of a new file and a transfer.
// ---------------------------------------------------------------------------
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

// Closes whatever a failed operation left open; a close that fails too has
// nothing to add to the failure before it.
void close_quietly(FileTable& files) {
    while (!files.open.empty()) {
        try {
            close_all_files(files);
        } catch (const RunError&) {
        }
    }
}

std::uint32_t u32_at(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
float f32_at(const unsigned char* p) { return std::bit_cast<float>(u32_at(p)); }
std::uint16_t u16_at(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Entry 0..5 for codes 1..6, 6 for every other byte.
std::size_t code_entry(unsigned char code) { return code >= 1 && code <= 6 ? code - 1U : 6U; }

// ---------------------------------------------------------------------------
// Geometry, in paper coordinates (x to the right, y upwards).
// ---------------------------------------------------------------------------
constexpr double pi = 3.14159265358979323846;
constexpr double degree = pi / 180.0;

// Angles of a circle record in their own unit, 1/65536 degree; a whole turn.
constexpr std::int64_t turn = std::int64_t{360} << 16;

struct Line {
    float x1, y1, x2, y2;
};

// A circle record as it is drawn: a circle from its centre and radius, an
// ellipse or an arc from the points where its path starts and where it goes
// (half way round for a whole ellipse) and its half axes.
struct Arc {
    enum Form : std::uint8_t { circle, whole_ellipse, small_arc, large_arc };
    double x, y;             // a circle's centre; otherwise where the path starts
    double to_x, to_y;       // where the path goes
    double a, b;             // the two half axes (a circle: a is the radius)
    double tilt_degrees;     // counter-clockwise
    Form form;
};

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

// An ellipse of half axes a and b about (cx, cy), tilted by the angle whose
// cosine and sine are given; at() is its point at the parameter angle whose
// cosine and sine are c and s.
struct Ellipse {
    double cx, cy, a, b, cos_tilt, sin_tilt;
    void at(double c, double s, double& x, double& y) const {
        x = cx + a * c * cos_tilt - b * s * sin_tilt;
        y = cy + a * c * sin_tilt + b * s * cos_tilt;
    }
};

double cross(double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; }

// The points of an arc (not a whole one) that reach furthest along x and
// along y, as far as they lie on it; its end points are added apart. The
// arc runs counter-clockwise from the parameter direction (cs, ss) to (ce,
// se), through more than half a turn when large. A direction lies on it when
// it is on the arc's side of both ends, or, for a large arc, when it does
// not lie inside the short way back.
void add_arc_extremes(Extent& extent, const Ellipse& e, double cs, double ss, double ce, double se, bool large) {
    const auto add_if_on_arc = [&](double ux, double uy, double x, double y) {
        const bool on = large ? !(cross(ce, se, ux, uy) > 0 && cross(ux, uy, cs, ss) > 0)
                              : cross(cs, ss, ux, uy) >= 0 && cross(ux, uy, ce, se) >= 0;
        if (on) extent.add(x, y);
    };
    // Furthest along x at the parameter direction (a cos tilt, -b sin tilt)
    // and its opposite, half_width from the centre; along y at (a sin tilt,
    // b cos tilt) and its opposite, half_height from it.
    const double c = e.cos_tilt, s = e.sin_tilt;
    const double half_width = std::sqrt(e.a * e.a * c * c + e.b * e.b * s * s);
    const double half_height = std::sqrt(e.a * e.a * s * s + e.b * e.b * c * c);
    const double skew = (e.a * e.a - e.b * e.b) * s * c;
    if (half_width > 0) {
        const double dy = skew / half_width;
        add_if_on_arc(e.a * c, -e.b * s, e.cx + half_width, e.cy + dy);
        add_if_on_arc(-e.a * c, e.b * s, e.cx - half_width, e.cy - dy);
    }
    if (half_height > 0) {
        const double dx = skew / half_height;
        add_if_on_arc(e.a * s, e.b * c, e.cx + dx, e.cy + half_height);
        add_if_on_arc(-e.a * s, -e.b * c, e.cx - dx, e.cy - half_height);
    }
}

bool finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

unsigned char converted(unsigned char code, const ConversionTable* table) {
    if (table == nullptr || code < 1 || code > 6) return code;
    const Text& target = table->target[code - 1U];
    return target.empty() ? code : static_cast<unsigned char>(target[0]);
}

// An angle of a circle record: a 32-bit value whose high 16 bits are the
// whole degrees. Readers of the format agree on those and differ on the low
// 16 bits; here the value is read as one signed 32-bit number of 1/65536
// degree, so the low half is the fraction of a degree.
std::int64_t angle_at(const unsigned char* p) { return static_cast<std::int32_t>(u32_at(p)); }

// The cosine and sine of an angle in 1/65536 degree: those of its whole
// degrees from a table, turned on by the fraction through short series
// (under a degree, so that the terms left out are below 1e-20): cheaper
// than the library's sincos, and as exact for a picture.
struct Turning {
    double cos, sin;
};

Turning turning(std::int64_t angle) {
    static const std::array<Turning, 360> whole_degrees = [] {
        std::array<Turning, 360> table{};
        for (std::size_t d = 0; d < 360; ++d) sincos(static_cast<double>(d) * degree, &table[d].sin, &table[d].cos);
        return table;
    }();
    std::int64_t a = angle % turn;
    if (a < 0) a += turn;
    const Turning& w = whole_degrees[static_cast<std::size_t>(a >> 16)];
    const double x = static_cast<double>(a & 0xFFFF) * (degree / 65536.0), x2 = x * x;
    const double s = x * (1 - x2 / 6 * (1 - x2 / 20 * (1 - x2 / 42)));
    const double c = 1 - x2 / 2 * (1 - x2 / 12 * (1 - x2 / 30 * (1 - x2 / 56)));
    return {w.cos * c - w.sin * s, w.sin * c + w.cos * s};
}

// A line record as it is drawn; false when a value is no finite number (no
// shape then).
bool read_line(const unsigned char* r, Line& line) {
    line = {f32_at(r), f32_at(r + 4), f32_at(r + 8), f32_at(r + 12)};
    return finite({line.x1, line.y1, line.x2, line.y2});
}

// A circle record as it is drawn, its trigonometry done once: the cosine and
// sine of its tilt when it has one, and of its start and its end; false when
// a value is no finite number. With an extent, its extent is added.
bool read_arc(const unsigned char* r, Arc& arc, Extent* extent) {
    const double radius = std::fabs(static_cast<double>(f32_at(r + 8)));
    Ellipse e{f32_at(r), f32_at(r + 4), radius, radius * u16_at(r + 12) / 10000.0, 1.0, 0.0};
    if (!finite({e.cx, e.cy, e.a, e.b})) return false;
    const std::int64_t start = angle_at(r + 14), end = angle_at(r + 18), tilt = angle_at(r + 22);
    std::int64_t sweep = (end - start) % turn;
    if (sweep < 0) sweep += turn;
    // A start equal to the end is a whole circle or ellipse; so is one that
    // goes the whole way round (0 to 360).
    const bool whole = sweep == 0;
    arc.a = e.a;
    arc.b = e.b;
    arc.tilt_degrees = static_cast<double>(tilt) / 65536.0;
    if (whole && e.a == e.b) {   // a circle is drawn from its centre
        arc.form = Arc::circle;
        arc.x = e.cx;
        arc.y = e.cy;
        if (extent) {
            extent->add(e.cx - e.a, e.cy - e.a);
            extent->add(e.cx + e.a, e.cy + e.a);
        }
        return true;
    }
    if (tilt != 0) {
        const Turning t = turning(tilt);
        e.cos_tilt = t.cos;
        e.sin_tilt = t.sin;
    }
    const Turning from = turning(start);
    const double cs = from.cos, ss = from.sin;
    e.at(cs, ss, arc.x, arc.y);
    if (whole) {
        // Half way round lies opposite the start, through the centre.
        arc.form = Arc::whole_ellipse;
        arc.to_x = 2 * e.cx - arc.x;
        arc.to_y = 2 * e.cy - arc.y;
        if (extent) {
            const double c = e.cos_tilt, s = e.sin_tilt;
            const double half_width = std::sqrt(e.a * e.a * c * c + e.b * e.b * s * s);
            const double half_height = std::sqrt(e.a * e.a * s * s + e.b * e.b * c * c);
            extent->add(e.cx - half_width, e.cy - half_height);
            extent->add(e.cx + half_width, e.cy + half_height);
        }
        return true;
    }
    const bool large = sweep > turn / 2;
    arc.form = large ? Arc::large_arc : Arc::small_arc;
    const Turning to = turning(start + sweep);
    const double ce = to.cos, se = to.sin;
    e.at(ce, se, arc.to_x, arc.to_y);
    if (extent) {
        extent->add(arc.x, arc.y);
        extent->add(arc.to_x, arc.to_y);
        add_arc_extremes(*extent, e, cs, ss, ce, se, large);
    }
    return true;
}

// The drawing's records, kept as the bytes of the drawing from the first
// record up to the last colour code the walk visits (the guard has seen
// that it lies inside the file); each shape is read from them again where
// it is written. That costs less than keeping the shapes: a record's
// trigonometry takes less time than the fresh memory that would hold its
// result. Kept beside them: which records are drawn, their extent, and the
// counts of codes.
struct Records {
    const unsigned char* bytes = nullptr;
    const DrawingHeader* header = nullptr;
    const ConversionTable* table = nullptr;
    std::size_t line_count = 0, circle_count = 0;
    std::vector<bool> drawn;   // lines, then circles
    Extent extent;
    CodeCounts before, after;
    std::int64_t changed_lines = 0, changed_circles = 0;

    // The first bytes of the first line and the first circle record; the
    // records of each kind follow one another.
    const unsigned char* first_line = nullptr;
    const unsigned char* first_circle = nullptr;
    const unsigned char* line(std::size_t k) const { return first_line + line_record_size * k; }
    const unsigned char* circle(std::size_t k) const { return first_circle + circle_record_size * k; }
};

Records read_records(const Text& region, const DrawingHeader& header, const ConversionTable* table) {
    Records records;
    records.bytes = reinterpret_cast<const unsigned char*>(region.data());
    records.header = &header;
    records.table = table;
    records.line_count = static_cast<std::size_t>(visit_count(header.line_count));
    records.circle_count = static_cast<std::size_t>(visit_count(header.circle_count));
    records.drawn.resize(records.line_count + records.circle_count);
    // A record's first byte, from the 1-based position of its colour code.
    records.first_line = records.bytes + (line_colour_position(header, 1) - line_colour_offset - header.first_position);
    records.first_circle =
        records.bytes + (circle_colour_position(header, 1) - circle_colour_offset - header.first_position);
    const auto count = [&](unsigned char before, std::array<std::int64_t, 7> CodeCounts::*kind,
                           std::int64_t& changed) {
        const unsigned char after = converted(before, table);
        ++(records.before.*kind)[code_entry(before)];
        ++(records.after.*kind)[code_entry(after)];
        changed += after != before;
    };
    for (std::size_t k = 0; k < records.line_count; ++k) {
        const unsigned char* r = records.line(k);
        count(r[line_colour_offset - 1], &CodeCounts::lines, records.changed_lines);
        Line line;
        if (!read_line(r, line)) continue;
        records.drawn[k] = true;
        records.extent.add(line.x1, line.y1);
        records.extent.add(line.x2, line.y2);
    }
    for (std::size_t k = 0; k < records.circle_count; ++k) {
        const unsigned char* r = records.circle(k);
        count(r[circle_colour_offset - 1], &CodeCounts::circles, records.changed_circles);
        Arc arc;
        records.drawn[records.line_count + k] = read_arc(r, arc, &records.extent);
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

constexpr double drawing_side = 800;   // the longer side of a panel's drawing, in pixels
constexpr double margin = 16;
constexpr double least_panel_width = 400;   // room for the legend's longest line
constexpr double title_height = 30;
constexpr double legend_row = 18;
constexpr double thin_stroke = 1;
constexpr double heavy_stroke = 2.5;
// The picture's own unit, in which every coordinate is a whole number: a
// tenth of a pixel (the view box is ten times the picture's size).
constexpr double units_per_pixel = 10;

// A value in the picture's unit, rounded to the nearest whole one, halves
// away from zero; a value too large for any picture is 0.
std::int64_t whole_units(double v) {
    if (!(std::fabs(v) < 1e15)) return 0;
    return static_cast<std::int64_t>(v + std::copysign(0.5, v));
}

// Paper coordinates to picture units: proportions kept, y flipped. The
// panel's own offsets are whole units, so that one record stands in both
// panels the same whole number of units apart.
struct Transform {
    double scale = 1;   // picture units per paper unit
    double min_x = 0, max_y = 0;
    std::int64_t left = 0, top = 0;
    std::int64_t x(double paper_x) const { return left + whole_units((paper_x - min_x) * scale); }
    std::int64_t y(double paper_y) const { return top + whole_units((max_y - paper_y) * scale); }
    std::int64_t length(double paper) const { return whole_units(paper * scale); }
};

// The picture's text: written into one buffer that goes to the file in
// blocks of a mebibyte, or, without a file, grows. A shape asks for room
// once (room()) and then writes through a plain pointer.
class SvgText {
public:
    SvgText() = default;
    explicit SvgText(int fd) : fd_(fd) { out_.resize(buffer_size); }
    template <std::size_t N>
    SvgText& operator<<(const char (&s)[N]) {
        return put(s, N - 1);
    }
    SvgText& operator<<(const std::string& s) { return put(s.data(), s.size()); }
    SvgText& operator<<(std::int64_t v) {
        char* const begin = room(24);
        used_ += static_cast<std::size_t>(std::to_chars(begin, begin + 24, v).ptr - begin);
        return *this;
    }
    SvgText& put(const char* s) { return put(s, std::strlen(s)); }
    SvgText& put(const char* s, std::size_t n) {
        std::memcpy(room(n), s, n);
        used_ += n;
        return *this;
    }
    // A length in pixels, in the picture's unit.
    SvgText& number(double pixels) { return *this << whole_units(pixels * units_per_pixel); }
    // A length in pixels as pixels, to a tenth, without a trailing ".0".
    SvgText& pixels(double v) {
        std::int64_t tenths = whole_units(v * 10.0);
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
    // Room for n bytes at the end of the text; end() says how many were used.
    char* room(std::size_t n) {
        if (used_ + n > out_.size()) {
            if (fd_ >= 0 && n <= buffer_size)
                flush();
            else
                out_.resize(std::max(2 * out_.size(), used_ + n + 4096));
        }
        return out_.data() + used_;
    }
    void end(char* p) { used_ = static_cast<std::size_t>(p - out_.data()); }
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

private:
    static constexpr std::size_t buffer_size = std::size_t{1} << 20;
    int fd_ = -1;
    std::string out_;
    std::size_t used_ = 0;
};

// Bytes of a name as XML text: well-formed UTF-8 of characters XML allows
// kept, the markup characters escaped, every other byte a question mark.
std::string xml_text(const std::string& s) {
    std::string r;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                            : c >= 0xF0 && c <= 0xF4                  ? 4
                                                                      : 0;
        std::uint32_t code = n == 1 ? c : n == 2 ? c & 0x1FU : n == 3 ? c & 0x0FU : c & 0x07U;
        bool valid = n > 0 && i + n <= s.size();
        for (std::size_t j = 1; valid && j < n; ++j) {
            const auto next = static_cast<unsigned char>(s[i + j]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3FU);
        }
        if (valid && n == 3) valid = code >= 0x800 && !(code >= 0xD800 && code <= 0xDFFF) && code < 0xFFFE;
        if (valid && n == 4) valid = code >= 0x10000 && code <= 0x10FFFF;
        if (valid && n == 1) valid = c >= 0x20 && c != 0x7F;
        if (!valid) {
            r += '?';
            ++i;
            continue;
        }
        if (c == '&') r += "&amp;";
        else if (c == '<') r += "&lt;";
        else if (c == '>') r += "&gt;";
        else r.append(s, i, n);
        i += n;
    }
    return r;
}

// The most one shape writes: sixteen numbers of at most 20 characters and
// their separators.
constexpr std::size_t most_per_shape = 512;

// The decimal digits of 00 to 99, two by two.
constexpr std::array<char, 200> digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
        pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

std::uint64_t pair_bytes(std::uint64_t v) {
    std::uint16_t pair;
    std::memcpy(&pair, digit_pairs.data() + 2 * v, 2);
    return pair;
}

// A whole number in decimal. The picture's coordinates have at most five
// digits: those are written without a branch on their length (which varies
// from one number to the next too often to be foreseen), the five digits
// gathered in one register, the leading zeros shifted out and eight bytes
// stored, for which room() has left space. Longer ones go to the library.
char* put(char* p, std::int64_t value) {
    std::uint64_t v = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *p++ = '-';
        v = 0 - v;
    }
    if (v >= 100000) return std::to_chars(p, p + 20, v).ptr;
    // The digits in the order they are stored, the first in the lowest byte.
    std::uint64_t digits = ('0' + v / 10000) | pair_bytes(v / 100 % 100) << 8 | pair_bytes(v % 100) << 24;
    const unsigned length = 1U + (v >= 10) + (v >= 100) + (v >= 1000) + (v >= 10000);
    digits >>= 8 * (5 - length);
    std::memcpy(p, &digits, 8);
    return p + length;
}

template <std::size_t N>
char* put(char* p, const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    return p + N - 1;
}

// An angle in degrees to a tenth, without a trailing ".0".
char* put_degrees(char* p, double degrees) {
    std::int64_t tenths = whole_units(degrees * 10.0);
    if (tenths == 0) return put(p, "0");
    if (tenths < 0) {
        *p++ = '-';
        tenths = -tenths;
    }
    p = put(p, tenths / 10);
    if (tenths % 10 != 0) {
        *p++ = '.';
        *p++ = static_cast<char>('0' + tenths % 10);
    }
    return p;
}

// A line as a subpath: "Mx1 y1 x2 y2", the second pair an implied line to.
char* put_line(char* p, const Transform& t, const Line& line) {
    *p++ = 'M';
    p = put(p, t.x(line.x1));
    *p++ = ' ';
    p = put(p, t.y(line.y1));
    *p++ = ' ';
    p = put(p, t.x(line.x2));
    *p++ = ' ';
    return put(p, t.y(line.y2));
}

// A circle record as a subpath of elliptical arcs. Paper angles run
// counter-clockwise, and still do on the picture once y is flipped; in the
// picture's own coordinates, whose y grows downwards, that is the negative
// sweep (flag 0), and the tilt turns the other way. A whole circle or
// ellipse is two half turns; a circle starts at the end of its radius that
// points along x.
char* put_arc(char* p, const Transform& t, const Arc& arc) {
    const std::int64_t rx = t.length(arc.a);
    std::int64_t x0, y0, x1, y1;
    char radii[96];
    char* r = radii;
    *r++ = 'A';
    r = put(r, rx);
    *r++ = ' ';
    if (arc.form == Arc::circle) {
        const std::int64_t cx = t.x(arc.x), cy = t.y(arc.y);
        x0 = cx + rx, x1 = cx - rx, y0 = y1 = cy;
        r = put(r, rx);
        r = put(r, " 0 ");
    } else {
        x0 = t.x(arc.x), y0 = t.y(arc.y), x1 = t.x(arc.to_x), y1 = t.y(arc.to_y);
        r = put(r, t.length(arc.b));
        *r++ = ' ';
        r = put_degrees(r, -arc.tilt_degrees);
        *r++ = ' ';
    }
    const bool whole = arc.form == Arc::circle || arc.form == Arc::whole_ellipse;
    r = whole || arc.form == Arc::large_arc ? put(r, "1 0 ") : put(r, "0 0 ");
    const std::size_t radii_size = static_cast<std::size_t>(r - radii);
    const auto point = [&](std::int64_t x, std::int64_t y) {
        p = put(p, x);
        *p++ = ' ';
        p = put(p, y);
    };
    *p++ = 'M';
    point(x0, y0);
    // Radii, tilt and flags take under 64 bytes; they are copied as 64.
    std::memcpy(p, radii, 64);
    p += radii_size;
    point(x1, y1);
    if (whole) {
        std::memcpy(p, radii, 64);
        p += radii_size;
        point(x0, y0);
    }
    return p;
}

const char* colour_of_entry(std::size_t entry, const std::array<int, 6>& hues) {
    return entry < 6 ? hue_value[hues[entry]] : grey;
}

struct Panel {
    const char* title;
    bool after;
    double left;   // pixels
};

// The subpaths of one path element: a browser takes a few long paths more
// easily than one element for each record, and far more easily than one
// path of a whole drawing.
constexpr std::size_t shapes_per_path = 1000;

void write_panel(SvgText& svg, const Records& records, const Transform& t, const Panel& panel,
                 const std::array<int, 6>& hues, std::vector<std::uint32_t>& order) {
    // The records grouped by the code they are drawn in, and in the after
    // panel by whether the table changes them: one stroke for each group,
    // each group in record order, lines before circles.
    constexpr std::size_t groups = 14;   // 7 codes, thin and heavy
    const std::size_t line_count = records.line_count, total = line_count + records.circle_count;
    const auto group_of = [&](std::size_t k) {
        const unsigned char before =
            k < line_count ? records.line(k)[line_colour_offset - 1] : records.circle(k - line_count)[circle_colour_offset - 1];
        if (!panel.after) return code_entry(before);
        const unsigned char after = converted(before, records.table);
        return code_entry(after) + (after != before ? 7 : 0);
    };
    std::array<std::size_t, groups + 1> first{};
    for (std::size_t k = 0; k < total; ++k)
        if (records.drawn[k]) ++first[group_of(k) + 1];
    for (std::size_t g = 1; g <= groups; ++g) first[g] += first[g - 1];
    order.resize(first[groups]);   // lines 0.., then circles from line_count
    std::array<std::size_t, groups> next{};
    std::copy(first.begin(), first.end() - 1, next.begin());
    for (std::size_t k = 0; k < total; ++k)
        if (records.drawn[k]) order[next[group_of(k)]++] = static_cast<std::uint32_t>(k);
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
            if ((i - first[g]) % shapes_per_path == 0) svg << (i == first[g] ? "<path d=\"" : "\"/>\n<path d=\"");
            char* p = svg.room(most_per_shape);
            const std::size_t k = order[i];
            if (k < line_count) {
                Line line;
                read_line(records.line(k), line);
                p = put_line(p, t, line);
            } else {
                Arc arc;
                read_arc(records.circle(k - line_count), arc, nullptr);
                p = put_arc(p, t, arc);
            }
            svg.end(p);
        }
        svg << "\"/>\n</g>\n";
    }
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
    const double scale = longer > 0 && std::isfinite(drawing_side / longer) ? drawing_side / longer : 1.0;
    const double drawing_width = width * scale, drawing_height = height * scale;
    // A whole number of units, so that the after panel is the before panel
    // moved by whole units.
    const double panel_width =
        static_cast<double>(whole_units(std::max(drawing_width + 2 * margin, least_panel_width) * units_per_pixel)) /
        units_per_pixel;
    const double panel_height = drawing_height + 2 * margin;
    const int panels = table ? 2 : 1;
    const double legend_top = title_height + panel_height;
    const double total_width = panel_width * panels;
    const double total_height = legend_top + legend_row * (table ? 8 : 7) + margin;

    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
    svg.pixels(total_width) << "\" height=\"";
    svg.pixels(total_height) << "\" viewBox=\"0 0 ";
    svg.number(total_width) << " ";
    svg.number(total_height) << "\">\n";
    svg << "<title>" << xml_text(name) << "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"#000000\"/>\n";
    svg << "<g font-family=\"monospace\" font-size=\"130\" fill=\"#ffffff\">\n";
    const Panel list[2] = {{"before", false, 0}, {"after", true, panel_width}};
    for (int p = 0; p < panels; ++p) {
        const Panel& panel = list[p];
        svg << "<text x=\"";
        svg.number(panel.left + margin) << "\" y=\"200\">" << xml_text(name);
        if (table) svg << (panel.after ? " after " + table_text(*table) : std::string(" before"));
        svg << "</text>\n";
    }
    svg << "</g>\n";
    std::vector<std::uint32_t> order;   // one for both panels
    for (int p = 0; p < panels; ++p) {
        const Panel& panel = list[p];
        Transform pt;
        pt.scale = scale * units_per_pixel;
        pt.min_x = extent.min_x;
        pt.max_y = extent.max_y;
        pt.left = whole_units((panel.left + (panel_width - drawing_width) / 2) * units_per_pixel);
        pt.top = whole_units((title_height + margin) * units_per_pixel);
        svg << "<g class=\"" << panel.title << "\" fill=\"none\" stroke-width=\"";
        svg.number(thin_stroke) << "\" stroke-linecap=\"round\">\n";
        write_panel(svg, records, pt, panel, hues, order);
        svg << "</g>\n";
    }
    summary.before = records.before;
    summary.after = table ? records.after : records.before;
    summary.changed_lines = records.changed_lines;
    summary.changed_circles = records.changed_circles;
    svg << "<g class=\"legend\" font-family=\"monospace\" font-size=\"130\" fill=\"#ffffff\">\n";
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

}  // namespace

DisplayColourTable example_display_colours() {
    DisplayColourTable table;
    table.colour = {5, 2, 3, 4, 6, 7};
    return table;
}

DisplayColourTable read_picture_colours(const std::string& path) {
    FileTable files;
    DisplayColourTable table;
    try {
        open_host_file(files, path, 1, FileMode::reading);
        begin_reading(files, 1);
        SelectedFile source(files);
        for (Number& entry : table.colour) {
            entry = read_number_item(source);
            hue_of(entry);
        }
        end_reading(files);
        close_all_files(files);
    } catch (const RunError&) {
        close_quietly(files);
        throw;
    }
    return table;
}

DisplayColourTable default_picture_colours() {
    // COLOR.DAT as the interactive program finds it in its directory: the
    // name without regard to ASCII case, an exact match first.
    std::string name = "COLOR.DAT";
    if (::access(name.c_str(), F_OK) != 0) {
        if (DIR* dir = ::opendir(".")) {
            while (const dirent* entry = ::readdir(dir))
                if (names_match(entry->d_name, name)) {
                    name = entry->d_name;
                    break;
                }
            ::closedir(dir);
        }
    }
    try {
        return read_picture_colours(name);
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

    PictureSummary summary;
    Text region;
    FileTable files;
    try {
        const CheckedDrawing checked = check_drawing_file(files, drawing_path, NameKind::host_path);
        summary.header = checked.header;
        summary.raw = checked.raw;
        summary.refusal = checked.refusal;
        if (summary.refusal != Refusal::none) return summary;
        if (const auto last = last_colour_position(summary.header)) {
            open_drawing_to_look(files, drawing_path, NameKind::host_path, 1);
            region.assign(static_cast<std::size_t>(*last - summary.header.first_position), '\0');
            get_byte(files, 1, summary.header.first_position + 1, region);
            close_all_files(files);
        }
    } catch (const RunError&) {
        close_quietly(files);
        throw;
    }
    const Records records = read_records(region, summary.header, table);
    NewFile picture(svg_path);
    SvgText svg(picture.fd());
    write_svg(svg, records, base_name(drawing_path), hues, table, summary);
    svg.flush();
    picture.finish();
    return summary;
}

}  // namespace jw
