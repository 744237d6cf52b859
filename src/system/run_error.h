// The life of the process around the program's own logic: the RunError that
// every failing operation raises, the message table and the error report, and
// the four ways the process ends (normal end, error stop, break, signal).
//
// Nothing in the program's logic catches a RunError; it reaches the top of the
// program, where error_stop turns it into the report. The typed answer is the
// one place that handles failures of its own. The stops here never call exit:
// they run the end actions, the closing prompt and the console restore through
// the hooks of ProcessLife and return the exit status for the process entry.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "system/numbers.h"

namespace jw {

struct RunError {
    std::uint8_t error_number = 0;
    std::uint32_t site = 0;  // the place in the code that raised it
};

// Raises RunError with the number and the site of the caller. The builtins
// give the caller's file and line with both g++ and clang++.
[[noreturn]] void raise_error(int error_number, const char* file = __builtin_FILE(),
                              unsigned line = __builtin_LINE());

// The site of a place in the code: a hash of the file name above, the line below.
std::uint32_t site_of(const char* file, unsigned line);

// The message text of an error number ("...(ERR=53)"), Shift JIS.
Text error_message(int error_number);

// The report as written to standard output: CR LF, the message, CR LF,
// "module=TELMORA  at address XXXX:XXXX", CR LF.
Text error_report(const RunError& error);

inline constexpr const char* module_name = "TELMORA ";

// Thrown by the answer editor when it reads the break key (Ctrl-C), after it
// has put the cursor behind the answer; the top of the program turns it into
// break_stop.
struct BreakRequest {};

// Thrown where the program waits for a key when a termination signal
// (SIGTERM, SIGHUP, SIGQUIT, SIGINT from outside) has arrived.
struct SignalStop {
    int signal_number = 0;
};

// Exit statuses: 0 for a normal end, the error number for an error stop.
inline constexpr int exit_normal = 0;
inline constexpr int exit_break = 130;
inline constexpr int exit_start_up_stop = 1;

// What the process entry hands the stops. Every hook may be empty.
struct ProcessLife {
    // Run at every end, in order: the file layer enters close_all_files.
    std::vector<std::function<void()>> end_actions;
    // Plain text (Shift JIS) through standard output, at the console's cursor.
    std::function<void(const Text&)> write_output;
    // Abandons a half-finished print and brings the screen up to date before
    // a report is written.
    std::function<void()> abandon_output;
    // The closing prompt after an error stop or a break; empty unless both
    // standard input and standard output are the terminal.
    std::function<void()> closing_prompt;
    // Puts the console back as it was found.
    std::function<void()> console_restore;
};

// Each returns the exit status of the process.
int end_program(ProcessLife& life);
int error_stop(ProcessLife& life, const RunError& error);
int break_stop(ProcessLife& life);
int signal_stop(ProcessLife& life, int signal_number);

// A start-up stop's text: CR LF, the message, CR LF.
Text start_up_stop_text(const Text& message);

}  // namespace jw
