#include "system/items.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "support/error_of.h"
#include "system/run_error.h"

namespace jw {
namespace {

using testing::error_of;

// A byte source over a byte string. It checks that a byte is given back only
// once and only after it was taken.
struct StringSource final : ByteSource {
    StringSource(std::string b, bool disk = true) : bytes(std::move(b)), disk_file(disk) {}
    int read_char() override {
        may_unread = position < bytes.size();
        if (!may_unread) return end_of_data;
        return static_cast<unsigned char>(bytes[position++]);
    }
    void unread_char() override {
        EXPECT_TRUE(may_unread) << "a byte given back that was not taken";
        may_unread = false;
        --position;
    }
    bool is_disk_file() const override { return disk_file; }

    std::string bytes;
    bool disk_file;
    std::size_t position = 0;
    bool may_unread = false;
};

// ---------------------------------------------------------------------------
// Text items

TEST(ScanTextItem, QuotedAndUnquotedItems) {
    struct Case {
        std::string t;
        std::string item;
        std::size_t next;
    };
    const Case cases[] = {
        {"", "", 0},
        {" e ", "e", 3},
        {"a,b", "a", 1},
        {"\"a,b\"", "a,b", 5},
        {"\"a,b\"  ,c", "a,b", 7},          // blanks after the closing quote passed over
        {"\"a b", "a b", 4},                // no closing quote: up to the end
        {"  \t\n\"x\"\t\n y", "x", 10},
        {"ab\"c\"d,e", "ab\"c\"d", 6},      // a quote inside an unquoted item is a byte
        {"x\t", "x\t", 2},                  // a trailing TAB stays
        {"x \t ", "x \t", 4},
        {"x\x81\x40\x81\x40", "x", 5},      // trailing full-width spaces go
        {"\x81\x40\x81\x40y", "y", 5},      // leading full-width spaces go too
        {"a\x81\x43" "b", "a\x81\x43" "b", 4},  // a full-width comma is no separator
        {"\x81\x68" "a,b", "\x81\x68" "a", 3},  // a full-width quote is no quote
        {"ab\x81", "ab", 2},                // a lone lead byte at the end ends the text
        {"\"ab\x81", "ab", 3},
        {"\x81\x81\x40", "\x81\x81\x40", 3},  // 0x81 0x40 here is a character and its trail byte
        {"\x82\x2C,", "\x82\x2C", 2},         // a comma byte after a lead byte is a trail byte
        {"\"\x81\x22\"", "\x81\x22", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        ScannedItem s = scan_text_item(c.t, 0);
        EXPECT_EQ(s.item, c.item);
        EXPECT_EQ(s.next, c.next);
    }
    ScannedItem from_middle = scan_text_item("a, b ,c", 2);
    EXPECT_EQ(from_middle.item, "b");
    EXPECT_EQ(from_middle.next, 5u);
}

// ---------------------------------------------------------------------------
// Typed answers

TEST(ConvertAnswer, TextQuestions) {
    struct Case {
        std::string line;
        bool ask_again;
        std::string text;
    };
    const Case cases[] = {
        {"", false, ""},
        {" e ", false, "e"},
        {"a,b", true, ""},
        {"\"a,b\"", false, "a,b"},
        {"\"a,b\" ", false, "a,b"},
        {"\"a\"b", true, ""},
        {"PLAN", false, "PLAN"},
        {"\x8A\xBF\x8E\x9A", false, "\x8A\xBF\x8E\x9A"},
        {"plan\x81", false, "plan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        AnswerConversion r = convert_answer(c.line, {ItemKind::text});
        EXPECT_EQ(r.ask_again, c.ask_again);
        EXPECT_EQ(r.error_number, 0);
        if (c.ask_again) {
            EXPECT_TRUE(r.values.empty());
        } else {
            ASSERT_EQ(r.values.size(), 1u);
            EXPECT_EQ(r.values[0].text, c.text);
        }
    }
}

TEST(ConvertAnswer, NumberQuestions) {
    struct Case {
        std::string line;
        bool ask_again;
        int error_number;
        float number;
    };
    const Case cases[] = {
        {"", false, 0, 0},
        {"3", false, 0, 3},
        {" 3 ", false, 0, 3},
        {"1 2", false, 0, 12},
        {"e", false, 0, 0},
        {"1e", false, 0, 0},
        {"\x82\x52", false, 0, 3},
        {"3\x81\x40", false, 0, 3},
        {"&h6", false, 0, 6},
        {"0.1", false, 0, 0.1f},
        {"3x", true, 0, 0},
        {"1,2", true, 0, 0},
        {"1E+x", true, 0, 0},
        {"1E39", true, 6, 0},
        {"1E400", true, 6, 0},
        {"3.5%", true, 13, 0},
        {"&J", true, 2, 0},
        {"&K9999", true, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        AnswerConversion r = convert_answer(c.line, {ItemKind::number});
        EXPECT_EQ(r.ask_again, c.ask_again);
        EXPECT_EQ(r.error_number, c.error_number);
        if (c.ask_again) {
            EXPECT_TRUE(r.values.empty());
        } else {
            ASSERT_EQ(r.values.size(), 1u);
            EXPECT_EQ(r.values[0].number, c.number);
        }
    }
}

TEST(ConvertAnswer, SeveralItemsAreAllOrNothing) {
    const std::vector<ItemKind> kinds{ItemKind::number, ItemKind::text, ItemKind::number};
    AnswerConversion ok = convert_answer(" 1 , b c ,\"3\"", {ItemKind::number, ItemKind::text, ItemKind::text});
    ASSERT_FALSE(ok.ask_again);
    ASSERT_EQ(ok.values.size(), 3u);
    EXPECT_EQ(ok.values[0].number, 1);
    EXPECT_EQ(ok.values[1].text, "b c");
    EXPECT_EQ(ok.values[2].text, "3");

    AnswerConversion good = convert_answer("4,x,5", kinds);
    ASSERT_FALSE(good.ask_again);
    EXPECT_EQ(good.values[2].number, 5);

    // Too few items, too many, and a failing last item: no values at all.
    for (const char* line : {"4,x", "4,x,5,6", "4 x,5", "4,x,1E39"}) {
        SCOPED_TRACE(line);
        AnswerConversion r = convert_answer(line, kinds);
        EXPECT_TRUE(r.ask_again);
        EXPECT_TRUE(r.values.empty());
    }
    EXPECT_EQ(convert_answer("4,x,1E39", kinds).error_number, 6);
}

// ---------------------------------------------------------------------------
// File items

// One read from a source: a text item, a number item, or an error expected.
struct Read {
    ItemKind kind;
    std::variant<std::string, float> value;
    int error = 0;
};
Read text(std::string s) { return {ItemKind::text, std::move(s)}; }
Read number(float n) { return {ItemKind::number, n}; }
Read text_error(int e) { return {ItemKind::text, std::string(), e}; }
Read number_error(int e) { return {ItemKind::number, 0.0f, e}; }

void expect_reads(const std::string& bytes, const std::vector<Read>& reads, bool disk = true) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    StringSource source(bytes, disk);
    for (std::size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        const Read& r = reads[i];
        if (r.error != 0) {
            if (r.kind == ItemKind::text)
                EXPECT_EQ(error_of([&] { read_text_item(source); }), r.error);
            else
                EXPECT_EQ(error_of([&] { read_number_item(source); }), r.error);
        } else if (r.kind == ItemKind::text) {
            EXPECT_EQ(read_text_item(source), std::get<std::string>(r.value));
        } else {
            EXPECT_EQ(read_number_item(source), std::get<float>(r.value));
        }
    }
}

using namespace std::string_literals;

TEST(FileItems, NumberItems) {
    expect_reads("3\r\n5\r\n", {number(3), number(5), number_error(62)});
    expect_reads("1 2,3", {number(1), number(2), number(3), number_error(62)});
    expect_reads("\r\n", {number(0), number_error(62)});
    expect_reads("12abc,5", {number(12), number(5)});
    expect_reads("5\n6\n", {number(56), number_error(62)});
    expect_reads("5\n\r6\r\n7", {number(56), number(7)});  // LF then CR is no line end
    expect_reads("   ", {number_error(62)});
    expect_reads("", {number_error(62)});
    expect_reads("  7  ,8", {number(7), number(8)});
    expect_reads("7   \r\n8", {number(7), number(8)});
    expect_reads("1\0" "2,3"s, {number(12), number(3)});
    expect_reads(",,4", {number(0), number(0), number(4)});
    expect_reads("&H10\r\n-2.5E1", {number(16), number(-25)});
    expect_reads("1E39\r\n", {number_error(6)});
    expect_reads("3.5%", {number_error(13)});
    expect_reads("\"5\"", {number(0)});  // quotes mean nothing to a number item
}

TEST(FileItems, TextItems) {
    expect_reads("jw\0\0cad"s, {text("jwcad"), text_error(62)});
    expect_reads("a b , c\r\nd", {text("a b"), text("c"), text("d"), text_error(62)});
    expect_reads("\"a,b\r\nc\" ,d", {text("a,b\r\nc"), text("d")});
    expect_reads("\"ab\"x,y", {text("ab"), text("x"), text("y")});
    expect_reads("\"ab\"  \r\nz", {text("ab"), text("z")});
    expect_reads("\"open", {text("open"), text_error(62)});
    expect_reads("x\ny\r\n", {text("xy")});                  // LF dropped outside quotes
    expect_reads("x\n\n\ry\r\n", {text("xy"), text_error(62)});
    expect_reads("\"a\0b\""s, {text("ab")});
    expect_reads("  \x81\x40" "ab\x81\x40\r\n", {text("ab")});
    expect_reads("\tab\t\r\n", {text("ab\t")});
    expect_reads("\r\nq", {text(""), text("q")});
    // The header of a drawing file: a tag, then blanks and a count.
    expect_reads("jw_cad" + std::string(130, ' ') + "12\r\n34\r\n",
                 {text("jw_cad" + std::string(130, ' ') + "12"), number(34)});
}

TEST(FileItems, MixedKindsContinueWhereTheLastStopped) {
    expect_reads("2 x\r\n", {number(2), text("x")});
    expect_reads("a 1,2", {text("a 1"), number(2)});
    expect_reads("3 \"q\"", {number(3), text("q")});
}

TEST(FileItems, LineEndTakesAByteAfterTheCrOnlyForDiskFiles) {
    StringSource disk("3\r\n5", true);
    EXPECT_EQ(read_number_item(disk), 3);
    EXPECT_EQ(disk.position, 3u);

    StringSource device("3\r\n5", false);
    EXPECT_EQ(read_number_item(device), 3);
    EXPECT_EQ(device.position, 2u);

    // The byte after a CR that is no LF is given back and starts the next item.
    StringSource other("3\r5", true);
    EXPECT_EQ(read_number_item(other), 3);
    EXPECT_EQ(other.position, 2u);
    EXPECT_EQ(read_number_item(other), 5);

    // On a device the LF left behind is dropped from the next text item, and
    // a CR after it is no line end.
    expect_reads("a\r\n\rb", {text("a"), text(""), text("b")}, true);
    expect_reads("a\r\n\rb", {text("a"), text("b")}, false);
}

TEST(FileItems, LongItemsAreNotCutUpTo32767Bytes) {
    std::string longest(32767, 'x');
    expect_reads(longest + "\r\n", {text(longest)});
    expect_reads(longest + "y", {text_error(5)});
    // A number item is gathered whole, but only its first 255 characters are
    // read: the LFs kept in it count among them.
    expect_reads("1" + std::string(253, '\n') + "2", {number(12)});
    expect_reads("1" + std::string(254, '\n') + "2", {number(1)});
}

// ---------------------------------------------------------------------------
// The data list

TEST(DataList, TheProgramsSixCodes) {
    DataList data;
    restore_data(data, 4066);
    const char* expected[] = {"&H1", "&h2", "&h3", "&h4", "&h5", "&h6"};
    for (int i = 0; i < 6; ++i) {
        Text item = read_data_text(data);
        EXPECT_EQ(item, expected[i]);
        EXPECT_EQ(char_text(round_to_integer(text_to_number(item))), std::string(1, static_cast<char>(i + 1)));
    }
    EXPECT_EQ(error_of([&] { read_data_text(data); }), 4);
    EXPECT_EQ(error_of([&] { read_data_text(data); }), 4);

    // Restoring again starts over; reading without a restore starts at the
    // first line; a line number above every line leaves only the end mark.
    restore_data(data, 4066);
    EXPECT_EQ(read_data_text(data), "&H1");
    DataList fresh;
    EXPECT_EQ(read_data_text(fresh), "&H1");
    restore_data(fresh, 1);
    EXPECT_EQ(read_data_text(fresh), "&H1");
    restore_data(fresh, 4067);
    EXPECT_EQ(error_of([&] { read_data_text(fresh); }), 4);
    restore_data(fresh, -1);  // 65535 as a line number
    EXPECT_EQ(error_of([&] { read_data_text(fresh); }), 4);
}

TEST(DataList, OtherLines) {
    const std::vector<DataLine> lines{
        {10, " a , b c "},
        {20, "\"q\" ,x"},
        {30, "\"q\"x,y"},
    };
    DataList data;
    EXPECT_EQ(read_data_text(data, lines), "a");
    EXPECT_EQ(read_data_text(data, lines), "b c");  // the last item moves to the next line
    EXPECT_EQ(read_data_text(data, lines), "q");
    EXPECT_EQ(read_data_text(data, lines), "x");
    EXPECT_EQ(error_of([&] { read_data_text(data, lines); }), 2);

    restore_data(data, lines, 15);
    EXPECT_EQ(read_data_text(data, lines), "q");
    restore_data(data, lines, 30);
    EXPECT_EQ(error_of([&] { read_data_text(data, lines); }), 2);
}

}  // namespace
}  // namespace jw
