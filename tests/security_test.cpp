// What typed answers and files can do to the terminal and the file system:
// no typed or stored byte reaches the terminal as a control, a typed name
// never leaves its drive's directory (a symbolic link is the user's own and
// is followed), and the program makes no file but COLOR.DAT and, while it is
// saved, its temporary file beside it.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "host/key_decoder.h"
#include "host/renderer.h"
#include "support/scripted_host.h"
#include "support/faults.h"
#include "system/answers.h"
#include "system/console.h"
#include "system/run_error.h"
#include "system/texts.h"

namespace jw::testing {
namespace {

namespace fs = std::filesystem;

// Every control byte in terminal output that is not part of an escape
// sequence (CSI, or ESC and one character), nor CR, LF or the bell; and
// every C1 control or invalid sequence in its UTF-8 text. Empty: clean.
std::string stray_controls(std::string_view out) {
    std::string found;
    auto note = [&](std::size_t at, const char* what) {
        if (found.size() < 400) {
            found += what;
            found += " at " + std::to_string(at) + "; ";
        }
    };
    for (std::size_t i = 0; i < out.size();) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == 0x1B) {
            if (i + 1 < out.size() && out[i + 1] == '[') {
                std::size_t j = i + 2;
                while (j < out.size() && out[j] >= 0x20 && out[j] <= 0x3F) ++j;
                if (j >= out.size() || out[j] < 0x40 || out[j] > 0x7E) note(i, "unfinished CSI");
                i = j + 1;
            } else {
                i += 2;
            }
            continue;
        }
        if (c == '\r' || c == '\n' || c == 0x07) {
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7F) {
            note(i, "control byte");
            ++i;
            continue;
        }
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > out.size()) {
            note(i, "invalid UTF-8");
            ++i;
            continue;
        }
        char32_t u = c & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) u = (u << 6) | (static_cast<unsigned char>(out[i + k]) & 0x3F);
        if (u >= 0x80 && u <= 0x9F) note(i, "C1 control");
        if ((u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069)) note(i, "bidirectional control");
        i += n;
    }
    return found;
}

// Control bytes the answer editor takes in as characters, bytes Shift JIS
// does not define, and a lead byte without its trail.
const std::string hostile_characters = std::string("\x01\x04\x0F\x10\x11\x13\x16\x17\x18\x19\x1A", 11) +
                                       "\x80\xA0\xFD\xFE" + "\x82\xA0" + "A\x7F" + "\x81";

TEST(TerminalOutput, TypedControlBytesReachTheRendererOnlyAsPlaceholders) {
    Watchdog watchdog(30);
    for (Charset charset : {Charset::utf8, Charset::euc_jp, Charset::shift_jis}) {
        Console console;
        ScriptedHost host(hostile_characters);
        console.host = &host;
        locate(console, 7, 5);
        try {
            (void)edit_answer(console);
        } catch (const BreakRequest&) {
        }
        // The control bytes are in the answer's cells.
        EXPECT_EQ(console.cell(7, 5).byte, 0x01);
        TerminalLook look;
        look.charset = charset;
        Renderer renderer = make_renderer(look, 25, 80);
        console.cursor_shown = true;
        std::string out = render_frame(renderer, console, true);
        if (charset == Charset::utf8) {
            EXPECT_EQ(stray_controls(out), "");
        } else {
            for (unsigned char c : out) {
                const bool control = (c < 0x20 && c != 0x1B && c != '\r' && c != '\n') || c == 0x7F;
                EXPECT_FALSE(control) << "control byte " << int(c) << " in charset " << int(charset);
            }
        }
        // Every byte a cell may hold has a glyph without a control in it.
        for (int b = 0; b < 256; ++b) {
            std::string glyph = terminal_glyph(renderer, b, -1);
            for (unsigned char c : glyph) EXPECT_FALSE(c < 0x20 || c == 0x7F) << "glyph of byte " << b;
        }
    }
}

TEST(TerminalOutput, PlainReportOutputCarriesNoControls) {
    Renderer renderer = make_renderer(TerminalLook{}, 25, 80);
    std::string out = terminal_text(renderer, "\r\n" + hostile_characters + "\r\n" + error_message(53));
    EXPECT_EQ(stray_controls(out), "");
}

