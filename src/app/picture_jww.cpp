#include "app/picture_jww.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <tuple>
#include <vector>

#include "app/picture_svg.h"
#include "drawing/jww_rewrite.h"
#include "system/file_replacement.h"
#include "system/files.h"

namespace jw {

namespace {

using namespace svg_layout;

// The colour groups: a pen colour 1 to 9 or an SXF colour 100 to 356 is its
// own group; every other value (0, 10, ...) shares `other_slot`.
constexpr std::size_t other_slot = jww_other_colour;
constexpr std::size_t slot_count = other_slot + 1;

std::size_t slot_of(unsigned colour) {
    return (colour >= 1 && colour <= 9) || (colour >= jww_first_sxf_colour && colour <= jww_last_sxf_colour)
               ? colour
               : other_slot;
}

// A COLORREF (red in the low byte) as "#rrggbb".
std::string rgb_text(std::uint32_t colorref) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s = "#";
    for (const int shift : {0, 8, 16}) {
        const unsigned byte = colorref >> shift & 0xFFU;
        s += digits[byte >> 4];
        s += digits[byte & 0xFU];
    }
    return s;
}

std::string stroke_of(const JwwHeader& header, std::size_t slot) {
    if (slot == other_slot) return grey;
    if (slot <= 9) return rgb_text(header.screen_pens[slot].rgb);
    return rgb_text(header.sxf_pens[slot - jww_first_sxf_colour].rgb);
}

// An angle in radians in the 1/65536 degree of the shapes' curves; false
// for one too large to be an angle of a drawing.
bool angle_units(double radians, std::int64_t& units) {
    constexpr double units_per_radian = 65536.0 * 180.0 / 3.14159265358979323846;
    const double v = radians * units_per_radian;
    if (!(std::fabs(v) < 1e15)) return false;
    units = std::llround(v);
    return true;
}

// An arc record as the curve the picture draws: the ellipse of half axes
// radius and radius times the flatness, turned by the tilt, from the
// parameter angle `start` counter-clockwise through `sweep` (a negative
// sweep runs the other way from the same start); a whole circle or ellipse
// when the record says so or the sweep is a turn or more. False when a
// value is no finite number (no shape then).
bool arc_of(const JwwArc& record, Arc& arc) {
    arc.cx = record.cx;
    arc.cy = record.cy;
    arc.a = std::fabs(record.radius);
    arc.b = arc.a * std::fabs(record.flatness);
    if (!(std::isfinite(arc.cx) && std::isfinite(arc.cy) && std::isfinite(arc.a) && std::isfinite(arc.b))) return false;
    std::int64_t sweep = 0;
    if (!angle_units(record.start, arc.start) || !angle_units(record.sweep, sweep) || !angle_units(record.tilt, arc.tilt))
        return false;
    if (sweep < 0) arc.start += sweep, sweep = -sweep;
    arc.sweep = record.full_circle || sweep >= turn ? turn : sweep;
    const Turning t = turning(arc.tilt);
    arc.cos_tilt = t.cos;
    arc.sin_tilt = t.sin;
    return true;
}

enum class ShapeKind : std::uint8_t { line, arc, point };

// A shape drawn: which of the reading's shapes, its record, its groups.
struct Shape {
    ShapeKind kind;
    std::size_t index;
    std::size_t record;
    std::size_t before, after;
    Arc arc;
};

// How many shapes of each kind a group holds.
struct Held {
    std::int64_t lines = 0, arcs = 0, points = 0;
    bool empty() const { return lines == 0 && arcs == 0 && points == 0; }
    void add(ShapeKind kind) { ++(kind == ShapeKind::line ? lines : kind == ShapeKind::arc ? arcs : points); }
};

std::string held_text(const Held& h) {
    const auto count = [](std::int64_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return count(h.lines, "line", "lines") + ", " + count(h.arcs, "arc", "arcs") + ", " +
           count(h.points, "point", "points");
}

std::string table_text(const JwwColourTable& table) {
    std::string text;
    for (std::size_t c = 0; c < table.target.size(); ++c)
        if (table.target[c] != c) text += (text.empty() ? "" : ",") + std::to_string(c) + ":" + std::to_string(table.target[c]);
    return text.empty() ? "no change" : text;
}

// The shapes of the entity list (a block definition's entities stand in
// the definition's own coordinates and are not drawn), in record order.
std::vector<Shape> shapes_of(const JwwReading& reading, const JwwColourTable* table) {
    std::vector<Shape> shapes;
    const auto add = [&](ShapeKind kind, std::size_t index, std::size_t record) {
        const JwwRecord& r = reading.records[record];
        if (r.in_block) return;
        const std::size_t before = slot_of(r.colour);
        const std::size_t after = table && before != other_slot ? slot_of(table->target[before]) : before;
        shapes.push_back({kind, index, record, before, after, {}});
    };
    for (std::size_t i = 0; i < reading.lines.size(); ++i) {
        const JwwLine& l = reading.lines[i];
        if (std::isfinite(l.x1) && std::isfinite(l.y1) && std::isfinite(l.x2) && std::isfinite(l.y2))
            add(ShapeKind::line, i, l.record);
    }
    for (std::size_t i = 0; i < reading.arcs.size(); ++i) {
        Arc arc;
        if (!arc_of(reading.arcs[i], arc)) continue;
        add(ShapeKind::arc, i, reading.arcs[i].record);
        if (!shapes.empty() && shapes.back().record == reading.arcs[i].record) shapes.back().arc = arc;
    }
    for (std::size_t i = 0; i < reading.points.size(); ++i) {
        const JwwPoint& p = reading.points[i];
        if (std::isfinite(p.x) && std::isfinite(p.y)) add(ShapeKind::point, i, p.record);
    }
    std::sort(shapes.begin(), shapes.end(), [](const Shape& a, const Shape& b) { return a.record < b.record; });
    return shapes;
}

Extent extent_of(const JwwReading& reading, const std::vector<Shape>& shapes) {
    Extent extent;
    for (const Shape& s : shapes) {
        if (s.kind == ShapeKind::line) {
            const JwwLine& l = reading.lines[s.index];
            extent.add(l.x1, l.y1);
            extent.add(l.x2, l.y2);
        } else if (s.kind == ShapeKind::point) {
            extent.add(reading.points[s.index].x, reading.points[s.index].y);
        } else {
            add_arc_extent(extent, s.arc);
        }
    }
    return extent;
}

char* put_shape(char* p, const Transform& t, const JwwReading& reading, const Shape& s) {
    switch (s.kind) {
        case ShapeKind::line: {
            const JwwLine& l = reading.lines[s.index];
            return put_segment(p, t, l.x1, l.y1, l.x2, l.y2);
        }
        case ShapeKind::point: {
            const JwwPoint& q = reading.points[s.index];
            return put_segment(p, t, q.x, q.y, q.x, q.y);
        }
        case ShapeKind::arc: break;
    }
    return put_arc(p, t, s.arc);
}

// The most shapes one path element holds.
constexpr std::size_t shapes_per_path = 2048;

// The group's name in the picture, for the after panel's uses.
std::string group_id(std::size_t slot) { return slot == other_slot ? "other" : "p" + std::to_string(slot); }

}  // namespace

bool is_jww_drawing(const std::string& drawing_path) {
    FileTable files;
    try {
        open_host_byte_reading(files, drawing_path, 1);
        const bool jww = open_file_is_jww(files, 1);
        close_all_files(files);
        return jww;
    } catch (const RunError&) {
        while (!files.open.empty()) {
            try {
                close_all_files(files);
            } catch (const RunError&) {
            }
        }
        return false;
    }
}

JwwCensus write_jww_picture(const std::string& drawing_path, const std::string& svg_path, const std::string& name,
                            const JwwColourTable* table) {
    FileTable files;
    open_host_byte_reading(files, drawing_path, 1);
    JwwReading reading;
    try {
        reading = read_open_jww(files, 1, JwwShapes::keep);
    } catch (...) {
        try {
            close_all_files(files);
        } catch (const RunError&) {
        }
        throw;
    }
    close_all_files(files);

    const std::vector<Shape> shapes = shapes_of(reading, table);
    std::array<Held, slot_count> before{}, after{};
    Held changed;
    for (const Shape& s : shapes) {
        before[s.before].add(s.kind);
        after[s.after].add(s.kind);
        if (s.after != s.before) changed.add(s.kind);
    }
    // The legend's rows: the colours in order, the other values last.
    const auto legend_slots = [](const std::array<Held, slot_count>& held) {
        std::vector<std::size_t> slots;
        for (std::size_t c = 0; c < slot_count; ++c)
            if (!held[c].empty()) slots.push_back(c);
        return slots;
    };
    const std::vector<std::size_t> before_rows = legend_slots(before), after_rows = legend_slots(after);
    const int panels = table ? 2 : 1;
    const int rows = static_cast<int>(table ? std::max(before_rows.size(), after_rows.size() + 1) : before_rows.size());
    const PictureFrame frame = picture_frame(extent_of(reading, shapes), panels, rows);
    std::array<Transform, 2> transforms;
    set_panel_transforms(transforms, frame);

    SvgText svg;
    std::array<std::string, 2> titles;
    if (table) titles = {" before", " after " + table_text(*table)};
    write_picture_head(svg, frame, name, titles, panels);
    // Each panel's ground in the colour of pen 0.
    for (int p = 0; p < panels; ++p) {
        svg << "<rect x=\"";
        svg.number(frame.panel_width * p) << "\" y=\"";
        svg.number(title_height) << "\" width=\"";
        svg.number(frame.panel_width) << "\" height=\"";
        svg.number(frame.panel_height) << "\" fill=\"" << rgb_text(reading.header.screen_pens[0].rgb) << "\"/>\n";
    }
    Chunk out;
    // The before panel: a group for each colour, the other values first, so
    // that the colours lie over them; with an after panel each group's path
    // in an element of its own that names the group and sets no stroke.
    std::vector<std::size_t> order;
    if (!before[other_slot].empty()) order.push_back(other_slot);
    for (const std::size_t c : before_rows)
        if (c != other_slot) order.push_back(c);
    // The shapes by group, each group's in record order.
    std::vector<const Shape*> by_group;
    by_group.reserve(shapes.size());
    for (const Shape& s : shapes) by_group.push_back(&s);
    std::stable_sort(by_group.begin(), by_group.end(), [](const Shape* a, const Shape* b) { return a->before < b->before; });
    open_panel(svg, "before");
    for (const std::size_t c : order) {
        svg << "<g stroke=\"" << stroke_of(reading.header, c) << "\">\n";
        if (table) svg << "<g id=\"" << group_id(c) << "\">\n";
        svg << "<path d=\"";
        out.put(svg.take());
        const auto first = std::lower_bound(by_group.begin(), by_group.end(), c,
                                            [](const Shape* a, std::size_t slot) { return a->before < slot; });
        std::size_t in_path = 0;
        for (auto it = first; it != by_group.end() && (*it)->before == c; ++it) {
            // A path of a bounded length: XML readers refuse an attribute
            // of many megabytes.
            if (in_path++ == shapes_per_path) {
                out.put("\"/>\n<path d=\"", 13);
                in_path = 1;
            }
            out.end(put_shape(out.room(most_per_shape), transforms[0], reading, **it));
        }
        svg << "\"/>\n";
        if (table) svg << "</g>\n";
        svg << "</g>\n";
    }
    svg << "</g>\n";
    // The after panel: the before panel's groups again, moved by the width
    // of a panel and stroked as the table leaves them, those it changes
    // heavy and over the others.
    if (table) {
        std::vector<std::tuple<bool, std::size_t, std::size_t>> uses;   // changed, after group's place, before group
        for (std::size_t i = 0; i < order.size(); ++i) {
            const std::size_t c = order[i];
            const std::size_t a = c == other_slot ? other_slot : slot_of(table->target[c]);
            uses.emplace_back(a != c, a == other_slot ? 0 : a + 1, c);
        }
        std::stable_sort(uses.begin(), uses.end(), [](const auto& x, const auto& y) {
            return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
        });
        open_panel(svg, "after");
        for (std::size_t i = 0; i < uses.size(); ++i) {
            const auto [heavy, place, c] = uses[i];
            if (i == 0 || std::tie(std::get<0>(uses[i - 1]), std::get<1>(uses[i - 1])) != std::tie(heavy, place)) {
                if (i != 0) svg << "</g>\n";
                svg << "<g stroke=\"" << stroke_of(reading.header, place == 0 ? other_slot : place - 1) << "\"";
                if (heavy) {
                    svg << " stroke-width=\"";
                    svg.number(heavy_stroke) << "\"";
                }
                svg << ">\n";
            }
            svg << "<use xlink:href=\"#" << group_id(c) << "\" x=\"" << (transforms[1].left - transforms[0].left)
                << "\"/>\n";
        }
        if (!uses.empty()) svg << "</g>\n";
        svg << "</g>\n";
    }
    svg << "<g class=\"legend\" font-family=\"monospace\" font-size=\"130\" fill=\"#ffffff\">\n";
    for (int p = 0; p < panels; ++p) {
        const bool after_panel = p == 1;
        const std::array<Held, slot_count>& held = after_panel ? after : before;
        const std::vector<std::size_t>& slots = after_panel ? after_rows : before_rows;
        const double left = frame.panel_width * p;
        int row = 0;
        for (const std::size_t c : slots) {
            const std::string stroke = stroke_of(reading.header, c);
            const std::string label = c == other_slot ? "other colours" : std::to_string(c) + " " + stroke;
            write_legend_row(svg, row++, stroke, thin_stroke, label + ": " + held_text(held[c]), left, frame.legend_top);
        }
        if (after_panel)
            write_legend_row(svg, row, "#ffffff", heavy_stroke, "changed: " + held_text(changed), left, frame.legend_top);
    }
    svg << "</g>\n</svg>\n";
    out.put(svg.take());

    FileReplacement picture(svg_path, 0666, Durability::page_cache);
    picture.write(out.data(), out.size());
    picture.commit();
    return census_jww(reading);
}

}  // namespace jw
