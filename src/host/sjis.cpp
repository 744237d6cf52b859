/*
 * Converts text between character sets through iconv, in two ways. Whole strings open a converter
 * for each call and succeed or fail as a unit. Single characters come from a process-wide table,
 * which the first lookup fills with the UTF-8 form of the CP932 codes, so later lookups only index
 * an array.
 */
#include "host/sjis.h"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>

namespace jw {

namespace {

// One invalid or cut-off character makes the whole result nullopt, with no partial text. Empty
// input gives an empty string, provided the converter opens.
std::optional<std::string> convert(const char* to, const char* from, std::string_view in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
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
                // The resize may move the buffer, so the count written is taken first and out_ptr
                // rebuilt from it. iconv has advanced in_ptr past what it converted, so the loop
                // resumes there.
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
    // With no input, iconv writes whatever closing sequence a stateful target charset needs.
    if (ok && iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) ok = false;
    std::size_t used = out.size() - out_left;
    iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(used);
    return out;
}

// One slot per code: single bytes at 0..255, double-byte codes at
// 256 + (lead << 8 | trail). Filled on first use.
struct GlyphCache {
    std::once_flag once;
    std::unique_ptr<std::array<std::optional<std::string>, 256 + 65536>> glyphs;
};

GlyphCache& cache() {
    static GlyphCache c;
    return c;
}

void fill(GlyphCache& c) {
    c.glyphs = std::make_unique<std::array<std::optional<std::string>, 256 + 65536>>();
    iconv_t cd = iconv_open("UTF-8", "CP932");
    // Every slot then stays empty and call_once does not run the fill again, so all lookups give
    // null.
    if (cd == reinterpret_cast<iconv_t>(-1)) return;
    auto one = [&](const char* bytes, std::size_t n) -> std::optional<std::string> {
        char buffer[16];
        char* in_ptr = const_cast<char*>(bytes);
        std::size_t in_left = n;
        char* out_ptr = buffer;
        std::size_t out_left = sizeof buffer;
        // Resets the shared converter, so a failed code cannot affect the next one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1) || in_left != 0)
            return std::nullopt;
        return std::string(buffer, sizeof buffer - out_left);
    };
    for (int b = 0; b < 256; ++b) {
        char byte = static_cast<char>(b);
        (*c.glyphs)[b] = one(&byte, 1);
    }
    for (int lead = 0x81; lead <= 0xFC; ++lead) {
        if (lead > 0x9F && lead < 0xE0) continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            (*c.glyphs)[256 + (lead << 8 | trail)] = one(bytes, 2);
        }
    }
    iconv_close(cd);
}

}  // namespace

std::optional<std::string> convert_text(const char* to, const char* from, std::string_view text) {
    return convert(to, from, text);
}

std::optional<std::string> sjis_to_utf8(std::string_view sjis) { return convert("UTF-8", "CP932", sjis); }

std::optional<std::string> utf8_to_sjis(std::string_view utf8) { return convert("CP932", "UTF-8", utf8); }

// The pointer stays valid, as the table is not changed after the fill. Null means no such
// character, as for a lead byte alone.
const std::string* sjis_char_to_utf8(int lead, int trail) {
    GlyphCache& c = cache();
    std::call_once(c.once, [&] { fill(c); });
    // Lead 0x82 with trail 0xA0 gives 256 + 0x82A0 = 33696. The masks keep the slot within the
    // table.
    std::size_t slot = trail < 0 ? static_cast<std::size_t>(lead & 0xFF)
                                 : 256 + ((static_cast<std::size_t>(lead & 0xFF) << 8) | (trail & 0xFF));
    const auto& glyph = (*c.glyphs)[slot];
    return glyph ? &*glyph : nullptr;
}

}  // namespace jw
