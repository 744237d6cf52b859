#include "app/picture_svg.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "system/run_error.h"

namespace jw {

namespace {

// The eight colours of the screen, and grey for bytes that are no colour code.
constexpr const char* hue_value[8] = {"#000000", "#0000ff", "#00ff00", "#00ffff",
                                      "#ff0000", "#ff00ff", "#ffff00", "#ffffff"};
constexpr const char* hue_name[8] = {"black", "blue", "green", "cyan", "red", "magenta", "yellow", "white"};
constexpr const char* hue_name_ja[8] = {"黒", "青", "緑", "水色", "赤", "紫", "黄", "白"};
// The pictures' words in Japanese rather than English.
bool words_japanese = false;
using namespace svg_layout;

// A value below 2^52 rounded to the nearest whole number, halves away from
// zero, as std::llround rounds it, without a call into the library.
inline std::int64_t rounded(double v) {
    auto whole = static_cast<std::int64_t>(v);
    const double fraction = v - static_cast<double>(whole);   // exact below 2^52
    whole += (fraction >= 0.5) - (fraction <= -0.5);
    return whole;
}

}  // namespace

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

namespace {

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
// digits, nearly all at most four: those are written without a branch on
// their length (which varies from one number to the next too often to be
// foreseen), the digits gathered in one register, the leading zeros shifted
// out and eight bytes stored, for which room() has left space. Longer ones
// go to the library.
inline char* put(char* p, std::int64_t value) {
    std::uint64_t v = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *p++ = '-';
        v = 0 - v;
    }
    if (v < 10000) [[likely]] {
        // v / 100 by a multiplication and a shift, exact below 43,699.
        const auto high = static_cast<std::uint32_t>(v * 5243U >> 19);
        const auto low = static_cast<std::uint32_t>(v) - 100U * high;
        // The digits in the order they are stored, the first in the lowest byte.
        std::uint64_t digits = pair_bytes(high) | pair_bytes(low) << 16;
        const unsigned length = 1U + (v >= 10) + (v >= 100) + (v >= 1000);
        digits >>= 8 * (4 - length);
        std::memcpy(p, &digits, 8);
        return p + length;
    }
    if (v >= 100000) return std::to_chars(p, p + 20, v).ptr;
    const auto q = static_cast<std::uint32_t>(v) / 100U, low = static_cast<std::uint32_t>(v) - 100U * q;
    const std::uint32_t top = q / 100U, middle = q - 100U * top;
    std::uint64_t digits = ('0' + top) | pair_bytes(middle) << 8 | pair_bytes(low) << 24;
    std::memcpy(p, &digits, 8);
    return p + 5;
}

template <std::size_t N>
char* put(char* p, const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    return p + N - 1;
}

// A number that follows another: a minus sign parts the two by itself,
// otherwise a space does.
char* put_next(char* p, std::int64_t value) {
    if (value >= 0) *p++ = ' ';
    return put(p, value);
}

const char* colour_of_entry(std::size_t entry, const std::array<int, 6>& hues) {
    return entry < 6 ? hue_value[hues[entry]] : grey;
}


// The names of the before panel's groups in the picture.
constexpr const char* group_id[before_groups] = {"c1", "c2", "c3", "c4", "c5", "c6", "other"};

// 10 to the power of 0 ... 6.
constexpr std::array<std::int64_t, 7> powers_of_ten{1, 10, 100, 1000, 10000, 100000, 1000000};

}  // namespace

std::int64_t Transform::x(double paper_x) const { return left + whole_units((paper_x - min_x) * scale); }
std::int64_t Transform::y(double paper_y) const { return top + whole_units((max_y - paper_y) * scale); }
std::int64_t Transform::x(double paper_x, int digits) const {
    const double unit = static_cast<double>(powers_of_ten[static_cast<std::size_t>(digits)]);
    return left * powers_of_ten[static_cast<std::size_t>(digits)] + whole_units((paper_x - min_x) * scale * unit);
}
std::int64_t Transform::y(double paper_y, int digits) const {
    const double unit = static_cast<double>(powers_of_ten[static_cast<std::size_t>(digits)]);
    return top * powers_of_ten[static_cast<std::size_t>(digits)] + whole_units((max_y - paper_y) * scale * unit);
}
std::int64_t Transform::length(double paper) const { return whole_units(paper * scale); }

