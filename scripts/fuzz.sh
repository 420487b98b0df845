#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) and runs each
# for a fixed time from a temporary copy of its seed corpus.
#
#   scripts/fuzz.sh [--build-dir DIR] [--seconds N] [--jobs[=N]] [--keep] [target...]
#
#   --build-dir DIR  build directory (default build-asan, the sanitizer build;
#                    configured here with the same flags if it is not yet)
#   --seconds N      time per target (default 10, meant for CI; longer by hand)
#   --jobs[=N]       run N targets at once (default: the number of cores)
#   --keep           keep the work directory (grown corpora, logs) afterwards
#   target...        names as in fuzz/CMakeLists.txt, with or without "fuzz_"
#                    (default: all)
#
# Prints one line per target with its executions and exec/s. Exits 1 when any
# target found a crash, leak, time-out or sanitizer report; the work directory
# is then kept and the line names the reproducer. Nothing is written into the
# repository: corpora grow in the work directory under ${TMPDIR:-/tmp}.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=$ROOT/build-asan
seconds=10
jobs=1
keep=0
targets=()

ALL_TARGETS=(config_toml config_json config_yaml config_ini config_ron config_json5
             upstream_codec emulator query metrics)

usage() { awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "${BASH_SOURCE[0]}"; }

while (($#)); do
    case $1 in
        --build-dir) build_dir=${2:?--build-dir needs a directory}; shift 2 ;;
        --build-dir=*) build_dir=${1#*=}; shift ;;
        --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
        --seconds=*) seconds=${1#*=}; shift ;;
        --jobs) jobs=$(nproc); shift ;;
        --jobs=*) jobs=${1#*=}; shift ;;
        --keep) keep=1; shift ;;
        -h|--help) usage; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
        *) targets+=("${1#fuzz_}"); shift ;;
    esac
done
[[ $seconds =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --seconds must be a positive number" >&2; exit 2; }
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz.sh: --jobs must be a positive number" >&2; exit 2; }
((${#targets[@]})) || targets=("${ALL_TARGETS[@]}")
for t in "${targets[@]}"; do
    [[ " ${ALL_TARGETS[*]} " == *" $t "* ]] ||
        { echo "fuzz.sh: unknown target $t (known: ${ALL_TARGETS[*]})" >&2; exit 2; }
done
[[ $build_dir = /* ]] || build_dir=$ROOT/$build_dir

# Longest input per target: a little above what a real document, reply
# stream or query needs, so the fuzzer spends its time on content.
max_len_of() {
    case $1 in
        config_*|upstream_codec) echo 4096 ;;
        emulator) echo 2048 ;;
        *) echo 1024 ;;
    esac
}

# ---------------------------------------------------------------- build
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
if ! grep -qs '^VOLTHAVEN_FUZZ:BOOL=ON$' "$build_dir/CMakeCache.txt"; then
    echo "== configuring $build_dir"
    CXX=${CXX:-clang++} cmake -S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
        -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" \
        -DVOLTHAVEN_SANITIZE=address,undefined -DVOLTHAVEN_FUZZ=ON >/dev/null
fi
echo "== building fuzz_all in $build_dir"
build_start=$SECONDS
cmake --build "$build_dir" --target fuzz_all
echo "== built in $((SECONDS - build_start)) s"

# ---------------------------------------------------------------- run
work=$(mktemp -d "${TMPDIR:-/tmp}/volthaven-fuzz.XXXXXX")
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}halt_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}halt_on_error=1:print_stacktrace=1

# Runs one target; leaves its summary line in $work/$t/summary and exits 0
# when it found nothing.
run_target() {
    local t=$1 dir=$work/$1 bin=$build_dir/fuzz/fuzz_$1
    mkdir -p "$dir/corpus" "$dir/artifacts"
    cp -r "$ROOT/fuzz/corpus/$t/." "$dir/corpus/" 2>/dev/null || true
    local args=(-max_total_time="$seconds" -max_len="$(max_len_of "$t")" -rss_limit_mb=2048
                -timeout=10 -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
    [[ -f $ROOT/fuzz/dict/$t.dict ]] && args+=(-dict="$ROOT/fuzz/dict/$t.dict")
    local status=0
    # The outer limit only guards against a fuzzer that cannot stop itself.
    timeout -k 10 $((seconds + 300)) "$bin" "${args[@]}" "$dir/corpus" >"$dir/log" 2>&1 ||
        status=$?
    local units rate
    units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
    local line
    line=$(printf '%-14s %10s runs %8s exec/s' "$t" "${units:-?}" "${rate:-?}")
    local finding=""
    if grep -q 'ERROR: LeakSanitizer' "$dir/log"; then finding="leak"
    elif grep -q 'ERROR: AddressSanitizer' "$dir/log"; then finding="AddressSanitizer report"
    elif grep -q 'runtime error:' "$dir/log"; then finding="UBSan report"
    elif grep -q 'ERROR: libFuzzer: timeout' "$dir/log"; then finding="time-out"
    elif grep -q 'ERROR: libFuzzer: out-of-memory' "$dir/log"; then finding="out of memory"
    elif grep -q 'ERROR: libFuzzer' "$dir/log"; then finding="crash"
    elif ((status != 0)); then finding="exit status $status"
    fi
    if [[ -n $finding ]]; then
        local repro
        repro=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$dir/log" | tail -1)
        line+="  FAILED: $finding; reproducer: ${repro:-none}; log: $dir/log"
        echo "$line" >"$dir/summary"
        return 1
    fi
    echo "$line  ok" >"$dir/summary"
}

echo "== fuzzing ${#targets[@]} target(s), $seconds s each, $jobs at a time; work dir $work"
run_start=$SECONDS
running=0
for t in "${targets[@]}"; do
    if ((running >= jobs)); then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$t" &
    running=$((running + 1))
done
wait || true

failed=0
for t in "${targets[@]}"; do
    if [[ -f $work/$t/summary ]]; then
        cat "$work/$t/summary"
        grep -q 'FAILED' "$work/$t/summary" && failed=1
    else
        echo "$t: no result (log: $work/$t/log)"
        failed=1
    fi
done
echo "== fuzzing took $((SECONDS - run_start)) s (build excluded)"

if ((failed)); then
    echo "== findings above; work directory kept: $work"
    exit 1
fi
if ((keep)); then
    echo "== work directory kept: $work"
else
    rm -rf "$work"
fi
