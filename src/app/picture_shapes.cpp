#include "app/picture_shapes.h"

namespace jw {

namespace {

double cross(double ux, double uy, double vx, double vy) { return ux * vy - uy * vx; }

}  // namespace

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

}  // namespace jw
