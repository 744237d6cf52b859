// What a conversion of a .jww drawing changes, worked out from its reading
// before a byte is written: the pen-colour fields that take a new value, in
// file order; the census of its records by kind and colour; and the check
// that the written bytes read back as planned.
//
// Converted always: lines, arcs and points, those of block definitions
// included. Texts only when asked, and never the hidden settings texts.
// Solids only when asked, and never to or from colour 10, whose records carry
// their own RGB after the corners: changing it would change their length.
// Dimensions, block inserts and block definitions keep their colours, as do
// all the other fields of every record (style, width, layer, group, flags).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "drawing/jww_file.h"

namespace jw {

// The colours a table may name, as source or as target: the pen colours 1
// to 9 and the SXF colours 100 to 356. 0 (the background) and 10 (a solid's
// own RGB) are never one.
bool is_jww_table_colour(unsigned colour);

// target[c] is the new colour of colour c; identity by default. Colours
// above 356 are never in a table.
struct JwwColourTable {
    std::array<std::uint16_t, jww_last_sxf_colour + 1> target;
    JwwColourTable();
};

struct JwwPlanOptions {
    bool texts = false;
    bool solids = false;
};

// True when a conversion with these options may change the colours of records of this kind.
bool jww_kind_converted(JwwKind kind, JwwPlanOptions options);

// One pen-colour field to write: its new value, little-endian from
// `position`. The width is 2 where either value is over 255, else 1: the
// high byte, 0 before and after, is not written.
struct JwwField {
    std::int64_t position = 0;
    std::uint8_t width = 1;
    std::uint16_t original = 0;
    std::uint16_t target = 0;
};

struct JwwPlan {
    std::vector<JwwField> fields;                         // in file order
    std::array<std::int64_t, jww_kind_count> changed{};   // fields, by kind of record
    std::array<std::int64_t, jww_kind_count> left_alone{};  // records of the kinds these options leave
};

// Raises JwwRefusal when the table maps a colour that is no table colour or
// maps to one (to 0 or 10, say).
JwwPlan plan_jww(const JwwReading& reading, const JwwColourTable& table, JwwPlanOptions options);

// Writes every field of the plan into the bytes.
void apply_jww_plan(std::span<std::uint8_t> bytes, const JwwPlan& plan);

// The records by kind and pen colour; colours 0 to 356 each have a count,
// every other value shares jww_other_colour.
inline constexpr std::size_t jww_other_colour = jww_last_sxf_colour + 1;
struct JwwCensus {
    std::array<std::array<std::int64_t, jww_other_colour + 1>, jww_kind_count> counts{};

    std::int64_t count(JwwKind kind, unsigned colour) const;
    std::int64_t records(JwwKind kind) const;
};

JwwCensus census_jww(const JwwReading& reading);

// Reads the written bytes again and compares them with the reading they were
// planned from: the same header pens, the same records of the same kinds at
// the same positions and with the same extents, each colour the plan's
// target where the plan writes it and its old value everywhere else. Raises
// JwwRefusal at the first difference (or at whatever the reading refuses).
void check_jww_written(std::span<const std::uint8_t> written, const JwwReading& reading, const JwwPlan& plan);

}  // namespace jw
