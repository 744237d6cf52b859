// The command line: the same bytes as an interactive run for any drawing and
// table, each option's main path and its errors, and an archive of drawings
// through the built binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/batch_drawing.h"
#include "app/batch_report.h"
#include "app/command_line.h"
#include "platform/locale_text.h"
#include "drawing/conversion_journal.h"
#include "drawing/rewrite_pass.h"
#include "drawing/selection.h"
#include "support/drawing_records.h"
#include "support/faults.h"
#include "support/headless.h"
#include "support/program_drawings.h"
#include "system/run_error.h"

// Tests the command line in two ways: in this process, through run_command_line writing into
// string streams, and as a spawned program with its output in files or on a small pipe. The usual
// path is that drawing bytes from generated() or build_short_drawing go into a Scratch directory,
// a run works on them, and the bytes left are compared with converted(), which computes the
// expected file through the test support's own parser. Exit status, report and errors are checked
// next to the bytes. The signal tests keep the pipe small and unread, so that the signal reaches a
// run still at work.
extern char** environ;

namespace jw {
namespace {

using testing::Bytes;

// ---- Scratch files ---------------------------------------------------------

// A scratch directory that makes the folders on a file's way.
struct Scratch {
    testing::ScratchDir scratch;
    // Copied from scratch, so it has to stay declared after it: members are initialised in the
    // order of declaration, and the other order would read a path not yet constructed.
    const std::string dir = scratch.path;

    std::string path(const std::string& name) const { return dir + "/" + name; }
    void write(const std::string& name, const std::string& bytes) const {
        // Makes the parent folders from the outside in. For "plans/sub/A.JWC" the slash is found
        // at 5 and then at 9, so "plans" is made before "plans/sub". The result of mkdir is
        // ignored because a folder made by an earlier write fails with EEXIST, and that is no
        // error here.
        for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
            ::mkdir(path(name.substr(0, slash)).c_str(), 0755);
        testing::write_bytes(path(name), bytes);
    }
    std::string read(const std::string& name) const { return testing::read_bytes(path(name)); }
    bool exists(const std::string& name) const { return testing::exists(path(name)); }
};

std::string tools_dir() { return JWCOLOR_TOOLS_DIR; }

// A drawing from tools/make_drawing, as bytes.
std::string generated(const std::vector<std::string>& arguments) {
    Scratch scratch;
    const std::string file = scratch.path("out.jwc");
    // Throws instead of using ASSERT, which can only return from a function that gives back
    // nothing; this one returns the bytes. gtest reports the exception as a failure of the calling
    // test.
    if (testing::run_make_drawing(tools_dir(), arguments, file) != 0) throw std::runtime_error("make_drawing failed");
    return scratch.read("out.jwc");
}

// Both conversions copy by iterator range, so the NUL bytes of a drawing are kept; going through a
// char pointer would end the text at the first of them.
std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The bytes every colour 1-6 of a well-formed drawing holds after the table.
std::string converted(const std::string& drawing, const std::uint8_t (&targets)[6]) {
    // targets[i] is the code that colour i + 1 turns into, so {3, 2, 3, 4, 5, 6} makes 1 into 3
    // and leaves the others. The parameter is a reference to an array of exactly six, so a shorter
    // table does not compile. The drawing has to be one the parser can read, which is why the
    // hostile headers are compared with an interactive run instead.
    const Bytes bytes = as_bytes(drawing);
    return as_string(testing::expected_conversion(bytes, testing::parse_drawing(bytes), targets));
}

// ---- Runs ------------------------------------------------------------------

struct CliRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The language is passed in and not taken from the environment, so the expected texts hold on any
// machine. A stop other than 0 is a signal number already noted when the run begins: SIGTERM gives
// exit status 128 + 15 = 143 and "after 0 of 1 drawings".
CliRun run_cli(const std::vector<std::string>& arguments, Language language = Language::english, int stop = 0) {
    // Two streams, so that a test can tell the report from the error messages and check that one
    // of them stayed empty.
    std::ostringstream out, err;
    volatile std::sig_atomic_t stop_signal = stop;
    CommandLineIo io{out, err, language};
    // Points at a local variable, which is enough because run_command_line has returned before
    // this function does. The type is the one a signal handler may write to.
    io.stop_signal = &stop_signal;
    CliRun run;
    run.status = run_command_line(arguments, io);
    run.out = out.str();
    run.err = err.str();
    return run;
}

std::vector<std::string> lines_of(const std::string& text) {
    // getline takes the line end away, so "a\nb\n" gives two lines and no empty third. A last
    // piece without a line end still counts as a line, and an empty text gives none; the tests
    // that count report lines depend on this.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool holds(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The bytes of a JSON string whose characters are U+0000 to U+00FF.
std::string latin1_bytes(const std::string& utf8) {
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            bytes += static_cast<char>(b);
        } else {
            EXPECT_TRUE(b == 0xC2 || b == 0xC3) << "not a Latin-1 character";
            // The lead carries the top two bits and the byte after it the lower six. 0xFF arrives
            // as C3 BF: 3 << 6 is 0xC0, and with 0x3F it is 0xFF again. The ++i takes the second
            // byte, so the loop does not meet it as a character of its own.
            bytes += static_cast<char>(((b & 0x03) << 6) | (utf8[++i] & 0x3F));
        }
    }
    return bytes;
}

// ---- The same bytes as the interactive pass ---------------------------------

const std::string standard_colours = "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n";

// The keys of an interactive run: the name, the conversion dialog with the
// pairs, the pass.
std::string interactive_keys(const std::vector<std::pair<int, int>>& pairs) {
    // Each answer ends in \r. For the single pair 1 to 3 the keys are D, 2, 1, 3, e, 3, each with
    // its \r: the "e" follows the last pair and the second "3" starts the pass. "D" is the
    // drawing's name, so the run has to be given a file called D.JWC.
    std::string keys = "D\r2\r";
    for (auto [from, to] : pairs) keys += std::to_string(from) + "\r" + std::to_string(to) + "\r";
    return keys + "e\r3\r";
}

// One table in two spellings, for the command line and for the dialog. Nothing checks that maps
// and pairs agree, so a change to one needs the same change in the other, or the two runs convert
// differently and the comparison fails.
struct TableCase {
    std::vector<std::string> maps;   // the -m values
    std::vector<std::pair<int, int>> pairs;
};

test::ShortDrawing short_drawing(const std::string& count, const std::string& circles, std::vector<int> lines,
                                 std::vector<int> arcs, const std::string& tag = "jw_cad") {
    // The counts are texts, apart from the colours that say which records are really written, so
    // the header can claim anything. short_drawing("40", "0", {1, 2}, {}) declares 40 lines and
    // holds two.
    test::ShortDrawing d;
    d.item1_start = tag;
    d.count_text = count;
    d.circle_text = circles;
    d.line_colours = std::move(lines);
    d.circle_colours = std::move(arcs);
    return d;
}

// Runs 26 drawings under 5 tables, 130 pairs in all, once by keys in the headless program and once
// by arguments on a real file. The drawings are 9 well-formed ones, 6 misfits, 2 with unusual
// counts and 9 with hostile headers. No expected bytes are written down: the interactive run
// supplies them, for refused drawings too.
TEST(CommandLineDifferential, EveryDrawingAndTableGivesTheBytesOfAnInteractiveRun) {
    std::vector<std::pair<std::string, std::string>> drawings;
    // The seed sets the size as well as the contents: 7, 14 or 21 lines with 5, 10 or 15 arcs.
    for (const char* variant : {".", "f", "short"})
        for (int seed : {1, 2, 3})
            drawings.push_back({std::string(variant) + " seed " + std::to_string(seed),
                                generated({"--variant", variant, "--seed", std::to_string(seed), "--lines",
                                           std::to_string(7 * seed), "--arcs", std::to_string(5 * seed)})});
    for (const char* misfit : {"short-name", "long-name", "excess-counts"})
        for (const char* variant : {".", "f"})
            drawings.push_back({std::string("misfit ") + misfit + " " + variant,
                                generated({"--variant", variant, "--misfit", misfit})});
    // The generator's default drawing has 40 lines and 20 circles, as other tests here rely on, so
    // 41 is off by one.
    drawings.push_back({"count line disagrees", generated({"--declared-lines", "41"})});
    drawings.push_back({"no records", generated({"--lines", "0", "--arcs", "0"})});
    // Hostile headers: counts that are fractions, negative, absurd, beyond
    // the records; wrong tags; a number that does not read.
    const std::vector<int> colours = {1, 2, 3, 4, 5, 6, 0, 7, 1};
    for (const auto& [what, d] : std::vector<std::pair<std::string, test::ShortDrawing>>{
             {"fraction", short_drawing("2.5", "1.5", {1, 2, 3}, {2, 1})},
             {"negative", short_drawing("-1", "2", {1}, {6, 1})},
             {"beyond the records", short_drawing("40", "0", colours, {})},
             {"absurd", short_drawing("1E39", "1", {1}, {1})},
             {"hexadecimal", short_drawing("&H3", "&H1", {6, 5, 4}, {3})},
             {"blank digits", short_drawing(" 9 xyz", "0", colours, {})},
             {"capital tag", short_drawing("2", "0", {1, 2}, {}, "JW_CAD")},
             {"short tag", short_drawing("2", "0", {1, 2}, {}, "jw_ca")},
             {"type mark", short_drawing("3#!", "0", {1, 2, 3}, {})},
         })
        drawings.push_back({"hostile " + what, test::build_short_drawing(d)});

    // The swap and the six-colour ring show that a record is mapped once, from the colour it had:
    // under 1:2,2:3 a 1 has to end as 2 and not go on to 3. The fourth table spreads its pairs
    // over several -m options, and 2:2 asks for no change at all.
    const std::vector<TableCase> tables = {
        {{"1:3"}, {{1, 3}}},
        {{"1:2,2:1"}, {{1, 2}, {2, 1}}},
        {{"1:2,2:3,3:4,4:5,5:6,6:1"}, {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 1}}},
        {{"3:6", "6:3", "4:4"}, {{3, 6}, {6, 3}, {4, 4}}},
        {{"2:2"}, {{2, 2}}},
    };

    // kept counts the pairs whose bytes stayed the same for whatever reason: a refusal, a table
    // such as 2:2, or a drawing with none of the mapped colours.
    int changed = 0, kept = 0;
    for (const auto& [what, drawing] : drawings) {
        for (const TableCase& table : tables) {
            SCOPED_TRACE(what + ", -m " + table.maps.front());
            // The interactive run gets a COLOR.DAT beside the drawing. The command line's
            // directory below has none, so its table comes from the -m options alone.
            const test::HeadlessRun interactive =
                test::run_headless(interactive_keys(table.pairs), {{"D.JWC", drawing}, {"COLOR.DAT", standard_colours}});
            Scratch scratch;
            scratch.write("D.JWC", drawing);
            std::vector<std::string> arguments;
            // Each entry of maps becomes an option of its own: "3:6", "6:3", "4:4" turn into -m
            // 3:6 -m 6:3 -m 4:4, which have to add up to one table.
            for (const auto& m : table.maps) arguments.insert(arguments.end(), {"-m", m});
            arguments.push_back(scratch.path("D.JWC"));
            const CliRun cli = run_cli(arguments);
            const std::string after = scratch.read("D.JWC");
            ASSERT_EQ(after, interactive.files.at("D.JWC")) << cli.out << cli.err;
            (after == drawing ? kept : changed) += 1;
            // Refused exactly when the interactive run did not reach its end.
            EXPECT_EQ(cli.status == 0, interactive.status == 0) << cli.out << cli.err;
        }
    }
    // Both outcomes are exercised, so the comparison cannot pass by chance.
    EXPECT_GT(changed, 40);
    // The table 2:2 changes none of the 26 drawings, and the drawing without records stays the
    // same under the other 4 tables: 30 pairs. Passing 40 therefore takes further untouched
    // drawings, such as refused ones.
    EXPECT_GT(kept, 40);
}

// ---- Usage errors -----------------------------------------------------------

TEST(CommandLineUsage, ErrorsExitTwoAndSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"plan.jwc"}, "no conversion table: give it with -m"},
        {{"-n", "plan.jwc"}, "no conversion table"},
        {{"-m", "1:3"}, "no drawing named"},
        {{"-m"}, "option requires an argument -- 'm'"},
        {{"--map"}, "option '--map' requires an argument"},
        {{"-m", "1:10", "a"}, "colour code 10 in '1:10' is not one of 1 to 9 or 100 to 356"},
        {{"-m", "0:1", "a"}, "colour code 0 in '0:1' is not one of 1 to 9 or 100 to 356"},
        {{"-m", "1:357", "a"}, "colour code 357 in '1:357' is not one of 1 to 9 or 100 to 356"},
        {{"-m", "1:2,1:3", "a"}, "colour 1 is mapped twice"},
        {{"-m", "1:2", "--map=1:3", "a"}, "colour 1 is mapped twice"},
        {{"-m", "1-3", "a"}, "invalid colour pair '1-3'"},
        {{"-m", "1:3,", "a"}, "invalid colour pair ''"},
        {{"-m", "1:x", "a"}, "invalid colour pair '1:x'"},
        {{"-m", "", "a"}, "-m needs FROM:TO pairs"},
        {{"--frobnicate", "a"}, "unrecognized option '--frobnicate'"},
        {{"-x", "a"}, "invalid option -- 'x'"},
        {{"--dry-run=yes", "-m", "1:3", "a"}, "option '--dry-run' doesn't allow an argument"},
        // A word that is no backup control is never taken as a suffix.
        {{"--backup=", "-m", "1:3", "a"}, "invalid argument '' for '--backup'; valid arguments are 'none', 'off',"},
        {{"--backup=.orig", "-m", "1:3", "a"}, "invalid argument '.orig' for '--backup'"},
        {{"--backup=n", "-m", "1:3", "a"}, "invalid argument 'n' for '--backup'"},   // none, nil, numbered, never
        {{"-S", "", "-m", "1:3", "a"}, "invalid backup suffix ''"},
        {{"--suffix=a/b", "-m", "1:3", "a"}, "invalid backup suffix 'a/b'"},
        {{"--svg", "d", "--keep-date", "a"}, "--svg cannot be combined with"},
        {{"--files0-from=list", "-m", "1:3", "a"}, "extra operand 'a': file operands cannot be combined with --files0-from"},
        {{"--resume", "--rollback", "a"}, "--resume and --rollback cannot be given together"},
        {{"--resume", "-m", "1:3", "a"}, "--resume cannot be combined with -m"},
        {{"--rollback"}, "--rollback needs the drawings"},
        // A long option shortened: to a beginning of several, or named whole
        // in the errors of the one it stands for.
        {{"--re", "a"}, "option '--re' is ambiguous; possibilities: '--recursive' '--resume'\n"},
        {{"--s", "a"}, "option '--s' is ambiguous; possibilities: '--stats' '--suffix' '--summary' '--svg' '--solids'\n"},
        {{"--dry=yes", "-m", "1:3", "a"}, "option '--dry-run' doesn't allow an argument"},
        {{"--ma"}, "option '--map' requires an argument"},
        {{"--mapping=1:3", "a"}, "unrecognized option '--mapping'"},
        // An argument echoed in a message cannot reach the terminal raw.
        {{"--\033[2J", "a"}, "unrecognized option '--\\033[2J'"},
        {{"-m", "1\n3", "a"}, "invalid colour pair '1\\n3'"},
        {{"-m", "11:\033", "a"}, "colour code 11 in '11:\\033' is not one of 1 to 9 or 100 to 356"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const CliRun run = run_cli(c.arguments);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(holds(run.err, std::string("jwcolor: ") + c.message)) << run.err;
        EXPECT_TRUE(holds(run.err, "Try 'jwcolor --help'")) << run.err;
    }
}

