#include "app/command_line.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ext/stdio_sync_filebuf.h>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "app/batch_drawing.h"
#include "app/batch_picture.h"
#include "app/batch_report.h"
#include "app/picture.h"
#include "drawing/conversion_journal.h"
#include "system/run_error.h"

namespace jw {

Language language_from_environment(const char* lc_all, const char* lc_messages, const char* lang) {
    for (const char* value : {lc_all, lc_messages, lang})
        if (value != nullptr && *value != '\0') return std::strncmp(value, "ja", 2) == 0 ? Language::japanese : Language::english;
    return Language::english;
}

// ---------------------------------------------------------------------------
// Parsing. Each option is one row of the table; a new option is a row and a
// case in take_option.
// ---------------------------------------------------------------------------
namespace {

enum class OptionId { map, dry_run, stats, recursive, backup, json, quiet, help, version, resume, rollback, svg, colours };
enum class Argument { none, required, optional };

struct OptionSpec {
    OptionId id;
    char short_name;       // 0 for none
    const char* long_name;
    Argument argument;
};

constexpr OptionSpec option_table[] = {
    {OptionId::map, 'm', "map", Argument::required},
    {OptionId::dry_run, 'n', "dry-run", Argument::none},
    {OptionId::stats, 0, "stats", Argument::none},
    {OptionId::recursive, 'r', "recursive", Argument::none},
    {OptionId::backup, 0, "backup", Argument::optional},
    {OptionId::json, 0, "json", Argument::none},
    {OptionId::quiet, 'q', "quiet", Argument::none},
    {OptionId::help, 'h', "help", Argument::none},
    {OptionId::version, 'V', "version", Argument::none},
    {OptionId::resume, 0, "resume", Argument::none},
    {OptionId::rollback, 0, "rollback", Argument::none},
    {OptionId::svg, 0, "svg", Argument::required},
    {OptionId::colours, 0, "colours", Argument::required},
};

[[noreturn]] void usage_error(std::string message, bool short_usage = true) {
    throw UsageError{std::move(message), short_usage};
}

struct Parse {
    Options options;
    std::array<bool, 6> named{};
};

void add_map(Options& options, const std::string& value, std::array<bool, 6>& named);

void take_option(Parse& parse, OptionId id, const std::optional<std::string>& value) {
    Options& o = parse.options;
    switch (id) {
        case OptionId::map: add_map(o, *value, parse.named); break;
        case OptionId::dry_run: o.dry_run = true; break;
        case OptionId::stats: o.stats = true; break;
        case OptionId::recursive: o.recursive = true; break;
        case OptionId::backup:
            if (value && value->empty()) usage_error("--backup= needs a suffix (or give --backup alone for .bak)");
            o.backup_suffix = value.value_or(".bak");
            break;
        case OptionId::json: o.json = true; break;
        case OptionId::quiet: o.quiet = true; break;
        case OptionId::help: o.help = true; break;
        case OptionId::version: o.version = true; break;
        case OptionId::svg:
            if (value->empty()) usage_error("--svg needs the directory the pictures go to");
            o.svg_directory = *value;
            break;
        case OptionId::colours: o.colours_file = *value; break;
        case OptionId::resume:
        case OptionId::rollback: {
            const JournalAction action = id == OptionId::resume ? JournalAction::resume : JournalAction::rollback;
            if (o.journal != JournalAction::none && o.journal != action)
                usage_error("--resume and --rollback cannot be given together");
            o.journal = action;
            break;
        }
    }
}

const OptionSpec* long_option(const std::string& name) {
    for (const auto& spec : option_table)
        if (name == spec.long_name) return &spec;
    return nullptr;
}

const OptionSpec* short_option(char name) {
    for (const auto& spec : option_table)
        if (spec.short_name != 0 && spec.short_name == name) return &spec;
    return nullptr;
}

// A code of a pair: one to six, written as decimal digits.
int colour_code(const std::string& text, const std::string& pair) {
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        usage_error("invalid colour pair '" + pair + "' (write FROM:TO, for example 1:3)");
    const int code = std::stoi(text);
    if (code < 1 || code > 6) usage_error("colour code " + text + " in '" + pair + "' is not one of 1 to 6");
    return code;
}

// Checks what the options ask for as a whole.
void check_options(const Options& o) {
    if (o.help || o.version) return;
    if (o.colours_file && !o.svg_directory) usage_error("--colours is for the pictures of --svg");
    if (o.svg_directory) {
        if (o.journal != JournalAction::none || o.stats || o.dry_run || o.backup_suffix)
            usage_error("--svg cannot be combined with --stats, --dry-run, --backup, --resume or --rollback");
        if (o.files.empty()) usage_error("no drawing named: give one or more FILE arguments");
        return;
    }
    if (o.journal != JournalAction::none) {
        const char* name = o.journal == JournalAction::resume ? "--resume" : "--rollback";
        if (o.table_given || o.stats || o.dry_run)
            usage_error(std::string(name) + " cannot be combined with -m, --stats or --dry-run");
        if (o.files.empty()) usage_error(std::string(name) + " needs the drawings to act on");
        return;
    }
    if (o.files.empty()) usage_error("no drawing named: give one or more FILE arguments");
    if (!o.table_given && !o.stats)
        usage_error("no conversion table: give it with -m FROM:TO (or ask for --stats, --resume or --rollback)");
}

// Adds the pairs of one -m value ("1:3,2:1") to the table; `named` marks the
// source codes already given, so that a code named twice is an error.
void add_map(Options& options, const std::string& value, std::array<bool, 6>& named) {
    if (value.empty()) usage_error("-m needs FROM:TO pairs, for example -m 1:3");
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = value.find(',', from);
        const std::string pair = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const std::size_t colon = pair.find(':');
        if (colon == std::string::npos)
            usage_error("invalid colour pair '" + pair + "' (write FROM:TO, for example 1:3)");
        const int source = colour_code(pair.substr(0, colon), pair);
        const int target = colour_code(pair.substr(colon + 1), pair);
        if (named[source - 1]) usage_error("colour " + std::to_string(source) + " is mapped twice");
        named[source - 1] = true;
        options.table.target[source - 1] = char_text(target);
        options.table_given = true;
        if (comma == std::string::npos) return;
        from = comma + 1;
    }
}

}  // namespace