namespace {


// A number of 10^-Digits units, not negative, with its decimals, the
// trailing zeros left out. The number of decimals is a constant here, so
// that each division by a power of ten is a multiplication.
template <int Digits>
char* put_decimals(char* p, std::uint64_t v) {
    constexpr auto unit = static_cast<std::uint64_t>(powers_of_ten[Digits]);
    p = put(p, static_cast<std::int64_t>(v / unit));
    std::uint64_t fraction = v % unit;
    if (fraction == 0) return p;
    int shown = Digits;
    while (fraction % 10 == 0) {
        fraction /= 10;
        --shown;
    }
    *p++ = '.';
    char* const end = p + shown;
    for (char* q = end; q > p; fraction /= 10) *--q = static_cast<char>('0' + fraction % 10);
    return end;
}

// A number of 10^-digits units with its decimals, the trailing zeros left out.
char* put_fixed(char* p, std::int64_t value, int digits) {
    if (digits == 0) return put(p, value);
    std::uint64_t v = static_cast<std::uint64_t>(value);
    if (value < 0) {
        *p++ = '-';
        v = 0 - v;
    }
    switch (digits) {
    case 1: return put_decimals<1>(p, v);
    case 2: return put_decimals<2>(p, v);
    case 3: return put_decimals<3>(p, v);
    case 4: return put_decimals<4>(p, v);
    case 5: return put_decimals<5>(p, v);
    default: return put_decimals<6>(p, v);
    }
}

// A number of 10^-digits units that follows another.
char* put_next_fixed(char* p, std::int64_t value, int digits) {
    if (value >= 0) *p++ = ' ';
    return put_fixed(p, value, digits);
}

// The ellipse's place in the picture's units: x to the right, y downwards.
// Paper angles run counter-clockwise, and still do on the picture once y is
// flipped; in the picture's own coordinates that is the negative sweep
// (flag 0), and the tilt turns the other way.
struct Placed {
    const Transform& t;
    const Arc& arc;
    int digits;
    // The point at the parameter angle, in 10^-digits units.
    void at(std::int64_t angle, std::int64_t& x, std::int64_t& y) const {
        double px, py;
        arc.at(turning(angle), px, py);
        x = t.x(px, digits);
        y = t.y(py, digits);
    }
};

// The radii in units at which an ellipse is drawn as straight pieces: a half
// axis under a tenth of a pixel leaves the curve that close to its axis; one
// too long to be written is the straight part of an arc so large that only
// a sliver of it is in the picture.
constexpr double thinnest_drawn = 1;
constexpr double longest_drawn = 1e9;

// The decimals an ellipse of these half axes (in units) is written with. The
// place of an elliptical arc through two rounded ends moves with the rounding
// times the ratio of its half axes; a decimal for each tenfold of the ratio
// keeps it a small part of a pixel.
int decimals_for(double longer, double shorter) {
    const double ratio = longer / shorter;
    int digits = 0;
    for (double reach = 1.5; ratio > reach && digits < 6; reach *= 10) ++digits;
    return digits;
}

// The rotation of the ellipse in the picture, in degrees, after the radii:
// the tilt turned the other way, with the decimals of 1/65536 degree the
// digits need (three more than the coordinates).
char* put_rotation(char* p, std::int64_t tilt, int digits) {
    const std::int64_t within = within_turn(-tilt);
    if (within == 0) return put(p, " 0");
    const int shown = std::min(digits + 3, 6);
    const std::int64_t unit = powers_of_ten[static_cast<std::size_t>(shown)];
    // Within a turn, as -180 up to 180 degrees.
    const std::int64_t centred = within > turn / 2 ? within - turn : within;
    const std::int64_t scaled = rounded(static_cast<double>(centred) * static_cast<double>(unit) / 65536.0);
    return put_next_fixed(p, scaled, shown);
}

char* put_move(char* p, std::int64_t dx, std::int64_t dy, int digits) {
    p = put_next_fixed(p, dx, digits);
    return put_next_fixed(p, dy, digits);
}

// Straight pieces through the ends of the curve and the points of every
// quarter turn of its parameter between them, where a thin ellipse turns
// back along its axis.
char* put_straight_arc(char* p, const Placed& placed) {
    const Arc& arc = placed.arc;
    std::int64_t x0, y0;
    placed.at(arc.start, x0, y0);
    *p++ = 'M';
    p = put(p, x0);
    p = put_next(p, y0);
    *p++ = 'l';
    const std::int64_t quarter = turn / 4;
    const std::int64_t from = within_turn(arc.start);
    std::int64_t next = (from / quarter + 1) * quarter;
    bool moved = false;
    for (;;) {
        const std::int64_t angle = std::min(next, from + arc.sweep);
        std::int64_t x, y;
        placed.at(angle, x, y);
        if (x != x0 || y != y0 || (!moved && angle == from + arc.sweep)) {
            p = put_move(p, x - x0, y - y0, 0);
            moved = true;
        }
        x0 = x, y0 = y;
        if (angle == from + arc.sweep) return p;
        next += quarter;
    }
}

}  // namespace

