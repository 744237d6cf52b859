// The drawing generator and the record parser: what they write and read must
// have the layout of a real drawing, and the deliberate misfits must misfit.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

#include "support/drawing_records.h"
#include "system/items.h"

namespace jw::testing {
namespace {

namespace fs = std::filesystem;

// A byte source over bytes in memory, to read the header with the program's
// own file-item rules.
class MemorySource : public ByteSource {
public:
    // Keeps a reference, not a copy, so the Bytes passed in must outlive the source.
    // read_as_program meets this because its source is a local and the file belongs to the caller.
    explicit MemorySource(const Bytes& bytes) : bytes_(bytes) {}
    // At the end the position stays at bytes_.size(), so repeated reads go on giving end_of_data
    // instead of running past the buffer.
    int read_char() override { return at_ < bytes_.size() ? bytes_[at_++] : end_of_data; }
    // Steps back one byte without a check. A byte must have been read before, since at_ is
    // unsigned and would wrap below zero.
    void unread_char() override { --at_; }
    bool is_disk_file() const override { return true; }

private:
    const Bytes& bytes_;
    std::size_t at_ = 0;
};

// The two counts come from different places: line_count is cut from the tail of item1, while
// circle_count is an item of its own.
struct ProgramHeader {
    Text item1;
    Number line_count = 0;
    Number circle_count = 0;
};

// Reads the items in file order from one source, so the text item has to be taken before the
// number item. The first comma of the file stands behind the line count, which is why that count
// ends up at the end of item1 and not in an item of its own.
ProgramHeader read_as_program(const Bytes& file) {
    MemorySource source(file);
    ProgramHeader h;
    h.item1 = read_text_item(source);
    h.circle_count = read_number_item(source);
    // The count text starts at index 135, so at least 136 characters are needed for one digit.
    // With 37 lines item1 has 137 characters and substr(135) is "37". The size check also keeps
    // substr from throwing on a shorter item; such an item counts as 0 lines.
    h.line_count = h.item1.size() >= 136 ? narrow_to_number(text_to_number(h.item1.substr(135))) : 0;
    return h;
}

class DrawingFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the six X's in place, so it needs this modifiable
        // string and not a temporary. The directory is new for each test, which keeps tests
        // running side by side apart.
        std::string pattern = (fs::temp_directory_path() / "drawing_records.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the generator and returns the bytes it wrote. A failure is recorded with EXPECT, as the
    // ASSERT macros cannot be used in a function that returns a value; the caller then goes on
    // with empty Bytes.
    Bytes make(const std::vector<std::string>& args) {
        std::string path = (dir_ / ("d" + std::to_string(++made_) + ".jwc")).string();
        int status = run_make_drawing(JWCOLOR_TOOLS_DIR, args, path);
        EXPECT_EQ(status, 0) << "make_drawing failed";
        return status == 0 ? read_file_bytes(path) : Bytes{};
    }

    fs::path dir_;
    // Numbers the drawings of one test (d1.jwc, d2.jwc and so on), so a second make never reads or
    // overwrites the first one's file.
    int made_ = 0;
};

struct VariantCase {
    const char* variant;
    DrawingLayout layout;
    std::size_t records_offset;
};

// GoogleTest finds this by argument-dependent lookup and prints the variant's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const VariantCase& c, std::ostream* os) { *os << "variant " << c.variant; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from DrawingFiles.
class EveryVariant : public DrawingFiles, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(EveryVariant, RoundTripsCountsRecordsAndCoversEveryByte) {
    const VariantCase& c = GetParam();
    Bytes file = make({"--variant", c.variant, "--lines", "37", "--arcs", "23", "--texts", "5",
                       "--points", "3", "--name", "PLAN"});
    DrawingRecords d = parse_drawing(file);
    EXPECT_EQ(d.layout, c.layout);
    EXPECT_EQ(d.records_offset, c.records_offset);
    EXPECT_EQ(d.declared_lines, 37);
    EXPECT_EQ(d.declared_arcs, 23);
    EXPECT_EQ(d.name, "PLAN");
    ASSERT_EQ(d.lines.size(), 37U);
    ASSERT_EQ(d.arcs.size(), 23U);