Options parse_command_line(const std::vector<std::string>& arguments) {
    Parse parse;
    bool options_end = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            parse.options.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg[1] == '-') {
            const std::size_t equals = arg.find('=');
            const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const OptionSpec* spec = long_option(name);
            if (spec == nullptr) usage_error("unrecognized option '--" + name + "'");
            std::optional<std::string> value;
            if (equals != std::string::npos) {
                if (spec->argument == Argument::none) usage_error("option '--" + name + "' doesn't allow an argument");
                value = arg.substr(equals + 1);
            } else if (spec->argument == Argument::required) {
                if (i + 1 >= arguments.size()) usage_error("option '--" + name + "' requires an argument");
                value = arguments[++i];
            }
            take_option(parse, spec->id, value);
            continue;
        }
        // Short options, bundled as -nr or -m1:3.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const OptionSpec* spec = short_option(arg[k]);
            if (spec == nullptr) usage_error(std::string("invalid option -- '") + arg[k] + "'");
            std::optional<std::string> value;
            if (spec->argument == Argument::required) {
                if (k + 1 < arg.size())
                    value = arg.substr(k + 1);
                else if (i + 1 < arguments.size())
                    value = arguments[++i];
                else
                    usage_error(std::string("option requires an argument -- '") + arg[k] + "'");
                take_option(parse, spec->id, value);
                break;
            }
            take_option(parse, spec->id, value);
        }
    }
    check_options(parse.options);
    return parse.options;
}

std::string short_usage() {
    return "Usage: jwcolor [OPTION]... FILE...\nTry 'jwcolor --help' for more information.\n";
}

