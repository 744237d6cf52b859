#include "host/key_decoder.h"

#include <optional>

#include "platform/sjis.h"
#include "system/keys.h"

namespace jw {

namespace {

constexpr unsigned char esc = 0x1B;
// The longest escape sequence worth waiting for; longer ones are noise.
constexpr std::size_t longest_sequence = 32;

using keys::function_key;
using keys::shift_function_key;
using keys::special_key;

DecodedKey complete(std::size_t length, std::string keys) {
    return DecodedKey{DecodeOutcome::complete, length, std::move(keys), false};
}
DecodedKey ignored(std::size_t length) { return complete(length, {}); }
DecodedKey unknown(std::size_t length) { return DecodedKey{DecodeOutcome::unknown, length, {}, false}; }
DecodedKey partial_or_unknown(std::size_t length, bool more_may_follow) {
    if (more_may_follow && length < longest_sequence) return DecodedKey{DecodeOutcome::partial, 0, {}, false};
    return unknown(length);
}
DecodedKey refused(std::size_t length) { return DecodedKey{DecodeOutcome::complete, length, {}, true}; }

// The keys a sequence names, before modifiers are looked at.
enum class KeyKind { none, special, function, shift_function, text };
struct Named {
    KeyKind kind = KeyKind::none;
    int code = 0;  // special: the code after 0xFF; function keys: 1-10; text: the byte
};

// Modifier bits as xterm encodes them in its parameter (value - 1).
constexpr int mod_shift = 1, mod_alt = 2, mod_ctrl = 4, mod_meta = 8;

// Applies modifiers the way the PC-9801 keyboard knows them: Shift turns F1-F10
// into Shift+F1-F10 and leaves the other special keys as they are; Ctrl, Alt
// (GRPH) or Meta with a special or function key make the press ignored.
DecodedKey with_modifiers(Named key, int modifiers, std::size_t length) {
    if (key.kind == KeyKind::none) return ignored(length);
    if (modifiers & (mod_alt | mod_ctrl | mod_meta)) return ignored(length);
    switch (key.kind) {
    case KeyKind::special: return complete(length, special_key(key.code));
    case KeyKind::function:
        return complete(length, (modifiers & mod_shift) ? shift_function_key(key.code) : function_key(key.code));
    case KeyKind::shift_function:
        if (modifiers & mod_shift) return ignored(length);
        return complete(length, shift_function_key(key.code));
    case KeyKind::text: return complete(length, std::string(1, static_cast<char>(key.code)));
    case KeyKind::none: break;
    }
    return ignored(length);
}

constexpr Named special_named(int code) { return {KeyKind::special, code}; }
constexpr Named function_named(int n) { return {KeyKind::function, n}; }
constexpr Named shift_function_named(int n) { return {KeyKind::shift_function, n}; }

// The sequences that name a key: "n~" for CSI n ~ (and rxvt's n $, n ^, n @),
// a letter for the final byte of CSI [n;m] letter and SS3 letter.
struct SequenceKey {
    std::string_view sequence;
    Named key;
};
constexpr SequenceKey sequence_keys[] = {
    {"1~", special_named(keys::home)},  // Home (linux, screen, rxvt)
    {"7~", special_named(keys::home)},
    {"2~", special_named(keys::ins)},   // Insert
    {"3~", special_named(keys::del)},   // Delete
    {"4~", special_named(keys::help)},  // End: HELP
    {"8~", special_named(keys::help)},
    {"5~", special_named(keys::roll_up)},    // PageUp: ROLL UP
    {"6~", special_named(keys::roll_down)},  // PageDown: ROLL DOWN
    {"11~", function_named(1)},
    {"12~", function_named(2)},
    {"13~", function_named(3)},
    {"14~", function_named(4)},
    {"15~", function_named(5)},
    {"17~", function_named(6)},
    {"18~", function_named(7)},
    {"19~", function_named(8)},
    {"20~", function_named(9)},
    {"21~", function_named(10)},
    // rxvt and the Linux console send Shift+F1-F10 as F11-F20.
    {"23~", shift_function_named(1)},
    {"24~", shift_function_named(2)},
    {"25~", shift_function_named(3)},
    {"26~", shift_function_named(4)},
    {"28~", shift_function_named(5)},
    {"29~", shift_function_named(6)},
    {"31~", shift_function_named(7)},
    {"32~", shift_function_named(8)},
    {"33~", shift_function_named(9)},
    {"34~", shift_function_named(10)},
    // Final letters that name a key by themselves (arrows, Home, End, F1-F4).
    {"A", special_named(keys::up)},
    {"B", special_named(keys::down)},
    {"C", special_named(keys::right)},
    {"D", special_named(keys::left)},
    {"H", special_named(keys::home)},
    {"F", special_named(keys::help)},
    {"P", function_named(1)},
    {"Q", function_named(2)},
    {"R", function_named(3)},
    {"S", function_named(4)},
    {"E", Named{}},  // keypad 5: no key
    {"G", Named{}},
};

std::optional<Named> sequence_key(std::string_view sequence) {
    for (const SequenceKey& entry : sequence_keys)
        if (entry.sequence == sequence) return entry.key;
    return std::nullopt;
}

// The key of CSI n ~; none when n names none.
Named tilde_key(int n) {
    if (n < 0) return {};
    return sequence_key(std::to_string(n) + "~").value_or(Named{});
}

// The key a final letter names by itself; nullopt when it names none.
std::optional<Named> letter_key(unsigned char final_byte) {
    const char letter = static_cast<char>(final_byte);
    return sequence_key(std::string_view(&letter, 1));
}

// Parameters of a CSI or SS3 sequence: "n;m" with both optional.
struct Parameters {
    int first = -1;   // -1: not given
    int second = -1;
    bool valid = true;
};

Parameters parse_parameters(std::string_view text) {
    Parameters p;
    int index = 0;
    int value = -1;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            // Values past 9999 name no key; stop growing there so that an
            // absurd parameter cannot overflow.
            if (value > 9999) continue;
            value = (value < 0 ? 0 : value) * 10 + (ch - '0');
            if (value > 9999) p.valid = false;
        } else if (ch == ';') {
            if (index == 0) p.first = value; else if (index == 1) p.second = value;
            ++index;
            value = -1;
        } else {
            p.valid = false;  // private markers: mouse reports and the like
        }
    }
    if (index == 0) p.first = value; else if (index == 1) p.second = value;
    if (index > 1) p.valid = false;
    return p;
}

