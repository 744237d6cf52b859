// The picture of a drawing: every line and circle record drawn where its
// bytes say, in the display colour of its code before and after the table,
// the drawing untouched, and refused drawings and unwritable places handled.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/command_line.h"
#include "app/picture.h"
#include "drawing/jww_file.h"
#include "support/drawing_records.h"
#include "support/error_of.h"
#include "support/program_drawings.h"

namespace jw {
namespace {

using testing::Bytes;

// ---------------------------------------------------------------------------
// A small XML reader: elements, attributes, character data and the five
// predefined entities. Anything else is a fault and throws.
// ---------------------------------------------------------------------------
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<std::unique_ptr<Element>> children;
    // Points up the tree without owning. The address stays good because the parent lives on the
    // heap behind a unique_ptr, so moving that pointer into a children vector does not move the
    // element itself.
    Element* parent = nullptr;
    // Character data found directly in this element. Runs before, between and after its children
    // are joined into one string, and the children's own text stays with them.
    std::string text;

    // Looks at the element itself first and then at its ancestors, so the nearest setting wins, as
    // SVG's inherited stroke attributes do. An empty string means that nobody up to the root sets
    // it.
    std::string inherited(const std::string& attribute) const {
        for (const Element* e = this; e != nullptr; e = e->parent)
            if (auto it = e->attributes.find(attribute); it != e->attributes.end()) return it->second;
        return "";
    }
};

// A recursive descent over one cursor, i_. The methods leave the cursor just behind what they have
// read, except character_data, which stops on the end character. Comments, CDATA sections and a
// document type fail, because '!' cannot begin a name.
class XmlReader {
public:
    explicit XmlReader(const std::string& s) : s_(s) {}

    // To be called once for a reader, since the cursor is not put back. The tree holds copies of
    // its strings and so may outlive both the reader and the text.
    std::unique_ptr<Element> document() {
        if (s_.compare(0, 5, "<?xml") == 0) {
            const std::size_t end = s_.find("?>");
            if (end == std::string::npos) fail("unended declaration");
            i_ = end + 2;
        }
        skip_blanks();
        auto root = element(nullptr);
        skip_blanks();
        // Blanks after the root are allowed, so the final newline of a picture is accepted, but a
        // second root or stray text is not.
        if (i_ != s_.size()) fail("content after the root element");
        return root;
    }

private:
    // The offset is where the cursor stands when the fault is noticed: for an unended entity the
    // '&', for an unended tag the end of the text.
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error(why + " at offset " + std::to_string(i_));
    }
    void skip_blanks() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    // A colon counts as part of a name, so "xlink:href" is stored under that whole name and no
    // namespace is resolved.
    std::string name() {
        const std::size_t from = i_;
        while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '-' ||
                                  s_[i_] == ':' || s_[i_] == '_'))
            ++i_;
        if (i_ == from) fail("name expected");
        return s_.substr(from, i_ - from);
    }
    // Reads up to the end character without stepping over it. It also stops at the end of the text
    // without a fault, so both callers compare i_ with the size before they read on.
    std::string character_data(char end) {
        std::string out;
        while (i_ < s_.size() && s_[i_] != end) {
            const char c = s_[i_];
            // In element text the loop has already stopped at '<', so the first test matters for
            // attribute values. A bare '>' is refused in attribute values and accepted in element
            // text.
            if (c == '<' || (end == '"' && c == '>')) fail("markup character in text");
            if (c == '&') {
                const std::size_t semi = s_.find(';', i_);
                if (semi == std::string::npos) fail("unended entity");
                // With "&lt;" beginning at offset 10 the semicolon is at 13: substr(11, 2) gives
                // "lt", and the cursor goes on at 14.
                const std::string entity = s_.substr(i_ + 1, semi - i_ - 1);
                static const std::map<std::string, char> known{
                    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
                auto it = known.find(entity);
                // Numeric references such as "&#65;" end here too, because just the five names are
                // looked up.
                if (it == known.end()) fail("unknown entity " + entity);
                out += it->second;
                i_ = semi + 1;
                continue;
            }
            out += c;
            ++i_;
        }
        return out;
    }
    // Expects the cursor on '<' and leaves it behind the end tag or behind "/>". The nesting of
    // the document becomes the nesting of the calls.
    std::unique_ptr<Element> element(Element* parent) {
        if (i_ >= s_.size() || s_[i_] != '<') fail("element expected");
        ++i_;
        auto e = std::make_unique<Element>();
        // Set before the children are read, so the chain of parents is complete from the moment a
        // child exists.
        e->parent = parent;
        e->name = name();
        for (;;) {
            skip_blanks();
            if (i_ >= s_.size()) fail("unended start tag");
            // compare shortens its range at the end of the text, so a single '/' as the last
            // character does not match and nothing beyond the string is read.
            if (s_.compare(i_, 2, "/>") == 0) {
                i_ += 2;
                return e;
            }
            if (s_[i_] == '>') {
                ++i_;
                break;
            }
            const std::string attribute = name();
            if (s_.compare(i_, 2, "=\"") != 0) fail("attribute value expected");
            i_ += 2;
            // emplace reports false when the name is already there, which XML forbids. The value
            // is read before the insertion, so the cursor then stands on the closing quote or at
            // the end of the text.
            if (!e->attributes.emplace(attribute, character_data('"')).second) fail("attribute twice");
            if (i_ >= s_.size()) fail("unended attribute");
            // Steps over the closing quote that character_data left in place.
            ++i_;
        }
        for (;;) {
            // Runs once before each child and once before the end tag. It stops on '<', and the
            // next characters tell an end tag from a child.
            e->text += character_data('<');
            if (i_ >= s_.size()) fail("unended element " + e->name);
            if (s_.compare(i_, 2, "</") == 0) {
                i_ += 2;
                // Reading the name moves the cursor too, so the '>' must follow at once; a blank
                // before it counts as a fault.
                if (name() != e->name) fail("end tag of another element");
                if (i_ >= s_.size() || s_[i_] != '>') fail("unended end tag");
                ++i_;
                return e;
            }
            e->children.push_back(element(e.get()));
        }
    }

    // A reference, so the text must live as long as the reader is in use.
    // XmlReader(read_text(path)).document() keeps to this, because the temporary string lasts
    // until the end of the full expression.
    const std::string& s_;
    std::size_t i_ = 0;
};

// Splits at blanks and converts the words one by one. stod takes the leading number of a word, so
// "0,0,800,600" is one word and gives the single value 0; a word that begins with no number
// throws.
std::vector<double> numbers_in(const std::string& s) {
    std::vector<double> out;
    std::istringstream in(s);
    std::string word;
    while (in >> word) out.push_back(std::stod(word));
    return out;
}

// Binary mode keeps the bytes as they are for the comparisons of whole pictures. A file that
// cannot be opened gives an empty string, which XmlReader then refuses with "element expected".
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------
// The records as their bytes give them.
// ---------------------------------------------------------------------------
float f32(const Bytes& r, std::size_t at) {
    // Copied byte by byte because a field may start at an unaligned offset of the record. The
    // bytes are taken in the machine's own order, which must be little-endian to agree with u32
    // below.
    float f;
    std::memcpy(&f, r.data() + at, 4);
    return f;
}
// A signed fixed-point number with 65536 steps to the degree: 2981888 is 45.5 degrees, being 45 *
// 65536 = 2949120 plus 32768 for the half.
double degrees(const Bytes& r, std::size_t at) {
    std::int32_t v;
    std::memcpy(&v, r.data() + at, 4);
    return v / 65536.0;
}

constexpr double pi = 3.14159265358979323846;

// An arc in paper coordinates, with y upwards and angles counter-clockwise. a is the half axis
// along the tilt and b the one across it.
struct ExpectedArc {
    double cx, cy, a, b, tilt, start, end;   // angles in degrees
    // True for a full turn. The start angle still matters then, because a whole ellipse begins its
    // path there.
    bool whole;
    // The point at parameter angle t: first on the upright ellipse, then turned by the tilt, then
    // moved to the centre. On an ellipse t is not the direction seen from the centre. With a 20, b
    // 10 and tilt 90 around (0, 0), t = 0 gives (0, 20) and t = 90 gives (-10, 0).
    double x(double t) const {
        t *= pi / 180;
        const double T = tilt * pi / 180;
        return cx + a * std::cos(t) * std::cos(T) - b * std::sin(t) * std::sin(T);
    }
    double y(double t) const {
        t *= pi / 180;
        const double T = tilt * pi / 180;
        return cy + a * std::cos(t) * std::sin(T) + b * std::sin(t) * std::cos(T);
    }
};

// Field offsets in a circle record: centre at 0 and 4, radius at 8, flatness at 12, start at 14,
// end at 18, tilt at 22. The sign of the radius is dropped.
ExpectedArc arc_of(const Bytes& r) {
    ExpectedArc arc{f32(r, 0), f32(r, 4), std::fabs(f32(r, 8)), 0, degrees(r, 22), degrees(r, 14), degrees(r, 18), false};
    // The flatness is a 16-bit number, low byte first, in ten-thousandths of the radius. Bytes
    // 0x88 0x13 make 0x1388 = 5000, so a radius of 20 gets b = 10; 10000 makes a circle. The shift
    // binds tighter than the bitwise or.
    arc.b = arc.a * (r[12] | r[13] << 8) / 10000.0;
    // Equality of the stored bytes decides, not equality of direction: 0 to 0 is a full turn,
    // while 0 to 360 has different bytes and is not taken as whole.
    arc.whole = std::memcmp(r.data() + 14, r.data() + 18, 4) == 0;
    return arc;
}

// One shape of the picture, a subpath of a path: its stroke, its width and
// its numbers.
struct Shape {
    std::string stroke;
    // Kept as text, since the tests compare it with the written attribute and never calculate with
    // it.
    std::string width;
    std::string kind;            // "line", "arc"
    std::vector<double> values;  // line: x1 y1 x2 y2; arc: the subpath's numbers
};

// The numbers of a path's data as absolute coordinates, subpath by subpath:
// "M x y" and then either "l dx dy" (a line: x1 y1 x2 y2) or one or more
// "a rx ry rotation large sweep dx dy" (an arc: x0 y0, then rx ry rotation
// large sweep x y for each). A number ends where the next sign or a space
// begins, a flag is one digit; anything else is a fault and throws.
std::vector<std::pair<std::string, std::vector<double>>> subpaths_of(const std::string& d) {
    std::vector<std::pair<std::string, std::vector<double>>> out;
    std::size_t i = 0;
    const auto fail = [&](const std::string& why) { throw std::runtime_error(why + " at " + std::to_string(i) + ": " + d); };
    const auto skip_spaces = [&] {
        while (i < d.size() && d[i] == ' ') ++i;
    };
    const auto number = [&] {
        skip_spaces();
        const std::size_t from = i;
        if (i < d.size() && d[i] == '-') ++i;
        while (i < d.size() && std::isdigit(static_cast<unsigned char>(d[i]))) ++i;
        if (i < d.size() && d[i] == '.') {
            ++i;
            while (i < d.size() && std::isdigit(static_cast<unsigned char>(d[i]))) ++i;
        }
        if (i == from || d[i - 1] == '-') fail("number expected");
        return std::stod(d.substr(from, i - from));
    };
    const auto flag = [&] {
        skip_spaces();
        if (i >= d.size() || (d[i] != '0' && d[i] != '1')) fail("flag expected");
        return static_cast<double>(d[i++] - '0');
    };
    while (i < d.size()) {
        if (d[i] != 'M') fail("M expected");
        ++i;
        const double x = number(), y = number();
        std::vector<double> values{x, y};
        if (i >= d.size() || (d[i] != 'l' && d[i] != 'a')) fail("l or a expected");
        const std::string kind = d[i] == 'l' ? "line" : "arc";
        if (d[i] == 'l') {
            // One move, or (a curve drawn straight) several.
            ++i;
            double at_x = x, at_y = y;
            do {
                at_x += number();
                at_y += number();
                values.insert(values.end(), {at_x, at_y});
                skip_spaces();
            } while (i < d.size() && d[i] != 'M');
        } else {
            double at_x = x, at_y = y;
            while (i < d.size() && d[i] == 'a') {
                ++i;
                const double rx = number(), ry = number(), rotation = number(), large = flag(), sweep = flag();
                at_x += number();
                at_y += number();
                values.insert(values.end(), {rx, ry, rotation, large, sweep, at_x, at_y});
            }
        }
        out.emplace_back(kind, values);
    }
    return out;
}

// The element of the document that carries the id.
const Element* element_with_id(const Element& e, const std::string& id) {
    // Searches depth first, the element before its children, and returns a pointer into the tree
    // that is good as long as the root is kept.
    if (auto it = e.attributes.find("id"); it != e.attributes.end() && it->second == id) return &e;
    for (const auto& c : e.children)
        if (const Element* found = element_with_id(*c, id)) return found;
    return nullptr;
}

