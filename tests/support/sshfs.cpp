/*
 * Runs a private sshd and its sshfs mounts as child processes and ends them again. The Share
 * constructor looks for the tools, then start_sshd makes keys and settings and waits until the
 * server's port answers; sshd_ holds a process id only after that. mount_at adds a ShareMount,
 * which builds its sshfs command from the share's port, user, directory and ssh_config and takes
 * the kernel's mount table as proof of success. A ShareMount keeps a reference to its Share, so
 * the Share must outlive it.
 */
#include "support/sshfs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace jw::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The first of the paths that is an executable file, or "".
std::string executable(std::initializer_list<const char*> candidates) {
    for (const char* path : candidates)
        if (::access(path, X_OK) == 0) return path;
    return "";
}

// A program found on PATH or in the usual system directories.
std::string program(const std::string& name) {
    const char* path = std::getenv("PATH");
    // The system directories come last, so PATH wins, yet tools in sbin are found for users whose
    // PATH leaves it out.
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Starts a program with its output to `log`, as a child that dies with the
// test process, so that a test killed by its watchdog leaves no server.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = ::fork();
    // The parent leaves here with the child's id, or with -1 when fork failed; only the child goes
    // on, and it never returns from this function.
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDONLY);
    // Appending lets output and errors share one file, and lets the two ssh-keygen runs both keep
    // their text in keys.log for tail_of.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (null >= 0) ::dup2(null, 0);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    ::setsid();
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execv needs the closing null and does not search PATH, so argv[0] must be a path from
    // program() or executable().
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Runs a program to its end; its exit code, or -1.
int run(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = spawn(argv, log);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits for a child to end within the time; false when it has not.
bool reaped(pid_t pid, int milliseconds) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means that an earlier call has already collected the child. The clock is looked
        // at only after waitpid, so a time of 0 still asks once, as the polling loops do.
        if (got == pid || (got < 0 && errno == ECHILD)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop_child(pid_t pid) {
    // kill() takes -1 as every process the user may signal and 0 as the caller's own group, so the
    // id of a child that never started must stop here.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!reaped(pid, 3000)) {
        ::kill(pid, SIGKILL);
        reaped(pid, 3000);
    }
}

// Whether a mount point is in this process's mount table.
bool is_mounted(const std::string& path) {
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The fifth field is the mount point: "36 35 0:50 / /tmp/m rw" gives /tmp/m. Reading the
        // table does not touch the mount, where a file call can hang once the connection is dead.
        fields >> id >> parent >> device >> root >> point;
        if (point == path) return true;
    }
    return false;
}

int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // The port stays 0, which asks the kernel for any free one, and getsockname reads which it
    // gave. After the close it is only a candidate; 0 is returned on failure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Every process below pid, the deepest first: the children of each of its
// threads.
void descendants(pid_t pid, std::vector<pid_t>& out) {
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            // Going down before adding the child gives the order: with 10 the parent of 11 and 11
            // the parent of 12, descendants(10) yields 12, 11. The starting process is not in the
            // list.
            descendants(child, out);
            out.push_back(child);
        }
    }
}

std::string tail_of(const std::string& path) {
    std::string text = read_bytes(path);
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

}  // namespace

const char* mount_kind_name(MountKind kind) {
    switch (kind) {
        case MountKind::plain: return "default";
        case MountKind::no_hard_links: return "disable_hardlink";
        case MountKind::direct_io: return "direct_io";
    }
    return "?";
}

Share::Share() {
    const std::string sshd = executable({"/usr/sbin/sshd", "/usr/bin/sshd"});
    // The first thing found missing decides `why`. /dev/fuse is opened, not just looked for,
    // because it can exist and still be closed to this user.
    if (program("sshfs").empty()) why = "sshfs is not installed";
    else if (sshd.empty()) why = "sshd is not installed";
    else if (program("ssh-keygen").empty() || program("ssh").empty()) why = "the ssh client is not installed";
    else if (program("fusermount3").empty() && program("fusermount").empty()) why = "fusermount is not installed";
    else if (const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC); fuse < 0) why = "/dev/fuse cannot be opened";
    else ::close(fuse);
    if (!why.empty()) return;
    const passwd* entry = ::getpwuid(::getuid());
    user = entry ? entry->pw_name : "root";
    directory = scratch_.file("served");
    ::mkdir(directory.c_str(), 0755);
    if (!start_sshd()) {
        if (why.empty()) why = "sshd did not start";
    }
}

