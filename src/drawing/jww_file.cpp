#include "drawing/jww_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

namespace jw {

namespace {

static_assert(sizeof(JwwRecord) == 16);

// Fields are copied out as they lie: the file is little-endian, as is this machine.
static_assert(std::endian::native == std::endian::little);

constexpr std::string_view jww_signature = "JwwData.";

// The classes of the stream. The index space of the file numbers classes and
// objects alike; `table` keeps the index each class was given.
enum class ClassId : std::uint8_t { sen, enko, ten, moji, solid, block, sunpou, list };
constexpr std::size_t class_count = 8;
constexpr std::string_view class_names[class_count] = {"CDataSen",   "CDataEnko",  "CDataTen",    "CDataMoji",
                                                       "CDataSolid", "CDataBlock", "CDataSunpou", "CDataList"};

enum class ListKind { entities, definitions };

constexpr std::uint16_t new_class_tag = 0xFFFF;
constexpr std::uint16_t big_object_tag = 0x7FFF;
constexpr std::uint16_t class_tag_bit = 0x8000;
constexpr std::uint32_t big_class_tag_bit = 0x80000000U;
constexpr std::size_t longest_class_name = 63;

// Fixed parts of the bodies after the base.
constexpr std::size_t line_body = 32;
constexpr std::size_t arc_body = 60;
constexpr std::size_t point_body = 20;
constexpr std::size_t marker_point_extra = 20;  // code, angle and scale of a point of style 100
constexpr std::uint8_t marker_point_style = 100;
constexpr std::size_t text_body = 68;  // before its two strings
constexpr std::size_t solid_body = 64;
constexpr std::uint16_t any_colour = 10;  // a solid of this colour carries its own RGB
constexpr std::size_t solid_rgb = 4;
constexpr std::size_t insert_body = 44;
constexpr std::size_t definition_body = 12;  // before its name
// The fixed part of each class's body, and what its record is called, by ClassId.
constexpr std::size_t fixed_body[class_count] = {line_body,  arc_body,    point_body, text_body,
                                                 solid_body, insert_body, 0,          definition_body};
constexpr const char* record_names[class_count] = {"a line record",         "an arc record",     "a point record",
                                                   "a text record",         "a solid record",    "a block insert record",
                                                   "a dimension record",    "a block definition"};
// The smallest an element can be: a known-class tag and a base.
constexpr std::size_t least_element = 2 + jww_base_size;

std::string text_of(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string hex_of(std::uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "0x";
    for (int i = digits - 1; i >= 0; --i) out += hex[(value >> (4 * i)) & 15];
    return out;
}

[[noreturn]] void refuse(std::string message) { throw JwwRefusal{std::move(message)}; }

std::string at_byte(std::size_t at) { return " at byte " + std::to_string(at); }

double f64_at(const std::uint8_t* p) {
    double d;
    std::memcpy(&d, p, sizeof d);
    return d;
}

class Reader {
public:
    Reader(std::span<const std::uint8_t> bytes, JwwShapes shapes, JwwReading& out)
        : data_(bytes.data()), size_(bytes.size()), keep_(shapes == JwwShapes::keep), out_(out) {}

    void read() {
        out_.size = static_cast<std::int64_t>(size_);
        read_header();
        read_entity_list(false);
        out_.entities = out_.records.size();
        read_definition_list();
        if (out_.header.version >= 700) read_image_list();
        if (at_ != size_)
            refuse(std::to_string(size_ - at_) + (size_ - at_ == 1 ? " byte" : " bytes") +
                   " after the end of the drawing" + at_byte(at_));
    }

private:
    // ---- primitives: each `need` checks that a field lies inside the file.

    void need(std::size_t n, const char* what) const {
        if (size_ - at_ < n) past_end(what, at_);
    }
    [[noreturn]] void past_end(const char* what, std::size_t from) const {
        refuse(std::string(what) + at_byte(from) + " runs past the end of the file (" + std::to_string(size_) +
               " bytes)");
    }
    std::uint8_t u8() { return data_[at_++]; }
    std::uint16_t u16() {
        const std::uint16_t v = static_cast<std::uint16_t>(data_[at_] | data_[at_ + 1] << 8);
        at_ += 2;
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t v;
        std::memcpy(&v, data_ + at_, 4);
        at_ += 4;
        return v;
    }
    double f64() {
        const double d = f64_at(data_ + at_);
        at_ += 8;
        return d;
    }
    void skip(std::size_t n, const char* what) {
        need(n, what);
        at_ += n;
    }

    // An MFC string: a BYTE length, FF and a WORD, or FF FFFF and a DWORD;
    // the WORD FFFE instead marks UTF-16 and the length follows again. The
    // length counts characters: bytes, or 2-byte units after the marker.
    void string(const char* what) {
        const std::size_t from = at_;
        need(1, what);
        std::uint64_t length = u8();
        std::uint64_t unit = 1;
        if (length == 0xFF) {
            need(2, what);
            length = u16();
            if (length == 0xFFFE) {
                unit = 2;
                need(1, what);
                length = u8();
                if (length == 0xFF) {
                    need(2, what);
                    length = u16();
                }
            }
            if (length == 0xFFFF) {
                need(4, what);
                length = u32();
            }
        }
        const std::uint64_t bytes = length * unit;
        if (bytes > size_ - at_) past_end(what, from);
        at_ += static_cast<std::size_t>(bytes);
    }

    // The count of a list: a WORD, or FFFF and a DWORD.
    std::uint32_t count(const char* what) {
        need(2, what);
        std::uint32_t n = u16();
        if (n == 0xFFFF) {
            need(4, what);
            n = u32();
        }
        return n;
    }

    // ---- the header: every field in order, those pictures use kept.

    void read_header() {
        if (!has_jww_signature({data_, size_})) refuse("no \"JwwData.\" signature" + at_byte(0));
        at_ = jww_signature.size();
        need(4, "the version");
        const std::uint32_t version = u32();
        if (version != 600 && version != 700)
            refuse("version " + std::to_string(version) + at_byte(8) + " is not converted (600 and 700 are)");
        out_.header.version = version;

        string("the memo");
        skip(8, "the paper size and write group");
        skip(16 * 148, "the layer groups");
        skip(84, "the dimension settings");
        skip(28, "the print settings");
        skip(44, "the grid settings");
        for (int i = 0; i < 16 * 16; ++i) string("a layer name");
        for (int i = 0; i < 16; ++i) string("a layer group name");
        skip(28, "the shadow settings");
        skip(16, "the sky map settings");
        skip(52, "the saved view");
        skip(224, "the mark jumps");
        skip(56, "the text drawing state");
        skip(88, "the parallel distances");
        need(80, "the screen pens");
        for (JwwPen& pen : out_.header.screen_pens) {
            pen.rgb = u32();
            pen.width = u32();
        }
        skip(160, "the print pens");
        skip(292, "the line types");
        skip(44, "the draw and print flags");
        skip(60, "the 2.5D settings");
        skip(32, "the last sizes");
        skip(8, "the solid colour settings");
        need(257 * 8, "the SXF screen pens");
        for (JwwPen& pen : out_.header.sxf_pens) {
            pen.rgb = u32();
            pen.width = u32();
        }
        for (int i = 0; i < 257; ++i) {
            string("an SXF colour name");
            skip(16, "an SXF print pen");
        }
        skip(33 * 16, "the SXF line types");
        for (int i = 0; i < 33; ++i) {
            string("an SXF line type name");
            skip(84, "an SXF line type");
        }
        skip(380, "the text types");
        out_.header.size = static_cast<std::int64_t>(at_);
    }

    // ---- the object stream

    // Reads an element's tag: a new class (declared here), a known class, or
    // a big tag naming a class. Every class and every object takes the next
    // index of the one index space of the file.
    ClassId element_class(ListKind list) {
        const std::size_t tag_at = at_;
        need(2, "an object tag");
        const std::uint16_t tag = u16();
        ClassId id;
        if (tag == new_class_tag) {
            need(4, "a class declaration");
            at_ += 2;  // the schema: the layout follows the header's version
            const std::size_t length = u16();
            if (length > longest_class_name)
                refuse("class name of " + std::to_string(length) + " bytes" + at_byte(tag_at));
            need(length, "a class name");
            const std::string_view name(reinterpret_cast<const char*>(data_ + at_), length);
            at_ += length;
            const auto* found = std::find(std::begin(class_names), std::end(class_names), name);
            if (found == std::end(class_names)) refuse("unknown class \"" + text_of(name) + "\"" + at_byte(tag_at));
            id = static_cast<ClassId>(found - std::begin(class_names));
            for (const Declared& d : declared_)
                if (d.id == id) refuse("class \"" + std::string(name) + "\" declared again" + at_byte(tag_at));
            declared_.push_back({next_index_++, id});
        } else {
            std::uint32_t index;
            if (tag == big_object_tag) {
                need(4, "a big object tag");
                const std::uint32_t big = u32();
                if (!(big & big_class_tag_bit))
                    refuse("object back-reference " + hex_of(big, 8) + at_byte(tag_at));
                index = big & ~big_class_tag_bit;
            } else if (tag & class_tag_bit) {
                index = tag & ~class_tag_bit;
            } else if (tag == 0) {
                refuse("NULL object" + at_byte(tag_at));
            } else {
                refuse("object back-reference " + hex_of(tag, 4) + at_byte(tag_at));
            }
            id = known_class(index, tag_at);
        }
        ++next_index_;
        const bool definition = id == ClassId::list;
        if (definition != (list == ListKind::definitions))
            refuse("class \"" + std::string(class_names[static_cast<std::size_t>(id)]) + "\" in " +
                   (list == ListKind::definitions ? "the block-definition list" : "an entity list") +
                   at_byte(tag_at));
        return id;
    }

    ClassId known_class(std::uint32_t index, std::size_t tag_at) const {
        for (const Declared& d : declared_)
            if (d.index == index) return d.id;
        if (index == 0) refuse("class index 0" + at_byte(tag_at));
        if (index >= next_index_)
            refuse("class index " + std::to_string(index) + " out of range" + at_byte(tag_at));
        refuse("class index " + std::to_string(index) + " names an object" + at_byte(tag_at));
    }

    // Adds the record whose base begins here; its fixed part is known to
    // lie inside the file. The position stays at the base.
    std::size_t begin_record(JwwKind kind, bool in_block) {
        JwwRecord& r = out_.records.emplace_back();
        r.start = static_cast<std::int64_t>(at_);
        r.colour = colour_here();
        r.kind = kind;
        r.in_block = in_block;
        return out_.records.size() - 1;
    }
    void end_record(std::size_t record) {
        JwwRecord& r = out_.records[record];
        const std::uint64_t length = at_ - static_cast<std::size_t>(r.start);
        if (length > UINT32_MAX) refuse("a record of " + std::to_string(length) + " bytes" + at_byte(r.start));
        r.length = static_cast<std::uint32_t>(length);
    }
    std::uint8_t style_here() const { return data_[at_ + 4]; }
    std::uint16_t colour_here() const { return static_cast<std::uint16_t>(data_[at_ + 5] | data_[at_ + 6] << 8); }
    // The body after the base, where the shapes begin.
    const std::uint8_t* body() const { return data_ + at_ + jww_base_size; }

    void read_entity_list(bool in_block) {
        const std::uint32_t n = count(in_block ? "the entity count of a block definition" : "the entity count");
        // The entity list's records reserved for its count, but never for more
        // than the bytes left can hold; the short lists of the definitions grow as they come.
        if (!in_block) out_.records.reserve(std::min<std::size_t>(n, (size_ - at_) / least_element));
        for (std::uint32_t i = 0; i < n; ++i) read_entity(in_block);
    }

    void read_entity(bool in_block) {
        const ClassId id = element_class(ListKind::entities);
        const auto c = static_cast<std::size_t>(id);
        need(jww_base_size + fixed_body[c], record_names[c]);
        const std::size_t record = out_.records.size();
        const std::uint8_t style = style_here();
        const std::uint8_t* p = body();
        switch (id) {
            case ClassId::sen:
                begin_record(JwwKind::line, in_block);
                if (keep_) out_.lines.push_back({f64_at(p), f64_at(p + 8), f64_at(p + 16), f64_at(p + 24), style, record});
                at_ += jww_base_size + line_body;
                break;
            case ClassId::enko:
                begin_record(JwwKind::arc, in_block);
                if (keep_) {
                    JwwArc a;
                    a.cx = f64_at(p), a.cy = f64_at(p + 8), a.radius = f64_at(p + 16);
                    a.start = f64_at(p + 24), a.sweep = f64_at(p + 32), a.tilt = f64_at(p + 40);
                    a.flatness = f64_at(p + 48);
                    a.full_circle = (p[56] | p[57] | p[58] | p[59]) != 0;
                    a.pen_style = style;
                    a.record = record;
                    out_.arcs.push_back(a);
                }
                at_ += jww_base_size + arc_body;
                break;
            case ClassId::ten:
                begin_record(JwwKind::point, in_block);
                if (keep_) out_.points.push_back({f64_at(p), f64_at(p + 8), style, record});
                point("a point record");
                break;
            case ClassId::moji: {
                const bool settings = colour_here() == 9 && style == 9 && f64_at(p) == 0.0 && f64_at(p + 8) == -1000.0;
                begin_record(settings ? JwwKind::settings_text : JwwKind::text, in_block);
                if (keep_ && !settings) out_.texts.push_back({f64_at(p), f64_at(p + 8), f64_at(p + 16), f64_at(p + 24), record});
                text("the font of a text record", "the string of a text record");
                break;
            }
            case ClassId::solid:
                begin_record(JwwKind::solid, in_block);
                if (keep_) {
                    JwwSolid s;
                    for (std::size_t i = 0; i < 8; ++i) s.corners[i] = f64_at(p + 8 * i);
                    s.record = record;
                    out_.solids.push_back(s);
                }
                at_ += jww_base_size + solid_body;
                if (out_.records[record].colour == any_colour) skip(solid_rgb, "the colour of a solid record");
                break;
            case ClassId::block:
                begin_record(JwwKind::block_insert, in_block);
                if (keep_) {
                    JwwInsert b;
                    b.x = f64_at(p), b.y = f64_at(p + 8), b.scale_x = f64_at(p + 16), b.scale_y = f64_at(p + 24);
                    b.rotation = f64_at(p + 32);
                    std::memcpy(&b.definition, p + 40, 4);
                    b.record = record;
                    out_.inserts.push_back(b);
                }
                at_ += jww_base_size + insert_body;
                break;
            case ClassId::sunpou:
                begin_record(JwwKind::dimension, in_block);
                at_ += jww_base_size;
                dimension_parts();
                break;
            case ClassId::list:
                break;  // refused by element_class
        }
        end_record(record);
    }

    // A point whose base and fixed part lie inside the file: a point of
    // style 100 is a marker with its code, angle and scale after them.
    void point(const char* what) {
        const bool marker = style_here() == marker_point_style;
        at_ += jww_base_size + point_body;
        if (marker) skip(marker_point_extra, what);
    }

    // A text whose base and fixed part lie inside the file, then its font
    // and its string.
    void text(const char* font, const char* string_of_text) {
        at_ += jww_base_size + text_body;
        string(font);
        string(string_of_text);
    }

    // The parts of a dimension after its own base: a line, a text and, from
    // version 420 on, the SXF mode, two more lines and four points. They take
    // no index and are no records of their own.
    void dimension_parts() {
        skip(jww_base_size + line_body, "the line of a dimension record");
        need(jww_base_size + text_body, "the text of a dimension record");
        text("the font of a dimension record's text", "the string of a dimension record's text");
        skip(2, "the SXF mode of a dimension record");
        skip(jww_base_size + line_body, "an SXF line of a dimension record");
        skip(jww_base_size + line_body, "an SXF line of a dimension record");
        for (int i = 0; i < 4; ++i) {
            need(jww_base_size + point_body, "a point of a dimension record");
            point("a point of a dimension record");
        }
    }

    void read_definition_list() {
        const std::uint32_t n = count("the block-definition count");
        for (std::uint32_t i = 0; i < n; ++i) {
            element_class(ListKind::definitions);
            need(jww_base_size + definition_body, record_names[static_cast<std::size_t>(ClassId::list)]);
            JwwBlockDefinition block;
            block.record = begin_record(JwwKind::block_definition, false);
            at_ += jww_base_size;
            block.number = u32();
            at_ += 8;  // referenced, time
            string("the name of a block definition");
            end_record(block.record);
            block.first_entity = out_.records.size();
            read_entity_list(true);
            block.entities = out_.records.size() - block.first_entity;
            out_.blocks.push_back(block);
        }
    }

    void read_image_list() {
        need(4, "the image count");
        const std::uint32_t n = u32();
        for (std::uint32_t i = 0; i < n; ++i) {
            JwwImage image;
            image.start = static_cast<std::int64_t>(at_);
            string("the name of an image");
            need(4, "the size of an image");
            image.size = u32();
            image.data = static_cast<std::int64_t>(at_);
            skip(image.size, "an image");
            out_.images.push_back(image);
        }
    }

    struct Declared {
        std::uint64_t index;
        ClassId id;
    };

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool keep_;
    JwwReading& out_;
    std::vector<Declared> declared_;
    std::uint64_t next_index_ = 1;
};

}  // namespace

const char* jww_kind_name(JwwKind kind) {
    switch (kind) {
        case JwwKind::line: return "line";
        case JwwKind::arc: return "arc";
        case JwwKind::point: return "point";
        case JwwKind::text: return "text";
        case JwwKind::settings_text: return "settings text";
        case JwwKind::solid: return "solid";
        case JwwKind::dimension: return "dimension";
        case JwwKind::block_insert: return "block insert";
        case JwwKind::block_definition: return "block definition";
    }
    return "record";
}

bool has_jww_signature(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= jww_signature.size() &&
           std::memcmp(bytes.data(), jww_signature.data(), jww_signature.size()) == 0;
}

JwwReading read_jww(std::span<const std::uint8_t> bytes, JwwShapes shapes) {
    JwwReading reading;
    Reader(bytes, shapes, reading).read();
    return reading;
}

}  // namespace jw