TEST(CommandLineUsage, HelpVersionAndTheJournalOptions) {
    const CliRun english = run_cli({"--help"});
    EXPECT_EQ(english.status, 0);
    EXPECT_TRUE(holds(english.out, "-m, --map FROM:TO"));
    const CliRun japanese = run_cli({"-h"}, Language::japanese);
    EXPECT_TRUE(holds(japanese.out, "色の変換表"));
    const CliRun version = run_cli({"-V"});
    EXPECT_EQ(version.out, std::string("jwcolor ") + program_version + "\n");
    // "--" ends the options: "-m" is then a file name.
    Scratch scratch;
    scratch.write("-m", test::build_short_drawing(short_drawing("1", "0", {1}, {})));
    const CliRun dashed = run_cli({"-m", "1:2", "--", scratch.path("-m")});
    EXPECT_EQ(dashed.status, 0) << dashed.err;
    // A drawing without a journal has nothing to finish: no failure.
    const CliRun resume = run_cli({"--resume", scratch.path("-m")});
    EXPECT_EQ(resume.status, 0) << resume.err;
    EXPECT_EQ(resume.out, scratch.path("-m") + ": no interrupted conversion\n");
    EXPECT_EQ(language_from_environment(nullptr, "", "ja_JP.UTF-8"), Language::japanese);
    // The first argument outranks the third: "C" there gives English although ja_JP.UTF-8 stands
    // behind it. With none of them given the language is English as well.
    EXPECT_EQ(language_from_environment("C", nullptr, "ja_JP.UTF-8"), Language::english);
    EXPECT_EQ(language_from_environment(nullptr, nullptr, nullptr), Language::english);
}

TEST(CommandLineUsage, UnderAJapaneseLocaleTheErrorsAndTheUsageAreJapanese) {
    const std::string usage = "使い方: jwcolor [オプション]... FILE...\n詳しくは 'jwcolor --help' を実行してください。\n";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-m", "11:1", "A.jwc"}, "'11:1' の色コード 11 が 1〜9、100〜356 のどれでもありません"},
        {{"--frobnicate"}, "認識できないオプション '--frobnicate' です"},
        {{"--r", "a"}, "オプション '--r' は曖昧です。候補: '--recursive' '--resume' '--rollback'"},
        {{"-m"}, "オプションには引数が必要です -- 'm'"},
        {{"A.jwc"}, "変換表がありません: -m FROM:TO で指定してください（または --stats、--resume、--rollback）"},
    };
    for (const auto& [arguments, message] : cases) {
        const CliRun run = run_cli(arguments, Language::japanese);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "jwcolor: " + message + "\n" + usage);
    }
}

TEST(CommandLineUsage, ALongOptionMayBeShortenedToABeginningThatNamesItAlone) {
    const Options o = parse_command_line({"--jso", "--st", "--back", "--ma=1:3", "--rec", "--q", "a"});
    EXPECT_TRUE(o.json);
    EXPECT_TRUE(o.stats);
    ASSERT_TRUE(o.backup);
    EXPECT_EQ(o.backup->suffix, ".bak");
    EXPECT_EQ(o.table.target[0], char_text(3));
    EXPECT_TRUE(o.recursive);
    EXPECT_TRUE(o.quiet);
    const Options p = parse_command_line({"--back=num", "--suf=.o", "--dry", "--ma", "2:4", "--", "--json"});
    ASSERT_TRUE(p.backup);
    EXPECT_EQ(p.backup->control, BackupControl::numbered);
    EXPECT_EQ(p.backup->suffix, ".o");
    EXPECT_TRUE(p.dry_run);
    EXPECT_EQ(p.table.target[1], char_text(4));
    EXPECT_EQ(p.files, std::vector<std::string>{"--json"});
}

// The backup options as cp reads them: the control from --backup, else
// VERSION_CONTROL, else existing; the suffix from -S, else
// SIMPLE_BACKUP_SUFFIX, else .bak; none with the control none.
TEST(CommandLineUsage, BackupControlsAndSuffixesAsCpTakesThem) {
    struct Case {
        std::vector<std::string> arguments;
        const char* version_control;   // nullptr: unset
        const char* simple_suffix;
        std::optional<BackupControl> control;   // nullopt: no backups
        const char* suffix;
    };
    using C = BackupControl;
    const Case cases[] = {
        {{"--backup"}, nullptr, nullptr, C::existing, ".bak"},
        {{"--backup=none"}, nullptr, nullptr, std::nullopt, ""},
        {{"--backup=off", "-S", ".x"}, nullptr, nullptr, std::nullopt, ""},
        {{"--backup=t"}, nullptr, nullptr, C::numbered, ".bak"},
        {{"--backup=numbered"}, nullptr, nullptr, C::numbered, ".bak"},
        {{"--backup=nil"}, nullptr, nullptr, C::existing, ".bak"},
        {{"--backup=existing"}, nullptr, nullptr, C::existing, ".bak"},
        {{"--backup=never"}, nullptr, nullptr, C::simple, ".bak"},
        {{"--backup=simple"}, nullptr, nullptr, C::simple, ".bak"},
        {{"--backup=si"}, nullptr, nullptr, C::simple, ".bak"},
        {{"--backup"}, "numbered", nullptr, C::numbered, ".bak"},
        {{"--backup"}, "off", nullptr, std::nullopt, ""},
        {{"--backup=simple"}, "numbered", nullptr, C::simple, ".bak"},   // the option wins
        {{"-S", "~"}, nullptr, nullptr, C::existing, "~"},                // -S implies --backup
        {{"--suffix=.orig"}, "never", nullptr, C::simple, ".orig"},
        {{"--backup"}, nullptr, ".old", C::existing, ".old"},
        {{"--backup", "-S", ".new"}, nullptr, ".old", C::existing, ".new"},
        {{"-n"}, "numbered", nullptr, std::nullopt, ""},   // no backup asked: VERSION_CONTROL unread
        {{"-n"}, "bogus", nullptr, std::nullopt, ""},
    };
    const auto put = [](const char* name, const char* value) {
        if (value != nullptr) ::setenv(name, value, 1);
        else ::unsetenv(name);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front() + " VERSION_CONTROL=" + (c.version_control ? c.version_control : "(unset)"));
        put("VERSION_CONTROL", c.version_control);
        put("SIMPLE_BACKUP_SUFFIX", c.simple_suffix);
        std::vector<std::string> arguments = c.arguments;
        for (const char* more : {"-m", "1:3", "a"}) arguments.push_back(more);
        const Options o = parse_command_line(arguments);
        ASSERT_EQ(o.backup.has_value(), c.control.has_value());
        if (!o.backup) continue;
        EXPECT_EQ(o.backup->control, *c.control);
        EXPECT_EQ(o.backup->suffix, c.suffix);
    }
    put("VERSION_CONTROL", "bogus");
    const CliRun run = run_cli({"--backup", "-m", "1:3", "a"});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(holds(run.err, "jwcolor: invalid argument 'bogus' for 'VERSION_CONTROL'")) << run.err;
    put("VERSION_CONTROL", nullptr);
    put("SIMPLE_BACKUP_SUFFIX", nullptr);
}

// The columns a terminal gives a UTF-8 line: two for a full-width character.
std::size_t display_columns(const std::string& line) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < line.size();) {
        const auto lead = static_cast<unsigned char>(line[i]);
        // The lead byte gives the length of the character: below 0x80 one byte, below 0xE0 two,
        // below 0xF0 three, otherwise four. The text has to be valid UTF-8, since a stray
        // continuation byte would be taken for the lead of a pair.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Strips the length bits from the lead, then each further byte adds six bits. For 色, E8 89
        // B2, the mask is 0x7F >> 3 = 0x0F, so c starts as 8, becomes 0x209 and ends as 0x8272,
        // which lies in the second wide range and counts two columns.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length && i + k < line.size(); ++k) c = (c << 6) | (line[i + k] & 0x3F);
        // Ranges of characters that terminals show in double width, such as kana, kanji, hangul
        // and the full-width forms. Anything outside them counts one column, including every
        // character above U+FFFF, so help text using those would need the ranges extended.
        const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                          (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                          (c >= 0xFFE0 && c <= 0xFFE6);
        columns += wide ? 2 : 1;
        i += length;
    }
    return columns;
}

TEST(CommandLineUsage, TheHelpFitsAnEightyColumnTerminal) {
    // Checks the measuring function before it is relied on: "ab" and the blank take 3 columns, and
    // the eight full-width characters after them 16, together 19.
    EXPECT_EQ(display_columns("ab 色の変換表（〜）"), 3u + 2 * 8);
    for (const Language language : {Language::english, Language::japanese}) {
        const CliRun help = run_cli({"--help"}, language);
        ASSERT_EQ(help.status, 0);
        // The limit of 79 leaves the last of the eighty columns free.
        for (const std::string& line : lines_of(help.out)) EXPECT_LE(display_columns(line), 79u) << line;
    }
}

// What a check found, or the error it raised, as one comparable text.
std::string check_result(const std::function<CheckedDrawing()>& check) {
    // Puts the header, the refusal and the raw fields into one text, so that comparing two texts
    // compares all of them and a mismatch shows which differs. A refusal is part of a normal
    // result; only a RunError ends up as "error" with its number.
    try {
        const CheckedDrawing c = check();
        std::ostringstream out;
        out << "tag " << c.header.tag << " lines " << c.header.line_count << " circles " << c.header.circle_count
            << " first " << c.header.first_position << " refusal " << static_cast<int>(c.refusal) << " signed "
            << c.raw.signed_drawing << " f " << c.raw.extended_header << " count line " << c.raw.has_count_line
            << " length " << c.length;
        // A count field that is absent prints as -1, which keeps the later fields in their places.
        for (const auto& field : c.raw.count_fields) out << " " << field.value_or(-1);
        return out.str();
    } catch (const RunError& error) {
        return "error " + std::to_string(error.error_number);
    }
}

// The check through the drawing's one opening for reading and writing sees
// what the separate openings see: the header's items read from the same
// bytes, an end mark ending them, items that run across the blocks read,
// and the same errors.
TEST(CommandLineCheck, OneOpeningSeesWhatTheSeparateOpeningsSee) {
    Scratch scratch;
    const std::string plain = generated({});
    std::string marked = plain;
    marked[150] = '\x1A';   // the data ends inside item 1, before the count
    // Item 1 runs to 706 bytes before its comma, and 3000 NUL bytes follow the header.
    const std::string long_item = "jw_cad" + std::string(700, 'x') + "12,3\r\n" + std::string(3000, '\0');
    // The case with NULs gives its length, 23, explicitly: built from the bare literal, the string
    // would end after the 10 bytes in front of the first NUL.
    const struct {
        const char* name;
        std::string bytes;
        bool journal = false;
    } cases[] = {
        {"plain", plain},
        {"float", generated({"--variant", "f"})},
        {"short", generated({"--variant", "short"})},
        {"excess", generated({"--misfit", "excess-counts"})},
        {"marked", marked},
        {"long item", long_item},
        {"item too long", "jw_cad" + std::string(40000, 'x') + ",3\r\n"},
        {"line feeds, NULs and a CR in item 1", std::string("jw_cad a\nb\0\0c\n\rd\n\n,12\r\n", 23)},
        {"blanks in the number", "jw_cad x,  1 2\r\n"},
        {"a CR ending item 1", "jw_cad x\r\n7,1\r\n"},
        {"no second item", "jw_cad drawing"},
        {"bad number", "jw_cad,x1\r\n"},
        {"not a drawing", "hello,3\r\n"},
        {"empty", ""},
        {"journal", plain, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("d/") + c.name + ".JWC";
        scratch.write(name, c.bytes);
        if (c.journal) scratch.write("d/." + std::string(c.name) + ".JWC.jwcolor-journal", "stopped");
        const std::string path = scratch.path(name);
        FileTable files;
        // The first way hands over the path and leaves the opening to the check. The second opens
        // the drawing here as number 1 and then checks what is open. Both use the same FileTable,
        // so everything has to be closed between them for number 1 to be free.
        const std::string separate =
            check_result([&] { return check_drawing_file(files, path, NameKind::host_path); });
        close_all_files(files);   // a failed check leaves its opening to the caller
        const std::string one = check_result([&] {
            open_host_file(files, path, 1, FileMode::byte_access, false);
            return check_open_drawing(files);
        });
        close_all_files(files);
        EXPECT_EQ(one, separate);
        // The second opening is one that could also write, so the bytes are compared to show that
        // checking changed nothing.
        EXPECT_EQ(scratch.read(name), c.bytes);
    }
}

// The counts of a dry run, --stats and a backed-up conversion, taken through
// the drawing's one opening, are those of a census of its own, over every
// variant and across many blocks of records; the dry run writes nothing.
// The colour codes of a generated drawing's records, counted from its
// records as the generator's reader parses them.
ColourCensus census_of(const std::string& drawing) {
    const auto records = testing::parse_drawing(as_bytes(drawing));
    ColourCensus census;
    for (const auto& r : records.lines) ++census.lines[r[17] >= 1 && r[17] <= 6 ? r[17] : 0];
    for (const auto& r : records.arcs) ++census.circles[r[27] >= 1 && r[27] <= 6 ? r[27] : 0];
    return census;
}

// The command line's work on one drawing: a group of its own, committed.
DrawingReport one_drawing(const std::string& path, const DrawingWork& work, Console& console) {
    DrawingGroup group;
    add_to_group(group, path, {}, work, console);
    std::vector<DrawingReport> reports;
    commit_group(group, work, console, [&](const std::vector<DrawingReport>& given) { reports = given; });
    return reports.at(0);
}

TEST(CommandLineCheck, CountsThroughOneOpeningAreTheCensus) {
    Scratch scratch;
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 3);
    table.target[1] = Text(1, 4);
    const std::uint8_t targets[6] = {3, 4, 3, 4, 5, 6};
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"plain", {}},
        {"float", {"--variant", "f"}},
        {"short", {"--variant", "short"}},
        {"many", {"--lines", "9000", "--arcs", "4200"}},
    };
    Console console;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string drawing = generated(c.arguments);
        const std::string path = scratch.path(std::string(c.name) + ".JWC");
        scratch.write(std::string(c.name) + ".JWC", drawing);
        const ColourCensus expected = census_of(drawing);

        DrawingWork look{table, false, true, std::nullopt, false, false, {}, {}, {}};
        const DrawingReport stats = one_drawing(path, look, console);
        EXPECT_EQ(stats.status, DrawingStatus::would_convert);
        ASSERT_TRUE(stats.census.has_value());
        EXPECT_EQ(stats.census->lines, expected.lines);
        EXPECT_EQ(stats.census->circles, expected.circles);
        EXPECT_EQ(stats.changes, changes_of(expected, table));
        EXPECT_EQ(scratch.read(std::string(c.name) + ".JWC"), drawing);

        DrawingWork backed_up{table, true, false, BackupRule{BackupControl::simple, ".bak"}, false, false, {}, {}, {}};
        const DrawingReport converted_report = one_drawing(path, backed_up, console);
        EXPECT_EQ(converted_report.status, DrawingStatus::converted);
        EXPECT_EQ(converted_report.changes, changes_of(expected, table));
        EXPECT_EQ(scratch.read(std::string(c.name) + ".JWC.bak"), drawing);
        EXPECT_EQ(scratch.read(std::string(c.name) + ".JWC"), converted(drawing, targets));
    }
}

