// What a command-line run did in all: the drawings by outcome, the records
// changed per colour code, the bytes and the time; the exit status that
// follows from it; the summary's lines and its JSON object.
#pragma once

#include <map>
#include <utility>
#include <chrono>
#include <cstdint>
#include <string>

#include "app/batch_drawing.h"
#include "app/command_line.h"

namespace jw {

struct RunSummary {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::int64_t converted = 0;
    std::int64_t unchanged = 0;
    std::int64_t would_convert = 0;
    std::int64_t pictured = 0;
    std::int64_t refused = 0;        // no drawing, or a misfit
    std::int64_t failed = 0;         // could not be done, an interrupted conversion's journal included
    // The colours changed (or that would change), from and to, and how many.
    std::map<std::pair<unsigned, unsigned>, std::int64_t> changes;
    std::int64_t bytes = 0;          // the lengths of the drawings looked at

    // A drawing's report; `table` is the run's table of the .jwc drawings.
    void note(const DrawingReport& report, const ConversionTable& table);
    // 0, status_refused or status_failed.
    int exit_status() const;
};

// Whether a report counts as a failure of the run (status 3) rather than a
// refusal (1): every failure, and a drawing held back by the journal of an
// interrupted conversion.
bool is_run_failure(const DrawingReport& report);

// The summary's lines for standard error, each begun by "jwcolor: " and
// ended by a line end.
std::string summary_lines(const RunSummary& summary, const Options& options, Language language);

// The summary as one JSON object of "type":"summary", without its line end.
std::string summary_json(const RunSummary& summary);

}  // namespace jw