// Whether the element or any inside it sets a stroke of its own.
bool sets_stroke(const Element& e) {
    // Looks at these two presentation attributes alone; a style attribute is not examined.
    if (e.attributes.count("stroke") || e.attributes.count("stroke-width")) return true;
    return std::any_of(e.children.begin(), e.children.end(), [](const auto& c) { return sets_stroke(*c); });
}

// The shapes of one panel, in document order: every subpath of every path
// element, and of every element a <use> shows again, moved along x by the
// use's x. A shape shown by a use takes the stroke of the use's place (what
// it shows may set none of its own).
std::vector<Shape> shapes_of(const Element& panel) {
    // References are looked up from the document's root, since the after panel may show groups
    // that stand inside the before panel.
    const Element* root = &panel;
    while (root->parent != nullptr) root = root->parent;
    std::vector<Shape> out;
    // A std::function, so that the lambda can call itself. use is the <use> through which the
    // element is being shown, or null for elements standing in the panel itself, and dx is the
    // shift that goes with it.
    std::function<void(const Element&, const Element*, double)> walk = [&](const Element& e, const Element* use,
                                                                           double dx) {
        if (e.name == "use") {
            // Keeps the shift simple: with one level of use there is a single x to add and a
            // single place to inherit from.
            if (use != nullptr) throw std::runtime_error("a use shown by a use");
            const std::string href = e.attributes.count("xlink:href") ? e.attributes.at("xlink:href") : "";
            // A bare "#" names nothing, so at least one character must follow it, and references
            // to other documents are refused.
            if (href.size() < 2 || href[0] != '#') throw std::runtime_error("a use without a reference");
            const Element* shown = element_with_id(*root, href.substr(1));
            if (shown == nullptr) throw std::runtime_error("a use of no element: " + href);
            // A stroke set on the shown element would override the one inherited from the use, and
            // the lookup from the use's place would then report a colour that is not displayed.
            if (sets_stroke(*shown)) throw std::runtime_error("a use of an element that sets its own stroke");
            // The use must carry an x, or at() throws. Its stroke and width are not passed on here
            // but looked up from the use when a path is reached.
            walk(*shown, &e, std::stod(e.attributes.at("x")));
            return;
        }
        // A panel may hold groups, paths and uses. Throwing on the rest makes a new kind of
        // element show up here instead of being left out of the counts.
        if (e.name != "g" && e.name != "path") throw std::runtime_error("unexpected element " + e.name);
        if (e.name == "path") {
            const std::string& d = e.attributes.at("d");
            if (d.empty()) throw std::runtime_error("an empty path");
            // The same path can thus yield two colours: that of its own group in the before panel,
            // and that of the group around the use in the after panel.
            const Element& place = use != nullptr ? *use : e;
            for (auto& [kind, values] : subpaths_of(d)) {
                // x and y pairs: a line's two ends; an arc's start and the
                // end of each of its arcs (the last two of every seven).
                values[0] += dx;
                // The shifted indexes are 0 and 2 for a line, 0 and 7 for one arc, and 0, 7 and 14
                // for two. Radii, rotation and flags stay as they are, because a shift along x
                // does not change them.
                if (kind == "line")
                    values[2] += dx;
                else
                    for (std::size_t a = 2; a + 6 < values.size(); a += 7) values[a + 5] += dx;
                out.push_back(Shape{place.inherited("stroke"), place.inherited("stroke-width"), kind, values});
            }
        }
        // The same use and shift go down to the children, so a use of a group shows all the paths
        // inside it, moved together.
        for (const auto& c : e.children) walk(*c, use, dx);
    };
    walk(panel, nullptr, 0);
    return out;
}

// The picture's size in its own unit, from its view box "0 0 width height".
std::pair<double, double> view_size(const Element& root) {
    const std::vector<double> box = numbers_in(root.attributes.at("viewBox"));
    // The origin must be 0 0, because the tests compare path numbers with the width and height
    // directly and subtract no origin.
    if (box.size() != 4 || box[0] != 0 || box[1] != 0) throw std::runtime_error("view box " + root.attributes.at("viewBox"));
    return {box[2], box[3]};
}

// Looks at the root's direct children and compares the whole class value. The result is null when
// there is no such group, and otherwise points into the tree.
const Element* child_with_class(const Element& root, const std::string& name) {
    for (const auto& child : root.children)
        if (child->name == "g" && child->attributes.count("class") && child->attributes.at("class") == name)
            return child.get();
    return nullptr;
}

// The index is a set of bits: 1 adds blue, 2 green and 4 red. Entry 5 is 4 + 1, red and blue,
// hence magenta.
const char* const hues[8] = {"#000000", "#0000ff", "#00ff00", "#00ffff", "#ff0000", "#ff00ff", "#ffff00", "#ffffff"};

// A directory for one test or one case of it; making a new one for a case keeps files of the case
// before out of its way.
struct Scratch {
    test::TempDrive drive;
    std::string path(const std::string& name) const { return drive.directory + "/" + name; }
};

// A display table with reverse-video and blinking entries: they show as
// their plain colour. Codes 1 to 6 show magenta, green, cyan, red, yellow, blue.
DisplayColourTable test_colours() {
    DisplayColourTable t;
    // Modulo 8 these are 5, 2, 3, 4, 6 and 1: the 13, 19 and 30 carry an extra 8, 16 and 24 that
    // the picture has to ignore.
    t.colour = {13, 2, 19, 4, 30, 1};
    return t;
}

// Begins with a table that changes nothing and overwrites the named entries. from must be 1 to 6,
// as it becomes an index. The target is stored as one raw byte, the code itself and not its digit.
ConversionTable table_of(const std::vector<std::pair<int, int>>& pairs) {
    ConversionTable t = identity_table();
    for (auto [from, to] : pairs) t.target[static_cast<std::size_t>(from - 1)] = std::string(1, static_cast<char>(to));
    return t;
}

std::string expected_stroke(unsigned char code, const DisplayColourTable& colours) {
    // Codes outside 1 to 6 have no entry in the display table and are expected in grey. A
    // conversion can lead there: the case that maps 5 to 9 turns its records grey in the after
    // panel.
    if (code < 1 || code > 6) return "#808080";
    return hues[static_cast<int>(colours.colour[code - 1U]) % 8];
}

// Picture coordinates = scale * paper x + left, top - scale * paper y: the
// panel's transform, fitted to the line records by least squares.
struct Fit {
    // One scale serves both axes, and top is the picture y of paper y 0, from which larger paper
    // values go upwards.
    double scale = 0, left = 0, top = 0;
};

// One drawing to generate and the conversion to show with it. A table adds the second panel, even
// where an entry maps a code to itself.
struct PanelCase {
    const char* variant;
    std::vector<std::pair<int, int>> map;   // empty: no table, one panel
    int lines = 60, arcs = 80;
};

class PictureGeometry : public ::testing::TestWithParam<PanelCase> {};

