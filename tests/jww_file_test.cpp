// The .jww reading, the plan of a conversion and its check: real drawings
// read to their last byte and converted in memory byte for byte as the table
// says; the drawings of tools/make_jww read back record for record as the
// writer lists them; damaged drawings refused with what and where.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drawing/jww_file.h"
#include "drawing/jww_plan.h"
#include "support/drawing_records.h"

namespace jw {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;

// ---- helpers

std::string refusal_of(const Bytes& bytes) {
    // Turns the outcome of a read into one string, so a test can compare it with EXPECT_EQ. A
    // clean read gives "(read)", which equals none of the expected messages. An exception of
    // another type is not caught here and fails the test by itself.
    try {
        read_jww(bytes);
    } catch (const JwwRefusal& refusal) {
        return refusal.message;
    }
    return "(read)";
}

// Writes the low byte first, so 420 (0x01A4) becomes A4 01. There is no bounds check: at + 1 must
// lie inside the buffer.
void put_u16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// The low byte comes first and the shift binds tighter than the |, so the bytes 01 80 give 0x8001.
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

// The offset of the first `what` at or after `from`.
std::size_t find_bytes(const Bytes& b, std::string_view what, std::size_t from = 0) {
    // The length is added on the left instead of being subtracted from b.size(), which is unsigned
    // and would wrap when the buffer is shorter than `what`.
    for (std::size_t i = from; i + what.size() <= b.size(); ++i)
        if (std::memcmp(b.data() + i, what.data(), what.size()) == 0) return i;
    // A miss marks the test as failed but does not stop it. The 0 returned afterwards is a
    // placeholder, not a place where the text was found.
    ADD_FAILURE() << "no " << what;
    return 0;
}

// A table that moves several colours, SXF colours over 255 among them.
JwwColourTable moving_table() {
    JwwColourTable table;
    // The targets are sources too (1 to 3 and 3 to 1, 6 to 356 and 356 to 101), so a conversion
    // that looked a colour up twice would show: a record of colour 1 must end as 3, not go back to
    // 1. The entries above 255 make changes that need both bytes of the colour word.
    const std::pair<int, int> entries[] = {{1, 3}, {2, 5}, {3, 1}, {5, 2}, {6, 356}, {9, 4}, {300, 8}, {356, 101}};
    for (auto [from, to] : entries) table.target[static_cast<std::size_t>(from)] = static_cast<std::uint16_t>(to);
    return table;
}

// The colour a record must have after the table, worked out here on its own.
std::uint16_t expected_colour(const JwwRecord& r, const JwwColourTable& table, JwwPlanOptions options) {
    // Lines, arcs and points convert whatever the options are; texts and solids need their option,
    // and a solid of colour 10 is left out even then, since it carries its own RGB. Dimensions,
    // inserts, block definitions and settings texts fall through and keep their colour. The size
    // test keeps a colour beyond the table from indexing past its end.
    const bool converted = r.kind == JwwKind::line || r.kind == JwwKind::arc || r.kind == JwwKind::point ||
                           (r.kind == JwwKind::text && options.texts) ||
                           (r.kind == JwwKind::solid && options.solids && r.colour != 10);
    return converted && r.colour < table.target.size() ? table.target[r.colour] : r.colour;
}

// Plans, applies the plan to a copy and checks the copy against the bytes
// worked out independently: each record's colour word as expected_colour
// says, every other byte as it was. Returns the plan.
JwwPlan convert_and_compare(const Bytes& original, const JwwColourTable& table, JwwPlanOptions options) {
    const JwwReading reading = read_jww(original);
    const JwwPlan plan = plan_jww(reading, table, options);
    Bytes converted = original;
    apply_jww_plan(converted, plan);

    // Built from the original and not from the converted copy, so a byte the plan touched by
    // mistake shows up as a difference.
    Bytes expected = original;
    std::size_t changes = 0;
    for (const JwwRecord& r : reading.records) {
        const std::uint16_t colour = expected_colour(r, table, options);
        // A colour that maps to itself is not counted, so the size check below also demands that
        // the plan holds no field that changes nothing.
        if (colour == r.colour) continue;
        EXPECT_NE(r.kind, JwwKind::settings_text);
        put_u16(expected, static_cast<std::size_t>(r.colour_position()), colour);
        ++changes;
    }
    EXPECT_EQ(plan.fields.size(), changes);
    EXPECT_EQ(converted.size(), original.size());
    const std::vector<std::size_t> differing = testing::differing_offsets(converted, expected);
    EXPECT_TRUE(differing.empty()) << differing.size() << " bytes differ from the expected, the first at "
                                   << (differing.empty() ? 0 : differing[0]);
    // One byte is enough while both colours fit in it: 2 to 5 has width 1. 6 to 356 needs the high
    // byte set, and 300 (0x012C) to 8 needs it cleared, so both have width 2.
    for (const JwwField& f : plan.fields) EXPECT_EQ(f.width, f.original > 255 || f.target > 255 ? 2 : 1);
    EXPECT_NO_THROW(check_jww_written(converted, reading, plan));
    return plan;
}

// ---- the real drawings

fs::path samples_directory() { return fs::path(JWCOLOR_SOURCE_DIR) / ".." / "shared" / "jww-samples"; }

// What a drawing must yield when read. The record total is entities + blocks + block_entities: 11
// + 1 + 2 = 14 for the two-circles drawing, which is also the sum of its colour counts, 8 + 6.
struct Sample {
    const char* file;
    std::uint32_t version;
    std::int64_t bytes;
    // Records of the main list alone; block_entities sums those inside all the definitions of the
    // drawing.
    std::size_t entities;
    std::size_t blocks;
    std::size_t block_entities;
    // Colours stand in ascending order, because the test builds its string from a std::map and
    // compares the two as text.
    const char* colours;  // "value:count ..." over every record
};

// Tests pick drawings by position: 0 for its texts, 6 for its block and settings texts, 16 for its
// pens. A new row belongs at the end, or those indices must move with it.
const Sample samples[] = {
    {"Test1.jww", 600, 99610, 1686, 0, 0, "1:28 2:1642 5:16"},
    {"Test2.jww", 600, 19539, 71, 0, 0, "1:30 2:33 3:8"},
    {"Test3.jww", 600, 27624, 199, 0, 0, "1:96 2:84 5:15 6:4"},
    {"Test4.jww", 600, 21097, 112, 0, 0, "1:43 2:67 5:2"},
    {"Test5.jww", 600, 21848, 89, 0, 0, "1:25 2:46 4:16 5:2"},
    {"Test6.jww", 600, 127651, 1962, 0, 0, "1:1625 2:204 3:16 4:4 5:94 6:19"},
    {"block_regressions-2-circles-blocks.jww", 700, 18045, 11, 1, 2, "2:8 9:6"},
    {"block_regressions-2blocks.jww", 700, 18071, 8, 2, 4, "2:8 9:6"},
    {"block_regressions-3blocks.jww", 700, 18029, 7, 1, 6, "2:8 9:6"},
    {"block_regressions-non_block.jww", 700, 17858, 12, 0, 0, "2:6 9:6"},
    {"block_regressions-out1_in2.jww", 700, 17809, 8, 1, 2, "2:5 9:6"},
    {"block_regressions-sqr-circle-blocks.jww", 700, 18047, 8, 1, 5, "2:8 9:6"},
    {"サンプル.jww", 600, 51336, 695, 0, 0, "1:151 2:259 3:263 5:22"},
    {"敷地図.jww", 600, 14939, 9, 0, 0, "2:9"},
    {"木造平面例.jww", 600, 53814, 780, 0, 0, "1:176 2:571 3:3 4:30"},
    {"Ａマンション25d.jww", 600, 128135, 2232, 0, 0, "2:2144 5:82 6:6"},
    {"Ａマンション平面例.jww", 600, 112788, 1754, 0, 0, "1:295 2:1380 10:79"},
};

class JwwSamples : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so a checkout without the drawings reports
    // these tests as skipped instead of failed.
    void SetUp() override {
        if (!fs::is_directory(samples_directory()))
            GTEST_SKIP() << "the real drawings are not here: " << samples_directory() << " is absent";
    }
    static Bytes bytes_of(const Sample& s) { return testing::read_file_bytes((samples_directory() / s.file).string()); }
};

