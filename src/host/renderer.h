// The renderer: shows the Console's text screen and graphics plane on a
// terminal through escape sequences. It keeps what the terminal shows and
// writes only what changed since its last frame.
//
// The 80 x 25 cells are drawn at the top left of the terminal, always on an
// explicit black background. Double-byte characters are drawn so that they
// stand in their two model cells whatever width the terminal gives them: the
// second cell is blanked first, the character is written over it, and the
// cursor is then placed explicitly. Graphics show through blank cells
// without reverse video, as a background colour, box-drawing characters or
// block elements.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/key_decoder.h"
#include "system/console.h"

namespace jw {

inline constexpr int cell_count = screen_columns * screen_rows;

struct TerminalLook {
    Charset charset = Charset::utf8;
    bool truecolor = false;        // the exact eight digital colours, else the bright ANSI ones
    bool ambiguous_wide = false;   // East Asian ambiguous characters take two columns
};

// What the graphics plane shows in one cell: `fg` in the shape of `glyph`
// (a box-drawing or block character) over `bg`, or, with no glyph, `bg` alone.
struct GraphicsCell {
    std::uint8_t fg = 0;
    std::uint8_t bg = 0;
    char32_t glyph = 0;
    bool operator==(const GraphicsCell&) const = default;
};

// The cell (1-based row and column) of a plane; `ascii_only` limits the
// glyphs to characters every terminal draws one column wide (plain ASCII
// for lines, whole colours for areas).
GraphicsCell classify_graphics_cell(const PixelPlane& pixels, int row, int column,
                                    bool ascii_only);

// What a terminal cell shows, as far as the renderer knows.
struct ShownCell {
    std::array<char, 8> glyph{};   // the character in the terminal's charset
    std::uint8_t glyph_length = 0;
    std::uint8_t fg = 7;
    std::uint8_t bg = 0;
    bool reverse = false;
    bool blink = false;
    std::uint8_t part = 0;         // 0 single cell, 1 first and 2 second cell of a wide character
    bool ambiguous = false;        // its width on the terminal is not certain
    bool unknown = false;          // nothing known: never equal to a wanted cell
    bool operator==(const ShownCell&) const = default;
};

struct Pen {
    std::uint8_t fg = 7;
    std::uint8_t bg = 0;
    bool reverse = false;
    bool blink = false;
    bool operator==(const Pen&) const = default;
};

struct Renderer {
    TerminalLook look;
    int rows = screen_rows;        // the terminal's size
    int columns = screen_columns;
    bool graphics_shown = true;

    // What the terminal shows.
    std::array<ShownCell, cell_count> shown{};
    std::array<std::uint32_t, screen_rows> drawn_row_generation{};
    bool all_dirty = true;
    bool clear_first = false;
    bool shown_graphics = true;

    // The graphics classification, kept per plane generation.
    std::array<GraphicsCell, cell_count> graphics{};
    std::uint32_t classified_generation = 0;
    bool classified = false;

    // Terminal state.
    bool pen_known = false;
    Pen pen;
    int at_row = 0, at_column = 0;            // 0: not known
    bool cursor_visible = false;
    int cursor_shape = 0;                     // 0: the terminal's own, else DECSCUSR value
    bool cursor_shape_changed = false;

    // Glyphs of double-byte characters in a charset other than UTF-8.
    std::unordered_map<int, std::string> converted_glyphs;
};

Renderer make_renderer(const TerminalLook& look, int rows, int columns);

// The next frame clears the terminal and draws everything (after a resize,
// or when the process was stopped and continued).
void redraw_whole(Renderer& renderer);

// The escape sequences that bring the terminal up to the Console. With
// `show_cursor` the cursor is shown where the Console has it when
// console.cursor_shown is set (the answer editor waits for a key).
std::string render_frame(Renderer& renderer, const Console& console, bool show_cursor);

// The character of one Shift JIS character (trail < 0 for a single byte) in
// the terminal's charset: a placeholder for control bytes and for bytes
// Shift JIS does not define. Empty when the pair is not a character.
std::string terminal_glyph(Renderer& renderer, int lead, int trail);

// Text (Shift JIS) in the terminal's charset, for the messages written
// before any screen is drawn: CR and LF pass, every other control byte and
// every undefined byte shows as a placeholder.
std::string terminal_text(Renderer& renderer, std::string_view sjis);

// The character set and colour depth from the environment: the locale
// variables (LC_ALL, LC_CTYPE, LANG) and COLORTERM; null for unset.
TerminalLook look_from_environment(const char* lc_all, const char* lc_ctype, const char* lang,
                                   const char* colorterm);

}  // namespace jw
