#!/usr/bin/env bash
# The soak test: a few minutes of mixed HTTP, emulator and poller load while
# an upstream flaps, then checks that nothing was lost or leaked. Not part of
# scripts/test.sh.
#
#   scripts/soak.sh [SECONDS]      (default 180; VOLTHAVEN_SOAK_SECONDS works too)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
build_dir=${BUILD_DIR:-$ROOT/build}
if [ $# -gt 0 ]; then
    export VOLTHAVEN_SOAK_SECONDS=$1
fi

bash scripts/setup.sh --tests --build-dir "$build_dir"
# -V: the test prints its summary (load held, descriptors, memory).
ctest --test-dir "$build_dir" -L soak -V
