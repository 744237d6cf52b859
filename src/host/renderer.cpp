/*
 * Turns the Console's text cells and pixel plane into the bytes that bring a terminal up to date.
 * For each frame, render_frame reduces the pixels to one glyph and two colours per cell, lets
 * wanted_row lay the text over them, and has draw_row send just the cells that differ from the
 * record in `shown`. The Renderer also remembers the terminal's pen and cursor position, so that
 * needless escape sequences are left out. These records change while the string is built, so the
 * caller must write every returned string whole and in order.
 */
#include "host/renderer.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <optional>

#include "platform/sjis.h"

namespace jw {

namespace {

// ---- characters -------------------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
    // The first byte tells the length and each later one carries six bits. U+2588 takes the
    // three-byte branch and becomes 0xE2 0x96 0x88.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Shown for a byte that Shift JIS does not define.
constexpr char32_t undefined_picture = 0x2426;  // SYMBOL FOR SUBSTITUTE FORM TWO

std::string placeholder(const Renderer& renderer, int byte) {
    std::string out;
    // The other charsets have no control pictures, so a question mark stands for every such byte.
    // Either way the mark is meant to fill one column. Callers pass 0x80 for an undefined
    // double-byte character, which reaches the last branch below.
    if (renderer.look.charset != Charset::utf8) return "?";
    // Control bytes as the Unicode control pictures, so that typed text can
    // never drive the terminal.
    if (byte < 0x20) append_utf8(out, 0x2400 + static_cast<char32_t>(byte));
    else if (byte == 0x7F) append_utf8(out, 0x2421);
    else append_utf8(out, undefined_picture);
    return out;
}

// ---- colours ----------------------------------------------------------------

constexpr int ansi_index(int colour) {  // the Console's bits are blue 1, green 2, red 4
    // ANSI numbers red 1, green 2 and blue 4, so bits 0 and 2 change places: blue 1 becomes 4, and
    // yellow 6 becomes 3.
    return ((colour >> 2) & 1) | (((colour >> 1) & 1) << 1) | ((colour & 1) << 2);
}

void append_number(std::string& out, int n) { out += std::to_string(n); }

// Appends parameters to a sequence set_pen has already opened, hence the leading semicolon. Red,
// 4, as a foreground gives `;38;2;255;0;0` in true colour and `;91` otherwise.
void append_colour(std::string& out, const Renderer& renderer, int colour, bool background) {
    if (renderer.look.truecolor) {
        out += background ? ";48;2;" : ";38;2;";
        int r = (colour & 4) ? 255 : 0, g = (colour & 2) ? 255 : 0, b = (colour & 1) ? 255 : 0;
        append_number(out, r);
        out += ';';
        append_number(out, g);
        out += ';';
        append_number(out, b);
        return;
    }
    out += ';';
    // Black stays the plain black (the bright one is grey).
    if (colour == 0) append_number(out, background ? 40 : 30);
    else append_number(out, (background ? 100 : 90) + ansi_index(colour));
}

void set_pen(std::string& out, Renderer& renderer, const Pen& pen) {
    if (renderer.pen_known && renderer.pen == pen) return;
    // Starts from a full reset, because blink or reverse left on by the last pen would otherwise
    // carry over into this one.
    out += "\x1b[0";
    if (pen.blink) out += ";5";
    if (pen.reverse) out += ";7";
    append_colour(out, renderer, pen.fg, false);
    append_colour(out, renderer, pen.bg, true);
    out += 'm';
    renderer.pen = pen;
    renderer.pen_known = true;
}

// Rows and columns count from 1, so a remembered 0 matches nothing and means unknown. With only
// the column unknown the short column sequence is enough; with the row unknown both are sent.
void move_to(std::string& out, Renderer& renderer, int row, int column) {
    if (renderer.at_row == row && renderer.at_column == column) return;
    out += "\x1b[";
    if (renderer.at_row == row) {
        append_number(out, column);
        out += 'G';
    } else {
        append_number(out, row);
        out += ';';
        append_number(out, column);
        out += 'H';
    }
    renderer.at_row = row;
    renderer.at_column = column;
}

// ---- graphics ---------------------------------------------------------------

using Mask = std::array<std::uint8_t, 16>;  // bit x of row y: pixel (x, y) of the cell

// One candidate picture for a cell. Glyph 0 has no character of its own: the cell is then a plain
// space in one colour.
struct Shape {
    char32_t glyph;
    Mask mask;
};

// Both ends are included, and must lie within 0 to 15.
Mask rows_mask(int from, int to) {
    Mask m{};
    for (int y = from; y <= to; ++y) m[y] = 0xFF;
    return m;
}
Mask columns_mask(int from, int to) {
    Mask m{};
    std::uint8_t bits = 0;
    // Bit 0 is the leftmost pixel, so columns 0 to 3, the left half, give 0x0F in each row.
    for (int x = from; x <= to; ++x) bits |= static_cast<std::uint8_t>(1u << x);
    m.fill(bits);
    return m;
}
Mask quadrants(bool upper_left, bool upper_right, bool lower_left, bool lower_right) {
    Mask m{};
    for (int y = 0; y < 16; ++y) {
        bool upper = y < 8;
        std::uint8_t bits = 0;
        if (upper ? upper_left : lower_left) bits |= 0x0F;
        if (upper ? upper_right : lower_right) bits |= 0xF0;
        m[y] = bits;
    }
    return m;
}

// The block elements, in order of preference where two fit equally well.
const std::vector<Shape>& block_shapes() {
    // Built once and kept for the life of the program, so the pointer the search in
    // classify_graphics_cell holds into it stays good.
    static const std::vector<Shape> shapes = {
        {0, Mask{}},                                   // empty: the background alone
        {0x2588, rows_mask(0, 15)},                    // full: the colour alone
        {0x2580, rows_mask(0, 7)},   {0x2584, rows_mask(8, 15)},
        {0x258C, columns_mask(0, 3)}, {0x2590, columns_mask(4, 7)},
        {0x2594, rows_mask(0, 1)},   {0x2581, rows_mask(14, 15)},
        {0x258F, columns_mask(0, 0)}, {0x2595, columns_mask(7, 7)},
        {0x2582, rows_mask(12, 15)}, {0x2586, rows_mask(4, 15)}, {0x2587, rows_mask(2, 15)},
        {0x258E, columns_mask(0, 1)}, {0x258A, columns_mask(0, 5)}, {0x2589, columns_mask(0, 6)},
        {0x2598, quadrants(true, false, false, false)}, {0x259D, quadrants(false, true, false, false)},
        {0x2596, quadrants(false, false, true, false)}, {0x2597, quadrants(false, false, false, true)},
        {0x259A, quadrants(true, false, false, true)},  {0x259E, quadrants(false, true, true, false)},
        {0x2599, quadrants(true, false, true, true)},   {0x259B, quadrants(true, true, true, false)},
        {0x259C, quadrants(true, true, false, true)},   {0x259F, quadrants(false, true, true, true)},
    };
    return shapes;
}

// Counts the pixels, 0 to 128, in which the cell differs from the shape, or from its complement
// when inverted. Trying the complement lets a shape also match with the two colours exchanged.
int mismatch(const Mask& a, const Mask& b, bool inverted) {
    int n = 0;
    for (int y = 0; y < 16; ++y) {
        std::uint8_t want = inverted ? static_cast<std::uint8_t>(~b[y]) : b[y];
        n += std::popcount(static_cast<unsigned>(a[y] ^ want));
    }
    return n;
}

constexpr int arm_left = 1, arm_right = 2, arm_up = 4, arm_down = 8;

char32_t line_glyph(int arms, bool ascii_only) {
    // An axis counts as soon as the other has no arms, so a line that ends inside the cell is
    // still drawn right across it: arm_left alone gives U+2500.
    bool horizontal = (arms & (arm_up | arm_down)) == 0;
    bool vertical = (arms & (arm_left | arm_right)) == 0;
    if (ascii_only) return horizontal ? U'-' : vertical ? U'|' : U'+';
    if (horizontal) return 0x2500;
    if (vertical) return 0x2502;
    switch (arms) {
    case arm_right | arm_down: return 0x250C;
    case arm_left | arm_down: return 0x2510;
    case arm_right | arm_up: return 0x2514;
    case arm_left | arm_up: return 0x2518;
    case arm_up | arm_down | arm_right: return 0x251C;
    case arm_up | arm_down | arm_left: return 0x2524;
    case arm_left | arm_right | arm_down: return 0x252C;
    case arm_left | arm_right | arm_up: return 0x2534;
    // With the single-axis cases gone and the corners and tees listed above, only all four arms
    // together are left.
    default: return 0x253C;
    }
}

// Some terminals draw these glyphs two columns wide. The result ends up in the cell's `ambiguous`
// flag, which tells draw_row not to trust the column afterwards.
bool is_box_or_block(char32_t glyph) { return glyph >= 0x2500 && glyph <= 0x259F; }

}  // namespace

// Reduces the 8 by 16 pixels of one cell, counted from row 1 and column 1, to two colours and a
// glyph. It tries a single colour first, then a thin line running on into a neighbouring cell, and
// last the nearest block element. Neighbouring pixels matter, so a cell's result can change
// although its own pixels did not.
GraphicsCell classify_graphics_cell(const PixelPlane& pixels, int row, int column,
                                    bool ascii_only) {
    const int x0 = 8 * (column - 1), y0 = 16 * (row - 1);
    auto pixel = [&](int x, int y) { return pixels[static_cast<std::size_t>(y) * plane_width + x]; };
    std::array<int, 8> count{};
    for (int y = y0; y < y0 + 16; ++y)
        for (int x = x0; x < x0 + 8; ++x) ++count[pixel(x, y) & 7];
    int bg = 0;
    // The strict comparison lets the lowest colour number win a tie, so equal counts give the same
    // answer every time.
    for (int k = 1; k < 8; ++k)
        if (count[k] > count[bg]) bg = k;
    // All 8 * 16 = 128 pixels share one colour. Glyph 0 with that colour as bg lets wanted_row use
    // it as the ground behind a character.
    if (count[bg] == 128) return GraphicsCell{static_cast<std::uint8_t>(bg), static_cast<std::uint8_t>(bg), 0};
    // Starts from a colour that cannot be bg, then looks for the most frequent of the others. The
    // cell is not uniform here, so the winner has at least one pixel.
    int fg = bg == 0 ? 1 : 0;
    for (int k = 0; k < 8; ++k)
        if (k != bg && count[k] > count[fg]) fg = k;
    // Lines are drawn on the black plane: where black is one of the two
    // colours it is the ground, however little of it there is.
    if (fg == 0) std::swap(fg, bg);

    // Only fg pixels set bits. A third or fourth colour in the cell is treated as ground, since a
    // terminal cell holds just two.
    Mask mask{};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x)
            if (pixel(x0 + x, y0 + y) == fg) mask[y] |= static_cast<std::uint8_t>(1u << x);

