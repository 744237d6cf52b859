// make_jww: writes a Jw_cad for Windows drawing (.jww) for the tests and the
// benchmarks, laid out field by field as such a drawing is, by code of its
// own (it shares nothing with the program's reader, so that each checks the
// other).
//
// The file: "JwwData.", the version, the header (every field, the strings
// ANSI or UTF-16), then one object stream as MFC writes it: the entity list,
// the block-definition list (each definition with its own entity list) and,
// from version 700 on, the image list. Classes and objects share one index
// space: a class takes the next index when it is declared (tag FFFF), every
// object the next one after; a class is named again by 8000|index, or, from
// index 7FFF on, by the big tag 7FFF and the DWORD 80000000|index.
//
// The main list holds its records by kind in this order: lines, arcs, points,
// texts, settings texts, solids, dimensions, block inserts. A definition
// holds --block-entities records whose kinds cycle through line, arc, point,
// text, solid and block insert. The colours cycle through fixed lists (SXF
// colours over 255 among them); every third point has style 100 (a marker,
// 20 bytes longer); solids of colour 10 carry their RGB.
//
// --manifest FILE writes one line per record in file order:
//   KIND IN_BLOCK TAG START COLOUR
// with the 0-based offsets of its object tag and of its base.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Options {
    std::uint32_t version = 700;
    int utf16 = -1;  // -1: as the version (UTF-16 from 700 on)
    long long lines = 3, arcs = 2, points = 3, texts = 2, settings_texts = 0, solids = 2, dimensions = 1,
              inserts = 1;
    long long blocks = 0, block_entities = 6, images = 0;
    bool escaped_counts = false;
    bool long_strings = false;
    std::string output, manifest;
};

enum ClassId { sen, enko, ten, moji, solid, block, sunpou, list, class_count };
constexpr const char* class_names[class_count] = {"CDataSen",   "CDataEnko",  "CDataTen",    "CDataMoji",
                                                  "CDataSolid", "CDataBlock", "CDataSunpou", "CDataList"};

constexpr std::uint16_t line_colours[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 101, 255, 256, 300, 356};
constexpr std::uint16_t text_colours[] = {1, 2, 3, 9, 5, 100, 300};
constexpr std::uint16_t solid_colours[] = {10, 1, 2, 10, 5, 300};

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "make_jww: %s\n", why.c_str());
    std::exit(1);
}

class Writer {
public:
    explicit Writer(const Options& o) : o_(o), utf16_(o.utf16 < 0 ? o.version >= 700 : o.utf16 == 1) {}

