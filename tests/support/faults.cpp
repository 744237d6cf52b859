/*
 * Runs a program as a child process in several settings, with output to files, through pipes or on
 * a pseudo-terminal, and gathers what it writes and how it ends. BackgroundRun, run_piped and
 * PtyProgram enter their children in a shared table after the fork and take them out once reaped.
 * The watchdog's signal handler reads that table to kill what is still running before the test
 * process ends. Waits are bounded by a deadline on a steady clock, after which the child is
 * killed; run_program_killed alone waits without one. Around this stand helpers for scratch files,
 * terminal modes, screen output and small drawings made in memory.
 */
#include "support/faults.h"
#include "support/vt_screen.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/sjis.h"

extern char** environ;

namespace jw::testing {

namespace fs = std::filesystem;

namespace {

// Children still running, for the watchdog to kill before the test dies.
constexpr int max_children = 16;
// Zero marks a free slot. The handler can interrupt at any point, so the slots are atomics and no
// lock is taken that it could wait on forever.
std::atomic<pid_t> children[max_children];

// Takes the first free slot. With all 16 in use the pid is not recorded, and only the watchdog
// misses it.
void remember_child(pid_t pid) {
    for (auto& slot : children) {
        // Set anew for each slot, because a failed exchange stores the value it found in this
        // variable.
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}

// Clears one slot for each call, so a pid entered twice needs two calls. An unknown pid changes
// nothing.
void forget_child(pid_t pid) {
    for (auto& slot : children) {
        pid_t p = pid;
        if (slot.compare_exchange_strong(p, 0)) return;
    }
}

// Kept outside the object because a signal handler is passed only the signal's number.
unsigned watchdog_seconds = 0;

void watchdog_fired(int) {
    for (auto& slot : children)
        if (pid_t p = slot.load(); p > 0) kill(p, SIGKILL);
    char message[96];
    int n = std::snprintf(message, sizeof message, "\nwatchdog: the test ran longer than %u s\n", watchdog_seconds);
    (void)!write(2, message, static_cast<std::size_t>(n));
    // Ends the process without running destructors, which is why the children have to be killed
    // above.
    _exit(124);
}

// Builds the null-terminated list that execve takes. It points into the strings, which must
// outlive it unchanged. It is made before the fork, so the child has nothing to allocate.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

using Clock = std::chrono::steady_clock;

// Whole milliseconds, rounded down and never negative: 0.9 ms left gives 0, which the callers take
// as expired.
long remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<long>(left);
}

ExitStatus status_of(int wait_status) {
    ExitStatus s;
    if (WIFEXITED(wait_status)) {
        s.exited = true;
        s.code = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        s.signal = WTERMSIG(wait_status);
    }
    return s;
}

// Reads what is there on fd into out; false at the end of the stream.
bool read_some(int fd, std::string& out) {
    char buffer[65536];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // An interrupted read or an empty non-blocking descriptor is not the end. Other errors count
    // as the end, such as the EIO that a Linux terminal master gives once the other side is
    // closed.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    return false;
}

// Fixed modes in place of those of the terminal the tests run in, so that a later comparison has a
// known start.
termios standard_modes() {
    termios t{};
    t.c_iflag = ICRNL | IXON | IUTF8;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CS8 | CREAD | HUPCL;
    t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    t.c_cc[VINTR] = 0x03;
    t.c_cc[VQUIT] = 0x1C;
    t.c_cc[VERASE] = 0x7F;
    t.c_cc[VKILL] = 0x15;
    t.c_cc[VEOF] = 0x04;
    t.c_cc[VSTART] = 0x11;
    t.c_cc[VSTOP] = 0x13;
    t.c_cc[VSUSP] = 0x1A;
    // These two matter only once the program turns ICANON off: a read then waits for at least one
    // byte, without a timer.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    return t;
}

}  // namespace

std::string scratch_base() {
    const char* base = std::getenv("JWCOLOR_TEST_SCRATCH");
    // A variable that is set but empty counts as unset.
    return base && *base ? base : "/tmp";
}

ScratchDir::ScratchDir(const std::string& base) {
    std::string pattern = base + "/jwcolor-test-XXXXXX";
    // mkdtemp replaces the six X in place, so the path can be taken from pattern only after the
    // call.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed in " + base);
    path = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ignored);
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\nb\n" gives two lines, and an empty text gives none.
    // A CR before the LF stays in the line.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void write_bytes(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool set_immutable(const std::string& path, bool on) {
    // Reading rights are enough for these ioctls, and a file already immutable could not be opened
    // for writing.
    const int fd = ::open(path.c_str(), O_RDONLY);
    int flags = 0;
    // The present flags are read first so that the others survive the change. If that fails,
    // nothing is set and the result is false, as it is when the process lacks the privilege for
    // this flag.
    bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    if (fd >= 0) ::close(fd);
    return done;
}