// A journal beside a drawing refuses it as interrupted ahead of every other
// refusal, whether it is to be converted, backed up and converted, or only
// looked at; nothing is written and no backup made.
TEST(CommandLineCheck, AJournalRefusesTheDrawingAheadOfAnyOtherRefusal) {
    Scratch scratch;
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 3);
    const std::string good = generated({});
    const struct {
        const char* name;
        std::string bytes;
        std::int64_t lines;
    } drawings[] = {
        {"good", good, 40},
        {"excess", generated({"--misfit", "excess-counts"}), 43},
        {"other", "hello,3\r\n", 0},
    };
    const struct {
        const char* name;
        DrawingWork work;
    } works[] = {
        {"convert", {table, true, false, std::nullopt, false, false, {}, {}, {}}},
        {"convert, the table changing nothing", {identity_table(), true, false, std::nullopt, false, false, {}, {}, {}}},
        {"backup", {table, true, false, BackupRule{BackupControl::simple, ".bak"}, false, false, {}, {}, {}}},
        {"dry run", {table, false, true, std::nullopt, false, false, {}, {}, {}}},
    };
    Console console;
    for (const auto& d : drawings) {
        for (const auto& w : works) {
            SCOPED_TRACE(std::string(d.name) + ", " + w.name);
            const std::string name = std::string(d.name) + ".JWC";
            scratch.write(name, d.bytes);
            scratch.write("." + name + ".jwcolor-journal", "stopped");
            const DrawingReport report = one_drawing(scratch.path(name), w.work, console);
            EXPECT_EQ(report.status, DrawingStatus::refused);
            EXPECT_EQ(report.refusal, Refusal::interrupted);
            EXPECT_EQ(report.variant, "plain");
            EXPECT_EQ(report.lines, d.lines);
            EXPECT_EQ(report.changed(), 0);
            EXPECT_FALSE(report.census.has_value());
            EXPECT_EQ(scratch.read(name), d.bytes);
            EXPECT_FALSE(scratch.exists(name + ".bak"));
        }
    }
}

// A drawing another process is converting (its lock held) fails with 70,
// untouched, and the report still says what the conversion would change.
TEST(CommandLineCheck, ADrawingHeldElsewhereFailsUntouchedWithItsCounts) {
    Scratch scratch;
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 3);
    const std::string drawing = generated({});
    scratch.write("HELD.JWC", drawing);
    const std::string path = scratch.path("HELD.JWC");
    const auto expected = changes_of(census_of(drawing), table);
    ASSERT_GT(expected[0], 0);

    const int holder = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    Console console;
    const DrawingWork work{table, true, false, std::nullopt, false, false, {}, {}, {}};
    const DrawingReport report = one_drawing(path, work, console);
    EXPECT_EQ(report.status, DrawingStatus::failed);
    EXPECT_EQ(report.error_number, 70);
    EXPECT_EQ(report.changes, expected);
    EXPECT_EQ(scratch.read("HELD.JWC"), drawing);

    // Its holder has just made its journal and not yet locked it: the
    // drawing is still held, not an interrupted conversion, and the journal
    // is left to its writer.
    const std::string making = journal_path(path);
    testing::write_bytes(making, "JWCJRNL3");
    ASSERT_EQ(::chmod(making.c_str(), 0600), 0);
    const DrawingReport meanwhile = one_drawing(path, work, console);
    ::close(holder);
    EXPECT_EQ(meanwhile.status, DrawingStatus::failed);
    EXPECT_EQ(meanwhile.error_number, 70);
    EXPECT_EQ(testing::read_bytes(making), "JWCJRNL3");
    EXPECT_EQ(scratch.read("HELD.JWC"), drawing);
}

// A pass stopped halfway: its journal written and synced, the first half of
// the colour positions converted, as a kill leaves it.
void stop_pass_halfway(const std::string& path, const ConversionTable& table) {
    FileTable files;
    const DrawingHeader header = check_drawing_file(files, path, NameKind::host_path).header;
    open_host_file(files, path, 1, FileMode::byte_access, false);
    lock_file(files, 1);
    const ConversionWalk walk = walk_inside(header, file_length(files, 1));
    DrawingConversion conversion = read_conversion(files, 1, real_path_of(files, 1), walk, table);
    ASSERT_TRUE(conversion.changes);
    {
        JournalWriter journal;
        ASSERT_EQ(write_journal(journal, journal_path(path), {&conversion}, true), Creation::made);
    }
    Text byte(1, ' ');
    for (std::int64_t i = 0; i < walk.size() / 2; ++i) {
        get_byte(files, 1, walk.position(i), byte);
        byte[0] = static_cast<char>(converted_byte(table, static_cast<unsigned char>(byte[0])));
        put_byte(files, 1, walk.position(i), byte);
    }
    close_all_files(files);
}

TEST(CommandLineJournal, ResumeFinishesAndRollbackUndoesAStoppedPass) {
    Scratch scratch;
    const std::string original = generated({"--lines", "400", "--arcs", "200"});
    ConversionTable table = identity_table();
    table.target[0] = Text(1, 2);   // chained: 1 -> 2 and 2 -> 3
    table.target[1] = Text(1, 3);
    const std::uint8_t targets[6] = {2, 3, 3, 4, 5, 6};
    const std::string path = scratch.path("plans/PLAN.JWC");
    for (const char* option : {"--resume", "--rollback"}) {
        SCOPED_TRACE(option);
        scratch.write("plans/PLAN.JWC", original);
        stop_pass_halfway(path, table);
        ASSERT_TRUE(conversion_interrupted(path));
        // Neither converted again nor pictured while the journal is there.
        const CliRun again = run_cli({"-m", "1:2,2:3", path});
        EXPECT_EQ(again.status, status_failed);
        EXPECT_TRUE(holds(again.out, "refused: an earlier conversion was interrupted")) << again.out;
        // A directory without -r is an error of its own, and nothing is done.
        EXPECT_EQ(run_cli({option, scratch.path("plans")}).status, status_failed);
        EXPECT_TRUE(has_journal(path));
        const CliRun done = run_cli({option, "-r", "--json", scratch.path("plans")});
        EXPECT_EQ(done.status, 0) << done.err;
        const auto object = nlohmann::json::parse(done.out);
        EXPECT_EQ(object["status"], std::string(option) == "--resume" ? "resumed" : "rolled-back");
        EXPECT_EQ(scratch.read("plans/PLAN.JWC"), std::string(option) == "--resume" ? converted(original, targets) : original);
        EXPECT_FALSE(has_journal(path));
    }
    // A drawing cut short since its pass stopped no longer has the size its
    // journal knows it by: nothing is written, and the journal stays.
    for (const char* option : {"--resume", "--rollback"}) {
        SCOPED_TRACE(std::string(option) + " after a cut");
        scratch.write("plans/PLAN.JWC", original);
        stop_pass_halfway(path, table);
        const std::size_t cut = original.size() * 2 / 3;
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
        const std::string stopped = scratch.read("plans/PLAN.JWC");
        const CliRun run = run_cli({option, path});
        EXPECT_EQ(run.status, status_failed);
        EXPECT_TRUE(holds(run.err, "does not fit it")) << run.err;
        EXPECT_EQ(scratch.read("plans/PLAN.JWC"), stopped);
        EXPECT_TRUE(has_journal(path));
        ASSERT_EQ(::unlink(journal_path(path).c_str()), 0);
    }
    // Another file under the drawing's name: refused with the journal named,
    // and nothing written.
    scratch.write("plans/PLAN.JWC", original);
    stop_pass_halfway(path, table);
    const std::string halfway = scratch.read("plans/PLAN.JWC");
    scratch.write("plans/NEW.JWC", halfway);   // made while the drawing is there: another inode
    ASSERT_EQ(::rename(scratch.path("plans/NEW.JWC").c_str(), path.c_str()), 0);
    const CliRun replaced = run_cli({"--resume", path});
    EXPECT_EQ(replaced.status, status_failed);
    EXPECT_TRUE(holds(replaced.err, "does not fit it (the drawing was replaced, or the journal is damaged)")) << replaced.err;
    EXPECT_TRUE(holds(replaced.err, ".PLAN.JWC.jwcolor-journal")) << replaced.err;
    EXPECT_EQ(scratch.read("plans/PLAN.JWC"), halfway);
    // The same inode with other bytes at its colour positions (a removed
    // drawing's inode number taken by a new file): refused as well.
    std::string other = halfway;
    for (std::size_t at = 2400; at < other.size(); at += 7) other[at] = 9;
    { std::ofstream(path, std::ios::binary | std::ios::in) << other; }
    const CliRun unlike = run_cli({"--rollback", path});
    EXPECT_EQ(unlike.status, status_failed);
    EXPECT_TRUE(holds(unlike.err, "does not fit it")) << unlike.err;
    ASSERT_EQ(::unlink(journal_path(path).c_str()), 0);

    // A journal that is not one: a failure, and the drawing as it was.
    scratch.write("plans/PLAN.JWC", original);
    scratch.write("plans/.PLAN.JWC.jwcolor-journal", "not a journal");
    const CliRun broken = run_cli({"--rollback", path});
    EXPECT_EQ(broken.status, status_failed);
    EXPECT_TRUE(holds(broken.err, "jwcolor: " + path + ": ")) << broken.err;
    EXPECT_EQ(scratch.read("plans/PLAN.JWC"), original);
}

// ---- Each option on real files ----------------------------------------------

// Refuses writes to a file: the immutable flag for root, the permission bits
// for anyone else.
struct WriteRefused {
    explicit WriteRefused(std::string file) : path(std::move(file)) {
        // Permission bits do not hold root back from writing, so root needs the immutable flag.
        // active stays false where neither way works, for example on a file system without the
        // flag, and the test then skips.
        if (geteuid() != 0) {
            active = ::chmod(path.c_str(), 0444) == 0;
            return;
        }
        active = set_immutable(true);
    }
    // An immutable file cannot be deleted even by root, so the refusal has to be lifted before the
    // scratch directory is cleaned up. Declare a WriteRefused after the Archive or Scratch it
    // works on: locals are destroyed in reverse order.
    ~WriteRefused() {
        if (!active) return;
        if (geteuid() != 0)
            ::chmod(path.c_str(), 0644);
        else
            set_immutable(false);
    }
    bool set_immutable(bool on) const { return testing::set_immutable(path, on); }
    std::string path;
    bool active = false;
};

timespec modification_time(const std::string& path) {
    // Zeroed first, and the result of stat is not looked at, so a path that does not exist gives
    // time 0. Use it on files known to be there.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtim;
}

// A plan and an elevation, the one in a folder with a UTF-8 name with blanks.
struct Archive {
    // The drawings are made by the member initialisers, which run before the constructor's body
    // writes two of them. They keep the bytes as first written, for comparing with the files after
    // a run.
    Scratch scratch;
    std::string plan = generated({"--seed", "4"});
    std::string elevation = generated({"--variant", "f", "--seed", "5"});
    // Declares 40 lines but holds two, so it is refused for its counts. The constructor does not
    // write it; tests that want a refused drawing write it themselves.
    std::string old = test::build_short_drawing(short_drawing("40", "0", {1, 2}, {}));
    Archive() {
        scratch.write("PLAN.JWC", plan);
        scratch.write("床 平面/立面 図.jwc", elevation);
    }
    std::string path(const std::string& name) const { return scratch.path(name); }
};

// Read by position: the first entry is what colour 1 becomes. The two tables stand for -m 1:3 and
// -m 1:2,2:1 and have to match the options given in the tests that use them.
constexpr std::uint8_t one_to_three[6] = {3, 2, 3, 4, 5, 6};
constexpr std::uint8_t swap_one_two[6] = {2, 1, 3, 4, 5, 6};

