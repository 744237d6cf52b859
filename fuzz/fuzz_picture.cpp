// The picture of a drawing whose records hold any bytes, with or without a
// table. It must be made; each panel holds one shape for every
// record whose values are finite numbers, its path data whole numbers only;
// the legend counts every record; and the drawing is not touched.
#include <cmath>
#include <cstring>

#include "app/picture.h"
#include "fuzz_check.h"
#include "system/run_error.h"

namespace {

// Set once before the first input; each input then writes its drawing and its picture over the
// last ones under the same two names.
std::string directory;

// Builds the value from the highest byte down, so the record is read as little-endian whatever the
// host's order: bytes 00 00 80 3F give 0x3F800000, which is 1.0. The caller must leave four bytes
// from the offset on.
float f32_at(const std::string& r, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(r[at + static_cast<std::size_t>(i)]);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// The four values fill bytes 0 to 15. One NaN or infinity among them takes the line out of the
// expected shapes, while bytes 16 to 21 have no say.
bool finite_line(const std::string& r) {
    for (std::size_t at : {0, 4, 8, 12})
        if (!std::isfinite(f32_at(r, at))) return false;
    return true;
}

// Only the first three values decide; a circle with NaN bits from byte 12 on is still expected in
// the panel.
bool finite_circle(const std::string& r) {
    return std::isfinite(f32_at(r, 0)) && std::isfinite(f32_at(r, 4)) && std::isfinite(f32_at(r, 8));
}

// Counts matches that don't overlap. The text sought must not be empty, or the search would never
// move on.
std::size_t count_of(const std::string& s, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
    return n;
}

// The subpaths of the paths between from and to, every path's data checked
// to be whole numbers and the letters of lines and arcs.
std::size_t shapes_between(const std::string& svg, std::size_t from, std::size_t to) {
    std::size_t shapes = 0;
    // A search that finds nothing gives npos, which is never below the end, so the same test ends
    // the loop.
    for (std::size_t at = svg.find("<path d=\"", from); at < to; at = svg.find("<path d=\"", at + 1)) {
        const std::size_t begin = at + 9, end = svg.find('"', begin);
        FUZZ_CHECK(end != std::string::npos && end < to, "an unended path");
        const std::string d = svg.substr(begin, end - begin);
        // The letters n, i and e are not in the set, so a nan, an inf or an exponent printed into
        // a path fails here.
        FUZZ_CHECK(d.find_first_not_of("Mla0123456789 -.") == std::string::npos, fuzz::shown(d));
        shapes += count_of(d, "M");
    }
    return shapes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    directory = fuzz::file_scratch_directory("picture");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t lines = in.byte() % 48, circles = in.byte() % 48;
    const std::uint8_t options = in.byte();
    jw::ConversionTable table = jw::identity_table();
    const bool with_table = options & 0x10;
    if (with_table)
        for (jw::Text& target : table.target) target = std::string(1, static_cast<char>(in.byte() % 10));

    // The tag and the blanks make 135 bytes, so the counts start at offset 135; zeros then fill up
    // to offset 2389, where the line records begin.
    std::string drawing = "jw_cad" + std::string(129, ' ') + std::to_string(lines) + "," + std::to_string(circles) + "\r\n";
    drawing.resize(2389, '\0');
    std::size_t finite_lines = 0, finite_circles = 0;
    for (std::size_t k = 0; k < lines; ++k) {
        std::string r = in.bytes(22);
        // When the input runs out the record is filled with zeros, which read as 0.0: finite, so
        // it counts as a shape to be drawn.
        r.resize(22, '\0');
        finite_lines += finite_line(r);
        drawing += r;
    }
    for (std::size_t k = 0; k < circles; ++k) {
        std::string r = in.bytes(32);
        r.resize(32, '\0');
        finite_circles += finite_circle(r);
        drawing += r;
    }
    const std::string path = directory + "/ANY.JWC";
    fuzz::write_all(path, drawing);

    const std::string svg_path = directory + "/ANY.svg";
    jw::PictureSummary summary;
    try {
        summary = jw::write_picture(path, svg_path, jw::example_display_colours(), with_table ? &table : nullptr);
    } catch (const jw::RunError& e) {
        fuzz::fail(__FILE__, __LINE__, "no picture", std::to_string(e.error_number));
    }
    FUZZ_CHECK(summary.refusal == jw::Refusal::none, "refused");
    std::int64_t counted_lines = 0, counted_circles = 0;
    // These sums are held against all records, not the finite ones, since a record that can't be
    // drawn must still be counted.
    for (std::size_t i = 0; i < 7; ++i) {
        counted_lines += summary.before.lines[i];
        counted_circles += summary.before.circles[i];
    }
    FUZZ_CHECK(counted_lines == static_cast<std::int64_t>(lines) &&
                   counted_circles == static_cast<std::int64_t>(circles),
               "the legend's counts");
    const std::string svg = fuzz::read_all(svg_path);
    // The size is tested before the subtraction, which would wrap on a shorter text.
    FUZZ_CHECK(svg.compare(0, 5, "<?xml") == 0 && svg.size() >= 7 && svg.compare(svg.size() - 7, 7, "</svg>\n") == 0,
               "not a whole picture");
    FUZZ_CHECK(count_of(svg, "<g") == count_of(svg, "</g>"), "groups unbalanced");

    const std::size_t before = svg.find("<g class=\"before\"");
    const std::size_t after = svg.find("<g class=\"after\"");
    const std::size_t legend = svg.find("<g class=\"legend\"");
    FUZZ_CHECK(before != std::string::npos && legend != std::string::npos, "no panel or legend");
    // Without a table there is no after panel, so the before panel runs up to the legend.
    FUZZ_CHECK(shapes_between(svg, before, after == std::string::npos ? legend : after) ==
                   finite_lines + finite_circles,
               "shapes in the before panel: " + std::to_string(finite_lines) + " lines and " +
                   std::to_string(finite_circles) + " circles drawn");
    FUZZ_CHECK((after != std::string::npos) == with_table, "an after panel without a table, or none with one");
    if (with_table) {
        // Every group of the before panel shown again once, and nothing drawn
        // there of its own.
        FUZZ_CHECK(shapes_between(svg, after, legend) == 0, "shapes of the after panel's own");
        // Groups with an id are counted over the whole picture, their reuses only between the
        // after panel's start and the legend.
        FUZZ_CHECK(count_of(svg.substr(after, legend - after), "<use ") == count_of(svg, "<g id="),
                   "the after panel shows every group once");
    }
    FUZZ_CHECK(fuzz::read_all(path) == drawing, "the drawing was changed");
    return 0;
}