// A file that cannot be opened gives an empty string, so a test that must tell it from an empty
// file has to ask exists as well.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    std::error_code ignored;
    // Asks about the name itself without following a link, so a dangling symbolic link exists.
    return fs::exists(fs::symlink_status(path, ignored));
}

std::set<std::string> directory_names(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> tree_names(const std::string& directory) {
    std::set<std::string> names;
    // Names are given relative to the directory, as in "sub/a", and directories are listed as well
    // as files.
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        names.insert(fs::relative(entry.path(), directory).string());
    return names;
}

// A process has one alarm only, so a second watchdog replaces the time of the first, and the end
// of either cancels it. The seconds are stored before the alarm starts because the handler prints
// them.
Watchdog::Watchdog(unsigned seconds) {
    watchdog_seconds = seconds;
    struct sigaction action {};
    action.sa_handler = watchdog_fired;
    sigaction(SIGALRM, &action, nullptr);
    alarm(seconds);
}

Watchdog::~Watchdog() { alarm(0); }

// Copies the test's environment without the variables that set the terminal, the locale or the
// program's own options, so that results do not depend on the shell the tests are started from.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("JWCOLOR_") || entry.starts_with("TERM=") || entry.starts_with("LANG=") ||
            entry.starts_with("LC_ALL=") || entry.starts_with("COLUMNS=") || entry.starts_with("LINES="))
            continue;
        env.emplace_back(entry);
    }
    env.emplace_back("TERM=xterm-256color");
    env.emplace_back("LANG=C.UTF-8");
    // An extra entry takes the place of one of the same name.
    for (const auto& e : extra) {
        // The name keeps its '=', so that "LANG=" does not also remove "LANGUAGE=". Each extra
        // entry must have the form NAME=value.
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
        env.push_back(e);
    }
    return env;
}

BackgroundRun::BackgroundRun(const std::string& binary, const std::vector<std::string>& arguments,
                             const std::string& directory, const std::string& out_path, const std::string& err_path,
                             const std::vector<std::string>& env) {
    std::vector<std::string> environment = child_environment(env);
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto envp = pointers(environment);
    auto argp = pointers(argv);
    pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A session of its own has no controlling terminal, and keys such as Ctrl-C in the
        // tester's terminal do not reach it.
        setsid();
        const int in = open("/dev/null", O_RDONLY);
        // Opened before the chdir, so relative output paths start from the test's directory, while
        // a relative binary is looked up from the new one.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (chdir(directory.c_str()) != 0) _exit(126);
        execve(binary.c_str(), argp.data(), envp.data());
        // Reached only if execve failed. _exit is used so that the child does not flush the test's
        // buffered output a second time; 126 above stands for a failed setup.
        _exit(127);
    }
    remember_child(pid);
}

BackgroundRun::~BackgroundRun() {
    // A timeout of zero reaps a program that has ended and kills one that has not, so none
    // outlives its object.
    if (pid > 0) wait(0);
}

void BackgroundRun::send_signal(int signal_number) {
    // After wait the pid is -1, and kill with -1 would signal every process the user may signal.
    if (pid > 0) kill(pid, signal_number);
}