TEST_F(JwwSamples, EachIsReadToItsLastByteWithTheRecordsItHolds) {
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        const Bytes bytes = bytes_of(s);
        // Comes first, so that a changed sample is reported as such and not as a reading error.
        // Being an ASSERT, it ends the whole test, and the drawings after this one are not looked
        // at.
        ASSERT_EQ(static_cast<std::int64_t>(bytes.size()), s.bytes);
        JwwReading r;
        // The shapes are kept because the counts at the end of the loop compare the shape lists
        // with the records. The second read in refusal_of happens only on failure, to put the
        // reason in the report.
        ASSERT_NO_THROW(r = read_jww(bytes, JwwShapes::keep)) << refusal_of(bytes);
        EXPECT_EQ(r.header.version, s.version);
        EXPECT_EQ(r.size, s.bytes);
        EXPECT_EQ(r.entities, s.entities);
        ASSERT_EQ(r.blocks.size(), s.blocks);
        std::size_t in_blocks = 0;
        for (const JwwBlockDefinition& b : r.blocks) in_blocks += b.entities;
        EXPECT_EQ(in_blocks, s.block_entities);
        EXPECT_EQ(r.records.size(), s.entities + s.blocks + s.block_entities);

        std::map<unsigned, int> colours;
        std::size_t settings = 0, lines = 0, arcs = 0, points = 0;
        for (const JwwRecord& rec : r.records) {
            ++colours[rec.colour];
            // The loop variable is a reference, so its address gives the record's index. Records
            // of the main list come first; from index r.entities on, everything but a definition
            // itself must be marked as in a block. With 11 entities, 1 block and 2 block entities,
            // indices 0 to 10 are outside and two of the last three are inside.
            EXPECT_EQ(rec.in_block, &rec - r.records.data() >= static_cast<std::ptrdiff_t>(r.entities) &&
                                        rec.kind != JwwKind::block_definition);
            // Each comparison adds 0 or 1. The tallies run over records inside blocks as well, so
            // the shape lists must hold those too.
            settings += rec.kind == JwwKind::settings_text;
            lines += rec.kind == JwwKind::line;
            arcs += rec.kind == JwwKind::arc;
            points += rec.kind == JwwKind::point;
        }
        std::string seen;
        for (auto [colour, n] : colours) seen += (seen.empty() ? "" : " ") + std::to_string(colour) + ":" + std::to_string(n);
        EXPECT_EQ(seen, s.colours);
        // Recent Jw_cad hides six settings texts in a drawing; the older ones have none.
        EXPECT_EQ(settings, s.version == 700 ? 6U : 0U);
        EXPECT_EQ(r.lines.size(), lines);
        EXPECT_EQ(r.arcs.size(), arcs);
        EXPECT_EQ(r.points.size(), points);
    }
}

