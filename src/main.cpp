// The process entry: with arguments, the command line; without, prepares
// the console, finds the drives, and runs the program with its stops around it.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "app/command_line.h"
#include "app/main_screen.h"
#include "host/terminal.h"

int main(int argc, char** argv) {
    if (argc > 1) return jw::command_line_main(argc, argv);
    jw::Run run;
    char cwd[PATH_MAX];
    const char* start_directory = getcwd(cwd, sizeof cwd) ? cwd : ".";
    run.files.drives = jw::drives_from_environment(start_directory, [](const char* name) { return std::getenv(name); });
    int start_up_status = 0;
    auto host = jw::start_up(run.console, run.life, run.files, start_up_status);
    if (!host) return start_up_status;
    run.console.host = host.get();
    return jw::run_to_end(run);
}