ExitStatus BackgroundRun::wait(unsigned timeout_ms) {
    // A later call returns the stored status, as the child can be reaped only once.
    if (pid <= 0) return status;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int ws = 0;
    for (;;) {
        const pid_t got = waitpid(pid, &ws, WNOHANG);
        if (got == pid) {
            status = status_of(ws);
            break;
        }
        if (got < 0 && errno != EINTR) break;
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            status = status_of(ws);
            // A timeout of zero asks for the kill, so it is not reported as a timeout.
            status.timed_out = timeout_ms > 0;
            break;
        }
        usleep(5000);
    }
    forget_child(pid);
    pid = -1;
    return status;
}

std::string describe(const ExitStatus& s) {
    // Asked first, because a run killed at its deadline also carries the signal's number.
    if (s.timed_out) return "timed out (killed)";
    if (s.exited) return "exit status " + std::to_string(s.code);
    if (s.signal) return std::string("killed by signal ") + std::to_string(s.signal) + " (" + strsignal(s.signal) + ")";
    return "still running";
}

PipedRun run_piped(const std::string& binary, const std::string& directory, std::string_view keys,
                   const PipedOptions& options) {
    int in[2], out[2], err[2];
    // Close-on-exec drops the child's copies of all six ends. If the write end of its own input
    // stayed open in it, the program would never see the end of input. The dup2 copies below do
    // not carry the flag.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> env = child_environment(options.env);
    std::vector<std::string> argv = {binary};
    auto envp = pointers(env);
    auto argp = pointers(argv);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        setsid();   // no controlling terminal: the program sees pipes only
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (options.file_size_limit >= 0) {
            signal(SIGXFSZ, SIG_IGN);   // a write beyond the limit fails with EFBIG instead
            rlimit limit{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (chdir(directory.c_str()) != 0) _exit(126);
        execve(binary.c_str(), argp.data(), envp.data());
        _exit(127);
    }
    remember_child(pid);
    // The test must give up the child's ends, or its own copies would keep the output streams from
    // ever ending.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // With more keys than the pipe holds, a blocking write could wait for a program that is itself
    // waiting for its output to be read.
    fcntl(in[1], F_SETFL, O_NONBLOCK);

    PipedRun run;
    auto deadline = Clock::now() + std::chrono::milliseconds(options.timeout_ms);
    const auto kill_at = Clock::now() + std::chrono::microseconds(options.kill_after_us);
    // A negative delay means no kill, which is treated as already done.
    bool killed = options.kill_after_us < 0;
    std::size_t written = 0;
    int in_fd = in[1];
    // Without keys the program meets the end of input at once.
    if (keys.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    while (out_open || err_open || in_fd >= 0) {
        long left = remaining_ms(deadline);
        if (left == 0) break;
        if (!killed) {
            if (Clock::now() >= kill_at) {
                kill(pid, SIGKILL);
                killed = true;
            } else {
                // Shortens the poll so that the kill comes close to its moment. Under a
                // millisecond this is 0, and the loop just goes round until the time is reached.
                left = std::min(left, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            kill_at - Clock::now()).count()));
            }
        }
        // poll skips a negative descriptor and reports nothing for it, so closed streams keep
        // their place in the array.
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        // Never sleeps longer than 100 ms, so the end of the program is noticed even if the
        // streams stay silent.
        if (poll(fds, 3, static_cast<int>(std::min(left, 100L))) < 0 && errno != EINTR) break;
        if (fds[0].revents) out_open = read_some(out[0], run.out);
        if (fds[1].revents) err_open = read_some(err[0], run.err);
        if (in_fd >= 0 && fds[2].revents) {
            ssize_t n = (fds[2].revents & POLLOUT) ? write(in_fd, keys.data() + written, keys.size() - written) : -1;
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 && errno == EAGAIN) continue;
            if (n < 0 || written == keys.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
        // The program may end without reading all its input or closing its
        // output (a grandchild keeps none): stop once it has ended.
        int ws;
        if (!out_open && !err_open) break;
        if (waitpid(pid, &ws, WNOHANG) == pid) {
            // Output written just before the end may still be in the pipe; it is read until a poll
            // without waiting finds nothing more.
            while (read_some(out[0], run.out) && out_open) {
                pollfd f{out[0], POLLIN, 0};
                if (poll(&f, 1, 0) <= 0) break;
            }
            while (read_some(err[0], run.err) && err_open) {
                pollfd f{err[0], POLLIN, 0};
                if (poll(&f, 1, 0) <= 0) break;
            }
            run.status = status_of(ws);
            forget_child(pid);
            if (in_fd >= 0) close(in_fd);
            close(out[0]);
            close(err[0]);
            return run;
        }
    }
    if (in_fd >= 0) close(in_fd);
    int ws = 0;
    for (;;) {
        long left = remaining_ms(deadline);
        // Tried before the deadline is looked at, so a program that has already ended keeps its
        // own status.
        pid_t r = waitpid(pid, &ws, WNOHANG);
        if (r == pid) {
            run.status = status_of(ws);
            break;
        }
        if (left == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &ws, 0);
            run.status = status_of(ws);
            run.status.timed_out = true;
            break;
        }
        usleep(2000);
    }
    forget_child(pid);
    close(out[0]);
    close(err[0]);
    return run;
}