char* put_arc(char* p, const Transform& t, const Arc& arc) {
    const double a = arc.a * t.scale, b = arc.b * t.scale;
    const double longer = std::max(a, b), shorter = std::min(a, b);
    if (longer >= longest_drawn || (shorter < thinnest_drawn && longer >= thinnest_drawn))
        return put_straight_arc(p, Placed{t, arc, 0});
    const bool level = within_turn(arc.tilt) % (turn / 2) == 0;
    if (arc.whole() && (arc.circle() || level)) {
        // Two half turns through the ends of the longer axis, whose radii
        // fit them exactly; a curve under a tenth of a pixel is a dot.
        const std::int64_t rx = t.length(arc.a), ry = t.length(arc.b);
        const std::int64_t cx = t.x(arc.cx), cy = t.y(arc.cy);
        const bool along_x = rx >= ry;
        const std::int64_t dx = along_x ? 2 * rx : 0, dy = along_x ? 0 : 2 * ry;
        *p++ = 'M';
        p = put(p, along_x ? cx + rx : cx);
        p = put_next(p, along_x ? cy : cy - ry);
        if (rx == 0 && ry == 0) return put(p, "l0 0");
        for (const int side : {-1, 1}) {
            *p++ = 'a';
            p = put(p, rx);
            *p++ = ' ';
            p = put(p, ry);
            p = put(p, " 0 1 0");
            p = put_move(p, side * dx, -side * dy, 0);
        }
        return p;
    }
    const int digits = shorter > 0 ? decimals_for(longer, shorter) : 0;
    const Placed placed{t, arc, digits};
    // The pieces: at most a third of a turn each, or one of two thirds to
    // five sixths of a turn (its ends far enough apart), the rest in thirds.
    const std::int64_t third = turn / 3;
    std::array<std::int64_t, 3> sweeps{};
    std::size_t pieces = 0;
    if (arc.sweep <= third) {
        sweeps[pieces++] = arc.sweep;
    } else if (arc.sweep < 2 * third) {
        sweeps[pieces++] = arc.sweep / 2;
        sweeps[pieces++] = arc.sweep - arc.sweep / 2;
    } else if (arc.sweep <= 5 * turn / 6) {
        sweeps[pieces++] = arc.sweep;
    } else {
        sweeps[pieces++] = 2 * third;
        sweeps[pieces++] = arc.sweep - 2 * third;
    }
    const std::int64_t unit = powers_of_ten[static_cast<std::size_t>(digits)];
    const std::int64_t rx = rounded(a * static_cast<double>(unit));
    const std::int64_t ry = rounded(b * static_cast<double>(unit));
    char radii[96];
    char* r = radii;
    *r++ = 'a';
    r = put_fixed(r, rx, digits);
    *r++ = ' ';
    r = put_fixed(r, ry, digits);
    r = put_rotation(r, arc.tilt, digits);
    const std::size_t radii_size = static_cast<std::size_t>(r - radii);
    std::int64_t x0, y0;
    placed.at(arc.start, x0, y0);
    *p++ = 'M';
    p = put_fixed(p, x0, digits);
    p = put_next_fixed(p, y0, digits);
    std::int64_t angle = arc.start;
    bool moved = false;
    for (std::size_t i = 0; i < pieces; ++i) {
        angle += sweeps[i];
        std::int64_t x, y;
        placed.at(angle, x, y);
        if (x == x0 && y == y0) continue;   // a piece too short for its ends to differ
        std::memcpy(p, radii, radii_size);
        p += radii_size;
        p = put(p, sweeps[i] > turn / 2 ? " 1 0" : " 0 0");
        p = put_move(p, x - x0, y - y0, digits);
        x0 = x, y0 = y;
        moved = true;
    }
    if (!moved) return put(p, "l0 0");
    return p;
}

