// Runs a command in a real terminal for the tests: a detached tmux session on
// a private server, 80 x 25 unless asked otherwise, without a status line.
// Keys are typed with send-keys and the screen is read with capture-pane.
//
//   jw::test::TmuxRun run("exec ./jwcolor");
//   ASSERT_TRUE(run.wait_for("FILE NAME=?"));
//   run.type("PLAN");
//   run.press("Enter");
//   ASSERT_TRUE(run.wait_for_exit());
//   EXPECT_EQ(run.exit_status(), 0);
#pragma once

#include <string>
#include <vector>

#include "support/vt_screen.h"

namespace jw::test {

// Whether tmux can be run at all (tests skip with a message where not).
bool tmux_available();

struct TmuxRun {
    // Starts `command`, a /bin/sh command line, in `directory` (a fresh
    // temporary directory when empty). Begin it with `exec` to make pid()
    // the program's own process.
    explicit TmuxRun(const std::string& command, int columns = 80, int rows = 25, std::string directory = {});
    ~TmuxRun();  // kills the server and removes a directory it made
    TmuxRun(const TmuxRun&) = delete;
    TmuxRun& operator=(const TmuxRun&) = delete;

    void type(const std::string& text) const;        // literal text, UTF-8
    void press(const std::string& key_name) const;   // a tmux key name: "Enter", "C-c", "Up", "F1"
    void resize(int columns, int rows) const;

    // The screen as text, one string per row (trailing blanks removed).
    std::vector<std::string> lines() const;
    std::string screen() const;                       // the rows joined by '\n'
    // The screen with its colours, read back into a VtScreen.
    VtScreen cells() const;

    // Waits until the screen shows `text` somewhere; false after the timeout.
    bool wait_for(const std::string& text, int timeout_ms = 5000) const;
    bool wait_for_exit(int timeout_ms = 5000) const;
    bool exited() const;
    int exit_status() const;   // the command's exit status once it has exited
    int pid() const;           // the command's process

    std::string directory;     // where the command runs
    int columns;
    int rows;

  private:
    std::string tmux(const std::vector<std::string>& arguments) const;
    std::string state_directory;   // the socket's, and `directory` when none was given
    std::string socket;
    std::string config;
    std::string status_file;
    std::string pid_file;
};

// The characters of a captured row, one entry per terminal column (tmux
// draws ambiguous characters one column wide); the second column of a wide
// character is empty.
std::vector<std::string> columns_of(const std::string& line);

// Reads a small file whole ("" when it is missing).
std::string read_file(const std::string& path);

}  // namespace jw::test