    // Records, then opaque spans, tile the whole file without gaps.
    std::vector<ByteSpan> spans = d.opaque;
    // A line record takes 22 bytes and an arc record 32, lines first, so this span is 814 + 736 =
    // 1550 bytes. The parser's opaque spans leave it out, and without it the walk below would
    // report a gap.
    spans.push_back({d.records_offset, 22 * 37 + 32 * 23});
    std::sort(spans.begin(), spans.end(), [](ByteSpan a, ByteSpan b) { return a.offset < b.offset; });
    // Holds the end of the span before. Comparing it for equality with the next offset catches
    // overlaps as well as gaps, and the check after the loop catches bytes left over at the end.
    std::size_t at = 0;
    for (ByteSpan s : spans) {
        EXPECT_EQ(s.offset, at);
        at = s.offset + s.size;
    }
    EXPECT_EQ(at, file.size());
    // A real drawing has more than its line and arc records after the header.
    if (c.layout == DrawingLayout::short_header)
        EXPECT_EQ(file.size(), d.records_offset + 22 * 37 + 32 * 23);
    else
        EXPECT_GT(file.size(), d.records_offset + 22 * 37 + 32 * 23);

    // The records are the file's bytes at their places.
    for (std::size_t k = 0; k < d.lines.size(); ++k)
        ASSERT_EQ(0, std::memcmp(d.lines[k].data(), file.data() + d.records_offset + 22 * k, 22));
    // The colour is byte 27 of an arc record, and the arcs follow all the lines. For the dot
    // variant that gives 2389 + 814 + 27 = 3230.
    EXPECT_EQ(d.arc_colour_offset(0), d.records_offset + 22 * 37 + 27);
    // Index 22 is the last of the 23 arcs, so a wrong record stride would show here even if arc 0
    // is right.
    EXPECT_EQ(file[d.arc_colour_offset(22)], d.arcs[22][27]);