PtyProgram::PtyProgram(const std::string& binary, const std::string& directory,
                       const std::vector<std::string>& extra_env, int rows, int columns, bool job_control) {
    initial_modes = standard_modes();
    winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
    std::vector<std::string> env = child_environment(extra_env);
    std::vector<std::string> argv = {binary};
    auto envp = pointers(env);
    auto argp = pointers(argv);
    // Carries the program's pid from the waiter to the test, which under job control is only its
    // grandparent.
    int report[2] = {-1, -1};
    if (job_control && pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The child leads a new session with this terminal as its controlling terminal and its
    // standard streams.
    waiter = forkpty(&master, nullptr, &initial_modes, &size);
    if (waiter < 0) throw std::runtime_error("forkpty failed");
    if (waiter == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        if (!job_control) {
            execve(binary.c_str(), argp.data(), envp.data());
            _exit(127);
        }
        // The waiter: the program in a foreground process group of its own.
        signal(SIGTTOU, SIG_IGN);
        pid_t program = fork();
        if (program == 0) {
            // Done here and again in the waiter, so the group exists whichever of the two runs
            // first.
            setpgid(0, 0);
            tcsetpgrp(0, getpid());
            // An ignored signal would stay ignored through execve. It was ignored because a
            // background process that calls tcsetpgrp is otherwise stopped by it.
            signal(SIGTTOU, SIG_DFL);
            execve(binary.c_str(), argp.data(), envp.data());
            _exit(127);
        }
        setpgid(program, program);
        tcsetpgrp(0, program);
        (void)!write(report[1], &program, sizeof program);
        int ws = 0;
        // Without WUNTRACED this returns only when the program ends, so a program that is merely
        // stopped keeps its waiter.
        while (waitpid(program, &ws, 0) < 0 && errno == EINTR) {
        }
        // Death by a signal is passed on as an exit code: signal 9 gives 137. Under job control
        // wait_exit therefore sees an exit, not a signal.
        _exit(WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws));
    }
    pid = waiter;
    if (job_control) {
        // With this end closed, the read below returns instead of hanging if the waiter ended
        // without writing; pid then stays the waiter's.
        close(report[1]);
        pid_t program = -1;
        if (read(report[0], &program, sizeof program) == static_cast<ssize_t>(sizeof program)) pid = program;
        close(report[0]);
        remember_child(pid);
    }
    remember_child(waiter);
    // A later child that inherited the master would keep the terminal alive after hang_up.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // Never blocked on a write while the program waits for its output to be read.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

bool PtyProgram::stopped() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter stands two bytes behind the name's closing bracket, as in "12 (a b) T". The
    // last bracket is sought since the name may contain some itself. A vanished process leaves the
    // line empty and counts as not stopped.
    std::size_t close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() &&
           (line[close_paren + 2] == 'T' || line[close_paren + 2] == 't');
}