    std::vector<std::uint8_t> bytes;
    std::string manifest;

    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v));
        u8(static_cast<std::uint8_t>(v >> 8));
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void f64(double d) {
        std::uint64_t v;
        std::memcpy(&v, &d, 8);
        for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }

    // An MFC string of ASCII text (or, with `sjis`, of CP932 bytes shown
    // in UTF-16 as `wide`): its length as a BYTE, FF + WORD or FF FFFF +
    // DWORD; UTF-16 strings after the marker FF FE FF.
    void length(std::size_t n) {
        if (n < 0xFF) {
            u8(static_cast<std::uint8_t>(n));
        } else if (n < 0xFFFE) {
            u8(0xFF);
            u16(static_cast<std::uint16_t>(n));
        } else {
            u8(0xFF);
            u16(0xFFFF);
            u32(static_cast<std::uint32_t>(n));
        }
    }
    void string(std::string_view ascii, std::string_view sjis = {}, std::u16string_view wide = {}) {
        if (utf16_) {
            u8(0xFF);
            u16(0xFFFE);
            std::u16string units(ascii.begin(), ascii.end());
            units += wide;
            // After the marker a WORD of FFFE is a length, so only FFFF escapes.
            if (units.size() < 0xFF) {
                u8(static_cast<std::uint8_t>(units.size()));
            } else if (units.size() < 0xFFFF) {
                u8(0xFF);
                u16(static_cast<std::uint16_t>(units.size()));
            } else {
                u8(0xFF);
                u16(0xFFFF);
                u32(static_cast<std::uint32_t>(units.size()));
            }
            for (char16_t c : units) u16(c);
        } else {
            length(ascii.size() + sjis.size());
            bytes.insert(bytes.end(), ascii.begin(), ascii.end());
            bytes.insert(bytes.end(), sjis.begin(), sjis.end());
        }
    }

    void count(std::size_t n) {
        if (n < 0xFFFF && !o_.escaped_counts) {
            u16(static_cast<std::uint16_t>(n));
        } else {
            u16(0xFFFF);
            u32(static_cast<std::uint32_t>(n));
        }
    }

    void header() {
        bytes.insert(bytes.end(), {'J', 'w', 'w', 'D', 'a', 't', 'a', '.'});
        u32(o_.version);
        if (o_.long_strings)
            string(std::string(300, 'm'));
        else
            string("jwcolor fixture ", "\x90\x7D\x96\xCA", u"\u56F3\u9762");
        u32(3);  // paper size
        u32(0);  // write group
        for (int g = 0; g < 16; ++g) {
            u32(2), u32(0), f64(100.0), u32(0);
            for (int l = 0; l < 16; ++l) u32(2), u32(0);
        }
        for (int i = 0; i < 21; ++i) u32(i == 15 ? 123 : 0);  // dummies, dimension settings, max width
        f64(0), f64(0), f64(1), u32(0);
        u32(0), f64(0), f64(10), f64(10), f64(0), f64(0);
        for (int g = 0; g < 16; ++g)
            for (int l = 0; l < 16; ++l) string(std::to_string(g) + "-" + std::to_string(l));
        for (int g = 0; g < 16; ++g) string("group " + std::to_string(g));
        f64(0), f64(35), u32(9), f64(0);
        f64(0), f64(0);  // sky map
        u32(0), f64(1), f64(0), f64(0), f64(1), f64(0), f64(0);
        for (int i = 0; i < 8; ++i) f64(1), f64(0), f64(0), u32(0);
        f64(0), f64(0), f64(0), u32(0), f64(0), f64(0), f64(0), u32(0);
        for (int i = 0; i < 11; ++i) f64(i);
        // Screen pens: a background and nine line colours, as COLORREF.
        static constexpr std::uint32_t screen[10] = {0xFFFFFF, 0xC0C000, 0x000000, 0x00C000, 0x00C0C0,
                                                     0xC000C0, 0xFF0000, 0x808000, 0x0000FF, 0x808080};
        for (int i = 0; i < 10; ++i) u32(screen[i]), u32(static_cast<std::uint32_t>(i));
        for (int i = 0; i < 10; ++i) u32(screen[i]), u32(1), f64(0.1);
        zeros(292 + 44);     // line types, flags
        zeros(60 + 32);      // 2.5D, last sizes
        u32(0), u32(0xC0C0C0);  // solid settings
        for (std::uint32_t i = 0; i < 257; ++i) u32(i * 0x010203U & 0xFFFFFF), u32(1);
        for (int i = 0; i < 257; ++i) {
            string("sxf " + std::to_string(100 + i));
            u32(0), u32(1), f64(0.1);
        }
        zeros(33 * 16);
        for (int i = 0; i < 33; ++i) {
            string("type " + std::to_string(i));
            u32(0);
            zeros(80);
        }
        zeros(380);
    }

    // The tag of the next object, as MFC writes it.
    void tag(ClassId id) {
        tag_at_ = bytes.size();
        if (index_[id] == 0) {
            u16(0xFFFF);
            u16(static_cast<std::uint16_t>(o_.version));  // the schema
            const std::size_t n = std::strlen(class_names[id]);
            u16(static_cast<std::uint16_t>(n));
            bytes.insert(bytes.end(), class_names[id], class_names[id] + n);
            index_[id] = next_++;
        } else if (index_[id] < 0x7FFF) {
            u16(static_cast<std::uint16_t>(0x8000 | index_[id]));
        } else {
            u16(0x7FFF);
            u32(0x80000000U | index_[id]);
        }
        ++next_;
    }

    // A record's base, and its line in the manifest.
    void base(const char* kind, bool in_block, std::uint8_t style, std::uint16_t colour, bool listed = true) {
        if (listed)
            manifest += std::string(kind) + " " + (in_block ? "1" : "0") + " " + std::to_string(tag_at_) + " " +
                        std::to_string(bytes.size()) + " " + std::to_string(colour) + "\n";
        u32(0);  // curve attribute
        u8(style);
        u16(colour);
        u16(0);                                      // width
        u16(static_cast<std::uint16_t>(records_ % 16));  // layer
        u16(static_cast<std::uint16_t>(records_ / 16 % 16));
        u16(0);  // flags
        ++records_;
    }

    void line(bool in_block, long long k, bool listed = true) {
        if (listed) tag(sen);
        base("line", in_block, 1, line_colours[k % std::size(line_colours)], listed);
        f64(double(k)), f64(0), f64(double(k) + 10), f64(5);
    }
    void arc(bool in_block, long long k) {
        tag(enko);
        base("arc", in_block, 1, line_colours[(k + 3) % std::size(line_colours)]);
        f64(double(k)), f64(1), f64(5), f64(0.5), f64(k % 2 ? 6.283185307179586 : 1.5), f64(0.25), f64(k % 2 ? 1 : 0.5);
        u32(k % 2 ? 1 : 0);
    }
    void point(bool in_block, long long k, bool listed = true) {
        if (listed) tag(ten);
        const std::uint8_t style = k % 3 == 2 ? 100 : 1;
        base("point", in_block, style, line_colours[(k + 5) % std::size(line_colours)], listed);
        f64(double(k)), f64(-double(k)), u32(0);
        if (style == 100) u32(7), f64(45), f64(2);
    }
    // A text; k % 4 == 3 gives colour 9 and style 9 one unit beside the
    // settings position, which is a text like the others.
    void text(bool in_block, long long k, bool listed = true) {
        if (listed) tag(moji);
        const bool near_settings = k % 4 == 3;
        base("text", in_block, near_settings ? 9 : 2,
             near_settings ? 9 : text_colours[k % std::size(text_colours)], listed);
        f64(0), f64(near_settings ? -999 : double(k)), f64(20), f64(double(k)), u32(k % 11), f64(3), f64(3), f64(0),
            f64(0);
        string("MS Gothic");
        if (o_.long_strings && k == 0)
            string(std::string(70000, 't'));
        else
            string("text " + std::to_string(k) + " ", "\x95\xB6", u"\u6587");
    }
    void settings_text(long long k) {
        tag(moji);
        base("settings_text", false, 9, 9);
        f64(0), f64(-1000), f64(10), f64(-1000), u32(1), f64(2), f64(2), f64(0), f64(0);
        string("MS Gothic");
        string("Setting_" + std::to_string(k) + " = 1");
    }
    void solid_record(bool in_block, long long k) {
        tag(solid);
        const std::uint16_t colour = solid_colours[k % std::size(solid_colours)];
        base("solid", in_block, 1, colour);
        for (int i = 0; i < 8; ++i) f64(double(k + i));
        if (colour == 10) u32(0xC0C0C0);
    }
    void dimension(bool in_block, long long k) {
        tag(sunpou);
        base("dimension", in_block, 1, line_colours[(k + 1) % std::size(line_colours)]);
        line(in_block, k, false);
        text(in_block, k, false);
        u16(0);  // SXF mode
        line(in_block, k + 1, false);
        line(in_block, k + 2, false);
        for (int i = 0; i < 4; ++i) point(in_block, k + i, false);
    }
    void insert(bool in_block, long long k, std::uint32_t definition) {
        tag(block);
        base("block_insert", in_block, 1, 2);
        f64(double(k)), f64(double(k)), f64(1), f64(1), f64(0);
        u32(definition);
    }

    void entities() {
        const std::size_t n = static_cast<std::size_t>(o_.lines + o_.arcs + o_.points + o_.texts +
                                                       o_.settings_texts + o_.solids + o_.dimensions + o_.inserts);
        count(n);
        for (long long k = 0; k < o_.lines; ++k) line(false, k);
        for (long long k = 0; k < o_.arcs; ++k) arc(false, k);
        for (long long k = 0; k < o_.points; ++k) point(false, k);
        for (long long k = 0; k < o_.texts; ++k) text(false, k);
        for (long long k = 0; k < o_.settings_texts; ++k) settings_text(k);
        for (long long k = 0; k < o_.solids; ++k) solid_record(false, k);
        for (long long k = 0; k < o_.dimensions; ++k) dimension(false, k);
        for (long long k = 0; k < o_.inserts; ++k) insert(false, k, 1);
    }

    void definitions() {
        count(static_cast<std::size_t>(o_.blocks));
        for (long long b = 0; b < o_.blocks; ++b) {
            tag(list);
            base("block_definition", false, 1, 2);
            u32(static_cast<std::uint32_t>(b + 1));
            u32(0), u32(0x5F000000U);
            string("symbol " + std::to_string(b) + "@@SfigorgFlag@@1");
            count(static_cast<std::size_t>(o_.block_entities));
            for (long long k = 0; k < o_.block_entities; ++k) {
                switch (k % 6) {
                    case 0: line(true, k); break;
                    case 1: arc(true, k); break;
                    case 2: point(true, k); break;
                    case 3: text(true, k); break;
                    case 4: solid_record(true, k); break;
                    default: insert(true, k, static_cast<std::uint32_t>(b)); break;
                }
            }
        }
    }

    void image_list() {
        u32(static_cast<std::uint32_t>(o_.images));
        for (long long i = 0; i < o_.images; ++i) {
            string("image" + std::to_string(i) + ".bmp.gz");
            const std::uint32_t size = static_cast<std::uint32_t>(10 + i);
            u32(size);
            for (std::uint32_t b = 0; b < size; ++b) u8(static_cast<std::uint8_t>(0x1F + b));
        }
    }

