#include "platform/sjis.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

namespace jw {

namespace {

// A converter that could not be opened for want of memory or descriptors
// is no text that fails to convert: it is reported as such.
[[noreturn]] void converter_unavailable() { throw ConverterUnavailable{}; }

std::optional<std::string> convert(const char* to, const char* from, std::string_view in) {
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

// The characters converted one at a time, on first use, so that a screen
// pays only for the characters it shows: the 256 single bytes together, and
// the double-byte characters one row per lead byte (its trails 0x40 to 0xFC)
// when a character of that row is first asked for. A code that is no
// character of CP932 holds nothing.
constexpr int first_trail = 0x40;
constexpr int last_trail = 0xFC;
constexpr int single_row = 0;   // the single bytes; lead bytes use rows 0x81-0x9F and 0xE0-0xFC

struct GlyphRow {
    std::array<std::optional<std::string>, 256> glyphs;   // by byte (single) or trail (double-byte)
};

struct GlyphCache {
    std::once_flag open_once;
    iconv_t converter = reinterpret_cast<iconv_t>(-1);
    int open_errno = 0;
    std::mutex converting;   // the converter is used by one row's filling at a time
    std::array<std::once_flag, 256> row_once;
    std::array<std::unique_ptr<GlyphRow>, 256> rows;
};

GlyphCache& cache() {
    static GlyphCache c;
    return c;
}

std::optional<std::string> convert_one(iconv_t cd, const char* bytes, std::size_t n) {
    char buffer[16];
    char* in_ptr = const_cast<char*>(bytes);
    std::size_t in_left = n;
    char* out_ptr = buffer;
    std::size_t out_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) || in_left != 0)
        return std::nullopt;
    return std::string(buffer, sizeof buffer - out_left);
}

void fill_row(GlyphCache& c, int row) {
    std::call_once(c.open_once, [&] {
        c.converter = iconv_open("UTF-8", "CP932");
        c.open_errno = c.converter == reinterpret_cast<iconv_t>(-1) ? errno : 0;
    });
    if (c.open_errno != 0) converter_unavailable();
    auto glyphs = std::make_unique<GlyphRow>();
    if (c.converter != reinterpret_cast<iconv_t>(-1)) {
        std::lock_guard<std::mutex> lock(c.converting);
        if (row == single_row) {
            for (int b = 0; b < 256; ++b) {
                char byte = static_cast<char>(b);
                glyphs->glyphs[static_cast<std::size_t>(b)] = convert_one(c.converter, &byte, 1);
            }
        } else {
            for (int trail = first_trail; trail <= last_trail; ++trail) {
                char bytes[2] = {static_cast<char>(row), static_cast<char>(trail)};
                glyphs->glyphs[static_cast<std::size_t>(trail)] = convert_one(c.converter, bytes, 2);
            }
        }
    }
    c.rows[static_cast<std::size_t>(row)] = std::move(glyphs);
}

bool is_lead(int b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

}  // namespace

std::optional<std::string> convert_text(const char* to, const char* from, std::string_view text) {
    return convert(to, from, text);
}

std::optional<std::string> sjis_to_utf8(std::string_view sjis) { return convert("UTF-8", "CP932", sjis); }

std::optional<std::string> utf8_to_sjis(std::string_view utf8) { return convert("CP932", "UTF-8", utf8); }

const std::string* sjis_char_to_utf8(int lead, int trail) {
    GlyphCache& c = cache();
    lead &= 0xFF;
    int row = single_row;
    int index = lead;
    if (trail >= 0) {
        trail &= 0xFF;
        if (!is_lead(lead) || trail < first_trail || trail > last_trail) return nullptr;
        row = lead;
        index = trail;
    }
    std::call_once(c.row_once[static_cast<std::size_t>(row)], [&] { fill_row(c, row); });
    const auto& glyph = c.rows[static_cast<std::size_t>(row)]->glyphs[static_cast<std::size_t>(index)];
    return glyph ? &*glyph : nullptr;
}

}  // namespace jw
