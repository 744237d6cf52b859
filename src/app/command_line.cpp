/*
 * Turns the program's arguments into a run over the named drawings and gives that run its exit
 * status. command_line_main sets up signals, output buffers and locale, then hands over to
 * run_command_line, which parses, checks and then finishes journals, draws pictures or converts.
 * Drawings come one by one from a walk of the names. Conversions are held in a group, and their
 * reports are given out when the group is committed. The signal handler shares a single flag with
 * the rest: the run looks at it between drawings, and the output writer gives up on it while
 * nobody reads.
 */
#include "app/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "app/batch_drawing.h"
#include "app/batch_picture.h"
#include "app/batch_report.h"
#include "app/picture.h"
#include "app/picture_svg.h"
#include "app/run_summary.h"
#include "drawing/conversion_journal.h"
#include "platform/locale_text.h"
#include "platform/sjis.h"
#include "platform/stop_writes.h"
#include "system/files.h"
#include "system/run_error.h"

namespace jw {

// The first of the three that is set and not empty decides alone, in the order given, so LC_ALL=C
// gives English even where LANG is ja_JP.UTF-8. Only the first two characters are compared, so the
// territory and character set after "ja" play no part.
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

// The order here carries no meaning, since each row of option_table names its own id. take_option
// has a case for every value and no default, so a value added without a case would be parsed and
// then silently do nothing.
enum class OptionId {
    map, dry_run, stats, recursive, backup, suffix, keep_date, summary, files0_from,
    json, quiet, help, version, resume, rollback, svg, colours, texts, solids
};
// An optional argument is taken only when it is joined with '='. In "--backup numbered" the second
// word is therefore a file operand, while "--backup=numbered" names the control.
enum class Argument { none, required, optional };

// One row drives both parsers: the long name is matched in full or by a beginning, the short name
// by its single byte. `argument` decides whether the parser may hand take_option a value at all.
struct OptionSpec {
    OptionId id;
    char short_name;       // 0 for none
    const char* long_name;
    Argument argument;
};

// A new long name can make a shortened form ambiguous that scripts already use: "--sum" means
// summary only while no other row begins that way. The help texts are written by hand and have to
// be changed together with a row.
constexpr OptionSpec option_table[] = {
    {OptionId::map, 'm', "map", Argument::required},
    {OptionId::dry_run, 'n', "dry-run", Argument::none},
    {OptionId::stats, 0, "stats", Argument::none},
    {OptionId::recursive, 'r', "recursive", Argument::none},
    {OptionId::backup, 0, "backup", Argument::optional},
    {OptionId::suffix, 'S', "suffix", Argument::required},
    {OptionId::keep_date, 0, "keep-date", Argument::none},
    {OptionId::summary, 0, "summary", Argument::none},
    {OptionId::files0_from, 0, "files0-from", Argument::required},
    {OptionId::json, 0, "json", Argument::none},
    {OptionId::quiet, 'q', "quiet", Argument::none},
    {OptionId::help, 'h', "help", Argument::none},
    {OptionId::version, 'V', "version", Argument::none},
    {OptionId::resume, 0, "resume", Argument::none},
    {OptionId::rollback, 0, "rollback", Argument::none},
    {OptionId::svg, 0, "svg", Argument::required},
    {OptionId::colours, 0, "colours", Argument::required},
    {OptionId::texts, 0, "texts", Argument::none},
    {OptionId::solids, 0, "solids", Argument::none},
};

// Raises the usage error in the language of the run.
[[noreturn]] void usage_error(Language language, const std::string& english, const std::string& japanese,
                              bool short_usage = true) {
    // The message is chosen here because the exception carries finished text, not a code. Callers
    // count on this not returning: control_of and colour_code go on without any check of their own
    // after calling it.
    throw UsageError{language == Language::japanese ? japanese : english, short_usage};
}

// What is gathered while the arguments are read. It holds more than Options does because some
// rules, such as the backup's, depend on several options that may come in any order and can be
// settled only after the last argument.
struct Parse {
    Language language = Language::english;
    Options options;
    // Indexed directly by colour code, hence one element more than the highest code. It lives
    // across all -m options of the command line, so "-m 1:2 -m 1:3" is caught just as "-m 1:2,1:3"
    // is.
    std::array<bool, jww_last_sxf_colour + 1> named{};
    // The backup options as given, made one rule at the end.
    bool backup_asked = false;
    // Left empty when --backup came without a control, or when only -S was given; this is what
    // lets backup_rule tell "not said" from a chosen control and turn to the environment.
    std::optional<BackupControl> backup_control;
    std::optional<std::string> backup_suffix;
};

// Declared ahead because take_option calls it, while its definition stands below with the colour
// helpers it uses.
void add_map(Parse& parse, const std::string& value);

// The backup control a word names; any other word is a usage error, never
// taken as a suffix.
BackupControl control_of(Language l, const std::string& word, const std::string& where) {
    // `where` names the place the word came from, the option or the environment variable, so that
    // a bad VERSION_CONTROL is not blamed on the command line. "--backup=.old" ends in the usage
    // error, whose text points to -S.
    if (const auto control = backup_control_named(word)) return *control;
    const std::string shown = escaped_text(word);
    usage_error(l, "invalid argument '" + shown + "' for '" + where + "'; valid arguments are " +
                       backup_control_words() + " (a suffix is given with -S or --suffix)",
                "'" + where + "' の引数 '" + shown + "' が正しくありません。使えるのは " + backup_control_words() +
                    " です（接尾辞は -S か --suffix で指定します）");
}

// A backup suffix: not empty, and a name's ending, so no '/'.
std::string suffix_of(Language l, const std::string& suffix) {
    // The suffix is appended to the drawing's name to make the copy's name. An empty one would
    // make the copy's name the drawing's own, and a '/' would point into another directory.
    if (suffix.empty() || suffix.find('/') != std::string::npos)
        usage_error(l, "invalid backup suffix '" + escaped_text(suffix) + "' (it must not be empty or hold '/')",
                    "バックアップの接尾辞 '" + escaped_text(suffix) + "' が正しくありません（空や '/' を含むものは使えません）");
    return suffix;
}

// The backup rule of the options given: --backup's control, else
// VERSION_CONTROL's, else existing; the suffix of -S, else
// SIMPLE_BACKUP_SUFFIX's, else .bak. None at all without --backup or -S, or
// with the control none.
std::optional<BackupRule> backup_rule(const Parse& parse) {
    // The environment is looked at only after this line, so a bad VERSION_CONTROL or
    // SIMPLE_BACKUP_SUFFIX cannot fail a run that asked for no backup.
    if (!parse.backup_asked) return std::nullopt;
    BackupRule rule;
    // A control given on the command line keeps VERSION_CONTROL from being read, so a bad word
    // there does no harm then. When neither names one, the value BackupRule starts with stands. An
    // empty variable counts as unset.
    if (parse.backup_control) {
        rule.control = *parse.backup_control;
    } else if (const char* word = std::getenv("VERSION_CONTROL"); word != nullptr && *word != '\0') {
        rule.control = control_of(parse.language, word, "VERSION_CONTROL");
    }
    if (parse.backup_suffix) {
        rule.suffix = *parse.backup_suffix;
    } else if (const char* suffix = std::getenv("SIMPLE_BACKUP_SUFFIX"); suffix != nullptr && *suffix != '\0') {
        rule.suffix = suffix_of(parse.language, suffix);
    }
    // Tested last, after the suffix, so a bad suffix is a usage error even with the control none.
    // Because the result is then no rule at all, the later checks treat "--backup=none" as if no
    // backup had been asked for, and --svg accepts it.
    if (rule.control == BackupControl::none) return std::nullopt;
    return rule;
}

// Precondition: `value` is filled for each option whose row says required, which the parser sees
// to; those cases dereference it unchecked. A repeated option with a single value, such as --svg
// or --suffix, keeps the last one, while -m adds up.
void take_option(Parse& parse, OptionId id, const std::optional<std::string>& value) {
    Options& o = parse.options;
    const Language l = parse.language;
    switch (id) {
        case OptionId::map: add_map(parse, *value); break;
        case OptionId::dry_run: o.dry_run = true; break;
        case OptionId::stats: o.stats = true; break;
        case OptionId::recursive: o.recursive = true; break;
        case OptionId::backup:
            parse.backup_asked = true;
            // A bare --backup leaves an earlier control alone: "--backup=numbered --backup" is
            // still numbered.
            if (value) parse.backup_control = control_of(l, *value, "--backup");
            break;
        case OptionId::suffix:
            parse.backup_asked = true;
            parse.backup_suffix = suffix_of(l, *value);
            break;
        case OptionId::keep_date: o.keep_date = true; break;
        case OptionId::summary: o.summary = true; break;
        case OptionId::files0_from: o.files0_from = *value; break;
        case OptionId::json: o.json = true; break;
        case OptionId::quiet: o.quiet = true; break;
        case OptionId::help: o.help = true; break;
        case OptionId::version: o.version = true; break;
        case OptionId::svg:
            if (value->empty())
                usage_error(l, "--svg needs the directory the pictures go to", "--svg には図を書くディレクトリが必要です");
            o.svg_directory = *value;
            break;
        case OptionId::colours: o.colours_file = *value; break;
        case OptionId::texts: o.jww_options.texts = true; break;
        case OptionId::solids: o.jww_options.solids = true; break;
        case OptionId::resume:
        case OptionId::rollback: {
            const JournalAction action = id == OptionId::resume ? JournalAction::resume : JournalAction::rollback;
            // Naming the same action twice is harmless; only the opposite one is refused. The
            // check is made here because `journal` holds one value and the later option would
            // otherwise silently win.
            if (o.journal != JournalAction::none && o.journal != action)
                usage_error(l, "--resume and --rollback cannot be given together",
                            "--resume と --rollback は同時に指定できません");
            o.journal = action;
            break;
        }
    }
}

// The option a long name stands for: the one of that name, or the only one
// it begins, as getopt_long takes it.
const OptionSpec& long_option(const std::string& name, Language l) {
    // An exact name returns at once, whatever shorter matches were gathered before it, so a name
    // that also begins a longer one would stay usable. "--su" begins both suffix and summary and
    // is ambiguous; "--suf" leaves one. An empty name, as in "--=x", gathers no candidates and is
    // reported as unrecognized rather than matching every row.
    std::vector<const OptionSpec*> candidates;
    for (const auto& spec : option_table) {
        if (name == spec.long_name) return spec;
        if (!name.empty() && std::string_view(spec.long_name).starts_with(name)) candidates.push_back(&spec);
    }
    const std::string shown = escaped_text(name);
    if (candidates.empty())
        usage_error(l, "unrecognized option '--" + shown + "'", "認識できないオプション '--" + shown + "' です");
    if (candidates.size() > 1) {
        std::string names;
        for (const OptionSpec* spec : candidates) names += std::string(" '--") + spec->long_name + "'";
        usage_error(l, "option '--" + shown + "' is ambiguous; possibilities:" + names,
                    "オプション '--" + shown + "' は曖昧です。候補:" + names);
    }
    return *candidates.front();
}

// Rows without a short name hold 0 there and are skipped, so a zero byte cannot match them. The
// result points into the constant table and stays valid; null means that no option has this
// letter.
const OptionSpec* short_option(char name) {
    for (const auto& spec : option_table)
        if (spec.short_name != 0 && spec.short_name == name) return &spec;
    return nullptr;
}

// The whole pair is shown, not just the bad half, so that it can be found in a long -m value. It
// goes through escaped_text because it is the user's own text on its way to a terminal.
[[noreturn]] void invalid_pair(Language l, const std::string& pair) {
    const std::string shown = escaped_text(pair);
    usage_error(l, "invalid colour pair '" + shown + "' (write FROM:TO, for example 1:3)",
                "色の組 '" + shown + "' が正しくありません（FROM:TO の形で、例えば 1:3）");
}

// A colour of a pair, written as decimal digits: a pen colour 1 to 9 or an
// SXF colour 100 to 356 (.jwc drawings know 1 to 6 of them).
int colour_code(Language l, const std::string& text, const std::string& pair) {
    // Digits alone are let through, so signs and blanks fail here, and the limit of three digits
    // keeps std::stoi from overflowing or throwing. "1000" is thus an invalid pair, while "400"
    // passes this test and is refused below as no known colour. "007" is read as 7.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        invalid_pair(l, pair);
    const int code = std::stoi(text);
    // Codes that pass are used as array indexes by add_map without another check, so this test
    // must stay ahead of any use of the number.
    if (!is_jww_table_colour(static_cast<unsigned>(code))) {
        const std::string shown = escaped_text(pair);
        usage_error(l, "colour code " + text + " in '" + shown + "' is not one of 1 to 9 or 100 to 356",
                    "'" + shown + "' の色コード " + text + " が 1〜9、100〜356 のどれでもありません");
    }
    return code;
}

// The range of the .jwc table. add_map uses it to decide whether a pair goes into that table, into
// the misfit note, or into neither.
bool is_jwc_code(int code) { return code >= 1 && code <= 6; }

// Checks what the options ask for as a whole.
void check_options(const Options& o, Language l) {
    // Asking for help or the version needs no drawings and no table, so whatever else is missing
    // is not complained of.
    if (o.help || o.version) return;
    // Despite its name this may return: with --files0-from the names are not known yet, as the
    // list is read after parsing. A list that turns out empty therefore gives a run over no
    // drawings, not a usage error.
    const auto no_files = [&] {
        if (o.files0_from) return;   // the list names them
        usage_error(l, "no drawing named: give one or more FILE arguments",
                    "図面が指定されていません: FILE を一つ以上指定してください");
    };
    // At this point `files` holds nothing but operands from the command line, because the list's
    // names are added to it only later. The test would misfire if the list were read before the
    // checks.
    if (o.files0_from && !o.files.empty()) {
        const std::string shown = escaped_text(o.files.front());
        usage_error(l, "extra operand '" + shown + "': file operands cannot be combined with --files0-from",
                    "余分な引数 '" + shown + "' があります: --files0-from とファイル名の引数は同時に指定できません");
    }
    if (o.colours_file && !o.svg_directory)
        usage_error(l, "--colours is for the pictures of --svg", "--colours は --svg の図のためのオプションです");
    // Returns before the test for a conversion table, since a picture needs none: without -m it
    // simply shows the drawing as it is. `backup` must already be settled by backup_rule when this
    // is read.
    if (o.svg_directory) {
        if (o.journal != JournalAction::none || o.stats || o.dry_run || o.backup || o.keep_date)
            usage_error(l, "--svg cannot be combined with --stats, --dry-run, --backup, --keep-date, --resume or --rollback",
                        "--svg は --stats、--dry-run、--backup、--keep-date、--resume、--rollback と組み合わせられません");
        if (o.files.empty()) no_files();
        return;
    }
    // The journal is what says how to finish or undo, so a table is refused here instead of being
    // ignored. Returning early also skips the demand for -m at the end.
    if (o.journal != JournalAction::none) {
        const std::string name = o.journal == JournalAction::resume ? "--resume" : "--rollback";
        if (o.table_given || o.stats || o.dry_run)
            usage_error(l, name + " cannot be combined with -m, --stats or --dry-run",
                        name + " は -m、--stats、--dry-run と組み合わせられません");
        if (o.files.empty())
            usage_error(l, name + " needs the drawings to act on", name + " には対象の図面を指定してください");
        return;
    }
    if (o.files.empty()) no_files();
    if (!o.table_given && !o.stats)
        usage_error(l, "no conversion table: give it with -m FROM:TO (or ask for --stats, --resume or --rollback)",
                    "変換表がありません: -m FROM:TO で指定してください（または --stats、--resume、--rollback）");
}

// Adds the pairs of one -m value ("1:3,2:1") to the table; `named` marks the
// source codes already given, so that a code named twice is an error.
void add_map(Parse& parse, const std::string& value) {
    // Fills both tables from one value. Pairs before a bad one are already entered when the error
    // is thrown, which does not matter because the throw abandons the whole Parse.
    const Language l = parse.language;
    if (value.empty())
        usage_error(l, "-m needs FROM:TO pairs, for example -m 1:3", "-m には FROM:TO の組が必要です（例えば -m 1:3）");
    std::size_t from = 0;
    for (;;) {
        // For "1:3,2:1" the first comma is at 3, giving the pair "1:3"; `from` becomes 4, no
        // further comma is found, and "2:1" ends the loop. A trailing comma leaves an empty last
        // pair, which has no colon and is an error.
        const std::size_t comma = value.find(',', from);
        const std::string pair = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // Only the first colon splits the pair. In "1:2:3" the target text becomes "2:3", which
        // colour_code rejects because of its colon.
        const std::size_t colon = pair.find(':');
        if (colon == std::string::npos) invalid_pair(l, pair);
        const int source = colour_code(l, pair.substr(0, colon), pair);
        const int target = colour_code(l, pair.substr(colon + 1), pair);
        // A source may have one target in the whole run, even if both pairs say the same. Targets
        // may repeat: "1:3,2:3" is fine and merges two colours.
        if (parse.named[static_cast<std::size_t>(source)])
            usage_error(l, "colour " + std::to_string(source) + " is mapped twice",
                        "色 " + std::to_string(source) + " が二度指定されています");
        parse.named[static_cast<std::size_t>(source)] = true;
        Options& o = parse.options;
        // The .jww table is indexed by the code itself, the .jwc table by the code less one: 1:3
        // sets jww_table.target[1] and table.target[0]. The .jww table takes every pair, whatever
        // the .jwc table does with it.
        o.jww_table.target[static_cast<std::size_t>(source)] = static_cast<std::uint16_t>(target);
        if (is_jwc_code(source) && is_jwc_code(target))
            o.table.target[source - 1] = char_text(target);
        else if (is_jwc_code(source) && o.jwc_misfit.empty())
            o.jwc_misfit = std::to_string(source) + ":" + std::to_string(target);
        o.table_given = true;
        if (comma == std::string::npos) return;
        from = comma + 1;
    }
}

}  // namespace