int modifiers_of(int parameter) { return parameter > 1 ? parameter - 1 : 0; }

DecodedKey decode_csi(std::string_view bytes, bool more_may_follow) {
    // bytes start with ESC [
    if (bytes.size() > 2 && bytes[2] == '[') {
        // The Linux console's F1-F5: ESC [ [ A-E.
        if (bytes.size() < 4) return partial_or_unknown(bytes.size(), more_may_follow);
        unsigned char letter = static_cast<unsigned char>(bytes[3]);
        if (letter >= 'A' && letter <= 'E') return complete(4, function_key(letter - 'A' + 1));
        return unknown(4);
    }
    std::size_t i = 2;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x30 && static_cast<unsigned char>(bytes[i]) <= 0x3F) ++i;
    std::size_t parameters_end = i;
    // rxvt ends its Shift+key sequences with '$', which is an intermediate byte elsewhere.
    bool rxvt_shift = i < bytes.size() && bytes[i] == '$' && i > 2;
    while (!rxvt_shift && i < bytes.size() && static_cast<unsigned char>(bytes[i]) >= 0x20 &&
           static_cast<unsigned char>(bytes[i]) <= 0x2F)
        ++i;
    if (i >= bytes.size()) return partial_or_unknown(bytes.size(), more_may_follow);
    unsigned char final_byte = static_cast<unsigned char>(bytes[i]);
    if (!rxvt_shift && (final_byte < 0x40 || final_byte > 0x7E)) return unknown(i);  // broken off by a stray byte
    std::size_t length = i + 1;
    if (parameters_end != i) return unknown(length);  // intermediates: nothing a key sends
    Parameters p = parse_parameters(bytes.substr(2, parameters_end - 2));
    if (!p.valid) return unknown(length);
    switch (final_byte) {
    case '~': case '$': case '^': case '@': {
        Named key = tilde_key(p.first);
        if (key.kind == KeyKind::none) return unknown(length);
        int modifiers = modifiers_of(p.second);
        // rxvt marks modifiers by the final byte instead.
        if (final_byte == '$') modifiers |= mod_shift;
        if (final_byte == '^') modifiers |= mod_ctrl;
        if (final_byte == '@') modifiers |= mod_ctrl | mod_shift;
        return with_modifiers(key, modifiers, length);
    }
    case 'Z': return complete(length, "\t");  // Shift+Tab
    case 'a': case 'b': case 'c': case 'd': {  // rxvt Shift+arrows
        static constexpr int codes[] = {keys::up, keys::down, keys::right, keys::left};
        return complete(length, special_key(codes[final_byte - 'a']));
    }
    default: break;
    }
    if (auto key = letter_key(final_byte)) {
        // F1-F4 come this way only with modifiers (ESC [ 1 ; m P).
        if (key->kind == KeyKind::function && p.first < 0 && p.second < 0) return unknown(length);
        return with_modifiers(*key, modifiers_of(p.second), length);
    }
    return unknown(length);
}