// A line as a subpath: "Mx1 y1" and "l" with the way to the other end, in
// whole units, so that the other end is exactly where it would be written.
char* put_segment(char* p, const Transform& t, double x1, double y1, double x2, double y2) {
    const std::int64_t px = t.x(x1), py = t.y(y1);
    *p++ = 'M';
    p = put(p, px);
    p = put_next(p, py);
    *p++ = 'l';
    p = put(p, t.x(x2) - px);
    return put_next(p, t.y(y2) - py);
}

char* put_line(char* p, const Transform& t, const Line& line) {
    return put_segment(p, t, line.x1, line.y1, line.x2, line.y2);
}


char* Chunk::room(std::size_t n) {
    if (used_ + n > capacity_) {
        const std::size_t capacity = std::max(2 * capacity_, used_ + n + 16384);
        std::unique_ptr<char[]> bigger(new char[capacity]);
        if (used_ > 0) std::memcpy(bigger.get(), data_, used_);
        owned_ = std::move(bigger);
        data_ = owned_.get();
        capacity_ = capacity;
    }
    return data_ + used_;
}

void Chunk::put(const char* s, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), s, n);
    used_ += n;
}

void write_piece(Chunk& out, const Records& records, const Piece& piece) {
    out.put(piece.before);
    if (piece.transform != nullptr) {
        const Transform& t = *piece.transform;
        out.put("<path d=\"", 9);
        // The members lie records apart, and a group's path visits them
        // again after every other group's: each record is fetched some
        // members ahead, so that its bytes are in the cache by then.
        constexpr std::size_t ahead = 24;
        const std::size_t count = piece.member_count;
        const unsigned char* const first = records.record(piece.first_record);
        const auto at = [&](std::size_t i) { return records.record(piece.first_record + piece.members[i]); };
        for (std::size_t i = 0; i < std::min(ahead, count); ++i) __builtin_prefetch(at(i));
        std::size_t i = 0;
        // The lines come first among the members, as among the records.
        const std::size_t lines_here =
            piece.first_record < records.line_count ? records.line_count - piece.first_record : 0;
        for (; i < count && piece.members[i] < lines_here; ++i) {
            if (i + ahead < count) __builtin_prefetch(at(i + ahead));
            Line line;
            read_line(first + static_cast<std::size_t>(line_record_size) * piece.members[i], line);
            out.end(put_line(out.room(most_per_shape), t, line));
        }
        for (; i < count; ++i) {
            // A circle record may lie across two lines of the cache.
            if (i + ahead < count) {
                __builtin_prefetch(at(i + ahead));
                __builtin_prefetch(at(i + ahead) + circle_record_size - 1);
            }
            Arc arc;
            read_arc(at(i), arc);
            out.end(put_arc(out.room(most_per_shape), t, arc));
        }
        out.put("\"/>\n", 4);
    }
    out.put(piece.after);
}

unsigned char converted(unsigned char code, const ConversionTable* table) {
    if (table == nullptr || code < 1 || code > 6) return code;
    const Text& target = table->target[code - 1U];
    return target.empty() ? code : static_cast<unsigned char>(target[0]);
}

// The hue a display colour shows in: reverse video and blinking mean
// nothing in a picture, so 8 to 31 show as their colour 0 to 7.
int hue_of(Number display_colour) {
    const int colour = round_to_integer(display_colour);
    if (colour < 0 || colour > 31) raise_error(err::illegal_function_call);
    return colour % 8;
}



PictureFrame picture_frame(Extent extent, int panels, int legend_rows) {
    PictureFrame f;
    if (extent.empty()) extent.add(0, 0);
    f.extent = extent;
    const double width = extent.max_x - extent.min_x, height = extent.max_y - extent.min_y;
    const double longer = std::max(width, height);
    f.scale = longer > 0 && std::isfinite(drawing_side / longer) ? drawing_side / longer : 1.0;
    f.drawing_width = width * f.scale, f.drawing_height = height * f.scale;
    // A whole number of units, so that the after panel is the before panel
    // moved by whole units.
    f.panel_width =
        static_cast<double>(whole_units(std::max(f.drawing_width + 2 * margin, least_panel_width) * units_per_pixel)) /
        units_per_pixel;
    f.panel_height = f.drawing_height + 2 * margin;
    f.legend_top = title_height + f.panel_height;
    f.total_width = f.panel_width * panels;
    f.total_height = f.legend_top + legend_row * legend_rows + margin;
    return f;
}

