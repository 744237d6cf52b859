# Shared by the share benchmarks: a private sshd on a free loopback port with
# throwaway keys, serving $work/served, mounted at $work/mnt by sshfs with
# the options in $share_options; everything undone at the exit. Sourced
# with $share_name (for its messages) set.
for tool in sshfs ssh ssh-keygen fusermount3; do
    command -v "$tool" >/dev/null || { echo "$share_name: skipped ($tool is not installed)"; exit 0; }
done
sshd=$(command -v sshd || echo /usr/sbin/sshd)
[ -x "$sshd" ] || { echo "$share_name: skipped (sshd is not installed)"; exit 0; }
[ -r /dev/fuse ] || { echo "$share_name: skipped (no /dev/fuse)"; exit 0; }

work=$(mktemp -d "${TMPDIR:-/tmp}/jwcolor-share-bench-XXXXXX")
sshd_pid=; sshfs_pid=
cleanup() {
    fusermount3 -u "$work/mnt" 2>/dev/null || fusermount3 -u -z "$work/mnt" 2>/dev/null || true
    [ -n "$sshfs_pid" ] && kill "$sshfs_pid" 2>/dev/null || true
    [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/served" "$work/mnt"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/user_key"
cp "$work/user_key.pub" "$work/authorized_keys"; chmod 600 "$work/authorized_keys"
[ "$(id -u)" = 0 ] && mkdir -p /run/sshd
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
cat > "$work/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
Subsystem sftp internal-sftp
CONFIG
cat > "$work/ssh_config" <<CONFIG
Host *
  IdentityFile $work/user_key
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  BatchMode yes
  LogLevel ERROR
CONFIG
"$sshd" -D -e -f "$work/sshd_config" -p "$port" 2>"$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done
sshfs -f -F "$work/ssh_config" -p "$port" ${share_options:-} "$(id -un)@127.0.0.1:$work/served" "$work/mnt" 2>"$work/sshfs.log" &
sshfs_pid=$!
for _ in $(seq 200); do grep -q " $work/mnt " /proc/self/mountinfo && break; sleep 0.05; done
grep -q " $work/mnt " /proc/self/mountinfo || { echo "$share_name: skipped (sshfs did not mount)"; exit 0; }