TEST_F(JwwSamples, TheScreenPensAreThoseOfTheHeader) {
    // Ａマンション平面例 on a white background: 1 cyan, 2 black, 3 green, 4
    // yellow, 5 magenta, 6 blue, 7 teal, 8 red, 9 grey, as COLORREF values.
    const JwwReading r = read_jww(bytes_of(samples[16]));
    // A COLORREF keeps red in its low byte and blue in its third: 0x8000FF for pen 8 is red FF,
    // green 00, blue 80, and 0xFF0000 for pen 6 is pure blue.
    const std::uint32_t expected[10] = {0xFFFFFF, 0xC0C000, 0x000000, 0x00C000, 0x00C0C0,
                                        0xC000C0, 0xFF0000, 0x808000, 0x8000FF, 0xC0C0C0};
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(r.header.screen_pens[i].rgb, expected[i]) << "pen " << i;
}

TEST_F(JwwSamples, ATableChangesExactlyTheColourFieldsItShould) {
    const JwwColourTable table = moving_table();
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        const Bytes bytes = bytes_of(s);
        // The first value is the texts option and the second the solids option; the four entries
        // cover each combination of the two.
        for (const JwwPlanOptions options : {JwwPlanOptions{}, JwwPlanOptions{true, false},
                                             JwwPlanOptions{false, true}, JwwPlanOptions{true, true}}) {
            SCOPED_TRACE(std::string("texts ") + (options.texts ? "on" : "off") + ", solids " +
                         (options.solids ? "on" : "off"));
            const JwwPlan plan = convert_and_compare(bytes, table, options);
            // Keeps the comparison from passing on nothing: the drawings hold colours the table
            // moves, so an empty plan would mean the conversion did no work.
            EXPECT_GT(plan.fields.size(), 0U);
            EXPECT_EQ(plan.changed[static_cast<std::size_t>(JwwKind::settings_text)], 0);
            EXPECT_EQ(plan.changed[static_cast<std::size_t>(JwwKind::block_insert)], 0);
            EXPECT_EQ(plan.changed[static_cast<std::size_t>(JwwKind::block_definition)], 0);
            // The only solids seen are of colour 10: they never change.
            EXPECT_EQ(plan.changed[static_cast<std::size_t>(JwwKind::solid)], 0);
            if (!options.texts) {
                EXPECT_EQ(plan.changed[static_cast<std::size_t>(JwwKind::text)], 0);
            }
        }
    }
}

TEST_F(JwwSamples, TheirTextsChangeWithTheTextsOption) {
    // Test1 holds 36 texts, none a settings text; the block drawings hold
    // only settings texts besides their lines and arcs.
    const JwwColourTable table = moving_table();
    // The same drawing is planned without and with the texts option; the 36 texts must move from
    // left_alone to the texts that may change.
    const JwwPlan plain = plan_jww(read_jww(bytes_of(samples[0])), table, {});
    const JwwPlan texts = plan_jww(read_jww(bytes_of(samples[0])), table, {true, false});
    EXPECT_GT(texts.changed[static_cast<std::size_t>(JwwKind::text)], 0);
    EXPECT_EQ(plain.changed[static_cast<std::size_t>(JwwKind::text)], 0);
    EXPECT_EQ(plain.left_alone[static_cast<std::size_t>(JwwKind::text)], 36);
    const JwwPlan blocks = plan_jww(read_jww(bytes_of(samples[6])), table, {true, true});
    EXPECT_EQ(blocks.left_alone[static_cast<std::size_t>(JwwKind::settings_text)], 6);
    EXPECT_EQ(blocks.changed[static_cast<std::size_t>(JwwKind::text)], 0);
    // The block drawings' symbols change with the rest: colour 2 is in the table.
    std::int64_t changed_in_blocks = 0;
    const JwwReading reading = read_jww(bytes_of(samples[6]));
    // A planned field is matched to its record by the byte position of the colour word, which no
    // two records share. This drawing has two block entities, both to be recoloured, hence the 2
    // below.
    for (const JwwField& f : blocks.fields)
        for (const JwwRecord& r : reading.records) changed_in_blocks += r.in_block && r.colour_position() == f.position;
    EXPECT_EQ(changed_in_blocks, 2);
}