bool Share::start_sshd() {
    const std::string log = scratch_.file("keys.log");
    const std::string host_key = scratch_.file("host_key"), user_key = scratch_.file("user_key");
    for (const std::string& key : {host_key, user_key})
        if (run({program("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-f", key}, log) != 0) {
            why = "ssh-keygen failed: " + tail_of(log);
            return false;
        }
    const std::string authorized = scratch_.file("authorized_keys");
    write_bytes(authorized, read_bytes(user_key + ".pub"));
    ::chmod(authorized.c_str(), 0600);
    // sshd run as root wants its privilege separation directory.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
    const std::string config = scratch_.file("sshd_config");
    // Only loopback is served and only keys are accepted, for root too, since tests may run as
    // root. StrictModes is off because sshd would otherwise check the owners and modes of the
    // directories above authorized_keys; internal-sftp needs no separate server program.
    write_bytes(config, "ListenAddress 127.0.0.1\n"
                        "HostKey " + host_key + "\n"
                        "AuthorizedKeysFile " + authorized + "\n"
                        "PermitRootLogin prohibit-password\n"
                        "PasswordAuthentication no\n"
                        "KbdInteractiveAuthentication no\n"
                        "UsePAM no\n"
                        "StrictModes no\n"
                        "PidFile none\n"
                        "Subsystem sftp internal-sftp\n");
    const std::string sshd = executable({"/usr/sbin/sshd", "/usr/bin/sshd"});
    // A free port can be taken by someone else before sshd binds it: tried
    // again on another.
    for (int attempt = 0; attempt < 3 && sshd_ < 0; ++attempt) {
        port = free_loopback_port();
        const std::string sshd_log = scratch_.file("sshd.log");
        // With -D sshd stays in the foreground, so this pid is the listener itself and its end can
        // be noticed; -e sends its messages to standard error, which spawn puts in the log.
        const pid_t pid = spawn({sshd, "-D", "-e", "-f", config, "-p", std::to_string(port)}, sshd_log);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline && !accepts(port)) {
            if (reaped(pid, 0)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (accepts(port)) {
            sshd_ = pid;
        } else {
            stop_child(pid);
            why = "sshd did not listen: " + tail_of(sshd_log);
        }
    }
    if (sshd_ < 0) return false;
    // An attempt that failed before this one has left its text here, and a running share should
    // give no reason for failure.
    why.clear();
    ssh_config = scratch_.file("ssh_config");
    // The host key is new for each Share, so it is neither checked nor remembered. BatchMode makes
    // ssh fail rather than ask a question, and IdentitiesOnly keeps an agent's other keys from
    // being offered first.
    write_bytes(ssh_config, "Host *\n"
                            "  IdentityFile " + user_key + "\n"
                            "  IdentitiesOnly yes\n"
                            "  StrictHostKeyChecking no\n"
                            "  UserKnownHostsFile /dev/null\n"
                            "  BatchMode yes\n"
                            "  LogLevel ERROR\n");
    return true;
}

ShareMount& Share::mount_at(const std::string& name, MountKind kind) {
    const std::string point = scratch_.file(name);
    ::mkdir(point.c_str(), 0755);
    // The unique_ptr keeps each mount at its address while the vector grows, so references
    // returned earlier stay valid. A failed mount is returned too: the caller looks at `mounted`
    // and `why`.
    mounts_.push_back(std::make_unique<ShareMount>(*this, point, kind));
    mounts_.back()->mount();
    return *mounts_.back();
}

void Share::kill_connections() {
    if (sshd_ <= 0) return;
    std::vector<pid_t> below;
    // All ids are collected before the first kill, because children of a dead process get another
    // parent and could no longer be found from sshd_. The listener is not among them, so mounting
    // again remains possible.
    descendants(sshd_, below);
    for (const pid_t pid : below) ::kill(pid, SIGKILL);
}

Share::~Share() {
    // The mounts first, while their server still answers.
    mounts_.clear();
    if (sshd_ > 0) {
        kill_connections();
        stop_child(sshd_);
    }
}

ShareMount::ShareMount(Share& share, const std::string& mount_point, MountKind k)
    : path(mount_point), kind(k), share_(share) {}

ShareMount::~ShareMount() { unmount(); }

bool ShareMount::mount() {
    // The flag is changed only here and in unmount(), not when a connection is killed; after such
    // a loss remount() is the call that starts a new sshfs.
    if (mounted) return true;
    why.clear();
    if (!share_.available()) {
        why = share_.why;
        return false;
    }
    std::vector<std::string> argv{program("sshfs"), "-f", "-F", share_.ssh_config, "-p", std::to_string(share_.port)};
    if (kind == MountKind::no_hard_links) argv.insert(argv.end(), {"-o", "disable_hardlink"});
    if (kind == MountKind::direct_io) argv.insert(argv.end(), {"-o", "direct_io"});
    argv.push_back(share_.user + "@127.0.0.1:" + share_.directory);
    argv.push_back(path);
    const std::string log = path + ".log";
    sshfs_ = spawn(argv, log);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && !is_mounted(path)) {
        if (reaped(sshfs_, 0)) {
            // The child has been collected, so its number may be given to another process; -1
            // keeps stop_child from signalling that one.
            sshfs_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mounted = is_mounted(path);
    if (!mounted) {
        stop_child(sshfs_);
        sshfs_ = -1;
        why = std::string("sshfs (") + mount_kind_name(kind) + ") did not mount: " + tail_of(log);
    }
    return mounted;
}

void ShareMount::unmount() {
    const std::string fusermount = !program("fusermount3").empty() ? program("fusermount3") : program("fusermount");
    const std::string log = path + ".log";
    // The table is asked again after a failed attempt, since the mount may have gone by itself
    // meanwhile; only one that is still there is detached with -z.
    if (is_mounted(path) && run({fusermount, "-u", path}, log) != 0 && is_mounted(path))
        run({fusermount, "-u", "-z", path}, log);   // busy, or its sshfs is dead
    if (sshfs_ > 0 && !reaped(sshfs_, 5000)) stop_child(sshfs_);
    sshfs_ = -1;
    mounted = false;
}

void ShareMount::kill_ssh() {
    if (sshfs_ <= 0) return;
    // sshfs starts ssh through a process that ends at once, so ssh is no
    // child of it: it is found by the mount's own ssh settings on its
    // command line.
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string command = read_bytes(entry.path() / "cmdline");
        // Arguments in cmdline end with a NUL, so this is the program's own name. "/usr/bin/ssh"
        // passes the ending test below, while "/usr/bin/sshfs" does not, although its arguments
        // name the same settings file.
        const std::string program = command.substr(0, command.find('\0'));
        if (program.ends_with("ssh") && command.find(share_.ssh_config) != std::string::npos &&
            command.find("-oPort=" + std::to_string(share_.port)) != std::string::npos)
            ::kill(std::stoi(name), SIGKILL);
    }
}

}  // namespace jw::testing
