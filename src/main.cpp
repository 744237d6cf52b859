// The process entry: with arguments, the command line; without, prepares
// the terminal, finds the drives, and runs the program with its stops around it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <csignal>
#include <new>
#include <cstdlib>

#include "app/command_line.h"
#include "app/main_screen.h"
#include "host/terminal.h"
#include "platform/locale_text.h"

namespace {

int run_program() {
    jw::Run run;
    char cwd[PATH_MAX];
    const char* start_directory = getcwd(cwd, sizeof cwd) ? cwd : ".";
    run.files.drives = jw::drives_from_environment(start_directory, [](const char* name) { return std::getenv(name); });
    int start_up_status = 0;
    run.host = jw::start_up(run.console, start_up_status);
    if (!run.host) return start_up_status;
    return jw::run_to_end(run);
}

}  // namespace

int main(int argc, char** argv) {
    // A standard descriptor closed at start would be taken by the first file
    // opened (the signal pipe, a drawing): /dev/null stands in for it.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF && open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            return 1;
    // A write beyond RLIMIT_FSIZE fails with EFBIG (a full disk to the
    // program) instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    try {
        if (argc > 1) return jw::command_line_main(argc, argv);
        return run_program();
    } catch (const std::bad_alloc&) {
        // Before the run could begin (or after it ended): the memory stop's
        // report, with nothing to close and the terminal given back. Its
        // text is fixed UTF-8 here: there may be no memory for a converter.
        // Under the C locale, ASCII alone, as the plain output is then.
        static const char report[] = "\r\n\xE3\x83\xA1\xE3\x83\xA2\xE3\x83\xAA\xE3\x81\x8C\xE8\xB6\xB3\xE3\x82\x8A"
                                     "\xE3\x81\xBE\xE3\x81\x9B\xE3\x82\x93(ERR=7)\r\n";
        static const char english[] = "\r\nout of memory (error 7)\r\n";
        bool ascii = false;
        try {
            ascii = jw::charset_from_environment(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"), std::getenv("LANG")) ==
                    jw::TextCharset::ascii;
        } catch (const std::bad_alloc&) {
        }
        if (ascii) (void)!write(1, english, sizeof english - 1);
        else (void)!write(1, report, sizeof report - 1);
        return jw::no_memory_error;
    }
}