TEST_P(PictureGeometry, EveryRecordIsOneShapeWhereItsBytesSayInItsColour) {
    const PanelCase& c = GetParam();
    Scratch scratch;
    const std::string drawing_path = scratch.path("PLAN.JWC");
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR,
                                        {"--variant", c.variant, "--arc-angles", "--lines", std::to_string(c.lines),
                                         "--arcs", std::to_string(c.arcs), "--seed", "7"},
                                        drawing_path),
              0);
    const testing::DrawingRecords records = testing::parse_drawing(testing::read_file_bytes(drawing_path));
    const ConversionTable table = table_of(c.map);
    const DisplayColourTable colours = test_colours();
    const std::string svg_path = scratch.path("PLAN.svg");
    const PictureSummary summary = write_picture(drawing_path, svg_path, colours, c.map.empty() ? nullptr : &table);
    ASSERT_EQ(summary.refusal, Refusal::none);

    const std::string svg = read_text(svg_path);
    ASSERT_EQ(std::system(("xmllint --noout '" + svg_path + "'").c_str()), 0) << "xmllint (libxml2-utils) rejects it";
    std::unique_ptr<Element> root = XmlReader(svg).document();
    ASSERT_EQ(root->name, "svg");
    const auto [width, height] = view_size(*root);

    const std::size_t panels = c.map.empty() ? 1 : 2;
    std::vector<Fit> fits;
    // The records in the order of the before panel's shapes.
    std::vector<std::size_t> before_order(records.lines.size() + records.arcs.size());
    std::iota(before_order.begin(), before_order.end(), std::size_t{0});
    for (std::size_t p = 0; p < panels; ++p) {
        const bool after = p == 1;
        SCOPED_TRACE(after ? "after" : "before");
        const Element* panel = child_with_class(*root, after ? "after" : "before");
        ASSERT_NE(panel, nullptr);
        const std::vector<Shape> shapes = shapes_of(*panel);
        ASSERT_EQ(shapes.size(), records.lines.size() + records.arcs.size());

        // Shapes come in groups of one stroke and width. In the before panel
        // each group is in record order, lines before circles; the after
        // panel shows the before panel's groups again, so its own are in the
        // order of the before panel: pair every record with its shape.
        struct Key {
            std::string stroke, width;
            bool operator<(const Key& o) const { return std::tie(stroke, width) < std::tie(o.stroke, o.width); }
        };
        std::map<Key, std::vector<std::size_t>> by_key;   // record index (lines, then arcs) per key
        const auto key_of = [&](const Bytes& r, std::size_t colour_at) {
            const unsigned char before = r[colour_at];
            unsigned char code = before;
            if (after && code >= 1 && code <= 6) code = static_cast<unsigned char>(table.target[code - 1U][0]);
            return Key{expected_stroke(code, colours), after && code != before ? "25" : "10"};
        };
        for (const std::size_t k : before_order)
            by_key[k < records.lines.size() ? key_of(records.lines[k], 17)
                                           : key_of(records.arcs[k - records.lines.size()], 27)]
                .push_back(k);
        std::map<Key, std::size_t> taken;
        std::vector<const Shape*> shape_of(shapes.size());
        for (const Shape& s : shapes) {
            const Key key{s.stroke, s.width};
            auto it = by_key.find(key);
            ASSERT_NE(it, by_key.end()) << "no record is drawn in " << s.stroke << " width " << s.width;
            ASSERT_LT(taken[key], it->second.size()) << "too many shapes in " << s.stroke;
            shape_of[it->second[taken[key]++]] = &s;
        }
        std::sort(before_order.begin(), before_order.end(),
                  [&](std::size_t a, std::size_t b) { return shape_of[a] < shape_of[b]; });

        // The transform, from the lines; then every number must fit it.
        double sxx = 0, sx = 0, sX = 0, sxX = 0, syy = 0, sy = 0, sY = 0, syY = 0, n = 0;
        for (std::size_t k = 0; k < records.lines.size(); ++k) {
            const Shape& s = *shape_of[k];
            ASSERT_EQ(s.kind, "line");
            ASSERT_EQ(s.values.size(), 4U);
            for (int e = 0; e < 2; ++e) {
                const double x = f32(records.lines[k], 8 * e), y = f32(records.lines[k], 8 * e + 4);
                sxx += x * x, sx += x, sX += s.values[2 * e], sxX += x * s.values[2 * e];
                syy += y * y, sy += y, sY += s.values[2 * e + 1], syY += y * s.values[2 * e + 1];
                n += 1;
            }
        }
        Fit fit;
        const double ax = (n * sxX - sx * sX) / (n * sxx - sx * sx);
        const double ay = (n * syY - sy * sY) / (n * syy - sy * sy);
        fit.scale = ax;
        fit.left = (sX - ax * sx) / n;
        fit.top = (sY - ay * sy) / n;
        EXPECT_GT(ax, 0);
        EXPECT_NEAR(ay, -ax, 1e-3 * ax) << "y is flipped and the proportions kept";
        fits.push_back(fit);
        const auto X = [&](double x) { return fit.scale * x + fit.left; };
        const auto Y = [&](double y) { return fit.top - fit.scale * y; };
        constexpr double tolerance = 1.0;   // written in whole units

        double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
        for (std::size_t k = 0; k < records.lines.size(); ++k) {
            const Shape& s = *shape_of[k];
            for (int e = 0; e < 2; ++e) {
                const double px = X(f32(records.lines[k], 8 * e)), py = Y(f32(records.lines[k], 8 * e + 4));
                EXPECT_NEAR(s.values[2 * e], px, tolerance) << "line " << k;
                EXPECT_NEAR(s.values[2 * e + 1], py, tolerance) << "line " << k;
                min_x = std::min(min_x, px), max_x = std::max(max_x, px);
                min_y = std::min(min_y, py), max_y = std::max(max_y, py);
            }
        }
        int circles = 0, whole_ellipses = 0, arcs = 0;
        for (std::size_t k = 0; k < records.arcs.size(); ++k) {
            const ExpectedArc arc = arc_of(records.arcs[k]);
            const Shape& s = *shape_of[records.lines.size() + k];
            SCOPED_TRACE("arc record " + std::to_string(k));
            ASSERT_EQ(s.kind, "arc");
            // M x y, then pieces "a rx ry rotation large sweep x y" (the
            // geometry test below checks that they lie on the curve): the
            // radii and the tilt of the record, counter-clockwise on paper,
            // from the start of the curve to its end.
            ASSERT_EQ((s.values.size() - 2) % 7, 0U);
            ASSERT_GE(s.values.size(), 9U);
            const bool circle = arc.whole && arc.a == arc.b;
            const bool level = std::fmod(arc.tilt, 180.0) == 0;
            for (std::size_t a = 2; a < s.values.size(); a += 7) {
                EXPECT_NEAR(s.values[a], fit.scale * arc.a, tolerance);
                EXPECT_NEAR(s.values[a + 1], fit.scale * arc.b, tolerance);
                if (!circle && !level) {
                    EXPECT_NEAR(std::remainder(s.values[a + 2] + arc.tilt, 360.0), 0, 0.1);
                }
                EXPECT_EQ(s.values[a + 4], 0) << "counter-clockwise on the paper";
            }
            const double end_x = s.values[s.values.size() - 2], end_y = s.values.back();
            if (arc.whole) {
                // Round to where it started: a circle or an ellipse whose
                // axes lie along x and y from the end of its longer axis.
                circle ? ++circles : ++whole_ellipses;
                if (circle || level) {
                    EXPECT_NEAR(s.values[0], X(arc.cx + (arc.a >= arc.b ? arc.a : 0)), tolerance);
                    EXPECT_NEAR(s.values[1], Y(arc.cy - (arc.a >= arc.b ? 0 : arc.b)), tolerance);
                } else {
                    EXPECT_NEAR(s.values[0], X(arc.x(arc.start)), tolerance);
                    EXPECT_NEAR(s.values[1], Y(arc.y(arc.start)), tolerance);
                }
                EXPECT_NEAR(end_x, s.values[0], tolerance);
                EXPECT_NEAR(end_y, s.values[1], tolerance);
            } else {
                ++arcs;
                EXPECT_NEAR(s.values[0], X(arc.x(arc.start)), tolerance);
                EXPECT_NEAR(s.values[1], Y(arc.y(arc.start)), tolerance);
                EXPECT_NEAR(end_x, X(arc.x(arc.end)), tolerance);
                EXPECT_NEAR(end_y, Y(arc.y(arc.end)), tolerance);
            }
        }
        EXPECT_GT(circles, 0);
        EXPECT_GT(whole_ellipses, 0);
        EXPECT_GT(arcs, 0);

        // The drawing fills its panel but for a small margin.
        const double panel_width = width / static_cast<double>(panels);
        EXPECT_GE(min_x, panel_width * static_cast<double>(p));
        EXPECT_LE(max_x, panel_width * static_cast<double>(p + 1));
        EXPECT_GT(max_x - min_x, 0.9 * panel_width);
        EXPECT_GE(min_y, 0);
        EXPECT_LE(max_y, height);

        // The drawing's true extent, from the line ends and points every
        // tenth of a degree along every arc: its longer side is the panel's
        // 800 pixels, it stands centred across the panel and its top just
        // below the title (30 pixels and a margin of 16).
        double left = 1e300, right = -1e300, bottom = 1e300, top = -1e300;
        const auto take = [&](double x, double y) {
            left = std::min(left, x), right = std::max(right, x);
            bottom = std::min(bottom, y), top = std::max(top, y);
        };
        for (const Bytes& r : records.lines) {
            take(f32(r, 0), f32(r, 4));
            take(f32(r, 8), f32(r, 12));
        }
        for (const Bytes& r : records.arcs) {
            const ExpectedArc arc = arc_of(r);
            double sweep = std::fmod(arc.end - arc.start, 360.0);
            if (sweep <= 0) sweep += 360;
            for (int i = 0; i <= 3600; ++i) {
                const double t = arc.start + sweep * i / 3600;
                take(arc.x(t), arc.y(t));
            }
        }
        EXPECT_NEAR(fit.scale * std::max(right - left, top - bottom), 8000, 2);
        EXPECT_NEAR(X(left) - panel_width * static_cast<double>(p), panel_width * static_cast<double>(p + 1) - X(right), 2);
        EXPECT_NEAR(Y(top), 460, 2);
    }
    if (panels == 2) {
        EXPECT_NEAR(fits[1].scale, fits[0].scale, 1e-6 * fits[0].scale);
        // Each record stands in the after panel exactly the panel's width to
        // the right of where it stands in the before panel.
        EXPECT_NEAR(fits[1].top, fits[0].top, 0.01);
        EXPECT_NEAR(fits[1].left - fits[0].left, width / 2, 0.01) << "the panels side by side";
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, PictureGeometry,
                         ::testing::Values(PanelCase{".", {}}, PanelCase{"f", {{1, 3}, {2, 1}, {5, 9}}},
                                           PanelCase{"short", {{4, 4}, {6, 1}}},
                                           // Enough records for the work to be cut in several
                                           // slices, one of them across lines and circles.
                                           PanelCase{".", {{2, 5}}, 2100, 2100}),
                         [](const ::testing::TestParamInfo<PanelCase>& info) {
                             // Test names may hold letters, digits and underscores, so "." is
                             // spelled out. The results are dot_one_panel, f_two_panels,
                             // short_two_panels and dot_two_panels_large.
                             const std::string v = info.param.variant;
                             return (v == "." ? std::string("dot") : v) + (info.param.map.empty() ? "_one_panel" : "_two_panels") +
                                    (info.param.lines > 1000 ? "_large" : "");
                         });

// A large drawing's picture goes to the file in several blocks, with every
// shape in it once; one that cannot be written is the file layer's error.
TEST(Picture, ALargePictureIsWrittenWhole) {
    Scratch scratch;
    const std::string drawing_path = scratch.path("BIG.JWC");
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR,
                                        {"--arc-angles", "--lines", "40000", "--arcs", "40000", "--seed", "3"},
                                        drawing_path),
              0);
    const ConversionTable table = table_of({{1, 3}, {4, 2}});
    write_picture(drawing_path, scratch.path("BIG.svg"), test_colours(), &table);
    const std::string text = read_text(scratch.path("BIG.svg"));
    EXPECT_GT(text.size(), std::size_t{2} << 20);
    const std::unique_ptr<Element> root = XmlReader(text).document();
    for (const char* panel : {"before", "after"}) EXPECT_EQ(shapes_of(*child_with_class(*root, panel)).size(), 80000U);
    EXPECT_EQ(testing::error_of([&] {
                  write_picture(drawing_path, scratch.path("none/B.svg"), test_colours(), &table);
              }),
              76);
}

// A file system that fills up while a picture is written, by one thread (a
// small drawing) or by several (a large one, whose runs are sent by the
// threads in turn): the file layer's error (61), and neither the picture
// nor its temporary is left.
TEST(Picture, AFullFileSystemFailsThePictureAndLeavesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    Scratch scratch;
    const std::string top = scratch.path("small");
    std::filesystem::create_directory(top);
    if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{top};
    const ConversionTable table = table_of({{1, 3}});
    for (const char* records : {"20000", "60000"}) {
        SCOPED_TRACE(records);
        const std::string drawing = scratch.path(std::string("D") + records + ".JWC");
        ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, {"--arc-angles", "--lines", records, "--arcs", records},
                                            drawing),
                  0);
        EXPECT_EQ(testing::error_of([&] { write_picture(drawing, top + "/D.svg", test_colours(), &table); }), 61);
        EXPECT_TRUE(std::filesystem::is_empty(top));
    }
}

// Records written byte by byte.
std::string u32(std::uint32_t v) {
    // Low byte first, so 0x00008000 becomes 00 80 00 00. The braces list four characters, which
    // keeps zero bytes that a C string would end at.
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}
// The writing counterpart of the f32 above that reads, told apart by its arguments. Copying the
// bits lets infinities and NaN through unchanged.
std::string f32(float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    return u32(v);
}
// Whole degrees go into the upper 16 bits and the fraction, in 65536ths, into the lower.
// degrees(45, 0x8000) is 45.5. The fraction must stay below 65536 or it would run into the whole
// degrees.
std::string degrees(int whole, int sixtyfive_thousandths) {
    return u32(static_cast<std::uint32_t>(whole) << 16 | static_cast<std::uint32_t>(sixtyfive_thousandths));
}
std::string arc(float cx, float cy, float r, int flatness, const std::string& start, const std::string& end,
                const std::string& tilt) {
    // The fields add up to 12 + 2 + 12 = 26 bytes, and six zero bytes bring the record to 32. The
    // order is the one arc_of reads.
    std::string record = f32(cx) + f32(cy) + f32(r) +
                         std::string{static_cast<char>(flatness & 0xFF), static_cast<char>(flatness >> 8)} + start +
                         end + tilt + std::string(6, '\0');
    // The colour byte lies among the six zeros just added; 2 is green in test_colours().
    record[27] = 2;
    return record;
}

// Records written byte by byte with values known beforehand: the reading
// of every field, the fraction of a degree included, against plain numbers.
TEST(Picture, KnownRecordsStandWhereTheirBytesSay) {
    std::string bytes = "jw_cad" + std::string(129, ' ') + "1,4\r\n";
    bytes.resize(2389, '\0');
    std::string line = f32(0) + f32(0) + f32(100) + f32(50) + std::string(6, '\0');
    line[17] = 1;
    bytes += line;
    bytes += arc(50, 25, 10, 10000, degrees(0, 0), degrees(0, 0), degrees(0, 0));           // a circle
    bytes += arc(0, 0, 20, 10000, degrees(0, 0), degrees(90, 0), degrees(0, 0));            // a quarter
    bytes += arc(50, 25, 10, 10000, degrees(45, 0x8000), degrees(180, 0), degrees(0, 0));   // from 45.5 degrees
    bytes += arc(100, 50, 20, 5000, degrees(0, 0), degrees(0, 0), degrees(90, 0));          // an ellipse on end
    Scratch scratch;
    scratch.drive.write("K.JWC", bytes);
    write_picture(scratch.path("K.JWC"), scratch.path("K.svg"), test_colours(), nullptr);
    const std::unique_ptr<Element> root = XmlReader(read_text(scratch.path("K.svg"))).document();
    const std::vector<Shape> shapes = shapes_of(*child_with_class(*root, "before"));
    ASSERT_EQ(shapes.size(), 5U);
    // The line first (code 1), then the arcs in their order (code 2).
    const std::vector<double>& l = shapes[0].values;
    ASSERT_EQ(l.size(), 4U);
    const double scale = (l[2] - l[0]) / 100;
    const auto X = [&](double x) { return l[0] + scale * x; };
    const auto Y = [&](double y) { return l[1] - scale * y; };
    EXPECT_NEAR(l[3], Y(50), 1.0) << "proportions kept, y flipped";
    // The extent runs from x 0 to 110 (the ellipse) and y 0 to 70.
    const double width = view_size(*root).first;
    EXPECT_GT(X(110) - X(0), 0.9 * width);
    EXPECT_GE(X(0), 0);
    EXPECT_LE(X(110), width);
    EXPECT_GE(Y(70), 0);
    constexpr double r = pi / 180;
    const std::vector<std::vector<double>> expected = {
        {X(60), Y(25), 10 * scale, 10 * scale, 0, 1, 0, X(40), Y(25), 10 * scale, 10 * scale, 0, 1, 0, X(60), Y(25)},
        {X(20), Y(0), 20 * scale, 20 * scale, 0, 0, 0, X(0), Y(20)},
        // 134.5 degrees: two pieces, meeting half way at 112.75 degrees.
        {X(50 + 10 * std::cos(45.5 * r)), Y(25 + 10 * std::sin(45.5 * r)), 10 * scale, 10 * scale, 0, 0, 0,
         X(50 + 10 * std::cos(112.75 * r)), Y(25 + 10 * std::sin(112.75 * r)), 10 * scale, 10 * scale, 0, 0, 0, X(40),
         Y(25)},
        // A whole ellipse on end: two thirds of a turn from its parameter 0
        // (at the top), then the third left.
        {X(100), Y(70), 20 * scale, 10 * scale, -90, 1, 0, X(100 + 10 * std::sin(60 * r)), Y(40), 20 * scale,
         10 * scale, -90, 0, 0, X(100), Y(70)},
    };
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE("arc " + std::to_string(k));
        const Shape& shape = shapes[k + 1];
        EXPECT_EQ(shape.kind, "arc");
        ASSERT_EQ(shape.values.size(), expected[k].size());
        for (std::size_t i = 0; i < expected[k].size(); ++i) EXPECT_NEAR(shape.values[i], expected[k][i], 1.0) << i;
    }
}

