// The drawing's shapes for its picture: line records and circle records
// read from their bytes into curves in paper units (x to the right, y
// upwards), and how far they reach.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
inline std::int64_t within_turn(std::int64_t angle) {
    if (angle >= 0 && angle < turn) return angle;
    if (angle < 0 && angle >= -turn) return angle + turn;
    angle %= turn;
    return angle < 0 ? angle + turn : angle;
}

// The cosine and sine of an angle in 1/65536 degree.
struct Turning {
    double cos, sin;
};

// Those of each whole degree, 0 to 359, worked out at the first use.
inline const std::array<Turning, 360>& whole_degree_turnings() {
    static const std::array<Turning, 360> table = [] {
        constexpr double degree = 3.14159265358979323846 / 180.0;
        std::array<Turning, 360> t{};
        for (std::size_t d = 0; d < 360; ++d) {
            t[d].sin = std::sin(static_cast<double>(d) * degree);
            t[d].cos = std::cos(static_cast<double>(d) * degree);
        }
        return t;
    }();
    return table;
}

// Those of the angle's whole degrees from the table, turned on by the
// fraction through short series (under a degree, so that the terms left out
// are below 1e-20): cheaper than the library's sincos, and as exact. Defined
// here, where the shapes are read and written, so that it is inlined there.
inline Turning turning(std::int64_t angle) {
    constexpr double radians_per_unit = 3.14159265358979323846 / 180.0 / 65536.0;
    const std::int64_t a = within_turn(angle);
    const Turning& w = whole_degree_turnings()[static_cast<std::size_t>(a >> 16)];
    const double x = static_cast<double>(a & 0xFFFF) * radians_per_unit, x2 = x * x;
    // By multiplications only: a division is many times slower.
    const double s = x * (1 + x2 * (-1.0 / 6 + x2 * (1.0 / 120 + x2 * (-1.0 / 5040))));
    const double c = 1 + x2 * (-1.0 / 2 + x2 * (1.0 / 24 + x2 * (-1.0 / 720 + x2 * (1.0 / 40320))));
    return {w.cos * c - w.sin * s, w.sin * c + w.cos * s};
}

// The little-endian values of a record.
inline std::uint32_t u32_at(const unsigned char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}
inline float f32_at(const unsigned char* p) { return std::bit_cast<float>(u32_at(p)); }
inline std::uint16_t u16_at(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// An angle of a circle record: one signed 32-bit number of 1/65536 degree,
// its high 16 bits the whole degrees and its low 16 bits the fraction.
inline std::int64_t angle_at(const unsigned char* p) { return static_cast<std::int32_t>(u32_at(p)); }

struct Line {
    float x1, y1, x2, y2;
};

// A line record; false when a value is no finite number (no shape then).
inline bool read_line(const unsigned char* r, Line& line) {
    line = {f32_at(r), f32_at(r + 4), f32_at(r + 8), f32_at(r + 12)};
    return std::isfinite(line.x1) && std::isfinite(line.y1) && std::isfinite(line.x2) && std::isfinite(line.y2);
}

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
inline bool read_arc(const unsigned char* r, Arc& arc) {
    arc.cx = f32_at(r);
    arc.cy = f32_at(r + 4);
    arc.a = std::fabs(static_cast<double>(f32_at(r + 8)));
    arc.b = arc.a * u16_at(r + 12) / 10000.0;
    if (!(std::isfinite(arc.cx) && std::isfinite(arc.cy) && std::isfinite(arc.a) && std::isfinite(arc.b)))
        return false;
    arc.start = angle_at(r + 14);
    arc.tilt = angle_at(r + 22);
    arc.sweep = within_turn(angle_at(r + 18) - arc.start);
    if (arc.sweep == 0) arc.sweep = turn;
    arc.cos_tilt = 1;
    arc.sin_tilt = 0;
    if (arc.tilt != 0) {
        const Turning t = turning(arc.tilt);
        arc.cos_tilt = t.cos;
        arc.sin_tilt = t.sin;
    }
    return true;
}

// Adds how far the curve reaches along x and y, its ends included.
void add_arc_extent(Extent& extent, const Arc& arc);

// What a circle record is at a glance: whether it is drawn, whether it is a
// whole circle (whose extent is its centre and radius), and how far it can
// reach from its centre whatever its angles and tilt: the longer half axis.
struct ArcOutline {
    bool drawn, circle;
    double cx, cy, reach;
};
inline ArcOutline arc_outline(const unsigned char* r) {
    const double cx = f32_at(r), cy = f32_at(r + 4);
    const double a = std::fabs(static_cast<double>(f32_at(r + 8)));
    // The other half axis, a times the flatness, only where it is the
    // longer: the division is left out for nearly every record. It is
    // finite where a is, and equal to a at a flatness of 1 or a radius of 0.
    const std::uint16_t flatness = u16_at(r + 12);
    ArcOutline o{std::isfinite(cx) && std::isfinite(cy) && std::isfinite(a), false, cx, cy,
                 flatness > 10000 ? a * flatness / 10000.0 : a};
    o.circle = (flatness == 10000 || a == 0) && within_turn(angle_at(r + 18) - angle_at(r + 14)) == 0;
    return o;
}

}  // namespace jw