void write_picture_head(SvgText& svg, const PictureFrame& frame, const std::string& name,
                        const std::array<std::string, 2>& titles, int panels) {
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"";
    if (panels > 1) svg << " xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
    svg << " width=\"";
    svg.pixels(frame.total_width) << "\" height=\"";
    svg.pixels(frame.total_height) << "\" viewBox=\"0 0 ";
    svg.number(frame.total_width) << " ";
    svg.number(frame.total_height) << "\">\n";
    svg << "<title>" << xml_text(name) << "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"#000000\"/>\n";
    svg << "<g font-family=\"monospace\" font-size=\"130\" fill=\"#ffffff\">\n";
    for (int p = 0; p < panels; ++p) {
        svg << "<text x=\"";
        svg.number(frame.panel_width * p + margin) << "\" y=\"200\">" << xml_text(name) << titles[static_cast<std::size_t>(p)];
        svg << "</text>\n";
    }
    svg << "</g>\n";
}

void set_panel_transforms(std::array<Transform, 2>& transforms, const PictureFrame& frame) {
    for (std::size_t p = 0; p < 2; ++p) {
        Transform& pt = transforms[p];
        pt.scale = frame.scale * units_per_pixel;
        pt.min_x = frame.extent.min_x;
        pt.max_y = frame.extent.max_y;
        pt.left = whole_units((frame.panel_width * static_cast<double>(p) + (frame.panel_width - frame.drawing_width) / 2) *
                              units_per_pixel);
        pt.top = whole_units((title_height + margin) * units_per_pixel);
    }
}

void open_panel(SvgText& svg, const char* title) {
    svg << "<g class=\"" << std::string(title) << "\" fill=\"none\" stroke-width=\"";
    svg.number(thin_stroke) << "\" stroke-linecap=\"round\">\n";
}

void write_legend_row(SvgText& svg, int i, const std::string& colour, double width, const std::string& label,
                      double left, double top) {
    const double y = top + legend_row * (i + 0.5);
    svg << "<path stroke=\"" << colour << "\" stroke-width=\"";
    svg.number(width) << "\" d=\"M";
    svg.number(left + margin) << " ";
    svg.number(y) << " ";
    svg.number(left + margin + 24) << " ";
    svg.number(y) << "\"/>\n<text x=\"";
    svg.number(left + margin + 32) << "\" y=\"";
    svg.number(y + 4.5) << "\">" << label << "</text>\n";
}

namespace {

struct Panel {
    const char* title;
    bool after;
    double left;   // pixels
};

void write_legend(SvgText& svg, const CodeCounts& counts, double left, double top, const std::array<int, 6>& hues,
                  std::int64_t changed_lines, std::int64_t changed_circles, bool after) {
    const auto row = [&](int i, const std::string& colour, double width, const std::string& label) {
        write_legend_row(svg, i, colour, width, label, left, top);
    };
    const bool ja = words_japanese;
    const auto held = [ja](std::int64_t lines, std::int64_t circles) {
        SvgText s;
        if (ja)
            s << "線 " << lines << "、円 " << circles;
        else
            s << lines << (lines == 1 ? " line, " : " lines, ") << circles << (circles == 1 ? " circle" : " circles");
        return s.take();
    };
    for (std::size_t entry = 0; entry < 7; ++entry) {
        std::string label = entry < 6 ? std::to_string(entry + 1) + " " + (ja ? hue_name_ja : hue_name)[hues[entry]]
                                      : (ja ? "その他のコード" : "other codes");
        row(static_cast<int>(entry), colour_of_entry(entry, hues), thin_stroke,
            label + ": " + held(counts.lines[entry], counts.circles[entry]));
    }
    if (after) row(7, "#ffffff", heavy_stroke, (ja ? "変わるもの: " : "changed: ") + held(changed_lines, changed_circles));
}

std::string table_text(const ConversionTable& table) {
    std::string text;
    for (unsigned char code = 1; code <= 6; ++code) {
        const unsigned char target = converted(code, &table);
        if (target == code) continue;
        text += (text.empty() ? "" : ",") + std::to_string(code) + ":" + std::to_string(target);
    }
    return text.empty() ? (words_japanese ? "変更なし" : "no change") : text;
}

}  // namespace