// An arc whose furthest point along x or y lies between its ends, beside a
// short line: the extent, and with it the scale and the place of the
// drawing, comes from that point.
TEST(Picture, AnArcReachesTheExtentBetweenItsEnds) {
    struct Case {
        const char* name;
        std::string record;
        double left, right, bottom, top;   // its extent with the line's (0,0)-(1,0)
    };
    // The sine and cosine of 45 degrees. An arc of radius 10 from 315 to 45 ends at y -7.07 and
    // 7.07, while its furthest x, 10, lies between the ends at 0 degrees.
    const double half = std::sqrt(0.5);
    // In each record but the fourth the limits named in the title lie strictly between the ends.
    // The half circle ends at (10, 0) and (-10, 0), so its ends alone would give a height of 0.
    // The fourth has its top at its ends, because 90 degrees is just outside it.
    const Case cases[] = {
        {"a half circle, its top", arc(0, 0, 10, 10000, degrees(0, 0), degrees(180, 0), degrees(0, 0)), -10, 10, 0, 10},
        {"across 0 degrees, its right", arc(0, 0, 10, 10000, degrees(315, 0), degrees(45, 0), degrees(0, 0)), 0,
         10, -10 * half, 10 * half},
        {"the long way, its left and bottom", arc(0, 0, 10, 10000, degrees(90, 0), degrees(0, 0), degrees(0, 0)),
         -10, 10, -10, 10},
        {"the long way round, short of its top", arc(0, 0, 10, 10000, degrees(100, 0), degrees(80, 0), degrees(0, 0)),
         -10, 10, -10, 10 * std::sin(80 * pi / 180)},
        // The ellipse of half axes 20 and 10 turned by 90 degrees, from its
        // parameter angle 0 (at (0, 20)) to 180 (at (0, -20)): it bulges to
        // the left, 10 from the centre.
        {"tilted, its left", arc(0, 0, 20, 5000, degrees(0, 0), degrees(180, 0), degrees(90, 0)), -10, 1, -20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = "jw_cad" + std::string(129, ' ') + "1,1\r\n";
        bytes.resize(2389, '\0');
        std::string line = f32(0) + f32(0) + f32(1) + f32(0) + std::string(6, '\0');
        line[17] = 1;
        // One line and one circle, as the count line says, in that order.
        bytes += line + c.record;
        Scratch scratch;
        scratch.drive.write("A.JWC", bytes);
        write_picture(scratch.path("A.JWC"), scratch.path("A.svg"), test_colours(), nullptr);
        const std::unique_ptr<Element> root = XmlReader(read_text(scratch.path("A.svg"))).document();
        const std::vector<Shape> shapes = shapes_of(*child_with_class(*root, "before"));
        ASSERT_EQ(shapes.size(), 2U);
        const std::vector<double>& l = shapes[0].values;
        // 800 pixels along the longer side, in tenths.
        const double scale = 8000 / std::max(c.right - c.left, c.top - c.bottom);
        // The line is one paper unit long and level, so its length in the picture is the scale
        // itself.
        EXPECT_NEAR(l[2] - l[0], scale, 1.0);
        const double panel_width = view_size(*root).first;
        // The line starts at paper (0, 0), so l[0] and l[1] are the picture's place of the origin,
        // and the extent is measured from there.
        const double x_left = l[0] + scale * c.left, x_right = l[0] + scale * c.right;
        EXPECT_NEAR(x_left, panel_width - x_right, 2) << "centred across the panel";
        EXPECT_NEAR(l[1] - scale * c.top, 460, 2) << "its top below the title";
    }
}

// Records from the field may hold any bytes: one whose values are no finite
// numbers is counted but not drawn; the most extreme finite values, angles
// and flatness are drawn, and the picture stays well formed, with no number
// in it that is not one.
TEST(Picture, RecordsOfAnyValuesGiveAWellFormedPicture) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float most = std::numeric_limits<float>::max();
    const auto line_of = [](float x1, float y1, float x2, float y2) {
        std::string r = f32(x1) + f32(y1) + f32(x2) + f32(y2) + std::string(6, '\0');
        r[17] = 1;
        return r;
    };
    const std::string lines[] = {line_of(nan, 0, 1, 1), line_of(0, -inf, 1, 1), line_of(-most, -most, most, most),
                                 line_of(0, 0, 1, 1)};
    const std::string arcs[] = {
        arc(0, 0, nan, 10000, degrees(0, 0), degrees(0, 0), degrees(0, 0)),
        arc(inf, 0, 1, 10000, degrees(0, 0), degrees(0, 0), degrees(0, 0)),
        arc(0, 0, -most, 65535, u32(0x80000000U), u32(0x7FFFFFFFU), u32(0x80000001U)),
        arc(0, 0, 0, 0, degrees(10, 0), degrees(20, 0), degrees(0, 0)),
        arc(1, 1, 1e-30F, 1, u32(0xFFFFFFFFU), u32(0x00000001U), u32(0x7FFFFFFFU)),
    };
    std::string bytes = "jw_cad" + std::string(129, ' ') + "4,5\r\n";
    bytes.resize(2389, '\0');
    for (const std::string& r : lines) bytes += r;
    for (const std::string& r : arcs) bytes += r;
    Scratch scratch;
    scratch.drive.write("ANY.JWC", bytes);
    const ConversionTable table = table_of({{1, 3}});
    const PictureSummary summary = write_picture(scratch.path("ANY.JWC"), scratch.path("ANY.svg"), test_colours(), &table);
    EXPECT_EQ(summary.before.lines[0], 4);
    EXPECT_EQ(summary.before.circles[1], 5);
    const std::string svg = read_text(scratch.path("ANY.svg"));
    ASSERT_EQ(std::system(("xmllint --noout '" + scratch.path("ANY.svg") + "'").c_str()), 0);
    const std::unique_ptr<Element> root = XmlReader(svg).document();
    // Path data of whole numbers only: no "nan", "inf" or exponent.
    std::function<void(const Element&)> plain = [&](const Element& e) {
        if (e.name == "path") {
            EXPECT_EQ(e.attributes.at("d").find_first_not_of("Mla0123456789 -."), std::string::npos)
                << e.attributes.at("d");
        }
        for (const auto& c : e.children) plain(*c);
    };
    plain(*root);
    for (const char* panel : {"before", "after"}) {
        SCOPED_TRACE(panel);
        const std::vector<Shape> shapes = shapes_of(*child_with_class(*root, panel));
        // Two lines and three circle records are drawn (those of no finite
        // values are not); a curve too thin or too large for an arc is
        // drawn with straight pieces.
        EXPECT_EQ(shapes.size(), 5U);
        for (const Shape& shape : shapes)
            for (const double v : shape.values) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(Picture, LegendCountsTheRecordsOfEachCodeAndWhatChanges) {
    Scratch scratch;
    test::ShortDrawing d;
    d.count_text = "4";
    d.circle_text = "3";
    // The counts have seven places: codes 1 to 6, and a last one for all other codes. The line of
    // code 7 and the circle of code 0 both land in that last place.
    d.line_colours = {1, 1, 2, 7};
    d.circle_colours = {1, 6, 0};
    scratch.drive.write("D.JWC", test::build_short_drawing(d));
    // A swap shows that the table is applied once: two lines go from 1 to 2 and one from 2 to 1,
    // so three lines change and none is turned back.
    const ConversionTable table = table_of({{1, 2}, {2, 1}});
    const PictureSummary s = write_picture(scratch.path("D.JWC"), scratch.path("D.svg"), test_colours(), &table);
    EXPECT_EQ(s.before.lines, (std::array<std::int64_t, 7>{2, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(s.before.circles, (std::array<std::int64_t, 7>{1, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(s.after.lines, (std::array<std::int64_t, 7>{1, 2, 0, 0, 0, 0, 1}));
    EXPECT_EQ(s.after.circles, (std::array<std::int64_t, 7>{0, 1, 0, 0, 0, 1, 1}));
    EXPECT_EQ(s.changed_lines, 3);
    EXPECT_EQ(s.changed_circles, 1);
    const std::string svg = read_text(scratch.path("D.svg"));
    // The legend is checked for its wording too, with the singular for one and the plural for none
    // and for several. These two entries hold the counts after the conversion.
    EXPECT_NE(svg.find("1 magenta: 1 line, 0 circles"), std::string::npos) << svg;
    EXPECT_NE(svg.find("2 green: 2 lines, 1 circle"), std::string::npos);
    EXPECT_NE(svg.find("changed: 3 lines, 1 circle"), std::string::npos);
}

TEST(Picture, AnyFileNameGivesWellFormedXml) {
    Scratch scratch;
    // Markup characters, Shift JIS, a lone surrogate, a code beyond U+10FFFF,
    // an overlong form and a control, beside UTF-8 that is kept.
    const std::string name = "a<&>\x95\xbd\x96\xca \xed\xa0\x80 \xf5\x80\x80\x80 \xc0\xaf \x01 \xe5\x9b\xb3.JWC";
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, {"--lines", "2", "--arcs", "1"}, scratch.path(name)), 0);
    write_picture(scratch.path(name), scratch.path("D.svg"), test_colours(), nullptr);
    EXPECT_EQ(std::system(("xmllint --noout '" + scratch.path("D.svg") + "'").c_str()), 0);
    const std::unique_ptr<Element> root = XmlReader(read_text(scratch.path("D.svg"))).document();
    const auto& title = *root->children.at(0);
    ASSERT_EQ(title.name, "title");
    // Each byte that cannot be kept becomes one question mark: four for the Shift JIS pair, three
    // for the surrogate, four, two and one for the rest. The markup characters come back plain
    // because the reader has resolved their entities.
    EXPECT_EQ(title.text, "a<&>???? ??? ???? ?? ? \xe5\x9b\xb3.JWC");
}

// A drawing cut short while its picture is being made: the records are read
// from a mapping of the file, whose pages beyond the new end cannot be
// read. That is a failure of the picture (error 57) and leaves no picture,
// or, when the cut comes too late to matter, the picture is whole; never a
// crash.
TEST(Picture, ADrawingCutShortUnderThePictureFailsWithoutACrash) {
    Scratch scratch;
    const std::string master = scratch.path("MASTER.JWC"), drawing = scratch.path("CUT.JWC");
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, {"--arc-angles", "--lines", "30000", "--arcs", "30000"},
                                        master),
              0);
    int failures = 0;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Copied anew each round, as the round before has cut the file short.
        std::filesystem::copy_file(master, drawing, std::filesystem::copy_options::overwrite_existing);
        std::thread cut([&] {
            // The delay grows from 100 to 1750 microseconds over the twelve rounds, so that the
            // cut falls at different stages of the work.
            std::this_thread::sleep_for(std::chrono::microseconds(100 + 150 * round));
            // 3000 bytes cannot hold the 60000 records that the drawing names.
            ASSERT_EQ(::truncate(drawing.c_str(), 3000), 0);
        });
        Refusal refusal = Refusal::none;
        // An error is returned as its number and 0 stands for none. refusal keeps its first value
        // when write_picture throws, so the two results can be told apart.
        const int error = testing::error_of(
            [&] { refusal = write_picture(drawing, scratch.path("CUT.svg"), test_colours(), nullptr).refusal; });
        // Has to come before the results are judged, and on every way through the round:
        // destroying a thread that was not joined ends the program.
        cut.join();
        if (error == 57 || (error == 0 && refusal != Refusal::none)) {
            // Cut under the picture, or before the guard looked at the
            // drawing, which then refuses it: either way no picture.
            ++failures;
            EXPECT_FALSE(scratch.drive.exists("CUT.svg"));
        } else {
            EXPECT_EQ(error, 0);
            // The closing tag has six characters and the newline is the seventh, so a picture that
            // ends this way was written to its end.
            EXPECT_EQ(read_text(scratch.path("CUT.svg")).substr(read_text(scratch.path("CUT.svg")).size() - 7), "</svg>\n");
            // Removed so that the next round's check for a missing picture does not find this one.
            std::filesystem::remove(scratch.path("CUT.svg"));
        }
    }
    // Recorded and not asserted, because how many rounds fail depends on the machine's timing.
    RecordProperty("failed_rounds", failures);
}

TEST(Picture, TheDrawingIsOnlyRead) {
    Scratch scratch;
    const std::string drawing_path = scratch.path("PLAN.JWC");
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, {"--arc-angles"}, drawing_path), 0);
    // The first entry is the access time and the second the modification time. The odd nanoseconds
    // let a rewrite show even if it restored whole seconds only.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, drawing_path.c_str(), past, 0), 0);
    const Bytes before = testing::read_file_bytes(drawing_path);
    const ConversionTable table = table_of({{1, 3}});
    write_picture(drawing_path, scratch.path("PLAN.svg"), test_colours(), &table);
    EXPECT_EQ(testing::read_file_bytes(drawing_path), before);
    struct stat st {};
    ASSERT_EQ(::stat(drawing_path.c_str(), &st), 0);
    // Only the modification time is compared, since reading a file may move its access time.
    EXPECT_EQ(st.st_mtim.tv_sec, past[1].tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, past[1].tv_nsec);
}

TEST(Picture, RefusedDrawingsGetNoPicture) {
    struct Case {
        const char* name;
        std::vector<std::string> generator;   // empty: the content below
        std::string content;
        Refusal refusal;
    };
    test::ShortDrawing beyond;
    // Nine lines are named but two follow, so the counts reach beyond the end of the file.
    beyond.count_text = "9";
    beyond.line_colours = {1, 2};
    const Case cases[] = {
        {"not a drawing", {}, "hello, world\r\n", Refusal::not_cad_data},
        {"counts beyond the end", {}, test::build_short_drawing(beyond), Refusal::counts_beyond_end},
        {"capital tag", {}, "JW_CAD" + std::string(200, ' ') + ",0\r\n", Refusal::not_cad_data},
        {"short of its count line", {"--misfit", "excess-counts"}, "", Refusal::shorter_than_count_line},
        {"name over the counts", {"--misfit", "long-name"}, "", Refusal::counts_differ},
        {"a journal beside it", {"--arc-angles"}, "", Refusal::interrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        if (c.generator.empty())
            scratch.drive.write("D.JWC", c.content);
        else
            ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, c.generator, scratch.path("D.JWC")), 0);
        // The journal is a hidden file beside the drawing, named after it. The drawing itself
        // comes from the generator without a misfit, so the refusal has to come from the journal's
        // presence.
        if (c.refusal == Refusal::interrupted) scratch.drive.write(".D.JWC.jwcolor-journal", "left by a stopped pass");
        EXPECT_EQ(write_picture(scratch.path("D.JWC"), scratch.path("D.svg"), test_colours(), nullptr).refusal,
                  c.refusal);
        EXPECT_FALSE(scratch.drive.exists("D.svg"));
    }
}