// Options and file names may be mixed in any order, and file names keep theirs. Every error leaves
// as a UsageError, so a returned Options has passed all checks. Apart from the two backup
// variables it reads nothing but its arguments, so parsing twice gives the same answer.
Options parse_command_line(const std::vector<std::string>& arguments, Language language) {
    Parse parse;
    parse.language = language;
    const Language l = language;
    bool options_end = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // A lone "-" and an empty argument are shorter than two characters and count as file
        // names. After "--" everything does, even a second "--".
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            parse.options.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg[1] == '-') {
            // The name ends at the first '=', and the rest is the value even if it holds more of
            // them. In "--map=1:3" the '=' is at 5, so the name is the 3 characters from 2 on. The
            // two dashes come first, so the subtraction cannot go below zero.
            const std::size_t equals = arg.find('=');
            const OptionSpec& spec =
                long_option(arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2), l);
            // Messages use the full name from the table, so someone who typed "--suf" sees which
            // option was understood.
            const std::string name = std::string("--") + spec.long_name;
            std::optional<std::string> value;
            if (equals != std::string::npos) {
                if (spec.argument == Argument::none)
                    usage_error(l, "option '" + name + "' doesn't allow an argument",
                                "オプション '" + name + "' は引数を取りません");
                value = arg.substr(equals + 1);
            } else if (spec.argument == Argument::required) {
                if (i + 1 >= arguments.size())
                    usage_error(l, "option '" + name + "' requires an argument",
                                "オプション '" + name + "' には引数が必要です");
                // The next argument is taken whatever it looks like: "--svg --json" names a
                // directory called "--json". Advancing `i` keeps the outer loop from reading it
                // again as an option or a file.
                value = arguments[++i];
            }
            take_option(parse, spec.id, value);
            continue;
        }
        // Short options, bundled as -nr or -m1:3.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            // A single byte is taken, so a letter of several bytes in UTF-8 is reported by its
            // first byte as an octal escape and not as broken text.
            const std::string letter = escaped_text(std::string(1, arg[k]));
            const OptionSpec* spec = short_option(arg[k]);
            if (spec == nullptr)
                usage_error(l, "invalid option -- '" + letter + "'", "無効なオプションです -- '" + letter + "'");
            std::optional<std::string> value;
            // A letter that needs a value ends the bundle: in "-nm1:3" the n is a flag and "1:3"
            // belongs to m. With nothing behind the letter, the next argument is the value. The
            // `break` keeps the value's characters from being read as more letters.
            if (spec->argument == Argument::required) {
                if (k + 1 < arg.size())
                    value = arg.substr(k + 1);
                else if (i + 1 < arguments.size())
                    value = arguments[++i];
                else
                    usage_error(l, "option requires an argument -- '" + letter + "'",
                                "オプションには引数が必要です -- '" + letter + "'");
                take_option(parse, spec->id, value);
                break;
            }
            take_option(parse, spec->id, value);
        }
    }
    // Has to come after the last argument, since -S and --backup may stand in either order, and
    // before check_options, which reads the settled rule.
    parse.options.backup = backup_rule(parse);
    check_options(parse.options, l);
    return parse.options;
}