std::string help_text(Language language) {
    if (language == Language::japanese)
        return "使い方: jwcolor                      対話式のプログラム（これまでどおり）\n"
               "        jwcolor [オプション]... FILE...  指定した図面を質問なしで変換します\n"
               "\n"
               "  -m, --map FROM:TO[,FROM:TO]...  色の変換表（色コード 1〜6）。何度でも指定できます。\n"
               "                                  各色コードに一度だけ当てはめるので -m 1:2,2:1 は入れ替えです\n"
               "  -n, --dry-run         読んで調べ、何が変わるかを表示するだけで、何も書きません\n"
               "      --stats           線と円それぞれの色コード 1〜6 とその他の数を表示します（書きません）\n"
               "  -r, --recursive       ディレクトリの下のすべての .jwc（大文字小文字を問わず）を名前順に\n"
               "      --backup[=SUFFIX] 最初に書く前に、そばにそのままの写しを残します（既定 .bak）。\n"
               "                        写しの名前がすでにあれば、その図面は変換しません\n"
               "      --json            図面ごとに JSON を一行ずつ標準出力へ（JSON Lines）\n"
               "      --resume          中断された変換を終わらせます\n"
               "      --rollback        中断された変換を元に戻します\n"
               "      --svg DIR         変換はせず、図面ごとに DIR/<図面名>.svg へ図（SVG）を書きます。\n"
               "                        -m があれば変換前と変換後を左右に並べ、変わる線を太くします\n"
               "      --colours FILE    図の表示色を COLOR.DAT と同じ形式の FILE から（既定はカレント\n"
               "                        ディレクトリの COLOR.DAT、なければ見本の 5 2 3 4 6 7）\n"
               "  -q, --quiet           変換した図面・変更のない図面の行を出しません\n"
               "  -h, --help            この説明を表示します\n"
               "  -V, --version         版を表示します\n"
               "      --                ここから後はすべてファイル名です\n"
               "\n"
               "FILE は Linux のパス（長い名前、空白、日本語の名前も可）です。\n"
               "終了ステータス: 0 すべて変換済みか変更なし、1 変換しなかった図面か失敗した図面がある\n"
               "（--dry-run と --stats では読めなかった図面があるときだけ）、2 使い方の誤り、\n"
               "128 + n シグナル n で途中で止めたとき（処理中の図面は最後まで終えます）。\n"
               "COLOR.DAT は --svg の図の表示色にだけ使います。\n";
    return "Usage: jwcolor                      the interactive program, as always\n"
           "       jwcolor [OPTION]... FILE...  convert the named drawings, no questions asked\n"
           "\n"
           "  -m, --map FROM:TO[,FROM:TO]...  the conversion table, colour codes 1 to 6; may be\n"
           "                                  repeated; applied once to each colour code, so\n"
           "                                  -m 1:2,2:1 swaps\n"
           "  -n, --dry-run         read, check and report what would change; write nothing\n"
           "      --stats           count the line and circle records of each colour code 1 to 6\n"
           "                        and of any other code; write nothing\n"
           "  -r, --recursive       a directory means every .jwc file below it (any case), sorted\n"
           "      --backup[=SUFFIX] keep a byte-for-byte copy beside each drawing before its first\n"
           "                        write (default .bak); an existing backup is never overwritten:\n"
           "                        that drawing fails instead\n"
           "      --json            one JSON object per drawing on standard output (JSON Lines)\n"
           "      --resume          finish an interrupted conversion\n"
           "      --rollback        undo an interrupted conversion\n"
           "      --svg DIR         convert nothing: write a picture of each drawing to\n"
           "                        DIR/<drawing name>.svg; with -m, before and after side by\n"
           "                        side, the records that change drawn heavier\n"
           "      --colours FILE    the pictures' display colours, a file in COLOR.DAT's form\n"
           "                        (default: COLOR.DAT here if valid, else 5 2 3 4 6 7)\n"
           "  -q, --quiet           no lines for drawings converted or needing no change\n"
           "  -h, --help            show this help\n"
           "  -V, --version         show the version\n"
           "      --                every argument after it is a FILE\n"
           "\n"
           "FILE is a Linux path: long names, blanks and UTF-8 names are fine.\n"
           "Exit status: 0 when every drawing was converted or needed no change; 1 when any was\n"
           "refused or failed (with --dry-run and --stats only when one could not be read);\n"
           "2 for a usage error; 128 + n when signal n stopped the run (the drawing in hand is\n"
           "finished first). COLOR.DAT is read only for the display colours of --svg.\n";
}