PtyProgram::~PtyProgram() {
    // A status already filled in means the waiter was reaped, and its number may by now belong to
    // another process.
    if (waiter > 0 && !status.exited && status.signal == 0) {
        if (pid != waiter) kill(pid, SIGKILL);
        kill(waiter, SIGKILL);
        int ws;
        waitpid(waiter, &ws, 0);
    }
    if (pid > 0) forget_child(pid);
    if (waiter > 0) forget_child(waiter);
    if (master >= 0) close(master);
}

void PtyProgram::type(std::string_view bytes) {
    std::size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (done < bytes.size() && remaining_ms(deadline) > 0) {
        // Reads between the writes, so that a program blocked on its own output can go on to take
        // the keys. The bytes pass through the terminal's modes: a 0x03 raises SIGINT while ISIG
        // is set.
        pollfd f[2] = {{master, POLLOUT, 0}, {master, POLLIN, 0}};
        poll(f, 2, 50);
        if (f[1].revents & POLLIN) read_some(master, output);
        answer_requests();
        if (f[0].revents & POLLOUT) {
            ssize_t n = write(master, bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 1024));
            if (n > 0) done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        }
    }
}

// The terminal's answer to a cursor position request (ESC [ 6 n), as a
// terminal that draws ambiguous characters one column wide gives it.
void PtyProgram::answer_requests() {
    for (std::size_t at = output.find("\x1b[6n", answered); at != std::string::npos;
         at = output.find("\x1b[6n", answered)) {
        // Each request is answered once. One split over two reads is found when its rest has
        // arrived, as the search runs over all output since the last answer.
        answered = at + 4;
        if (master >= 0) (void)!write(master, "\x1b[1;2R", 6);
    }
}

bool PtyProgram::wait_for(std::string_view needle, unsigned timeout_ms, std::size_t from) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Searches the collected output, so text that came earlier matches at once. To wait for
        // something new, pass the output's size from before the action as from.
        if (output.size() > from && output.find(needle, from) != std::string::npos) return true;
        long left = remaining_ms(deadline);
        if (left == 0 || master < 0) return false;
        pollfd f{master, POLLIN, 0};
        if (poll(&f, 1, static_cast<int>(std::min(left, 50L))) > 0 && !read_some(master, output)) {
            return output.size() > from && output.find(needle, from) != std::string::npos;
        }
        answer_requests();
    }
}

// Reads for the full time even when nothing comes; only the end of the stream cuts it short.
void PtyProgram::drain(unsigned ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (master >= 0) {
        long left = remaining_ms(deadline);
        if (left == 0) return;
        pollfd f{master, POLLIN, 0};
        if (poll(&f, 1, static_cast<int>(std::min(left, 50L))) > 0 && !read_some(master, output)) return;
        answer_requests();
    }
}

void PtyProgram::settle(unsigned quiet_ms, unsigned timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto quiet_until = Clock::now() + std::chrono::milliseconds(quiet_ms);
    while (master >= 0 && remaining_ms(deadline) > 0 && remaining_ms(quiet_until) > 0) {
        pollfd f{master, POLLIN, 0};
        if (poll(&f, 1, static_cast<int>(std::min(remaining_ms(quiet_until), 50L))) > 0) {
            if (!read_some(master, output)) return;
            answer_requests();
            // Each piece of output starts the quiet time afresh, so a program that keeps drawing
            // is bounded by the overall timeout alone.
            quiet_until = Clock::now() + std::chrono::milliseconds(quiet_ms);
        }
    }
}

void PtyProgram::resize(int rows, int columns) {
    winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(columns), 0, 0};
    // When the size really changes, the kernel sends SIGWINCH to the terminal's foreground process
    // group.
    ioctl(master, TIOCSWINSZ, &size);
}

void PtyProgram::send_signal(int signal_number) { kill(pid, signal_number); }

void PtyProgram::hang_up() {
    if (master >= 0) close(master);
    // The negative value tells the reading loops and the destructor that the terminal is gone.
    master = -1;
}

