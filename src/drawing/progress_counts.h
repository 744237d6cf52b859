// The running counts of the rewrite pass: after each record k the pass
// places the cursor on its progress line, prints the label and prints k
// with a line end. Printing every count costs more than the record's work,
// and only what a frame can show needs to be printed: count_records does the
// records' work and leaves the screen, every frame the host shows, and the
// host's own count of changes exactly as printing each count would.
//
// Why it may skip prints: every count is printed at the same place, after
// the same label, in the same colour, and for counts below 10^7 the number
// texts never get shorter, so the cells after the counts a..b are those that
// printing b alone gives. Counts from 10^7 on can get shorter (" 1E+07 " after
// " 9999999 " leaves the old tail on the row), and each of them is printed.
// The host says how many of its next changes certainly show no frame; the
// prints skipped fit into those, and the last count is printed before any
// change that may show a frame and at every exit, an exception included.
#pragma once

#include <cstdint>

#include "system/console.h"
#include "system/numbers.h"

namespace jw {

struct ProgressLine {
    int row;
    const Text* label;
};

// The print after record k: locate, the label, the count with a line end.
void show_count(Console& console, const ProgressLine& line, Number count);

// The largest count that may go unprinted: the last with the longest text
// below 10^7.
inline constexpr std::int64_t largest_quiet_count = 9999999;

// Skipped prints, and the catching up with them.
struct QuietCounts {
    Console& console;
    ProgressLine line;
    std::int64_t shown = 0;   // the counts 1..shown are on the screen as printed

    // How many of the counts from `next` on may go unprinted for now, at
    // most `wanted`; asked only when no print is pending.
    std::int64_t quiet_records(std::int64_t next, std::int64_t wanted) const;
    // Makes the screen and the host what printing the counts up to `count`
    // would have made them.
    void catch_up(std::int64_t count);
    // Catches up to count - 1 and prints count as the plain loop does.
    void show(std::int64_t count);
};

// Does the work of records 1..visits in order, each followed by the print of
// its count on the line, as far as anything can see. visit(from, n, done)
// does the work of records from..from + n - 1 in order and counts in done
// (0 at the call) the records it has finished, also when it throws. A record
// whose work throws ends the walk with the counts before it on the screen.
template <typename Visit>
void count_records(Console& console, const ProgressLine& line, std::int64_t visits, Visit&& visit) {
    QuietCounts counts{console, line};
    std::int64_t k = 1;       // the first record not yet visited
    std::int64_t done = 0;    // records of the visit in progress finished
    try {
        while (k <= visits) {
            if (const std::int64_t quiet = counts.quiet_records(k, visits - k + 1); quiet > 0) {
                done = 0;
                visit(k, quiet, done);
                k += quiet;
                if (k > visits) break;
            }
            done = 0;
            visit(k, std::int64_t{1}, done);
            done = 0;
            counts.show(k);
            ++k;
        }
    } catch (...) {
        counts.catch_up(k - 1 + done);
        throw;
    }
    counts.catch_up(visits);
}

}  // namespace jw
