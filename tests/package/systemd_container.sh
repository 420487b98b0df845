#!/usr/bin/env bash
# The installed package under a real systemd: builds the .deb from the build
# tree under test, installs it into a booted Debian 12 container
# (systemd-nspawn) and checks that the packaged unit starts (Type=notify),
# that its history lives in StateDirectory= and is still there after
# `systemctl restart` and after a kill -9 that Restart=on-failure recovers
# from, and that the service stops in order.
#
#   tests/package/systemd_container.sh SOURCE_DIR BUILD_DIR
#
# Needs root, systemd-nspawn (systemd-container), debootstrap and the Debian
# mirror of /etc/apt/sources.list.d/debian.sources; exits 77 (skipped) when
# one is missing. The container's base system is made once (about a minute,
# 400 MB) and kept in $VOLTHAVEN_CONTAINER_CACHE (default
# /var/cache/volthaven-tests/bookworm); every run works on a copy of it. The
# container shares the host's network: the service's ports are free ports
# chosen here, set with a drop-in.
set -euo pipefail

src=${1:?source dir}
build=${2:?build dir}
skip() { echo "SKIP: $*" >&2; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
say() { echo "systemd_container: $*" >&2; }

[ "$(id -u)" = 0 ] || skip "needs root (systemd-nspawn)"
for tool in systemd-nspawn debootstrap nsenter curl python3 flock; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

cache=${VOLTHAVEN_CONTAINER_CACHE:-/var/cache/volthaven-tests/bookworm}
mirror=$(sed -n 's/^URIs: *\([^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d "${TMPDIR:-/tmp}/vh-systemd-test.XXXXXX")
root="$work/root"
nspawn_pid=
inner=
cleanup() {
    if [ -n "$inner" ] && kill -0 "$inner" 2>/dev/null; then
        nsenter -t "$inner" -a systemctl poweroff >/dev/null 2>&1 || true
    fi
    if [ -n "$nspawn_pid" ]; then
        for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 1; done
        kill "$nspawn_pid" 2>/dev/null || true
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local bound=$1; shift
    local deadline=$((SECONDS + bound))
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.5
    done
}

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

deb=$(bash "$src/scripts/package.sh" --build-dir "$build" --dist-dir "$work/dist" | tail -n 1)
[ -f "$deb" ] || fail "package.sh made no package"
say "package $deb"

# The base system, made once; several runs at a time wait for each other.
mkdir -p "$(dirname "$cache")"
exec 9>"$cache.lock"
flock -w 900 9 || fail "another run holds $cache.lock"
if [ ! -x "$cache/usr/lib/systemd/systemd" ]; then
    say "making the base system in $cache (debootstrap, about a minute)"
    rm -rf "$cache.new"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$cache.new" "$mirror" \
        >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log" >&2; skip "debootstrap failed (no mirror?)"; }
    cp /etc/apt/sources.list.d/debian.sources "$cache.new/etc/apt/sources.list.d/"
    rm -f "$cache.new/etc/apt/sources.list"
    mv "$cache.new" "$cache"
fi
say "copying the base system"
cp -a "$cache" "$root"
flock -u 9

cp "$deb" "$root/root/volthaven.deb"
say "installing the package in the container"
systemd-nspawn -q --register=no --keep-unit -D "$root" --pipe sh -c \
    'export DEBIAN_FRONTEND=noninteractive
     apt-get install -y -q /root/volthaven.deb || { apt-get update -q && apt-get install -y -q /root/volthaven.deb; }' \
    >"$work/install.log" 2>&1 || { tail -n 30 "$work/install.log" >&2; fail "the package did not install"; }

# Free ports on the host (the network is shared), given with a drop-in as an
# administrator would; the unit is enabled as the README says.
port=$(free_port)
emu=$(free_port)
mkdir -p "$root/etc/systemd/system/volthaven.service.d"
cat >"$root/etc/systemd/system/volthaven.service.d/ports.conf" <<EOF
[Service]
Environment=VHN__SERVER__PORT=$port VHN__EMULATOR__PORT=$emu
EOF
systemd-nspawn -q --register=no --keep-unit -D "$root" --pipe systemctl enable volthaven.service \
    >/dev/null 2>&1 || fail "systemctl enable failed"

say "booting the container"
systemd-nspawn -q --register=no --keep-unit -b -D "$root" --console=passive \
    >"$work/boot.log" 2>&1 &
nspawn_pid=$!
container_systemd() {
    inner=$(pgrep -P "$nspawn_pid" -x systemd || true)
    [ -n "$inner" ]
}
wait_for 60 container_systemd || fail "no systemd in the container: $(cat "$work/boot.log")"
in_container() { nsenter -t "$inner" -a "$@"; }
booted() {
    local s
    s=$(in_container systemctl is-system-running 2>/dev/null || true)
    [ "$s" = running ] || [ "$s" = degraded ]
}
wait_for 120 booted || fail "the container did not finish booting: $(in_container systemctl is-system-running || true)"

events() { curl -sS --max-time 10 "http://127.0.0.1:$port/api/events?limit=1000"; }
main_pid() { in_container systemctl show -P MainPID volthaven.service; }
active() { [ "$(in_container systemctl is-active volthaven.service 2>/dev/null)" = active ]; }
# "kind:id" lines of the events, oldest first. (A list is searched with
# `grep -q ... <<<"$list"`, not through a pipe: grep -q leaves at the first
# match, and under pipefail the writer's SIGPIPE would fail the check.)
kinds() { python3 -c 'import json, sys
for e in reversed(json.load(sys.stdin)["events"]): print(e["kind"] + ":" + str(e["id"]))'; }
starts_seen() { [ "$(events 2>/dev/null | kinds | grep -c '^gateway_start:')" -ge "$1" ]; }

# First run: started at boot (Type=notify: active means it said READY=1).
wait_for 60 active || fail "volthaven.service is not active: $(in_container systemctl status --no-pager volthaven.service || true)"
wait_for 30 starts_seen 1 || fail "no gateway_start through the API on port $port"
db=$(in_container sh -c 'readlink -f /var/lib/volthaven/volthaven.db')
[ "$db" = /var/lib/private/volthaven/volthaven.db ] || fail "the database is at '$db', not in the unit's StateDirectory="
[ -f "$root$db" ] || fail "$db does not exist"
first=$(events | kinds)
say "first run: $(echo "$first" | tr '\n' ' ')"

# Restart: a stop in order, then a start that finds everything again.
in_container systemctl restart volthaven.service
wait_for 60 active || fail "not active after systemctl restart"
wait_for 30 starts_seen 2 || fail "no second gateway_start after the restart"
second=$(events | kinds)
for e in $first; do
    grep -qx "$e" <<<"$second" || fail "$e of the first run is gone after the restart: $second"
done
grep -q '^gateway_stop:' <<<"$second" || fail "the restart recorded no gateway_stop: $second"
say "after restart: $(echo "$second" | tr '\n' ' ')"

# kill -9: Restart=on-failure starts it again (after RestartSec=5s); what
# was committed is there, and no stop was recorded for the killed run.
before=$(main_pid)
in_container systemctl kill -s KILL volthaven.service
restarted() { active && [ "$(main_pid)" != "$before" ] && [ "$(main_pid)" != 0 ]; }
wait_for 90 restarted || fail "not started again after kill -9"
wait_for 30 starts_seen 3 || fail "no third gateway_start after kill -9"
third=$(events | kinds)
for e in $second; do
    grep -qx "$e" <<<"$third" || fail "$e is gone after kill -9: $third"
done
[ "$(echo "$third" | grep -c '^gateway_stop:')" = 1 ] || fail "a stop was recorded for the killed run: $third"
say "after kill -9: $(echo "$third" | tr '\n' ' ')"

# A stop in order, through systemd.
in_container systemctl stop volthaven.service
[ "$(in_container systemctl show -P Result volthaven.service)" = success ] \
    || fail "the stop did not end in success: $(in_container systemctl status --no-pager volthaven.service || true)"
echo "PASS: history kept in StateDirectory= across systemctl restart and kill -9 ($(echo "$third" | wc -l) events)"
