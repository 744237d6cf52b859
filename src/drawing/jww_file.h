// A Jw_cad for Windows drawing (.jww) read strictly, from its first byte to
// its last, out of bytes the caller holds (usually the mapped file).
//
// The file is a header with no length field, then one MFC object stream: the
// entity list, the block-definition list (each definition holding an entity
// list of its own) and, from version 700 on, the image list. Nothing in the
// stream gives a record's length, so every field is read in order; any layout
// error throws the following tags out of step at once, and a parse that ends
// exactly at the last byte, with consistent tags all along, is the check that
// the file is what this reader thinks it is.
//
// Every record begins with the same base: curve attribute (4 bytes), pen
// style (1), pen colour (a 2-byte little-endian word at the record's start
// + 5), pen width, layer, layer group and flags (2 each). Positions are
// 0-based offsets into the bytes. Only versions 600 and 700 are read; any
// other version, and every other departure from the layout, raises a
// JwwRefusal that says what was found and at which byte, before anything is
// written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace jw {

// Why a drawing is not converted: `message` says what and where, as in
// `unknown class "CDataXyz" at byte 18342`.
struct JwwRefusal {
    std::string message;
};

enum class JwwKind : std::uint8_t {
    line,              // CDataSen
    arc,               // CDataEnko: arcs, circles and ellipses
    point,             // CDataTen
    text,              // CDataMoji
    settings_text,     // a CDataMoji of colour 9, style 9 at (0, -1000): the settings Jw_cad hides in a drawing
    solid,             // CDataSolid
    dimension,         // CDataSunpou, with its line, text and SXF parts inside
    block_insert,      // CDataBlock
    block_definition,  // CDataList
};
inline constexpr std::size_t jww_kind_count = 9;

// "line", "arc", ..., "block definition".
const char* jww_kind_name(JwwKind kind);

inline constexpr std::int64_t jww_colour_offset = 5;  // of the colour word in a record's base
inline constexpr int jww_colour_width = 2;
inline constexpr std::int64_t jww_base_size = 15;

// 16 bytes: a drawing of 10^6 records holds 16 MB of them.
struct JwwRecord {
    std::int64_t start = 0;  // the record's base (its object tag lies before it)
    // Its own fields: for a dimension all its parts, for a block definition
    // up to the end of its name, before the entities it holds.
    std::uint32_t length = 0;
    std::uint16_t colour = 0;
    JwwKind kind = JwwKind::line;
    bool in_block = false;  // one of the entities of a block definition

    std::int64_t end() const { return start + length; }
    std::int64_t colour_position() const { return start + jww_colour_offset; }
};

// The shapes of records, in the record's own coordinates (paper millimetres,
// y upwards); `record` indexes JwwReading::records.
// `pen_style` is the line type (1 to 9, 11 to 19 random and double lines,
// 30 to 62 SXF types) or, for a point, 100 for a marker.
struct JwwLine {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    std::uint8_t pen_style = 0;
    std::size_t record = 0;
};
struct JwwArc {
    double cx = 0, cy = 0, radius = 0;
    double start = 0, sweep = 0, tilt = 0;  // radians, as stored
    double flatness = 1;                    // minor over major axis
    bool full_circle = false;
    std::uint8_t pen_style = 0;
    std::size_t record = 0;
};
struct JwwPoint {
    double x = 0, y = 0;
    std::uint8_t pen_style = 0;
    std::size_t record = 0;
};
struct JwwText {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // start and end of its base line
    std::size_t record = 0;
};
struct JwwSolid {
    std::array<double, 8> corners{};  // x, y of four corners
    std::size_t record = 0;
};
struct JwwInsert {
    double x = 0, y = 0, scale_x = 1, scale_y = 1, rotation = 0;
    std::uint32_t definition = 0;  // the number of the block definition it shows
    std::size_t record = 0;
};

struct JwwBlockDefinition {
    std::uint32_t number = 0;
    std::size_t record = 0;         // the definition's own record
    std::size_t first_entity = 0;   // its entities: records first_entity .. first_entity + entities - 1
    std::size_t entities = 0;
};

// A pen of the header: its colour as the Windows COLORREF it is stored as
// (red in the low byte, then green, then blue) and its width.
struct JwwPen {
    std::uint32_t rgb = 0;
    std::uint32_t width = 0;
};

inline constexpr std::uint16_t jww_first_sxf_colour = 100;
inline constexpr std::uint16_t jww_last_sxf_colour = 356;

struct JwwHeader {
    std::uint32_t version = 0;
    std::int64_t size = 0;                 // where the object stream begins
    std::array<JwwPen, 10> screen_pens{};  // pen colours 0 (the background) to 9
    std::array<JwwPen, 257> sxf_pens{};    // SXF colours 100 to 356
};

struct JwwImage {
    std::int64_t start = 0;  // its name
    std::int64_t data = 0;   // its compressed bytes
    std::uint32_t size = 0;
};

// Whether the shapes are kept: a conversion needs the records alone, a
// picture their shapes too.
enum class JwwShapes : bool { skip, keep };

struct JwwReading {
    JwwHeader header;
    std::int64_t size = 0;            // of the whole file
    std::vector<JwwRecord> records;   // in file order: the entity list, then each definition and its entities
    std::size_t entities = 0;         // the records of the entity list
    std::vector<JwwBlockDefinition> blocks;
    std::vector<JwwImage> images;
    // Kept only with JwwShapes::keep.
    std::vector<JwwLine> lines;
    std::vector<JwwArc> arcs;
    std::vector<JwwPoint> points;
    std::vector<JwwText> texts;  // settings texts excluded
    std::vector<JwwSolid> solids;
    std::vector<JwwInsert> inserts;
};

// True when the bytes begin with the signature "JwwData.".
bool has_jww_signature(std::span<const std::uint8_t> bytes);

// Reads the whole drawing; raises JwwRefusal at the first thing that is not
// as a drawing of version 600 or 700 must be, and when anything is left after
// its last list.
JwwReading read_jww(std::span<const std::uint8_t> bytes, JwwShapes shapes = JwwShapes::skip);

}  // namespace jw