    // A line leaves the cell where the colour goes on across the cell's edge
    // in a thin run; a filled area goes on across it broadly.
    auto is_fg = [&](int x, int y) {
        // The bounds are needed because the callers below look one pixel outside the cell, which
        // at the rim of the screen is outside the plane.
        return x >= 0 && x < plane_width && y >= 0 && y < plane_height && pixel(x, y) == fg;
    };
    int left = 0, right = 0, up = 0, down = 0;
    for (int y = y0; y < y0 + 16; ++y) {
        // Counts the places where fg lies on both sides of an edge. A line one pixel high that
        // runs through the cell gives left 1 and right 1.
        left += is_fg(x0, y) && is_fg(x0 - 1, y);
        right += is_fg(x0 + 7, y) && is_fg(x0 + 8, y);
    }
    for (int x = x0; x < x0 + 8; ++x) {
        up += is_fg(x, y0) && is_fg(x, y0 - 1);
        down += is_fg(x, y0 + 15) && is_fg(x, y0 + 16);
    }
    constexpr int thick = 3;
    // Three or more crossings on any one edge mark a filled area, which is left to the block
    // shapes. A line two pixels thick still passes as a line.
    bool area = left >= thick || right >= thick || up >= thick || down >= thick;
    // One or two pixels are too little to call a line, even where they touch a neighbour.
    if (!area && count[fg] >= 3) {
        int arms = (left ? arm_left : 0) | (right ? arm_right : 0) | (up ? arm_up : 0) | (down ? arm_down : 0);
        if (arms) {
            return GraphicsCell{static_cast<std::uint8_t>(fg), static_cast<std::uint8_t>(bg),
                                line_glyph(arms, ascii_only)};
        }
    }