TEST(TerminalOutput, HostileTypingInTheRealProgramShowsNoControls) {
    Watchdog watchdog(60);
    ScratchDir dir;
    write_bytes(dir.file("COLOR.DAT"), standard_colours);
    PtyProgram program(program_path(), dir.path);
    program.settle(400);
    const std::size_t from = program.output.size();
    // Raw control bytes (no ESC, no Ctrl-C), bytes that are no UTF-8, and
    // UTF-8 for a C1 control (CSI), a bidirectional override and a line
    // separator: none of it may come back to the terminal as it was.
    program.type(std::string("\x01\x04\x0F\x10\x11\x13\x16\x17\x18\x19\x1A", 11));
    program.type("\x80\xFE\xFF");
    program.type("\xC2\x9B" "31m" "\xC2\x85" "\xE2\x80\xAE" "\xE2\x80\xA8" "\xE3\x81\x82");
    program.settle(300);
    program.type("\r");
    program.settle(300);
    program.type("x");   // the closing prompt's key
    ExitStatus status = program.wait_exit(10000);
    ASSERT_FALSE(status.timed_out);
    EXPECT_TRUE(status.exited) << describe(status);
    EXPECT_EQ(status.code, 64) << "a name with control bytes is not a valid name";
    EXPECT_EQ(stray_controls(std::string_view(program.output).substr(from)), "");
    EXPECT_EQ(directory_names(dir.path), std::set<std::string>{"COLOR.DAT"});
}

// What a terminal (or anything written to it) sends: a control sequence with
// an absurd number in it is dropped whole, without arithmetic overflow (the
// sanitizer build aborts on one).
TEST(KeyDecoder, HugeSequenceParametersAreDroppedWhole) {
    for (std::string_view sequence : {"\x1b[99999999999~", "\x1b[1;4294967297A", "\x1b[2147483648;5D"}) {
        DecodedKey key = decode_key(sequence, Charset::utf8, false);
        EXPECT_NE(key.outcome, DecodeOutcome::partial);
        EXPECT_EQ(key.length, sequence.size());
        EXPECT_EQ(key.keys, "");
    }
}

// Odd environments: the run goes on and ends normally, the terminal given
// back; a drive variable that names no directory is passed over.
struct EnvironmentCase {
    const char* what;
    const char* entry;   // NAME=value; "@" stands for the scratch directory
};
void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.what; }

class OddEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

TEST_P(OddEnvironment, RunEndsCleanly) {
    Watchdog watchdog(60);
    ScratchDir dir;
    const std::string drawing = minimal_drawing(4, 2);
    write_bytes(dir.file("PLAN.JWC"), drawing);
    write_bytes(dir.file("COLOR.DAT"), standard_colours);
    std::string entry = GetParam().entry;
    if (auto at = entry.find('@'); at != std::string::npos) entry.replace(at, 1, dir.path);
    PtyProgram program(program_path(), dir.path, {entry});
    program.settle(400);
    program.type("PLAN\r2\r1\r2\re\r3\r");
    program.settle(500);
    program.type("x");   // a closing prompt's key, should the run stop with an error
    ExitStatus status = program.wait_exit(10000);
    ASSERT_FALSE(status.timed_out);
    ASSERT_TRUE(status.exited) << describe(status);
    std::string difference;
    EXPECT_TRUE(same_modes(program.initial_modes, program.modes(), &difference)) << difference;
    EXPECT_EQ(modes_left_on(program.output), std::vector<std::string>{});
    EXPECT_EQ(status.code, 0);
    std::string want = drawing;
    for (std::size_t at : minimal_colour_offsets(4, 2))
        if (want[at] == 1) want[at] = 2;
    EXPECT_TRUE(read_bytes(dir.file("PLAN.JWC")) == want) << "the drawing is not converted as it should be";
}

INSTANTIATE_TEST_SUITE_P(
    Environments, OddEnvironment,
    ::testing::Values(EnvironmentCase{"lang_c", "LANG=C"},
                      EnvironmentCase{"lang_sjis", "LANG=ja_JP.SJIS"},
                      EnvironmentCase{"lang_euc", "LANG=ja_JP.eucJP"},
                      EnvironmentCase{"drive_c_missing", "JWCOLOR_DRIVE_C=/nonexistent/jwcolor"},
                      EnvironmentCase{"drive_c_a_file", "JWCOLOR_DRIVE_C=@/PLAN.JWC"},
                      EnvironmentCase{"drive_c_relative", "JWCOLOR_DRIVE_C=."},
                      EnvironmentCase{"drive_lower_case", "JWCOLOR_DRIVE_c=/"}),
    [](const auto& info) { return std::string(info.param.what); });

