// The life of the process around the program's own logic: the RunError that
// every failing operation raises, the message table and the error report, and
// the four ways the process ends (normal end, error stop, break, signal).
//
// A RunError is caught in these places and nowhere else: where a typed
// answer is converted (an answer that does not convert is asked again), at
// the top of the program (the error stop), when the end actions close the
// files (each failure is reported), and in the command line for each
// drawing, so that one drawing's failure is reported and the others are
// still done. The stops here never call exit: they write their output
// through the run's host, run the end actions, the closing prompt and the
// terminal's restore, and return the exit status for the process entry.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "system/numbers.h"

namespace jw {

// The error numbers the program raises, by what they mean (the message
// table holds their texts).
namespace err {
inline constexpr int syntax = 2;
inline constexpr int out_of_data = 4;
inline constexpr int illegal_function_call = 5;
inline constexpr int overflow = 6;
inline constexpr int out_of_memory = 7;
inline constexpr int type_mismatch = 13;
inline constexpr int out_of_string_space = 14;
inline constexpr int device_timeout = 24;
inline constexpr int device_fault = 25;
inline constexpr int out_of_paper = 27;
inline constexpr int bad_file_number = 52;
inline constexpr int file_not_found = 53;
inline constexpr int bad_file_mode = 54;
inline constexpr int file_already_open = 55;
inline constexpr int device_io_error = 57;
inline constexpr int disk_full = 61;
inline constexpr int input_past_end = 62;
inline constexpr int bad_record_number = 63;
inline constexpr int bad_file_name = 64;
inline constexpr int too_many_files = 67;
inline constexpr int device_unavailable = 68;
inline constexpr int write_protected = 70;
inline constexpr int disk_not_ready = 71;
inline constexpr int disk_media_error = 72;
inline constexpr int path_access_error = 75;
inline constexpr int path_not_found = 76;
}  // namespace err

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

// What a file error number means for a file named by its path, in the
// command line's words, English or Japanese (UTF-8, not the Shift JIS of
// the message table); null for a number that is no such error.
const char* file_error_words(int error_number, bool japanese);

// The report in English and ASCII alone, for plain output whose character
// set has no Japanese (the C locale): the message as the command line words
// it ("no such file (error 53)"), then the module line as above.
std::string english_error_report(const RunError& error);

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
// A fault of the program itself: a status no error number and no signal gives.
inline constexpr int exit_fault = 125;

// The error number of the memory stop.
inline constexpr int no_memory_error = 7;

struct Console;
struct Host;

// What the stops work with.
struct ProcessLife {
    // Run at every end, in order: the file layer enters close_all_files. An
    // action that fails raises once, after it has done all it could.
    std::vector<std::function<void()>> end_actions;
    // Where the output of the stops goes: into the console when the host
    // draws a screen, and as plain text when standard output is no screen.
    // Either may be unset (nothing is written, nothing is restored).
    Console* console = nullptr;
    Host* host = nullptr;
    bool restored = false;
};

// Each returns the exit status of the process.
int end_program(ProcessLife& life);
int error_stop(ProcessLife& life, const RunError& error);
int break_stop(ProcessLife& life);
int signal_stop(ProcessLife& life, int signal_number);
// A fault of the program itself (an exception no part of it expects): the
// files are closed, the terminal restored, and then the fault's own message
// goes to standard error.
int fault_stop(ProcessLife& life, const char* what);

// A start-up stop's text: CR LF, the message, CR LF.
Text start_up_stop_text(const Text& message);

}  // namespace jw
