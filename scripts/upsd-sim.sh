#!/usr/bin/env bash
# A local NUT server for development and tests: Debian's upsd with four
# dummy-ups units (ups1, ups2, ups3 static; seq1 looping through a power cut),
# listening on 127.0.0.1 only, with every file in one directory so /etc/nut is
# never read or touched.
#
#   scripts/upsd-sim.sh [start] [--port N] [--dir DIR] [--wait SECONDS] [--tls NSSDIR]
#   scripts/upsd-sim.sh stop   [--dir DIR]
#   scripts/upsd-sim.sh status [--dir DIR]
#
# A bare number stands for --port and a bare path for --dir. Defaults: port
# 3494, a fresh directory from mktemp, a 20 s bound on the start-up wait.
# `stop` and `status` also take the directory from $UPSD_SIM_DIR.
# On success `start` prints shell assignments on stdout, for eval:
#   UPSD_SIM_DIR=/tmp/upsd-sim.Ab12Cd
#   UPSD_SIM_PORT=3494
#   UPSD_SIM_UNITS='ups1 ups2 ups3 seq1'
# Users (upsd.users): monuser/secret (upsmon secondary), admin/adminpass.
# --tls offers STARTTLS with the certificate "upsd" of the NSS database in
# NSSDIR, whose password is in NSSDIR/db.pw (tests/e2e/tls_pki.py makes one).
# Daemon output goes to DIR/upsd-sim.log.
set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SIM_FILES="$SCRIPT_DIR/sim"
NUT_LIB=${NUT_LIB:-/lib/nut}
UNITS=(ups1 ups2 ups3 seq1)

die() { echo "upsd-sim: $*" >&2; exit 1; }
say() { echo "upsd-sim: $*" >&2; }

cmd=start
case "${1:-}" in
    start|stop|status) cmd=$1; shift ;;
esac

port=3494
dir=${UPSD_SIM_DIR:-}
[ "$cmd" = start ] && dir=""
wait_s=20
tls_db=""
while [ $# -gt 0 ]; do
    case "$1" in
        -p|--port) port=${2:?--port needs a value}; shift 2 ;;
        -d|--dir) dir=${2:?--dir needs a value}; shift 2 ;;
        -w|--wait) wait_s=${2:?--wait needs a value}; shift 2 ;;
        --tls) tls_db=${2:?--tls needs a directory}; shift 2 ;;
        -h|--help) awk 'NR == 1 && /^#!/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "${BASH_SOURCE[0]}"; exit 0 ;;
        [0-9]*) port=$1; shift ;;
        *) dir=$1; shift ;;
    esac
done
[[ "$port" =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || die "bad port: $port"

# A pid counts as running while it exists and is not a zombie (a zombie still
# answers kill -0 until someone reaps it).
alive() {
    local pid=$1 state
    [ -r "/proc/$pid/stat" ] || return 1
    state=$(sed 's/^.*) //' "/proc/$pid/stat" | cut -d' ' -f1)
    [ "$state" != Z ]
}

# Pid from a pid file, only if it still names a NUT daemon (pids get reused).
pid_of() {
    local file=$1 pid comm
    [ -r "$file" ] || return 1
    pid=$(tr -dc '0-9' <"$file")
    [ -n "$pid" ] && alive "$pid" || return 1
    comm=$(cat "/proc/$pid/comm" 2>/dev/null || true)
    case "$comm" in upsd|dummy-ups) echo "$pid" ;; *) return 1 ;; esac
}

stop_sim() {
    local d=$1 f pid pids=() i
    [ -d "$d" ] || die "no such directory: $d"
    # upsd first, so that clients see the server go rather than stale units.
    for f in "$d/upsd.pid" "$d"/dummy-ups-*.pid; do
        [ -e "$f" ] || continue
        if pid=$(pid_of "$f"); then
            kill -TERM "$pid" 2>/dev/null || true
            pids+=("$pid")
        fi
        rm -f "$f"
    done
    for i in $(seq 50); do
        local left=0
        for pid in "${pids[@]}"; do alive "$pid" && left=1; done
        [ $left = 0 ] && return 0
        sleep 0.1
    done
    for pid in "${pids[@]}"; do
        alive "$pid" && kill -KILL "$pid" 2>/dev/null || true
    done
    return 0
}

status_sim() {
    local d=$1 f pid rc=0
    [ -d "$d" ] || die "no such directory: $d"
    for f in "$d/upsd.pid" "$d"/dummy-ups-*.pid; do
        [ -e "$f" ] || continue
        if pid=$(pid_of "$f"); then echo "$(basename "$f" .pid): running ($pid)"
        else echo "$(basename "$f" .pid): not running"; rc=1; fi
    done
    return $rc
}