TEST(CommandLineOptions, ConvertsDrawingsNamedByAnyPath) {
    Archive a;
    const CliRun run = run_cli({"-m", "1:2,2:1", a.path("PLAN.JWC"), a.path("床 平面/立面 図.jwc")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(a.scratch.read("PLAN.JWC"), converted(a.plan, swap_one_two));
    EXPECT_EQ(a.scratch.read("床 平面/立面 図.jwc"), converted(a.elevation, swap_one_two));
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(a.path("PLAN.JWC") + ": 40 lines, 20 circles: ")) << lines[0];
    // The changes are listed by old colour, so 1→2 opens the bracket and 2→1 follows after a
    // comma.
    EXPECT_TRUE(holds(lines[0], " converted (1→2: ")) << lines[0];
    EXPECT_TRUE(holds(lines[0], ", 2→1: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with(a.path("床 平面/立面 図.jwc") + ": ")) << lines[1];

    // Run again: nothing would change, so the drawing is not written.
    const timespec before = modification_time(a.path("PLAN.JWC"));
    // File times advance in steps of the kernel's clock tick, up to about 10 ms. Without the wait,
    // a rewrite could carry the same time as the first write and go unnoticed.
    usleep(20000);
    const CliRun again = run_cli({"-m", "3:3", a.path("PLAN.JWC")});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, a.path("PLAN.JWC") + ": 40 lines, 20 circles: unchanged\n");
    const timespec after = modification_time(a.path("PLAN.JWC"));
    EXPECT_EQ(after.tv_sec, before.tv_sec);
    EXPECT_EQ(after.tv_nsec, before.tv_nsec);
}

TEST(CommandLineOptions, DryRunAndStatsWriteNothing) {
    Archive a;
    a.scratch.write("OLD.JWC", a.old);
    const timespec before = modification_time(a.path("PLAN.JWC"));
    usleep(20000);
    const CliRun dry = run_cli({"-n", "-m", "1:3", a.path("PLAN.JWC"), a.path("OLD.JWC")});
    // A refusal is reported and gives the status the real run gives.
    EXPECT_EQ(dry.status, status_refused) << dry.err;
    const auto lines = lines_of(dry.out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(holds(lines[0], " would be converted (1→3: ")) << lines[0];
    EXPECT_EQ(lines[1], a.path("OLD.JWC") + ": refused: the header's counts do not fit the file");
    EXPECT_EQ(a.scratch.read("PLAN.JWC"), a.plan);
    EXPECT_EQ(a.scratch.read("OLD.JWC"), a.old);
    EXPECT_EQ(modification_time(a.path("PLAN.JWC")).tv_nsec, before.tv_nsec);

    // The counts agree with the records the parser finds.
    const testing::DrawingRecords records = testing::parse_drawing(as_bytes(a.plan));
    std::array<long long, 7> lines_by_code{}, circles_by_code{};
    for (const auto& r : records.lines) ++lines_by_code[r[17] >= 1 && r[17] <= 6 ? r[17] : 0];
    for (const auto& r : records.arcs) ++circles_by_code[r[27] >= 1 && r[27] <= 6 ? r[27] : 0];
    const CliRun stats = run_cli({"--stats", "--json", a.path("PLAN.JWC"), a.path("nowhere.jwc")});
    EXPECT_EQ(stats.status, status_failed);   // the missing drawing could not be read
    const auto json = lines_of(stats.out);
    ASSERT_EQ(json.size(), 2u);
    const auto counted = nlohmann::json::parse(json[0]);
    for (int code = 0; code <= 6; ++code) {
        const std::string key = code == 0 ? "other" : std::to_string(code);
        EXPECT_EQ(counted["counts"]["lines"][key], lines_by_code[code]) << key;
        EXPECT_EQ(counted["counts"]["circles"][key], circles_by_code[code]) << key;
    }
    EXPECT_EQ(counted["status"], "unchanged");
    EXPECT_EQ(a.scratch.read("PLAN.JWC"), a.plan);
    const auto missing = nlohmann::json::parse(json[1]);
    EXPECT_EQ(missing["status"], "failed");
    EXPECT_EQ(missing["reason"], "no such file or directory");
    // --stats ends with the summary.
    EXPECT_EQ(stats.err, "jwcolor: " + a.path("nowhere.jwc") + ": no such file or directory\n"
                         "jwcolor: 1 counted, 0 refused, 1 failed (2 drawings, " + std::to_string(a.plan.size()) +
                         " bytes, 0.0 s)\n");

    const CliRun text = run_cli({"--stats", a.path("PLAN.JWC")});
    EXPECT_TRUE(holds(text.out, ": lines 1:" + std::to_string(lines_by_code[1]) + " 2:")) << text.out;
}

TEST(CommandLineOptions, RefusedAndFailedDrawingsAmongGoodOnes) {
    Archive a;
    a.scratch.write("OLD.JWC", a.old);
    a.scratch.write("NOTES.JWC", "not a drawing,0\r\n");
    a.scratch.write("LOCKED.JWC", a.plan);
    a.scratch.write("dir/X.JWC", a.plan);
    WriteRefused locked(a.path("LOCKED.JWC"));
    if (!locked.active) GTEST_SKIP() << "cannot make a file read-only here";
    const CliRun run = run_cli({"-m", "1:3", a.path("OLD.JWC"), a.path("NOTES.JWC"), a.path("missing.jwc"),
                                a.path("dir"), a.path("LOCKED.JWC"), a.path("PLAN.JWC")});
    EXPECT_EQ(run.status, status_failed);
    const auto out = lines_of(run.out);
    ASSERT_EQ(out.size(), 3u) << run.out;
    EXPECT_EQ(out[0], a.path("OLD.JWC") + ": refused: the header's counts do not fit the file");
    EXPECT_EQ(out[1], a.path("NOTES.JWC") + ": refused: not a JW_CAD drawing (it does not begin with jw_cad)");
    EXPECT_TRUE(out[2].starts_with(a.path("PLAN.JWC") + ": 40 lines, 20 circles: ")) << out[2];
    const auto err = lines_of(run.err);
    ASSERT_EQ(err.size(), 3u) << run.err;
    EXPECT_EQ(err[0], "jwcolor: " + a.path("missing.jwc") + ": no such file or directory");
    EXPECT_EQ(err[1], "jwcolor: " + a.path("dir") + ": is a directory (use -r for the drawings below it)");
    EXPECT_EQ(err[2], "jwcolor: " + a.path("LOCKED.JWC") + ": permission denied (error 75)");
    for (const char* name : {"OLD.JWC", "NOTES.JWC", "LOCKED.JWC", "dir/X.JWC"}) EXPECT_TRUE(a.scratch.exists(name));
    EXPECT_EQ(a.scratch.read("OLD.JWC"), a.old);
    EXPECT_EQ(a.scratch.read("NOTES.JWC"), "not a drawing,0\r\n");
    EXPECT_EQ(a.scratch.read("LOCKED.JWC"), a.plan);
    EXPECT_EQ(a.scratch.read("dir/X.JWC"), a.plan);
    EXPECT_EQ(a.scratch.read("PLAN.JWC"), converted(a.plan, one_to_three));

    // The same in Japanese, and with -q only the refusals remain, on
    // standard error with the failures; a refusal alone is status 1.
    const CliRun quiet = run_cli({"-q", "-m", "1:2", a.path("OLD.JWC"), a.path("PLAN.JWC")}, Language::japanese);
    EXPECT_EQ(quiet.status, status_refused);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "jwcolor: " + a.path("OLD.JWC") + ": 変換しません: ヘッダーの数がファイルに収まりません\n");
}

// A file that does not begin with a drawing's tag is no drawing, however
// short or long it is; one that does, cut short, is a header that cannot
// be read.
TEST(CommandLineOptions, AFileWithoutTheTagIsNoDrawingWhateverItsLength) {
    Scratch s;
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
    const std::string not_a_drawing = "refused: not a JW_CAD drawing (it does not begin with jw_cad)";
    const std::pair<std::string, std::string> cases[] = {
        {"", not_a_drawing},
        {"P", not_a_drawing},
        {png, not_a_drawing},
        {png + std::string(300, '\0'), not_a_drawing},
        {png + std::string(25000, '\x11'), not_a_drawing},
        {std::string(25000, ' '), not_a_drawing},
        {"jw_cad", "refused: not a JW_CAD drawing (its header cannot be read: the file ends too early (error 62))"},
        {"  \"jw_cad", "refused: not a JW_CAD drawing (its header cannot be read: the file ends too early (error 62))"},
    };
    for (const auto& [bytes, reason] : cases) {
        SCOPED_TRACE(bytes.size());
        s.write("X.jwc", bytes);
        const CliRun run = run_cli({"-m", "1:3", s.path("X.jwc")});
        EXPECT_EQ(run.status, status_refused) << run.err;
        EXPECT_EQ(run.out, s.path("X.jwc") + ": " + reason + "\n");
        EXPECT_EQ(s.read("X.jwc"), bytes);
    }
}

TEST(CommandLineOptions, ArgumentsThatNameNoDrawingFail) {
    Scratch s;
    s.write("A.jwc", "jw_cad\r\n");
    s.write("notes/readme.txt", "jw_cad notes");
    ::mkdir(s.path("empty").c_str(), 0755);
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        // The system's words, begun in lower case as the program's own.
        {{"-m", "1:3", s.path("A.jwc/")}, s.path("A.jwc/") + ": not a directory"},
        // A directory with nothing to do is no success: a script may have
        // named the wrong one.
        {{"-r", "-m", "1:3", s.path("empty")}, s.path("empty") + ": no .jwc or .jww drawings found"},
        {{"-r", "--stats", s.path("notes")}, s.path("notes") + ": no .jwc or .jww drawings found"},
        {{"-r", "--rollback", s.path("empty")}, s.path("empty") + ": no .jwc or .jww drawings found"},
    };
    for (const auto& [arguments, message] : cases) {
        const CliRun run = run_cli(arguments);
        EXPECT_EQ(run.status, status_failed);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(lines_of(run.err).at(0), "jwcolor: " + message);
    }
    EXPECT_EQ(run_cli({"-r", "-m", "1:3", s.path("empty")}, Language::japanese).err,
              "jwcolor: " + s.path("empty") + ": ディレクトリの下に .jwc・.jww の図面がありません\n");
}

TEST(CommandLineOptions, BackupKeepsTheOriginalAndIsNeverOverwritten) {
    Archive a;
    const CliRun first = run_cli({"--backup", "-m", "1:3", a.path("PLAN.JWC")});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(a.scratch.read("PLAN.JWC.bak"), a.plan);
    EXPECT_EQ(a.scratch.read("PLAN.JWC"), converted(a.plan, one_to_three));

    const std::string once = a.scratch.read("PLAN.JWC");
    const CliRun second = run_cli({"--backup", "-m", "3:5", a.path("PLAN.JWC")});
    EXPECT_EQ(second.status, status_failed);
    EXPECT_EQ(second.err, "jwcolor: " + a.path("PLAN.JWC") + ": backup " + a.path("PLAN.JWC.bak") +
                              " already exists, not converted\n");
    EXPECT_EQ(a.scratch.read("PLAN.JWC"), once);
    EXPECT_EQ(a.scratch.read("PLAN.JWC.bak"), a.plan);

    const CliRun suffixed = run_cli({"--suffix=.orig", "-m", "3:5", a.path("PLAN.JWC")});
    EXPECT_EQ(suffixed.status, 0) << suffixed.err;
    EXPECT_EQ(a.scratch.read("PLAN.JWC.orig"), once);
}

// A file system that fills up under the journal: the journal that cannot be
// written whole goes, the drawing is untouched and reported with the true
// error (61), and nothing refuses it afterwards.
TEST(CommandLineJournal, AFullFileSystemLeavesNothingHalfMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    Scratch scratch;
    const std::string top = scratch.path("small");
    std::filesystem::create_directory(top);
    if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{top};
    const std::string drawing = generated({"--lines", "20000", "--arcs", "10000", "--seed", "9"});
    const std::string path = top + "/P.JWC";
    { std::ofstream(path, std::ios::binary) << drawing; }
    // Fill what is left but a few kilobytes: room for the journal's first
    // blocks, not for all of it.
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(top.c_str(), &fs), 0);
    const auto left = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
    { std::ofstream(top + "/fill", std::ios::binary) << std::string(static_cast<std::size_t>(std::max(0LL, left - 8192)), 'x'); }
    const CliRun run = run_cli({"-m", "1:3,2:4", path});
    EXPECT_EQ(run.status, status_failed);
    EXPECT_TRUE(holds(run.err, "(error 61)")) << run.err;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == drawing);
    EXPECT_FALSE(has_journal(path));
    EXPECT_FALSE(std::filesystem::exists(top + "/.jwcolor-journal"));
    std::filesystem::remove(top + "/fill");
    const CliRun again = run_cli({"-m", "1:3,2:4", path});
    EXPECT_EQ(again.status, 0) << again.err;
}

