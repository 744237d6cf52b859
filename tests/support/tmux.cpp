/*
 * Drives a terminal by running the tmux client once for each action, against a server with its own
 * socket and settings. Inside the pane a shell writes the command's process id and exit status to
 * files, which pid(), exited() and exit_status() read without asking tmux. lines() captures the
 * screen, screen() joins it and wait_for() polls that; cells() replays a coloured capture into a
 * VtScreen. The command runs on its own time, so wait after sending keys before reading the
 * screen.
 */
#include "support/tmux.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace jw::test {

namespace {

// Runs a program with its arguments and returns what it wrote to standard output.
std::string run_program(const std::vector<std::string>& argv, int* status = nullptr) {
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // While the parent held this end open, the read loop would never see the end of the output.
    // Reading comes before waitpid because a child that fills the pipe blocks until someone
    // empties it.
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int wait_status = 0;
    waitpid(child, &wait_status, 0);
    if (status) *status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return text;
}

std::string unique_name() {
    // The process id separates test programs running side by side, the counter the runs within
    // one: process 4711 gives jwtest-4711-0, then jwtest-4711-1.
    static std::atomic<int> counter{0};
    return "jwtest-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

bool tmux_available() {
    int status = -1;
    run_program({"tmux", "-V"}, &status);
    return status == 0;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TmuxRun::TmuxRun(const std::string& command, int columns_, int rows_, std::string directory_)
    : directory(std::move(directory_)), columns(columns_), rows(rows_) {
    // The server's socket lives in a directory of the run's own, removed
    // with it: tmux leaves its sockets behind when the server ends.
    const std::string name = unique_name();
    state_directory = (std::filesystem::temp_directory_path() / name).string();
    std::filesystem::create_directories(state_directory);
    socket = state_directory + "/socket";
    if (directory.empty()) directory = state_directory;
    config = directory + "/tmux.conf." + name;
    // remain-on-exit keeps the last screen readable after the command ends. The temporary stream
    // closes at the end of this statement, so the file is complete before tmux reads it.
    std::ofstream(config) << "set -g status off\n"
                             "set -g remain-on-exit on\n"
                             "set -g default-shell /bin/sh\n"
                             "set -g history-limit 2000\n";
    // tmux does not always learn a pane's exit status, so a shell around the
    // command writes it down, and the command's process id too.
    status_file = directory + "/.status." + name;
    pid_file = directory + "/.pid." + name;
    std::string quoted = "'";
    // A quote cannot stand inside single quotes, so each one closes the string, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // The inner shell writes its own id and then replaces itself by exec, so the id stays that of
    // the shell running the command. The outer shell waits for it and then writes the exit status.
    std::string pane = "sh -c 'echo $$ > " + pid_file + "; exec sh -c \"$1\"' sh " + quoted + "; echo $? > " +
                       status_file;
    tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), "-c", directory, "-s",
          "main", pane});
}

TmuxRun::~TmuxRun() {
    tmux({"kill-server"});
    std::error_code ignored;
    std::filesystem::remove(config, ignored);
    std::filesystem::remove(status_file, ignored);
    std::filesystem::remove(pid_file, ignored);
    std::filesystem::remove_all(state_directory, ignored);
}

std::string TmuxRun::tmux(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"tmux", "-u", "-S", socket, "-f", config};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_program(argv);
}

// With -l "Enter" is typed as five letters; press() leaves it out, so there the same word is the
// key.
void TmuxRun::type(const std::string& text) const { tmux({"send-keys", "-t", "main", "-l", text}); }
void TmuxRun::press(const std::string& key_name) const { tmux({"send-keys", "-t", "main", key_name}); }
void TmuxRun::resize(int new_columns, int new_rows) const {
    tmux({"resize-window", "-t", "main", "-x", std::to_string(new_columns), "-y", std::to_string(new_rows)});
}

std::vector<std::string> TmuxRun::lines() const {
    std::vector<std::string> result;
    std::istringstream in(tmux({"capture-pane", "-p", "-t", "main"}));
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

std::string TmuxRun::screen() const {
    std::string joined;
    for (const auto& line : lines()) joined += line + "\n";
    return joined;
}

VtScreen TmuxRun::cells() const {
    VtScreen screen(rows, columns, false);
    std::istringstream in(tmux({"capture-pane", "-p", "-e", "-t", "main"}));
    int row = 1;
    for (std::string line; std::getline(in, line) && row <= rows; ++row)
        screen.feed("\x1b[" + std::to_string(row) + ";1H" + line);  // the colours go on from row to row
    return screen;
}

bool TmuxRun::wait_for(const std::string& text, int timeout_ms) const {
    // Only the sleeps are counted, not the time tmux takes. The look comes before the time check:
    // a timeout of 100 looks at 0, 50 and 100, and one of 0 looks once.
    for (int waited = 0;; waited += 50) {
        if (screen().find(text) != std::string::npos) return true;
        if (waited >= timeout_ms) return false;
        sleep_ms(50);
    }
}

// The shell creates the file before echo fills it, so content counts, not existence. Until then
// exit_status() would read 0, the same as success.
bool TmuxRun::exited() const { return !read_file(status_file).empty(); }

bool TmuxRun::wait_for_exit(int timeout_ms) const {
    for (int waited = 0;; waited += 50) {
        if (exited()) return true;
        if (waited >= timeout_ms) return false;
        sleep_ms(50);
    }
}

int TmuxRun::exit_status() const { return std::atoi(read_file(status_file).c_str()); }

int TmuxRun::pid() const {
    for (int waited = 0; waited < 5000 && read_file(pid_file).empty(); waited += 20) sleep_ms(20);
    return std::atoi(read_file(pid_file).c_str());
}

std::vector<std::string> columns_of(const std::string& line) {
    std::vector<std::string> result;
    for (std::size_t i = 0; i < line.size();) {
        unsigned char b = static_cast<unsigned char>(line[i]);
        // The first byte gives the length, and each later byte adds six bits: E3 81 82 becomes 3,
        // 0xC1, then 0x3042. A stray continuation byte counts as one character, so the loop always
        // moves on.
        std::size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        char32_t c = b < 0x80 ? b : b >= 0xF0 ? (b & 0x07) : b >= 0xE0 ? (b & 0x0F) : (b & 0x1F);
        for (std::size_t k = 1; k < length && i + k < line.size(); ++k)
            c = c << 6 | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        result.push_back(line.substr(i, length));
        if (vt_char_width(c, false) == 2) result.emplace_back();
        i += length;
    }
    return result;
}

}  // namespace jw::test
