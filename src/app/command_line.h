// The command line beside the interactive program: `jwcolor [OPTION]... FILE...`
// converts the named drawings with a table given as options, asks nothing,
// and reports one line (or one JSON object) per drawing.
#pragma once

#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/backup_names.h"
#include "drawing/jww_plan.h"
#include "settings/conversion_table.h"

namespace jw {

inline constexpr const char* program_version = "1.0";

// The language of the report: Japanese under a "ja" locale, English otherwise.
enum class Language { english, japanese };

// The locale's language from LC_ALL, LC_MESSAGES and LANG, the first that is
// set and not empty.
Language language_from_environment(const char* lc_all, const char* lc_messages, const char* lang);

// What the journal options ask for; none for an ordinary conversion.
enum class JournalAction { none, resume, rollback };

struct Options {
    ConversionTable table = identity_table();
    bool table_given = false;          // at least one -m
    // The whole table, for .jww drawings: pen colours 1 to 9, SXF colours
    // 100 to 356; `table` holds its entries within 1 to 6, for .jwc drawings.
    JwwColourTable jww_table;
    JwwPlanOptions jww_options;        // --texts, --solids
    // The first entry from 1 to 6 to a colour outside them, "1:7": a .jwc
    // drawing has no such colour and is refused; empty for none.
    std::string jwc_misfit;
    bool dry_run = false;
    bool stats = false;
    bool recursive = false;
    std::optional<BackupRule> backup;   // backups are made, by this rule
    bool keep_date = false;             // a converted drawing keeps its modification time
    bool summary = false;               // --summary
    std::optional<std::string> files0_from;   // --files0-from: the names in a NUL-separated list
    bool json = false;
    bool quiet = false;
    JournalAction journal = JournalAction::none;
    bool help = false;
    bool version = false;
    std::optional<std::string> svg_directory;   // --svg: pictures instead of a conversion
    std::optional<std::string> colours_file;    // --colours: the pictures' display colours
    std::vector<std::string> files;

    // Nothing is written: a dry run, or the counts only.
    bool reads_only() const { return dry_run || stats; }
};

// A command line that cannot be run; exit status 2.
struct UsageError {
    std::string message;      // without the program's name
    bool short_usage = false; // follow it by the short usage line
};

// The options and files of the arguments (without the program's name). A
// long option may be shortened to a beginning that names it alone. Raises
// UsageError, its message in the language given. The backup control of a
// bare --backup comes from VERSION_CONTROL, the suffix's default from
// SIMPLE_BACKUP_SUFFIX, as cp takes them.
Options parse_command_line(const std::vector<std::string>& arguments, Language language = Language::english);

std::string help_text(Language language);
// The usage line and where to read more, for a usage error.
std::string short_usage(Language language);

// The progress line's text: the drawings done, of how many, and the current
// one, its name quoted as in the report and cut to its last 53 bytes or so
// after "..." when it is long.
std::string progress_text(std::size_t done, std::size_t total, const std::string& file);

// Where the command line reads its surroundings and writes its report.
struct CommandLineIo {
    std::ostream& out;
    std::ostream& err;
    Language language = Language::english;
    bool err_is_terminal = false;
    // The report then erases the progress line first and flushes each line.
    bool out_is_terminal = false;
    // Set by the signal handlers to the number of a stop signal.
    const volatile std::sig_atomic_t* stop_signal = nullptr;
};

// The exit statuses of the command line besides 0 and 128 + n.
inline constexpr int status_refused = 1;   // only files that are no drawing, or misfits, refused
inline constexpr int status_usage = 2;
inline constexpr int status_failed = 3;    // a drawing (or an argument) could not be done

// Runs the command line; returns the exit status: 0, status_refused,
// status_usage, status_failed, or 128 + n after a stop signal. A dry run,
// --stats, --svg, --resume and --rollback follow the same rule.
int run_command_line(const std::vector<std::string>& arguments, CommandLineIo& io);

// The process entry of the command line: the real standard streams, the
// locale and the stop signals.
int command_line_main(int argc, char** argv);

}  // namespace jw