// ---------------------------------------------------------------------------
// The run.
// ---------------------------------------------------------------------------
namespace {

// The progress line on a terminal's standard error: shown once the work has
// taken a second, at most ten times a second, erased before anything else
// is written and at the end.
struct Progress {
    using Clock = std::chrono::steady_clock;
    CommandLineIo& io;
    bool enabled;
    Clock::time_point start = Clock::now();
    Clock::time_point last{};
    bool shown = false;

    void erase() {
        if (!shown) return;
        io.err << "\r\x1b[K" << std::flush;
        shown = false;
    }

    void show(std::size_t done, std::size_t total, const std::string& file) {
        if (!enabled) return;
        const auto now = Clock::now();
        if (now - start < std::chrono::seconds(1) || (shown && now - last < std::chrono::milliseconds(100))) return;
        last = now;
        std::string name = file;
        if (name.size() > 56) {
            std::size_t cut = name.size() - 53;
            // Never start inside a UTF-8 character.
            while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) ++cut;
            name = "..." + name.substr(cut);
        }
        io.err << "\r\x1b[K" << done << "/" << total << " " << name << std::flush;
        shown = true;
    }
};

const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// A named drawing, or an argument that failed before any drawing was read.
struct WorkItem {
    std::string drawing;
    std::optional<DrawingReport> failed;
};

// --resume and --rollback: each named drawing whose last pass was stopped
// is finished or undone from its journal. A drawing without a journal needs
// nothing and is no failure.
int finish_or_undo(const Options& options, CommandLineIo& io) {
    const bool resume = options.journal == JournalAction::resume;
    const bool ja = io.language == Language::japanese;
    bool any_failed = false;
    const auto report = [&](const std::string& file, const char* status, const std::string& line) {
        if (options.json) {
            nlohmann::ordered_json object;
            object["file"] = file;
            object["status"] = status;
            io.out << object.dump() << "\n";
        } else if (!options.quiet) {
            io.out << file << ": " << line << "\n";
        }
    };
    for (const std::string& argument : options.files) {
        NamedFiles named = files_of_argument(argument, options.recursive);
        for (const auto& failure : named.failures) {
            io.err << failure_line(failure, io.language) << "\n";
            any_failed = true;
        }
        for (const std::string& drawing : named.drawings) {
            if (!has_journal(drawing)) {
                report(drawing, "no-journal", ja ? "中断された変換はありません" : "no interrupted conversion");
                continue;
            }
            try {
                if (resume)
                    resume_conversion(drawing);
                else
                    rollback_conversion(drawing);
            } catch (const RunError& error) {
                DrawingReport failed;
                failed.file = drawing;
                failed.failure = Failure::run_error;
                failed.error_number = error.error_number;
                io.err << failure_line(failed, io.language) << "\n";
                any_failed = true;
                continue;
            }
            if (resume)
                report(drawing, "resumed", ja ? "中断された変換を完了しました" : "interrupted conversion finished");
            else
                report(drawing, "rolled-back", ja ? "中断された変換を元に戻しました" : "interrupted conversion undone");
        }
    }
    io.out << std::flush;
    return any_failed ? 1 : 0;
}

}  // namespace

