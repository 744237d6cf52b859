// The SVG writer of the picture: paper units to the picture's own unit (a
// tenth of a pixel), the shapes as path data, the text around them (head,
// panels, stroke groups, legend). Numbers are written by std::to_chars or by
// the short formatter below it, never through a stream.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/picture_shapes.h"
#include "settings/conversion_table.h"

namespace jw {

// The picture's measures, in pixels.
namespace svg_layout {
// Grey, for bytes that are no colour code.
inline constexpr const char* grey = "#808080";
inline constexpr double drawing_side = 800;   // the longer side of a panel's drawing, in pixels
inline constexpr double margin = 16;
inline constexpr double least_panel_width = 400;   // room for the legend's longest line
inline constexpr double title_height = 30;
inline constexpr double legend_row = 18;
inline constexpr double thin_stroke = 1;
inline constexpr double heavy_stroke = 2.5;
// The picture's own unit, in which every coordinate is a whole number: a
// tenth of a pixel (the view box is ten times the picture's size).
inline constexpr double units_per_pixel = 10;

}  // namespace svg_layout

// A value in the picture's unit, rounded to the nearest whole one, halves
// away from zero; a value too large for any picture is 0.
inline std::int64_t whole_units(double v) {
    if (!(std::fabs(v) < 1e15)) return 0;
    return static_cast<std::int64_t>(v + std::copysign(0.5, v));
}

// The picture's text around its paths (the head, the group elements, the
// legend), gathered in a string.
class SvgText {
public:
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
    SvgText& number(double pixels) { return *this << whole_units(pixels * svg_layout::units_per_pixel); }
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
    // Room for n bytes at the end of the text.
    char* room(std::size_t n) {
        if (used_ + n > out_.size()) out_.resize(std::max(2 * out_.size(), used_ + n + 4096));
        return out_.data() + used_;
    }
    // The text so far; the text starts again empty.
    std::string take() {
        out_.resize(used_);
        used_ = 0;
        return std::exchange(out_, std::string());
    }

private:
    std::string out_;
    std::size_t used_ = 0;
};

// Bytes of a name as XML text: well-formed UTF-8 of characters XML allows
// kept, the markup characters escaped, every other byte a question mark.
std::string xml_text(const std::string& s);

// Paper coordinates to picture units: proportions kept, y flipped. The
// panel's own offsets are whole units, so that one record stands in both
// panels the same whole number of units apart.
struct Transform {
    double scale = 1;   // picture units per paper unit
    double min_x = 0, max_y = 0;
    std::int64_t left = 0, top = 0;
    // In whole units.
    std::int64_t x(double paper_x) const;
    std::int64_t y(double paper_y) const;
    // In units of 10^-digits of a unit.
    std::int64_t x(double paper_x, int digits) const;
    std::int64_t y(double paper_y, int digits) const;
    std::int64_t length(double paper) const;
};

// The most one shape writes.
inline constexpr std::size_t most_per_shape = 1024;

// A line as a subpath: "Mx1 y1" and "l" with the way to the other end.
char* put_line(char* p, const Transform& t, const Line& line);
char* put_segment(char* p, const Transform& t, double x1, double y1, double x2, double y2);

// A circle record as a subpath whose every piece is placed by its numbers
// without hinging on their rounding: a whole circle, or a whole ellipse
// whose axes lie along x and y, as two half turns through the ends of its
// axis (the radii fit those ends exactly); any other curve as elliptical arcs
// of at most a third of a turn, or of a single piece of two thirds to five
// sixths of a turn, whose ends lie well apart; a curve too thin or too large
// for an arc as straight pieces through its ends and turning points. A
// flattened ellipse is written with as many decimals as its flatness needs.
char* put_arc(char* p, const Transform& t, const Arc& arc);

// The picture's text as it gathers before it goes to the file: it grows as needed
// and keeps its memory from one piece to the next. A shape asks for room
// once (room()) and then writes through a plain pointer.
class Chunk {
public:
    char* room(std::size_t n);
    void end(char* p) { used_ = static_cast<std::size_t>(p - data_); }
    void put(const std::string& s) { put(s.data(), s.size()); }
    void put(const char* s, std::size_t n);
    void clear() { used_ = 0; }
    const char* data() const { return data_; }
    std::size_t size() const { return used_; }

private:
    std::unique_ptr<char[]> owned_;
    char* data_ = nullptr;
    std::size_t capacity_ = 0, used_ = 0;
};

// One piece of the picture: a text, then, for a stroke group of a panel and
// a slice of records, the path of the group's records in that slice (their
// places counted from the slice's first record, lines before circles).
struct Piece {
    std::string before;
    const Transform* transform = nullptr;   // none: no path
    const std::uint16_t* members = nullptr;
    std::size_t member_count = 0;
    std::size_t first_record = 0;
    std::string after;
};

void write_piece(Chunk& out, const Records& records, const Piece& piece);

// The stroke groups: in the before panel the seven codes (entries 0 to 6);
// in the after panel the seven codes drawn thin, then the seven the table
// changes, drawn heavy (entries 7 to 13).
inline constexpr std::size_t before_groups = 7;

// The code byte after the table (any byte the table does not name stays).
unsigned char converted(unsigned char code, const ConversionTable* table);

// The hue (0 to 7) a display colour shows in: reverse video and blinking
// mean nothing in a picture. A colour outside 0 to 31 raises RunError (5).
int hue_of(Number display_colour);

// What the whole drawing holds, and which slices draw records of each group.
struct PictureFacts {
    Extent extent;
    CodeCounts before, after;
    std::int64_t changed_lines = 0, changed_circles = 0;
    // For each slice: the records of each before group, their places as
    // members[start[g]] ... members[start[g] + count[g] - 1].
    struct Slice {
        std::size_t first_record = 0;
        const std::uint16_t* members = nullptr;
        std::array<std::uint16_t, before_groups> start{}, count{};
    };
    std::vector<Slice> slices;
};

// The picture as pieces, in their order: the head, each panel's stroke
// groups (a path for each slice that holds records of a group), the legend.
// The transforms are set here and must outlive the pieces.
// The pictures' titles and legend in Japanese (under a Japanese locale)
// rather than English, for the whole process.
void set_picture_words_japanese(bool japanese);

std::vector<Piece> plan_picture(const PictureFacts& facts, const std::string& name, const std::array<int, 6>& hues,
                                const ConversionTable* table, std::array<Transform, 2>& transforms);

// The measures of a picture of one or two panels side by side, above the
// legend's rows: the drawing's extent at most drawing_side pixels long.
struct PictureFrame {
    Extent extent;
    double scale = 1;   // pixels per paper unit
    double drawing_width = 0, drawing_height = 0, panel_width = 0, panel_height = 0;
    double legend_top = 0, total_width = 0, total_height = 0;
};
PictureFrame picture_frame(Extent extent, int panels, int legend_rows);

// The head of the picture: the svg element (with the xlink namespace for a
// second panel), its title, the black ground and each panel's title, the
// name and then titles[p].
void write_picture_head(SvgText& svg, const PictureFrame& frame, const std::string& name,
                        const std::array<std::string, 2>& titles, int panels);

// The transform of each panel.
void set_panel_transforms(std::array<Transform, 2>& transforms, const PictureFrame& frame);

// The element that opens a panel of that class ("before", "after").
void open_panel(SvgText& svg, const char* title);

// Legend row i below `top` in the panel at `left`: a stroke and its label.
void write_legend_row(SvgText& svg, int i, const std::string& colour, double width, const std::string& label,
                      double left, double top);

}  // namespace jw