// A backup keeps the original's mode and times, exists only for a drawing
// that is converted (none for one another run holds), and is named only
// whole: no temporary is left beside it.
TEST(CommandLineOptions, BackupKeepsModeAndDateAndExistsOnlyForAConvertedDrawing) {
    Archive a;
    const std::string path = a.path("PLAN.JWC");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const struct timespec old[2] = {{888710400, 0}, {888710400, 0}};   // 1998-03-01
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    const int holder = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    const CliRun held = run_cli({"--backup", "-m", "1:3", path});
    ::close(holder);
    EXPECT_EQ(held.status, status_failed);
    EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
    const CliRun done = run_cli({"--backup", "-m", "1:3", path});
    EXPECT_EQ(done.status, 0) << done.err;
    struct stat st {};
    ASSERT_EQ(::stat((path + ".bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 888710400);
    EXPECT_EQ(a.scratch.read("PLAN.JWC.bak"), a.plan);
    for (const auto& entry : std::filesystem::directory_iterator(a.path("")))
        EXPECT_FALSE(entry.path().filename().string().find("jwcolor") != std::string::npos) << entry.path();
}

// Every file below a directory with its bytes, to see that a run left all
// as it was.
std::map<std::string, std::string> tree_of(const std::string& top) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
        if (entry.is_regular_file()) files[entry.path().string()] = testing::read_bytes(entry.path().string());
    return files;
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A directory that takes no new file: immutable as root (whom permission
// bits do not stop), without write permission otherwise.
struct ClosedDirectory {
    explicit ClosedDirectory(std::string directory) : path(std::move(directory)) {
        active = ::geteuid() == 0 ? testing::set_immutable(path, true) : ::chmod(path.c_str(), 0555) == 0;
    }
    ~ClosedDirectory() {
        if (!active) return;
        if (::geteuid() == 0) testing::set_immutable(path, false);
        else ::chmod(path.c_str(), 0755);
    }
    std::string path;
    bool active = false;
};

// A dry run predicts the real run on the same tree: the same statuses, the
// same lines but the verb, the same messages, and nothing written.
TEST(CommandLineOptions, ADryRunPredictsTheRealRun) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> files;
        // Makes the case's state; what it returns holds it until both runs are done.
        std::function<std::shared_ptr<void>(Archive&, std::string& skip)> make;
        int status;
    };
    const auto nothing = [](Archive&, std::string&) { return std::shared_ptr<void>(); };
    const Case cases[] = {
        {"a drawing to convert", {}, {"PLAN.JWC"}, nothing, 0},
        {"with a numbered backup beside an old simple one", {"--backup=numbered"}, {"PLAN.JWC"},
         [](Archive& a, std::string&) {
             a.scratch.write("PLAN.JWC.bak", "older");
             return std::shared_ptr<void>();
         },
         0},
        {"a drawing that may not be written", {}, {"PLAN.JWC"},
         [](Archive& a, std::string& skip) {
             auto refused = std::make_shared<WriteRefused>(a.path("PLAN.JWC"));
             if (!refused->active) skip = "cannot make a file read-only here";
             return std::shared_ptr<void>(refused);
         },
         status_failed},
        {"a backup that exists", {"--backup"}, {"PLAN.JWC"},
         [](Archive& a, std::string&) {
             a.scratch.write("PLAN.JWC.bak", "older");
             return std::shared_ptr<void>();
         },
         status_failed},
        {"a folder that takes no backup", {"--backup=simple"}, {"dir/PLAN.JWC"},
         [](Archive& a, std::string& skip) {
             a.scratch.write("dir/PLAN.JWC", a.plan);
             auto closed = std::make_shared<ClosedDirectory>(a.path("dir"));
             if (!closed->active) skip = "cannot close a directory to new files here";
             return std::shared_ptr<void>(closed);
         },
         status_failed},
        {"a folder that takes no journal", {}, {"dir/PLAN.JWC"},
         [](Archive& a, std::string& skip) {
             a.scratch.write("dir/PLAN.JWC", a.plan);
             auto closed = std::make_shared<ClosedDirectory>(a.path("dir"));
             if (!closed->active) skip = "cannot close a directory to new files here";
             return std::shared_ptr<void>(closed);
         },
         0},
        {"a drawing another process holds", {}, {"PLAN.JWC"},
         [](Archive& a, std::string&) {
             auto fd = std::shared_ptr<int>(new int(::open(a.path("PLAN.JWC").c_str(), O_RDONLY)), [](int* f) {
                 ::close(*f);
                 delete f;
             });
             ::flock(*fd, LOCK_EX);
             return std::shared_ptr<void>(fd);
         },
         status_failed},
        {"an interrupted conversion's journal", {}, {"PLAN.JWC"},
         [](Archive& a, std::string&) {
             testing::write_bytes(journal_beside(std::filesystem::canonical(a.path("PLAN.JWC")).string()),
                                  "left by a killed pass");
             return std::shared_ptr<void>();
         },
         status_failed},
        {"files that are no drawings, or misfits", {}, {"OLD.JWC", "NOTES.JWC", "PLAN.JWC"},
         [](Archive& a, std::string&) {
             a.scratch.write("OLD.JWC", a.old);
             a.scratch.write("NOTES.JWC", std::string(25000, '\x89'));
             return std::shared_ptr<void>();
         },
         status_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Archive a;
        std::string skip;
        const std::shared_ptr<void> state = c.make(a, skip);
        if (!skip.empty()) {
            std::cout << "[ SKIPPED  ] " << c.what << ": " << skip << "\n";
            continue;
        }
        std::vector<std::string> arguments = c.options;
        for (const char* more : {"-m", "1:3"}) arguments.push_back(more);
        for (const std::string& file : c.files) arguments.push_back(a.path(file));
        std::vector<std::string> dry_arguments = arguments;
        dry_arguments.insert(dry_arguments.begin(), "-n");
        const auto before = tree_of(a.path(""));
        const CliRun dry = run_cli(dry_arguments);
        EXPECT_EQ(tree_of(a.path("")), before) << "the dry run wrote";
        const CliRun real = run_cli(arguments);
        EXPECT_EQ(dry.status, c.status) << dry.err;
        EXPECT_EQ(real.status, c.status) << real.err;
        EXPECT_EQ(replaced_all(dry.out, " would be converted (", " converted ("), real.out);
        EXPECT_EQ(replaced_all(replaced_all(dry.err, "would be converted without", "converted without"), "would leave",
                               "would have left"),
                  real.err);
        if (c.status == 0) {
            EXPECT_NE(tree_of(a.path("")), before) << "the real run converted nothing";
        }
    }
}

// Backups as cp makes them, on the real files: numbered ones count up and
// keep every earlier state; existing goes numbered once a numbered backup is
// there; each keeps the original's date, and --keep-date keeps the
// converted drawing's own.
TEST(CommandLineOptions, NumberedBackupsKeepEveryStateAndKeepDateKeepsTheDrawingsTime) {
    Archive a;
    const std::string path = a.path("PLAN.JWC");
    const struct timespec old[2] = {{891388800, 0}, {891388800, 0}};   // 1998-04-01
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    struct Step {
        std::vector<std::string> options;
        const char* map;
        const char* backup;          // the backup this step makes
        bool keeps_date;
    };
    const Step steps[] = {
        {{"--backup=numbered", "--keep-date"}, "1:3", ".~1~", true},
        {{"--backup=t", "--keep-date"}, "3:5", ".~2~", true},
        {{"--backup"}, "5:6", ".~3~", false},   // existing: numbered ones exist
    };
    std::vector<std::string> states = {a.plan};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.backup);
        std::vector<std::string> arguments = step.options;
        for (const char* more : {"-m", step.map}) arguments.push_back(more);
        arguments.push_back(path);
        const CliRun run = run_cli(arguments);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(a.scratch.read(std::string("PLAN.JWC") + step.backup), states.back());
        struct stat st {};
        ASSERT_EQ(::stat((path + step.backup).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 891388800);   // the date of the state it keeps
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        if (step.keeps_date) EXPECT_EQ(st.st_mtim.tv_sec, 891388800);
        else EXPECT_GT(st.st_mtim.tv_sec, 891388800);
        states.push_back(a.scratch.read("PLAN.JWC"));
        EXPECT_NE(states.back(), states[states.size() - 2]);
    }
    EXPECT_FALSE(a.scratch.exists("PLAN.JWC.bak"));
    // The earlier states are all there, each once.
    for (std::size_t n = 1; n <= 3; ++n) EXPECT_EQ(a.scratch.read("PLAN.JWC.~" + std::to_string(n) + "~"), states[n - 1]);
    // Numbered backups another program made since are passed over, and
    // each run looks at the folder afresh.
    a.scratch.write("PLAN.JWC.~9~", "made by hand");
    ASSERT_EQ(run_cli({"--backup=numbered", "-m", "2:5", path}).status, 0);
    EXPECT_EQ(a.scratch.read("PLAN.JWC.~10~"), states.back());
    states.push_back(a.scratch.read("PLAN.JWC"));
    // A simple backup is never replaced, whatever the suffix's source.
    EXPECT_EQ(run_cli({"--backup=simple", "-m", "6:1", path}).status, 0);
    EXPECT_EQ(a.scratch.read("PLAN.JWC.bak"), states.back());
    const CliRun again = run_cli({"--backup=never", "-m", "1:2", path});
    EXPECT_EQ(again.status, status_failed);
    EXPECT_TRUE(holds(again.err, "already exists, not converted")) << again.err;
}

// The exit status tells refusals (1) from failures (3) in every mode.
TEST(CommandLineOptions, ExitStatusesTellRefusalsFromFailuresInEveryMode) {
    Archive a;
    a.scratch.write("OLD.JWC", a.old);
    a.scratch.write("NOTES.JWC", "not a drawing");
    Scratch pictures;
    const std::vector<std::vector<std::string>> modes = {
        {"-m", "1:3"}, {"-n", "-m", "1:3"}, {"--stats"}, {"--svg", pictures.dir}, {"--resume"}, {"--rollback"},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.front());
        const bool journal = mode.front() == "--resume" || mode.front() == "--rollback";
        const auto run = [&](std::vector<std::string> files) {
            std::vector<std::string> arguments = mode;
            for (const std::string& file : files) arguments.push_back(a.path(file));
            return run_cli(arguments).status;
        };
        // --resume and --rollback refuse nothing: a drawing without a
        // journal needs nothing.
        EXPECT_EQ(run({"OLD.JWC", "NOTES.JWC"}), journal ? 0 : status_refused);
        EXPECT_EQ(run({"OLD.JWC", "missing.jwc"}), status_failed);
        EXPECT_EQ(run({"PLAN.JWC"}), 0);
    }
}

// The summary: on standard error where asked (and with --stats), one more
// JSON object with --json --summary, and none otherwise.
TEST(CommandLineOptions, TheSummaryCountsTheRun) {
    Archive a;
    a.scratch.write("OLD.JWC", a.old);
    const std::vector<std::string> files = {a.path("PLAN.JWC"), a.path("OLD.JWC"), a.path("missing.jwc")};
    const auto with = [&](std::vector<std::string> options) {
        for (const std::string& file : files) options.push_back(file);
        return options;
    };
    const CliRun plain = run_cli(with({"-m", "1:3"}));
    EXPECT_EQ(plain.err, "jwcolor: " + a.path("missing.jwc") + ": no such file or directory\n");   // not asked
    a.scratch.write("PLAN.JWC", a.plan);

    const CliRun dry = run_cli(with({"--summary", "-n", "-m", "1:3"}));
    const auto lines = lines_of(dry.err);
    ASSERT_EQ(lines.size(), 3u) << dry.err;
    EXPECT_TRUE(lines[1].starts_with("jwcolor: 1 would be converted, 0 unchanged, 1 refused, 1 failed (3 drawings, " +
                                     std::to_string(a.plan.size() + a.old.size()) + " bytes, "))
        << lines[1];
    const CliRun real = run_cli(with({"--summary", "-m", "1:3"}));
    const auto converted_lines = lines_of(real.err);
    ASSERT_EQ(converted_lines.size(), 3u) << real.err;
    EXPECT_TRUE(converted_lines[1].starts_with("jwcolor: 1 converted, 0 unchanged, 1 refused, 1 failed")) << real.err;
    const auto report = lines_of(real.out);
    ASSERT_FALSE(report.empty());
    const std::string changed = report[0].substr(report[0].find("(1→3: ") + std::string("(1→3: ").size());
    EXPECT_EQ(converted_lines[2], "jwcolor: records changed: 1→3: " + changed.substr(0, changed.find(')')));

    const CliRun json = run_cli(with({"--json", "--summary", "-m", "3:1"}));
    const auto objects = lines_of(json.out);
    ASSERT_EQ(objects.size(), 4u) << json.out;
    const auto summary = nlohmann::json::parse(objects.back());
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["converted"], 1);
    EXPECT_EQ(summary["refused"], 1);
    EXPECT_EQ(summary["failed"], 1);
    EXPECT_EQ(summary["changes"][0]["from"], 3);
    EXPECT_EQ(summary["changes"][0]["to"], 1);
    EXPECT_EQ(json.err, "jwcolor: " + a.path("missing.jwc") + ": no such file or directory\n");
    // --json --stats keeps one object per drawing; the summary is on
    // standard error.
    const CliRun stats = run_cli(with({"--json", "--stats"}));
    for (const std::string& line : lines_of(stats.out)) EXPECT_TRUE(holds(line, "\"file\":")) << line;
    EXPECT_TRUE(holds(stats.err, "jwcolor: 1 counted, 1 refused, 1 failed")) << stats.err;
    // A .jww drawing's colours count too, beyond 1 to 6.
    ASSERT_EQ(testing::run_tool(tools_dir(), "make_jww", {"--lines", "30", "--arcs", "10", "-o", a.path("P.jww")}), 0);
    const CliRun jww = run_cli({"--json", "--summary", "-n", "-m", "1:7", a.path("P.jww")});
    const auto jww_summary = nlohmann::json::parse(lines_of(jww.out).back());
    ASSERT_EQ(jww_summary["changes"].size(), 1u) << jww.out;
    EXPECT_EQ(jww_summary["changes"][0]["from"], 1);
    EXPECT_EQ(jww_summary["changes"][0]["to"], 7);
    EXPECT_EQ(jww_summary["would_convert"], 1);
    // Japanese under a ja locale.
    const CliRun ja = run_cli(with({"--summary", "-m", "1:3"}), Language::japanese);
    EXPECT_TRUE(holds(ja.err, "jwcolor: 変換 1、変更なし 0、変換しない 1、失敗 1（図面 3、")) << ja.err;
    EXPECT_TRUE(holds(ja.err, "jwcolor: 変えたレコード: 1→3: ")) << ja.err;
}

TEST(CommandLineOptions, JsonLinesParseBack) {
    Archive a;
    a.scratch.write("OLD.JWC", a.old);
    // path("") gives the directory with a slash at its end. The names expected below have a single
    // slash there, so the walk must not add a second one.
    const CliRun run = run_cli({"--json", "-r", "-m", "1:3", a.path("")});
    // A refused drawing makes a converting run fail with 1, although the other drawings were
    // converted; a dry run over the same refusal ends with 0.
    EXPECT_EQ(run.status, 1);
    std::vector<nlohmann::json> objects;
    for (const auto& line : lines_of(run.out)) objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 3u);
    // Sorted: OLD.JWC, PLAN.JWC, then the folder.
    EXPECT_EQ(objects[0]["file"], a.path("OLD.JWC"));
    EXPECT_EQ(objects[0]["status"], "refused");
    EXPECT_EQ(objects[0]["reason"], "the header's counts do not fit the file");
    EXPECT_EQ(objects[0]["variant"], "plain");
    EXPECT_EQ(objects[1]["file"], a.path("PLAN.JWC"));
    EXPECT_EQ(objects[1]["status"], "converted");
    EXPECT_EQ(objects[1]["variant"], ".");
    EXPECT_EQ(objects[1]["lines"], 40);
    EXPECT_EQ(objects[1]["circles"], 20);
    ASSERT_EQ(objects[1]["changes"].size(), 1u);
    EXPECT_EQ(objects[1]["changes"][0]["from"], 1);
    EXPECT_EQ(objects[1]["changes"][0]["to"], 3);
    const auto records = testing::parse_drawing(as_bytes(a.plan));
    long long ones = 0;
    // Each comparison adds 1 or 0, so lines and arcs together give the number of records of colour
    // 1, which is what the change 1 to 3 should report.
    for (const auto& r : records.lines) ones += r[17] == 1;
    for (const auto& r : records.arcs) ones += r[27] == 1;
    EXPECT_EQ(objects[1]["changes"][0]["count"], ones);
    EXPECT_EQ(objects[2]["file"], a.path("床 平面/立面 図.jwc"));
    EXPECT_EQ(objects[2]["variant"], "f");
}

// Names that hold what a terminal acts on (DEL, C1 controls, bidirectional
// and line-separator characters) come out of --json as \u escapes, never raw,
// and still parse back to the true name.
TEST(CommandLineOptions, JsonEscapesWhatATerminalActsOn) {
    Archive a;
    for (const std::string name : {"del\x7f.jwc", "csi\xc2\x9b.jwc", "rlo\xe2\x80\xae.jwc", "line\xe2\x80\xa8.jwc"}) {
        SCOPED_TRACE(name);
        a.scratch.write(name, a.plan);
        const CliRun run = run_cli({"--json", "-n", "-m", "1:3", a.path(name)});
        EXPECT_EQ(run.out.find(name), std::string::npos) << run.out;
        for (const char c : run.out) EXPECT_TRUE(static_cast<unsigned char>(c) < 0x7F && c != '\x7f') << run.out;
        EXPECT_EQ(nlohmann::json::parse(run.out)["file"], a.path(name));
    }
}

