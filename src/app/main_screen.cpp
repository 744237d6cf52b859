#include "app/main_screen.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

#include "system/prompt_lines.h"
#include "drawing/rewrite_pass.h"
#include "drawing/selection.h"
#include "system/answers.h"
#include "system/texts.h"

namespace jw {

namespace {

// The frames, the panel with its headings, the counts and the title.
void build_main_screen(Run& run) {
    Console& console = run.console;
    open_display_colour_file(run.files);
    draw_box(console, 60, 5, 200, 250, 7, false);
    locate(console, 2, 10);
    print_text(console, text_environment, true);
    locate(console, 4, 10);
    print_text(console, text_jw_colours, true);
    load_display_colours(console, run.files, run.display);
    set_colour(console, 7);
    locate(console, 13, 11);
    print_text(console, text_line_count, false);
    print_number(console, run.header.line_count, true);
    locate(console, 14, 11);
    print_text(console, text_circle_count, false);
    print_number(console, run.header.circle_count, true);
    draw_box(console, 240, 1, 560, 80, 1, true);
    locate(console, 2, 35);
    print_text(console, text_title, true);
    locate(console, 4, 36);
    print_text(console, text_voran, true);
}

// The text of a row from a column on, trailing blanks removed.
Text screen_text_of(const Console& console, int row, int column) {
    Text text;
    for (int c = column; c <= screen_columns; ++c) text += static_cast<char>(console.cell(row, c).byte);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

// A row of the last screen for the plain output: in English where that
// has no Japanese, the counts' labels in words the command line would use.
Text plain_row(const Run& run, const Text& row) {
    if (!run.host->plain_in_english()) return row;
    for (const auto& [label, english] : {std::pair<Text, Text>{text_line_progress, "lines processed: "},
                                         std::pair<Text, Text>{text_circle_progress, "circles processed: "}}) {
        if (!row.starts_with(label)) continue;
        const Text count = row.substr(label.size());
        return english + count.substr(std::min(count.find_first_not_of(' '), count.size()));
    }
    return row;
}

bool is_choice(Number choice, int n) {
    return compare_numbers(choice, static_cast<Number>(n)) == Comparison::equal;
}

// Asks for 1, 2 or 3 until 3; 1 and 2 run their dialogs.
void run_menu(Run& run) {
    for (;;) {
        clear_prompt_lines(run.console);
        set_colour(run.console, 7);
        locate(run.console, first_prompt_row, prompt_column);
        const Number choice = ask_number(run.console, text_menu);
        if (is_choice(choice, 1))
            run_environment_dialog(run.console, run.files, run.display);
        else if (is_choice(choice, 2))
            run_conversion_dialog(run.console, run.data, run.conversion);
        else if (is_choice(choice, 3))
            return;
    }
}

}  // namespace

void run_program(Run& run) {
    run.conversion = identity_table();
    SelectedDrawing selected = select_drawing_file(run.console, run.files);
    run.drawing_name = selected.name;
    run.header = selected.header;
    clear_screen(run.console);
    build_main_screen(run);
    run_menu(run);
    run_rewrite_pass(run.console, run.files, run.drawing_name, run.header, run.conversion);
}

int run_to_end(Run& run) {
    run.console.host = run.host.get();
    run.files.keyboard = run.host.get();
    run.life.console = &run.console;
    run.life.host = run.host.get();
    run.life.end_actions.push_back([&run] { close_all_files(run.files); });
    try {
        run_program(run);
    } catch (const RunError& error) {
        return error_stop(run.life, error);
    } catch (const BreakRequest&) {
        return break_stop(run.life);
    } catch (const SignalStop& stop) {
        return signal_stop(run.life, stop.signal_number);
    } catch (const std::bad_alloc&) {
        // Out of memory (or no converter for the host's names): the error
        // stop of a machine whose memory ran out.
        return error_stop(run.life, RunError{no_memory_error, site_of(__FILE__, __LINE__)});
    } catch (const std::exception& fault) {
        return fault_stop(run.life, fault.what());
    }
    // A termination signal held back while the drawing was rewritten takes
    // effect now that the pass has finished and its file is closed.
    if (run.host != nullptr) {
        if (const int signal_number = run.host->pending_signal(); signal_number != 0)
            return signal_stop(run.life, signal_number);
        // Where no screen is drawn at all, the log says what the last screen says.
        if (run.host->summary_wanted()) {
            for (int row : {first_prompt_row, second_prompt_row})
                run.host->write_plain(plain_row(run, screen_text_of(run.console, row, prompt_column)) + "\n");
            run.host->write_plain(run.host->plain_in_english() ? "finished\n" : Text(text_finished) + "\n");
        }
    }
    return end_program(run.life);
}

}  // namespace jw