    // The program's own item reading finds the tag and both counts.
    ProgramHeader h = read_as_program(file);
    EXPECT_EQ(h.item1.substr(0, 6), "jw_cad");
    // The 135 characters before the padding, then the two digits of "37". The NULs and the line
    // feed between them in the file are not part of the item.
    EXPECT_EQ(h.item1.size(), 135U + 2U);
    EXPECT_EQ(h.line_count, 37.0F);
    EXPECT_EQ(h.circle_count, 23.0F);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EveryVariant,
                         ::testing::Values(VariantCase{".", DrawingLayout::integer_scales, 2389},
                                           VariantCase{"f", DrawingLayout::float_scales, 2421},
                                           VariantCase{"short", DrawingLayout::short_header, 2389}),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the variant "." has to be spelled out.
                             return std::string(info.param.layout == DrawingLayout::integer_scales ? "dot"
                                                : info.param.layout == DrawingLayout::float_scales ? "f"
                                                                                                 : "short");
                         });

TEST_F(DrawingFiles, RealLayoutHasTheTextLinesSignatureAndCountLine) {
    for (const char* variant : {".", "f"}) {
        Bytes file = make({"--variant", variant, "--lines", "12", "--arcs", "8", "--texts", "2",
                           "--points", "1", "--temps", "3"});
        ASSERT_GT(file.size(), 2421U);
        // The header opens with four text lines of 200 bytes, each with its line feed as the last
        // byte.
        for (std::size_t lf : {199U, 399U, 599U, 799U}) EXPECT_EQ(file[lf], '\n') << lf;
        EXPECT_EQ(0, std::memcmp(file.data(), "jw_cad(c)data", 13));
        EXPECT_EQ(file[22], variant[0]);
        for (std::size_t i = 0; i < 199; ++i) {
            // A comma would end item 1 early and move both counts. A carriage return or 0x1A, the
            // DOS end-of-file mark, must not stand in this line either.
            EXPECT_NE(file[i], ',');
            EXPECT_NE(file[i], '\r');
            EXPECT_NE(file[i], 0x1A);
            EXPECT_EQ(file[i] == 0, i >= 135) << i;  // blanks up to 135, then NULs
        }
        // Takes the second text line without its line feed at 399. The counts are followed by NUL
        // padding, so the comparison stops at the first NUL.
        std::string count_line(file.begin() + 200, file.begin() + 399);
        EXPECT_EQ(count_line.substr(0, count_line.find('\0')), "12,8,2,1,3,0,16");
        // Trailer: texts 24 bytes each, pool with its size, points, names.
        std::size_t records_end = (variant[0] == 'f' ? 2421U : 2389U) + 22 * 12 + 32 * 8;
        // The pool size follows the two 24-byte text records. Only its lowest byte is read, which
        // is enough while the pool of these two texts stays below 256 bytes.
        std::size_t pool = file[records_end + 48];
        EXPECT_EQ(file.size(), records_end + 2 * 24 + 4 + pool + 12 + 2304);
    }
}

TEST_F(DrawingFiles, FloatVariantStoresScalesAsFloatsAndIsLongerBy32) {
    // Both drawings use the same seed, so that the layout is what differs and the line records can
    // be compared for equality.
    Bytes dot = make({"--variant", ".", "--seed", "5"});
    Bytes f = make({"--variant", "f", "--seed", "5"});
    EXPECT_EQ(f.size(), dot.size() + 32);
    // The first layer-group scale, 100: a 16-bit integer or a float.
    EXPECT_EQ(dot[821], 100);
    EXPECT_EQ(dot[822], 0);
    float scale = 0;
    // Offset 821 is not aligned for a float, so the value is copied out rather than read through a
    // cast pointer.
    std::memcpy(&scale, f.data() + 821, 4);
    EXPECT_EQ(scale, 100.0F);
    // The records themselves are the same, 32 bytes later.
    EXPECT_EQ(parse_drawing(dot).lines, parse_drawing(f).lines);
}

TEST_F(DrawingFiles, RecordsLookLikeADrawing) {
    // The fixed seed makes the result repeatable, and the large counts give the rare colours room
    // to turn up. With few records the exact colour sets expected below could not be relied on.
    Bytes file = make({"--lines", "3000", "--arcs", "2000", "--seed", "9"});
    DrawingRecords d = parse_drawing(file);
    std::set<int> line_colours, arc_colours;
    for (const Bytes& r : d.lines) {
        line_colours.insert(r[17]);
        EXPECT_GE(r[16], 1);  // line type
        EXPECT_LE(r[16], 9);
        EXPECT_LT(r[18], 16);  // layer
        // The first 16 bytes of a line record are four floats, followed by the type at 16, the
        // colour at 17 and the layer at 18.
        for (int i = 0; i < 4; ++i) {
            float v = 0;
            std::memcpy(&v, r.data() + 4 * i, 4);
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LT(std::fabs(v), 2000.0F);
        }
    }
    for (const Bytes& r : d.arcs) {
        arc_colours.insert(r[27]);
        float radius = 0;
        // In an arc record the radius is the float at byte 8.
        std::memcpy(&radius, r.data() + 8, 4);
        ASSERT_GT(radius, 0.0F);
    }
    const std::set<int> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Equality of the sets demands both that no colour above 9 occurs and that none from 0 to 9 is
    // missing.
    EXPECT_EQ(line_colours, expected);
    EXPECT_EQ(arc_colours, expected);
    // Mostly the six line colours.
    std::size_t six = 0;
    // The comparison adds 1 or 0. Of 3000 lines more than 2250 must have a colour from 1 to 6, but
    // not all of them, so that there are also records a conversion has to leave alone.
    for (const Bytes& r : d.lines) six += r[17] >= 1 && r[17] <= 6;
    EXPECT_GT(six, d.lines.size() * 3 / 4);
    EXPECT_LT(six, d.lines.size());
}

TEST_F(DrawingFiles, SameSeedSameBytesOtherSeedOtherRecords) {
    EXPECT_EQ(make({"--seed", "3"}), make({"--seed", "3"}));
    Bytes a = make({"--seed", "3"});
    Bytes b = make({"--seed", "4"});
    // Seeds change the contents but not the size. Checking this first means the difference found
    // next lies in the records and not in their number.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(parse_drawing(a).lines, parse_drawing(b).lines);
}

TEST_F(DrawingFiles, NullPaddedNameLeavesTooFewBytesForTheLineCount) {
    for (const char* variant : {".", "short"}) {
        Bytes file = make({"--variant", variant, "--misfit", "short-name", "--lines", "40"});
        ProgramHeader h = read_as_program(file);
        // NULs do not enter the item, so padding the name with them shortens item1 and the digits
        // slide to the left of index 135. read_as_program then finds nothing there and gives 0.
        EXPECT_LT(h.item1.size(), 135U) << variant;
        EXPECT_EQ(h.line_count, 0.0F) << variant;
        // The circle count is not affected, because its item begins after the comma wherever the
        // line count happened to land. 20 is the generator's arc count when --arcs is not given.
        EXPECT_EQ(h.circle_count, 20.0F) << variant;
        EXPECT_EQ(parse_drawing(file).declared_lines, 40);  // the records are all there
    }
}

TEST_F(DrawingFiles, LongNameRunsPastByte136AndSpoilsTheLineCount) {
    for (const char* variant : {".", "short"}) {
        Bytes file = make({"--variant", variant, "--misfit", "long-name", "--lines", "40"});
        ProgramHeader h = read_as_program(file);
        // The 24 extra characters push the digits of "40" from index 135 to index 159, so the
        // count text now starts inside the name.
        EXPECT_EQ(h.item1.size(), 135U + 24U + 2U) << variant;
        EXPECT_EQ(h.line_count, 0.0F) << variant;  // the count text begins with letters
        EXPECT_EQ(h.circle_count, 20.0F) << variant;
    }
}

TEST_F(DrawingFiles, ExcessCountsDeclareMoreRecordsThanTheFileHolds) {
    Bytes file = make({"--misfit", "excess-counts", "--lines", "10", "--arcs", "4", "--texts", "0",
                       "--points", "0"});
    ProgramHeader h = read_as_program(file);
    // The misfit declares three lines and two arcs too many, while the file still holds 10 and 4.
    // The records missing amount to 3 * 22 + 2 * 32 = 130 bytes.
    EXPECT_EQ(h.line_count, 13.0F);
    EXPECT_EQ(h.circle_count, 6.0F);
    // The declared records run past the end of the file.
    EXPECT_LT(file.size(), 2389U + 22 * 13 + 32 * 6 + 4 + 2304);
    // Without counts of its own the parser goes by the header and finds the file too short.
    // Passing the real counts lets it read the records, while declared_lines still reports what
    // the header says.
    EXPECT_THROW(parse_drawing(file), std::runtime_error);
    DrawingRecords d = parse_drawing(file, RecordCounts{10, 4});
    EXPECT_EQ(d.declared_lines, 13);
    EXPECT_EQ(d.arcs.size(), 4U);

    Bytes declared = make({"--variant", "short", "--lines", "2", "--arcs", "0", "--declared-lines", "500",
                           "--declared-arcs", "7"});
    // The declared counts change only the header: two line records of 22 bytes follow it, and the
    // short variant has no trailer.
    EXPECT_EQ(declared.size(), 2389U + 44U);
    EXPECT_EQ(read_as_program(declared).line_count, 500.0F);
    EXPECT_EQ(read_as_program(declared).circle_count, 7.0F);
}

TEST_F(DrawingFiles, GeneratorRefusesNamesThatWouldBreakItem1) {
    std::string path = (dir_ / "bad.jwc").string();
    // These characters have a meaning to the item reading: a comma separates items, a carriage
    // return ends a line and a quote delimits text.
    for (const char* name : {"A,B", "A\rB", "A\"B"})
        EXPECT_NE(run_make_drawing(JWCOLOR_TOOLS_DIR, {"--name", name}, path), 0) << name;
    EXPECT_NE(run_make_drawing(JWCOLOR_TOOLS_DIR, {"--misfit", "nonsense"}, path), 0);
}

TEST_F(DrawingFiles, ParserRejectsDamagedDrawings) {
    Bytes good = make({"--lines", "5", "--arcs", "5"});
    // Fatal on purpose: if the undamaged drawing did not parse, the throws expected below would
    // prove nothing.
    ASSERT_NO_THROW(parse_drawing(good));
    struct Damage {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
    };
    for (Damage damage : {Damage{"LF of line 3", 599, ' '}, Damage{"variant byte", 22, 'x'},
                          Damage{"signature", 0, 'J'}, Damage{"count digit", 200, 'x'},
                          Damage{"count padding", 300, 'z'}}) {
        // Each case starts from a fresh copy, so exactly one byte is wrong and the throw can be
        // put down to it.
        Bytes bad = good;
        bad[damage.offset] = damage.value;
        EXPECT_THROW(parse_drawing(bad), std::runtime_error) << damage.what;
    }
    // The size must match exactly, so one byte too many is refused just as one too few is.
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_THROW(parse_drawing(longer), std::runtime_error);
    Bytes shorter(good.begin(), good.end() - 1);
    EXPECT_THROW(parse_drawing(shorter), std::runtime_error);
}

TEST_F(DrawingFiles, ExpectedConversionTouchesOnlyColourBytesOneToSix) {
    Bytes file = make({"--lines", "200", "--arcs", "100", "--texts", "6", "--points", "6"});
    DrawingRecords d = parse_drawing(file);
    // Entry i is the target for colour i + 1. Exchanging 1 and 2 exposes a conversion done in
    // successive passes, which would turn 1 into 2 and then back into 1.
    const std::uint8_t swap[6] = {2, 1, 3, 4, 5, 6};
    Bytes converted = expected_conversion(file, d, swap);
    std::vector<std::size_t> changed = differing_offsets(file, converted);
    std::vector<std::size_t> colours = colour_offsets(d);
    std::set<std::size_t> colour_set(colours.begin(), colours.end());
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(changed.empty());
    for (std::size_t offset : changed) {
        ASSERT_TRUE(colour_set.count(offset)) << offset;
        EXPECT_TRUE((file[offset] == 1 && converted[offset] == 2) || (file[offset] == 2 && converted[offset] == 1));
    }
    std::size_t ones_and_twos = 0;
    for (std::size_t offset : colours) ones_and_twos += file[offset] == 1 || file[offset] == 2;
    // The loop showed that changes occur only at colour bytes holding 1 or 2. Equal counts add the
    // converse, that none of those bytes was missed.
    EXPECT_EQ(changed.size(), ones_and_twos);
    // The opaque regions hold bytes 1 and 2 too, so a walk at the wrong
    // offsets would show up.
    std::size_t opaque_ones = 0;
    for (ByteSpan s : d.opaque)
        for (std::size_t i = s.offset; i < s.offset + s.size; ++i) opaque_ones += file[i] == 1 || file[i] == 2;
    EXPECT_GT(opaque_ones, 0U);
}

TEST(Examples, SampleDrawingsAndDisplayColours) {
    const std::string dir = std::string(JWCOLOR_SOURCE_DIR) + "/examples/";
    DrawingRecords dot = parse_drawing(read_file_bytes(dir + "SAMPLE.JWC"));
    DrawingRecords f = parse_drawing(read_file_bytes(dir + "SAMPLEF.JWC"));
    EXPECT_EQ(dot.layout, DrawingLayout::integer_scales);
    EXPECT_EQ(f.layout, DrawingLayout::float_scales);
    for (const DrawingRecords* d : {&dot, &f}) {
        EXPECT_GE(d->lines.size(), 24U);
        EXPECT_GE(d->arcs.size(), 12U);
        std::set<int> colours;
        for (const Bytes& r : d->lines) colours.insert(r[17]);
        for (const Bytes& r : d->arcs) colours.insert(r[27]);
        // A colour may occur among the lines or the arcs. Either way the samples give a conversion
        // of any of the six colours something to change.
        for (int c = 1; c <= 6; ++c) EXPECT_TRUE(colours.count(c)) << c;
    }
    Bytes colour_file = read_file_bytes(dir + "COLOR.DAT");
    std::string text(colour_file.begin(), colour_file.end());
    std::set<std::string> distinct;
    std::size_t at = 0;
    for (int k = 0; k < 6; ++k) {
        std::size_t end = text.find("\r\n", at);
        // Fatal, because the substr and the step to the next line below need a real position.
        ASSERT_NE(end, std::string::npos);
        std::string line = text.substr(at, end - at);
        ASSERT_EQ(line.size(), 1U);
        EXPECT_GE(line[0], '1');  // 0 would be black on black
        EXPECT_LE(line[0], '7');
        distinct.insert(line);
        at = end + 2;
    }
    // Six lines of one digit with CR LF make 18 bytes. Ending exactly at the size rules out a
    // seventh line or a trailing end-of-file byte.
    EXPECT_EQ(at, text.size());
    EXPECT_EQ(distinct.size(), 6U);
}

}  // namespace
}  // namespace jw::testing
