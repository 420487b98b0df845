#!/usr/bin/env bash
# Runs the test suites again under the sanitizers, and the fuzz targets:
#
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (clang): the unit tests,
#      the end-to-end tests and the fault suite against an instrumented
#      binary (build-asan/); the same tree holds the libFuzzer targets, which
#      then run for a short, bounded time each (scripts/fuzz.sh).
#   2. ThreadSanitizer (clang): the concurrency-heavy unit tests (locks,
#      shared state and lookups, the emulator's connections, the history's
#      and the store's threads) (build-tsan/).
#
#   scripts/sanitize.sh [--skip-asan] [--skip-fuzz] [--skip-tsan] [--fuzz-seconds N]
#                       [--build-only]
#
# The ThreadSanitizer tree is built at the lowest CPU priority beside the
# ASan+UBSan test stage, which mostly waits on sockets and timers.
# --build-only builds the trees and runs nothing (scripts/test.sh builds the
# ASan+UBSan tree this way in the background beside the normal test run, so
# that the stages here find it up to date).
# Needs what scripts/setup.sh --tests installs (it is called with --no-build).
# Exit status: 0 when every stage passed, 1 otherwise (all stages still run).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

asan=1 fuzz=1 tsan=1 build_only=0 fuzz_seconds=${VOLTHAVEN_FUZZ_SECONDS:-10}
while [ $# -gt 0 ]; do
    case "$1" in
        --skip-asan) asan=0; shift ;;
        --skip-fuzz) fuzz=0; shift ;;
        --skip-tsan) tsan=0; shift ;;
        --fuzz-seconds) fuzz_seconds=${2:?}; shift 2 ;;
        --build-only) build_only=1; shift ;;
        -h|--help) awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "sanitize.sh: unknown option: $1" >&2; exit 2 ;;
    esac
done

log() { echo "sanitize: $*" >&2; }
bash scripts/setup.sh --tests --no-build

export CCACHE_BASEDIR="$ROOT"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Line tables only, and no optimisation by default: clang needs about half
# the time at -O0 as at -O1 on the Asio/Beast translation units, which
# matters more on 2 cores than the instrumented code's speed
# (VOLTHAVEN_SAN_OPT=-O1 for longer fuzzing by hand).
opt=${VOLTHAVEN_SAN_OPT:--O0}
common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=$opt -gline-tables-only"
        -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}")

# Reports stop the process at the first finding and fail the run.
# Symbolized stacks in reports.
if [ -z "${ASAN_SYMBOLIZER_PATH-}" ] && [ -x /usr/bin/llvm-symbolizer-14 ]; then
    export ASAN_SYMBOLIZER_PATH=/usr/bin/llvm-symbolizer-14
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# tests/tsan.supp: one known false report (a fence the tool does not model).
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp}

failed=()
stage() {  # stage NAME COMMAND...
    local name=$1; shift
    local t0=$SECONDS
    log "== $name"
    if "$@"; then
        log "== $name: passed ($((SECONDS - t0)) s)"
    else
        log "== $name: FAILED ($((SECONDS - t0)) s)"
        failed+=("$name")
    fi
}

asan_build() {
    cmake -S "$ROOT" -B build-asan "${common[@]}" \
        -DVOLTHAVEN_SANITIZE=address,undefined -DVOLTHAVEN_FUZZ=ON >/dev/null
    cmake --build build-asan -j "$(nproc)"
}
asan_tests() {
    ctest --test-dir build-asan --output-on-failure -j2 -LE soak
}
tsan_targets=(unit_util unit_state unit_emulator unit_history unit_store)
tsan_build() {
    cmake -S "$ROOT" -B build-tsan "${common[@]}" -DVOLTHAVEN_SANITIZE=thread >/dev/null
    cmake --build build-tsan -j "$(nproc)" --target "${tsan_targets[@]}"
}
tsan_tests() {
    local ok=0
    for t in "${tsan_targets[@]}"; do
        log "$t under ThreadSanitizer"
        timeout 600 "build-tsan/tests/$t" --gtest_brief=1 || ok=1
    done
    return $ok
}

if [ $build_only = 1 ]; then
    { [ $asan = 1 ] || [ $fuzz = 1 ]; } && stage "ASan+UBSan build" asan_build
    [ $tsan = 1 ] && stage "TSan build" tsan_build
else
    tsan_pid=
    kill_tree() { local c; for c in $(pgrep -P "$1"); do kill_tree "$c"; done; kill "$1" 2>/dev/null || true; }
    # An interrupted run leaves no build behind.
    trap '[ -z "$tsan_pid" ] || kill_tree "$tsan_pid"' EXIT
    if [ $tsan = 1 ]; then
        tsan_log=$(mktemp "${TMPDIR:-/tmp}/volthaven-tsan-build.XXXXXX")
        log "== TSan build: started in the background (lowest priority), log $tsan_log"
        ( renice -n 19 -p "$BASHPID" >/dev/null; tsan_build ) >"$tsan_log" 2>&1 &
        tsan_pid=$!
    fi
    tsan_waited=0
    tsan_wait() {
        tsan_waited=1
        local pid=$tsan_pid
        tsan_pid=
        if wait "$pid"; then rm -f "$tsan_log"; return 0; fi
        tail -n 40 "$tsan_log" >&2
        return 1
    }
    if [ $asan = 1 ] || [ $fuzz = 1 ]; then
        stage "ASan+UBSan build" asan_build
        if [[ " ${failed[*]-} " != *" ASan+UBSan build "* ]]; then
            [ $asan = 1 ] && stage "unit, e2e and fault suites under ASan+UBSan" asan_tests
            # The fuzzers use both cores: the TSan build finishes first.
            [ $tsan = 1 ] && stage "TSan build (the rest of it)" tsan_wait
            [ $fuzz = 1 ] && stage "fuzz targets, ${fuzz_seconds} s each" \
                bash scripts/fuzz.sh --build-dir "$ROOT/build-asan" --seconds "$fuzz_seconds" --jobs=2
        fi
    fi
    if [ $tsan = 1 ]; then
        [ $tsan_waited = 1 ] || stage "TSan build (the rest of it)" tsan_wait
        [[ " ${failed[*]-} " != *" TSan build"* ]] && stage "concurrency tests under TSan" tsan_tests
    fi
fi

if [ ${#failed[@]} -gt 0 ]; then
    log "failed: ${failed[*]}"
    exit 1
fi
log "all sanitizer stages passed"