// The picture as pieces, in their order: the head, each panel's stroke
// groups, each a path for each slice that holds records of it, and the
// legend. Each stroke group is one <g> with one stroke; grey comes first,
// so that the six colours lie over it, and the heavy groups last.
std::vector<Piece> plan_picture(const PictureFacts& facts, const std::string& name, const std::array<int, 6>& hues,
                                const ConversionTable* table, std::array<Transform, 2>& transforms) {
    const std::vector<PictureFacts::Slice>& slices = facts.slices;
    const int panels = table ? 2 : 1;
    const PictureFrame frame = picture_frame(facts.extent, panels, table ? 8 : 7);
    const double panel_width = frame.panel_width;

    std::vector<Piece> pieces(1);
    SvgText svg;
    std::array<std::string, 2> titles;
    if (table)
        titles = {words_japanese ? " 変換前" : " before", (words_japanese ? " 変換後 " : " after ") + table_text(*table)};
    write_picture_head(svg, frame, name, titles, panels);
    const Panel list[2] = {{"before", false, 0}, {"after", true, panel_width}};
    set_panel_transforms(transforms, frame);
    const double legend_top = frame.legend_top;
    // Whether any record is drawn in before group g.
    const auto drawn = [&](std::size_t g) {
        return std::any_of(slices.begin(), slices.end(), [g](const PictureFacts::Slice& f) { return f.count[g] != 0; });
    };
    const auto open_group = [&](std::size_t g) {
        svg << "<g stroke=\"";
        svg.put(colour_of_entry(g % before_groups, hues)) << "\"";
        if (g >= before_groups) {
            svg << " stroke-width=\"";
            svg.number(heavy_stroke) << "\"";
        }
        svg << ">\n";
    };
    // The before panel: each group's paths, one for each slice that holds
    // some of its records; with an after panel, in an element of their own
    // that names the group and sets no stroke, so that the after panel can
    // show it again in another.
    constexpr std::array<std::size_t, before_groups> before_order{6, 0, 1, 2, 3, 4, 5};
    open_panel(svg, list[0].title);
    for (const std::size_t g : before_order) {
        if (!drawn(g)) continue;
        open_group(g);
        if (table) svg << "<g id=\"" << group_id[g] << "\">\n";
        for (std::size_t s = 0; s < slices.size(); ++s) {
            if (slices[s].count[g] == 0) continue;
            pieces.back().after = svg.take();
            Piece piece;
            piece.transform = &transforms[0];
            piece.members = slices[s].members + slices[s].start[g];
            piece.member_count = slices[s].count[g];
            piece.first_record = slices[s].first_record;
            pieces.push_back(std::move(piece));
        }
        if (table) svg << "</g>\n";
        svg << "</g>\n";
    }
    svg << "</g>\n";
    // The after panel: every record of a before group has one code after the
    // table, so the panel is the before panel's groups again, each moved by
    // the width of a panel (a whole number of units) and stroked as the
    // table leaves it: the codes it keeps thin, those it changes heavy and
    // over the others.
    if (table) {
        const auto after_of = [&](std::size_t g) {
            const auto code = static_cast<unsigned char>(g < 6 ? g + 1 : 0);
            const unsigned char after = converted(code, table);
            return code_entry(after) + (after != code ? before_groups : 0);
        };
        open_panel(svg, list[1].title);
        for (const std::size_t a : {6, 0, 1, 2, 3, 4, 5, 13, 7, 8, 9, 10, 11, 12}) {
            bool open = false;
            for (const std::size_t g : before_order) {
                if (after_of(g) != a || !drawn(g)) continue;
                if (!open) open_group(a);
                open = true;
                svg << "<use xlink:href=\"#" << group_id[g] << "\" x=\"" << (transforms[1].left - transforms[0].left)
                    << "\"/>\n";
            }
            if (open) svg << "</g>\n";
        }
        svg << "</g>\n";
    }
    svg << "<g class=\"legend\" font-family=\"monospace\" font-size=\"130\" fill=\"#ffffff\">\n";
    for (int p = 0; p < panels; ++p) {
        const Panel& panel = list[p];
        write_legend(svg, panel.after ? facts.after : facts.before, panel.left, legend_top, hues,
                     facts.changed_lines, facts.changed_circles, panel.after);
    }
    svg << "</g>\n</svg>\n";
    pieces.back().after = svg.take();
    return pieces;
}


void set_picture_words_japanese(bool japanese) { words_japanese = japanese; }

}  // namespace jw