TEST(Picture, FailuresAreErrorsAndLeaveNoFile) {
    Scratch scratch;
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, {}, scratch.path("D.JWC")), 0);
    // An ordinary file that one of the cases uses as if it were a directory.
    scratch.drive.write("FILE", "x");
    struct Case {
        const char* name;
        std::string drawing, svg;
        int error;
    };
    const Case cases[] = {
        {"missing drawing", scratch.path("NONE.JWC"), scratch.path("D.svg"), 53},
        {"drawing is a directory", scratch.drive.directory, scratch.path("D.svg"), 75},
        {"missing directory", scratch.path("D.JWC"), scratch.path("none/D.svg"), 76},
        {"directory is a file", scratch.path("D.JWC"), scratch.path("FILE/D.svg"), 76},
        {"picture over a directory", scratch.path("D.JWC"), scratch.drive.directory, 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testing::error_of([&] { write_picture(c.drawing, c.svg, test_colours(), nullptr); }), c.error);
    }
    // Lists the whole directory after all the cases, so a temporary file under any name would show
    // up. The set makes the order of the listing irrelevant.
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.drive.directory))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"D.JWC", "FILE"})) << "no picture and no temporary file left";
}

// The command line's colours file: six numbers parted by line ends (CR LF,
// LF or CR), commas, blanks or tabs; what follows the sixth is left alone.
// A file that cannot be used says which line and why.
TEST(PictureColours, SixNumbersAnyLineEndsOrAProblemOnALine) {
    struct Case {
        const char* name;
        std::string content;
        ColourFileProblem problem;
        int line;
        std::array<Number, 6> colours;
    };
    const Case cases[] = {
        {"CR LF", "5\r\n2\r\n3\r\n4\r\n6\r\n7\r\n", ColourFileProblem::none, 6, {5, 2, 3, 4, 6, 7}},
        {"LF", "7\n6\n5\n4\n3\n2\n", ColourFileProblem::none, 6, {7, 6, 5, 4, 3, 2}},
        {"LF without the last", "7\n6\n5\n4\n3\n2", ColourFileProblem::none, 6, {7, 6, 5, 4, 3, 2}},
        {"commas", "1,2,3,4,5,6", ColourFileProblem::none, 1, {1, 2, 3, 4, 5, 6}},
        {"blanks, tabs and more after", "9 10\t31  0 8 7 and more", ColourFileProblem::none, 1, {9, 10, 31, 0, 8, 7}},
        {"mixed, fractions", " 1.4 ,\r\n\n2.5\r.5, 6 \n 3 4\x1a junk", ColourFileProblem::none, 5, {1.4F, 2.5F, .5F, 6, 3, 4}},
        {"a word on line 3", "1\n2\nred\n4\n5\n6\n", ColourFileProblem::not_a_number, 3, {}},
        {"digits and more", "1\r\n2x\r\n", ColourFileProblem::not_a_number, 2, {}},
        {"a colour outside 0 to 31 on line 4", "1\n2\n3\n40\n5\n6\n", ColourFileProblem::not_a_screen_colour, 4, {}},
        {"a negative colour", "1,2,3,4,5,-1", ColourFileProblem::not_a_screen_colour, 1, {}},
        {"five numbers", "1\n2\n3\n4\n5\n", ColourFileProblem::too_few, 5, {}},
        {"empty", "", ColourFileProblem::too_few, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ColourFileReading r = read_colour_text(c.content);
        EXPECT_EQ(r.problem, c.problem);
        EXPECT_EQ(r.line, c.line);
        if (c.problem == ColourFileProblem::none) {
            EXPECT_EQ(r.table.colour, c.colours);
        }
    }
    Scratch scratch;
    EXPECT_EQ(testing::error_of([&] { read_colour_file(scratch.path("NONE")); }), 53);
    EXPECT_EQ(testing::error_of([&] { read_colour_file(scratch.drive.directory); }), 75);
    EXPECT_EQ(example_display_colours().colour, (std::array<Number, 6>{5, 2, 3, 4, 6, 7}));
}

// The extension is dropped in capital, small or mixed letters, and a directory with or without a
// final slash gives the same path. Another extension stays, and so does a name that is nothing but
// ".jwc", which would otherwise leave an empty one.
TEST(PicturePath, TheDrawingNameWithoutItsExtension) {
    EXPECT_EQ(picture_path("out", "plans/PLAN.JWC"), "out/PLAN.svg");
    EXPECT_EQ(picture_path("out/", "/a/b/floor plan.jwc"), "out/floor plan.svg");
    EXPECT_EQ(picture_path("out", "PLAN.Jwc"), "out/PLAN.svg");
    EXPECT_EQ(picture_path("out", "PLAN.dwg"), "out/PLAN.dwg.svg");
    EXPECT_EQ(picture_path("out", ".jwc"), "out/.jwc.svg");
}

// Runs the built program in dir; its exit status, standard output and error.
struct ProgramRun {
    // Stays -1 unless the command ended by itself with an exit status.
    int status = -1;
    std::string out, err;
};

// Runs the program in the scratch directory, or in `directory` below it.
ProgramRun run_program(const Scratch& scratch, const std::string& arguments, const std::string& directory = "") {
    const std::string command = "cd '" + scratch.drive.directory + "' && cd './" + directory + "' && '" +
                                JWCOLOR_BINARY + "' " + arguments + " >'" + scratch.drive.directory +
                                "/run.out' 2>'" + scratch.drive.directory + "/run.err'";
    ProgramRun run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = scratch.drive.read("run.out");
    run.err = scratch.drive.read("run.err");
    return run;
}

const std::string examples = std::string(JWCOLOR_SOURCE_DIR) + "/examples/";

// Compares with the committed picture byte for byte, so a change to anything the picture contains
// requires examples/SAMPLE.svg to be made again with the same options.
TEST(PictureCommand, TheCommittedExampleIsWhatTheProgramMakes) {
    Scratch scratch;
    const ProgramRun run = run_program(scratch, "--svg previews -m 1:3 '" + examples + "SAMPLE.JWC'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, examples + "SAMPLE.JWC: 48 lines, 24 circles: picture previews/SAMPLE.svg\n");
    EXPECT_EQ(read_text(scratch.path("previews/SAMPLE.svg")), read_text(examples + "SAMPLE.svg"));
}

// A drawing large enough for its picture to be shared by threads: the
// picture is the same, byte for byte, whatever number of threads
// OMP_NUM_THREADS asks for (one, three, 64) or without it, with and without
// a table.
TEST(PictureCommand, ThePictureIsTheSameWhateverTheNumberOfThreads) {
    Scratch scratch;
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR,
                                        {"--arc-angles", "--lines", "70000", "--arcs", "50000", "--seed", "5"},
                                        scratch.path("D.JWC")),
              0);
    for (const std::string table : {"", "-m 1:3,2:5,6:1"}) {
        SCOPED_TRACE(table);
        std::string one_thread;
        for (const char* threads : {"1", "3", "64", ""}) {
            SCOPED_TRACE(threads);
            const std::string dir = std::string("out") + threads;
            const std::string command = "cd '" + scratch.drive.directory + "' && " +
                                        (*threads ? std::string("OMP_NUM_THREADS=") + threads : "unset OMP_NUM_THREADS;") +
                                        " '" + JWCOLOR_BINARY + "' --svg " + dir + " " + table + " D.JWC >/dev/null";
            ASSERT_EQ(std::system(command.c_str()), 0);
            const std::string picture = read_text(scratch.path(dir + "/D.svg"));
            if (one_thread.empty()) {
                one_thread = picture;
                EXPECT_EQ(picture.substr(picture.size() - 7), "</svg>\n");
            } else {
                EXPECT_TRUE(picture == one_thread) << "the picture differs from the one made on one thread";
            }
        }
    }
}