std::string short_usage(Language language) {
    // Both languages are kept as UTF-8 literals here; the change to the locale's character set
    // happens in DescriptorBuffer when they are written.
    if (language == Language::japanese)
        return "使い方: jwcolor [オプション]... FILE...\n詳しくは 'jwcolor --help' を実行してください。\n";
    return "Usage: jwcolor [OPTION]... FILE...\nTry 'jwcolor --help' for more information.\n";
}

std::string help_text(Language language) {
    // The two texts are independent literals, so a change to an option, a default or an exit
    // status has to be made in both. The first part of the layout relies on lines short enough for
    // an ordinary terminal, with Japanese characters taking two columns each.
    if (language == Language::japanese)
        return "使い方: jwcolor                      対話式のプログラム（これまでどおり）\n"
               "        jwcolor [オプション]... FILE...  指定した図面を質問なしで変換します\n"
               "\n"
               "  -m, --map FROM:TO[,FROM:TO]...\n"
               "                        色の変換表。何度でも指定できます。各色に一度だけ当て\n"
               "                        はめるので、-m 1:2,2:1 は入れ替えです。.jww の図面は\n"
               "                        線色 1〜9 と SXF 色 100〜356（0 と 10 は変換先になり\n"
               "                        ません）、.jwc の図面は 1〜6 どうしの組だけを使い、\n"
               "                        1〜6 をその外の色にする組があれば変換しません\n"
               "      --texts           .jww の文字の色も変えます（隠れた設定の文字は変え\n"
               "                        ません）\n"
               "      --solids          .jww のソリッドの色も変えます（色 10 のものは変え\n"
               "                        ません）\n"
               "  -n, --dry-run         書く手前まで本番と同じに調べ（書くための開き、写しの\n"
               "                        名前、記録のディレクトリ、ロック）、本番と同じ行と\n"
               "                        終了ステータスで報告します。何も書きません\n"
               "      --stats           線と円それぞれの色コード 1〜6 とその他の数を表示します\n"
               "                        （.jww はレコードの種類ごと・色ごと。書きません）\n"
               "  -r, --recursive       ディレクトリの下のすべての .jwc と .jww（大文字小文字を\n"
               "                        問わず）を名前順に。図面が一つもないディレクトリは\n"
               "                        エラーです\n"
               "      --backup[=CONTROL]\n"
               "                        最初に書く前に、そばにそのままの写し（モードと日時も\n"
               "                        元のまま）を残します。CONTROL は cp と同じく none\n"
               "                        (off)、numbered (t): 名前.~N~、existing (nil): 番号\n"
               "                        付きがあれば番号付き、なければ simple、simple\n"
               "                        (never): 名前＋接尾辞。既定は VERSION_CONTROL、\n"
               "                        なければ existing。simple の写しがすでにあれば、その\n"
               "                        図面は変換しません\n"
               "  -S, --suffix SUFFIX   simple の写しの接尾辞（既定は SIMPLE_BACKUP_SUFFIX、\n"
               "                        なければ .bak）。--backup も意味します\n"
               "      --keep-date       変換した図面の更新日時を変換前のままにします\n"
               "      --files0-from FILE  図面の名前を FILE から NUL 区切りで読みます（- は\n"
               "                        標準入力。find -print0 の出力など）\n"
               "      --summary         最後に、変換・変更なし・変換しない・失敗の数、色ごと\n"
               "                        の変更数、バイト数と時間を標準エラーへ（端末なら常に、\n"
               "                        --stats でも）。--json では \"type\":\"summary\" の\n"
               "                        オブジェクトを一つ加えます\n"
               "      --json            図面ごとに JSON を一行ずつ標準出力へ（JSON Lines）。\n"
               "                        UTF-8 でない名前は file_bytes に、1 バイトを 1 文字\n"
               "                        （U+0000〜U+00FF）として、そのまま入れます。\n"
               "                        止めた実行は、残りの図面ごとに \"status\":\"not-done\" の\n"
               "                        オブジェクトを file_bytes 付きで加えます\n"
               "      --resume          中断された変換を終わらせます\n"
               "      --rollback        中断された変換を元に戻します\n"
               "      --svg DIR         変換はせず、図面ごとに DIR/<図面名>.svg へ図（SVG）を\n"
               "                        書きます。-m があれば変換前と変換後を左右に並べ、変わ\n"
               "                        る線を太くします\n"
               "      --colours FILE    図の表示色を COLOR.DAT と同じ形式の FILE から（既定は\n"
               "                        カレントディレクトリの COLOR.DAT、なければ見本の\n"
               "                        5 2 3 4 6 7）\n"
               "  -q, --quiet           変換した図面・変更のない図面の行を出しません。変換しな\n"
               "                        かった図面と失敗は標準エラーへ\n"
               "  -h, --help            この説明を表示します\n"
               "  -V, --version         版を表示します\n"
               "      --                ここから後はすべてファイル名です\n"
               "\n"
               "長いオプションは、ほかと区別できるところまで略して書けます。\n"
               "FILE は Linux のパス（長い名前、空白、日本語の名前も可）です。制御文字を含む\n"
               "名前は、二重引用符で囲み C の書き方でエスケープして表示します（\"a\\nb\"）。\n"
               "変換は COLOR.DAT を読みません。--svg の図は、COLOR.DAT があればその表示色を\n"
               "使います。\n"
               "\n"
               "終了ステータス: 0 すべて変換済みか変更なし、1 図面でないファイルや形式の合わ\n"
               "ない図面だけを変換しなかった（ほかはすべて変換済みか変更なし）、2 使い方の\n"
               "誤り、3 できなかった図面がある（入出力、権限、別の実行のロック、中断された\n"
               "変換の記録、作れなかった記録や写し、ない名前）、128 + n シグナル n で途中で\n"
               "止めたとき（処理中の図面は最後まで終えます）。--dry-run、--stats、--svg、\n"
               "--resume、--rollback も同じです。\n";
    return "Usage: jwcolor                      the interactive program, as always\n"
           "       jwcolor [OPTION]... FILE...  convert the named drawings, asking nothing\n"
           "\n"
           "  -m, --map FROM:TO[,FROM:TO]...\n"
           "                        the conversion table; may be repeated; applied once\n"
           "                        to each colour, so -m 1:2,2:1 swaps. For .jww\n"
           "                        drawings the pen colours 1 to 9 and the SXF colours\n"
           "                        100 to 356 (0 and 10 are never a target); .jwc\n"
           "                        drawings take the pairs within 1 to 6, and one from\n"
           "                        1-6 to another colour refuses them\n"
           "      --texts           .jww: change the colours of texts too (never the\n"
           "                        hidden settings texts)\n"
           "      --solids          .jww: change the colours of solids too (never those\n"
           "                        of colour 10)\n"
           "  -n, --dry-run         check all the real run would check short of writing\n"
           "                        (opening for writing, the backup's name, the journal's\n"
           "                        directory, the lock); report and exit as it would;\n"
           "                        write nothing\n"
           "      --stats           count the line and circle records of each colour code\n"
           "                        1 to 6 and of any other code (.jww: the records of\n"
           "                        each kind by colour); write nothing\n"
           "  -r, --recursive       a directory means every .jwc and .jww file below it\n"
           "                        (any case), sorted; a directory with none is an error\n"
           "      --backup[=CONTROL]\n"
           "                        keep a byte-for-byte copy beside each drawing before\n"
           "                        its first write, with the original's mode and times;\n"
           "                        CONTROL as cp takes it: none (off), numbered (t):\n"
           "                        NAME.~N~, existing (nil): numbered where numbered\n"
           "                        backups exist, else simple, simple (never): NAME and\n"
           "                        the suffix; default VERSION_CONTROL, else existing;\n"
           "                        an existing simple backup is never overwritten: that\n"
           "                        drawing fails instead\n"
           "  -S, --suffix SUFFIX   the simple backups' suffix (default .bak, or\n"
           "                        SIMPLE_BACKUP_SUFFIX); implies --backup\n"
           "      --keep-date       a converted drawing keeps its modification time\n"
           "      --files0-from FILE  the drawings named in FILE, each name ended by a NUL\n"
           "                        (- for standard input), as find -print0 writes them\n"
           "      --summary         at the end, drawings converted, unchanged, refused and\n"
           "                        failed, records changed per colour code, bytes and\n"
           "                        time, on standard error (always on a terminal and\n"
           "                        with --stats); with --json one more object, of\n"
           "                        \"type\":\"summary\"\n"
           "      --json            one JSON object per drawing on standard output (JSON\n"
           "                        Lines); a name that is not UTF-8 comes whole in\n"
           "                        file_bytes, each byte as one character U+0000-U+00FF;\n"
           "                        a stopped run adds an object of \"status\":\"not-done\"\n"
           "                        for each drawing it did not reach, with file_bytes\n"
           "      --resume          finish an interrupted conversion\n"
           "      --rollback        undo an interrupted conversion\n"
           "      --svg DIR         convert nothing: write a picture of each drawing to\n"
           "                        DIR/<drawing name>.svg; with -m, before and after side\n"
           "                        by side, the records that change drawn heavier\n"
           "      --colours FILE    the pictures' display colours, a file in COLOR.DAT's\n"
           "                        form (default: COLOR.DAT here if valid, else the\n"
           "                        example's 5 2 3 4 6 7)\n"
           "  -q, --quiet           no lines for drawings converted or needing no change;\n"
           "                        refusals and failures go to standard error\n"
           "  -h, --help            show this help\n"
           "  -V, --version         show the version\n"
           "      --                every argument after it is a FILE\n"
           "\n"
           "A long option may be shortened to any beginning that names it alone.\n"
           "FILE is a Linux path: long names, blanks and UTF-8 names are fine. A name with\n"
           "control characters is shown in double quotes with C escapes (\"a\\nb\").\n"
           "Conversions never read COLOR.DAT; the pictures of --svg take their display\n"
           "colours from it when it is there.\n"
           "\n"
           "Exit status: 0 when every drawing was converted or needed no change; 1 when\n"
           "only files that are no drawings, or misfits, were refused and every drawing\n"
           "was converted or needed no change; 2 for a usage error; 3 when any drawing or\n"
           "argument could not be done (input/output, permission, a lock another run\n"
           "holds, an interrupted conversion's journal, a journal or backup that could\n"
           "not be made, a name that does not exist); 128 + n when signal n stopped the\n"
           "run (the drawing in hand is finished first). --dry-run, --stats, --svg,\n"
           "--resume and --rollback follow the same rule.\n";
}

