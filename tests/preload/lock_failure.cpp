// Loaded into the program by the tests (LD_PRELOAD) to play a file system
// that keeps no locks: flock and the record locks of fcntl fail with the
// errno in JWCOLOR_TEST_LOCK_ERRNO (a number). Every other call of fcntl is
// passed on.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

int refusal() {
    const char* value = std::getenv("JWCOLOR_TEST_LOCK_ERRNO");
    return value != nullptr ? std::atoi(value) : 0;
}

bool is_lock(int command) {
    return command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK || command == F_OFD_SETLKW;
}

using Fcntl = int (*)(int, int, ...);

int pass_on(const char* name, int fd, int command, void* argument) {
    static Fcntl real = reinterpret_cast<Fcntl>(dlsym(RTLD_NEXT, name));
    return real(fd, command, argument);
}

}  // namespace

extern "C" int flock(int fd, int operation) {
    if (const int code = refusal(); code != 0) {
        errno = code;
        return -1;
    }
    using Flock = int (*)(int, int);
    static Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
    return real(fd, operation);
}

// Every argument fcntl takes fits a pointer.
#define JWCOLOR_FCNTL(name)                                  \
    extern "C" int name(int fd, int command, ...) {          \
        va_list list;                                        \
        va_start(list, command);                             \
        void* argument = va_arg(list, void*);                \
        va_end(list);                                        \
        if (const int code = refusal(); code != 0 && is_lock(command)) { \
            errno = code;                                    \
            return -1;                                       \
        }                                                    \
        return pass_on(#name, fd, command, argument);        \
    }
JWCOLOR_FCNTL(fcntl)
JWCOLOR_FCNTL(fcntl64)