TEST_F(JwwSamples, EveryDamageIsRefusedSayingWhatAndWhere) {
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.file);
        const Bytes bytes = bytes_of(s);
        const JwwReading reading = read_jww(bytes);
        for (int k = 0; k < 200; ++k) {
            // Multiplying before dividing spreads the cuts evenly over the file: 19539 bytes and k
            // = 1 give 97. k = 0 gives an empty file, and since k stays below 200 the whole file
            // is never tried.
            const std::size_t cut = bytes.size() * static_cast<std::size_t>(k) / 200;
            const std::string message = refusal_of(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut)));
            // The signature takes 8 bytes, so a shorter file cannot hold it and fails there. From
            // 8 bytes on, the refusal must name the length the file was cut to.
            if (cut < 8)
                EXPECT_EQ(message, "no \"JwwData.\" signature at byte 0");
            else
                EXPECT_NE(message.find("runs past the end of the file (" + std::to_string(cut) + " bytes)"),
                          std::string::npos) << "cut at " << cut << ": " << message;
        }
        Bytes longer = bytes;
        longer.push_back(0);
        // The reported position is the old size, which is the offset of the first surplus byte.
        EXPECT_EQ(refusal_of(longer), "1 byte after the end of the drawing at byte " + std::to_string(bytes.size()));

        Bytes version = bytes;
        // 420 is 0x01A4, so A4 goes to byte 8 and 01 to byte 9; these are the low two bytes of the
        // version.
        version[8] = 420 & 0xFF, version[9] = 420 >> 8;
        EXPECT_EQ(refusal_of(version), "version 420 at byte 8 is not converted (600 and 700 are)");

        Bytes spoilt = bytes;
        // The search starts after the header, so that the same letters in a header string could
        // not be taken for the class declaration.
        const std::size_t name = find_bytes(spoilt, "CDataSen", static_cast<std::size_t>(reading.header.size));
        // The last of the eight letters is spoilt, so the name keeps its length and the reader
        // still gets to compare it. The declaration has three 16-bit words before the name (the
        // tag FFFF, the schema and the name's length), hence name - 6 for its position.
        spoilt[name + 7] = 'X';
        EXPECT_EQ(refusal_of(spoilt), "unknown class \"CDataSeX\" at byte " + std::to_string(name - 6));

        // The first record named by a known-class tag, its class bit cleared.
        for (const JwwRecord& r : reading.records) {
            // For a record whose class is already known, the two bytes before its start are its
            // tag. For a record that declares its class they are the last two letters of the class
            // name; those are ASCII, so the high bit is clear and the test below passes them over.
            const auto tag_at = static_cast<std::size_t>(r.start) - 2;
            const std::uint16_t tag = u16_at(bytes, tag_at);
            if (!(tag & 0x8000) || tag == 0xFFFF) continue;
            Bytes referring = bytes;
            // The high bit marks a class index. Without it the same number refers to an object
            // already read, which the reader does not accept in a drawing.
            put_u16(referring, tag_at, tag & 0x7FFF);
            // Room for "0x", four digits and the terminating zero, 7 of the 8 bytes.
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%04X", tag & 0x7FFF);
            EXPECT_EQ(refusal_of(referring), std::string("object back-reference ") + hex + " at byte " +
                                                 std::to_string(tag_at));
            break;
        }
    }
}

// ---- the drawings of tools/make_jww

struct ManifestRecord {
    // The fields stand in the column order of the manifest, which make() extracts one after the
    // other.
    std::string kind;
    bool in_block = false;
    // Where the tag begins, while start is where the record's own data begins after it. The
    // distance is 2 bytes for a short tag, 6 for a big one, and 6 plus the name's length for a
    // class declaration.
    std::size_t tag = 0;
    std::int64_t start = 0;
    std::uint16_t colour = 0;
};

const char* manifest_kind(JwwKind kind) {
    // Indexed by the enum value, so the order must follow JwwKind. A kind added without a name
    // here would leave a null pointer at the end of the array.
    static const char* const names[jww_kind_count] = {"line",  "arc",       "point",        "text",           "settings_text",
                                                      "solid", "dimension", "block_insert", "block_definition"};
    return names[static_cast<std::size_t>(kind)];
}

// Both halves come from the same run of the tool, so the records are a list made without the
// reader under test.
struct Fixture {
    Bytes bytes;
    std::vector<ManifestRecord> records;
};

class JwwFixtures : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the string must be writable and must end in
        // them. The finished name is copied to dir_ only after the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "jww_file.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Writes to the same two file names on each call, but loads both files before returning, so a
    // test can hold several fixtures at once. The arguments are taken by value because the output
    // options are appended to them.
    Fixture make(std::vector<std::string> args) {
        const std::string path = (dir_ / "d.jww").string(), manifest = (dir_ / "d.txt").string();
        args.insert(args.end(), {"-o", path, "--manifest", manifest});
        Fixture f;
        EXPECT_EQ(testing::run_tool(JWCOLOR_TOOLS_DIR, "make_jww", args), 0) << "make_jww failed";
        f.bytes = testing::read_file_bytes(path);
        std::ifstream in(manifest);
        // Ends at the first extraction that fails, at the end of the file or at a malformed line.
        // A line lost that way shows when a test compares the number of records. in_block must be
        // written as 0 or 1, as the stream reads bools as numbers.
        for (ManifestRecord r; in >> r.kind >> r.in_block >> r.tag >> r.start >> r.colour;) f.records.push_back(r);
        return f;
    }

    fs::path dir_;
};