// Waits for the waiter, the test's direct child, which ends with the program. Meant to be called
// once, since the waiter is reaped here.
ExitStatus PtyProgram::wait_exit(unsigned timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int ws;
        if (waitpid(waiter, &ws, WNOHANG) == waiter) {
            // Collects the last output still held by the terminal.
            drain(20);
            status = status_of(ws);
            forget_child(pid);
            forget_child(waiter);
            return status;
        }
        long left = remaining_ms(deadline);
        if (left == 0) {
            if (pid != waiter) kill(pid, SIGKILL);
            kill(waiter, SIGKILL);
            waitpid(waiter, &ws, 0);
            status = status_of(ws);
            status.timed_out = true;
            forget_child(pid);
            forget_child(waiter);
            return status;
        }
        if (master >= 0) {
            pollfd f{master, POLLIN, 0};
            // Keeps reading while waiting, or a program with much output would block on a full
            // terminal and never end.
            if (poll(&f, 1, static_cast<int>(std::min(left, 20L))) > 0) read_some(master, output);
            answer_requests();
        } else {
            usleep(5000);
        }
    }
}

termios PtyProgram::modes() const {
    termios t{};
    // On Linux the master shows the modes the program set on its side. If the call fails, all
    // fields stay zero.
    tcgetattr(master, &t);
    return t;
}

bool same_modes(const termios& a, const termios& b, std::string* difference) {
    // Returns true when the values differ and describes them as found instead of expected, so a
    // holds the expected modes and b the found ones. Comparison ends at the first difference. The
    // speed bits of c_cflag are masked out.
    auto differ = [&](const char* what, unsigned long x, unsigned long y) {
        if (x == y) return false;
        if (difference) {
            char buffer[128];
            std::snprintf(buffer, sizeof buffer, "%s %#lx instead of %#lx", what, x, y);
            *difference = buffer;
        }
        return true;
    };
    if (differ("c_iflag", b.c_iflag, a.c_iflag) || differ("c_oflag", b.c_oflag, a.c_oflag) ||
        differ("c_cflag", b.c_cflag & ~CBAUD, a.c_cflag & ~CBAUD) || differ("c_lflag", b.c_lflag, a.c_lflag))
        return false;
    for (int cc : {VINTR, VQUIT, VERASE, VKILL, VEOF, VMIN, VTIME, VSTART, VSTOP, VSUSP})
        if (differ("c_cc", b.c_cc[cc], a.c_cc[cc])) return false;
    return true;
}

std::vector<std::string> modes_left_on(std::string_view output) {
    struct Pair {
        const char* on;
        const char* off;
        const char* name;
    };
    static const Pair pairs[] = {
        {"\x1b[?1049h", "\x1b[?1049l", "alternate screen (1049)"},
        {"\x1b[?1047h", "\x1b[?1047l", "alternate screen (1047)"},
        {"\x1b[?47h", "\x1b[?47l", "alternate screen (47)"},
        {"\x1b[?25l", "\x1b[?25h", "hidden cursor"},
        {"\x1b[?1h", "\x1b[?1l", "application cursor keys"},
        {"\x1b=", "\x1b>", "application keypad"},
        {"\x1b[?1000h", "\x1b[?1000l", "mouse reporting"},
        {"\x1b[?1002h", "\x1b[?1002l", "mouse reporting (1002)"},
        {"\x1b[?1006h", "\x1b[?1006l", "mouse reporting (1006)"},
        {"\x1b[?2004h", "\x1b[?2004l", "bracketed paste"},
        {"\x1b[?7l", "\x1b[?7h", "line wrap off"},
    };
    std::vector<std::string> left;
    for (const auto& p : pairs) {
        // Only the last switch each way counts: on at 10 and off at 200 is clean, a further on at
        // 300 is left on. For the cursor and line wrap, "on" is the sequence ending in l, as that
        // is the state to be undone.
        std::size_t on = output.rfind(p.on);
        if (on == std::string_view::npos) continue;
        std::size_t off = output.rfind(p.off);
        if (off == std::string_view::npos || off < on) left.emplace_back(p.name);
    }
    return left;
}

