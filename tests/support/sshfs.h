// Shares for the tests: a private sshd on a free loopback port, with a
// throwaway host key and user key, and sshfs mounts of a scratch directory
// over ssh to 127.0.0.1, the nearest thing to a network share this machine
// has. Everything lives in one scratch directory and is undone at the end:
// the mounts unmounted, sshd and sshfs killed (by their own process ids),
// the directory removed. Where sshfs, sshd, ssh-keygen or /dev/fuse are
// missing, nothing is started and `why` says what is missing, for a skip.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/faults.h"

namespace jw::testing {

// How a mount is made: sshfs's defaults, as an SFTP server without the
// hard-link extension (no link(), no rename that refuses to replace), or
// with direct I/O (no shared mappings: mmap fails with ENODEV).
enum class MountKind { plain, no_hard_links, direct_io };
const char* mount_kind_name(MountKind kind);

class Share;

// One sshfs mount of the share's directory. sshfs runs in the foreground as
// a child of the test, so that it can be killed by its own id.
class ShareMount {
public:
    ShareMount(Share& share, const std::string& mount_point, MountKind kind);
    ~ShareMount();
    ShareMount(const ShareMount&) = delete;
    ShareMount& operator=(const ShareMount&) = delete;

    // Mounts (again); false, with `why`, when the mount did not appear.
    bool mount();
    // Unmounts, and waits for sshfs to end; a mount whose sshfs has died is
    // taken away lazily.
    void unmount();
    bool remount() {
        unmount();
        return mount();
    }
    // Kills the ssh process under sshfs with SIGKILL: the client's side of
    // the connection is gone, and sshfs ends and takes its mount away.
    void kill_ssh();

    std::string path;          // the mount point
    MountKind kind;
    bool mounted = false;
    std::string why;

private:
    Share& share_;
    pid_t sshfs_ = -1;
};

// A scratch directory served by a private sshd: `directory` is the
// server's side, to be looked at directly; mounts of it are made by
// ShareMount (or `mount_at`).
class Share {
public:
    Share();
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // True when sshd runs and a mount can be tried; otherwise `why` says
    // what is missing or failed.
    bool available() const { return sshd_ > 0; }
    std::string why;

    // A new mount of the directory under the scratch directory.
    ShareMount& mount_at(const std::string& name, MountKind kind);

    // Kills the server's side of every connection (the per-connection sshd
    // processes): the clients lose their share as a network does.
    void kill_connections();

    std::string directory;     // what the share serves, on this machine's disk
    std::string ssh_config;    // the client's settings: key, port, no host check
    std::string user;
    int port = 0;

private:
    friend class ShareMount;
    bool start_sshd();
    ScratchDir scratch_;
    pid_t sshd_ = -1;
    std::vector<std::unique_ptr<ShareMount>> mounts_;
};

}  // namespace jw::testing
