#!/usr/bin/env bash
# Installs what VoltHaven needs (Debian 12 packages, only the missing ones)
# and builds it with CMake + Ninja.
#
#   scripts/setup.sh [--tests] [--package] [--bench] [--with-node] [--no-build]
#                    [--build-dir DIR] [--target NAME]...
#
#   (none)        the packages that building and running the service need
#   --tests       also the test tools (pytest, PyNUT, Prometheus, Chromium,
#                 clang for the sanitizers, lintian)
#   --package     also what scripts/package.sh needs (dpkg-dev)
#   --bench       also the benchmark tools (wrk, nginx-light)
#   --with-node   also install the npm package node-nut into tests/e2e/node
#                 (needs node and npm; a failure only warns: the test that
#                 uses it skips)
#   --no-build    install only, do not configure or build
#   --build-dir   build directory (default: build/ in the repository;
#                 $BUILD_DIR works too)
#   --target      build only this target (repeatable; default: everything)
#
# The build type is RelWithDebInfo unless $CMAKE_BUILD_TYPE says otherwise.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Building and running (scripts/run.sh runs a simulated upsd: nut-server,
# nut-client). GoogleTest is here because configuring the tree needs it.
PACKAGES=(
    g++ cmake ninja-build pkg-config ccache
    libboost1.81-dev libspdlog-dev libfmt-dev libcli11-dev libtomlplusplus-dev
    libyaml-cpp-dev nlohmann-json3-dev libsystemd-dev libsqlite3-dev libssl-dev
    libgtest-dev libgmock-dev
    nut-server nut-client python3 procps
)
TEST_PACKAGES=(
    python3-pytest python3-nut python3-yaml prometheus prometheus-alertmanager chromium curl
    clang clang-format libclang-rt-14-dev llvm-14
    lintian dpkg-dev systemd
    # The TLS tests: openssl makes their CA and certificates; certutil and
    # pk12util the NSS certificate databases of upsd and upsmon.
    openssl libnss3-tools
    # The package under a real systemd: a booted Debian container.
    systemd-container debootstrap
)
PACKAGE_PACKAGES=(dpkg-dev)
BENCH_PACKAGES=(wrk nginx-light strace)

bench=0
node=0
build=1
tests=0
package=0
targets=()
build_dir=${BUILD_DIR:-$ROOT/build}
while [ $# -gt 0 ]; do
    case "$1" in
        --tests) tests=1; shift ;;
        --package) package=1; shift ;;
        --target) targets+=("${2:?--target needs a value}"); shift 2 ;;
        --bench) bench=1; shift ;;
        --with-node) node=1; shift ;;
        --no-build) build=0; shift ;;
        --build-dir) build_dir=${2:?--build-dir needs a value}; shift 2 ;;
        -h|--help) awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
        *) echo "setup.sh: unknown option: $1" >&2; exit 2 ;;
    esac
done

log() { echo "setup: $*" >&2; }

wanted=("${PACKAGES[@]}")
[ $tests = 1 ] && wanted+=("${TEST_PACKAGES[@]}")
[ $package = 1 ] && wanted+=("${PACKAGE_PACKAGES[@]}")
[ $bench = 1 ] && wanted+=("${BENCH_PACKAGES[@]}")

# One dpkg-query for all names; unknown names are simply absent from its output.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${wanted[@]}" 2>/dev/null || true)
missing=()
for p in "${wanted[@]}"; do
    grep -qxF "$p installed" <<<"$installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    log "installing: ${missing[*]}"
    SUDO=()
    if [ "$(id -u)" != 0 ]; then
        command -v sudo >/dev/null || { log "not root and no sudo: install ${missing[*]} by hand"; exit 1; }
        SUDO=(sudo)
    fi
    export DEBIAN_FRONTEND=noninteractive
    # Wait for a dpkg lock held by someone else rather than failing at once.
    apt_opts=(-o DPkg::Lock::Timeout=300 -o Acquire::Retries=3)
    "${SUDO[@]}" apt-get "${apt_opts[@]}" update -qq
    "${SUDO[@]}" apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}"
else
    log "all Debian packages present"
fi

# node-nut for the one end-to-end test that drives the emulator from Node.js.
# Installed only when missing; failing here must not fail the setup.
if [ $node = 1 ]; then
    node_dir="$ROOT/tests/e2e/node"
    if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
        log "node/npm not found: skipping node-nut (its test will skip)"
    elif [ -f "$node_dir/node_modules/node-nut/package.json" ]; then
        log "node-nut present"
    else
        log "installing node-nut into $node_dir"
        mkdir -p "$node_dir"
        if ! timeout 300 npm install --prefix "$node_dir" --no-audit --no-fund \
                --no-save --loglevel=error node-nut </dev/null >&2; then
            log "npm install node-nut failed: its test will skip"
        fi
    fi
fi

[ $build = 1 ] || exit 0

export CCACHE_BASEDIR="$ROOT"
build_type=${CMAKE_BUILD_TYPE:-RelWithDebInfo}
cmake_args=(-S "$ROOT" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="$build_type")
if command -v ccache >/dev/null; then
    cmake_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# An existing build directory made with another generator cannot be reused.
if [ -f "$build_dir/CMakeCache.txt" ] \
        && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$build_dir/CMakeCache.txt"; then
    log "$build_dir was configured with another generator: starting it afresh"
    rm -rf "$build_dir"
fi
log "configuring $build_dir ($build_type)"
cmake "${cmake_args[@]}" >&2
target_args=()
for t in "${targets[@]}"; do target_args+=(--target "$t"); done
log "building ${targets[*]:-everything}"
cmake --build "$build_dir" -j "$(nproc)" "${target_args[@]}"
