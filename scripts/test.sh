#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (unit and end-to-end)
# through CTest. Extra arguments go to ctest, e.g. `-L unit` or `-R e2e.test_cli`.
# Exit status: ctest's (or the set-up's, if installing or building failed).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
build_dir=${BUILD_DIR:-$ROOT/build}

bash scripts/setup.sh --with-node --build-dir "$build_dir"

status=0
ctest --test-dir "$build_dir" --output-on-failure -j2 "$@" || status=$?
exit $status
