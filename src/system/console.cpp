#include "system/console.h"

#include "system/run_error.h"

// Placeholder until the screen model lands.
namespace jw {
Cell attribute_of(int colour) { return Cell{' ', static_cast<std::uint8_t>(colour & 7), (colour & 8) != 0, (colour & 16) != 0}; }
void clear_screen(Console& c) { c.cells.fill(Cell{}); c.cursor_row = 1; c.cursor_column = 1; }
void locate(Console& c, int row, int column) { c.cursor_row = row; c.cursor_column = column; }
void set_colour(Console& c, int colour) { if (colour < 0 || colour > 31) raise_error(5); c.colour = colour; }
void print_text(Console&, const Text&, bool) {}
void print_number(Console&, Number, bool) {}
void draw_box(Console&, int, int, int, int, int, bool) {}
void toggle_key_labels(Console& c) { c.key_labels_shown = !c.key_labels_shown; }
void line_end(Console&) {}
void write_character(Console&, const Text&) {}
}  // namespace jw