    const Shape* best = nullptr;
    bool best_inverted = false;
    int best_mismatch = 1 << 30;
    for (const Shape& shape : block_shapes()) {
        for (bool inverted : {false, true}) {
            if (ascii_only && shape.glyph != 0 && shape.glyph != 0x2588) continue;
            int m = mismatch(mask, shape.mask, inverted);
            // Only a strictly better fit replaces the best so far, which is what gives the table's
            // order its meaning. An upper half filled with fg matches U+2580 exactly, and the
            // inverted U+2584 that fits as well comes later and loses.
            if (m < best_mismatch) {
                best = &shape;
                best_inverted = inverted;
                best_mismatch = m;
            }
        }
    }
    // An inverted match means the shape covers the ground pixels, so the colours change places.
    int shape_colour = best_inverted ? bg : fg;
    int ground = best_inverted ? fg : bg;
    // This also settles cells in ASCII mode by majority. With 80 of 128 pixels in fg, the empty
    // shape misses by 80 and its inverse by 48, so the whole cell takes fg.
    if (best->glyph == 0) return GraphicsCell{static_cast<std::uint8_t>(ground), static_cast<std::uint8_t>(ground), 0};
    if (best->glyph == 0x2588)
        return GraphicsCell{static_cast<std::uint8_t>(shape_colour), static_cast<std::uint8_t>(shape_colour), 0};
    return GraphicsCell{static_cast<std::uint8_t>(shape_colour), static_cast<std::uint8_t>(ground), best->glyph};
}

