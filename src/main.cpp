// The process entry: with arguments, the command line; without, prepares
// the terminal, finds the drives, and runs the program with its stops around it.
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>

#include "app/command_line.h"
#include "app/main_screen.h"
#include "host/terminal.h"

int main(int argc, char** argv) {
    // A write beyond RLIMIT_FSIZE fails with EFBIG (a full disk to the
    // program) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc > 1) return jw::command_line_main(argc, argv);
    jw::Run run;
    char cwd[PATH_MAX];
    const char* start_directory = getcwd(cwd, sizeof cwd) ? cwd : ".";
    run.files.drives = jw::drives_from_environment(start_directory, [](const char* name) { return std::getenv(name); });
    int start_up_status = 0;
    run.host = jw::start_up(run.console, start_up_status);
    if (!run.host) return start_up_status;
    return jw::run_to_end(run);
}
