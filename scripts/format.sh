#!/usr/bin/env bash
# Applies clang-format with the committed .clang-format to the C++ sources
# under src, tests, fuzz and bench (or to the files named).
#
#   scripts/format.sh [--check] [file...]
#
#   --check   change nothing; list the files whose formatting differs and
#             exit 1 when there is any
#
# Exit status: 0 when done (or, with --check, nothing differs), 1 when
# --check found a difference, 2 on a usage error or a missing clang-format.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
check=0
files=()
while (($#)); do
    case $1 in
        --check) check=1; shift ;;
        -h|--help) awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
        -*) echo "format.sh: unknown option $1" >&2; exit 2 ;;
        *) files+=("$1"); shift ;;
    esac
done
command -v clang-format >/dev/null || { echo "format.sh: clang-format not found" >&2; exit 2; }

cd "$ROOT"
if ((${#files[@]} == 0)); then
    mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
        'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' 'fuzz/*.cpp' 'fuzz/*.hpp' \
        'bench/*.cpp' 'bench/*.hpp')
fi
((${#files[@]})) || exit 0

if ((check)); then
    differ=0
    for f in "${files[@]}"; do
        if ! clang-format --style=file "$f" | cmp -s - "$f"; then
            echo "$f"
            differ=1
        fi
    done
    exit "$differ"
fi
clang-format --style=file -i "${files[@]}"
