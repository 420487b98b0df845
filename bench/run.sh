#!/usr/bin/env bash
# Runs the VoltHaven benchmark suite: installs what is missing (scripts/setup.sh
# --bench: wrk, nginx-light and the build dependencies), builds a Release
# binary in build-release/ and the two bench tools (bench/nutload.cpp, the NUT
# load generator, and bench/fakenut.cpp, a fast scripted NUT server), then runs
# the five workloads of bench/bench.py on 127.0.0.1 and prints the tables. The
# tables are also written to bench/results/latest.md.
#
#   bench/run.sh [--quick] [bench.py options: --runs N --wrk-duration S
#                 --nut-duration S --only 1,2,3,4,5 --out FILE]
#
#   --quick   one short run of everything (to try the suite, not to measure)
#
# $BUILD_DIR overrides the build directory. Everything the suite starts (the
# service, upsd and its drivers, nginx, the fake servers) is stopped when it
# ends, also on Ctrl-C. A full run takes about 10 minutes on 2 cores; numbers
# taken on a busy machine are noise.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${BUILD_DIR:-$ROOT/build-release}
tools_dir="$build_dir/bench"

args=()
for a in "$@"; do
    case "$a" in
        --quick) args+=(--runs 1 --wrk-duration 2 --nut-duration 1) ;;
        -h|--help) awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) args+=("$a") ;;
    esac
done

log() { echo "bench: $*" >&2; }

bash "$ROOT/scripts/setup.sh" --bench --no-build

# Only the service itself: the tests are not needed here.
export CCACHE_BASEDIR="$ROOT"
cmake_args=(-S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
if [ -f "$build_dir/CMakeCache.txt" ] \
        && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build_dir/CMakeCache.txt"; then
    rm -rf "$build_dir"
fi
log "building $build_dir (Release)"
cmake "${cmake_args[@]}" >/dev/null
cmake --build "$build_dir" --target volthaven -j "$(nproc)"

mkdir -p "$tools_dir"
for tool in nutload fakenut; do
    if [ ! -x "$tools_dir/$tool" ] || [ "$ROOT/bench/$tool.cpp" -nt "$tools_dir/$tool" ]; then
        log "building $tool"
        g++ -std=c++20 -O2 -Wall -Wextra -Werror -pthread -o "$tools_dir/$tool" "$ROOT/bench/$tool.cpp"
    fi
done

# 1,000 idle emulator connections plus 1,000 idle HTTP connections, on both
# sides: lift the open-file limit as far as allowed.
hard=$(ulimit -Hn)
if [ "$hard" = unlimited ] || [ "$hard" -ge 65536 ]; then ulimit -n 65536; else ulimit -n "$hard"; fi

log "load average now: $(cut -d' ' -f1-3 /proc/loadavg)"
# bench.py stops everything it started, on every way out; Ctrl-C reaches it too.
exec python3 "$ROOT/bench/bench.py" --bin "$build_dir/volthaven" --tools "$tools_dir" "${args[@]}"