// ---------------------------------------------------------------------------
// The run.
// ---------------------------------------------------------------------------

std::string progress_text(std::size_t done, std::size_t total, const std::string& file) {
    std::string name = file;
    std::string cut_mark;
    // Lengths are bytes, not columns. A name of 100 bytes is cut at 47, leaving 53, which with the
    // three dots makes 56 again. The end is kept because names in one run often share their
    // leading directories.
    if (name.size() > 56) {
        std::size_t cut = name.size() - 53;
        // Never start inside a UTF-8 character.
        while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) ++cut;
        name = name.substr(cut);
        cut_mark = "...";
    }
    // Quoting comes after the cut, so an escape such as \n cannot be split in two; the quoted text
    // may then be longer than the limit. The dots stand outside the quotes and cannot be taken for
    // part of the name.
    return std::to_string(done) + "/" + std::to_string(total) + " " + cut_mark + quoted_name(name);
}
namespace {

// The progress line on a terminal's standard error: shown once the work has
// taken a second, at most ten times a second, erased before anything else
// is written and at the end.
struct Progress {
    using Clock = std::chrono::steady_clock;
    CommandLineIo& io;
    bool enabled;
    // A steady clock, so that setting the system's time during a run neither hides the line nor
    // floods the terminal.
    Clock::time_point start = Clock::now();
    Clock::time_point last{};
    bool shown = false;

