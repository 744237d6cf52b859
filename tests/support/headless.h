// Runs the whole program without a terminal: a temporary directory stands
// for drive C (and is the current directory), a scripted keyboard types the
// answers, standard output is captured. What comes back is everything a
// test looks at afterwards.
#pragma once

#include <map>
#include <string>

#include "system/console.h"

namespace jw::test {

// File name -> content (bytes), for the files of the drive directory.
using DriveFiles = std::map<std::string, std::string>;

struct HeadlessRun {
    int status = -1;
    Console console;          // the screen as the run left it (host unset)
    std::string output;       // what went to standard output (Shift JIS)
    DriveFiles files;         // the drive directory after the run
    int reads_past_end = 0;   // keys asked for after the script ran out
};

// Runs jwcolor on the files with the keys as typed. When the script runs out
// the keyboard types Ctrl-C, so a run always ends. `pending_signal` makes the
// host report a termination signal held back since the start.
HeadlessRun run_headless(const std::string& keys, const DriveFiles& files, int pending_signal = 0);

// The bytes of row r from column c (1-based), `count` cells long.
std::string screen_text(const Console& console, int row, int column, int count);
// Row r from column c to the end, trailing blanks removed.
std::string screen_row(const Console& console, int row, int column = 1);

}  // namespace jw::test