DecodedKey decode_ss3(std::string_view bytes, bool more_may_follow) {
    // bytes start with ESC O; some terminals put a modifier digit before the final.
    std::size_t i = 2;
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') ++i;
    if (i >= bytes.size()) return partial_or_unknown(bytes.size(), more_may_follow);
    int modifiers = 0;
    if (i > 2) modifiers = modifiers_of(parse_parameters(bytes.substr(2, i - 2)).first);
    unsigned char final_byte = static_cast<unsigned char>(bytes[i]);
    std::size_t length = i + 1;
    if (final_byte == 'M') return with_modifiers({KeyKind::text, keys::ret}, modifiers, length);  // keypad Enter
    if (final_byte >= 'a' && final_byte <= 'd') return ignored(length);  // rxvt Ctrl+arrows
    if (final_byte >= 'j' && final_byte <= 'y') {                        // keypad in application mode
        static constexpr char keypad[] = "*+,-./0123456789";
        return complete(length, std::string(1, keypad[final_byte - 'j']));
    }
    if (final_byte == 'X') return complete(length, "=");
    if (auto key = letter_key(final_byte)) return with_modifiers(*key, modifiers, length);
    if (final_byte < 0x40 || final_byte > 0x7E) return unknown(i);
    return unknown(length);
}

DecodedKey decode_escape(std::string_view bytes, Charset charset, bool more_may_follow) {
    if (bytes.size() == 1) {
        if (more_may_follow) return DecodedKey{DecodeOutcome::partial, 0, {}, false};
        return complete(1, "\x1B");
    }
    unsigned char second = static_cast<unsigned char>(bytes[1]);
    if (second == '[') return decode_csi(bytes, more_may_follow);
    if (second == 'O') return decode_ss3(bytes, more_may_follow);
    // Alt (GRPH) with a key: the terminal sends ESC before the key's own bytes.
    // GRPH with ESC, BS, TAB, Return or a special key is ignored; the PC-9801's
    // graphic characters have no counterpart here, so GRPH with a character
    // is ignored as well.
    if (second == esc && bytes.size() > 2 && bytes[2] != '[' && bytes[2] != 'O') return ignored(2);
    DecodedKey inner = decode_key(bytes.substr(1), charset, more_may_follow);
    switch (inner.outcome) {
    case DecodeOutcome::partial: return inner;
    case DecodeOutcome::unknown: return unknown(inner.length + 1);
    case DecodeOutcome::complete: break;
    }
    return ignored(inner.length + 1);
}