    // Goes back to the first column and clears to the end of the line. Without `shown` the control
    // sequence would be sent before every message, even when no progress line had been drawn.
    void erase() {
        if (!shown) return;
        io.err << "\r\x1b[K" << std::flush;
        shown = false;
    }

    // Whether the line is to be shown now.
    bool due() const {
        if (!enabled) return false;
        const auto now = Clock::now();
        // After the first second, a line still on the screen waits 100 ms for its next update,
        // while one that was erased for a message may return at once. A run shorter than a second
        // shows nothing.
        return now - start >= std::chrono::seconds(1) && (!shown || now - last >= std::chrono::milliseconds(100));
    }

    // Clears before it writes, since the next name may be shorter than the last and would leave
    // its tail behind.
    void show(std::size_t done, std::size_t total, const std::string& file) {
        last = Clock::now();
        io.err << "\r\x1b[K" << progress_text(done, total, file) << std::flush;
        shown = true;
    }
};

// The warning of a drawing converted without a journal (or that a dry run
// finds would be).
std::string unjournalled_line(const DrawingReport& report, Language language) {
    // The status chooses the tense alone; whether the warning is due is settled by the caller,
    // from the report's `journalled` flag.
    const bool would = report.status == DrawingStatus::would_convert;
    const std::string text =
        language == Language::japanese
            ? std::string("ディレクトリに記録（ジャーナル）を作れないため、記録なしで") + (would ? "変換します" : "変換しました") +
                  "（途中で止まると一部だけ変換された図面が残ります）"
            : std::string(would ? "would be converted" : "converted") +
                  " without a journal: its directory takes no new file (a stop in between " +
                  (would ? "would leave" : "would have left") + " it part converted)";
    return "jwcolor: " + quoted_name(report.file) + ": " + text;
}

// Covers the three signals command_line_main installs a handler for. One added there needs a case
// here, or the stop message calls it merely "a signal".
const char* signal_name(int signal_number) {
    switch (signal_number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// --resume and --rollback: each named drawing whose last pass was stopped
// is finished or undone from its journal. A drawing without a journal needs
// nothing and is no failure.
int finish_or_undo(const Options& options, CommandLineIo& io) {
    // One drawing's failure does not end the loop: it is told on standard error and remembered,
    // and the others are still tried. The result is 0 or status_failed, and a drawing with no
    // journal does not count against it.
    const bool resume = options.journal == JournalAction::resume;
    const bool ja = io.language == Language::japanese;
    bool any_failed = false;
    // For outcomes that are no failure. The JSON line is given even with -q, which silences just
    // the readable form. Failures go through failure_line to standard error instead, in both
    // modes.
    const auto report = [&](const std::string& file, const char* status, const std::string& line) {
        if (options.json) {
            io.out << journal_json(file, status) << "\n";
        } else if (!options.quiet) {
            io.out << quoted_name(file) << ": " << line << "\n";
        }
    };
    NamedWalk walk = start_walk(options.files, options.recursive, false);
    for (NamedItem item; next_named(walk, item);) {
        if (item.failed) {
            io.err << failure_line(*item.failed, io.language) << "\n";
            any_failed = true;
            continue;
        }
        const std::string& drawing = item.drawing;
        {
            if (!has_journal(drawing)) {
                report(drawing, "no-journal", ja ? "中断された変換はありません" : "no interrupted conversion");
                continue;
            }
            bool ended = false;
            try {
                // Three outcomes: true when the journal was applied, false when there was nothing
                // to undo or finish after all, and an exception when it could not be done. Both
                // exceptions are turned into a DrawingReport so that failure_line words them like
                // any other failed drawing.
                ended = resume ? resume_conversion(drawing) : rollback_conversion(drawing);
            } catch (const JournalRefusal& refusal) {
                DrawingReport failed;
                failed.file = drawing;
                failed.failure = Failure::host_error;
                failed.error_number = refusal.error_number;
                // A refusal carries a cause of its own, so its explanation is put into `detail`; a
                // RunError below passes on its error number without one.
                failed.detail = journal_refusal_text(refusal, io.language);
                io.err << failure_line(failed, io.language) << "\n";
                any_failed = true;
                continue;
            } catch (const RunError& error) {
                DrawingReport failed;
                failed.file = drawing;
                failed.failure = Failure::run_error;
                failed.error_number = error.error_number;
                io.err << failure_line(failed, io.language) << "\n";
                any_failed = true;
                continue;
            }
            if (!ended) {
                // Its journal never began: the drawing was never touched.
                report(drawing, "no-journal", ja ? "中断された変換はありません" : "no interrupted conversion");
                continue;
            }
            if (resume)
                report(drawing, "resumed", ja ? "中断された変換を完了しました" : "interrupted conversion finished");
            else
                report(drawing, "rolled-back", ja ? "中断された変換を元に戻しました" : "interrupted conversion undone");
        }
    }
    io.out << std::flush;
    return any_failed ? status_failed : 0;
}

// The names of a --files0-from list, each ended by a NUL (the last may
// lack it), read whole from the file or, for "-", standard input. A name
// of no bytes is no drawing: it is told on standard error and fails the
// run, the other names are still done. False when the list cannot be read.
bool read_name_list(const std::string& list, std::vector<std::string>& names, CommandLineIo& io, bool& any_empty) {
    const bool standard_input = list == "-";
    const int fd = standard_input ? STDIN_FILENO : ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes;
    // Opening and reading share one error variable: a failed open keeps the loop from starting,
    // and the number is saved at once, because the later close could change errno.
    int error = fd < 0 ? errno : 0;
    for (char block[1 << 16]; error == 0;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        // A read interrupted by a signal is tried again and not taken for the end of the list. A
        // result of 0 is the end; a read error discards the whole list, even the part already
        // received.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        bytes.append(block, static_cast<std::size_t>(got));
    }
    // Standard input was not opened here and so is left open.
    if (fd >= 0 && !standard_input) ::close(fd);
    const std::string shown = standard_input ? "-" : quoted_name(list);
    if (error != 0) {
        io.err << "jwcolor: " << shown << ": "
               << (io.language == Language::japanese ? "名前の一覧を読めません: " : "cannot read the list of names: ")
               << std::strerror(error) << "\n";
        return false;
    }
    std::size_t number = 0;
    // Take the bytes a, NUL, NUL, b. The first name ends at 1; at 2 the next NUL follows at once,
    // so entry 2 is empty and reported; "b" has no NUL and ends with the data. A list that does
    // end in NUL gives no extra empty entry, as `from` then equals the size.
    for (std::size_t from = 0; from < bytes.size();) {
        std::size_t end = bytes.find('\0', from);
        if (end == std::string::npos) end = bytes.size();
        // Counted from 1 and including the empty entries, so the number in the message is the
        // entry's place in the list.
        ++number;
        if (end == from) {
            any_empty = true;
            io.err << "jwcolor: " << shown << ":" << number << ": "
                   << (io.language == Language::japanese ? "長さ 0 の名前は使えません" : "invalid zero-length file name")
                   << "\n";
        } else {
            names.push_back(bytes.substr(from, end - from));
        }
        from = end + 1;
    }
    return true;
}

}  // namespace

// The order of the early exits matters: a usage error touches no drawing, and --resume and
// --rollback leave for finish_or_undo before any conversion state is made. After that, each
// drawing ends in a DrawingReport that passes through `give`, which feeds the summary, the
// messages and, through the summary, the exit status.
int run_command_line(const std::vector<std::string>& arguments, CommandLineIo& io) {
    Options options;
    try {
        options = parse_command_line(arguments, io.language);
    } catch (const UsageError& error) {
        io.err << "jwcolor: " << error.message << "\n";
        if (error.short_usage) io.err << short_usage(io.language);
        return status_usage;
    }
    bool any_empty_name = false;
    // The names are appended to `files`, which the checks have kept empty for this case, so the
    // rest of the run need not know where they came from.
    if (options.files0_from && !read_name_list(*options.files0_from, options.files, io, any_empty_name))
        return status_failed;
    if (options.help) {
        io.out << help_text(io.language) << std::flush;
        return 0;
    }
    if (options.version) {
        io.out << "jwcolor " << program_version << "\n" << std::flush;
        return 0;
    }
    if (options.journal != JournalAction::none) return finish_or_undo(options, io);

    forget_backup_listing();
    DrawingWork work;
    work.table = options.table;
    work.write = !options.reads_only();
    work.census = options.stats;
    work.predict = options.dry_run;
    work.backup = options.backup;
    work.keep_date = options.keep_date;
    work.jww_table = options.jww_table;
    work.jww_options = options.jww_options;
    work.jwc_misfit = options.jwc_misfit;

    // Being filled is what marks a picture run: the loop below tests this and not the option
    // again.
    std::optional<PictureWork> pictures;
    if (options.svg_directory) {
        pictures.emplace();
        pictures->directory = *options.svg_directory;
        set_picture_words_japanese(io.language == Language::japanese);
        // The tables are passed on only when -m was given, so that their presence tells a
        // before-and-after picture from a plain one.
        if (options.table_given) {
            pictures->table = options.table;
            pictures->jww_table = options.jww_table;
        }
        const std::optional<DisplayColourTable> colours =
            picture_colours(options.colours_file, io.language, io.err);
        // No usable colours ends the run before the picture directory is prepared. The reason has
        // been left to picture_colours, which is given the error stream.
        if (!colours) return status_failed;
        pictures->colours = *colours;
        prepare_picture_directory(pictures->directory);
    }

    Console console;   // the pass's, without a host
    Progress progress{io, io.err_is_terminal && !options.quiet};
    RunSummary summary;
    // An empty name in the list has no report of its own, so it is counted here; otherwise a run
    // whose other drawings went well would end as a success.
    if (any_empty_name) ++summary.failed;
    std::size_t done = 0;
    // The summary at the end: on standard error where a person reads it or
    // where asked; with --json --summary as one more object instead.
    const bool json_summary = options.json && options.summary;
    // Never both forms: --json with --summary gives the object alone. --json with --stats but no
    // --summary still gives the readable text on standard error, away from the JSON.
    const bool text_summary =
        !json_summary && (options.summary || options.stats || (io.err_is_terminal && !options.quiet));
    const auto give_summary = [&] {
        if (json_summary) io.out << summary_json(summary) << "\n" << std::flush;
        if (text_summary) io.err << summary_lines(summary, options, io.language) << std::flush;
    };
    // Each drawing once, however many of the arguments reach it: a second
    // pass of a table such as 1:2,2:1 would undo the first. The drawings
    // are done as they are found.
    NamedWalk walk = start_walk(options.files, options.recursive, true);
    // How many drawings the run has in all, for the progress line and the
    // stop: counted by a walk of the names alone, only when one is needed.
    std::optional<std::size_t> total;
    // Takes the walk by value. The progress line passes a copy, so counting does not use up the
    // drawings still to be done, while the stop below moves the walk in, having no more use for
    // it.
    const auto count_rest = [](NamedWalk rest) {
        std::size_t n = 0;
        for (NamedItem item; next_named(rest, item);) ++n;
        return n;
    };
    // A stop signal is looked at between drawings, never inside one; one
    // that came during the last drawing still ends the run as stopped.
    const auto stopped = [&]() -> int {
        // Returns 0 to go on, otherwise the exit status: 130 for SIGINT, 143 for SIGTERM. It also
        // does all the closing output of a stopped run, so the caller has only to return.
        if (io.stop_signal == nullptr || *io.stop_signal == 0) return 0;
        progress.erase();
        const int signal_number = *io.stop_signal;
        // The drawings not done are only named (each once, the identities of
        // the walk going on with them): with --json each as an object of its
        // own, from which the run can be continued; else only counted.
        if (options.json) {
            std::size_t rest = 0;
            for (NamedItem item; next_named(walk, item); ++rest)
                io.out << not_done_json(item.failed ? item.failed->file : item.drawing) << "\n";
            // Here no drawing is in hand, so the total is those done plus those left. A total
            // already counted for the progress line is kept.
            if (!total) total = done + rest;
        } else if (!total) {
            total = done + count_rest(std::move(walk));
        }
        if (io.language == Language::japanese)
            io.err << "jwcolor: " << signal_name(signal_number) << " で止めました: " << *total << " 個中 " << done
                   << " 個を処理しました\n";
        else
            io.err << "jwcolor: stopped by " << signal_name(signal_number) << " after " << done << " of "
                   << *total << " drawings\n";
        io.out << std::flush;
        give_summary();
        return 128 + signal_number;
    };
    // Takes the report by value because it changes it. The message, the warnings and then the line
    // are written in that order, and the progress line is erased before each so that they do not
    // run into it.
    const auto give = [&](DrawingReport report) {
        note_lost_file_system(walk, report);
        // These two warnings speak of a finished conversion. Clearing the flags for any other
        // status also keeps them out of the summary and the JSON, which are made from the report
        // afterwards.
        if (report.status != DrawingStatus::converted) report.unlocked = report.date_lost = false;
        summary.note(report, options.table);
        if (report.status == DrawingStatus::failed) {
            progress.erase();
            io.err << failure_line(report, io.language) << "\n" << std::flush;
        }
        if (report.unlocked) {
            progress.erase();
            io.err << unlocked_line(report, io.language) << "\n" << std::flush;
        }
        if (report.date_lost) {
            progress.erase();
            io.err << date_lost_line(report, io.language) << "\n" << std::flush;
        }
        if (!report.journalled && !options.json) {
            progress.erase();
            io.err << unjournalled_line(report, io.language) << "\n" << std::flush;
        }
        const std::string line =
            options.json ? report_json(report, options) : report_line(report, options, io.language);
        // An empty line means there is nothing for standard output: a failure already told, or a
        // result that -q keeps quiet.
        if (line.empty()) return;
        if (options.quiet && !options.json && report.status == DrawingStatus::refused) {
            // With -q what is left to say goes where the failures go.
            progress.erase();
            io.err << "jwcolor: " << line << "\n" << std::flush;
            return;
        }
        // When standard output goes to a file or a pipe, writing there does not disturb the
        // progress line, which may stay.
        if (io.out_is_terminal) progress.erase();
        io.out << line << "\n";
    };
    // The drawings held for a group's journal, and the reports that wait for
    // it: given once the group is on the disk, and written out at once, so
    // that the output of a killed run names every drawing it converted.
    DrawingGroup group;
    const auto commit = [&] {
        commit_group(group, work, console, [&](const std::vector<DrawingReport>& reports) {
            for (const DrawingReport& report : reports) give(report);
            io.out << std::flush;
        });
    };
    for (NamedItem item;;) {
        if (io.stop_signal != nullptr && *io.stop_signal != 0) commit();
        if (const int status = stopped(); status != 0) return status;
        if (!next_named(walk, item)) break;
        const std::string& shown_name = item.failed ? item.failed->file : item.drawing;
        // Before `done` grows, the item in hand is in neither count, hence the 1: with 4 done and
        // 20 left in the walk, the total is 25. The count waits until a line is due, so short runs
        // do not pay for the second walk.
        if (progress.due()) {
            // Counted once, from the drawings done and what the walk has left.
            if (!total) total = done + 1 + count_rest(walk);
            progress.show(done, *total, shown_name);
        }
        ++done;
        // These do not join a group. Committing first gives out the reports of earlier drawings,
        // so the output keeps the order of the walk.
        if (item.failed || pictures) {
            commit();
            give(item.failed ? *item.failed : picture_drawing(item.drawing, *pictures, item.folder));
            io.out << std::flush;
            continue;
        }
        // A drawing that cannot share the held group's journal closes that group first and begins
        // a new one.
        if (!joins_group(group, item.drawing)) commit();
        add_to_group(group, item.drawing, item.entry, work, console);
        // With nothing held there is no journal to wait for, so any waiting report is given now
        // and not after some later drawing.
        if (group.held.empty()) commit();
    }
    // The last group has nothing after it to close it, so it is committed here, before the summary
    // counts the results.
    commit();
    if (const int status = stopped(); status != 0) return status;
    progress.erase();
    give_summary();
    return summary.exit_status();
}

namespace {

// The type a signal handler may write: it is stored in one piece, and volatile makes the loops
// read it afresh each time.
volatile std::sig_atomic_t stop_signal = 0;

// A stop is noted, and wakes an output wait at once through the wake pipe.
extern "C" void note_stop_signal(int signal_number) {
    // The first signal is kept, so SIGINT followed by SIGTERM still ends with 130. Each one wakes
    // the waiting output again.
    if (stop_signal == 0) stop_signal = signal_number;
    wake_from_signal();
}

// Writes all of `data` to `fd`, giving up once a stop is pending and
// nobody reads, so that a stop never waits behind a reader that is gone.
bool write_all(int fd, std::string_view data) { return write_until_stopped(fd, data, wake_pipe().read, stop_signal); }

// A stream buffer over a file descriptor, written by write_all at each
// flush and when full. Once a write fails the rest of the output is let
// go: the stream turns bad and the run goes on to its end or its stop.
class DescriptorBuffer : public std::streambuf {
public:
    // The whole array is the put area, with no spare byte; overflow therefore empties it before it
    // stores the character that did not fit.
    explicit DescriptorBuffer(int fd) : fd(fd) { setp(buffer, buffer + sizeof buffer); }
    // The sync comes first because it may itself leave the start of a character in `carried`. No
    // further bytes can complete it now, so what is there is written as it stands, without
    // conversion.
    ~DescriptorBuffer() override {
        sync();
        if (!carried.empty() && !failed) write_all(fd, carried);
    }
    // The UTF-8 written is put in this character set (the JSON is not).
    TextCharset charset = TextCharset::utf8;

protected:
    // Called when the buffer is full. write_out has reset the put area, so there is room for `c`.
    // An end-of-file argument asks for the flush alone and stores nothing. Returning eof is what
    // turns the stream bad.
    int_type overflow(int_type c) override {
        if (!write_out()) return traits_type::eof();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    int sync() override { return write_out() ? 0 : -1; }

private:
    bool write_out() {
        // Taken before setp moves the pointers back; the bytes stay in the array, so the view
        // remains good until something new is put in. The reset also happens after a failure, so
        // later output is dropped instead of filling up the buffer.
        const std::string_view held(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        setp(buffer, buffer + sizeof buffer);
        if (failed) return false;
        if (charset == TextCharset::utf8) {
            if (!write_all(fd, held)) failed = true;
            return !failed;
        }
        // A character cut by the buffer's end waits for the rest of it.
        std::string text = carried + std::string(held);
        std::size_t cut = text.size();
        // Looks back for the lead byte of the last character. If the text ends in E3 81, the first
        // two bytes of あ, 81 is passed over and E3 needs 3 bytes but has 2, so both are carried.
        // With 82 present as well the length fits and nothing is cut. Three steps suffice, as a
        // UTF-8 character has at most four bytes.
        for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
            const auto byte = static_cast<unsigned char>(text[text.size() - back]);
            if ((byte & 0xC0) == 0x80) continue;
            if (utf8_sequence_length(byte) > back) cut = text.size() - back;
            break;
        }
        carried = text.substr(cut);
        text.resize(cut);
        if (!write_all(fd, in_charset(text, charset))) failed = true;
        return !failed;
    }

    int fd;
    // Set once and never cleared: after the first failed write nothing more is tried, neither by
    // later flushes nor by the destructor.
    bool failed = false;
    // The bytes of a character cut off by the last flush, put in front of the next one. It stays
    // empty while the character set is UTF-8, since those bytes are passed on unchanged.
    std::string carried;
    char buffer[4096];
};

}  // namespace

int command_line_main(int argc, char** argv) {
    // Called for its effect: the pipe should exist before the handlers below can be entered and
    // want to wake a reader through it.
    wake_pipe();
    // With SA_RESTART the drawing in hand is never cut short by a call
    // that fails with EINTR; a wait for output still sees the stop, through
    // the wake pipe.
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal_number, &action, nullptr);

    // Standard output and error over their descriptors, error flushed at
    // each output and tied to output; made here rather than through
    // <iostream>, which would build the stream library's locale at every
    // start of the program, the interactive one too.
    DescriptorBuffer out_buffer(STDOUT_FILENO);
    // Both buffers are declared before the streams that use them and so are destroyed after them;
    // their destructors write out what is left.
    DescriptorBuffer err_buffer(STDERR_FILENO);
    // Reports, messages and names in the locale's character set; the JSON
    // of --json stays UTF-8 whatever the locale.
    const TextCharset charset =
        charset_from_environment(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG"));
    set_shown_charset(charset);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    bool json = false;
    try {
        // A first parse just to learn whether standard output will carry JSON, which must be known
        // before anything is written there. A usage error is dropped here because run_command_line
        // parses the same arguments again and reports it in the right language.
        json = parse_command_line(arguments).json;
    } catch (const UsageError&) {
    }
    err_buffer.charset = charset;
    if (!json) out_buffer.charset = charset;
    std::ostream out(&out_buffer);
    std::ostream err(&err_buffer);
    // Tying makes pending standard output go out before each message, so that on one terminal the
    // lines appear in the order they were written. unitbuf then sends each message without waiting
    // for a flush.
    err.tie(&out);
    err.setf(std::ios::unitbuf);
    CommandLineIo io{out, err};
    io.language = language_from_environment(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG"));
    // Japanese that the character set cannot show would be question marks.
    if (charset == TextCharset::ascii) io.language = Language::english;
    io.err_is_terminal = ::isatty(STDERR_FILENO) == 1;
    io.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
    // The run sees the flag through this pointer, which may be null, so run_command_line can also
    // be called with no signal handling at all.
    io.stop_signal = &stop_signal;
    const int status = run_command_line(arguments, io);
    out.flush();
    return status;
}

}  // namespace jw
