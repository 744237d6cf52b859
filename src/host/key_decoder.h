// The keyboard decoder: turns the bytes a terminal sends for its keys into
// the PC-9801 key bytes the Console reads. It is pure: bytes in, keys out.
//
// Output bytes (named in system/keys.h): special keys as 0xFF then a code
// (right 0x1C, left 0x1D, up 0x1E, down 0x1F, HOME/CLR 0x0B, HELP 0x01,
// INS 0x12, DEL 0x7F, ROLL UP 0x18, ROLL DOWN 0x19); F1-F10 as 0x80 then
// 0x20-0x29, Shift+F1-F10 as 0x80 then 0x2A-0x33; Return 0x0D; BS 0x08;
// ESC 0x1B; other bytes as themselves; a double-byte character as its two
// Shift JIS bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jw {

// The character set of a terminal's text (typed and shown).
enum class Charset { utf8, euc_jp, shift_jis };

// How long the decoder wants to wait for the rest of a started sequence
// before it takes what it has (a lone ESC is the ESC key after this time).
inline constexpr int key_sequence_wait_ms = 50;

enum class DecodeOutcome {
    complete,  // `length` bytes make one key press; `keys` may be empty (an ignored key)
    partial,   // the bytes so far start a sequence; wait for more
    unknown,   // `length` bytes make a sequence the decoder does not know; drop them
};

struct DecodedKey {
    DecodeOutcome outcome = DecodeOutcome::partial;
    std::size_t length = 0;
    std::string keys;
    bool refused = false;  // a character Shift JIS cannot hold: beep
};

// Decodes the key press at the start of `bytes` (not empty). With
// `more_may_follow` false (the wait is over), a partial sequence is settled:
// a lone ESC is the ESC key, anything else is dropped as unknown.
DecodedKey decode_key(std::string_view bytes, Charset charset, bool more_may_follow);

// Keys from a standard input that is not a terminal: the bytes are the keys,
// except that a line end (LF, or CR LF) is Return. `after_cr` carries across
// calls whether the last byte seen was CR.
std::string keys_from_answer_bytes(std::string_view bytes, bool& after_cr);

}  // namespace jw
