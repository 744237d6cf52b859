#!/usr/bin/env bash
# The drawings of one directory on an sshfs mount over loopback, converted
# by one `jwcolor -q -m 1:3,2:4 DRAWING...` against the floor of an
# all-or-nothing conversion there (pass_floor --group 64: a journal for each
# 64 drawings synced once with its directory, each drawing rewritten through
# its mapping and fdatasynced, the journal removed), at 500 and 2000
# drawings of the sample's size, the medians of BENCH_ROUNDS rounds taken in
# turns, every round checked against the expected bytes.
# Usage: bash bench/share_groups.sh BUILD_DIR. Skips, saying why, where
# sshfs, sshd or /dev/fuse are missing.
set -euo pipefail
build=$(cd "${1:-build-bench}" && pwd)
rounds=${BENCH_ROUNDS:-5}
share_name="share groups"
share_options=""
. "$(dirname "$0")/share_mount.sh"

"$build/tools/make_drawing" --variant . --lines 40 --arcs 20 --texts 10 --points 20 --seed 41 -o "$work/original.jwc"
cp "$work/original.jwc" "$work/expected.jwc"
"$build/jwcolor" -q -m 1:3,2:4 "$work/expected.jwc"
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A per
for count in 500 2000; do
    dir="$work/served/d$count"; mkdir -p "$dir"
    names=(); for i in $(seq 1 "$count"); do names+=("D$i.JWC"); done
    lay_out() { for n in "${names[@]}"; do cp "$work/original.jwc" "$dir/$n"; done; sync; }
    check() { for n in "${names[@]}"; do cmp -s "$work/expected.jwc" "$dir/$n" || { echo "$share_name: WRONG RESULT ($1, $n)"; exit 1; }; done; }
    timed() {   # in the mount's directory
        local start end
        lay_out
        start=$(date +%s.%N)
        (cd "$work/mnt/d$count" && "$@" >/dev/null)
        end=$(date +%s.%N)
        check "$1"
        echo "$end - $start" | bc -l
    }
    jw=(); floor=()
    for round in $(seq "$rounds"); do
        if [ $((round % 2)) = 1 ]; then
            jw+=("$(timed "$build/jwcolor" -q -m 1:3,2:4 "${names[@]}")")
            floor+=("$(timed "$build/bench/pass_floor" --group 64 "${names[@]}")")
        else
            floor+=("$(timed "$build/bench/pass_floor" --group 64 "${names[@]}")")
            jw+=("$(timed "$build/jwcolor" -q -m 1:3,2:4 "${names[@]}")")
        fi
    done
    j=$(printf '%s\n' "${jw[@]}" | median); f=$(printf '%s\n' "${floor[@]}" | median)
    per[$count]=$(echo "$j / $count" | bc -l)
    ratio=$(echo "$j / $f" | bc -l)
    printf '%s: %d drawings, jwcolor %.3f s / group floor %.3f s = %.2f (target <= 1.5: %s)\n' "$share_name" "$count" \
        "$j" "$f" "$ratio" "$([ "$(echo "$ratio <= 1.5" | bc -l)" = 1 ] && echo met || echo NOT MET)"
    rm -rf "$dir"
done
growth=$(echo "${per[2000]} / ${per[500]}" | bc -l)
printf '%s: cost per drawing, 2000 / 500 in one directory = %.2f (target <= 1.2: %s)\n' "$share_name" "$growth" \
    "$([ "$(echo "$growth <= 1.2" | bc -l)" = 1 ] && echo met || echo NOT MET)"
