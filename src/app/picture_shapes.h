// The drawing's shapes for its picture: line records and circle records
// read from their bytes into curves in paper units (x to the right, y
// upwards), and how far they reach.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "drawing/drawing_file.h"

namespace jw {

// How many records hold each code: entries 0 to 5 for codes 1 to 6, entry 6
// for every other byte.
struct CodeCounts {
    std::array<std::int64_t, 7> lines{};
    std::array<std::int64_t, 7> circles{};
};

// Entry 0..5 for codes 1..6, 6 for every other byte.
inline std::size_t code_entry(unsigned char code) { return code >= 1 && code <= 6 ? code - 1U : 6U; }

// The drawing's records as bytes: the line records and then the circle
// records, one after the other; record k counts the lines from 0 and the
// circles after them.
struct Records {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;   // bytes held: up to the last colour code the walk visits
    std::size_t line_count = 0, circle_count = 0;

    std::size_t total() const { return line_count + circle_count; }
    // Where record k starts among the bytes.
    std::size_t offset(std::size_t k) const {
        return k < line_count ? static_cast<std::size_t>(line_record_size) * k
                              : static_cast<std::size_t>(line_record_size) * line_count +
                                    static_cast<std::size_t>(circle_record_size) * (k - line_count);
    }
    const unsigned char* record(std::size_t k) const { return bytes + offset(k); }
    unsigned char code(std::size_t k) const {
        return record(k)[k < line_count ? line_colour_offset - 1 : circle_colour_offset - 1];
    }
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
    void add(const Extent& other) {
        if (other.empty()) return;
        add(other.min_x, other.min_y);
        add(other.max_x, other.max_y);
    }
    bool empty() const { return !(min_x <= max_x); }
};

// The angles of a circle record are in 1/65536 degree; a whole turn.
inline constexpr std::int64_t turn = std::int64_t{360} << 16;

// An angle brought into one turn, 0 up to 360 degrees.
std::int64_t within_turn(std::int64_t angle);

// The cosine and sine of an angle in 1/65536 degree.
struct Turning {
    double cos, sin;
};
Turning turning(std::int64_t angle);

struct Line {
    float x1, y1, x2, y2;
};

// A line record; false when a value is no finite number (no shape then).
bool read_line(const unsigned char* record, Line& line);

// A circle record as its curve: the ellipse of half axes a (along its own
// x) and b = a times the flatness about the centre, turned counter-clockwise
// by the tilt; the curve runs counter-clockwise from the parameter angle
// `start` through `sweep` (1/65536 degree, 0 < sweep <= turn). A start equal
// to the end, as angles, is the whole ellipse (sweep = turn).
struct Arc {
    double cx, cy, a, b;
    std::int64_t tilt, start, sweep;
    double cos_tilt, sin_tilt;

    bool whole() const { return sweep == turn; }
    bool circle() const { return whole() && a == b; }
    // The point at the parameter angle whose cosine and sine are given.
    void at(const Turning& t, double& x, double& y) const {
        x = cx + a * t.cos * cos_tilt - b * t.sin * sin_tilt;
        y = cy + a * t.cos * sin_tilt + b * t.sin * cos_tilt;
    }
};

// A circle record; false when a value is no finite number (no shape then).
bool read_arc(const unsigned char* record, Arc& arc);

// Adds how far the curve reaches along x and y, its ends included.
void add_arc_extent(Extent& extent, const Arc& arc);

// What a circle record is at a glance: whether it is drawn, whether it is a
// whole circle (whose extent is its centre and radius), and how far it can
// reach from its centre whatever its angles and tilt: the longer half axis.
struct ArcOutline {
    bool drawn, circle;
    double cx, cy, reach;
};
ArcOutline arc_outline(const unsigned char* record);

}  // namespace jw