TEST(CommandLineOptions, ADrawingReachedTwiceIsConvertedOnce) {
    Archive a;
    ASSERT_EQ(::link(a.path("PLAN.JWC").c_str(), a.path("LINKED.JWC").c_str()), 0);
    // Names PLAN.JWC directly, through the folder and by its hard link. The swap makes a repeat
    // visible: converting twice would bring the original back, where a table like 1:3 would give
    // the same bytes after one pass or two. Two report lines remain, one for the plan and one for
    // the elevation.
    const CliRun run = run_cli({"-m", "1:2,2:1", "-r", a.path("PLAN.JWC"), a.path(""), a.path("LINKED.JWC")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_of(run.out).size(), 2u) << run.out;
    EXPECT_EQ(a.scratch.read("PLAN.JWC"), converted(a.plan, swap_one_two));
}

// One walk that reaches drawings by symbolic links before and after their
// own names, below and above them, from outside the walk and by a hard link:
// each drawing is converted once, and the stop counts each once.
TEST(CommandLineOptions, ADrawingReachedTwiceInOneWalkIsConvertedOnce) {
    Archive a;
    a.scratch.write("walk/B.JWC", a.plan);
    a.scratch.write("walk/sub/D.JWC", a.elevation);
    a.scratch.write("walk/G.JWC", a.elevation);
    const std::pair<const char*, const char*> links[] = {
        {"walk/A.JWC", "B.JWC"},     {"walk/C.JWC", "B.JWC"},        {"walk/E.jwc", "sub/D.JWC"},
        {"walk/sub/Z.JWC", "../B.JWC"}, {"walk/sub/A.JWC", "D.JWC"}, {"walk/X.JWC", "../PLAN.JWC"},
        {"walk/Y.JWC", "../PLAN.JWC"}, {"walk/sub/G.JWC", "../G.JWC"},
    };
    for (const auto& [link, target] : links) ASSERT_EQ(::symlink(target, a.path(link).c_str()), 0) << link;
    ASSERT_EQ(::link(a.path("walk/sub/D.JWC").c_str(), a.path("walk/sub/H.JWC").c_str()), 0);

    const CliRun stopped = run_cli({"-m", "1:2,2:1", "-r", a.path("walk")}, Language::english, SIGTERM);
    EXPECT_EQ(stopped.err, "jwcolor: stopped by SIGTERM after 0 of 4 drawings\n");
    // With --json the stop names each drawing it did not reach, once, by a
    // name of the walk, with the name's bytes beside it.
    const CliRun listed = run_cli({"--json", "-m", "1:2,2:1", "-r", a.path("walk")}, Language::english, SIGTERM);
    EXPECT_EQ(listed.status, 128 + SIGTERM);
    std::set<std::pair<dev_t, ino_t>> listed_drawings;
    for (const std::string& line : lines_of(listed.out)) {
        const auto object = nlohmann::json::parse(line);
        EXPECT_EQ(object["status"], "not-done") << line;
        const std::string name = object["file"];
        EXPECT_EQ(latin1_bytes(object["file_bytes"]), name) << line;
        struct stat st{};
        ASSERT_EQ(::stat(name.c_str(), &st), 0) << name;
        EXPECT_TRUE(listed_drawings.insert({st.st_dev, st.st_ino}).second) << "listed twice: " << line;
    }
    EXPECT_EQ(listed_drawings.size(), 4u) << listed.out;

    const CliRun run = run_cli({"-m", "1:2,2:1", "-r", a.path("walk")});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_of(run.out).size(), 4u) << run.out;
    EXPECT_EQ(a.scratch.read("walk/B.JWC"), converted(a.plan, swap_one_two));
    EXPECT_EQ(a.scratch.read("walk/G.JWC"), converted(a.elevation, swap_one_two));
    EXPECT_EQ(a.scratch.read("walk/sub/D.JWC"), converted(a.elevation, swap_one_two));
    EXPECT_EQ(a.scratch.read("PLAN.JWC"), converted(a.plan, swap_one_two));
}

// Many names in one directory, as a shell's pattern gives them, are found
// by one listing of it: each is taken, refused or passed over as when it is
// looked at by itself; a file reached again by another name, found by the
// listing one time and by a look the other, is passed over.
TEST(CommandLineOptions, ManyNamesInOneDirectoryAreTakenAsOneByOne) {
    Archive a;
    for (const char* name : {"A", "B", "C", "D", "E", "F"}) a.scratch.write(std::string("many/") + name + ".JWC", a.plan);
    a.scratch.write("OUT.JWC", a.plan);
    std::filesystem::create_directory(a.path("many/sub"));
    // Opening a FIFO for reading waits until something opens it for writing, so it has to be
    // recognised by its type; a walk that opened it would hang the test.
    ASSERT_EQ(::mkfifo(a.path("many/fifo.jwc").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("../OUT.JWC", a.path("many/link.jwc").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/null", a.path("many/dev.jwc").c_str()), 0);
    ASSERT_EQ(::link(a.path("many/A.JWC").c_str(), a.path("many/H.JWC").c_str()), 0);
    const struct {
        const char* name;
        std::optional<Failure> failure;   // none: taken
        bool passed_over = false;
    } cases[] = {
        {"many/A.JWC", {}},
        {"many/B.JWC", {}},
        {"many/sub", Failure::directory},
        {"many/C.JWC", {}},
        {"many/fifo.jwc", Failure::not_regular},
        {"many/link.jwc", {}},
        {"many/dev.jwc", Failure::not_regular},
        {"many/missing.jwc", Failure::missing},
        {"many/D.JWC", {}},
        {"many/A.JWC", {}, true},
        {"many/H.JWC", {}, true},
        {"many/E.JWC", {}},
        {"many/F.JWC", {}},
        {"many/../many/B.JWC", {}, true},
    };
    std::vector<std::string> arguments;
    for (const auto& c : cases) arguments.push_back(a.path(c.name));
    // Of the 14 names 3 are passed over, which leaves 11 items: 7 drawings and 4 failures, in the
    // order of the arguments.
    NamedWalk walk = start_walk(arguments, false, true);
    NamedItem item;
    for (const auto& c : cases) {
        // A name passed over produces no item at all, so next_named is not called for it; the next
        // call has to give the name after it.
        if (c.passed_over) continue;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(next_named(walk, item));
        if (c.failure) {
            ASSERT_TRUE(item.failed.has_value());
            EXPECT_EQ(item.failed->failure, *c.failure);
            EXPECT_EQ(item.failed->file, a.path(c.name));
        } else {
            // The same item is filled again on each call, so a failure left from the name before,
            // such as the folder ahead of C.JWC, has to be cleared.
            EXPECT_FALSE(item.failed.has_value());
            EXPECT_EQ(item.drawing, a.path(c.name));
        }
    }
    // Shows that the last argument, B.JWC by a roundabout path, added nothing.
    EXPECT_FALSE(next_named(walk, item));
}

TEST(CommandLineOptions, StopSignalEndsTheRunBeforeTheNextDrawing) {
    Archive a;
    const CliRun run = run_cli({"-m", "1:3", a.path("PLAN.JWC")}, Language::english, SIGTERM);
    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_EQ(run.err, "jwcolor: stopped by SIGTERM after 0 of 1 drawings\n");
    EXPECT_EQ(a.scratch.read("PLAN.JWC"), a.plan);
}

// ---- Names that a terminal would act on ---------------------------------------

TEST(CommandLineNames, ANameIsShownAsItIsOrQuotedWithEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plans/PLAN.JWC", "plans/PLAN.JWC"},
        {"床 平面/立面 図.jwc", "床 平面/立面 図.jwc"},
        {"back\\slash \"a\".jwc", "back\\slash \"a\".jwc"},
        {"", ""},
        {"esc\033[31mred", "\"esc\\033[31mred\""},
        {"new\nline\ttab\rcr", "\"new\\nline\\ttab\\rcr\""},
        {std::string("nul\0\x01\x7f", 6), "\"nul\\000\\001\\177\""},
        {"back\\slash\n", "\"back\\\\slash\\n\""},
        {"\"quoted\"", "\"\\\"quoted\\\"\""},
        // C1 controls and the characters that reorder or break a line.
        {"csi\xc2\x9b", "\"csi\\302\\233\""},
        {"rlo\xe2\x80\xae", "\"rlo\\342\\200\\256\""},
        {"lrm\xe2\x80\x8e", "\"lrm\\342\\200\\216\""},
        {"isolate\xe2\x81\xa6", "\"isolate\\342\\201\\246\""},
        {"line\xe2\x80\xa8", "\"line\\342\\200\\250\""},
        // Bytes that are neither UTF-8 nor Shift JIS: stray, cut short, a
        // surrogate.
        {"bad\xff", "\"bad\\377\""},
        {"cut\xe5", "\"cut\\345\""},
        {"half\xed\xa0\x80", "\"half\\355\\240\\200\""},
        // Bytes that are no UTF-8 but Shift JIS: decoded and marked.
        {"sjis\x95\xbd\x96\xca", "\"sjis平面\" (Shift JIS)"},
        {"kana\xc0\xaf", "\"kanaﾀｯ\" (Shift JIS)"},
        {"esc\x1b\x95\xbd", "\"esc\\033\\225\\275\""},   // a control in it: escapes
    };
    for (const auto& [name, shown] : cases) EXPECT_EQ(quoted_name(name), shown);
    // Under a locale that cannot show them, names are escaped: ASCII for
    // the C locale, and a character EUC-JP lacks under an EUC-JP one.
    set_shown_charset(TextCharset::ascii);
    EXPECT_EQ(quoted_name("図.jwc"), "\"\\345\\233\\263.jwc\"");
    EXPECT_EQ(quoted_name("sjis\x95\xbd"), "\"sjis\\225\\275\"");
    set_shown_charset(TextCharset::euc_jp);
    EXPECT_EQ(quoted_name("図.jwc"), "図.jwc");
    EXPECT_EQ(quoted_name("\xf0\x9f\x98\x80.jwc"), "\"\\360\\237\\230\\200.jwc\"");   // an emoji
    set_shown_charset(TextCharset::utf8);
}

TEST(CommandLineNames, TheProgressLineQuotesAndCutsTheName) {
    EXPECT_EQ(progress_text(1, 3, "plans/PLAN.JWC"), "1/3 plans/PLAN.JWC");
    EXPECT_EQ(progress_text(2, 3, "esc\033[2J.jwc"), "2/3 \"esc\\033[2J.jwc\"");
    // A long name keeps its end, never begun inside a character.
    const std::string deep = "plans/平面図面ファイル平面図面ファイル平面図面ファイル.jwc";
    const std::string cut = progress_text(5, 9, deep);
    EXPECT_TRUE(cut.starts_with("5/9 ...")) << cut;
    // "5/9 ..." is 7 characters long, so the rest is the kept end of the name, at most 53 bytes.
    EXPECT_TRUE(deep.ends_with(cut.substr(7))) << cut;
    EXPECT_LE(cut.size() - 7, 53u);
    EXPECT_TRUE(is_utf8(cut)) << cut;
    // The cut is made on the name itself, before quoting: its last 53 bytes are 48 x, the line end
    // and ".jwc". Quoting then makes the line end into two characters and adds the quotes, so the
    // shown part may be longer than 53.
    EXPECT_EQ(progress_text(5, 9, std::string(60, 'x') + "\n.jwc"), "5/9 ...\"" + std::string(48, 'x') + "\\n.jwc\"");
}

TEST(CommandLineNames, ControlBytesInNamesNeverReachTheTerminalAndJsonKeepsTheBytes) {
    Archive a;
    const std::string esc = "esc\033[31mred.jwc", newline = "new\nline.jwc", bad = "bad\xff.jwc";
    for (const std::string& name : {esc, newline, bad}) a.scratch.write(name, a.plan);
    const CliRun run = run_cli({"-n", "-m", "1:3", a.path(esc), a.path(newline), a.path(bad), a.path("gone\033[2J")});
    EXPECT_EQ(run.status, status_failed);
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_TRUE(lines[0].starts_with("\"" + a.path("esc\\033[31mred.jwc") + "\": 40 lines")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("\"" + a.path("new\\nline.jwc") + "\": 40 lines")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("\"" + a.path("bad\\377.jwc") + "\": 40 lines")) << lines[2];
    EXPECT_EQ(run.err, "jwcolor: \"" + a.path("gone\\033[2J") + "\": no such file or directory\n");
    for (const char c : run.out + run.err)
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)) << static_cast<int>(c);

    const CliRun json = run_cli({"--json", "-n", "-m", "1:3", a.path(esc), a.path(bad), a.path("床 平面/立面 図.jwc")});
    std::vector<nlohmann::json> objects;
    for (const auto& line : lines_of(json.out)) objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0]["file"], a.path(esc));
    EXPECT_FALSE(objects[0].contains("file_bytes"));
    EXPECT_EQ(objects[1]["file"], a.path("bad\xef\xbf\xbd.jwc"));   // U+FFFD
    EXPECT_EQ(latin1_bytes(objects[1]["file_bytes"]), a.path(bad));
    EXPECT_EQ(objects[2]["file"], a.path("床 平面/立面 図.jwc"));
    EXPECT_FALSE(objects[2].contains("file_bytes"));
    // The journal options' objects too.
    const CliRun resume = run_cli({"--resume", "--json", a.path(bad)});
    EXPECT_EQ(resume.status, 0) << resume.err;
    EXPECT_EQ(latin1_bytes(nlohmann::json::parse(resume.out)["file_bytes"]), a.path(bad));
}

// ---- The manual page -----------------------------------------------------------

// What a shell command writes on its standard output.
std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A shell that cannot be started gives an empty text, as does a command that prints nothing,
    // and the exit status is not passed on. Callers have to look for text that must be there.
    if (pipe == nullptr) return out;
    char block[4096];
    for (std::size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, got);
    ::pclose(pipe);
    return out;
}

// The text with each run of blanks and line ends as one blank.
std::string words_of(const std::string& text) {
    std::string words;
    for (const char c : text) {
        const bool blank = c == ' ' || c == '\n';
        // A blank is added only after a word, so "a  \n b" becomes "a b" and blanks at the start
        // vanish. This lets a sentence be found wherever the formatter broke its lines.
        if (!blank || (!words.empty() && words.back() != ' ')) words += blank ? ' ' : c;
    }
    return words;
}

// As man formats it: under LANG=C for an ASCII terminal, under a UTF-8
// locale for a UTF-8 one.
TEST(CommandLineManual, ReadsWithoutWarningsInAsciiAndShowsTheJapaneseInUtf8) {
    if (std::system("command -v groff >/dev/null && command -v preconv >/dev/null") != 0)
        GTEST_SKIP() << "groff is not installed";
    const std::string format = "preconv -e UTF-8 '" + std::string(JWCOLOR_SOURCE_DIR) + "/jwcolor.1' | groff -man -ww ";
    const std::string ascii = shell_output(format + "-Tascii -P-cbou 2>&1");
    EXPECT_FALSE(holds(ascii, "warning:")) << ascii.substr(0, 400);
    // The English stands alone, with no fragment of the Japanese.
    EXPECT_TRUE(holds(words_of(ascii), "refused with the message \"this is not CAD data\" and the question comes again."))
        << ascii;
    const std::string utf8 = shell_output(format + "-Tutf8 -P-cbou 2>&1");
    EXPECT_FALSE(holds(utf8, "warning:")) << utf8.substr(0, 400);
    for (const char* japanese : {"ＣＡＤのデータではありません", "【１】環境設定  【２】色変換設定  【３】確定", "完了しました",
                                 "plans/OLD.JWC: 変換しません: ヘッダーの数がファイルに収まりません", "メモリが足りません(ERR=7)"})
        EXPECT_TRUE(holds(utf8, japanese)) << japanese;
}