struct FixtureCase {
    const char* name;
    std::vector<std::string> args;
};

// Each row aims at a form the reader must tell apart: the two string encodings, escaped counts,
// big tags, a class declared late, lists without records. Options not given are left to the tool's
// defaults.
const FixtureCase fixture_cases[] = {
    {"version 600, ANSI strings", {"--version", "600", "--blocks", "2"}},
    {"version 700, UTF-16 strings, settings texts, images",
     {"--version", "700", "--blocks", "2", "--settings-texts", "6", "--images", "3"}},
    {"version 600 with UTF-16 strings", {"--version", "600", "--strings", "utf16", "--blocks", "1"}},
    {"version 700 with ANSI strings", {"--version", "700", "--strings", "ansi", "--blocks", "1"}},
    {"escaped counts and long strings, ANSI",
     {"--version", "600", "--escaped-counts", "--long-strings", "--blocks", "2"}},
    {"escaped counts and long strings, UTF-16", {"--escaped-counts", "--long-strings", "--blocks", "2", "--images", "1"}},
    {"classes first used inside a block definition",
     {"--lines", "2", "--arcs", "0", "--points", "0", "--texts", "0", "--solids", "0", "--dimensions", "0",
      "--inserts", "0", "--blocks", "2", "--block-entities", "12"}},
    {"big tags after 33,000 lines", {"--lines", "33000", "--blocks", "1", "--arcs", "4", "--points", "4"}},
    {"empty lists", {"--lines", "0", "--arcs", "0", "--points", "0", "--texts", "0", "--solids", "0",
                     "--dimensions", "0", "--inserts", "0"}},
};

TEST_F(JwwFixtures, EachReadsBackAsWrittenAndConvertsExactly) {
    for (const FixtureCase& c : fixture_cases) {
        SCOPED_TRACE(c.name);
        const Fixture f = make(c.args);
        JwwReading r;
        ASSERT_NO_THROW(r = read_jww(f.bytes)) << refusal_of(f.bytes);
        // An ASSERT, because the loop below indexes both lists with the same i.
        ASSERT_EQ(r.records.size(), f.records.size());
        for (std::size_t i = 0; i < r.records.size(); ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            // The manifest side is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(manifest_kind(r.records[i].kind), f.records[i].kind);
            EXPECT_EQ(r.records[i].in_block, f.records[i].in_block);
            EXPECT_EQ(r.records[i].start, f.records[i].start);
            EXPECT_EQ(r.records[i].colour, f.records[i].colour);
        }
        for (const JwwPlanOptions options : {JwwPlanOptions{}, JwwPlanOptions{true, true}})
            convert_and_compare(f.bytes, moving_table(), options);
    }
}

TEST_F(JwwFixtures, TheirTagsAndRecordsHaveEveryForm) {
    // Classes and objects share one numbering. With the line class as 1 and the lines as 2 to
    // 33001, the arc class gets at least 33002, too large for the 15 bits of a short tag. The tag
    // is then 7FFF followed by a 32-bit value.
    const Fixture big = make({"--lines", "33000", "--arcs", "3", "--blocks", "1"});
    // The class of the arcs is declared after 33,000 objects: the second arc on is named by a big tag.
    std::vector<std::size_t> arc_tags;
    for (const ManifestRecord& m : big.records)
        if (m.kind == "arc") arc_tags.push_back(m.tag);
    // The three tags are indexed right below, so a shorter list must stop the test here.
    ASSERT_GE(arc_tags.size(), 3U);
    EXPECT_EQ(u16_at(big.bytes, arc_tags[0]), 0xFFFF);
    EXPECT_EQ(u16_at(big.bytes, arc_tags[1]), 0x7FFF);
    EXPECT_EQ(u16_at(big.bytes, arc_tags[2]), 0x7FFF);

    const Fixture in_block = make({"--lines", "1", "--arcs", "0", "--points", "0", "--texts", "0", "--solids", "0",
                                   "--dimensions", "0", "--inserts", "0", "--blocks", "2"});
    for (const ManifestRecord& m : in_block.records)
        if (m.kind == "arc") {
            EXPECT_TRUE(m.in_block);
            // Only the first arc is looked at: the declaration stands where the class is first
            // used, and the main list was made without arcs.
            EXPECT_EQ(u16_at(in_block.bytes, m.tag), 0xFFFF) << "the arc class is first declared inside a block";
            break;
        }

    // Every third point is a marker of style 100, 20 bytes longer; solids of
    // colour 10 carry their RGB, 4 bytes longer.
    const Fixture f = make({"--points", "3", "--solids", "2", "--version", "600"});
    const JwwReading r = read_jww(f.bytes);
    std::map<std::int64_t, int> point_sizes, solid_sizes;
    for (const JwwRecord& rec : r.records) {
        // The pen style lies 4 bytes into the record. The flag is worked out for records of every
        // kind but used for points only.
        const bool marker = f.bytes[static_cast<std::size_t>(rec.start) + 4] == 100;
        // The flag is folded into the key, so size and form are checked together: a plain point
        // counts under 35, a marker under 1055. Solids do the same with colour 10, giving 79 and
        // 1083.
        if (rec.kind == JwwKind::point) ++point_sizes[marker * 1000 + rec.length];
        if (rec.kind == JwwKind::solid) ++solid_sizes[(rec.colour == 10) * 1000 + rec.length];
    }
    EXPECT_EQ(point_sizes, (std::map<std::int64_t, int>{{15 + 20, 2}, {1000 + 15 + 40, 1}}));
    EXPECT_EQ(solid_sizes, (std::map<std::int64_t, int>{{15 + 64, 1}, {1000 + 15 + 68, 1}}));
}

