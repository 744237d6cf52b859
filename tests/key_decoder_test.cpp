#include "host/key_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/keys.h"

namespace jw {
namespace {

// Decodes a whole input the way the terminal layer does: complete keys are
// taken, unknown sequences dropped, and a partial tail settled as after the
// wait. Returns the key bytes and counts the refused characters.
std::string decode_all(std::string input, Charset charset = Charset::utf8, int* refusals = nullptr) {
    std::string keys;
    std::string_view rest = input;
    while (!rest.empty()) {
        DecodedKey key = decode_key(rest, charset, true);
        if (key.outcome == DecodeOutcome::partial) key = decode_key(rest, charset, false);
        EXPECT_NE(key.outcome, DecodeOutcome::partial);
        EXPECT_GT(key.length, 0u);
        if (key.length == 0) break;
        if (key.outcome == DecodeOutcome::complete) keys += key.keys;
        if (key.refused && refusals) ++*refusals;
        rest.remove_prefix(key.length);
    }
    return keys;
}

struct Case {
    const char* name;
    std::string input;
    std::string keys;
};

const std::string right = keys::special_key(keys::right), left = keys::special_key(keys::left);
const std::string up = keys::special_key(keys::up), down = keys::special_key(keys::down);
const std::string home = keys::special_key(keys::home), help = keys::special_key(keys::help);
const std::string ins = keys::special_key(keys::ins), del = keys::special_key(keys::del);
const std::string roll_up = keys::special_key(keys::roll_up), roll_down = keys::special_key(keys::roll_down);
std::string f(int n) { return keys::function_key(n); }
std::string shift_f(int n) { return keys::shift_function_key(n); }

// The key bytes themselves, as the PC-9801 keyboard gives them.
TEST(KeyBytes, SpecialAndFunctionKeys) {
    EXPECT_EQ(right + left + up + down, "\xFF\x1C\xFF\x1D\xFF\x1E\xFF\x1F");
    EXPECT_EQ(home + help + ins + del + roll_up + roll_down, "\xFF\x0B\xFF\x01\xFF\x12\xFF\x7F\xFF\x18\xFF\x19");
    EXPECT_EQ(f(1) + f(10) + shift_f(1) + shift_f(10), "\x80\x20\x80\x29\x80\x2A\x80\x33");
}

TEST(KeyDecoder, TerminalSequencesGiveThePc9801Keys) {
    const std::vector<Case> cases = {
        // plain bytes
        {"letters", "aZ9 ", "aZ9 "},
        {"return", "\r", "\r"},
        {"backspace as DEL byte", "\x7F", "\x08"},
        {"backspace as BS byte", "\x08", "\x08"},
        {"ctrl keys are bytes", "\x03\x13\x11\x1A\x1C", "\x03\x13\x11\x1A\x1C"},
        {"lone escape", "\x1B", "\x1B"},
        // arrows in both cursor-key modes
        {"arrows normal mode", "\x1B[A\x1B[B\x1B[C\x1B[D", up + down + right + left},
        {"arrows application mode", "\x1BOA\x1BOB\x1BOC\x1BOD", up + down + right + left},
        {"shift arrow xterm", "\x1B[1;2C", right},
        {"shift arrow rxvt", "\x1B[a\x1B[d", up + left},
        // editing keys of xterm, VTE, rxvt, screen/tmux and the Linux console
        {"home end xterm", "\x1B[H\x1B[F", home + help},
        {"home end application", "\x1BOH\x1BOF", home + help},
        {"home end linux/screen", "\x1B[1~\x1B[4~", home + help},
        {"home end rxvt", "\x1B[7~\x1B[8~", home + help},
        {"insert delete", "\x1B[2~\x1B[3~", ins + del},
        {"page up down", "\x1B[5~\x1B[6~", roll_up + roll_down},
        {"shift home", "\x1B[1;2H", home},
        // function keys
        {"F1-F4 ss3", "\x1BOP\x1BOQ\x1BOR\x1BOS", f(1) + f(2) + f(3) + f(4)},
        {"F1-F5 linux console", "\x1B[[A\x1B[[E", f(1) + f(5)},
        {"F1-F4 vt220 style", "\x1B[11~\x1B[14~", f(1) + f(4)},
        {"F5-F10", "\x1B[15~\x1B[17~\x1B[21~", f(5) + f(6) + f(10)},
        {"shift F1 xterm", "\x1B[1;2P", shift_f(1)},
        {"shift F4 old xterm", "\x1BO2S", shift_f(4)},
        {"shift F5 F10 xterm", "\x1B[15;2~\x1B[21;2~", shift_f(5) + shift_f(10)},
        {"shift F1 F3 F10 rxvt/linux", "\x1B[23~\x1B[25~\x1B[34~", shift_f(1) + shift_f(3) + shift_f(10)},
        {"shift F5 rxvt", "\x1B[15$", shift_f(5)},
        // keypad
        {"keypad enter", "\x1BOM", "\r"},
        {"keypad digits", "\x1BOq\x1BOy", "19"},
        {"shift tab", "\x1B[Z", "\t"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_all(c.input), c.keys) << c.name;
}

TEST(KeyDecoder, CtrlAndAltWithSpecialKeysAreIgnored) {
    const std::vector<Case> cases = {
        {"ctrl arrow xterm", "\x1B[1;5C", ""},
        {"alt arrow xterm", "\x1B[1;3A", ""},
        {"ctrl delete", "\x1B[3;5~", ""},
        {"ctrl page up rxvt", "\x1B[5^", ""},
        {"ctrl shift insert rxvt", "\x1B[2@", ""},
        {"ctrl arrow rxvt", "\x1BOc", ""},
        {"alt arrow as escape prefix", "\x1B\x1B[A", ""},
        {"alt home application", "\x1B\x1BOH", ""},
        {"ctrl F1", "\x1B[1;5P", ""},
        {"alt return", "\x1B\r", ""},
        {"alt backspace", "\x1B\x7F", ""},
        {"alt tab", "\x1B\t", ""},
        {"alt escape", "\x1B\x1B", ""},
        {"alt letter", "\x1Bx", ""},
        {"shift with an rxvt shifted F key", "\x1B[23;2~", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_all(c.input + "k"), c.keys + "k") << c.name;
}

TEST(KeyDecoder, UnknownSequencesAreDroppedWhole) {
    const std::vector<Case> cases = {
        {"unknown tilde key", "\x1B[99~", ""},
        {"F11 with modifiers", "\x1B[23;5~", ""},
        {"mouse report", "\x1B[<0;12;5M", ""},
        {"focus event", "\x1B[I", ""},
        {"bracketed paste marks", "\x1B[200~ab\x1B[201~", "ab"},
        {"intermediate byte", "\x1B[2 q", ""},
        {"three parameters", "\x1B[1;2;3A", ""},
        {"unknown ss3", "\x1BOz", ""},
        {"broken off by a control byte", "\x1B[12\rx", "\rx"},
        {"unfinished at the wait", "\x1B[1;5", ""},
        {"endless parameters", "\x1B[" + std::string(40, '1'), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_all(c.input), c.keys) << c.name;
}

TEST(KeyDecoder, WaitsForTheRestOfASequence) {
    for (std::string start : {"\x1B", "\x1B[", "\x1B[1;", "\x1BO", "\x1B[[", "\xE3\x81", "\x1B\x1B"}) {
        DecodedKey key = decode_key(start, Charset::utf8, true);
        EXPECT_EQ(key.outcome, DecodeOutcome::partial) << testing::PrintToString(start);
    }
    DecodedKey lone = decode_key("\x1B", Charset::utf8, false);
    EXPECT_EQ(lone.outcome, DecodeOutcome::complete);
    EXPECT_EQ(lone.keys, "\x1B");
    EXPECT_EQ(decode_key("\x1B[", Charset::utf8, false).outcome, DecodeOutcome::unknown);
    EXPECT_EQ(decode_key("\x1B[", Charset::utf8, false).length, 2u);
    // Escape then a key in one read is one sequence only when it forms one.
    DecodedKey first = decode_key("\x1B[Ab", Charset::utf8, true);
    EXPECT_EQ(first.length, 3u);
    EXPECT_EQ(first.keys, up);
}

TEST(KeyDecoder, TypedTextBecomesShiftJis) {
    // あ, ア, ■, →, and the half-width katakana ｱ.
    EXPECT_EQ(decode_all("\xE3\x81\x82\xE3\x82\xA2\xE2\x96\xA0\xE2\x86\x92\xEF\xBD\xB1"),
              "\x82\xA0\x83\x41\x81\xA1\x81\xA8\xB1");
    // A character split over two reads waits for its second part.
    EXPECT_EQ(decode_key("\xE6\xBC", Charset::utf8, true).outcome, DecodeOutcome::partial);
    EXPECT_EQ(decode_all("\xE6\xBC\xA2"), "\x8A\xBF");  // 漢
}

TEST(KeyDecoder, CharactersShiftJisCannotHoldAreRefused) {
    int refusals = 0;
    // é is not in CP932; the emoji neither; U+0085 is a C1 control.
    EXPECT_EQ(decode_all("a\xC3\xA9" "b\xF0\x9F\x98\x80" "c\xC2\x85", Charset::utf8, &refusals), "abc");
    EXPECT_EQ(refusals, 3);
    // Malformed UTF-8 is dropped without a beep.
    refusals = 0;
    EXPECT_EQ(decode_all("\xC0\xAF" "d\xE3\x41" "e\xFF", Charset::utf8, &refusals), "dAe");
    EXPECT_EQ(refusals, 0);
}

TEST(KeyDecoder, JapaneseLocaleCharsets) {
    EXPECT_EQ(decode_all("\xA4\xA2\x8E\xB1x", Charset::euc_jp), "\x82\xA0\xB1x");  // あ ｱ x
    EXPECT_EQ(decode_all("\x82\xA0\xB1x", Charset::shift_jis), "\x82\xA0\xB1x");
    int refusals = 0;
    EXPECT_EQ(decode_all("\x85\x40y", Charset::shift_jis, &refusals), "y");  // undefined in CP932
    EXPECT_EQ(refusals, 1);
}

TEST(KeyDecoder, AnswerBytesFromAPipe) {
    bool after_cr = false;
    EXPECT_EQ(keys_from_answer_bytes("PLAN\n2\r\n1\r", after_cr), "PLAN\r2\r1\r");
    // CR at the end of one read and LF at the start of the next are one line end.
    EXPECT_EQ(keys_from_answer_bytes("\nx\x1B[A", after_cr), "x\x1B[A");
    EXPECT_FALSE(after_cr);
}

}  // namespace
}  // namespace jw