// Gives the bytes that show one Shift JIS character in the terminal's charset; a negative trail
// means a single byte. A single byte without a glyph comes back as a placeholder, but an undefined
// pair comes back empty, and the caller then has to fill two columns itself.
std::string terminal_glyph(Renderer& renderer, int lead, int trail) {
    lead &= 0xFF;
    if (trail < 0) {
        if (lead == 0x5C) return "\\";
        if (lead >= 0x20 && lead < 0x7F) return std::string(1, static_cast<char>(lead));
        if (lead >= 0xA1 && lead <= 0xDF) {
            switch (renderer.look.charset) {
            case Charset::utf8:
                if (const auto glyph = sjis_char_to_utf8(lead, -1)) return std::string(*glyph);
                break;
            // EUC-JP writes half-width katakana as 0x8E followed by the same byte value that Shift
            // JIS uses.
            case Charset::euc_jp: return std::string{'\x8E', static_cast<char>(lead)};
            case Charset::shift_jis: return std::string(1, static_cast<char>(lead));
            }
        }
        return placeholder(renderer, lead);
    }
    trail &= 0xFF;
    const auto utf8 = sjis_char_to_utf8(lead, trail);
    // The lookup in the UTF-8 table decides for all three charsets whether the pair is a character
    // at all, so undefined pairs are never sent raw to a Shift JIS terminal.
    if (!utf8) return {};
    switch (renderer.look.charset) {
    case Charset::utf8: return std::string(*utf8);
    case Charset::shift_jis: return std::string{static_cast<char>(lead), static_cast<char>(trail)};
    case Charset::euc_jp: {
        // The pair makes the cache key: 0x82 and 0xA0 give 0x82A0. A failed conversion is stored
        // as an empty string too, so it is not tried again at each redraw.
        int key = lead << 8 | trail;
        auto found = renderer.converted_glyphs.find(key);
        if (found != renderer.converted_glyphs.end()) return found->second;
        char bytes[2] = {static_cast<char>(lead), static_cast<char>(trail)};
        auto converted = convert_text("EUC-JP-MS", "CP932", std::string_view(bytes, 2));
        std::string glyph = converted && !converted->empty() ? *converted : std::string();
        renderer.converted_glyphs.emplace(key, glyph);
        return glyph;
    }
    }
    return {};
}