TEST_F(JwwFixtures, ShapesAreKeptAsWritten) {
    const Fixture f = make({"--lines", "2", "--arcs", "2", "--points", "2", "--texts", "2", "--settings-texts", "2",
                            "--solids", "1", "--inserts", "1", "--blocks", "1"});
    const JwwReading r = read_jww(f.bytes, JwwShapes::keep);
    ASSERT_EQ(r.lines.size(), 3U);  // one in the definition
    // Whole numbers and simple fractions such as 0.25 are exact in a double, so EXPECT_EQ is fine
    // for them. The full turn of the arc is not, and is compared with EXPECT_DOUBLE_EQ.
    EXPECT_EQ(r.lines[1].x1, 1.0);
    EXPECT_EQ(r.lines[1].x2, 11.0);
    EXPECT_EQ(r.lines[1].y2, 5.0);
    // A shape holds the index of its record in r.records, the way back from geometry to kind,
    // colour and position.
    EXPECT_EQ(r.records[r.lines[1].record].kind, JwwKind::line);
    ASSERT_EQ(r.arcs.size(), 3U);
    EXPECT_EQ(r.arcs[1].cx, 1.0);
    EXPECT_EQ(r.arcs[1].radius, 5.0);
    EXPECT_EQ(r.arcs[1].start, 0.5);
    EXPECT_DOUBLE_EQ(r.arcs[1].sweep, 6.283185307179586);
    EXPECT_EQ(r.arcs[1].tilt, 0.25);
    EXPECT_EQ(r.arcs[0].flatness, 0.5);
    EXPECT_TRUE(r.arcs[1].full_circle);
    EXPECT_FALSE(r.arcs[0].full_circle);
    ASSERT_EQ(r.points.size(), 3U);
    EXPECT_EQ(r.points[1].x, 1.0);
    EXPECT_EQ(r.points[1].y, -1.0);
    EXPECT_EQ(r.points[1].pen_style, 1);
    // The third point lies in the definition, after the two of the main list: the marker at every
    // third point is counted on into the block.
    EXPECT_EQ(r.points[2].pen_style, 100);
    EXPECT_EQ(r.lines[0].pen_style, 1);
    EXPECT_EQ(r.texts.size(), 3U);  // the settings texts are not among them
    ASSERT_EQ(r.inserts.size(), 2U);  // one in the definition
    // An insert names its block by number, not by index: this 1 matches blocks[0].number below.
    EXPECT_EQ(r.inserts[0].definition, 1U);
    EXPECT_EQ(r.inserts[0].x, 0.0);
    EXPECT_TRUE(r.records[r.inserts[1].record].in_block);
    ASSERT_EQ(r.blocks.size(), 1U);
    EXPECT_EQ(r.blocks[0].number, 1U);
    EXPECT_EQ(r.records[r.blocks[0].record].kind, JwwKind::block_definition);
    // Five of the six show in the lists above, each one longer than was asked for the main list: a
    // line, an arc, a point, a text and an insert.
    EXPECT_EQ(r.blocks[0].entities, 6U);
    EXPECT_EQ(r.header.screen_pens[1].rgb, 0xC0C000U);
    EXPECT_EQ(r.header.screen_pens[9].width, 9U);
    EXPECT_EQ(r.header.sxf_pens[1].rgb, 0x010203U);
}

TEST_F(JwwFixtures, TheCensusAndThePlanCountByKindAndColour) {
    const Fixture f = make({"--settings-texts", "3", "--dimensions", "2", "--blocks", "1"});
    const JwwReading r = read_jww(f.bytes);
    const JwwCensus census = census_jww(r);
    std::map<std::pair<std::string, unsigned>, std::int64_t> listed;
    // The manifest is counted by kind and colour without the census code, to give it something
    // independent to agree with.
    for (const ManifestRecord& m : f.records) ++listed[{m.kind, m.colour}];
    std::int64_t total = 0;
    for (std::size_t k = 0; k < jww_kind_count; ++k) {
        // The upper end is included, so the cell for jww_other_colour is compared too.
        for (unsigned colour = 0; colour <= jww_other_colour; ++colour) {
            const auto kind = static_cast<JwwKind>(k);
            const auto it = listed.find({manifest_kind(kind), colour});
            // Cells absent from the manifest must be 0, so a record counted under the wrong colour
            // shows twice: once missing and once too many.
            EXPECT_EQ(census.count(kind, colour), it == listed.end() ? 0 : it->second)
                << manifest_kind(kind) << " " << colour;
        }
        total += census.records(static_cast<JwwKind>(k));
    }
    EXPECT_EQ(total, static_cast<std::int64_t>(f.records.size()));

    const JwwPlan plan = plan_jww(r, moving_table(), {});
    EXPECT_EQ(plan.left_alone[static_cast<std::size_t>(JwwKind::dimension)], 2);
    EXPECT_EQ(plan.left_alone[static_cast<std::size_t>(JwwKind::settings_text)], 3);
    EXPECT_EQ(plan.changed[static_cast<std::size_t>(JwwKind::dimension)], 0);
    std::int64_t changed = 0;
    for (std::int64_t n : plan.changed) changed += n;
    // A changed record has one field in the plan, so the tallies by kind must add up to the number
    // of fields.
    EXPECT_EQ(changed, static_cast<std::int64_t>(plan.fields.size()));
}

