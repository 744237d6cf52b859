#!/usr/bin/env bash
# Runs the benchmarks against a build made with -DJWCOLOR_BENCH=ON and prints
# one table. usage: bash bench/run.sh BUILD_DIR [harness options]
# BENCH_ROUNDS sets the number of alternating rounds (default 5).
set -euo pipefail
build=${1:?usage: bench/run.sh BUILD_DIR}
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for tool in "$build/jwcolor" "$build/tools/make_drawing" "$build/bench/pty_run" "$build/bench/pass_floor" "$build/bench/jww_floor" "$build/bench/micro_bench"; do
  [[ -x $tool ]] || { echo "run.sh: $tool is missing; build with -DJWCOLOR_BENCH=ON" >&2; exit 1; }
done
command -v tmux >/dev/null || echo "run.sh: tmux not found; its figure will be n/a (apt-get install tmux)" >&2
exec python3 "$here/harness.py" "$build" "$@"