TEST(PictureCommand, EachDrawingItsPictureOrItsReportAndATrueExitStatus) {
    Scratch scratch;
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, {"--arc-angles"}, scratch.path("GOOD.JWC")), 0);
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, {"--misfit", "excess-counts"}, scratch.path("BAD.JWC")), 0);
    std::filesystem::create_directory(scratch.path("stopped"));
    std::filesystem::copy_file(scratch.path("GOOD.JWC"), scratch.path("stopped/GOOD.JWC"));
    scratch.drive.write("stopped/.GOOD.JWC.jwcolor-journal", "left by a pass that was stopped");
    std::filesystem::create_directory(scratch.path("sub"));
    std::filesystem::copy_file(scratch.path("GOOD.JWC"), scratch.path("sub/GOOD.JWC"));
    scratch.drive.write("NOTE.JWC", "hello\r\n,1\r\n");
    scratch.drive.write("A_FILE", "x");
    scratch.drive.write("COLOURS", "1,2,3,4,5,6");
    scratch.drive.write("LF_COLOURS", "7\n6\n5\n4\n3\n2\n");
    scratch.drive.write("BAD_COLOURS", "1\n2\n3\n40\n5\n6\n");
    scratch.drive.write("SHORT_COLOURS", "1 2\n3\n");
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::vector<std::string> out, err;   // lines each must hold, in order
        std::vector<std::string> pictures;   // that exist afterwards
    };
    const Case cases[] = {
        {"a refused drawing among good ones", "--svg out GOOD.JWC BAD.JWC NOTE.JWC", 1,
         {"GOOD.JWC: 40 lines, 20 circles: picture out/GOOD.svg",
          "BAD.JWC: refused: the file is shorter than the records its count line names",
          "NOTE.JWC: refused: not a JW_CAD drawing (it does not begin with jw_cad)"},
         {},
         {"out/GOOD.svg"}},
        {"a directory that cannot be written", "--svg A_FILE GOOD.JWC", 3, {},
         {"jwcolor: GOOD.JWC: no such directory (error 76)"}, {}},
        {"a missing drawing", "--svg out NONE.JWC GOOD.JWC", 3, {"GOOD.JWC: 40 lines"},
         {"jwcolor: NONE.JWC: no such file or directory"}, {"out/GOOD.svg"}},
        {"two drawings of the same name", "--svg out GOOD.JWC sub/GOOD.JWC", 3, {"GOOD.JWC: 40 lines"},
         {"jwcolor: sub/GOOD.JWC: an earlier drawing of this run has the same name"}, {"out/GOOD.svg"}},
        {"one drawing named twice", "--svg out GOOD.JWC ./GOOD.JWC", 0, {"GOOD.JWC: 40 lines"}, {},
         {"out/GOOD.svg"}},
        {"a drawing whose last pass was stopped", "--svg out stopped/GOOD.JWC", 3,
         {"stopped/GOOD.JWC: refused: an earlier conversion was interrupted"}, {}, {}},
        {"colours from a file", "--svg out --colours COLOURS GOOD.JWC", 0, {"picture out/GOOD.svg"}, {},
         {"out/GOOD.svg"}},
        {"colours that are no file", "--svg out --colours NONE GOOD.JWC", 3, {}, {"jwcolor: NONE: no such file"},
         {}},
        {"colours with LF line ends", "--svg out --colours LF_COLOURS GOOD.JWC", 0, {"picture out/GOOD.svg"}, {},
         {"out/GOOD.svg"}},
        {"colours with a bad line", "--svg out --colours BAD_COLOURS GOOD.JWC", 3, {},
         {"jwcolor: BAD_COLOURS: line 4: display colour '40' is not one of 0 to 31"}, {}},
        {"colours that end early", "--svg out --colours SHORT_COLOURS GOOD.JWC", 3, {},
         {"jwcolor: SHORT_COLOURS: line 2: the file ends after 3 display colours (six are needed)"}, {}},
        {"--colours without --svg", "--colours COLOURS GOOD.JWC", 2, {}, {"--colours is for the pictures"}, {}},
        {"--svg with a conversion option", "--svg out --dry-run GOOD.JWC", 2, {}, {"cannot be combined"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(scratch.path("out"));
        const Bytes good = testing::read_file_bytes(scratch.path("GOOD.JWC"));
        const ProgramRun run = run_program(scratch, c.arguments);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        for (const auto& [lines, text] : {std::pair{&c.out, &run.out}, std::pair{&c.err, &run.err}}) {
            std::size_t from = 0;
            for (const std::string& line : *lines) {
                const std::size_t at = text->find(line, from);
                EXPECT_NE(at, std::string::npos) << "missing: " << line << "\nin:\n" << *text;
                if (at != std::string::npos) from = at + line.size();
            }
        }
        for (const std::string& picture : c.pictures) EXPECT_TRUE(scratch.drive.exists(picture)) << picture;
        if (c.pictures.empty()) {
            EXPECT_FALSE(scratch.drive.exists("out/GOOD.svg"));
        }
        EXPECT_FALSE(scratch.drive.exists("out/BAD.svg"));
        EXPECT_EQ(testing::read_file_bytes(scratch.path("GOOD.JWC")), good);
    }
}

// The pictures of a tree mirror it below the pictures' directory: drawings
// of one name in two folders both get theirs; a file argument's picture is
// at the top; a drawing that gets none leaves no folder; a clash that
// remains fails that drawing.
TEST(PictureCommand, ThePicturesOfATreeMirrorIt) {
    Scratch scratch;
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, {"--arc-angles"}, scratch.path("GOOD.JWC")), 0);
    for (const char* folder : {"plans", "plans/site1", "plans/site2", "plans/site2/old", "plans/notes", "b", "b/plans"})
        std::filesystem::create_directory(scratch.path(folder));
    for (const char* drawing : {"plans/PLAN.JWC", "plans/site1/PLAN.JWC", "plans/site2/PLAN.JWC",
                                "plans/site2/old/PLAN.JWC", "b/plans/PLAN.JWC"})
        std::filesystem::copy_file(scratch.path("GOOD.JWC"), scratch.path(drawing));
    scratch.drive.write("plans/notes/README.JWC", "no drawing");   // refused whatever its length
    struct Case {
        const char* name;
        std::string arguments;
        int status;
        std::vector<std::string> pictures;
        std::vector<std::string> absent;
        const char* err;
    };
    const Case cases[] = {
        {"a tree and a file", "--svg out -r plans GOOD.JWC", status_refused,
         {"out/plans/PLAN.svg", "out/plans/site1/PLAN.svg", "out/plans/site2/PLAN.svg", "out/plans/site2/old/PLAN.svg",
          "out/GOOD.svg"},
         {"out/plans/notes", "out/PLAN.svg"}, ""},
        {"a tree named with a slash at its end", "--svg out -r plans/site2/", 0,
         {"out/site2/PLAN.svg", "out/site2/old/PLAN.svg"}, {"out/PLAN.svg"}, ""},
        // "." is named by its real name.
        {"the current directory", "--svg ../out -r .", status_refused,
         {"out/plans/site1/PLAN.svg", "out/plans/site2/old/PLAN.svg"}, {"out/site1"}, ""},
        {"two trees of one name", "--svg out -r plans b/plans", status_failed, {"out/plans/PLAN.svg"}, {},
         "jwcolor: b/plans/PLAN.JWC: an earlier drawing of this run has the same name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(scratch.path("out"));
        const ProgramRun run = run_program(scratch, c.arguments, c.arguments.ends_with(" .") ? "plans" : "");
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        for (const std::string& picture : c.pictures) EXPECT_TRUE(scratch.drive.exists(picture)) << picture << run.out;
        for (const std::string& path : c.absent) EXPECT_FALSE(std::filesystem::exists(scratch.path(path))) << path;
        EXPECT_TRUE(run.err.find(c.err) != std::string::npos) << run.err;
    }
}

// The titles and the legend follow the locale: Japanese under ja_JP,
// English otherwise.
TEST(PictureCommand, TheLegendFollowsTheLocale) {
    Scratch scratch;
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR, {"--arc-angles"}, scratch.path("GOOD.JWC")), 0);
    const struct {
        const char* lang;
        std::vector<std::string> words;
    } cases[] = {
        {"ja_JP.UTF-8", {"GOOD.JWC 変換前", "GOOD.JWC 変換後 1:3", "1 紫: 線 ", "その他のコード: ", "変わるもの: 線 "}},
        {"C", {"GOOD.JWC before", "GOOD.JWC after 1:3", "1 magenta: ", "other codes: ", "changed: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        std::filesystem::remove_all(scratch.path("out"));
        const std::string command = "cd '" + scratch.drive.directory + "' && env LC_ALL= LANG=" + c.lang + " '" +
                                    JWCOLOR_BINARY + "' --svg out -m 1:3 GOOD.JWC >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string svg = scratch.drive.read("out/GOOD.svg");
        for (const std::string& word : c.words) EXPECT_NE(svg.find(word), std::string::npos) << word;
    }
}

TEST(PictureCommand, ColoursFromColorDatHereInAnyCaseElseTheExample) {
    struct Case {
        const char* name;
        const char* file;      // nullptr: none
        const char* content;
        const char* stroke_of_code_1;
        const char* warning;   // what standard error says; empty: nothing
    };
    const Case cases[] = {
        {"none", nullptr, "", "#ff00ff", ""},
        {"COLOR.DAT", "COLOR.DAT", "1\r\n1\r\n1\r\n1\r\n1\r\n1\r\n", "#0000ff", ""},
        {"COLOR.DAT with LF line ends", "COLOR.DAT", "6\n1\n1\n1\n1\n1\n", "#ffff00", ""},
        {"color.dat in small letters", "color.dat", "4,4,4,4,4,4", "#ff0000", ""},
        {"a colour outside 0 to 31", "COLOR.DAT", "1\n40,1,1,1,1", "#ff00ff",
         "jwcolor: COLOR.DAT: warning: line 2: display colour '40' is not one of 0 to 31; the example's display "
         "colours are used\n"},
        {"fewer than six", "COLOR.DAT", "1,1", "#ff00ff",
         "jwcolor: COLOR.DAT: warning: line 1: the file ends after 2 display colours (six are needed); the "
         "example's display colours are used\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        test::ShortDrawing d;
        d.count_text = "1";
        d.line_colours = {1};
        scratch.drive.write("D.JWC", test::build_short_drawing(d));
        if (c.file) scratch.drive.write(c.file, c.content);
        const ProgramRun run = run_program(scratch, "--svg out D.JWC");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, c.warning);
        const std::unique_ptr<Element> root = XmlReader(read_text(scratch.path("out/D.svg"))).document();
        const std::vector<Shape> shapes = shapes_of(*child_with_class(*root, "before"));
        ASSERT_EQ(shapes.size(), 1U);
        EXPECT_EQ(shapes[0].stroke, c.stroke_of_code_1);
    }
}


// ---------------------------------------------------------------------------
// Geometry: every record's drawn path against the record's own curve,
// through the built program. The path is read as a renderer reads SVG path
// data (arcs from their end points, radii scaled up when they do not reach,
// an arc between equal points left out, zero radii a straight line) and
// sampled; the curve is worked out from the record's bytes alone. Each must
// lie within half a pixel of the other.
// ---------------------------------------------------------------------------
struct Point {
    double x, y;
};

// Between two samples of a path or a curve, in picture units: the chord of
// a curve of radius r so short departs from it by 0.5 / r units at most.
constexpr double sample_step = 2;

// The points of a subpath's data "M x y" followed by any of "l dx dy ..." and
// "a rx ry rotation large sweep dx dy ...", sampled a fifth of a pixel
// apart (in picture units, tenths of a pixel).
std::vector<Point> sample_path(const std::string& d) {
    std::vector<Point> out;
    std::size_t i = 0;
    const auto fail = [&](const std::string& why) { throw std::runtime_error(why + " at " + std::to_string(i) + ": " + d); };
    const auto at_number = [&] {
        while (i < d.size() && d[i] == ' ') ++i;
        return i < d.size() && (d[i] == '-' || d[i] == '.' || std::isdigit(static_cast<unsigned char>(d[i])));
    };
    const auto number = [&] {
        if (!at_number()) fail("number expected");
        std::size_t used = 0;
        const double v = std::stod(d.substr(i, 32), &used);
        i += used;
        return v;
    };
    const auto flag = [&] {
        while (i < d.size() && d[i] == ' ') ++i;
        if (i >= d.size() || (d[i] != '0' && d[i] != '1')) fail("flag expected");
        return d[i++] == '1';
    };
    if (d.empty() || d[0] != 'M') fail("M expected");
    ++i;
    Point p{number(), 0};
    p.y = number();
    out.push_back(p);
    const auto line_to = [&](Point q) {
        const double length = std::hypot(q.x - p.x, q.y - p.y);
        const int n = std::max(1, static_cast<int>(std::ceil(length / sample_step)));
        for (int k = 1; k <= n; ++k) out.push_back({p.x + (q.x - p.x) * k / n, p.y + (q.y - p.y) * k / n});
        p = q;
    };
    char command = 0;
    while (i < d.size()) {
        if (d[i] == 'l' || d[i] == 'a') {
            command = d[i++];
        } else if (!at_number() || command == 0) {
            fail("command expected");
        }
        if (command == 'l') {
            const double dx = number(), dy = number();
            line_to({p.x + dx, p.y + dy});
            continue;
        }
        double rx = std::fabs(number()), ry = std::fabs(number());
        const double phi = number() * pi / 180;
        const bool large = flag(), sweep = flag();
        const double dx = number(), dy = number();
        const Point q{p.x + dx, p.y + dy};
        if (dx == 0 && dy == 0) continue;   // left out
        if (rx == 0 || ry == 0) {
            line_to(q);
            continue;
        }
        // From the end points to the centre (the SVG rules for arcs).
        const double c = std::cos(phi), s = std::sin(phi);
        const double x1 = c * (p.x - q.x) / 2 + s * (p.y - q.y) / 2, y1 = -s * (p.x - q.x) / 2 + c * (p.y - q.y) / 2;
        const double lambda = x1 * x1 / (rx * rx) + y1 * y1 / (ry * ry);
        if (lambda > 1) rx *= std::sqrt(lambda), ry *= std::sqrt(lambda);
        const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
        const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
        double root = std::sqrt(std::max(0.0, num / den));
        if (large == sweep) root = -root;
        const double cx1 = root * rx * y1 / ry, cy1 = -root * ry * x1 / rx;
        const double cx = c * cx1 - s * cy1 + (p.x + q.x) / 2, cy = s * cx1 + c * cy1 + (p.y + q.y) / 2;
        const double t1 = std::atan2((y1 - cy1) / ry, (x1 - cx1) / rx);
        double dt = std::atan2((-y1 - cy1) / ry, (-x1 - cx1) / rx) - t1;
        if (!sweep && dt > 0) dt -= 2 * pi;
        if (sweep && dt < 0) dt += 2 * pi;
        const int n = std::max(1, static_cast<int>(std::ceil(std::fabs(dt) * std::max(rx, ry) / sample_step)));
        if (n > 2000000) fail("an arc too long to sample");
        for (int k = 1; k <= n; ++k) {
            const double t = t1 + dt * k / n;
            out.push_back({cx + rx * std::cos(t) * c - ry * std::sin(t) * s, cy + rx * std::cos(t) * s + ry * std::sin(t) * c});
        }
        p = q;
    }
    return out;
}

// The curve of a record, sampled a fifth of a pixel apart: a line's two
// ends and the way between, an arc from its start through its sweep.
struct Placement {
    double scale, left, top;   // picture = scale * paper + left, top - scale * paper
    Point operator()(double x, double y) const { return {scale * x + left, top - scale * y}; }
};

std::vector<Point> sample_line(const Bytes& r, const Placement& at) {
    const Point a = at(f32(r, 0), f32(r, 4)), b = at(f32(r, 8), f32(r, 12));
    const int n = std::max(1, static_cast<int>(std::ceil(std::hypot(b.x - a.x, b.y - a.y) / sample_step)));
    std::vector<Point> out;
    for (int k = 0; k <= n; ++k) out.push_back({a.x + (b.x - a.x) * k / n, a.y + (b.y - a.y) * k / n});
    return out;
}

std::vector<Point> sample_arc(const Bytes& r, const Placement& at) {
    const ExpectedArc arc = arc_of(r);
    std::int32_t start, end;
    std::memcpy(&start, r.data() + 14, 4);
    std::memcpy(&end, r.data() + 18, 4);
    const std::int64_t turn_units = std::int64_t{360} << 16;
    std::int64_t sweep = ((static_cast<std::int64_t>(end) - start) % turn_units + turn_units) % turn_units;
    if (sweep == 0) sweep = turn_units;
    const double sweep_degrees = static_cast<double>(sweep) / 65536.0;
    const double reach = at.scale * std::max(arc.a, arc.b) * sweep_degrees * pi / 180;
    const int n = std::max(1, static_cast<int>(std::ceil(reach / sample_step)));
    if (n > 2000000) throw std::runtime_error("a curve too long to sample");
    std::vector<Point> out;
    for (int k = 0; k <= n; ++k) {
        const double t = arc.start + sweep_degrees * k / n;
        out.push_back(at(arc.x(t), arc.y(t)));
    }
    return out;
}

// The greatest distance from a point of `from` to the polyline `to`, in
// picture units, as far as it is under `limit` (beyond that, limit); a
// point found within a tenth of a pixel counts as that near.
double farthest(const std::vector<Point>& from, const std::vector<Point>& to, double limit) {
    // The polyline's segments in a grid of cells at least the limit wide
    // (each segment in every cell its box touches), so that every segment
    // within the limit of a point lies in the point's cell or one beside it.
    double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
    for (const Point& p : to) {
        min_x = std::min(min_x, p.x), min_y = std::min(min_y, p.y);
        max_x = std::max(max_x, p.x), max_y = std::max(max_y, p.y);
    }
    double side = limit;
    while ((max_x - min_x) / side * (max_y - min_y) / side > 4e6) side *= 2;
    const auto columns = static_cast<long>((max_x - min_x) / side) + 1, rows = static_cast<long>((max_y - min_y) / side) + 1;
    const auto column = [&](double x) { return std::clamp(static_cast<long>(std::floor((x - min_x) / side)), -1L, columns); };
    const auto row = [&](double y) { return std::clamp(static_cast<long>(std::floor((y - min_y) / side)), -1L, rows); };
    const std::size_t segments = to.size() > 1 ? to.size() - 1 : 1;
    const auto end_of = [&](std::size_t k) { return to[std::min(k + 1, to.size() - 1)]; };
    std::vector<std::size_t> first(static_cast<std::size_t>(columns * rows) + 1, 0);
    std::vector<std::size_t> members;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t k = 0; k < segments; ++k) {
            const Point a = to[k], b = end_of(k);
            for (long x = column(std::min(a.x, b.x)); x <= column(std::max(a.x, b.x)); ++x)
                for (long y = row(std::min(a.y, b.y)); y <= row(std::max(a.y, b.y)); ++y) {
                    const auto c = static_cast<std::size_t>(y * columns + x);
                    if (pass == 0) ++first[c + 1];
                    else members[next[c]++] = k;
                }
        }
        if (pass == 0) {
            for (std::size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
            members.resize(first.back());
        }
    }
    double worst = 0;
    for (const Point& p : from) {
        double best = limit;
        const long px = column(p.x), py = row(p.y);
        for (long x = std::max(px - 1, 0L); x <= std::min(px + 1, columns - 1) && best > 1; ++x)
            for (long y = std::max(py - 1, 0L); y <= std::min(py + 1, rows - 1) && best > 1; ++y) {
                const auto c = static_cast<std::size_t>(y * columns + x);
                for (std::size_t m = first[c]; m < first[c + 1]; ++m) {
                    const Point a = to[members[m]], b = end_of(members[m]);
                    const double vx = b.x - a.x, vy = b.y - a.y, length = vx * vx + vy * vy;
                    const double t = length > 0 ? std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / length, 0.0, 1.0) : 0;
                    best = std::min(best, std::hypot(p.x - a.x - t * vx, p.y - a.y - t * vy));
                }
            }
        worst = std::max(worst, best);
    }
    return worst;
}