TEST_F(JwwFixtures, TheCheckFindsWhatWasNotWrittenAsPlanned) {
    const Fixture f = make({"--blocks", "1"});
    const JwwReading r = read_jww(f.bytes);
    const JwwPlan plan = plan_jww(r, moving_table(), {true, true});
    // With two fields or more, the shortened plan below still writes something, and the check has
    // to find the single one that is missing.
    ASSERT_GE(plan.fields.size(), 2U);

    JwwPlan short_plan = plan;
    // A copy, since pop_back would leave a reference to the last field dangling.
    const JwwField last = short_plan.fields.back();
    short_plan.fields.pop_back();
    Bytes missing = f.bytes;
    apply_jww_plan(missing, short_plan);
    try {
        // The bytes were written with the shortened plan but are checked against the full one, so
        // the last field still has its original colour.
        check_jww_written(missing, r, plan);
        ADD_FAILURE() << "a field left unwritten passed the check";
    } catch (const JwwRefusal& refusal) {
        EXPECT_NE(refusal.message.find("has colour " + std::to_string(last.original) + ", not " +
                                       std::to_string(last.target)),
                  std::string::npos) << refusal.message;
    }

    // The colour of a dimension, which no plan writes.
    Bytes stray = f.bytes;
    apply_jww_plan(stray, plan);
    // Flipping the lowest bit always gives a different colour, whatever the dimension had. The
    // planned fields are all written correctly here, so the refusal can only come from the stray
    // change.
    for (const JwwRecord& rec : r.records)
        if (rec.kind == JwwKind::dimension) stray[static_cast<std::size_t>(rec.colour_position())] ^= 1;
    EXPECT_THROW(check_jww_written(stray, r, plan), JwwRefusal);

    // A changed pen style turns a point into a marker: the records after it are out of step.
    Bytes restyled = f.bytes;
    apply_jww_plan(restyled, plan);
    // A length of 15 + 20 marks a plain point. With style 100 the reader expects 20 bytes more and
    // takes them from the record that follows.
    for (const JwwRecord& rec : r.records)
        if (rec.kind == JwwKind::point && rec.length == 15 + 20) {
            restyled[static_cast<std::size_t>(rec.start) + 4] = 100;
            break;
        }
    EXPECT_THROW(check_jww_written(restyled, r, plan), JwwRefusal);
}

TEST(JwwTable, NoColourOutsideTheTableColoursIsMappedOrATarget) {
    // An empty reading, so a refusal can only come from the table itself, even when no record uses
    // the colour in question.
    const JwwReading r;
    // The first element names the pair type and the braced ones after it follow. 0, 10, 11 and 99
    // are each tried as source and, except for 11, as target, always against an otherwise
    // acceptable colour.
    for (const auto& [from, to] : {std::pair{1, 0}, {1, 10}, {10, 1}, {0, 3}, {11, 3}, {2, 99}, {99, 2}}) {
        JwwColourTable table;
        table.target[static_cast<std::size_t>(from)] = static_cast<std::uint16_t>(to);
        try {
            plan_jww(r, table, {});
            ADD_FAILURE() << from << ":" << to << " planned";
        } catch (const JwwRefusal& refusal) {
            EXPECT_EQ(refusal.message,
                      "the colour table maps " + std::to_string(from) + " to " + std::to_string(to));
        }
    }
    JwwColourTable table;
    // The other side of the rule: colours up to 9 and those from 100 up to 356 may be mapped to
    // one another, in both directions.
    table.target[9] = 356, table.target[356] = 100, table.target[100] = 1;
    EXPECT_NO_THROW(plan_jww(r, table, {}));
}