// The Japanese page, as man formats it under a Japanese UTF-8 locale: no
// warning, and every long option of the help described.
TEST(CommandLineManual, TheJapanesePageReadsWithoutWarningsAndNamesEveryOption) {
    if (std::system("command -v groff >/dev/null && command -v preconv >/dev/null") != 0)
        GTEST_SKIP() << "groff is not installed";
    const std::string utf8 = shell_output("preconv -e UTF-8 '" + std::string(JWCOLOR_SOURCE_DIR) +
                                          "/man/ja/jwcolor.1' | groff -man -ww -Tutf8 -P-cbou 2>&1");
    EXPECT_FALSE(holds(utf8, "warning:")) << utf8.substr(0, 400);
    for (const char* japanese : {"名前", "終了ステータス", "前回の変換が中断されています", "上書きが既定"})
        EXPECT_TRUE(holds(utf8, japanese)) << japanese;
    const std::string help = help_text(Language::english);
    std::set<std::string> options;
    for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        std::size_t end = at + 2;
        while (end < help.size() && (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-')) ++end;
        if (end > at + 2) options.insert(help.substr(at, end - at));
    }
    ASSERT_GE(options.size(), 15u);
    for (const std::string& option : options) EXPECT_TRUE(holds(utf8, option)) << option;
}

// ---- Through the built binary -------------------------------------------------

struct BinaryRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the binary in `directory` (the current directory when empty), with
// its report captured in the scratch directory.
BinaryRun run_binary(const Scratch& scratch, const std::vector<std::string>& arguments,
                     const std::string& directory = "", const std::string& input = "/dev/null") {
    const std::string out_path = scratch.path("stdout.txt"), err_path = scratch.path("stderr.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    std::vector<std::string> all{JWCOLOR_BINARY};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string lang = "LANG=C";
    char* env[] = {lang.data(), nullptr};
    BinaryRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = scratch.read("stdout.txt");
    run.err = scratch.read("stderr.txt");
    return run;
}

// --files0-from: names ended by NULs, with blanks and line ends in them,
// from a file or standard input; an empty name fails and the rest is done;
// a run can go on from what the JSON of an earlier one names.
TEST(CommandLineBinary, NamesFromANulSeparatedList) {
    Scratch output;
    Archive a;
    for (const char* name : {"a b.jwc", "new\nline.jwc", "tab\tand \"quote\".JWC"}) a.scratch.write(name, a.plan);
    a.scratch.write("NOTES.JWC", "not a drawing");
    const std::string list = a.path("a b.jwc") + '\0' + a.path("new\nline.jwc") + '\0' + '\0' +
                             a.path("tab\tand \"quote\".JWC") + '\0' + a.path("NOTES.JWC");   // the last unended
    a.scratch.write("list", list);
    const std::string stdin_list = a.path("PLAN.JWC") + '\0';
    a.scratch.write("stdin-list", stdin_list);

    // A dry run first; the names it would convert, from its JSON, are the
    // list of the real run.
    const CliRun dry = run_cli({"-n", "--json", "-m", "1:3", "--files0-from=" + a.path("list")});
    EXPECT_EQ(dry.status, status_failed);   // the empty name
    EXPECT_EQ(dry.err, "jwcolor: " + a.path("list") + ":3: invalid zero-length file name\n");
    std::string rest;
    for (const std::string& line : lines_of(dry.out)) {
        const auto object = nlohmann::json::parse(line);
        if (object["status"] == "would-convert") rest += object["file"].get<std::string>() + '\0';
    }
    a.scratch.write("rest", rest);
    const CliRun real = run_cli({"-m", "1:3", "--files0-from", a.path("rest")});
    EXPECT_EQ(real.status, 0) << real.err;
    for (const char* name : {"a b.jwc", "new\nline.jwc", "tab\tand \"quote\".JWC"})
        EXPECT_EQ(a.scratch.read(name), converted(a.plan, one_to_three)) << name;
    EXPECT_EQ(lines_of(real.out).size(), 3u) << real.out;

    // Standard input, through the built program.
    const BinaryRun piped = run_binary(output, {"-m", "1:3", "--files0-from=-"}, "", a.path("stdin-list"));
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(a.scratch.read("PLAN.JWC"), converted(a.plan, one_to_three));
    // An empty list names nothing to do; a list that cannot be read fails.
    a.scratch.write("empty", "");
    EXPECT_EQ(run_cli({"-m", "1:3", "--files0-from", a.path("empty")}).status, 0);
    const CliRun missing = run_cli({"-m", "1:3", "--files0-from", a.path("nowhere")});
    EXPECT_EQ(missing.status, status_failed);
    EXPECT_EQ(missing.err, "jwcolor: " + a.path("nowhere") + ": cannot read the list of names: No such file or directory\n");
}

// The built program under a locale.
BinaryRun run_binary_in_locale(const Scratch& scratch, const std::string& lang, const std::vector<std::string>& arguments) {
    std::string command = "cd '" + scratch.dir + "' && env LC_ALL= LC_CTYPE= LC_MESSAGES= LANG=" + lang + " '" +
                          JWCOLOR_BINARY + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    command += " > stdout.txt 2> stderr.txt";
    BinaryRun run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = scratch.read("stdout.txt");
    run.err = scratch.read("stderr.txt");
    return run;
}

// Reports in the locale's character set: each Japanese locale gets its own
// bytes, LANG=C nothing but ASCII (names as escapes); a name in Shift JIS
// is shown decoded and marked where the locale can show it; --json stays
// UTF-8.
TEST(CommandLineBinary, ReportsAndNamesInTheLocalesCharacterSet) {
    Scratch s;
    const std::string plan = generated({"--seed", "4"});
    const std::string sjis_name = "\x95\xbd\x96\xca.jwc";   // 平面.jwc in Shift JIS
    s.write(sjis_name, plan);
    s.write("図面.jwc", plan);
    // A table: the locale, iconv's name of its character set, and the lines
    // expected, in UTF-8 before they are put in that character set.
    const struct {
        const char* lang;
        const char* charset;
        std::string sjis_line, utf8_line;
    } cases[] = {
        {"C", "ASCII", "\"\\225\\275\\226\\312.jwc\": 40 lines, 20 circles: ", "\"\\345\\233\\263\\351\\235\\242.jwc\": 40 lines, 20 circles: "},
        {"C.UTF-8", "UTF-8", "\"平面.jwc\" (Shift JIS): 40 lines, 20 circles: ", "図面.jwc: 40 lines, 20 circles: "},
        {"ja_JP.UTF-8", "UTF-8", "\"平面.jwc\" (Shift JIS): 線 40、円 20: ", "図面.jwc: 線 40、円 20: "},
        {"ja_JP.eucJP", "EUC-JP", "\"平面.jwc\" (Shift JIS): 線 40、円 20: ", "図面.jwc: 線 40、円 20: "},
        {"ja_JP.SJIS", "CP932", "\"平面.jwc\" (Shift JIS): 線 40、円 20: ", "図面.jwc: 線 40、円 20: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        const BinaryRun run = run_binary_in_locale(s, c.lang, {"-n", "-m", "1:3", sjis_name, "図面.jwc"});
        EXPECT_EQ(run.status, 0) << run.err;
        s.write("expected.utf8", c.sjis_line + "\n" + c.utf8_line + "\n");
        ASSERT_EQ(std::system(("cd '" + s.dir + "' && iconv -f UTF-8 -t " + c.charset + " expected.utf8 > expected").c_str()), 0);
        const auto expected = lines_of(s.read("expected"));
        const auto got = lines_of(run.out);
        ASSERT_EQ(got.size(), 2u) << run.out;
        for (std::size_t k = 0; k < 2; ++k) EXPECT_TRUE(got[k].starts_with(expected[k])) << got[k];
        if (std::string(c.lang) == "C") {
            for (const char byte : run.out + run.err) EXPECT_LT(static_cast<unsigned char>(byte), 0x80u) << run.out;
            EXPECT_TRUE(holds(run.out, "(1->3: ")) << run.out;
        }
        // The JSON is UTF-8 in every locale.
        const BinaryRun json = run_binary_in_locale(s, c.lang, {"-n", "--json", "-m", "1:3", "図面.jwc"});
        EXPECT_EQ(nlohmann::json::parse(json.out)["file"], "図面.jwc");
    }
}

// Why the program cannot be run here as the ordinary user "nobody" (the test
// is not root, there is no such user or no runuser, or the build lies where
// that user cannot reach it); empty where it can.
std::string why_nobody_cannot_run() {
    if (::geteuid() != 0) return "needs root, to run the program as another user";
    if (std::system("id -u nobody >/dev/null 2>&1 && command -v runuser >/dev/null") != 0)
        return "no user nobody, or no runuser, here";
    if (std::system(("runuser -u nobody -- test -x '" + std::string(JWCOLOR_BINARY) + "'").c_str()) != 0)
        return "the user nobody cannot reach the built program here (the build lies in a private directory)";
    return "";
}

// The program run as "nobody" in `directory` under the C locale: its exit
// status (-1 where it did not exit) and its standard output and error.
std::pair<int, std::string> run_as_nobody_in(const std::string& directory, const std::vector<std::string>& arguments) {
    const std::string out_path = directory + "/../out-" + std::to_string(::getpid());
    std::string command = "cd '" + directory + "' && runuser -u nobody -- env LANG=C '" + JWCOLOR_BINARY + "'";
    for (const std::string& argument : arguments) command += " '" + argument + "'";
    command += " > '" + out_path + "' 2>&1";
    const int raw = std::system(command.c_str());
    std::string out = testing::read_bytes(out_path);
    std::filesystem::remove(out_path);
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
}

// As an ordinary user, for whom permission bits count: a dry run and the
// real run give the same statuses and lines (but the verb) for a drawing
// that may not be written, a folder that takes no backup and one that takes
// no journal. Run as "nobody" where that user exists and the test is root.
TEST(CommandLineBinary, AsAnOrdinaryUserTheDryRunPredictsTheRealRun) {
    if (const std::string why = why_nobody_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    Scratch s;
    const std::string plan = generated({"--seed", "4"});
    ASSERT_EQ(::chmod(s.dir.c_str(), 0755), 0);
    for (const char* name : {"rw/P.JWC", "ro/P.JWC", "closed/P.JWC", "closed-backup/P.JWC"}) s.write(name, plan);
    ASSERT_EQ(std::system(("chown -R nobody '" + s.dir + "'").c_str()), 0);
    ASSERT_EQ(::chmod(s.path("ro/P.JWC").c_str(), 0444), 0);
    ASSERT_EQ(::chmod(s.path("closed").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(s.path("closed-backup").c_str(), 0555), 0);
    const struct {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{"-m", "1:3", "rw/P.JWC"}, 0},
        {{"-m", "1:3", "ro/P.JWC"}, status_failed},
        {{"--backup", "-m", "1:3", "closed-backup/P.JWC"}, status_failed},
        {{"-m", "1:3", "closed/P.JWC"}, 0},   // converted without a journal, with a warning
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::vector<std::string> dry = c.arguments;
        dry.insert(dry.begin(), "-n");
        const auto before = tree_of(s.dir);
        const auto [dry_status, dry_out] = run_as_nobody_in(s.dir, dry);
        EXPECT_EQ(tree_of(s.dir), before) << "the dry run wrote";
        const auto [real_status, real_out] = run_as_nobody_in(s.dir, c.arguments);
        EXPECT_EQ(dry_status, c.status) << dry_out;
        EXPECT_EQ(real_status, c.status) << real_out;
        EXPECT_EQ(replaced_all(replaced_all(replaced_all(dry_out, " would be converted (", " converted ("),
                                            "would be converted without", "converted without"),
                               "would leave", "would have left"),
                  real_out);
    }
    EXPECT_EQ(s.read("ro/P.JWC"), plan);
    EXPECT_FALSE(s.exists("closed-backup/P.JWC.bak"));
    EXPECT_EQ(s.read("closed/P.JWC"), converted(plan, one_to_three));
    ::chmod(s.path("closed").c_str(), 0755);
    ::chmod(s.path("closed-backup").c_str(), 0755);
}

// As an ordinary user, --keep-date: the date of a drawing the user owns is
// kept; one of another user that the user may write is converted all the
// same, and its report says that its date could not be kept.
TEST(CommandLineBinary, AsAnOrdinaryUserKeepDateSaysWhereADateCouldNotBeKept) {
    if (const std::string why = why_nobody_cannot_run(); !why.empty()) GTEST_SKIP() << why;
    Scratch s;
    const std::string plan = generated({"--seed", "6"});
    ASSERT_EQ(::chmod(s.dir.c_str(), 0777), 0);
    const struct timespec old_date{891388800, 0};   // 1998-04-01
    const struct {
        const char* name;
        bool nobody_owns;
        bool json;
    } cases[] = {{"OWN.JWC", true, false}, {"OTHERS.JWC", false, false}, {"OTHERS2.JWC", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.write(c.name, plan);
        const std::string path = s.path(c.name);
        ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
        if (c.nobody_owns) {
            ASSERT_EQ(std::system(("chown nobody '" + path + "'").c_str()), 0);
        }
        const struct timespec times[2] = {old_date, old_date};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        std::vector<std::string> arguments{"--keep-date", "-m", "1:3", c.name};
        if (c.json) arguments.insert(arguments.begin(), "--json");
        const auto [status, out] = run_as_nobody_in(s.dir, arguments);
        EXPECT_EQ(status, 0) << out;
        EXPECT_EQ(s.read(c.name), converted(plan, one_to_three));
        // On a disk the conversion dates the drawing now, and another user's
        // drawing keeps that date; on tmpfs the stores through the mapping
        // leave its date as it was, so it is kept there all the same. The
        // warning says which.
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        const bool kept = st.st_mtim.tv_sec == old_date.tv_sec;
        EXPECT_TRUE(kept || !c.nobody_owns);
        EXPECT_EQ(out.find("warning: converted, but its date could not be kept") != std::string::npos, !kept) << out;
        if (c.json) {
            EXPECT_EQ(out.find("\"date_kept\":false") != std::string::npos, !kept) << out;
        }
    }
}

TEST(CommandLineBinary, TwoHundredDrawingsInNestedFolders) {
    testing::Watchdog watchdog(120);
    Scratch output;
    Scratch scratch;
    std::vector<std::string> kinds;
    for (const char* variant : {".", "f", "short"})
        for (int seed : {1, 2}) kinds.push_back(generated({"--variant", variant, "--seed", std::to_string(seed)}));
    // 200 drawings, 1 to 3 folders deep, extensions in every case; a file of
    // another name and a refused drawing among them.
    std::vector<std::string> names;
    const char* extensions[] = {".jwc", ".JWC", ".Jwc"};
    for (int i = 0; i < 200; ++i) {
        std::string folder = "site" + std::to_string(i % 5) + "/";
        if (i % 3 != 0) folder += "floor " + std::to_string(i % 4) + "/";
        if (i % 7 == 0) folder += "old/";
        names.push_back("archive/" + folder + "d" + std::to_string(1000 + i) + extensions[i % 3]);
        scratch.write(names.back(), kinds[static_cast<std::size_t>(i) % kinds.size()]);
    }
    scratch.write("archive/site0/notes.txt", "jw_cad notes");
    const std::string refused = test::build_short_drawing(short_drawing("99", "0", {1}, {}));
    scratch.write("archive/site1/broken.jwc", refused);
    std::sort(names.begin(), names.end());

    // A relative path, in a directory without COLOR.DAT: the report names
    // the drawings as reached from the argument.
    const BinaryRun run = run_binary(output, {"-r", "-m", "1:3", "archive"}, scratch.dir);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), 201u);
    std::size_t next = 0;
    for (const std::string& line : lines) {
        if (line.starts_with("archive/site1/broken.jwc")) {
            EXPECT_EQ(line, "archive/site1/broken.jwc: refused: the header's counts do not fit the file");
            continue;
        }
        ASSERT_LT(next, names.size());
        EXPECT_TRUE(line.starts_with(names[next] + ": 40 lines, 20 circles: ")) << line;
        EXPECT_TRUE(holds(line, " converted (1->3: ")) << line;   // LANG=C: ASCII alone
        ++next;
    }
    EXPECT_EQ(next, names.size());
    for (const std::string& name : names) {
        const std::string after = scratch.read(name);
        const auto index = static_cast<std::size_t>(std::stoi(name.substr(name.rfind("/d") + 2, 4)) - 1000);
        ASSERT_EQ(after, converted(kinds[index % kinds.size()], one_to_three)) << name;
    }
    EXPECT_EQ(scratch.read("archive/site0/notes.txt"), "jw_cad notes");
    EXPECT_EQ(scratch.read("archive/site1/broken.jwc"), refused);

    // A second run changes nothing and says so; without -r the folder fails.
    const BinaryRun again = run_binary(output, {"-q", "-r", "-m", "1:3", scratch.path("archive/site2")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
    const BinaryRun flat = run_binary(output, {"-m", "1:3", scratch.path("archive")});
    EXPECT_EQ(flat.status, status_failed);
    EXPECT_EQ(flat.err, "jwcolor: " + scratch.path("archive") + ": is a directory (use -r for the drawings below it)\n");
    const BinaryRun unknown = run_binary(output, {"--nope"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_TRUE(unknown.err.starts_with("jwcolor: unrecognized option '--nope'\nUsage: jwcolor")) << unknown.err;
}

// The built program started with standard output on a pipe of one page that
// the test reads (or not) as it likes, and standard error in a file, or on
// the same pipe when err_path is empty. Gives the pid and the pipe's read end.
std::pair<pid_t, int> spawn_on_small_pipe(std::vector<std::string> arguments, const std::string& err_path) {
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) return {0, -1};
    ::fcntl(out_pipe[1], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    if (err_path.empty())
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child must not keep the read end, or the pipe would have a reader of its own after the
    // test closes. The parent closes its write end below for the matching reason: while it stayed
    // open, reading would never come to an end.
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Passes on the test's own environment, unlike run_binary. A pid of 0 tells the caller that
    // nothing was started; otherwise the caller has to wait for the child and close the read end.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    return {pid, out_pipe[0]};
}

// A run on a small pipe that is not read until the signal has gone, so that
// the run cannot get far ahead of it however the processes are scheduled:
// its first report line (the run is under way), then the signal, then the
// rest of its report. What it wrote, and its wait status (-1 when it could
// not be started or waited for).
struct StoppedRun {
    std::string out;
    int status = -1;
};

StoppedRun stop_after_first_line(const std::vector<std::string>& arguments, const std::string& err_path,
                                 int signal_number) {
    StoppedRun run;
    const auto [pid, out_read] = spawn_on_small_pipe(arguments, err_path);
    if (pid == 0) return run;
    // Reads one byte at a time so that nothing beyond the first line end is taken out. What the
    // run can write before the signal is then held to the pipe's one page.
    char c;
    while (run.out.find('\n') == std::string::npos && ::read(out_read, &c, 1) == 1) run.out += c;
    ::kill(pid, signal_number);
    char block[4096];
    // Emptying the pipe comes before waitpid: a run blocked on a full pipe could not finish, and
    // waiting for it first would stall both sides. The loop ends when the child has gone and the
    // pipe is closed.
    for (ssize_t got; (got = ::read(out_read, block, sizeof block)) > 0;)
        run.out.append(block, static_cast<std::size_t>(got));
    ::close(out_read);
    if (waitpid(pid, &run.status, 0) != pid) run.status = -1;
    return run;
}

TEST(CommandLineBinary, SigtermFinishesTheDrawingInHandThenStops) {
    testing::Watchdog watchdog(60);
    Scratch scratch;
    const std::string drawing = generated({"--seed", "7"});
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        names.push_back("d" + std::to_string(1000 + i) + ".jwc");
        scratch.write("all/" + names.back(), drawing);
    }
    const StoppedRun run = stop_after_first_line({JWCOLOR_BINARY, "-r", "-m", "1:3", scratch.path("all")},
                                                 scratch.path("stderr.txt"), SIGTERM);
    ASSERT_NE(run.status, -1);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 128 + SIGTERM);

    // Each drawing finished has one report line, so the number of lines says how many were
    // converted. The names sort in the order they were made, so these have to be the first ones.
    const std::size_t done = lines_of(run.out).size();
    ASSERT_GE(done, 1u);
    // If the signal had come after the last drawing, the checks below would hold without any stop
    // having happened.
    ASSERT_LT(done, names.size()) << "the run ended before the signal came";
    EXPECT_EQ(scratch.read("stderr.txt"),
              "jwcolor: stopped by SIGTERM after " + std::to_string(done) + " of 300 drawings\n");
    const std::string after = converted(drawing, one_to_three);
    for (std::size_t i = 0; i < names.size(); ++i)
        ASSERT_EQ(scratch.read("all/" + names[i]), i < done ? after : drawing) << names[i];
}

// A --json run stopped after its first report line names each drawing it
// did not reach, those of the folders it had not walked yet among them; the
// run continued from that list with --files0-from, as the manual shows,
// ends with every drawing converted exactly once (a second pass of
// 1:2,2:3 would turn the first's 2s into 3s), names with a blank and a
// newline, in UTF-8 and in Shift JIS included.
TEST(CommandLineBinary, AStoppedJsonRunIsContinuedFromItsLog) {
    testing::Watchdog watchdog(120);
    if (std::system("command -v jq >/dev/null && command -v iconv >/dev/null") != 0)
        GTEST_SKIP() << "no jq or no iconv here, to take the list out of the log";
    Scratch scratch;
    const std::string drawing = generated({"--seed", "7"});
    std::vector<std::string> names;
    for (int i = 0; i < 200; ++i) names.push_back("all/d" + std::to_string(1000 + i) + ".jwc");
    for (const char* name : {"more/x y\nz.jwc", "more/\x95\xbd\x96\xca.jwc", "more/図面.jwc", "last.jwc"})
        names.push_back(name);
    for (const std::string& name : names) scratch.write(name, drawing);
    const std::vector<std::string> options{"-r", "-m", "1:2,2:3"};
    std::vector<std::string> arguments{JWCOLOR_BINARY, "--json"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    for (const char* operand : {"all", "more", "last.jwc"}) arguments.push_back(scratch.path(operand));

    const StoppedRun run = stop_after_first_line(arguments, scratch.path("stderr.txt"), SIGTERM);
    ASSERT_NE(run.status, -1);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 128 + SIGTERM);
    std::map<std::string, std::string> status_of;
    for (const std::string& line : lines_of(run.out)) {
        const auto object = nlohmann::json::parse(line);
        const std::string name = object.contains("file_bytes") ? latin1_bytes(object["file_bytes"]) : object["file"].get<std::string>();
        EXPECT_TRUE(status_of.emplace(name, object["status"]).second) << "named twice: " << line;
    }
    std::size_t done = 0;
    for (const std::string& name : names) {
        ASSERT_TRUE(status_of.count(scratch.path(name))) << "not in the log: " << name;
        const std::string& status = status_of[scratch.path(name)];
        EXPECT_TRUE(status == "converted" || status == "not-done") << name << ": " << status;
        if (status == "converted") ++done;
    }
    EXPECT_EQ(status_of.size(), names.size());
    ASSERT_GE(done, 1u);
    ASSERT_LT(done, 200u) << "the run ended before the signal came";
    for (const char* name : {"more/x y\nz.jwc", "more/\x95\xbd\x96\xca.jwc", "last.jwc"})
        EXPECT_EQ(status_of[scratch.path(name)], "not-done") << name;
    EXPECT_EQ(scratch.read("stderr.txt"), "jwcolor: stopped by SIGTERM after " + std::to_string(done) + " of " +
                                              std::to_string(names.size()) + " drawings\n");

    scratch.write("log", run.out);
    std::string command = "cd '" + scratch.dir +
                          "' && jq -j 'select(.status==\"not-done\") | .file_bytes + \"\\u0000\"' log"
                          " | iconv -f UTF-8 -t LATIN1 | '" + JWCOLOR_BINARY + "' --json --files0-from=-";
    for (const std::string& option : options) command += " " + option;
    ASSERT_EQ(std::system((command + " > continued 2> continued.err").c_str()), 0) << scratch.read("continued.err");
    const auto continued = lines_of(scratch.read("continued"));
    EXPECT_EQ(continued.size(), names.size() - done);
    for (const std::string& line : continued) EXPECT_EQ(nlohmann::json::parse(line)["status"], "converted") << line;
    const std::uint8_t once[6] = {2, 3, 3, 4, 5, 6};
    const std::string after = converted(drawing, once);
    ASSERT_NE(after, converted(after, once)) << "a second pass would not show";
    for (const std::string& name : names) ASSERT_EQ(scratch.read(name), after) << name;
}

// Ctrl-C in a run of pictures over an archive: the picture in hand is
// finished, each drawing before it has its whole picture and none after it
// has any, no temporary is left beside them, and no drawing changes.
TEST(CommandLineBinary, SigintFinishesThePictureInHandThenStops) {
    testing::Watchdog watchdog(60);
    Scratch scratch;
    // Large enough for the picture to be shared among threads.
    const std::string drawing = generated({"--arc-angles", "--lines", "12000", "--arcs", "12000", "--seed", "5"});
    constexpr int count = 40;
    std::vector<std::string> arguments{JWCOLOR_BINARY, "--svg", scratch.path("previews"), "-m", "1:3"};
    for (int i = 0; i < count; ++i) {
        scratch.write("plans/d" + std::to_string(100 + i) + ".jwc", drawing);
        arguments.push_back(scratch.path("plans/d" + std::to_string(100 + i) + ".jwc"));
    }
    // The run gives one line per picture, so the first line means that one picture is finished and
    // a later one is probably in hand.
    const StoppedRun run = stop_after_first_line(arguments, scratch.path("stderr.txt"), SIGINT);
    ASSERT_NE(run.status, -1);
    ASSERT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), 128 + SIGINT);

    const std::size_t done = lines_of(run.out).size();
    ASSERT_GE(done, 1u);
    ASSERT_LT(done, static_cast<std::size_t>(count)) << "the run ended before the signal came";
    EXPECT_EQ(scratch.read("stderr.txt"),
              "jwcolor: stopped by SIGINT after " + std::to_string(done) + " of " + std::to_string(count) +
                  " drawings\n");
    std::set<std::string> expected;
    for (std::size_t i = 0; i < done; ++i) expected.insert("d" + std::to_string(100 + i) + ".svg");
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path("previews")))
        found.insert(entry.path().filename().string());
    // Compares the whole set of names, so a missing picture, one too many or a file of any other
    // name in the folder fails alike.
    EXPECT_EQ(found, expected);
    for (const std::string& name : found) {
        const std::string svg = scratch.read("previews/" + name);
        // "</svg>\n" is 7 bytes. The size is tested first because size() - 7 is unsigned and would
        // wrap round on a shorter file.
        EXPECT_TRUE(svg.size() > 7 && svg.compare(svg.size() - 7, 7, "</svg>\n") == 0) << name << " is not whole";
    }
    for (int i = 0; i < count; ++i) ASSERT_EQ(scratch.read("plans/d" + std::to_string(100 + i) + ".jwc"), drawing);
}

// Standard output and error a small pipe that fills and is never read: the
// run blocks writing its report, and each stop signal still ends it with
// 128 + n within a few seconds, every drawing untouched or fully converted.
TEST(CommandLineBinary, AStopSignalEndsARunWhoseOutputNobodyReads) {
    testing::Watchdog watchdog(120);
    const std::string drawing = generated({"--seed", "3"});
    const std::uint8_t swapped[6] = {2, 1, 3, 4, 5, 6};
    struct Case {
        std::vector<std::string> options;
        int signal_number;
        // Points at swapped above, which lives as long as the cases do. A pointer is used so that
        // a case can go without a table.
        const std::uint8_t* targets;   // nullptr: the drawings are only read
    };
    const Case cases[] = {
        {{"--stats", "--json"}, SIGTERM, nullptr},
        {{"-m", "1:2,2:1", "--json"}, SIGTERM, swapped},
        {{"-m", "1:2,2:1", "--json"}, SIGHUP, swapped},
        {{"-m", "1:2,2:1"}, SIGINT, swapped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signal_number);
        Scratch scratch;
        std::vector<std::string> all{JWCOLOR_BINARY};
        all.insert(all.end(), c.options.begin(), c.options.end());
        constexpr int count = 300;
        for (int i = 0; i < count; ++i) {
            scratch.write("d" + std::to_string(1000 + i) + ".jwc", drawing);
            all.push_back(scratch.path("d" + std::to_string(1000 + i) + ".jwc"));
        }
        const auto [pid, out_read] = spawn_on_small_pipe(all, "");
        ASSERT_NE(pid, 0);
            // Report written into the pipe, which a page fills, far short of the
        // whole report: the run is soon blocked writing; then the signal.
        int held = 0;
        // FIONREAD tells how many bytes wait in the pipe without taking them out, so the pipe goes
        // on filling. The wait is at most 500 times 10 ms, about 5 seconds.
        for (int i = 0; i < 500 && held == 0; ++i) {
            ::usleep(10000);
            ::ioctl(out_read, FIONREAD, &held);
        }
        ASSERT_GT(held, 0) << "the run wrote nothing";
        ::usleep(300000);
        ::kill(pid, c.signal_number);
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 500 && ended == 0; ++i) {
            // Polls with WNOHANG for up to 5 seconds, because a plain wait would hang with a run
            // that ignores the signal. The read end stays open meanwhile: closing it would make
            // the blocked write fail and end the run for another reason than the signal.
            ended = waitpid(pid, &status, WNOHANG);
            if (ended == 0) ::usleep(10000);
        }
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            // The killed child still has to be waited for, or it would remain as a zombie through
            // the cases that follow.
            waitpid(pid, &status, 0);
            ::close(out_read);
            ADD_FAILURE() << "the blocked write held back the stop";
            continue;
        }
        ::close(out_read);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal_number);

        // converted() takes an array of exactly six, and a pointer has lost that size, so the
        // table is copied. Without a table the array is left unset and is not read.
        std::uint8_t targets[6];
        if (c.targets) std::copy(c.targets, c.targets + 6, targets);
        const std::string after = c.targets ? converted(drawing, targets) : drawing;
        int done = 0;
        for (int i = 0; i < count; ++i) {
            const std::string now = scratch.read("d" + std::to_string(1000 + i) + ".jwc");
            if (now == after && c.targets) ++done;
            ASSERT_TRUE(now == drawing || now == after) << "d" << 1000 + i << " is half converted";
        }
        if (c.targets) {
            // At least one drawing converted and not all of them: the signal found the run between
            // its start and its end, which is where the blocked write has to be given up.
            EXPECT_GT(done, 0);
            EXPECT_LT(done, count) << "the run ended before the signal came";
        }
    }
}

}  // namespace
}  // namespace jw