// The subpaths of the before panel of a one-panel picture, by stroke, in
// their order.
std::map<std::string, std::vector<std::string>> subpaths_by_stroke(const Element& root) {
    std::map<std::string, std::vector<std::string>> out;
    std::function<void(const Element&)> walk = [&](const Element& e) {
        if (e.name == "path") {
            const std::string& d = e.attributes.at("d");
            for (std::size_t from = 0; from < d.size();) {
                const std::size_t next = d.find('M', from + 1);
                out[e.inherited("stroke")].push_back(d.substr(from, next == std::string::npos ? next : next - from));
                from = next == std::string::npos ? d.size() : next;
            }
        }
        for (const auto& c : e.children) walk(*c);
    };
    walk(*child_with_class(root, "before"));
    return out;
}

// The placement that takes paper points nearest to where they are drawn
// (pairs of paper point and drawn point), by least squares.
Placement fitted(const std::vector<std::pair<Point, Point>>& ends) {
    double sxx = 0, sx = 0, sX = 0, sxX = 0, sy = 0, sY = 0, n = 0;
    for (const auto& [paper, q] : ends) {
        const double x = paper.x, y = paper.y;
        sxx += x * x + y * y, sx += x, sX += q.x, sxX += x * q.x - y * q.y;
        sy += y, sY += q.y, n += 1;
    }
    Placement at{};
    at.scale = (n * sxX - sx * sX + sy * sY) / (n * sxx - sx * sx - sy * sy);
    at.left = (sX - at.scale * sx) / n;
    at.top = (sY + at.scale * sy) / n;
    return at;
}

// Pictures the drawing with the built program (colours of test_colours) and
// checks every record's path against its curve; the lines give the
// placement, fitted by least squares. Returns the number of records checked.
std::size_t check_every_record(const Scratch& scratch, const std::string& name) {
    scratch.drive.write("COLOURS", "13\n2\n19\n4\n30\n1\n");
    const ProgramRun run = run_program(scratch, "--svg out --colours COLOURS '" + name + "'");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const testing::DrawingRecords records = testing::parse_drawing(testing::read_file_bytes(scratch.path(name)));
    std::string base = name.substr(0, name.size() - 4);
    const std::unique_ptr<Element> root = XmlReader(read_text(scratch.path("out/" + base + ".svg"))).document();
    std::map<std::string, std::vector<std::string>> subpaths = subpaths_by_stroke(*root);
    std::map<std::string, std::size_t> taken;
    const auto next_of = [&](const Bytes& r, std::size_t colour_at) {
        const std::string stroke = expected_stroke(r[colour_at], test_colours());
        const std::vector<std::string>& list = subpaths[stroke];
        if (taken[stroke] >= list.size()) throw std::runtime_error("too few subpaths in " + stroke);
        return list[taken[stroke]++];
    };
    std::vector<std::string> line_paths, arc_paths;
    for (const Bytes& r : records.lines) line_paths.push_back(next_of(r, 17));
    for (const Bytes& r : records.arcs) arc_paths.push_back(next_of(r, 27));
    for (const auto& [stroke, list] : subpaths) EXPECT_EQ(taken[stroke], list.size()) << "more subpaths in " << stroke;
    // The placement from the line ends.
    std::vector<std::pair<Point, Point>> ends;
    for (std::size_t k = 0; k < records.lines.size(); ++k) {
        const std::vector<Point> drawn = sample_path(line_paths[k]);
        for (int e = 0; e < 2; ++e)
            ends.push_back({{f32(records.lines[k], 8 * e), f32(records.lines[k], 8 * e + 4)},
                            e == 0 ? drawn.front() : drawn.back()});
    }
    const Placement at = fitted(ends);
    constexpr double half_pixel = 5;
    double worst = 0;
    std::size_t worst_record = 0;
    const auto check = [&](const std::vector<Point>& curve, const std::string& path, std::size_t k) {
        const std::vector<Point> drawn = sample_path(path);
        const double off = std::max(farthest(drawn, curve, half_pixel + 1), farthest(curve, drawn, half_pixel + 1));
        if (off > worst) worst = off, worst_record = k;
        return off;
    };
    std::size_t bad = 0;
    for (std::size_t k = 0; k < records.lines.size(); ++k)
        bad += check(sample_line(records.lines[k], at), line_paths[k], k) > half_pixel;
    for (std::size_t k = 0; k < records.arcs.size(); ++k) {
        const double off = check(sample_arc(records.arcs[k], at), arc_paths[k], records.lines.size() + k);
        if (off > half_pixel && bad++ < 5) {
            const ExpectedArc arc = arc_of(records.arcs[k]);
            ADD_FAILURE() << "arc " << k << " drawn " << off / 10 << " pixels off: centre " << arc.cx << " " << arc.cy
                          << " radius " << arc.a << " flatness " << arc.b / arc.a << " from " << arc.start << " to "
                          << arc.end << " tilt " << arc.tilt << "\n  " << arc_paths[k];
        }
    }
    EXPECT_EQ(bad, 0U) << "records off by more than half a pixel; the worst, record " << worst_record << ", by "
                       << worst / 10 << " pixels";
    return records.lines.size() + records.arcs.size();
}

// A drawing of one record of code 2 inside a frame of two lines of code 1
// across the box (x0, y0) to (x1, y1).
std::string framed(const std::string& record, bool is_line, float x0, float y0, float x1, float y1) {
    std::string bytes = "jw_cad" + std::string(129, ' ') + (is_line ? "3,0\r\n" : "2,1\r\n");
    bytes.resize(2389, '\0');
    for (const auto& [a, b] : {std::pair{x0, y0}, std::pair{x0, y1}}) {
        std::string line = f32(a) + f32(b) + f32(x1) + f32(a == x0 && b == y0 ? y1 : y0) + std::string(6, '\0');
        line[17] = 1;
        bytes += line;
    }
    return bytes + record;
}