bool shows(std::string_view output, std::string_view sjis_text) {
    if (output.find(sjis_text) != std::string_view::npos) return true;
    auto utf8 = sjis_to_utf8(sjis_text);
    if (!utf8) return false;
    if (output.find(*utf8) != std::string_view::npos) return true;
    // Drawn on the screen cell by cell: as a terminal of 80 x 25 shows it.
    jw::test::VtScreen screen(25, 80, false);
    // Finds text that cursor movements have broken up in the byte stream. Rows are searched one by
    // one, so text running over a row's end is not found.
    screen.feed(output);
    for (int row = 1; row <= screen.rows; ++row)
        if (screen.text(row).find(*utf8) != std::string::npos) return true;
    return false;
}

std::vector<std::size_t> differences(std::string_view a, std::string_view b) {
    std::vector<std::size_t> at;
    std::size_t n = std::max(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (i >= a.size() || i >= b.size() || a[i] != b[i]) at.push_back(i);
    return at;
}

std::string minimal_drawing(long lines, long circles, std::string_view line_count_text,
                            std::string_view circle_count_text, std::string_view colours) {
    std::string d = "jw_cad";
    // Filler up to 135 bytes puts the line count at byte 136, where header_items takes the count
    // text from.
    d.resize(135, 'x');
    // A given text replaces the number in the header only, so the header can declare something
    // other than the records that follow.
    d += line_count_text.empty() ? std::to_string(lines) : std::string(line_count_text);
    d += ',';
    d += circle_count_text.empty() ? std::to_string(circles) : std::string(circle_count_text);
    d += "\r\n";
    if (d.size() < 2389) d.resize(2389, '\0');
    long k = 0;
    for (long i = 0; i < lines; ++i, ++k) {
        std::string record(22, '\0');
        // Filler runs from 0x40 to 0x5F, away from the colour codes 1 to 6, and shifts by one with
        // each record so that neighbours differ.
        for (std::size_t b = 0; b < record.size(); ++b) record[b] = static_cast<char>(0x40 + (b + i) % 32);
        // The colours are dealt out in turn, and k runs on into the circles: with three colours,
        // two lines get the first two and the circles go on with the third. colours must not be
        // empty.
        record[17] = colours[static_cast<std::size_t>(k) % colours.size()];
        d += record;
    }
    for (long i = 0; i < circles; ++i, ++k) {
        std::string record(32, '\0');
        for (std::size_t b = 0; b < record.size(); ++b) record[b] = static_cast<char>(0x80 + (b + i) % 48);
        record[27] = colours[static_cast<std::size_t>(k) % colours.size()];
        d += record;
    }
    return d;
}

// Valid while the header of minimal_drawing fits into 2389 bytes. Two lines and one circle give
// 2406, 2428 and 2460.
std::vector<std::size_t> minimal_colour_offsets(long lines, long circles) {
    std::vector<std::size_t> at;
    for (long i = 0; i < lines; ++i) at.push_back(2389 + 22 * static_cast<std::size_t>(i) + 17);
    for (long i = 0; i < circles; ++i)
        at.push_back(2389 + 22 * static_cast<std::size_t>(lines) + 32 * static_cast<std::size_t>(i) + 27);
    return at;
}

// Returns the raw wait status, to be read with WIFEXITED or WIFSIGNALED. With a negative delay no
// kill is sent, and the call lasts as long as the program does.
int run_program_killed(const std::string& binary, const std::string& directory, const std::vector<std::string>& arguments, long kill_after_us,
                       int out) {
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(directory.c_str()) != 0) _exit(126);
        const int null = ::open("/dev/null", O_RDWR);
        if (out < 0) out = null;
        dup2(null, 0), dup2(out, 1), dup2(out, 2);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (kill_after_us >= 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
        // The child has not been reaped yet, so the number is still its own even if it has already
        // ended; its exit status then stands.
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

}  // namespace jw::testing