namespace {

// `part` is 0 for a cell drawn by itself, 1 for the first half of a double-width character and 2
// for its second half. A glyph longer than the cell's array is cut to fit.
ShownCell make_shown(std::string_view glyph, const Pen& pen, std::uint8_t part, bool ambiguous) {
    ShownCell cell;
    std::size_t n = std::min(glyph.size(), cell.glyph.size());
    std::copy_n(glyph.data(), n, cell.glyph.data());
    cell.glyph_length = static_cast<std::uint8_t>(n);
    cell.fg = pen.fg;
    cell.bg = pen.bg;
    cell.reverse = pen.reverse;
    cell.blink = pen.blink;
    cell.part = part;
    cell.ambiguous = ambiguous;
    return cell;
}

// Stands for a cell whose content on the terminal is not known, as at the start and after a clear.
ShownCell unknown_cell() {
    ShownCell cell;
    cell.unknown = true;
    return cell;
}

Pen pen_of(const ShownCell& cell) { return Pen{cell.fg, cell.bg, cell.reverse, cell.blink}; }

// What the terminal should show in one row of cells.
void wanted_row(Renderer& renderer, const Console& console, int row, std::array<ShownCell, screen_columns>& wanted) {
    for (int column = 1; column <= screen_columns; ++column) {
        const Cell& cell = console.cell(row, column);
        const GraphicsCell& graphics = renderer.graphics[(row - 1) * screen_columns + (column - 1)];
        // A plain space lets the graphics show. A reversed space does not, because it paints a
        // solid block of its own.
        bool see_through = cell.byte == ' ' && !cell.reverse;
        if (see_through) {
            if (!renderer.graphics_shown || graphics.glyph == 0) {
                // The foreground of a space cannot be seen, but it is always 7 here, so that two
                // equal blanks also compare as equal in draw_row.
                std::uint8_t ground = renderer.graphics_shown ? graphics.bg : 0;
                wanted[column - 1] = make_shown(" ", Pen{7, ground, false, false}, 0, false);
            } else {
                std::string glyph;
                append_utf8(glyph, graphics.glyph);
                wanted[column - 1] = make_shown(glyph, Pen{graphics.fg, graphics.bg, false, false}, 0,
                                                is_box_or_block(graphics.glyph));
            }
            continue;
        }
        // A character over a cell that one colour covers whole takes it as its background.
        std::uint8_t ground = 0;
        // A cell has room for one glyph, so a character hides any line or pattern beneath it and
        // stands on black. Only a cell of a single colour can show through as its ground.
        if (renderer.graphics_shown && !cell.reverse && graphics.glyph == 0) ground = graphics.bg;
        Pen pen{cell.colour, ground, cell.reverse, cell.blink};
        if (cell.half != Half::single) {
            // Only a first half with its own second half is a character; a
            // half whose partner was written over shows as a blank, as a
            // terminal shows a wide character that was half overwritten.
            const bool paired = cell.half == Half::first && column < screen_columns &&
                                console.cell(row, column + 1).half == Half::second;
            if (!paired) {
                wanted[column - 1] = make_shown(" ", pen, 0, false);
                continue;
            }
            std::string glyph = terminal_glyph(renderer, cell.byte, console.cell(row, column + 1).byte);
            if (!glyph.empty()) {
                wanted[column - 1] = make_shown(glyph, pen, 1, false);
                wanted[column] = make_shown(" ", pen, 2, false);
            } else {
                std::string mark = placeholder(renderer, 0x80);
                wanted[column - 1] = make_shown(mark, pen, 0, false);
                // Two separate marks with part 0 keep the pair's width of two columns, and
                // draw_row treats them as ordinary cells.
                wanted[column] = make_shown(mark, pen, 0, false);
            }
            // The second half was filled in above; the loop's own step then moves past it.
            ++column;
            continue;
        }
        wanted[column - 1] = make_shown(terminal_glyph(renderer, cell.byte, -1), pen, 0, false);
    }
}

// Sends the cells of one row that differ from the record and updates the record as it goes.
// Neighbouring changes need no cursor sequence between them: after a cell in column 5 the
// remembered column is 6, and move_to adds nothing.
void draw_row(std::string& out, Renderer& renderer, int row, const std::array<ShownCell, screen_columns>& wanted) {
    const int visible_columns = std::min(renderer.columns, screen_columns);
    for (int column = 1; column <= visible_columns; ++column) {
        std::size_t index = static_cast<std::size_t>((row - 1) * screen_columns + (column - 1));
        const ShownCell& want = wanted[column - 1];
        if (want.part == 1) {
            bool fits = column + 1 <= visible_columns;
            if (!fits) {
                // Clipped at the terminal's right edge: a blank in its place.
                ShownCell blank = make_shown(" ", pen_of(want), 0, false);
                // Compares with the blank that was really drawn, not with the wanted half, or the
                // clipped cell would be sent again each time its row is drawn.
                if (renderer.shown[index] == blank) continue;
                move_to(out, renderer, row, column);
                set_pen(out, renderer, pen_of(want));
                out += ' ';
                // After a write in the last column a terminal may hold the cursor there or wrap
                // it, so the position is forgotten and the next move gives row and column.
                renderer.at_row = renderer.at_column = 0;
                renderer.shown[index] = blank;
                continue;
            }
            // Both halves must match, since a change to either means the whole character has to be
            // written again.
            if (renderer.shown[index] == want && renderer.shown[index + 1] == wanted[column]) {
                ++column;
                continue;
            }
            // Blank both cells, then write the character over them: a
            // terminal that draws it one column wide leaves the blank in the
            // second cell, one that draws it two wide covers it.
            move_to(out, renderer, row, column);
            set_pen(out, renderer, pen_of(want));
            out += "  \x1b[";
            append_number(out, column);
            out += 'G';
            out.append(want.glyph.data(), want.glyph_length);
            // Its width is the terminal's: only the row is certain now.
            renderer.at_column = 0;
            if (column + 1 >= screen_columns) renderer.at_row = 0;
            renderer.shown[index] = want;
            renderer.shown[index + 1] = wanted[column];
            ++column;
            continue;
        }
        if (renderer.shown[index] == want) continue;
        move_to(out, renderer, row, column);
        set_pen(out, renderer, pen_of(want));
        out.append(want.glyph.data(), want.glyph_length);
        renderer.shown[index] = want;
        // The right edge of the grid or of the terminal leaves the cursor in doubt, as with the
        // clipped character above.
        if (column == screen_columns || column == renderer.columns) {
            renderer.at_row = renderer.at_column = 0;
        } else if (want.ambiguous) {
            // The glyph may have moved the cursor by one column or two. The row is still certain,
            // so the next move only has to set the column.
            renderer.at_column = 0;
        } else {
            renderer.at_column = column + 1;
        }
    }
}

void classify(Renderer& renderer, const Console& console, std::array<bool, screen_rows>& row_changed) {
    // The plane's generation number stands for its content: while it is unchanged, the stored
    // cells are used again and no pixel is read.
    if (renderer.classified && renderer.classified_generation == console.plane_generation) return;
    // Box and block glyphs need a UTF-8 terminal that draws them one column wide. Elsewhere the
    // cells are limited to `-`, `|`, `+` and plain colours.
    bool ascii_only = renderer.look.charset != Charset::utf8 || renderer.look.ambiguous_wide;
    for (int row = 1; row <= screen_rows; ++row) {
        for (int column = 1; column <= screen_columns; ++column) {
            GraphicsCell cell = classify_graphics_cell(console.pixels, row, column, ascii_only);
            GraphicsCell& old = renderer.graphics[(row - 1) * screen_columns + (column - 1)];
            // Marks just the rows where a cell's result changed, so a new pixel that leaves the
            // glyph and colours alike causes no drawing. The first pass marks every row, as there
            // is nothing to compare with.
            if (!(old == cell) || !renderer.classified) row_changed[row - 1] = true;
            old = cell;
        }
    }
    renderer.classified = true;
    renderer.classified_generation = console.plane_generation;
}

}  // namespace

