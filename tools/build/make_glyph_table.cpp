// Writes the table of every Shift JIS (CP932) character's UTF-8, as the C
// library's converter gives it, for the program to look up without opening
// a converter: opening one and converting the rows a screen shows took a
// good part of every start.
//
//   make_glyph_table OUTPUT
//
// Entry k of `glyph_spans` is the character k: 0 to 255 the single bytes,
// then for each lead byte in turn (0x81 to 0x9F, 0xE0 to 0xFC) its trails
// 0x40 to 0xFC. An entry holds the offset of the character's bytes in
// `glyph_bytes` (high 24 bits) and their length (low 8 bits); a length of 0
// is a character CP932 does not define.
#include <iconv.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool is_lead(int b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

std::string convert(iconv_t cd, const char* bytes, std::size_t n, bool& defined) {
    char buffer[16];
    char* in = const_cast<char*>(bytes);
    std::size_t in_left = n;
    char* out = buffer;
    std::size_t out_left = sizeof buffer;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    defined = iconv(cd, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1) && in_left == 0;
    return defined ? std::string(buffer, sizeof buffer - out_left) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_glyph_table OUTPUT\n");
        return 2;
    }
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::perror("make_glyph_table: CP932 to UTF-8");
        return 1;
    }
    std::string bytes;
    std::vector<unsigned long> spans;
    auto add = [&](const char* in, std::size_t n) {
        bool defined = false;
        const std::string utf8 = convert(cd, in, n, defined);
        spans.push_back(defined && !utf8.empty() ? (bytes.size() << 8) | utf8.size() : 0);
        bytes += utf8;
    };
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        add(&c, 1);
    }
    for (int lead = 0; lead < 256; ++lead) {
        if (!is_lead(lead)) continue;
        for (int trail = 0x40; trail <= 0xFC; ++trail) {
            const char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            add(pair, 2);
        }
    }
    iconv_close(cd);
    FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Made by tools/make_glyph_table from the C library's CP932 converter.\n");
    std::fprintf(out, "constexpr unsigned char glyph_bytes[] = {");
    for (std::size_t i = 0; i < bytes.size(); ++i)
        std::fprintf(out, "%s%u,", i % 24 == 0 ? "\n" : "", static_cast<unsigned char>(bytes[i]));
    std::fprintf(out, "\n};\nconstexpr unsigned int glyph_spans[] = {");
    for (std::size_t i = 0; i < spans.size(); ++i) std::fprintf(out, "%s%lu,", i % 12 == 0 ? "\n" : "", spans[i]);
    std::fprintf(out, "\n};\n");
    return std::fclose(out) == 0 ? 0 : 1;
}
