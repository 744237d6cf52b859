#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each of them for
# the given number of seconds (default 60), all at once. Every input in
# fuzz/corpus/<target>/ runs first, so that a crash found once stays found.
# Exits non-zero when a target crashes, leaks, hangs or does not build.
#
#   bash fuzz/run.sh [seconds] [target...]
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
jobs=$(nproc 2>/dev/null || echo 2)

# clang 16 first: the program's std::source_location needs clang 15 or later
# with Debian's libstdc++ 12. FUZZ_CXX names another compiler.
cxx=${FUZZ_CXX:-$(command -v clang++-16 || command -v clang++ || true)}
if [ -z "$cxx" ]; then
    echo "fuzz: clang++ is needed (Debian packages clang-16 libclang-rt-16-dev)" >&2
    exit 2
fi
# The one lookup of libFuzzer's runtime: can this clang link a fuzz target?
# Debian's libclang-rt-<major>-dev holds it.
runtime_package=libclang-rt-$("$cxx" -dumpversion | cut -d. -f1)-dev
links_fuzzer() {
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
        "$cxx" -fsanitize=fuzzer -x c++ - -o /dev/null >/dev/null 2>&1
}
if ! links_fuzzer; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        echo "fuzz: installing $runtime_package (libFuzzer's runtime)"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq && apt-get install -y -qq "$runtime_package" || exit 2
    fi
    if ! links_fuzzer; then
        echo "fuzz: $cxx cannot link libFuzzer: apt-get install $runtime_package" >&2
        exit 2
    fi
fi

# The fuzz targets are a configuration of the main build; a build directory
# made by the former stand-alone fuzz build, or with another compiler, is
# made again.
if [ -f "$build/CMakeCache.txt" ] && { ! grep -q '^JWCOLOR_FUZZ:BOOL=ON' "$build/CMakeCache.txt" ||
                                       ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$build/CMakeCache.txt"; }; then
    rm -rf "$build"
fi
cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DJWCOLOR_FUZZ=ON >/dev/null || exit 2
cmake --build "$build" -j "$jobs" --target fuzz_targets || { echo "fuzz: the targets do not build" >&2; exit 2; }

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for exe in "$build"/fuzz_*; do
        [ -x "$exe" ] && [ -f "$exe" ] && targets+=("$(basename "$exe")")
    done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

pids=()
for t in "${targets[@]}"; do
    seeds="fuzz/corpus/${t#fuzz_}"
    work="$build/corpus/${t#fuzz_}"
    artifacts="$build/artifacts/${t#fuzz_}"
    mkdir -p "$seeds" "$work" "$artifacts"
    # Longer inputs only slow these down: every key walks the answer, every
    # frame classifies the plane.
    case $t in
        fuzz_answers) max_len=1024 ;;
        fuzz_renderer) max_len=2048 ;;
        *) max_len=8192 ;;
    esac
    dict=()
    [ -f "fuzz/${t#fuzz_}.dict" ] && dict=(-dict="fuzz/${t#fuzz_}.dict")
    # The seeds are read but never written: new inputs go to the work corpus.
    "$build/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
        -print_final_stats=1 "${dict[@]}" -artifact_prefix="$artifacts/" "$work" "$seeds" \
        >"$build/$t.log" 2>&1 &
    pids+=($!)
done

# The file fuzzing once more with its scratch files beside the build, on the
# build's own file system (a disk's, such as ext4) instead of tmpfs: mapped
# files behave differently on the two.
if [[ " ${targets[*]} " == *" fuzz_files "* ]]; then
    mkdir -p "$build/scratch" "$build/corpus/files-disk" "$build/artifacts/files-disk"
    JWCOLOR_FUZZ_SCRATCH="$build/scratch" "$build/fuzz_files" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=2048 -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/artifacts/files-disk/" \
        "$build/corpus/files-disk" fuzz/corpus/files >"$build/fuzz_files-disk.log" 2>&1 &
    targets+=(fuzz_files-disk)
    pids+=($!)
fi

status=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        runs=$(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$build/$t.log" | grep -o '[0-9]*$')
        echo "fuzz: $t: ${seconds} s, ${runs:-?} runs, no fault"
    else
        status=1
        echo "fuzz: $t FAILED; log $build/$t.log; inputs in $build/artifacts/${t#fuzz_}/" >&2
        grep -m5 -E 'ERROR|check failed|runtime error|SUMMARY' "$build/$t.log" >&2
        echo "  keep a crashing input as a regression case: cp <input> fuzz/corpus/${t#fuzz_}/" >&2
    fi
done
exit $status
