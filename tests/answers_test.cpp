/*
 * Feeds scripted key bytes to edit_answer, ask_text and ask_number and checks what comes of them:
 * the answer, the screen cells, the cursor and the beeps. Typing joins a Console to a ScriptedHost
 * and places the cursor first, because an answer starts where the cursor stands. RecordingHost
 * wraps the same kind of script and notes the cursor before each byte is handed over. Several
 * tests fill rows with a marker byte beforehand, so that a cell the editor blanked can be told
 * from one it never touched.
 */
#include "system/answers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/scripted_host.h"
#include "system/keys.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw {
namespace {

const std::string a_kana = "\x82\xA0";  // one double-byte character
const std::string i_kana = "\x82\xA2";
// A special key is two bytes in the script, so it can be joined to typed characters in one string
// and is read in two steps.
const std::string right_key = keys::special_key(keys::right);
const std::string left_key = keys::special_key(keys::left);
const std::string home_key = keys::special_key(keys::home);
const std::string help_key = keys::special_key(keys::help);
const std::string ins_key = keys::special_key(keys::ins);
const std::string del_key = keys::special_key(keys::del);

// Rows and columns count from 1 and both ends are included: columns 5 to 12 give 8 bytes. A
// double-byte character fills two cells and comes back as its two bytes.
std::string row_text(const Console& console, int row, int from = 1, int to = screen_columns) {
    std::string text;
    for (int column = from; column <= to; ++column) text += static_cast<char>(console.cell(row, column).byte);
    return text;
}

// Changes the byte of each cell but not its colour.
void fill_row(Console& console, int row, char byte) {
    for (int column = 1; column <= screen_columns; ++column)
        console.cell(row, column).byte = static_cast<unsigned char>(byte);
}

// Types the keys into an answer that starts at (row, column).
struct Typing {
    // The console keeps a pointer to the host member, so a Typing must stay where it was built:
    // the console in a copy would still read keys from the original's host.
    explicit Typing(const std::string& keys, int row = 10, int column = 5) : host(keys) {
        console.host = &host;
        locate(console, row, column);
    }
    std::string edit() { return edit_answer(console); }