TEST(PictureGeometryThroughTheProgram, EachKindOfRecordLiesOnItsCurve) {
    const std::string quarter_less = u32(static_cast<std::uint32_t>((360 << 16) - 1));
    std::string line = f32(-300) + f32(-200) + f32(250) + f32(180) + std::string(6, '\0');
    line[17] = 2;
    struct Case {
        const char* name;
        std::string record;
        bool is_line;
        float x0, y0, x1, y1;   // the frame
    };
    const Case cases[] = {
        {"a line", line, true, -400, -300, 400, 300},
        {"a whole circle", arc(10, 20, 250, 10000, degrees(30, 0), degrees(30, 0), degrees(0, 0)), false, -400, -300, 400, 300},
        {"a whole ellipse", arc(10, 20, 300, 4000, degrees(0, 0), degrees(0, 0), degrees(0, 0)), false, -400, -300, 400, 300},
        {"a whole ellipse tilted 20 degrees", arc(0, 0, 350, 6000, degrees(10, 0), degrees(10, 0), degrees(20, 0)), false, -400, -300, 400, 300},
        {"a whole ellipse tilted by a fraction", arc(0, 0, 390, 2500, degrees(0, 0), degrees(0, 0), degrees(-37, 12345)), false, -400, -400, 400, 400},
        {"a thin whole ellipse, tilted", arc(0, 0, 390, 100, degrees(0, 0), degrees(0, 0), degrees(33, 0)), false, -400, -400, 400, 400},
        {"an arc of 0.01 degree", arc(0, 0, 380, 10000, degrees(45, 0), degrees(45, 655), degrees(0, 0)), false, -400, -400, 400, 400},
        {"an arc of 90 degrees", arc(0, 0, 380, 10000, degrees(10, 0), degrees(100, 0), degrees(0, 0)), false, -400, -400, 400, 400},
        {"an arc of 180 degrees", arc(0, 0, 222, 10000, degrees(45, 0), degrees(225, 0), degrees(0, 0)), false, -250, -250, 250, 250},
        {"an elliptic half turn, tilted", arc(0, 0, 390, 6000, degrees(45, 0), degrees(225, 0), degrees(20, 0)), false, -400, -400, 400, 400},
        {"an arc of 359.99 degrees", arc(0, 0, 390, 10000, degrees(0, 0), degrees(359, 64880), degrees(0, 0)), false, -400, -400, 400, 400},
        {"an arc from 268 to 267 degrees", arc(0, 0, 390, 10000, degrees(268, 0), degrees(267, 0), degrees(0, 0)), false, -400, -400, 400, 400},
        {"an arc of a turn less 1/65536 degree", arc(0, 0, 390, 10000, degrees(0, 0), quarter_less, degrees(0, 0)), false, -400, -400, 400, 400},
        {"an elliptic arc of 359.99 degrees, tilted", arc(0, 0, 390, 5000, degrees(100, 0), degrees(99, 64880), degrees(70, 0)), false, -400, -400, 400, 400},
        {"a tiny circle", arc(1, 1, 0.02F, 10000, degrees(0, 0), degrees(0, 0), degrees(0, 0)), false, -400, -400, 400, 400},
        {"a tiny arc", arc(1, 1, 0.3F, 10000, degrees(0, 0), degrees(300, 0), degrees(0, 0)), false, -400, -400, 400, 400},
        {"a huge circle", arc(0, 0, 4e7F, 10000, degrees(0, 0), degrees(0, 0), degrees(0, 0)), false, -4e7F, -4e7F, 4e7F, 4e7F},
        {"a sliver of a huge circle", arc(0, -1e7F, 1e7F, 10000, degrees(89, 0x8000), degrees(90, 0x8000), degrees(0, 0)), false, -2e5F, -2e5F, 2e5F, 2e5F},
        {"negative angles", arc(0, 0, 300, 8000, u32(static_cast<std::uint32_t>(-(100 << 16))), u32(static_cast<std::uint32_t>(-(10 << 16))), degrees(15, 0)), false, -400, -400, 400, 400},
        {"angles over a turn", arc(0, 0, 300, 10000, degrees(400, 0), degrees(1000, 0x4000), degrees(0, 0)), false, -400, -400, 400, 400},
        {"flatness 0", arc(0, 0, 300, 0, degrees(-60, 0), degrees(200, 0), degrees(25, 0)), false, -400, -400, 400, 400},
        {"flatness 0, whole", arc(0, 0, 300, 0, degrees(0, 0), degrees(0, 0), degrees(0, 0)), false, -400, -400, 400, 400},
        {"flatness over 1", arc(0, 0, 120, 30000, degrees(10, 0), degrees(300, 0), degrees(-40, 0)), false, -400, -400, 400, 400},
        {"flatness over 1, whole", arc(0, 0, 60, 65535, degrees(0, 0), degrees(0, 0), degrees(5, 0)), false, -400, -400, 400, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        scratch.drive.write("G.JWC", framed(c.record, c.is_line, c.x0, c.y0, c.x1, c.y1));
        check_every_record(scratch, "G.JWC");
    }
}

TEST(PictureGeometryThroughTheProgram, EveryRecordOfARandomDrawingLiesOnItsCurve) {
    Scratch scratch;
    ASSERT_EQ(testing::run_make_drawing(JWCOLOR_TOOLS_DIR,
                                        {"--arc-angles", "--lines", "1000", "--arcs", "99000", "--seed", "11"},
                                        scratch.path("R.JWC")),
              0);
    EXPECT_EQ(check_every_record(scratch, "R.JWC"), 100000U);
}

// ---------------------------------------------------------------------------
// .jww drawings: the lines, arcs and points of the entity list, each one
// shape in each panel, in the colour the drawing's header gives its pen.
// ---------------------------------------------------------------------------

// The pens of the header tools/make_jww writes, as "#rrggbb": the screen
// pens 0 to 9, and SXF colour 100 + i is the COLORREF i * 0x010203.
std::string made_jww_stroke(unsigned colour) {
    static const std::uint32_t screen[10] = {0xFFFFFF, 0xC0C000, 0x000000, 0x00C000, 0x00C0C0,
                                             0xC000C0, 0xFF0000, 0x808000, 0x0000FF, 0x808080};
    std::uint32_t ref = 0;
    if (colour >= 1 && colour <= 9) ref = screen[colour];
    else if (colour >= 100 && colour <= 356) ref = ((colour - 100) * 0x010203U) & 0xFFFFFF;
    else return "#808080";
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", ref & 0xFF, ref >> 8 & 0xFF, ref >> 16 & 0xFF);
    return text;
}

// One line, arc or point of the entity list, in record order: its kind,
// colour and, for lines and arcs, its curve on paper.
struct JwwShape {
    std::size_t record;
    std::string kind;   // "line" (points too), "arc"
    unsigned colour;
    std::vector<Point> paper;   // a line's ends; an arc's samples come from `arc`
    ExpectedArc arc{};
    bool is_arc = false, is_point = false;
};

std::vector<JwwShape> jww_shapes(const std::string& bytes) {
    const JwwReading r = read_jww({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, JwwShapes::keep);
    std::vector<JwwShape> out;
    const auto colour = [&](std::size_t record) { return static_cast<unsigned>(r.records[record].colour); };
    for (const JwwLine& l : r.lines)
        if (!r.records[l.record].in_block) out.push_back({l.record, "line", colour(l.record), {{l.x1, l.y1}, {l.x2, l.y2}}});
    for (const JwwArc& a : r.arcs) {
        if (r.records[a.record].in_block) continue;
        JwwShape s{a.record, "arc", colour(a.record), {}};
        const double deg = 180 / pi;
        const double sweep = a.full_circle ? 360 : a.sweep * deg;
        s.arc = {a.cx, a.cy, std::fabs(a.radius), std::fabs(a.radius * a.flatness), a.tilt * deg, a.start * deg,
                 a.start * deg + sweep, a.full_circle};
        s.is_arc = true;
        out.push_back(s);
    }
    for (const JwwPoint& q : r.points)
        if (!r.records[q.record].in_block) {
            out.push_back({q.record, "line", colour(q.record), {{q.x, q.y}, {q.x, q.y}}});
            out.back().is_point = true;
        }
    std::sort(out.begin(), out.end(), [](const JwwShape& a, const JwwShape& b) { return a.record < b.record; });
    return out;
}

std::vector<Point> sample_jww_arc(const ExpectedArc& arc, const Placement& at) {
    const double sweep = arc.end - arc.start;
    const int n = std::max(1, static_cast<int>(std::ceil(at.scale * std::max(arc.a, arc.b) * sweep * pi / 180 / sample_step)));
    std::vector<Point> out;
    for (int k = 0; k <= n; ++k) out.push_back(at(arc.x(arc.start + sweep * k / n), arc.y(arc.start + sweep * k / n)));
    return out;
}

TEST(JwwPicture, EachLineArcAndPointIsOneShapeOnItsCurveInItsPenBeforeAndAfterTheTable) {
    Scratch scratch;
    // Lines of colours 1 to 9, 100, 101 and 255; arcs tilted, flattened,
    // partial and whole; points with and without markers; a block definition
    // whose entities are not drawn.
    ASSERT_EQ(testing::run_tool(JWCOLOR_TOOLS_DIR, "make_jww",
                                {"--lines", "12", "--arcs", "6", "--points", "5", "--blocks", "1", "-o", scratch.path("D.jww")}),
              0);
    const std::string original = scratch.drive.read("D.jww");
    const std::vector<JwwShape> shapes = jww_shapes(original);
    ASSERT_EQ(shapes.size(), 23U);
    // 1:3 and 4:105 change lines and an arc, 7:300 a point; 3 and 105 take nothing.
    const std::map<unsigned, unsigned> table{{1, 3}, {4, 105}, {7, 300}};
    const ProgramRun run = run_program(scratch, "--svg out -m 1:3,4:105,7:300 D.jww");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(scratch.drive.read("D.jww"), original);
    const std::string svg = scratch.path("out/D.svg");
    EXPECT_EQ(std::system(("xmllint --noout '" + svg + "'").c_str()), 0);
    const std::unique_ptr<Element> root = XmlReader(read_text(svg)).document();

    // Each panel: every shape in record order takes the next subpath of its
    // stroke, of its kind; none is left over.
    for (const bool after : {false, true}) {
        SCOPED_TRACE(after ? "after" : "before");
        const Element* panel = child_with_class(*root, after ? "after" : "before");
        ASSERT_NE(panel, nullptr);
        std::map<std::string, std::vector<Shape>> drawn;
        for (Shape& shape : shapes_of(*panel)) drawn[shape.stroke + " " + shape.width].push_back(shape);
        std::map<std::string, std::size_t> taken;
        for (const JwwShape& s : shapes) {
            const auto to = table.find(s.colour);
            const bool changed = after && to != table.end();
            // Changed shapes are drawn heavy.
            const std::string stroke = made_jww_stroke(changed ? to->second : s.colour) + (changed ? " 25" : " 10");
            ASSERT_LT(taken[stroke], drawn[stroke].size()) << "record " << s.record << " in " << stroke;
            const Shape& shape = drawn[stroke][taken[stroke]++];
            EXPECT_EQ(shape.kind, s.kind) << "record " << s.record;
            if (s.is_point) {
                EXPECT_EQ(shape.values[0], shape.values[2]) << "a point is a dot";
                EXPECT_EQ(shape.values[1], shape.values[3]) << "a point is a dot";
            }
        }
        for (const auto& [stroke, list] : drawn) EXPECT_EQ(taken[stroke], list.size()) << "more shapes in " << stroke;
    }

    // The before panel's shapes against their curves, within half a pixel.
    std::map<std::string, std::vector<std::string>> subpaths = subpaths_by_stroke(*root);
    std::map<std::string, std::size_t> taken;
    std::vector<std::pair<const JwwShape*, std::string>> paths;
    std::vector<std::pair<Point, Point>> ends;
    for (const JwwShape& s : shapes) {
        const std::string& d = subpaths[made_jww_stroke(s.colour)][taken[made_jww_stroke(s.colour)]++];
        paths.emplace_back(&s, d);
        if (s.kind == "line" && !s.is_point) {
            const std::vector<Point> drawn = sample_path(d);
            ends.push_back({s.paper[0], drawn.front()});
            ends.push_back({s.paper[1], drawn.back()});
        }
    }
    const Placement at = fitted(ends);
    for (const auto& [s, d] : paths) {
        if (s->is_point) continue;
        const std::vector<Point> curve = s->is_arc ? sample_jww_arc(s->arc, at)
                                                   : std::vector<Point>{at(s->paper[0].x, s->paper[0].y),
                                                                        at(s->paper[1].x, s->paper[1].y)};
        const std::vector<Point> drawn = sample_path(d);
        EXPECT_LE(std::max(farthest(drawn, curve, 6), farthest(curve, drawn, 6)), 5) << "record " << s->record << ": " << d;
    }
}

TEST(JwwPicture, EveryRealDrawingIsPicturedWholeAndARefusedOneGetsNoPicture) {
    namespace fs = std::filesystem;
    const fs::path samples = fs::path(JWCOLOR_SOURCE_DIR) / ".." / "shared" / "jww-samples";
    Scratch scratch;
    if (!fs::is_directory(samples)) {
        std::cout << "[  SKIPPED ] the real drawings: " << samples << " is absent\n";
    } else {
        for (const auto& entry : fs::directory_iterator(samples)) {
            if (entry.path().extension() != ".jww") continue;
            SCOPED_TRACE(entry.path().filename().string());
            fs::copy_file(entry.path(), scratch.path("S.jww"), fs::copy_options::overwrite_existing);
            const std::string original = scratch.drive.read("S.jww");
            const ProgramRun run = run_program(scratch, "--svg out -m 1:2,2:1 S.jww");
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_EQ(scratch.drive.read("S.jww"), original);
            const std::unique_ptr<Element> root = XmlReader(read_text(scratch.path("out/S.svg"))).document();
            const std::size_t expected = jww_shapes(original).size();
            EXPECT_EQ(shapes_of(*child_with_class(*root, "before")).size(), expected);
            EXPECT_EQ(shapes_of(*child_with_class(*root, "after")).size(), expected);
            fs::remove(scratch.path("out/S.svg"));
        }
    }
    ASSERT_EQ(testing::run_tool(JWCOLOR_TOOLS_DIR, "make_jww", {"-o", scratch.path("C.jww")}), 0);
    std::string cut = scratch.drive.read("C.jww");
    cut.resize(cut.size() - 3);
    scratch.drive.write("C.jww", cut);
    const ProgramRun run = run_program(scratch, "--svg out C.jww");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.out.find("refused"), std::string::npos) << run.out;
    EXPECT_FALSE(scratch.drive.exists("out/C.svg"));
    EXPECT_EQ(scratch.drive.read("C.jww"), cut);
}

}  // namespace
}  // namespace jw
