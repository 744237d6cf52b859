#include "app/picture_shapes.h"

#include <algorithm>
#include <bit>
#include <initializer_list>

namespace jw {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double degree = pi / 180.0;

std::uint32_t u32_at(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
float f32_at(const unsigned char* p) { return std::bit_cast<float>(u32_at(p)); }
std::uint16_t u16_at(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// An angle of a circle record: one signed 32-bit number of 1/65536 degree,
// its high 16 bits the whole degrees and its low 16 bits the fraction.
std::int64_t angle_at(const unsigned char* p) { return static_cast<std::int32_t>(u32_at(p)); }

bool finite(std::initializer_list<double> values) {
    return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

double cross(double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; }

}  // namespace

std::int64_t within_turn(std::int64_t angle) {
    if (angle >= 0 && angle < turn) return angle;
    if (angle < 0 && angle >= -turn) return angle + turn;
    angle %= turn;
    return angle < 0 ? angle + turn : angle;
}

// Those of its whole degrees from a table, turned on by the fraction through
// short series (under a degree, so that the terms left out are below 1e-20):
// cheaper than the library's sincos, and as exact.
Turning turning(std::int64_t angle) {
    const std::int64_t a = within_turn(angle);
    static const std::array<Turning, 360> whole_degrees = [] {
        std::array<Turning, 360> table{};
        for (std::size_t d = 0; d < 360; ++d) {
            table[d].sin = std::sin(static_cast<double>(d) * degree);
            table[d].cos = std::cos(static_cast<double>(d) * degree);
        }
        return table;
    }();
    const Turning& w = whole_degrees[static_cast<std::size_t>(a >> 16)];
    const double x = static_cast<double>(a & 0xFFFF) * (degree / 65536.0), x2 = x * x;
    const double s = x * (1 - x2 / 6 * (1 - x2 / 20 * (1 - x2 / 42)));
    const double c = 1 - x2 / 2 * (1 - x2 / 12 * (1 - x2 / 30 * (1 - x2 / 56)));
    return {w.cos * c - w.sin * s, w.sin * c + w.cos * s};
}

bool read_line(const unsigned char* r, Line& line) {
    line = {f32_at(r), f32_at(r + 4), f32_at(r + 8), f32_at(r + 12)};
    return finite({line.x1, line.y1, line.x2, line.y2});
}

bool read_arc(const unsigned char* r, Arc& arc) {
    arc.cx = f32_at(r);
    arc.cy = f32_at(r + 4);
    arc.a = std::fabs(static_cast<double>(f32_at(r + 8)));
    arc.b = arc.a * u16_at(r + 12) / 10000.0;
    if (!finite({arc.cx, arc.cy, arc.a, arc.b})) return false;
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

// The points of the ellipse that reach furthest along x and along y, as far
// as they lie on the curve, and its ends. A parameter direction lies on the
// curve when it is on the curve's side of both ends, or, for one of more than
// half a turn, when it does not lie inside the short way back.
void add_arc_extent(Extent& extent, const Arc& arc) {
    const double c = arc.cos_tilt, s = arc.sin_tilt;
    const double half_width = std::sqrt(arc.a * arc.a * c * c + arc.b * arc.b * s * s);
    const double half_height = std::sqrt(arc.a * arc.a * s * s + arc.b * arc.b * c * c);
    if (arc.whole()) {
        extent.add(arc.cx - half_width, arc.cy - half_height);
        extent.add(arc.cx + half_width, arc.cy + half_height);
        return;
    }
    const Turning from = turning(arc.start), to = turning(arc.start + arc.sweep);
    double x, y;
    arc.at(from, x, y);
    extent.add(x, y);
    arc.at(to, x, y);
    extent.add(x, y);
    const bool large = arc.sweep > turn / 2;
    const auto add_if_on_arc = [&](double ux, double uy, double px, double py) {
        const bool on = large ? !(cross(to.cos, to.sin, ux, uy) > 0 && cross(ux, uy, from.cos, from.sin) > 0)
                              : cross(from.cos, from.sin, ux, uy) >= 0 && cross(ux, uy, to.cos, to.sin) >= 0;
        if (on) extent.add(px, py);
    };
    // Furthest along x at the parameter direction (a cos tilt, -b sin tilt)
    // and its opposite, half_width from the centre; along y at (a sin tilt,
    // b cos tilt) and its opposite, half_height from it.
    const double skew = (arc.a * arc.a - arc.b * arc.b) * s * c;
    if (half_width > 0) {
        const double dy = skew / half_width;
        add_if_on_arc(arc.a * c, -arc.b * s, arc.cx + half_width, arc.cy + dy);
        add_if_on_arc(-arc.a * c, arc.b * s, arc.cx - half_width, arc.cy - dy);
    }
    if (half_height > 0) {
        const double dx = skew / half_height;
        add_if_on_arc(arc.a * s, arc.b * c, arc.cx + dx, arc.cy + half_height);
        add_if_on_arc(-arc.a * s, -arc.b * c, arc.cx - dx, arc.cy - half_height);
    }
}

ArcOutline arc_outline(const unsigned char* r) {
    const double cx = f32_at(r), cy = f32_at(r + 4);
    const double a = std::fabs(static_cast<double>(f32_at(r + 8)));
    const double b = a * u16_at(r + 12) / 10000.0;
    ArcOutline o{finite({cx, cy, a, b}), false, cx, cy, std::max(a, b)};
    o.circle = a == b && within_turn(angle_at(r + 18) - angle_at(r + 14)) == 0;
    return o;
}

}  // namespace jw
