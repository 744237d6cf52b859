/*
 * Keeps six screen colours in a table that is filled from a file at load, edited by a prompt loop
 * and written back when the loop is left. Loading expects the file to be open already as number 1,
 * while saving opens it itself, and both close it. Entry k - 1 belongs to panel row k + 5
 * throughout.
 */
#include "settings/display_colours.h"

#include <optional>

#include "system/prompt_lines.h"
#include "system/answers.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw {

void open_display_colour_file(FileTable& files) { open_file(files, "COLOR.DAT", 1, FileMode::reading); }

void load_display_colours(Console& console, FileTable& files, DisplayColourTable& table) {
    for (int k = 1; k <= 6; ++k) {
        Number& entry = table.colour[static_cast<std::size_t>(k - 1)];
        // Each pass starts and ends its own read, so one entry is taken per pass, matching the one
        // number per line that saving writes.
        begin_reading(files, 1);
        SelectedFile source(files);
        entry = read_number_item(source);
        end_reading(files);
        locate(console, k + 5, 10);
        set_colour(console, round_to_integer(entry));
        print_number(console, static_cast<Number>(k), false);
        print_text(console, text_panel_swatch, true);
    }
    close_all_files(files);
}

void save_display_colours(FileTable& files, const DisplayColourTable& table) {
    open_file(files, "color.dat", 1, FileMode::writing);
    for (Number entry : table.colour) write_number_line(files, 1, entry);
    close_all_files(files);
}

namespace {

// The colour an answer names, as number reading gives it; nullopt when the
// reading fails (a typed answer never stops the program).
std::optional<Number> colour_answer(const Text& answer) {
    try {
        return narrow_to_number(text_to_number(answer));
    } catch (const RunError&) {
        return std::nullopt;
    }
}

// The screen colour a target answer gives, or nullopt when it is none (it
// does not round to a whole number in 0 to 31).
std::optional<int> display_colour_of(Number answer) {
    try {
        // The range check is made on the rounded value, so 31.4 passes as 31; a number that cannot
        // be rounded raises RunError and counts as no colour.
        const int colour = round_to_integer(answer);
        if (colour < 0 || colour > 31) return std::nullopt;
        return colour;
    } catch (const RunError&) {
        return std::nullopt;
    }
}

void show_palette(Console& console) {
    locate(console, first_prompt_row, prompt_column);
    for (int i = 1; i <= 7; ++i) {
        set_colour(console, i);
        print_number(console, static_cast<Number>(i), false);
        print_text(console, text_palette_swatch, false);
    }
}

}  // namespace

void run_environment_dialog(Console& console, FileTable& files, DisplayColourTable& table) {
    for (;;) {
        clear_prompt_lines(console);
        locate(console, first_prompt_row, prompt_column);
        const Text answer = ask_text(console, text_which_colour);
        if (is_leave_answer(answer)) {
            // This is the only place the dialog saves: a BreakRequest thrown from a prompt passes
            // through and leaves the file unwritten, though table keeps its changes.
            save_display_colours(files, table);
            return;
        }
        const std::optional<Number> c = colour_answer(answer);
        // Checked before rounding, so 2.7 is accepted and 6.2 is not; whatever passes rounds to 1
        // to 6 and keeps the index below in bounds.
        if (!c || *c < 1 || *c > 6) continue;
        clear_prompt_lines(console);
        show_palette(console);
        const int i = round_to_integer(*c);
        set_colour(console, 7);
        locate(console, second_prompt_row, prompt_column);
        const Number target = ask_number(console, text_to_which_colour);
        const std::optional<int> colour = display_colour_of(target);
        if (!colour) continue;
        // The answer is stored unrounded, and only the painting uses the rounded colour.
        table.colour[static_cast<std::size_t>(i - 1)] = target;
        clear_prompt_lines(console);
        // Only the changed row is repainted, for example row 8 for colour 3.
        locate(console, i + 5, 14);
        set_colour(console, *colour);
        print_text(console, text_swatch, true);
    }
}

}  // namespace jw
