#!/usr/bin/env bash
# Builds the Debian package dist/volthaven_<version>_<arch>.deb with CPack
# from the normal build tree (only the service target is built) and prints
# its path as the last line. Installs what is missing first, like setup.sh.
#
#   scripts/package.sh [--build-dir DIR] [--dist-dir DIR]
#
#   --build-dir   build tree to use (default: build/, or $BUILD_DIR)
#   --dist-dir    where the package goes (default: dist/, or $DIST_DIR)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
build_dir=${BUILD_DIR:-$ROOT/build}
dist_dir=${DIST_DIR:-$ROOT/dist}
while [ $# -gt 0 ]; do
    case "$1" in
        --build-dir) build_dir=${2:?--build-dir needs a value}; shift 2 ;;
        --dist-dir) dist_dir=${2:?--dist-dir needs a value}; shift 2 ;;
        -h|--help) awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "package.sh: unknown option: $1" >&2; exit 2 ;;
    esac
done

if [ -f "$build_dir/CPackConfig.cmake" ]; then
    # A configured tree is not configured again: the test suite packages
    # the tree it is running from.
    bash scripts/setup.sh --package --no-build >&2
    cmake --build "$build_dir" --target volthaven >&2
else
    bash scripts/setup.sh --package --build-dir "$build_dir" --target volthaven >&2
fi

# CPack stages in a directory of its own; only the .deb goes to dist/.
stage="$build_dir/cpack"
rm -rf "$stage"
cpack --config "$build_dir/CPackConfig.cmake" -B "$stage" >&2
debs=("$stage"/volthaven_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "package.sh: cpack made no single .deb in $stage" >&2; exit 1; }
mkdir -p "$dist_dir"
out="$(cd "$dist_dir" && pwd)/$(basename "${debs[0]}")"
mv -f "${debs[0]}" "$out"
rm -rf "$stage"
echo "$out"
