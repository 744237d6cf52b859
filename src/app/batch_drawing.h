// The command line's work on one drawing, with the same check, guard and
// rewrite pass as the interactive program, and what it found; and the files
// the command line names, directories walked.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drawing/drawing_file.h"
#include "drawing/rewrite_pass.h"
#include "settings/conversion_table.h"

namespace jw {

enum class DrawingStatus { converted, unchanged, would_convert, refused, failed, pictured };

// Why a drawing could not be done, besides the guard's refusals.
enum class Failure {
    none,
    missing,            // no such file
    directory,          // a directory named without -r
    not_regular,        // a device, a pipe or a socket
    backup_exists,      // the backup name is taken
    backup_failed,      // the backup could not be written
    sync_failed,        // the converted drawing could not be put on stable storage
    run_error,          // the file layer's error, in `error_number`
    host_error,         // a call of our own failed, in `detail`
    header_unreadable,  // the header's items cannot be read as a drawing's
    no_drawings,        // a directory named with -r holds no drawing
};

struct DrawingReport {
    std::string file;
    DrawingStatus status = DrawingStatus::failed;
    Refusal refusal = Refusal::none;
    Failure failure = Failure::none;
    int error_number = 0;
    std::string detail;              // the host's words for a failure of our own calls
    bool header_read = false;        // the counts below were read
    std::string variant;             // ".", "f" or "plain" (no signature); empty when not looked at
    std::int64_t lines = 0;          // records the pass visits
    std::int64_t circles = 0;
    std::optional<ColourCensus> census;
    std::array<std::int64_t, 6> changes{};   // entry c - 1: codes c changed
    std::string picture;             // pictured: where its picture was written
    std::int64_t changed() const {
        std::int64_t total = 0;
        for (auto n : changes) total += n;
        return total;
    }
};

struct DrawingWork {
    ConversionTable table;
    bool write = true;     // false: a dry run or --stats
    bool census = false;   // keep the counts for --stats
    std::optional<std::string> backup_suffix;
};

// Checks the drawing at a host path and, when the guard lets it and a byte
// would change, backs it up, rewrites it and puts it on stable storage. A
// failure is reported, never raised.
DrawingReport do_drawing(const std::string& path, const DrawingWork& work);

// One argument of the command line: the file itself, or with `recursive`
// every file below a directory whose name ends in ".jwc" in any case, in
// sorted order. An argument that cannot be taken, and a directory below
// which nothing is found, yields a failed report.
struct NamedFiles {
    std::vector<std::string> drawings;
    std::vector<DrawingReport> failures;
};
NamedFiles files_of_argument(const std::string& argument, bool recursive);

// The device and inode of a file, so that a drawing reached by two names (a
// directory and a file in it, a hard link) is converted once; nullopt when
// the file cannot be looked at.
struct DrawingIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const DrawingIdentity&) const = default;
};
std::optional<DrawingIdentity> identity_of(const std::string& path);

}  // namespace jw
