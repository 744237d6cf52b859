// Numbers and texts: the program's one numeric type, its whole numbers, the
// number text, number reading and the text operations.
//
// A Number is an IEEE 754 single-precision value. Arithmetic rounds to
// nearest, ties to even; a result below 2^-126 in magnitude becomes +0 and a
// result too large is error 6, so infinities, NaNs and subnormals never arise.
// Number reading yields a Wide (double) that is never stored: it is either
// rounded to a whole number or narrowed to a Number at once.
//
// A Text is 0 to 32767 bytes of Shift JIS. A lead byte (0x81-0x9F, 0xE0-0xFC)
// and the byte after it form one double-byte character; every text operation
// here counts bytes. Texts are never converted inside the program's logic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sjis.h"

namespace jw {

using Number = float;
using Wide = double;
using Text = std::string;

inline constexpr int max_text_length = 32767;

enum class Comparison { less, equal, greater };

// Numbers. Failing operations raise RunError (error numbers in the comments).
Number add_numbers(Number a, Number b);             // 6 when too large
Comparison compare_numbers(Number a, Number b);     // exact; +0 equals -0
std::int16_t round_to_integer(Wide x);              // half to even; 6 outside -32768..32767
std::int32_t round_to_long(Wide x);                 // half to even; 6 outside 32 bits
Number narrow_to_number(Wide w);                    // ties to even; 6 when too large
Text number_text(Number x);                         // " 1", "-.5", " 1.234568E+07"

// The number text of a whole number below 10^7 in magnitude, written into
// out without allocating; returns its length, or 0 (nothing written) for any
// other number, whose text number_text makes.
inline constexpr std::size_t small_number_text_room = 8;
std::size_t small_whole_number_text(Number x, char (&out)[small_number_text_room + 1]);
Wide text_to_number(const Text& t);                 // 2, 6 or 13 on malformed input

// Number reading from byte `from` of t, as text_to_number reads it; `next` is
// the byte index of the first character that is not part of the number (the
// blanks before it passed over), or the end of what was read.
struct NumberScan {
    Wide value = 0;
    std::size_t next = 0;
};
NumberScan scan_number(const Text& t, std::size_t from);

// Texts.
Text repeat_text(int n, const Text& t);             // 5: n < 0 or t empty
Text char_text(int code);                           // 5 outside 0..255
Text left_text(const Text& t, int n);               // 5: n < 0
Text right_text(const Text& t, int n);              // 5: n < 0
Text mid_text(const Text& t, int start, int n);     // 5: n < 0 or start < 1
int text_length(const Text& t);
Text join_texts(const Text& a, const Text& b);      // 5 beyond 32767 bytes
bool texts_equal(const Text& a, const Text& b);

}  // namespace jw
