// Helpers for the reliability tests: scratch directories, the real jwcolor
// under a pseudo-terminal or with piped standard input, a watchdog that turns
// a hang into a failure, drawings built byte by byte, and checks on what a
// run left behind.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace jw::testing {

using Bytes = std::vector<std::uint8_t>;

// Where scratch directories are made: JWCOLOR_TEST_SCRATCH when it is set
// (for example /dev/shm, to run the file tests on tmpfs), otherwise /tmp.
std::string scratch_base();

// A fresh directory under the scratch base, removed with everything in it at
// the end (immutable flags and mounts inside are undone first by their owners).
struct ScratchDir {
    explicit ScratchDir(const std::string& base = scratch_base());
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

void write_bytes(const std::string& path, std::string_view bytes);
// The lines of a text, without their line ends.
std::vector<std::string> text_lines(const std::string& text);
std::string read_bytes(const std::string& path);
bool exists(const std::string& path);
// The names in a directory (not recursive), sorted.
std::set<std::string> directory_names(const std::string& directory);
// Every path below a directory, directories included, relative to it.
std::set<std::string> tree_names(const std::string& directory);

// Sets or clears the immutable flag of a file or directory (root only);
// false when the host does not.
bool set_immutable(const std::string& path, bool on);

// Kills the whole test process with a message when a test runs longer than
// its bound, so that a hang fails the test instead of stalling CI.
struct Watchdog {
    explicit Watchdog(unsigned seconds);
    ~Watchdog();
};

// The environment for a child: this process's, without any JWCOLOR_DRIVE_*
// and with TERM set, plus the given NAME=value entries.
std::vector<std::string> child_environment(const std::vector<std::string>& extra = {});

struct ExitStatus {
    bool exited = false;   // ended by exit(); false: by a signal, or still running
    int code = -1;         // exit code
    int signal = 0;        // the signal that ended it
    bool timed_out = false;
};
std::string describe(const ExitStatus& status);

// jwcolor with its standard input a pipe of `keys` (closed after them), its
// standard output and error captured.
struct PipedRun {
    ExitStatus status;
    std::string out;
    std::string err;
};
struct PipedOptions {
    std::vector<std::string> env;       // extra NAME=value entries
    unsigned timeout_ms = 20000;
    long file_size_limit = -1;          // RLIMIT_FSIZE in the child when >= 0
    long kill_after_us = -1;            // SIGKILL so long after the start when >= 0
};
PipedRun run_piped(const std::string& binary, const std::string& directory, std::string_view keys, const PipedOptions& options = {});

// The program started in the background with arguments, in `directory`,
// its standard input /dev/null and its output and error written to files,
// as `jwcolor ARGS > out 2> err` in a script. A run still going at the end
// is killed.
struct BackgroundRun {
    BackgroundRun(const std::string& binary, const std::vector<std::string>& arguments, const std::string& directory,
                  const std::string& out_path, const std::string& err_path, const std::vector<std::string>& env = {});
    ~BackgroundRun();
    BackgroundRun(const BackgroundRun&) = delete;
    BackgroundRun& operator=(const BackgroundRun&) = delete;
    // Waits for the end; timed_out (and the program killed) after the time.
    ExitStatus wait(unsigned timeout_ms = 60000);
    void send_signal(int signal_number);
    pid_t pid = -1;
    ExitStatus status;
};

// jwcolor under a pseudo-terminal of the given size.
struct PtyProgram {
    PtyProgram(const std::string& binary, const std::string& directory,
               const std::vector<std::string>& extra_env = {}, int rows = 25, int columns = 80,
               bool job_control = false);
    ~PtyProgram();
    PtyProgram(const PtyProgram&) = delete;
    PtyProgram& operator=(const PtyProgram&) = delete;

    void type(std::string_view bytes);
    // Reads output until it contains `needle` (searched from `from`, an
    // offset into output); false after the timeout.
    bool wait_for(std::string_view needle, unsigned timeout_ms = 10000, std::size_t from = 0);
    // Reads whatever output arrives within the time.
    void drain(unsigned ms);
    // Reads output until none has come for quiet_ms: the program waits.
    void settle(unsigned quiet_ms = 300, unsigned timeout_ms = 10000);
    void resize(int rows, int columns);
    void send_signal(int signal_number);
    // Closes the terminal's master side: the program's terminal is gone.
    void hang_up();
    ExitStatus wait_exit(unsigned timeout_ms = 20000);
    // The terminal's modes now, as the program left them.
    termios modes() const;
    // Whether the program is stopped (job control).
    bool stopped() const;

    // With job control the program runs in a process group of its own below
    // a small waiter in the terminal's session, as under a shell, so that
    // the stop signals work; `pid` is the program, `waiter` the process
    // whose end is waited for (the program itself without job control).
    pid_t pid = -1;
    pid_t waiter = -1;
    int master = -1;
    termios initial_modes{};
    std::string output;
    ExitStatus status;

  private:
    void answer_requests();
    std::size_t answered = 0;
};

// The modes that matter for the user's shell afterwards are the same.
bool same_modes(const termios& a, const termios& b, std::string* difference = nullptr);

// Escape sequences that change the terminal's state and are switched on in
// `output` but not switched off again after their last use.
std::vector<std::string> modes_left_on(std::string_view output);

// A text of the system (Shift JIS) is in `output`, as Shift JIS or as UTF-8.
bool shows(std::string_view output, std::string_view sjis_text);

// Offsets at which a and b differ; offsets beyond the shorter count.
std::vector<std::size_t> differences(std::string_view a, std::string_view b);

// A drawing in the minimal layout: item 1 ("jw_cad" padded to 135 bytes, then
// the count text), a comma, the circle count text, CR LF, NULs up to 2389, then
// `lines` line records and `circles` circle records. Record k's colour byte
// is colours[k % colours.size()]; every other record byte is a pattern that
// never holds 1 to 6, so a stray write shows.
std::string minimal_drawing(long lines, long circles, std::string_view line_count_text = {},
                            std::string_view circle_count_text = {},
                            std::string_view colours = std::string_view("\1\2\3\4\5\6\7\0", 8));
// 0-based offsets of the colour bytes of such a drawing.
std::vector<std::size_t> minimal_colour_offsets(long lines, long circles);

// Six display colours, one per line, as the program writes them.
inline constexpr std::string_view standard_colours = "7\r\n2\r\n3\r\n4\r\n5\r\n6\r\n";

// The real program and the generator's directory, as the build names them
// for the test executables.
#ifdef JWCOLOR_BINARY
inline const char* program_path() { return JWCOLOR_BINARY; }
#endif

// Runs the program `binary` with the arguments in `directory`, standard
// input from /dev/null and standard output and error to `out` (/dev/null
// where it is negative), and kills it after kill_after_us where that is not
// negative; the wait status.
int run_program_killed(const std::string& binary, const std::string& directory,
                       const std::vector<std::string>& arguments, long kill_after_us, int out = -1);
#ifdef JWCOLOR_TOOLS_DIR
inline const char* tools_directory() { return JWCOLOR_TOOLS_DIR; }
#endif

}  // namespace jw::testing
