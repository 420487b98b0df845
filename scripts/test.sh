#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest: unit,
# end-to-end and fault suites (labels unit, e2e, faults; the soak has its own
# command, scripts/soak.sh), after checking that the C++ sources are
# formatted as .clang-format says (scripts/format.sh --check). Then the same
# suites again under AddressSanitizer + UBSan, the fuzz targets briefly, and
# the concurrency tests under ThreadSanitizer (scripts/sanitize.sh).
#
#   scripts/test.sh [--quick] [ctest arguments...]
#
# --quick, or any ctest arguments (e.g. `-L unit`, `-R e2e.test_cli`), run
# only the ctest stage on the normal build.
# Exit status: 0 when every stage passed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
build_dir=${BUILD_DIR:-$ROOT/build}
quick=0
if [ "${1-}" = --quick ]; then quick=1; shift; fi
[ $# -gt 0 ] && quick=1

bash scripts/setup.sh --tests --with-node --build-dir "$build_dir"

status=0
san_pid=
kill_tree() { local c; for c in $(pgrep -P "$1"); do kill_tree "$c"; done; kill "$1" 2>/dev/null || true; }
# An interrupted run leaves no build behind.
trap '[ -z "$san_pid" ] || kill_tree "$san_pid"' EXIT
if [ $quick = 0 ]; then
    # The suites below mostly wait on sockets and timers (about a quarter of
    # the two cores): the ASan+UBSan tree builds beside them at the lowest
    # priority, which takes minutes off the whole run. (sanitize.sh builds
    # the TSan tree the same way beside its own test stage.)
    san_log=$(mktemp "${TMPDIR:-/tmp}/volthaven-sanitize-build.XXXXXX")
    echo "test: building the ASan+UBSan tree in the background, log $san_log" >&2
    nice -n 19 bash scripts/sanitize.sh --build-only --skip-tsan >"$san_log" 2>&1 &
    san_pid=$!
fi
if [ $quick = 0 ]; then
    bash scripts/format.sh --check || { echo "test: the files above need scripts/format.sh" >&2; status=1; }
fi
t0=$SECONDS
ctest --test-dir "$build_dir" --output-on-failure -j2 -LE soak "$@" || status=$?
echo "test: ctest stage took $((SECONDS - t0)) s (status $status)" >&2
if [ $quick = 0 ]; then
    t0=$SECONDS
    # A failed build shows again, with its errors, in the stages that follow.
    wait "$san_pid" || tail -n 40 "$san_log" >&2
    san_pid=
    rm -f "$san_log"
    echo "test: waited $((SECONDS - t0)) s for the ASan+UBSan tree" >&2
    bash scripts/sanitize.sh || status=1
fi
echo "test: finished in $SECONDS s (status $status)" >&2
exit $status
