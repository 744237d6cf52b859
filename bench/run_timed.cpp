// run_timed: runs a program on the terminal it was given and, when it has
// ended, writes "start_ns end_ns maxrss_kb status" (CLOCK_MONOTONIC) to a
// file, so a program inside a terminal multiplexer can be timed from outside.
//
//   run_timed OUT -- PROGRAM ARGS...
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {
long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::string(argv[2]) != "--") {
        std::fprintf(stderr, "usage: run_timed OUT -- PROGRAM ARGS...\n");
        return 2;
    }
    long long start = now_ns();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        execvp(argv[3], argv + 3);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    long long end = now_ns();
    std::string out = argv[1];
    std::string tmp = out + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "%lld %lld %ld %d\n", start, end, usage.ru_maxrss,
                 WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    std::fclose(f);
    std::rename(tmp.c_str(), out.c_str());
    return 0;
}