    Console console;
    ScriptedHost host;
};

// Editing starts in overwrite mode; INS or Ctrl-R turns insert on. Overwriting half of a
// double-byte character leaves a blank for the other half, so the bytes behind it keep their
// places: the kana and b, then HOME and x, give "x b".
TEST(AnswerEditor, KeysChangeTheAnswer) {
    struct Case {
        const char* name;
        std::string keys;
        std::string answer;
    };
    // Some literals are split because a hex escape takes in every hex digit after it: "\x1Cc"
    // would be one escape, not the code and a c. TAB counts from the start of the answer, not from
    // the screen column: after "ab" it adds 6 blanks to reach position 8, although the answer
    // began in column 5.
    const Case cases[] = {
        {"typing", "abc\r", "abc"},
        {"overwrite", "abc" + left_key + left_key + "X\r", "aXc"},
        {"overwrite the first half of a double-byte character", a_kana + "b" + home_key + "x\r", "x b"},
        {"double-byte over a single byte and half a double-byte", "a" + a_kana + home_key + i_kana + "\r",
         i_kana + " "},
        {"double-byte over the last single byte grows", "ab" + left_key + a_kana + "\r", "a" + a_kana},
        {"insert", "abc" + home_key + ins_key + "XY\r", "XYabc"},
        {"Ctrl-R toggles insert twice", "abc" + home_key + "\x12\x12" + "X\r", "Xbc"},
        {"left arrow switches insert off", "abc" + ins_key + left_key + left_key + "X\r", "aXc"},
        {"Ctrl-J does nothing but switch insert off", "ab" + home_key + ins_key + "\n" + "x\r", "xb"},
        {"left over a double-byte character", "a" + a_kana + "b" + left_key + left_key + "X\r", "aX b"},
        {"left at the start does nothing", "a" + left_key + left_key + "X\r", "X"},
        {"right moves over a double-byte character", a_kana + "b" + home_key + right_key + "X\r", a_kana + "X"},
        {"right at the end appends a blank", "ab" + right_key + "c\r", "ab c"},
        {"raw right-arrow code", "ab\x1C" "c\r", "ab c"},
        {"BS deletes before the edit position", "abc" + left_key + "\b\r", "ac"},
        {"BS over a double-byte character", "a" + a_kana + "\b\r", "a"},
        {"BS at the start deletes the first character", "abc" + home_key + "\bX\r", "Xc"},
        {"BS on an empty answer", "\b\bz\r", "z"},
        {"DEL deletes at the edit position", "abc" + home_key + del_key + "\r", "bc"},
        {"DEL at the end does nothing", "abc" + del_key + "\r", "abc"},
        {"raw DEL", "abc" + left_key + "\x7F\r", "ab"},
        {"TAB to the next multiple of eight", "ab\tc\r", "ab      c"},
        {"TAB at a multiple of eight gives eight blanks", "12345678\tx\r", "12345678        x"},
        {"TAB overwrites", "abcdefghij" + home_key + "\t\r", "        ij"},
        {"TAB inserts", "abc" + home_key + ins_key + "\t\r", "        abc"},
        {"Ctrl-E erases to the end", "abcdef" + left_key + left_key + left_key + "\x05\r", "abc"},
        {"Ctrl-E switches insert off", "abcd" + left_key + left_key + ins_key + "\x05" + left_key + "X\r",
         "aX"},
        {"ESC erases the answer", "abc\x1B" "x\r", "x"},
        {"Ctrl-U erases the answer", "abc\x15" "x\r", "x"},
        {"HOME", "abc" + home_key + "X\r", "Xbc"},
        {"Ctrl-K", "abc\x0BX\r", "Xbc"},
        {"HELP", "abc" + home_key + help_key + "X\r", "abcX"},
        {"Ctrl-N", "abc\x0B\x0EX\r", "abcX"},
        {"Ctrl-B to the start of the word before", "ab cd  ef\x02X\r", "ab cd  Xf"},
        {"Ctrl-B over blanks into the word before", "ab cd  ef\x02\x02X\r", "ab Xd  ef"},
        {"Ctrl-B at the start", "ab\x0B\x02X\r", "Xb"},
        {"Ctrl-F past the word and the blanks", "ab cd  ef\x0B\x06X\r", "ab Xd  ef"},
        {"Ctrl-F twice", "ab cd  ef\x0B\x06\x06X\r", "ab cd  Xf"},
        {"Ctrl-F to the end", "ab cd\x0B\x06\x06X\r", "ab cdX"},
        {"double-byte characters belong to words", "a" + a_kana + "b,c\x02\x02X\r", "X" + a_kana + "b,c"},
        {"punctuation is no word", "ab.cd\x0B\x06X\r", "ab.Xd"},
        {"other control characters are taken in", "\x01\x04\x0F\x11\x13\x16\x18\x1A\r",
         "\x01\x04\x0F\x11\x13\x16\x18\x1A"},
        {"function keys do nothing", "a\x80\x20\x80\x29\x80\x2A\x80\x33" "b\r", "ab"},
        {"arrows up and down do nothing to the answer", "a\xFF\x1E\xFF\x1F\xFF\x18\xFF\x19\x07\x0C" "b\r", "ab"},
        {"Ctrl-T keeps the answer", "a\x14" "b\x14\r", "ab"},
        {"half-width kana", "\xB1\xB2\r", "\xB1\xB2"},
        {"a lead byte without its second byte is dropped", "a\x82\r", "a"},
    };
    // A new Typing for each row keeps the insert mode, the screen and unread keys of one case out
    // of the next.
    for (const Case& c : cases) {
        Typing typing(c.keys);
        EXPECT_EQ(typing.edit(), c.answer) << c.name;
    }
}

// Beeps are counted per key, not per byte: the first script has four two-byte keys and four single
// codes before Return, so 12 bytes give 8 beeps. The other two scripts mark the border among the
// 0x80 keys, where second byte 0x2B is silent and 0x2C beeps.
TEST(AnswerEditor, BeepingKeys) {
    struct Case {
        std::string keys;
        int beeps;
    };
    const Case cases[] = {
        {"\xFF\x1E\xFF\x1F\xFF\x18\xFF\x19\x07\x0C\x1E\x1F\r", 8},
        {"\x80\x2C\x80\x33\r", 2},
        {"\x80\x20\x80\x29\x80\x2A\x80\x2B\r", 0},
    };
    for (const Case& c : cases) {
        Typing typing(c.keys);
        typing.edit();
        EXPECT_EQ(typing.host.beeps, c.beeps);
    }
}

// A key that would take the answer past 255 bytes is refused whole, with one beep. After 254
// letters a kana would need bytes 255 and 256, so not even its first half goes in; after 250
// letters TAB would have to reach position 256, so no blanks are added.
TEST(AnswerEditor, AnswerIsLimitedTo255Bytes) {
    const std::string full(255, 'a');
    struct Case {
        const char* name;
        std::string keys;
        std::string answer;
    };
    const Case cases[] = {
        {"the 256th byte", full + "b\r", full},
        {"inserting the 256th byte", full + home_key + ins_key + "b\r", full},
        {"right arrow at the end", full + right_key + "\r", full},
        {"double-byte character at byte 255", std::string(254, 'a') + a_kana + "\r", std::string(254, 'a')},
        {"TAB past the limit", std::string(250, 'a') + "\t\r", std::string(250, 'a')},
    };
    for (const Case& c : cases) {
        // From the top left corner 255 bytes take three full rows and 15 cells of a fourth, so no
        // scrolling mixes into these cases.
        Typing typing(c.keys, 1, 1);
        EXPECT_EQ(typing.edit(), c.answer) << c.name;
        EXPECT_EQ(typing.host.beeps, 1) << c.name;
    }
    // Overwriting in a full answer does not lengthen it, so the key is accepted without a beep.
    Typing overwrite(full + home_key + "b\r", 1, 1);
    EXPECT_EQ(overwrite.edit(), "b" + std::string(254, 'a'));
    EXPECT_EQ(overwrite.host.beeps, 0);
}

// The four bytes of the answer cover columns 5 to 8, and the markers in columns 4 and 9 must
// survive. Colour 12 reaches the cell as colour 4 with reverse on.
TEST(AnswerEditor, ShowsTheAnswerAtTheCursorInTheCurrentColour) {
    Typing typing("ab" + a_kana + "\r", 10, 5);
    fill_row(typing.console, 10, '#');
    set_colour(typing.console, 12);
    typing.edit();
    EXPECT_EQ(row_text(typing.console, 10, 4, 9), "#ab" + a_kana + "#");
    EXPECT_EQ(typing.console.cell(10, 5).colour, 4);
    EXPECT_TRUE(typing.console.cell(10, 5).reverse);
}

// When the answer shrinks, the cells it gave up must be blanked, and no others. "abcdef" covers
// columns 5 to 10; after DEL "bcdef" ends in column 9, column 10 turns blank and the markers in 11
// and 12 stay. The last case keeps its length of four bytes, so all four markers behind it remain.
TEST(AnswerEditor, BlanksWhatTheAnswerNoLongerCovers) {
    struct Case {
        const char* name;
        std::string keys;
        std::string shown;  // columns 5 to 12 of row 10
    };
    const Case cases[] = {
        {"DEL", "abcdef" + home_key + del_key + "\r", "bcdef ##"},
        {"BS in the middle", "abcdef" + left_key + "\b\r", "abcdf ##"},
        {"Ctrl-E", "abcdef" + left_key + left_key + "\x05\r", "abcd  ##"},
        {"ESC", "abcdef\x1B\r", "      ##"},
        {"BS of a double-byte character", "ab" + a_kana + "cd" + left_key + left_key + "\b\r", "abcd  ##"},
        {"half a double-byte character overwritten", a_kana + "cd" + home_key + "x\r", "x cd####"},
    };
    for (const Case& c : cases) {
        Typing typing(c.keys, 10, 5);
        fill_row(typing.console, 10, '#');
        typing.edit();
        EXPECT_EQ(row_text(typing.console, 10, 5, 12), c.shown) << c.name;
        // The cell before the answer belongs to the prompt and must not be touched by an erase.
        EXPECT_EQ(typing.console.cell(10, 4).byte, '#') << c.name;
    }
}

TEST(AnswerEditor, WrapsAtColumnEightyAndPutsABlankBeforeADoubleByteCharacter) {
    Typing typing("a" + a_kana + "\r", 5, 79);
    fill_row(typing.console, 5, '#');
    fill_row(typing.console, 6, '#');
    typing.edit();
    // With a in column 79 the kana would be split between column 80 and the next row, so it moves
    // down whole and column 80 is padded. The padding is on the screen only and never enters the
    // answer, as the next two edits show by their results.
    EXPECT_EQ(row_text(typing.console, 5, 78, 80), "#a ");
    EXPECT_EQ(row_text(typing.console, 6, 1, 3), a_kana + "#");

    // Deleting the single byte pulls the double-byte character back to 79-80.
    Typing pulled("a" + a_kana + home_key + del_key + "\r", 5, 79);
    fill_row(pulled.console, 6, '#');
    EXPECT_EQ(pulled.edit(), a_kana);
    EXPECT_EQ(row_text(pulled.console, 5, 79, 80), a_kana);
    // The two cells the kana left on row 6 are blanked, while the marker in column 3 stays.
    EXPECT_EQ(row_text(pulled.console, 6, 1, 3), "  #");

    // Inserting before it pushes it over; column 80 becomes the blank.
    Typing pushed(a_kana + home_key + ins_key + "x\r", 5, 79);
    fill_row(pushed.console, 6, '#');
    EXPECT_EQ(pushed.edit(), "x" + a_kana);
    EXPECT_EQ(row_text(pushed.console, 5, 79, 80), "x ");
    EXPECT_EQ(row_text(pushed.console, 6, 1, 3), a_kana + "#");
}

TEST(AnswerEditor, LongAnswerWrapsOntoTheNextRows) {
    Typing typing(std::string(90, 'z') + "\r", 3, 75);
    typing.edit();
    // The 90 letters divide into 6 in columns 75 to 80, 80 on the full row and 4 on the last.
    EXPECT_EQ(row_text(typing.console, 3, 75, 80), std::string(6, 'z'));
    EXPECT_EQ(row_text(typing.console, 4), std::string(80, 'z'));
    EXPECT_EQ(row_text(typing.console, 5, 1, 5), "zzzz ");
}

// Rows 1 to 24 scroll; row 25 and the pixels stay. From column 70 only 11 of the 15 letters fit on
// row 24, so the text moves up one row and the answer now begins on row 23, with its last 4
// letters on row 24.
TEST(AnswerEditor, AnswerRunningPastRowTwentyFourScrolls) {
    Typing typing(std::string(15, 'q') + "\r", 24, 70);
    Console& console = typing.console;
    fill_row(console, 1, '1');
    fill_row(console, 2, '2');
    fill_row(console, 25, '5');
    draw_box(console, 0, 0, 20, 20, 7, false);
    // Taken after the box is drawn and before the edit, so the later comparison shows that
    // scrolling text leaves the graphics alone.
    const auto pixels = console.pixels;
    typing.edit();
    EXPECT_EQ(row_text(console, 1), std::string(80, '2'));
    EXPECT_EQ(row_text(console, 23, 70, 80), std::string(11, 'q'));
    EXPECT_EQ(row_text(console, 24, 1, 5), "qqqq ");
    EXPECT_EQ(row_text(console, 25), std::string(80, '5'));
    EXPECT_EQ(console.pixels, pixels);
    EXPECT_EQ(console.cursor_row, 24);
    EXPECT_EQ(console.cursor_column, 5);

    // Edits after the scroll land on the rows the answer moved to.
    Typing edited(std::string(15, 'q') + home_key + "X" + "\x05\r", 24, 70);
    // The editor has to move its remembered start from row 24 to row 23 along with the text. Were
    // it to keep the old row, X would land on row 24 and Ctrl-E would leave old letters on row 23.
    edited.edit();
    EXPECT_EQ(row_text(edited.console, 23, 69, 72), " X  ");
    EXPECT_EQ(row_text(edited.console, 24, 1, 5), "     ");
}

struct CursorState {
    int row, column;
    bool shown, insert;
};

// Records where the cursor stood each time a key was read.
struct RecordingHost final : Host {
    // The host refers to the console and the console points back to the host, so the tests declare
    // the console first, build the host from it and then set console.host.
    RecordingHost(std::string keys, const Console& c) : script(std::move(keys)), console(c) {}
    int read_key() override {
        // Recorded before the byte is taken from the script, so each entry is the cursor as it
        // stands while the program waits, showing the effect of the bytes read so far.
        states.push_back({console.cursor_row, console.cursor_column, console.cursor_shown, console.insert_cursor});
        return script.read_key();
    }
    void beep() override { script.beep(); }
    ScriptedHost script;
    const Console& console;
    std::vector<CursorState> states;
};

TEST(AnswerEditor, CursorStandsAtTheEditPositionWhileWaiting) {
    Console console;
    // The cursor moves only when a key is complete: both bytes of the kana are read at column 6,
    // and then it jumps to 8. Each left arrow likewise shows its old column twice, and the insert
    // cursor first appears at the read of Return.
    RecordingHost host("a" + a_kana + left_key + left_key + ins_key + "\r", console);
    console.host = &host;
    locate(console, 10, 5);
    edit_answer(console);
    // One state per byte read: a, the two bytes of the kana, two left
    // arrows and INS (two bytes each), Return.
    const std::vector<CursorState> expected = {
        {10, 5, true, false}, {10, 6, true, false}, {10, 6, true, false}, {10, 8, true, false},
        {10, 8, true, false}, {10, 6, true, false}, {10, 6, true, false}, {10, 5, true, false},
        {10, 5, true, false}, {10, 5, true, true},
    };
    // Stops the test on a wrong count, because the loop below uses one index for both lists and
    // could run past the end of the shorter one.
    ASSERT_EQ(host.states.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(host.states[i].row, expected[i].row) << i;
        EXPECT_EQ(host.states[i].column, expected[i].column) << i;
        EXPECT_EQ(host.states[i].shown, expected[i].shown) << i;
        EXPECT_EQ(host.states[i].insert, expected[i].insert) << i;
    }
    // Return hides the cursor and ends insert mode but leaves the cursor at the edit position,
    // here the start of the answer.
    EXPECT_FALSE(console.cursor_shown);
    EXPECT_FALSE(console.insert_cursor);
    EXPECT_EQ(console.cursor_row, 10);
    EXPECT_EQ(console.cursor_column, 5);
}

// The answer fills columns 78 to 80, and the cursor behind it waits at column 81 of the same row
// instead of wrapping to row 2. Entry 3 is the read after c; entry 5 is the read of Return, once
// the left arrow has put the cursor on c.
TEST(AnswerEditor, CursorAtTheEndOfAnAnswerThatFillsColumnEighty) {
    Console console;
    RecordingHost host("abc" + left_key + "\r", console);
    console.host = &host;
    locate(console, 1, 78);
    edit_answer(console);
    ASSERT_EQ(host.states.size(), 6u);
    EXPECT_EQ(host.states[3].row, 1);
    EXPECT_EQ(host.states[3].column, 81);
    EXPECT_EQ(host.states[5].row, 1);
    EXPECT_EQ(host.states[5].column, 80);
}

// The kana does not fit in column 80 and stands in columns 1 and 2 of row 2. Moving left from
// behind it must land on its first byte there, not on the padding blank that ends row 1.
TEST(AnswerEditor, CursorOnADoubleByteCharacterPushedToTheNextRow) {
    Console console;
    RecordingHost host("a" + a_kana + left_key + "\r", console);
    console.host = &host;
    locate(console, 1, 79);
    edit_answer(console);
    ASSERT_EQ(host.states.size(), 6u);
    EXPECT_EQ(host.states[3].row, 2);
    EXPECT_EQ(host.states[3].column, 3);
    EXPECT_EQ(host.states[5].row, 2);
    EXPECT_EQ(host.states[5].column, 1);
}

// Unlike Return, the break key moves the cursor behind the answer wherever the edit position was:
// from column 11 past the three letters to 14. The exception carries no answer, but the text stays
// on the screen.
TEST(AnswerEditor, BreakKeyLeavesTheAnswerAndPutsTheCursorBehindIt) {
    Typing typing("abc" + home_key + ins_key + "\x03", 10, 11);
    EXPECT_THROW(typing.edit(), BreakRequest);
    EXPECT_EQ(row_text(typing.console, 10, 11, 13), "abc");
    EXPECT_EQ(typing.console.cursor_row, 10);
    EXPECT_EQ(typing.console.cursor_column, 14);
    EXPECT_FALSE(typing.console.cursor_shown);
    EXPECT_FALSE(typing.console.insert_cursor);
}

TEST(AnswerEditor, CtrlTShowsAndHidesTheKeyLabels) {
    Typing typing("\x14\r", 10, 1);
    typing.edit();
    EXPECT_TRUE(typing.console.key_labels_shown);
    Typing twice("\x14\x14\r", 10, 1);
    twice.edit();
    EXPECT_FALSE(twice.console.key_labels_shown);
}

// The 10 bytes of the prompt and the "? " put the answer at column 13, so PLAN ends in column 16.
// The line end after the answer is the work of ask_text; edit_answer alone leaves the cursor on
// the row.
TEST(TypedAnswers, PromptQuestionMarkAndAnswer) {
    Typing typing("PLAN\r", 3, 1);
    EXPECT_EQ(ask_text(typing.console, "FILE NAME="), "PLAN");
    EXPECT_EQ(row_text(typing.console, 3, 1, 17), "FILE NAME=? PLAN ");
    EXPECT_EQ(typing.console.cursor_row, 4);
    EXPECT_EQ(typing.console.cursor_column, 1);
}

// 78 letters and "? " fill the row exactly. The answer then starts in column 1 of row 6, with no
// empty row between.
TEST(TypedAnswers, PromptEndingInColumnEightyStartsTheAnswerOnTheNextRow) {
    Typing typing("ab\r", 5, 1);
    EXPECT_EQ(ask_text(typing.console, std::string(78, 'p')), "ab");
    EXPECT_EQ(row_text(typing.console, 5, 78, 80), "p? ");
    EXPECT_EQ(row_text(typing.console, 6, 1, 2), "ab");
    EXPECT_EQ(typing.console.cursor_row, 7);
    EXPECT_EQ(typing.console.cursor_column, 1);
}

TEST(TypedAnswers, NumberAnswer) {
    Typing typing("3\r", 3, 1);
    EXPECT_EQ(ask_number(typing.console, "N"), 3.0f);
}

TEST(TypedAnswers, ReturnPerformsTheLineEndFromTheCursorRow) {
    // Return with the edit position on the first row of a two-row answer.
    Typing typing(std::string(85, 'w') + home_key + "\r", 5, 1);
    // "Q? " leaves 77 cells on row 5, so the last 8 letters are on row 6. HOME puts the cursor
    // back on row 5, and the line end from there leads to row 6, which still shows the tail of the
    // answer.
    EXPECT_EQ(ask_text(typing.console, "Q"), std::string(85, 'w'));
    EXPECT_EQ(typing.console.cursor_row, 6);
    EXPECT_EQ(typing.console.cursor_column, 1);
}

// Return leads from row 20 to row 21, and the message begins with a line end of its own, so row 21
// stays empty and the message is on row 22. The question then comes again in column 1 of row 23,
// not in column 10 where it was first asked.
TEST(TypedAnswers, RejectedMenuAnswerIsAskedAgainBelowTheMessage) {
    Typing typing("x\r2\r", 20, 10);
    Console& console = typing.console;
    const Text menu = text_menu;
    const int length = static_cast<int>(menu.size());
    EXPECT_EQ(ask_number(console, menu), 2.0f);
    EXPECT_EQ(row_text(console, 20, 10, 9 + length), menu);
    EXPECT_EQ(row_text(console, 20, 10 + length, 12 + length), "? x");
    EXPECT_EQ(row_text(console, 21), std::string(80, ' '));
    const Text again = text_enter_again;
    EXPECT_EQ(row_text(console, 22, 1, static_cast<int>(again.size())), again);
    EXPECT_EQ(row_text(console, 23, 1, length), menu);
    EXPECT_EQ(row_text(console, 23, 1 + length, 3 + length), "? 2");
    EXPECT_EQ(console.cursor_row, 24);
    EXPECT_EQ(console.cursor_column, 1);
}

// An answer must be one whole value: a comma makes it two, which is refused for texts as well as
// numbers, and a letter behind a number spoils it. The message appears two rows below the question
// and the new question right under it.
TEST(TypedAnswers, RejectedAnswersAreAskedAgain) {
    struct Case {
        const char* name;
        bool number;
        std::string keys;
    };
    const Case cases[] = {
        {"two numbers", true, "1,2\r7\r"},
        {"a number followed by a letter", true, "3x\r7\r"},
        {"two texts", false, "a,b\r7\r"},
    };
    for (const Case& c : cases) {
        Typing typing(c.keys, 5, 1);
        if (c.number)
            EXPECT_EQ(ask_number(typing.console, "Q"), 7.0f) << c.name;
        else
            EXPECT_EQ(ask_text(typing.console, "Q"), "7") << c.name;
        const Text again = text_enter_again;
        EXPECT_EQ(row_text(typing.console, 7, 1, static_cast<int>(again.size())), again) << c.name;
        EXPECT_EQ(row_text(typing.console, 8, 1, 4), "Q? 7") << c.name;
    }
}

TEST(TypedAnswers, ConversionErrorShowsItsMessageOnItsOwnRow) {
    Typing typing("1E39\r5\r", 10, 1);
    // 1E39 fits a Wide but exceeds the largest Number, about 3.4E38, so it gives error 6. Its
    // message takes row 12 and pushes the request to enter again down to row 13, one row further
    // than for an answer that is merely malformed.
    EXPECT_EQ(ask_number(typing.console, "Q"), 5.0f);
    const Text message = error_message(6);
    EXPECT_EQ(row_text(typing.console, 12, 1, static_cast<int>(message.size())), message);
    const Text again = text_enter_again;
    EXPECT_EQ(row_text(typing.console, 13, 1, static_cast<int>(again.size())), again);
    EXPECT_EQ(row_text(typing.console, 14, 1, 4), "Q? 5");
}

TEST(TypedAnswers, AskingAgainFromRowTwentyTwoScrollsTheTextButNotTheFrames) {
    Console console;
    RecordingHost host("x\r1\r", console);
    console.host = &host;
    fill_row(console, 1, '1');
    fill_row(console, 25, '5');
    draw_box(console, 60, 5, 200, 250, 7, false);
    const auto pixels = console.pixels;
    locate(console, 22, 10);
    EXPECT_EQ(ask_number(console, "Q"), 1.0f);
    // The message went to row 24; the line end after it scrolled, and the
    // question was asked again on row 24.
    ASSERT_EQ(host.states.size(), 4u);
    EXPECT_EQ(host.states[2].row, 24);
    EXPECT_EQ(host.states[2].column, 4);
    // The Return after the second answer scrolled once more.
    EXPECT_EQ(row_text(console, 1), std::string(80, ' '));
    // Two scrolls have carried the first question from row 22 to row 20 and the message from row
    // 24 to row 22. The second question was scrolled only once, from row 24 to row 23.
    EXPECT_EQ(row_text(console, 20, 10, 13), "Q? x");
    const Text again = text_enter_again;
    EXPECT_EQ(row_text(console, 22, 1, static_cast<int>(again.size())), again);
    EXPECT_EQ(row_text(console, 23, 1, 4), "Q? 1");
    EXPECT_EQ(row_text(console, 25), std::string(80, '5'));
    EXPECT_EQ(console.pixels, pixels);
    EXPECT_EQ(console.cursor_row, 24);
    EXPECT_EQ(console.cursor_column, 1);
}

TEST(TypedAnswers, BreakDuringAQuestion) {
    // The script has neither Return nor Ctrl-C, so the test counts on the break that follows when
    // its keys run out. The exception passes through ask_text before the line end, leaving the
    // cursor on row 3 in column 16, behind the three letters that began in column 13.
    Typing typing("abc", 3, 1);
    EXPECT_THROW(ask_text(typing.console, "FILE NAME="), BreakRequest);
    EXPECT_EQ(typing.console.cursor_row, 3);
    EXPECT_EQ(typing.console.cursor_column, 16);
}

}  // namespace
}  // namespace jw
