// Shift JIS (CP932) to and from UTF-8, for the host's file names, the
// terminal's characters and typed text. The program's own logic never
// converts; only the host layer does.
#pragma once

#include <new>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace jw {

// True for the first byte of a Shift JIS double-byte character.
constexpr bool is_lead_byte(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// True for a byte that may follow a lead byte.
constexpr bool is_trail_byte(unsigned char b) { return b >= 0x40 && b <= 0xFC && b != 0x7F; }

// The length of the UTF-8 sequence that begins with this byte: 1 for ASCII,
// 2 to 4 for the lead byte of a longer one, 0 for a byte no well-formed
// sequence begins with (a continuation byte, C0, C1, F5 and above).
constexpr std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// ASCII letters a-z to A-Z; every other byte as it is.
constexpr unsigned char ascii_upper(unsigned char b) {
    return (b >= 'a' && b <= 'z') ? static_cast<unsigned char>(b - 'a' + 'A') : b;
}

// Thrown when a converter cannot be opened for want of memory (or of
// descriptors): the system side reports it as the memory stop, not as a
// text that does not convert.
struct ConverterUnavailable : std::bad_alloc {
    const char* what() const noexcept override { return "no memory for a character set converter"; }
};

// A whole text; nullopt when it holds a byte sequence CP932 does not define.
std::optional<std::string> sjis_to_utf8(std::string_view sjis);
std::optional<std::string> utf8_to_sjis(std::string_view utf8);

// Any conversion iconv knows, for the terminal's own character set (for
// example "EUC-JP-MS" to "CP932"); nullopt when the text does not convert.
std::optional<std::string> convert_text(const char* to, const char* from, std::string_view text);

// One character: a single byte (trail < 0) or a lead and a trail byte.
// nullopt when CP932 does not define it. The text lies in a table made when
// the program was built, so it needs neither a converter nor memory.
std::optional<std::string_view> sjis_char_to_utf8(int lead, int trail);

}  // namespace jw