case "$cmd" in
    stop)
        [ -n "$dir" ] || die "stop needs --dir (or UPSD_SIM_DIR)"
        stop_sim "$dir"; exit 0 ;;
    status)
        [ -n "$dir" ] || die "status needs --dir (or UPSD_SIM_DIR)"
        status_sim "$dir"; exit $? ;;
esac

# ---- start ----
[ -x "$NUT_LIB/upsd" ] && [ -x "$NUT_LIB/dummy-ups" ] \
    || die "$NUT_LIB/upsd or $NUT_LIB/dummy-ups missing (install nut-server)"
command -v upsc >/dev/null || die "upsc missing (install nut-client)"

if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/upsd-sim.XXXXXX")
else
    mkdir -p "$dir"
fi
dir=$(cd "$dir" && pwd)
if pid_of "$dir/upsd.pid" >/dev/null; then
    die "a simulator already runs in $dir (stop it first)"
fi

# The drivers drop to this user; as root (CI, these machines) that is root.
run_as=$(id -un)

cp "$SIM_FILES"/ups.conf "$SIM_FILES"/upsd.users "$SIM_FILES"/*.dev "$SIM_FILES"/*.seq "$dir/"
echo "MODE=netserver" >"$dir/nut.conf"
printf 'LISTEN 127.0.0.1 %s\nMAXAGE 15\n' "$port" >"$dir/upsd.conf"
if [ -n "$tls_db" ]; then
    [ -r "$tls_db/db.pw" ] || die "no NSS database password in $tls_db/db.pw"
    printf 'CERTPATH %s\nCERTIDENT "upsd" "%s"\n' "$(cd "$tls_db" && pwd)" \
        "$(head -n1 "$tls_db/db.pw")" >>"$dir/upsd.conf"
fi
# upsd complains about readable credentials; keep them private.
chmod 700 "$dir"
chmod 600 "$dir/upsd.users" "$dir/upsd.conf"

export NUT_CONFPATH="$dir" NUT_STATEPATH="$dir" NUT_ALTPIDPATH="$dir"
log="$dir/upsd-sim.log"
: >"$log"

fail() {
    say "$*"
    say "last lines of $log:"
    tail -n 20 "$log" >&2 || true
    stop_sim "$dir" || true
    exit 1
}

# Interrupted half-way (Ctrl-C reaches the whole process group): let the
# driver starters finish, then stop whatever got started. Daemons that were
# still writing their pid files at the first pass are caught by the second.
on_signal() {
    trap '' INT TERM
    say "interrupted: stopping what was started"
    wait 2>/dev/null || true
    stop_sim "$dir" || true
    sleep 1
    stop_sim "$dir" || true
    exit 130
}
trap on_signal INT TERM

# Each driver returns once it has daemonised (about a poll interval): start
# them side by side.
starters=()
for u in "${UNITS[@]}"; do
    "$NUT_LIB/dummy-ups" -u "$run_as" -a "$u" >>"$log" 2>&1 &
    starters+=($!)
done
for i in "${!UNITS[@]}"; do
    wait "${starters[$i]}" || fail "driver for ${UNITS[$i]} did not start"
done
"$NUT_LIB/upsd" -u "$run_as" >>"$log" 2>&1 || fail "upsd did not start on 127.0.0.1:$port"

# Ready when upsd lists every unit and none of them still says WAIT (the
# state before its driver has delivered the first data).
deadline=$((SECONDS + wait_s))
while :; do
    ready=1
    listed=$(upsc -l "127.0.0.1:$port" 2>/dev/null) || ready=0
    if [ $ready = 1 ]; then
        for u in "${UNITS[@]}"; do
            grep -qx "$u" <<<"$listed" || { ready=0; break; }
            st=$(upsc "$u@127.0.0.1:$port" ups.status 2>/dev/null) || { ready=0; break; }
            case "$st" in ""|*WAIT*) ready=0; break ;; esac
        done
    fi
    [ $ready = 1 ] && break
    [ $SECONDS -ge $deadline ] && fail "not ready after ${wait_s}s on 127.0.0.1:$port"
    sleep 0.2
done

say "upsd on 127.0.0.1:$port with ${UNITS[*]} (dir $dir)"
printf "UPSD_SIM_DIR=%q\nUPSD_SIM_PORT=%s\nUPSD_SIM_UNITS='%s'\n" "$dir" "$port" "${UNITS[*]}"