Renderer make_renderer(const TerminalLook& look, int rows, int columns) {
    Renderer renderer;
    renderer.look = look;
    renderer.rows = rows;
    renderer.columns = columns;
    for (auto& cell : renderer.shown) cell = unknown_cell();
    return renderer;
}

// Sends nothing itself; the next render_frame clears the screen and draws. Both flags are needed,
// because the clear also wipes rows whose generation has not moved.
void redraw_whole(Renderer& renderer) {
    renderer.all_dirty = true;
    renderer.clear_first = true;
}

std::string render_frame(Renderer& renderer, const Console& console, bool show_cursor) {
    std::string out;
    std::array<bool, screen_rows> dirty{};
    // Has to run before any row is laid out: wanted_row reads the cells stored here, and `dirty`
    // carries the rows whose graphics changed.
    classify(renderer, console, dirty);
    if (renderer.shown_graphics != renderer.graphics_shown) {
        renderer.shown_graphics = renderer.graphics_shown;
        // Switching the graphics on or off can alter any row without changing a generation number,
        // so all are looked at again.
        renderer.all_dirty = true;
    }
    if (renderer.clear_first) {
        out += "\x1b[0m\x1b[H\x1b[2J";
        renderer.pen_known = false;
        // The clear sequence has just sent the cursor home, so the position is known to be row 1,
        // column 1.
        renderer.at_row = renderer.at_column = 1;
        for (auto& cell : renderer.shown) cell = unknown_cell();
    }
    renderer.clear_first = false;
    const int visible_rows = std::min(renderer.rows, screen_rows);
    std::array<ShownCell, screen_columns> wanted;
    for (int row = 1; row <= screen_rows; ++row) {
        bool changed = renderer.all_dirty || dirty[row - 1] ||
                       renderer.drawn_row_generation[row - 1] != console.row_generation[row - 1];
        if (!changed) continue;
        // Rows below the terminal's edge are marked as drawn too. If renderer.rows grows later,
        // redraw_whole is needed to bring them up.
        renderer.drawn_row_generation[row - 1] = console.row_generation[row - 1];
        if (row > visible_rows) continue;
        wanted_row(renderer, console, row, wanted);
        draw_row(out, renderer, row, wanted);
    }
    renderer.all_dirty = false;

    // The cursor: hidden while drawing, shown where the Console has it while
    // the answer editor waits for a key.
    int cursor_column = std::min(console.cursor_column, screen_columns);
    bool want_cursor = show_cursor && console.cursor_shown &&
                       console.cursor_row <= visible_rows && cursor_column <= std::min(renderer.columns, screen_columns);
    // The hiding sequence goes in front of all that was built, so the cursor is not seen jumping
    // from cell to cell. When only the cursor has moved, the string is still empty here and no
    // hiding is needed.
    if (renderer.cursor_visible && (!out.empty() || !want_cursor)) {
        out.insert(0, "\x1b[?25l");
        renderer.cursor_visible = false;
    }
    if (want_cursor) {
        int shape = console.insert_cursor ? 3 : 1;  // blinking underline / blinking block
        // The shape is sent only when it changes. cursor_shape_changed stays set afterwards as a
        // record that the terminal's own shape was replaced.
        if (renderer.cursor_shape != shape) {
            out += "\x1b[";
            append_number(out, shape);
            out += " q";
            renderer.cursor_shape = shape;
            renderer.cursor_shape_changed = true;
        }
        // Comes after all drawing, which leaves the cursor wherever the last cell ended.
        move_to(out, renderer, console.cursor_row, cursor_column);
        if (!renderer.cursor_visible) {
            out += "\x1b[?25h";
            renderer.cursor_visible = true;
        }
    }
    return out;
}

