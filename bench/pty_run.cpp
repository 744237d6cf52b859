// pty_run: runs a program on a pseudo-terminal of a given size, as a user's
// terminal would, and measures it.
//
//   pty_run [--cols 80] [--rows 25] [--dir DIR] [--wait-for TEXT]
//           [--answers KEYS] [--timeout-ms N] [--ready-timeout-ms N]
//           [--then-kill 1] [--quiet-ms N] [--log FILE] -- PROGRAM ARGS...
//
// Times count from just before the program is started. The runner reads
// everything the program writes; once TEXT has appeared (the first screen is
// drawn) and the output has been quiet for a moment, it types KEYS (or, with
// --then-kill 1, sends SIGTERM), then reads on until the program has ended.
// The program is killed when TEXT has not appeared within the ready timeout
// or when it has not ended within the timeout. The result is one line of
// key=value pairs: first_byte_ms, ready_ms (TEXT seen), pass_ms (from the
// keys to the end), exit_ms, bytes_before and bytes_after (bytes written to
// the terminal before and after the keys), maxrss_kb, status, ready, timeout.
// --log keeps everything the program wrote in FILE.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int cols = 80, rows = 25;
    std::string dir, wait_for, answers, log_path;
    double timeout_ms = 120000;
    double ready_timeout_ms = 10000;
    double quiet_ms = 30;
    bool then_kill = false;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "pty_run: %s needs a value\n", a.c_str());
            return 2;
        }
        std::string v = argv[++i];
        if (a == "--cols") cols = std::atoi(v.c_str());
        else if (a == "--rows") rows = std::atoi(v.c_str());
        else if (a == "--dir") dir = v;
        else if (a == "--wait-for") wait_for = v;
        else if (a == "--answers") answers = v;
        else if (a == "--timeout-ms") timeout_ms = std::atof(v.c_str());
        else if (a == "--ready-timeout-ms") ready_timeout_ms = std::atof(v.c_str());
        else if (a == "--quiet-ms") quiet_ms = std::atof(v.c_str());
        else if (a == "--then-kill") then_kill = v == "1";
        else if (a == "--log") log_path = v;
        else {
            std::fprintf(stderr, "pty_run: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (i >= argc) {
        std::fprintf(stderr, "usage: pty_run [options] -- PROGRAM ARGS...\n");
        return 2;
    }

    winsize size{};
    size.ws_col = static_cast<unsigned short>(cols);
    size.ws_row = static_cast<unsigned short>(rows);
    int master = -1;
    double t0 = now_ms();
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        std::perror("forkpty");
        return 1;
    }
    if (pid == 0) {
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        execvp(argv[i], argv + i);
        _exit(127);
    }

    std::string seen;  // output kept only while waiting for the prompt
    long long bytes_before = 0, bytes_after = 0;
    double first_byte = -1, ready = -1, sent = -1, last_output = t0;
    bool keys_sent = answers.empty() && wait_for.empty();
    if (keys_sent) sent = t0;
    FILE* log = log_path.empty() ? nullptr : std::fopen(log_path.c_str(), "wb");
    char buffer[65536];
    bool timed_out = false;
    while (true) {
        double t = now_ms();
        bool never_ready = !wait_for.empty() && ready < 0 && t - t0 > ready_timeout_ms;
        if (t - t0 > timeout_ms || never_ready) {
            timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (!keys_sent && ready >= 0 && t - last_output >= quiet_ms) {
            if (then_kill) kill(pid, SIGTERM);
            else write_all(master, answers);
            sent = now_ms();
            keys_sent = true;
        }
        pollfd p{master, POLLIN, 0};
        int r = poll(&p, 1, keys_sent ? 100 : 5);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: the program and its children closed the terminal
        if (log) std::fwrite(buffer, 1, static_cast<std::size_t>(n), log);
        // Answer a cursor position request as a terminal would, with the
        // cursor in column 2 of the last row: one column for the probe
        // character, as a terminal with narrow ambiguous characters has it.
        if (std::string_view(buffer, static_cast<std::size_t>(n)).find("\x1b[6n") != std::string_view::npos)
            write_all(master, "\x1b[" + std::to_string(rows) + ";2R");
        double t_read = now_ms();
        last_output = t_read;
        if (first_byte < 0) first_byte = t_read - t0;
        if (keys_sent) {
            bytes_after += n;
        } else {
            bytes_before += n;
            if (ready < 0) {
                seen.append(buffer, static_cast<std::size_t>(n));
                if (!wait_for.empty() && seen.find(wait_for) != std::string::npos) ready = t_read - t0;
                if (seen.size() > (1U << 20)) seen.erase(0, seen.size() - 4096);
            }
        }
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    double end = now_ms();
    close(master);
    if (log) std::fclose(log);
    std::printf("first_byte_ms=%.3f ready_ms=%.3f pass_ms=%.3f exit_ms=%.3f bytes_before=%lld bytes_after=%lld "
                "maxrss_kb=%ld status=%d ready=%d timeout=%d\n",
                first_byte, ready, sent >= 0 ? end - sent : -1.0, end - t0, bytes_before, bytes_after,
                usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                ready >= 0 ? 1 : 0, timed_out ? 1 : 0);
    return 0;
}