// Damage to a fixture at known places: each refused with its own message.
TEST_F(JwwFixtures, EachDamageIsRefusedByName) {
    const Fixture f = make({"--version", "700", "--blocks", "1", "--lines", "3", "--texts", "1"});
    const JwwReading r = read_jww(f.bytes);
    const auto stream = static_cast<std::size_t>(r.header.size);
    // Records 0..2 are lines: record 0 declares CDataSen (class 1, object 2),
    // record 1 names it by the tag 8001.
    const std::size_t tag = f.records[1].tag;
    // The damage below relies on this exact tag, so a fixture laid out differently must stop the
    // test here.
    ASSERT_EQ(u16_at(f.bytes, tag), 0x8001);
    const std::string at = " at byte " + std::to_string(tag);

    struct Damage {
        std::uint16_t tag;
        std::string message;
    };
    // When record 1 is reached, the numbering holds 1 for the class and 2 for the first line. So
    // 8002 names an object where a class is needed, and 8003 is the first index not yet given out.
    // 0002 lacks the class bit and is a reference to that first line.
    const Damage tags[] = {
        {0x0000, "NULL object" + at},
        {0x0002, "object back-reference 0x0002" + at},
        {0x8000, "class index 0" + at},
        {0x8002, "class index 2 names an object" + at},
        {0x8003, "class index 3 out of range" + at},
    };
    for (const Damage& d : tags) {
        Bytes b = f.bytes;
        put_u16(b, tag, d.tag);
        EXPECT_EQ(refusal_of(b), d.message);
    }

    Bytes big_reference = f.bytes;  // 7FFF and a DWORD without the class bit, in place of 8001 and the base
    put_u16(big_reference, tag, 0x7FFF);
    // The 32-bit value 1, low byte first. It overwrites the first four bytes of the record's data,
    // which does not matter because the tag is refused before they are read as data.
    big_reference[tag + 2] = 1, big_reference[tag + 3] = 0, big_reference[tag + 4] = 0, big_reference[tag + 5] = 0;
    EXPECT_EQ(refusal_of(big_reference), "object back-reference 0x00000001" + at);

    const std::size_t first = f.records[0].tag;
    Bytes long_name = f.bytes;
    // The name's length is the third word of a declaration, 4 bytes after its tag. The refusal
    // gives the position of the tag, not of the length.
    put_u16(long_name, first + 4, 64);
    EXPECT_EQ(refusal_of(long_name), "class name of 64 bytes at byte " + std::to_string(first));

    // CDataMoji and CDataList have names of the same length.
    Bytes list_as_entity = f.bytes;
    const std::size_t moji = find_bytes(list_as_entity, "CDataMoji", stream);
    // Overwriting nine letters with nine moves nothing, so the refusal is about the class alone: a
    // known one, but in the wrong list.
    std::memcpy(list_as_entity.data() + moji, "CDataList", 9);
    EXPECT_EQ(refusal_of(list_as_entity), "class \"CDataList\" in an entity list at byte " + std::to_string(moji - 6));
    Bytes entity_as_definition = f.bytes;
    const std::size_t list = find_bytes(entity_as_definition, "CDataList", stream);
    std::memcpy(entity_as_definition.data() + list, "CDataEnko", 9);
    // CDataEnko is already declared by then.
    EXPECT_EQ(refusal_of(entity_as_definition), "class \"CDataEnko\" declared again at byte " + std::to_string(list - 6));

    Bytes declared_again = f.bytes;  // the tag 8001 replaced by a second declaration of CDataSen
    const std::uint8_t declaration[] = {0xFF, 0xFF, 0xBC, 0x02, 8, 0, 'C', 'D', 'a', 't', 'a', 'S', 'e', 'n'};
    // Two bytes go out and fourteen come in, which shifts all that follows by 12. The refusal
    // comes at the declaration, before the shifted part is reached.
    declared_again.erase(declared_again.begin() + static_cast<std::ptrdiff_t>(tag),
                         declared_again.begin() + static_cast<std::ptrdiff_t>(tag) + 2);
    declared_again.insert(declared_again.begin() + static_cast<std::ptrdiff_t>(tag), std::begin(declaration),
                          std::end(declaration));
    EXPECT_EQ(refusal_of(declared_again), "class \"CDataSen\" declared again" + at);

    Bytes unsigned_file = f.bytes;
    unsigned_file[3] = 'X';
    EXPECT_EQ(refusal_of(unsigned_file), "no \"JwwData.\" signature at byte 0");
    // 601 and 701 sit right next to the accepted versions, so a test for "at least 600" would not
    // pass.
    for (std::uint16_t version : {230, 420, 601, 701}) {
        Bytes b = f.bytes;
        put_u16(b, 8, version);
        EXPECT_EQ(refusal_of(b), "version " + std::to_string(version) + " at byte 8 is not converted (600 and 700 are)");
    }
}

TEST_F(JwwFixtures, ADefinitionListNamingAnEntityClassIsRefused) {
    // With just lines in the main list, CDataSen is the one class declared before the definition,
    // and its index is sure to be 1.
    const Fixture f = make({"--version", "600", "--blocks", "1", "--lines", "1", "--arcs", "0", "--points", "0",
                            "--texts", "0", "--solids", "0", "--dimensions", "0", "--inserts", "0"});
    // The definition's tag names CDataSen (class 1) instead of declaring CDataList.
    const JwwReading r = read_jww(f.bytes);
    // A declaration of CDataList takes 15 bytes: three words and nine letters. That leads from the
    // record's start back to its tag, which the next check confirms.
    const std::size_t tag = static_cast<std::size_t>(r.records[r.blocks[0].record].start) - 15;
    ASSERT_EQ(u16_at(f.bytes, tag), 0xFFFF);
    Bytes b = f.bytes;
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(tag), b.begin() + static_cast<std::ptrdiff_t>(tag) + 15);
    // 0x8001, low byte first. The class is named and not declared a second time, so the reader
    // gets past the "declared again" refusal to the one about the list.
    const std::uint8_t sen[] = {0x01, 0x80};
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(tag), std::begin(sen), std::end(sen));
    EXPECT_EQ(refusal_of(b), "class \"CDataSen\" in the block-definition list at byte " + std::to_string(tag));
}

}  // namespace
}  // namespace jw