private:
    const Options& o_;
    bool utf16_;
    std::uint32_t index_[class_count] = {};
    std::uint32_t next_ = 1;
    std::size_t tag_at_ = 0;
    long long records_ = 0;
};

void usage() {
    std::fputs(
        "usage: make_jww [options] -o FILE\n"
        "  --version N           header version (default 700; the layout is that of 600 and 700)\n"
        "  --strings ansi|utf16  string form (default: utf16 from version 700 on)\n"
        "  --lines N --arcs N --points N --texts N --solids N --dimensions N --inserts N\n"
        "                        records of each kind in the entity list (default 3 2 3 2 2 1 1)\n"
        "  --settings-texts N    hidden settings texts: colour 9, style 9, at (0, -1000)\n"
        "  --blocks N            block definitions (default 0)\n"
        "  --block-entities N    records in each definition (default 6)\n"
        "  --images N            images in the image list of version 700\n"
        "  --escaped-counts      every list count as FFFF and a DWORD\n"
        "  --long-strings        a memo of 300 characters and a text of 70000\n"
        "  --manifest FILE       one line per record: KIND IN_BLOCK TAG START COLOUR\n"
        "  -o, --output FILE     where to write\n",
        stderr);
    std::exit(2);
}

long long number(const char* text, const char* option) {
    char* end = nullptr;
    const long long n = std::strtoll(text, &end, 10);
    if (!*text || *end || n < 0) fail(std::string(option) + " needs a count");
    return n;
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        struct Count {
            const char* name;
            long long* value;
        };
        const Count counts[] = {{"--lines", &o.lines},           {"--arcs", &o.arcs},
                                {"--points", &o.points},         {"--texts", &o.texts},
                                {"--settings-texts", &o.settings_texts}, {"--solids", &o.solids},
                                {"--dimensions", &o.dimensions}, {"--inserts", &o.inserts},
                                {"--blocks", &o.blocks},         {"--block-entities", &o.block_entities},
                                {"--images", &o.images}};
        bool counted = false;
        for (const Count& c : counts)
            if (arg == c.name) {
                *c.value = number(value(), c.name);
                counted = true;
            }
        if (counted) continue;
        if (arg == "--version") {
            o.version = static_cast<std::uint32_t>(number(value(), "--version"));
        } else if (arg == "--strings") {
            const std::string_view form = value();
            if (form != "ansi" && form != "utf16") usage();
            o.utf16 = form == "utf16";
        } else if (arg == "--escaped-counts") {
            o.escaped_counts = true;
        } else if (arg == "--long-strings") {
            o.long_strings = true;
        } else if (arg == "--manifest") {
            o.manifest = value();
        } else if (arg == "-o" || arg == "--output") {
            o.output = value();
        } else {
            usage();
        }
    }
    if (o.output.empty()) usage();
    return o;
}

void write_file(const std::string& path, const void* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) fail("cannot create " + path);
    if (std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) fail("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse_options(argc, argv);
    Writer w(o);
    w.header();
    w.entities();
    w.definitions();
    if (o.version >= 700) w.image_list();
    write_file(o.output, w.bytes.data(), w.bytes.size());
    if (!o.manifest.empty()) write_file(o.manifest, w.manifest.data(), w.manifest.size());
    return 0;
}