std::optional<unsigned> utf8_code_point(std::string_view bytes, std::size_t length) {
    unsigned lead = static_cast<unsigned char>(bytes[0]);
    unsigned value = length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < length; ++k) value = value << 6 | (static_cast<unsigned char>(bytes[k]) & 0x3F);
    static constexpr unsigned smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return value;
}

DecodedKey decode_utf8(std::string_view bytes, bool more_may_follow) {
    unsigned char lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0) return unknown(1);
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= bytes.size()) return partial_or_unknown(bytes.size(), more_may_follow);
        unsigned char b = static_cast<unsigned char>(bytes[k]);
        if (b < 0x80 || b > 0xBF) return unknown(k);
    }
    auto code_point = utf8_code_point(bytes, length);
    if (!code_point) return unknown(length);
    if (*code_point < 0xA0) return refused(length);  // C1 controls are no characters to type
    auto sjis = utf8_to_sjis(bytes.substr(0, length));
    if (!sjis || sjis->empty() || sjis->size() > 2) return refused(length);
    return complete(length, *sjis);
}

bool is_sjis_lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

DecodedKey decode_sjis(std::string_view bytes, bool more_may_follow) {
    unsigned char lead = static_cast<unsigned char>(bytes[0]);
    if (lead >= 0xA1 && lead <= 0xDF) return complete(1, std::string(1, bytes[0]));
    if (!is_sjis_lead(lead)) return unknown(1);
    if (bytes.size() < 2) return partial_or_unknown(1, more_may_follow);
    unsigned char trail = static_cast<unsigned char>(bytes[1]);
    if (trail < 0x40 || trail == 0x7F || trail > 0xFC) return unknown(1);
    if (!sjis_char_to_utf8(lead, trail)) return refused(2);
    return complete(2, std::string(bytes.substr(0, 2)));
}

DecodedKey decode_euc_jp(std::string_view bytes, bool more_may_follow) {
    unsigned char lead = static_cast<unsigned char>(bytes[0]);
    std::size_t length = lead == 0x8F ? 3 : (lead == 0x8E || (lead >= 0xA1 && lead <= 0xFE)) ? 2 : 0;
    if (length == 0) return unknown(1);
    for (std::size_t k = 1; k < length; ++k) {
        if (k >= bytes.size()) return partial_or_unknown(bytes.size(), more_may_follow);
        unsigned char b = static_cast<unsigned char>(bytes[k]);
        if (b < 0xA1 || b > 0xFE) return unknown(k);
    }
    auto sjis = convert_text("CP932", "EUC-JP-MS", bytes.substr(0, length));
    if (!sjis || sjis->empty() || sjis->size() > 2) return refused(length);
    return complete(length, *sjis);
}

}  // namespace

DecodedKey decode_key(std::string_view bytes, Charset charset, bool more_may_follow) {
    if (bytes.empty()) return DecodedKey{DecodeOutcome::partial, 0, {}, false};
    unsigned char first = static_cast<unsigned char>(bytes[0]);
    if (first == esc) return decode_escape(bytes, charset, more_may_follow);
    if (first == 0x7F) return complete(1, std::string(1, static_cast<char>(keys::bs)));  // the Backspace key
    if (first < 0x80) return complete(1, std::string(1, bytes[0]));
    switch (charset) {
    case Charset::utf8: return decode_utf8(bytes, more_may_follow);
    case Charset::shift_jis: return decode_sjis(bytes, more_may_follow);
    case Charset::euc_jp: return decode_euc_jp(bytes, more_may_follow);
    }
    return unknown(1);
}

std::string keys_from_answer_bytes(std::string_view bytes, bool& after_cr) {
    std::string keys;
    keys.reserve(bytes.size());
    for (char b : bytes) {
        if (b == '\n') {
            if (!after_cr) keys += '\r';
        } else {
            keys += b;
        }
        after_cr = b == '\r';
    }
    return keys;
}

}  // namespace jw
