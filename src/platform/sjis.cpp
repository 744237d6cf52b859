#include "platform/sjis.h"

#include <iconv.h>

#include <cerrno>

namespace jw {

namespace {

// Every character's UTF-8 as the C library's CP932 converter gives it, made
// when the program is built (tools/build/make_glyph_table.cpp).
#include "platform/glyph_table.inc"

// A converter that could not be opened for want of memory or descriptors
// is no text that fails to convert: it is reported as such.
[[noreturn]] void converter_unavailable() { throw ConverterUnavailable{}; }

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::optional<std::string> convert(const char* to, const char* from, std::string_view in) {
    // CP932 and UTF-8 both hold ASCII as it is: no converter is opened for it.
    const auto ascii_set = [](std::string_view set) { return set == "UTF-8" || set == "CP932"; };
    if (ascii_set(to) && ascii_set(from) && is_ascii(in)) return std::string(in);
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // The program's own pair is always there but for want of memory
        // (its module could not be loaded); another set may be unknown.
        const bool own_pair = std::string_view(to) == "CP932" || std::string_view(from) == "CP932";
        if (errno != EINVAL || (own_pair && (std::string_view(to) == "UTF-8" || std::string_view(from) == "UTF-8")))
            converter_unavailable();
        return std::nullopt;   // a character set this system does not know
    }
    std::string out;
    out.resize(in.size() * 4 + 16);
    char* in_ptr = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    bool ok = true;
    while (in_left > 0) {
        if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
            if (errno == E2BIG) {
                std::size_t used = out.size() - out_left;
                out.resize(out.size() * 2);
                out_ptr = out.data() + used;
                out_left = out.size() - used;
                continue;
            }
            ok = false;
            break;
        }
    }
    if (ok && iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) ok = false;
    std::size_t used = out.size() - out_left;
    iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(used);
    return out;
}

// The table's entry of a character: a single byte (trail < 0) or a lead byte
// and a trail 0x40 to 0xFC; -1 for a pair that is no character's.
constexpr int first_trail = 0x40;
constexpr int last_trail = 0xFC;
constexpr int trails_per_lead = last_trail - first_trail + 1;

int glyph_entry(int lead, int trail) {
    if (trail < 0) return lead;
    if (!is_lead_byte(static_cast<unsigned char>(lead)) || trail < first_trail || trail > last_trail) return -1;
    const int lead_index = lead <= 0x9F ? lead - 0x81 : lead - 0xE0 + (0x9F - 0x81 + 1);
    return 256 + lead_index * trails_per_lead + (trail - first_trail);
}

std::string_view glyph_of(int entry) {
    const unsigned int span = glyph_spans[entry];
    return {reinterpret_cast<const char*>(glyph_bytes) + (span >> 8), span & 0xFF};
}

}  // namespace

std::optional<std::string> convert_text(const char* to, const char* from, std::string_view text) {
    return convert(to, from, text);
}

std::optional<std::string> sjis_to_utf8(std::string_view sjis) {
    std::string out;
    out.reserve(sjis.size() * 3 / 2);
    for (std::size_t i = 0; i < sjis.size(); ++i) {
        const auto b = static_cast<unsigned char>(sjis[i]);
        int entry = b;
        if (is_lead_byte(b)) {
            if (i + 1 >= sjis.size()) return std::nullopt;   // a lead byte without its trail
            entry = glyph_entry(b, static_cast<unsigned char>(sjis[++i]));
            if (entry < 0) return std::nullopt;
        }
        const std::string_view glyph = glyph_of(entry);
        if (glyph.empty()) return std::nullopt;
        out += glyph;
    }
    return out;
}

std::optional<std::string> utf8_to_sjis(std::string_view utf8) { return convert("CP932", "UTF-8", utf8); }

std::optional<std::string_view> sjis_char_to_utf8(int lead, int trail) {
    const int entry = glyph_entry(lead & 0xFF, trail < 0 ? -1 : trail & 0xFF);
    if (entry < 0) return std::nullopt;
    const std::string_view glyph = glyph_of(entry);
    if (glyph.empty()) return std::nullopt;
    return glyph;
}

}  // namespace jw
