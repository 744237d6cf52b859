/*
 * Works out which colour fields of a drawing change, writes them into its bytes and proves the
 * result by reading those bytes again. The plan visits records in the reading's order and adds at
 * most one field for each, and the check relies on that order to match fields to records in a
 * single pass. One reading must therefore serve both planning and checking. Refusals leave as
 * JwwRefusal, before any byte is touched when the table is bad, and after writing when the bytes
 * read back differently.
 */
#include "drawing/jww_plan.h"

#include <string>

namespace jw {

namespace {

constexpr std::uint16_t any_colour = 10;

std::string record_at(const JwwRecord& r) {
    return std::string(jww_kind_name(r.kind)) + " record at byte " + std::to_string(r.start);
}

// Never returns, so the checks below need no else branch. rewrite_jww catches the JwwRefusal
// thrown here and puts the original colours back.
[[noreturn]] void mismatch(std::string message) { throw JwwRefusal{"after writing, " + std::move(message)}; }

}  // namespace

bool is_jww_table_colour(unsigned colour) {
    return (colour >= 1 && colour <= 9) || (colour >= jww_first_sxf_colour && colour <= jww_last_sxf_colour);
}

JwwColourTable::JwwColourTable() {
    for (std::size_t c = 0; c < target.size(); ++c) target[c] = static_cast<std::uint16_t>(c);
}

bool jww_kind_converted(JwwKind kind, JwwPlanOptions options) {
    switch (kind) {
        case JwwKind::line:
        case JwwKind::arc:
        case JwwKind::point: return true;
        case JwwKind::text: return options.texts;
        case JwwKind::solid: return options.solids;
        default: return false;
    }
}

// An entry that maps to itself passes whatever its number, so 0 and 10 may stand in the table
// unchanged, while 1 to 10 or 0 to 1 is refused.
JwwPlan plan_jww(const JwwReading& reading, const JwwColourTable& table, JwwPlanOptions options) {
    for (std::size_t c = 0; c < table.target.size(); ++c)
        if (table.target[c] != c && (!is_jww_table_colour(static_cast<unsigned>(c)) || !is_jww_table_colour(table.target[c])))
            throw JwwRefusal{"the colour table maps " + std::to_string(c) + " to " + std::to_string(table.target[c])};

    // Which kinds change, looked up per record by its kind's number.
    std::array<bool, jww_kind_count> converted{};
    // The cast needs the enumerators of JwwKind to run from 0 to jww_kind_count - 1 without gaps.
    for (std::size_t k = 0; k < jww_kind_count; ++k) converted[k] = jww_kind_converted(static_cast<JwwKind>(k), options);

    JwwPlan plan;
    for (const JwwRecord& r : reading.records) {
        const auto kind = static_cast<std::size_t>(r.kind);
        if (!converted[kind]) {
            ++plan.left_alone[kind];
            continue;
        }
        // A colour past the table's end, such as 400, would index outside the array. Such a
        // record, like one whose colour maps to itself, is counted neither as changed nor as left
        // alone.
        if (r.colour >= table.target.size()) continue;
        const std::uint16_t target = table.target[r.colour];
        if (target == r.colour) continue;
        // Not reachable through a table of table colours; kept so that no
        // solid ever changes its length.
        if (r.kind == JwwKind::solid && (r.colour == any_colour || target == any_colour)) continue;
        // Both values count: 2 to 300 must set the high byte, and 300 to 2 must clear it, but 2 to
        // 100 needs the low byte only.
        const std::uint8_t width = (r.colour > 0xFF || target > 0xFF) ? 2 : 1;
        plan.fields.push_back({r.colour_position(), width, r.colour, target});
        ++plan.changed[kind];
    }
    return plan;
}

void apply_jww_plan(std::span<std::uint8_t> bytes, const JwwPlan& plan) {
    for (const JwwField& f : plan.fields) {
        const auto at = static_cast<std::size_t>(f.position);
        // The cast keeps the low byte: 300 (0x012C) puts 0x2C here and 0x01 in the next byte.
        bytes[at] = static_cast<std::uint8_t>(f.target);
        if (f.width == 2) bytes[at + 1] = static_cast<std::uint8_t>(f.target >> 8);
    }
}

std::int64_t JwwCensus::count(JwwKind kind, unsigned colour) const {
    return counts[static_cast<std::size_t>(kind)][colour < jww_other_colour ? colour : jww_other_colour];
}

std::int64_t JwwCensus::records(JwwKind kind) const {
    std::int64_t n = 0;
    for (std::int64_t c : counts[static_cast<std::size_t>(kind)]) n += c;
    return n;
}

JwwCensus census_jww(const JwwReading& reading) {
    JwwCensus census;
    for (const JwwRecord& r : reading.records)
        ++census.counts[static_cast<std::size_t>(r.kind)][r.colour < jww_other_colour ? r.colour : jww_other_colour];
    return census;
}

void check_jww_written(std::span<const std::uint8_t> written, const JwwReading& reading, const JwwPlan& plan) {
    JwwReading again;
    try {
        again = read_jww(written);
    } catch (JwwRefusal& refusal) {
        mismatch("the drawing no longer reads: " + refusal.message);
    }
    if (again.size != reading.size) mismatch("the drawing has " + std::to_string(again.size) + " bytes");
    for (std::size_t i = 0; i < reading.header.screen_pens.size(); ++i)
        if (again.header.screen_pens[i].rgb != reading.header.screen_pens[i].rgb ||
            again.header.screen_pens[i].width != reading.header.screen_pens[i].width)
            mismatch("screen pen " + std::to_string(i) + " has changed");
    // Must come before the loop, which uses one index for both record lists.
    if (again.records.size() != reading.records.size())
        mismatch("the drawing holds " + std::to_string(again.records.size()) + " records, not " +
                 std::to_string(reading.records.size()));
    auto field = plan.fields.begin();
    for (std::size_t i = 0; i < reading.records.size(); ++i) {
        const JwwRecord& before = reading.records[i];
        const JwwRecord& after = again.records[i];
        if (after.start != before.start || after.length != before.length || after.kind != before.kind ||
            after.in_block != before.in_block)
            mismatch("the " + record_at(before) + " reads as a " + record_at(after));
        std::uint16_t expected = before.colour;
        // The cursor moves only on a match, so a record without a planned field must keep its old
        // colour.
        if (field != plan.fields.end() && field->position == before.colour_position()) {
            if (field->original != before.colour)
                mismatch("the plan for the " + record_at(before) + " is not from this reading");
            expected = field->target;
            ++field;
        }
        if (after.colour != expected)
            mismatch("the " + record_at(before) + " has colour " + std::to_string(after.colour) + ", not " +
                     std::to_string(expected));
    }
    // A field that matched no record, or stood out of order, stops the cursor and is found here.
    if (field != plan.fields.end())
        mismatch("the plan writes byte " + std::to_string(field->position) + ", the colour of no record");
}

}  // namespace jw
