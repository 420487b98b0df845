#!/usr/bin/env bash
# Builds VoltHaven, starts a simulated NUT server (scripts/upsd-sim.sh) on a
# free port, writes a demo configuration to .run/volthaven.toml and runs the
# service in the foreground against it. Ctrl-C stops both.
#
# Ports: HTTP 8080 and the NUT emulator 3493 when free (else any free port);
# override with HTTP_PORT / EMULATOR_PORT. The chosen ports are printed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
build_dir=${BUILD_DIR:-$ROOT/build}
run_dir="$ROOT/.run"

# Only what building and running need, and only the service target: the
# test tools and test executables come with scripts/test.sh.
bash scripts/setup.sh --build-dir "$build_dir" --target volthaven

# The preferred port if nothing listens on it, otherwise one the kernel picks.
pick_port() {
    python3 - "$1" <<'PY'
import socket, sys
for port in (int(sys.argv[1]), 0):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        print(s.getsockname()[1])
        break
    except OSError:
        pass
    finally:
        s.close()
PY
}

mkdir -p "$run_dir"
sim_dir=""
vh_pid=""

cleanup() {
    # A second Ctrl-C (or a signal sent to the whole group) must not cut the
    # clean-up short and leave the simulator running.
    trap '' INT TERM
    trap - EXIT
    if [ -n "$vh_pid" ] && kill -0 "$vh_pid" 2>/dev/null; then
        kill -TERM "$vh_pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$vh_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$vh_pid" 2>/dev/null || true
    fi
    if [ -n "$sim_dir" ]; then
        bash scripts/upsd-sim.sh stop --dir "$sim_dir" || true
        rm -rf "$sim_dir"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

sim_port=$(pick_port 3494)
# A short path: the drivers' unix sockets live in this directory.
sim_dir=$(mktemp -d "${TMPDIR:-/tmp}/vh-sim.XXXXXX")
sim_env=$(bash scripts/upsd-sim.sh start --port "$sim_port" --dir "$sim_dir") || exit 1
eval "$sim_env"

http_port=${HTTP_PORT:-$(pick_port 8080)}
emulator_port=${EMULATOR_PORT:-$(pick_port 3493)}
config="$run_dir/volthaven.toml"
cat >"$config" <<EOF
# Written by scripts/run.sh: VoltHaven against the local simulated NUT server.
[server]
port = $http_port
mode = "active"
poll_interval = 5
poll_interval_alert = 2
state_dir = "$run_dir/state"

[[nut_servers]]
host = "127.0.0.1"
port = $UPSD_SIM_PORT
username = "monuser"
password = "secret"
tags = ["rack1"]

[emulator]
port = $emulator_port

[[emulator.virtual_ups]]
name = "rack1"
tag = "rack1"
description = "All UPS units of rack 1"

[[emulator.virtual_ups]]
name = "lab"
tag = "seq1"
description = "The lab UPS alone, strict"
strict = true
EOF

cat >&2 <<EOF

  Simulated NUT server: 127.0.0.1:$UPSD_SIM_PORT ($UPSD_SIM_UNITS)
  Configuration:        $config
  HTTP:                 http://127.0.0.1:$http_port/status   /api/list   /api/health?tag=rack1   /metrics
  NUT emulator:         upsc rack1@127.0.0.1:$emulator_port
  Stop with Ctrl-C.

EOF

# In the background and waited for, so that Ctrl-C or a TERM reaches our
# trap at once; the trap stops the service and the simulator.
"$build_dir/volthaven" -c "$config" &
vh_pid=$!
status=0
wait "$vh_pid" || status=$?
vh_pid=""
exit $status