// Converts running text for output outside the cell grid. Line ends pass through, and other
// control bytes become placeholders. The remembered pen, position and cells are not touched, so if
// this text lands on the grid, redraw_whole must follow.
std::string terminal_text(Renderer& renderer, std::string_view sjis) {
    std::string out;
    for (std::size_t i = 0; i < sjis.size(); ++i) {
        const auto b = static_cast<unsigned char>(sjis[i]);
        if (b == '\r' || b == '\n') {
            out += static_cast<char>(b);
            continue;
        }
        // A lead byte at the end of the text, or before a byte that cannot be a trail, is handled
        // alone, and the next byte is then read afresh.
        if (is_lead_byte(b) && i + 1 < sjis.size() && is_trail_byte(static_cast<unsigned char>(sjis[i + 1]))) {
            std::string glyph = terminal_glyph(renderer, b, static_cast<unsigned char>(sjis[i + 1]));
            out += glyph.empty() ? placeholder(renderer, 0x80) + placeholder(renderer, 0x80) : glyph;
            ++i;
        } else {
            out += terminal_glyph(renderer, b, -1);
        }
    }
    return out;
}

// Takes the values of the locale variables in their usual order of precedence, and null for one
// that is not set. A locale without a codeset, or with one not listed below, leaves the charset as
// TerminalLook sets it.
TerminalLook look_from_environment(const char* lc_all, const char* lc_ctype, const char* lang,
                                   const char* colorterm) {
    TerminalLook look;
    const char* locale = nullptr;
    for (const char* candidate : {lc_all, lc_ctype, lang}) {
        // An empty variable counts as unset, so the search goes on to the next.
        if (candidate && *candidate) {
            locale = candidate;
            break;
        }
    }
    if (locale) {
        std::string_view name = locale;
        std::string codeset;
        if (auto dot = name.find('.'); dot != std::string_view::npos) {
            for (char ch : name.substr(dot + 1)) {
                if (ch == '@') break;
                // Dropping punctuation and case makes the spellings agree: `EUC-JP` and `eucJP`
                // both become `eucjp`, and `Shift_JIS` becomes `shiftjis`. The casts are needed
                // because these functions are undefined for negative char values.
                if (std::isalnum(static_cast<unsigned char>(ch))) codeset += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            }
        }
        if (codeset == "eucjp" || codeset == "ujis" || codeset == "eucjpms")
            look.charset = Charset::euc_jp;
        else if (codeset == "sjis" || codeset == "shiftjis" || codeset == "cp932" || codeset == "windows31j" ||
                 codeset == "pck")
            look.charset = Charset::shift_jis;
    }
    if (colorterm) {
        std::string value;
        for (const char* p = colorterm; *p; ++p) value += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        // Only these two values, in any mix of case, turn on 24-bit colour; otherwise
        // append_colour uses the 16-colour codes.
        look.truecolor = value == "truecolor" || value == "24bit";
    }
    return look;
}

}  // namespace jw
