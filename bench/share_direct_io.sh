#!/usr/bin/env bash
# A drawing of 10^6 records on an sshfs mount with -o direct_io (no shared
# mappings: the rewrite reads a block at a time and writes back the changed
# stretches) against a plain read of the whole file and its write-back
# there, each round on a fresh copy, the medians of BENCH_ROUNDS rounds.
# Usage: bash bench/share_direct_io.sh BUILD_DIR. Prints one row; skips,
# saying why, where sshfs, sshd or /dev/fuse are missing.
set -euo pipefail
build=${1:-build-bench}
rounds=${BENCH_ROUNDS:-5}
share_name="share direct_io"
share_options="-o direct_io"
. "$(dirname "$0")/share_mount.sh"

"$build/tools/make_drawing" --variant . --lines 500000 --arcs 500000 --seed 11 -o "$work/original.jwc"

# One timed command on a fresh copy of the drawing on the mount.
timed() {
    cp "$work/original.jwc" "$work/served/BIG.JWC"; sync
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null || { echo "share direct_io: $1 failed" >&2; exit 1; }
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}
plain() {   # the whole file read, written back and synced, through the mount
    python3 -c '
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
data = bytearray(os.fstat(fd).st_size)
view = memoryview(data)
got = 0
while got < len(data):
    n = os.preadv(fd, [view[got:got + (1 << 20)]], got)
    if n == 0: break
    got += n
os.pwrite(fd, data, 0)
os.fdatasync(fd)
os.close(fd)' "$work/mnt/BIG.JWC"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
jw=(); floor=()
for round in $(seq "$rounds"); do
    if [ $((round % 2)) = 1 ]; then
        jw+=("$(timed "$build/jwcolor" -q -m 1:3,2:4 "$work/mnt/BIG.JWC")"); floor+=("$(timed plain)")
    else
        floor+=("$(timed plain)"); jw+=("$(timed "$build/jwcolor" -q -m 1:3,2:4 "$work/mnt/BIG.JWC")")
    fi
done
# The last round of jwcolor is checked against the same table applied on
# the local disk.
cp "$work/original.jwc" "$work/local.jwc"
"$build/jwcolor" -q -m 1:3,2:4 "$work/local.jwc"
timed "$build/jwcolor" -q -m 1:3,2:4 "$work/mnt/BIG.JWC" >/dev/null
cmp -s "$work/local.jwc" "$work/served/BIG.JWC" || { echo "share direct_io: WRONG RESULT"; exit 1; }
j=$(printf '%s\n' "${jw[@]}" | median); f=$(printf '%s\n' "${floor[@]}" | median)
ratio=$(echo "$j / $f" | bc -l)
met=$(echo "$ratio <= 3" | bc -l)
printf 'share direct_io: 10^6 records, jwcolor %.3f s / read and write-back %.3f s = %.2f (target <= 3: %s)\n' \
    "$j" "$f" "$ratio" "$([ "$met" = 1 ] && echo met || echo NOT MET)"