int run_command_line(const std::vector<std::string>& arguments, CommandLineIo& io) {
    Options options;
    try {
        options = parse_command_line(arguments);
    } catch (const UsageError& error) {
        io.err << "jwcolor: " << error.message << "\n";
        if (error.short_usage) io.err << short_usage();
        return 2;
    }
    if (options.help) {
        io.out << help_text(io.language) << std::flush;
        return 0;
    }
    if (options.version) {
        io.out << "jwcolor " << program_version << "\n" << std::flush;
        return 0;
    }
    if (options.journal != JournalAction::none) return finish_or_undo(options, io);

    // Each drawing once, however many of the arguments reach it: a second
    // pass of a table such as 1:2,2:1 would undo the first.
    std::vector<WorkItem> items;
    std::set<DrawingIdentity> seen;
    for (const std::string& argument : options.files) {
        NamedFiles named = files_of_argument(argument, options.recursive);
        for (auto& failure : named.failures) items.push_back({"", std::move(failure)});
        for (auto& drawing : named.drawings) {
            const auto identity = identity_of(drawing);
            if (identity && !seen.insert(*identity).second) continue;
            items.push_back({std::move(drawing), std::nullopt});
        }
    }

    DrawingWork work;
    work.table = options.table;
    work.write = !options.reads_only();
    work.census = options.stats;
    work.backup_suffix = options.backup_suffix;

    std::optional<PictureWork> pictures;
    if (options.svg_directory) {
        pictures.emplace();
        pictures->directory = *options.svg_directory;
        if (options.table_given) pictures->table = options.table;
        try {
            pictures->colours =
                options.colours_file ? read_picture_colours(*options.colours_file) : default_picture_colours();
        } catch (const RunError& error) {
            DrawingReport colours;
            colours.file = *options.colours_file;
            colours.failure = Failure::run_error;
            colours.error_number = error.error_number;
            const bool ja = io.language == Language::japanese;
            if (error.error_number == 5 || error.error_number == 62) {
                colours.failure = Failure::host_error;
                colours.detail = error.error_number == 5
                                     ? (ja ? "表示色が 0〜31 ではありません" : "a display colour is not one of 0 to 31")
                                     : (ja ? "表示色が六つありません" : "it holds fewer than six display colours");
            }
            io.err << failure_line(colours, io.language) << "\n";
            return 1;
        }
        prepare_picture_directory(pictures->directory);
    }

    Progress progress{io, io.err_is_terminal && !options.quiet};
    bool any_refused = false;
    bool any_failed = false;
    std::size_t done = 0;
    // A stop signal is looked at between drawings, never inside one; one
    // that came during the last drawing still ends the run as stopped.
    const auto stopped = [&]() -> int {
        if (io.stop_signal == nullptr || *io.stop_signal == 0) return 0;
        progress.erase();
        const int signal_number = *io.stop_signal;
        if (io.language == Language::japanese)
            io.err << "jwcolor: " << signal_name(signal_number) << " で止めました: " << items.size() << " 個中 " << done
                   << " 個を処理しました\n";
        else
            io.err << "jwcolor: stopped by " << signal_name(signal_number) << " after " << done << " of "
                   << items.size() << " drawings\n";
        io.out << std::flush;
        return 128 + signal_number;
    };
    for (const WorkItem& item : items) {
        if (const int status = stopped(); status != 0) return status;
        const std::string& shown_name = item.failed ? item.failed->file : item.drawing;
        progress.show(done, items.size(), shown_name);
        const DrawingReport report = item.failed   ? *item.failed
                                     : pictures ? picture_drawing(item.drawing, *pictures)
                                                : do_drawing(item.drawing, work);
        ++done;
        if (report.status == DrawingStatus::refused) any_refused = true;
        if (report.status == DrawingStatus::failed) {
            any_failed = true;
            progress.erase();
            io.err << failure_line(report, io.language) << "\n" << std::flush;
        }
        const std::string line =
            options.json ? report_json(report, options) : report_line(report, options, io.language);
        if (!line.empty()) {
            if (io.out_is_terminal) progress.erase();
            io.out << line << "\n" << std::flush;
        }
    }
    if (const int status = stopped(); status != 0) return status;
    progress.erase();
    if (any_failed) return 1;
    if (any_refused && !options.reads_only()) return 1;
    return 0;
}

namespace {

volatile std::sig_atomic_t stop_signal = 0;

extern "C" void note_stop_signal(int signal_number) {
    if (stop_signal == 0) stop_signal = signal_number;
}

}  // namespace

int command_line_main(int argc, char** argv) {
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);

    // Standard output and error as the standard streams make them (through
    // C stdio, error unbuffered and tied to output), made here: <iostream>
    // would build the stream library's locale at every start of the
    // program, the interactive one too, a quarter of a millisecond.
    __gnu_cxx::stdio_sync_filebuf<char> out_buffer(stdout);
    __gnu_cxx::stdio_sync_filebuf<char> err_buffer(stderr);
    std::ostream out(&out_buffer);
    std::ostream err(&err_buffer);
    err.tie(&out);
    err.setf(std::ios::unitbuf);
    CommandLineIo io{out, err};
    io.language = language_from_environment(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
    io.err_is_terminal = ::isatty(STDERR_FILENO) == 1;
    io.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    io.stop_signal = &stop_signal;
    return run_command_line(std::vector<std::string>(argv + 1, argv + argc), io);
}

}  // namespace jw
