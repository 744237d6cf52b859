#include "system/run_error.h"

#include <cstdio>
#include <string_view>

#include "system/console.h"
#include "system/host.h"
#include "system/texts.h"

namespace jw {

std::uint32_t site_of(const char* file_name, unsigned line) {
    // Upper half: FNV-1a of the file's base name, so that the value does not
    // depend on where the tree was built. Lower half: the line.
    std::string_view file = file_name;
    if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : file) hash = (hash ^ c) * 16777619u;
    std::uint32_t upper = (hash >> 16) ^ (hash & 0xFFFFu);
    return (upper << 16) | (line & 0xFFFFu);
}

void raise_error(int error_number, const char* file, unsigned line) {
    throw RunError{static_cast<std::uint8_t>(error_number), site_of(file, line)};
}

Text error_message(int error_number) {
    for (const auto& row : message_table)
        if (row.number == error_number) return row.text;
    return text_undefined_error;
}

Text error_report(const RunError& error) {
    char site[16];
    std::snprintf(site, sizeof site, "%04X:%04X", static_cast<unsigned>(error.site >> 16),
                  static_cast<unsigned>(error.site & 0xFFFFu));
    Text report = "\r\n";
    report += error_message(error.error_number);
    report += "\r\n";
    report += "module=";
    report += module_name;
    report += " at address ";
    report += site;
    report += "\r\n";
    return report;
}

namespace {

void write(ProcessLife& life, const Text& text) {
    if (life.host == nullptr) return;
    if (life.console != nullptr && life.host->screen_drawn()) print_output(*life.console, text);
    life.host->write_plain(text);
}

// Runs the end actions. A failing action (a file that cannot be written at
// its close) has done what it could before it raised: its report is written
// and the remaining actions still run. Returns the number of the first
// failure, or 0.
int run_end_actions(ProcessLife& life) {
    int first_failure = 0;
    auto actions = std::move(life.end_actions);
    life.end_actions.clear();
    for (auto& action : actions) {
        try {
            action();
        } catch (const RunError& error) {
            write(life, error_report(error));
            if (first_failure == 0) first_failure = error.error_number;
        }
    }
    return first_failure;
}

void restore(ProcessLife& life) {
    if (life.restored) return;
    life.restored = true;
    if (life.host != nullptr) life.host->restore();
}

// The closing prompt asks the person at the screen, so it goes on the screen
// only; a standard output redirected to a log keeps just the report.
void closing_prompt(ProcessLife& life) {
    if (life.host == nullptr || !life.host->closing_prompt_wanted()) return;
    const auto on_screen = [&](const Text& text) {
        if (life.console != nullptr && life.host->screen_drawn())
            print_output(*life.console, text);
        else
            life.host->write_plain(text);
    };
    on_screen(Text("\r\n") + text_press_any_key);
    life.host->wait_for_any_key();
    on_screen("\r\n");
}

// Brings the screen up to date before the output of a stop.
void abandon(ProcessLife& life) {
    if (life.host != nullptr) life.host->show_screen();
}

}  // namespace

int end_program(ProcessLife& life) {
    abandon(life);
    if (int failure = run_end_actions(life); failure != 0) {
        closing_prompt(life);
        restore(life);
        return failure;
    }
    restore(life);
    return exit_normal;
}

int error_stop(ProcessLife& life, const RunError& error) {
    abandon(life);
    write(life, error_report(error));
    run_end_actions(life);
    closing_prompt(life);
    restore(life);
    return error.error_number == 0 ? 255 : error.error_number;
}

int break_stop(ProcessLife& life) {
    abandon(life);
    write(life, text_break);
    run_end_actions(life);
    closing_prompt(life);
    restore(life);
    return exit_break;
}

int signal_stop(ProcessLife& life, int signal_number) {
    abandon(life);
    run_end_actions(life);
    restore(life);
    return 128 + signal_number;
}

int fault_stop(ProcessLife& life, const char* what) {
    abandon(life);
    run_end_actions(life);
    restore(life);
    std::fprintf(stderr, "jwcolor: %s\n", what);
    return exit_fault;
}

Text start_up_stop_text(const Text& message) { return "\r\n" + message + "\r\n"; }

}  // namespace jw
