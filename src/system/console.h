// The Console: the program's own model of the PC-9801 text screen, graphics
// plane and keyboard. It holds no escape codes and knows nothing of
// terminals; the terminal layer (src/host) only shows it, through the host.
//
// Text screen: 80 columns by 25 rows of cells, rows and columns counted from
// 1. Cell (row r, column c) is cells[(r - 1) * 80 + (c - 1)]. A cell holds one
// byte (a single-byte character or one half of a double-byte one) and an
// attribute. The scroll area is rows 1 to 24; row 25 never scrolls. The
// cursor column may be 81: past the last column, after a character was
// written into column 80.
//
// Graphics plane: 640 by 400 pixels, colours 0-7, pixel (x, y) at
// pixels[y * 640 + x]; cell (r, c) covers x 8(c-1)..8c-1, y 16(r-1)..16r-1.
//
// Change tracking for the renderer: row_generation[r - 1] grows whenever a
// cell of row r changes; plane_generation grows whenever a pixel changes.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "system/host.h"
#include "system/numbers.h"

namespace jw {

inline constexpr int screen_columns = 80;
inline constexpr int screen_rows = 25;
inline constexpr int scroll_rows = 24;
inline constexpr int plane_width = 640;
inline constexpr int plane_height = 400;

// Which part of a character a cell holds, as it was written: a single-byte
// character, or the first or second half of a double-byte one. A half keeps
// its mark when its partner is written over, as the text screen of the
// original machine keeps it; only the byte is the program's data.
enum class Half : std::uint8_t { single, first, second };

struct Cell {
    unsigned char byte = ' ';
    std::uint8_t colour = 7;  // 0 black ... 7 white
    bool reverse = false;
    bool blink = false;
    Half half = Half::single;
    bool operator==(const Cell&) const = default;
};

// Storage that comes zeroed from the allocator and is not written again to
// zero it: the graphics plane is 250 KiB that most runs never draw on, and
// filling it would make every one of its pages present at the start.
template <typename T>
struct ZeroedAllocator {
    using value_type = T;
    ZeroedAllocator() = default;
    template <typename U>
    ZeroedAllocator(const ZeroedAllocator<U>&) {}
    T* allocate(std::size_t n) {
        if (void* p = std::calloc(n, sizeof(T))) return static_cast<T*>(p);
        throw std::bad_alloc();
    }
    void deallocate(T* p, std::size_t) { std::free(p); }
    // Value-initialisation without arguments leaves the zeroed bytes alone.
    template <typename U>
    void construct(U*) {}
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
    }
    bool operator==(const ZeroedAllocator&) const = default;
};

using PixelPlane = std::vector<std::uint8_t, ZeroedAllocator<std::uint8_t>>;

struct Console {
    std::array<Cell, screen_columns * screen_rows> cells{};
    std::array<std::uint32_t, screen_rows> row_generation{};
    PixelPlane pixels = PixelPlane(plane_width * plane_height);
    bool plane_drawn = false;   // a pixel was set since the plane was last cleared
    std::uint32_t plane_generation = 0;

    int cursor_row = 1;
    int cursor_column = 1;        // 1..81
    int colour = 7;               // current colour 0..31
    bool key_labels_shown = false;
    // Shown only while the answer editor waits for a key; it then stands at
    // the cell of the edit position, or at column 81 of the answer's last row
    // when the answer ends in column 80 and the edit position is at its end.
    bool cursor_shown = false;
    bool insert_cursor = false;   // half-block cursor in insert mode

    Host* host = nullptr;         // the run's host, for keys and frames; may be unset

    Cell& cell(int row, int column) { return cells[(row - 1) * screen_columns + (column - 1)]; }
    const Cell& cell(int row, int column) const {
        return cells[(row - 1) * screen_columns + (column - 1)];
    }
};

// The attribute that colour number 0..31 gives a written character.
Cell attribute_of(int colour);

void clear_screen(Console& console);
void locate(Console& console, int row, int column);        // 5 outside the screen
void set_colour(Console& console, int colour);             // 5 outside 0..31
void print_text(Console& console, const Text& text, bool line_end);
void print_number(Console& console, Number value, bool line_end);
void draw_box(Console& console, int x1, int y1, int x2, int y2, int colour, bool filled);
void toggle_key_labels(Console& console);

// Output of the process's own (the report, "*Break*", the closing prompt)
// written at the cursor in the current colour as a console writes it: CR
// goes to column 1, LF one row down (scrolling at row 24), every other byte
// is printed as print_text prints it.
void print_output(Console& console, const Text& text);

// The building blocks of printing, shared with the answer editor.
void line_end(Console& console);
void write_character(Console& console, const Text& character);   // one or two bytes

// Stores one byte with the attribute of the current colour in a cell, as the
// given part of its character; the cursor does not move. The answer editor
// lays out its answer with it.
void put_cell(Console& console, int row, int column, unsigned char byte, Half half = Half::single);

// Moves rows 2-24 up to rows 1-23 and blanks row 24; row 25, the cursor and
// the graphics plane stay.
void scroll_area_up(Console& console);

// The cell that column c (1..80) of row 25 shows while the function-key
// labels are shown: ten fields of eight columns, the key number right-aligned
// in the first two columns and an empty reverse-video label in the next five.
Cell key_label_cell(int column);

}  // namespace jw