// A terminal that cannot show the screen: a start-up stop that says so,
// the terminal and the drawing as they were.
TEST(OddTerminal, NoTerminalTypeIsAStartUpStop) {
    for (const char* entry : {"TERM=dumb", "TERM="}) {
        Watchdog watchdog(60);
        ScratchDir dir;
        const std::string drawing = minimal_drawing(4, 2);
        write_bytes(dir.file("PLAN.JWC"), drawing);
        write_bytes(dir.file("COLOR.DAT"), standard_colours);
        PtyProgram program(program_path(), dir.path, {entry});
        program.type("PLAN\r2\r1\r2\re\r3\r");
        ExitStatus status = program.wait_exit(10000);
        ASSERT_FALSE(status.timed_out) << entry;
        ASSERT_TRUE(status.exited) << describe(status);
        EXPECT_EQ(status.code, 1) << entry;
        EXPECT_TRUE(shows(program.output, text_terminal_cannot_draw)) << entry;
        std::string difference;
        EXPECT_TRUE(same_modes(program.initial_modes, program.modes(), &difference)) << difference;
        EXPECT_EQ(program.output.find('\x1b'), std::string::npos) << entry;
        EXPECT_TRUE(read_bytes(dir.file("PLAN.JWC")) == drawing) << entry;
    }
}

// ---- Names and the drive's directory ----

// scratch/drive is drive C (and the start directory); beside it lie a
// drawing that must stay out of reach and a directory a link points to.
struct DriveLayout {
    DriveLayout() {
        fs::create_directories(root.file("drive/SUB"));
        fs::create_directories(root.file("other"));
        fs::create_directories(root.file("d"));
        write_bytes(root.file("drive/COLOR.DAT"), standard_colours);
        write_bytes(root.file("OUTSIDE.JWC"), drawing);
        write_bytes(root.file("other/PLAN.JWC"), drawing);
    }
    std::string drive() const { return root.file("drive"); }
    ScratchDir root;
    std::string drawing = minimal_drawing(4, 2);
};

struct EscapeCase {
    const char* what;
    const char* name;
};
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << (c.what[0] ? c.what : "garbage"); }

class NameEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(NameEscape, NeverReachesOutsideTheDrive) {
    Watchdog watchdog(30);
    DriveLayout layout;
    const auto tree = tree_names(layout.root.path);
    PipedOptions options;
    options.env = {"JWCOLOR_DRIVE_D=" + layout.root.file("d")};
    // Colour 1 becomes 2 and the pass runs, should the name ever be accepted.
    PipedRun run = run_piped(program_path(), layout.drive(), std::string(GetParam().name) + "\n2\n1\n2\ne\n3\n", options);
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_TRUE(run.status.code == 64 || run.status.code == 53 || run.status.code == 76) << describe(run.status);
    EXPECT_EQ(read_bytes(layout.root.file("OUTSIDE.JWC")), layout.drawing);
    EXPECT_EQ(tree_names(layout.root.path), tree);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameEscape,
    ::testing::Values(EscapeCase{"parent", "..\\OUTSIDE"}, EscapeCase{"parent_slash", "../OUTSIDE"},
                      EscapeCase{"top_parent", "\\..\\OUTSIDE"}, EscapeCase{"down_and_up", "SUB\\..\\..\\OUTSIDE"},
                      EscapeCase{"dot_parent", ".\\..\\OUTSIDE"}, EscapeCase{"drive_parent", "C:..\\OUTSIDE"},
                      EscapeCase{"other_drive_parent", "D:..\\OUTSIDE"},
                      EscapeCase{"other_drive_top_parent", "D:\\..\\OUTSIDE"},
                      EscapeCase{"triple_dot", "...\\OUTSIDE"}, EscapeCase{"host_absolute", "/tmp/OUTSIDE"},
                      EscapeCase{"mixed", "SUB/..\\../OUTSIDE"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(SymbolicLinks, AreFollowedAsTheHostFollowsThem) {
    Watchdog watchdog(30);
    DriveLayout layout;
    fs::create_directory_symlink(layout.root.file("other"), layout.root.file("drive/LINK"));
    PipedRun run = run_piped(program_path(), layout.drive(), "LINK\\PLAN\n2\n1\n2\ne\n3\n");
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_EQ(run.status.code, 0);
    std::string want = layout.drawing;
    for (std::size_t at : minimal_colour_offsets(4, 2))
        if (want[at] == 1) want[at] = 2;
    EXPECT_EQ(read_bytes(layout.root.file("other/PLAN.JWC")), want);
    EXPECT_TRUE(fs::is_symlink(layout.root.file("drive/LINK")));
}

TEST(SymbolicLinks, LinkedColourDatStaysALink) {
    Watchdog watchdog(30);
    DriveLayout layout;
    write_bytes(layout.root.file("other/COLOURS"), standard_colours);
    fs::remove(layout.root.file("drive/COLOR.DAT"));
    fs::create_symlink(layout.root.file("other/COLOURS"), layout.root.file("drive/COLOR.DAT"));
    write_bytes(layout.root.file("drive/PLAN.JWC"), layout.drawing);
    PipedRun run = run_piped(program_path(), layout.drive(), "PLAN\n1\n1\n4\ne\n3\n");
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_EQ(run.status.code, 0);
    EXPECT_TRUE(fs::is_symlink(layout.root.file("drive/COLOR.DAT")));
    EXPECT_EQ(read_bytes(layout.root.file("other/COLOURS")), "4\r\n2\r\n3\r\n4\r\n5\r\n6\r\n");
}

// ---- No file made anywhere but where it belongs ----

// Watches directories for names that appear in them.
struct CreationWatch {
    explicit CreationWatch(const std::vector<std::string>& directories) {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const auto& d : directories) watches[inotify_add_watch(fd, d.c_str(), IN_CREATE | IN_MOVED_TO)] = d;
    }
    ~CreationWatch() { close(fd); }
    // directory -> names that appeared in it, in order
    std::map<std::string, std::vector<std::string>> collect() {
        std::map<std::string, std::vector<std::string>> seen;
        alignas(inotify_event) char buffer[65536];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                seen[watches[event->wd]].push_back(event->len ? event->name : "");
                p += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }
    int fd;
    std::map<int, std::string> watches;
};

TEST(FilesMade, OnlyColourDatAndItsTemporaryFileBesideIt) {
    Watchdog watchdog(60);
    DriveLayout layout;
    // The program starts in a directory below its drive: COLOR.DAT lies there.
    fs::create_directories(layout.root.file("drive/WORK"));
    fs::create_directories(layout.root.file("home"));
    fs::create_directories(layout.root.file("tmp"));
    fs::rename(layout.root.file("drive/COLOR.DAT"), layout.root.file("drive/WORK/COLOR.DAT"));
    write_bytes(layout.root.file("drive/WORK/PLAN.JWC"), layout.drawing);
    const auto tree = tree_names(layout.root.path);
    CreationWatch watch({layout.root.path, layout.drive(), layout.root.file("drive/WORK"), layout.root.file("drive/SUB"),
                         layout.root.file("home"), layout.root.file("tmp"), layout.root.file("other")});
    PipedOptions options;
    options.env = {"JWCOLOR_DRIVE_C=" + layout.drive(), "HOME=" + layout.root.file("home"),
                   "TMPDIR=" + layout.root.file("tmp")};
    // The environment dialog left twice (two saves), a conversion, the pass.
    PipedRun run = run_piped(program_path(), layout.root.file("drive/WORK"),
                             "PLAN\n1\n1\n3\ne\n1\n2\n4\ne\n2\n1\n2\ne\n3\n", options);
    ASSERT_TRUE(run.status.exited) << describe(run.status);
    EXPECT_EQ(run.status.code, 0);
    EXPECT_EQ(tree_names(layout.root.path), tree) << "a file was left behind, or one vanished";
    EXPECT_EQ(read_bytes(layout.root.file("drive/WORK/COLOR.DAT")), "3\r\n4\r\n3\r\n4\r\n5\r\n6\r\n");
    auto seen = watch.collect();
    for (const auto& [directory, names] : seen) {
        if (directory == layout.root.file("drive/WORK")) continue;
        for (const auto& name : names) ADD_FAILURE() << "made " << name << " in " << directory;
    }
    // Beside COLOR.DAT: only temporaries that end as COLOR.DAT, one per save,
    // and the pass's journal beside the drawing with its temporary.
    const auto& beside = seen[layout.root.file("drive/WORK")];
    int arrivals = 0, journals = 0;
    for (const auto& name : beside) {
        arrivals += name == "COLOR.DAT";
        journals += name == ".PLAN.JWC.jwcolor-journal";
    }
    EXPECT_EQ(arrivals, 2) << "COLOR.DAT was not put in place once per save";
    EXPECT_EQ(journals, 1) << "the pass made no journal, or more than one";
    EXPECT_LE(beside.size(), 6u) << "more files were made beside COLOR.DAT and the drawing than one temporary each";
}

}  // namespace
}  // namespace jw::testing
