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

namespace {

// CR LF, the message, CR LF, the module line, CR LF.
Text report_of(const RunError& error, const Text& message) {
    char site[16];
    std::snprintf(site, sizeof site, "%04X:%04X", static_cast<unsigned>(error.site >> 16),
                  static_cast<unsigned>(error.site & 0xFFFFu));
    Text report = "\r\n";
    report += message;
    report += "\r\n";
    report += "module=";
    report += module_name;
    report += " at address ";
    report += site;
    report += "\r\n";
    return report;
}

}  // namespace

Text error_report(const RunError& error) { return report_of(error, error_message(error.error_number)); }

const char* file_error_words(int error_number, bool japanese) {
    struct Words {
        int number;
        const char* english;
        const char* japanese;
    };
    static const Words words[] = {
        {err::file_not_found, "no such file", "ファイルがありません"},
        {err::device_io_error, "input/output error", "入出力エラーです"},
        {err::disk_full, "no space left on the device", "ディスクに空きがありません"},
        {err::input_past_end, "the file ends too early", "ファイルが途中で終わっています"},
        {err::bad_record_number, "a byte position the file cannot reach", "ファイルのその位置には届きません"},
        {err::too_many_files, "too many open files", "開いているファイルが多すぎます"},
        {err::write_protected, "the file or its file system is write-protected or in use",
         "ファイルまたはファイルシステムが書き込み禁止か使用中です"},
        {err::disk_not_ready, "its file system went away (a share lost its connection or was unmounted)",
         "ファイルシステムが切断されました（共有の接続が切れたか、マウントが外れました）"},
        {err::path_access_error, "permission denied", "アクセスが許可されていません"},
        {err::path_not_found, "no such directory", "ディレクトリがありません"},
    };
    for (const auto& w : words)
        if (w.number == error_number) return japanese ? w.japanese : w.english;
    return nullptr;
}

std::string english_error_report(const RunError& error) {
    // The errors that are no file's, in the words of the message table.
    static const struct {
        int number;
        const char* english;
    } others[] = {
        {err::syntax, "syntax error"},
        {err::illegal_function_call, "illegal function call"},
        {err::overflow, "overflow"},
        {err::out_of_memory, "out of memory"},
        {err::type_mismatch, "type mismatch"},
        {err::out_of_string_space, "out of string space"},
        {err::device_timeout, "device timeout"},
        {err::device_fault, "device fault"},
        {err::out_of_paper, "out of paper"},
        {err::file_already_open, "file already open"},
        {err::bad_file_name, "bad file name"},
        {err::device_unavailable, "device unavailable"},
        {err::disk_media_error, "disk media error"},
    };
    const int number = error.error_number;
    const char* words = file_error_words(number, false);
    for (const auto& other : others)
        if (words == nullptr && other.number == number) words = other.english;
    const bool known = error_message(number) != text_undefined_error;
    if (words == nullptr || !known) return report_of(error, "undefined error (error ?\?)");
    return report_of(error, std::string(words) + " (error " + std::to_string(number) + ")");
}

namespace {

// The text on the screen, and in plain output; there in English where the
// locale's character set has no Japanese.
void write(ProcessLife& life, const Text& text, const Text& english) {
    if (life.host == nullptr) return;
    if (life.console != nullptr && life.host->screen_drawn()) print_output(*life.console, text);
    life.host->write_plain(life.host->plain_in_english() ? english : text);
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
            write(life, error_report(error), english_error_report(error));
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
    const auto on_screen = [&](const Text& text, const Text& english) {
        if (life.console != nullptr && life.host->screen_drawn())
            print_output(*life.console, text);
        else
            life.host->write_plain(life.host->plain_in_english() ? english : text);
    };
    on_screen(Text("\r\n") + text_press_any_key, "\r\npress any key");
    life.host->wait_for_any_key();
    on_screen("\r\n", "\r\n");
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
    write(life, error_report(error), english_error_report(error));
    run_end_actions(life);
    closing_prompt(life);
    restore(life);
    return error.error_number == 0 ? 255 : error.error_number;
}

int break_stop(ProcessLife& life) {
    abandon(life);
    write(life, text_break, text_break);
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
