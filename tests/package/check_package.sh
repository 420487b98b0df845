#!/usr/bin/env bash
# Builds the Debian package from the build tree under test and checks it:
# the file list, the unit (systemd-analyze verify against the extracted
# tree), the extracted binary (--version, --check-config on the shipped
# configuration), the control data, and lintian.
#
#   tests/package/check_package.sh SOURCE_DIR BUILD_DIR
set -euo pipefail

src=${1:?source dir}
build=${2:?build dir}
work=$(mktemp -d "${TMPDIR:-/tmp}/vh-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$(bash "$src/scripts/package.sh" --build-dir "$build" --dist-dir "$work/dist" | tail -n 1)
version=$(sed -n 's/^project(volthaven VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
arch=$(dpkg --print-architecture)
[ "$deb" = "$work/dist/volthaven_${version}_${arch}.deb" ] || fail "package.sh printed '$deb'"
echo "package: $deb, $(stat -c %s "$deb") bytes"

# Every file we ship, and nothing else besides directories.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort >"$work/files"
cat >"$work/expected" <<LIST
/etc/volthaven/config.toml
/lib/systemd/system/volthaven.service
/usr/bin/volthaven
/usr/share/doc/volthaven/README.md
/usr/share/doc/volthaven/changelog.gz
/usr/share/doc/volthaven/copyright
/usr/share/doc/volthaven/examples/prometheus/volthaven.rules.test.yml
/usr/share/doc/volthaven/examples/prometheus/volthaven.rules.yml
/usr/share/man/man8/volthaven.8.gz
LIST
sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/files" || fail "file list differs (- expected, + packaged)"
dpkg-deb -c "$deb" | grep -E '^-rwxr-xr-x root/root .* \./usr/bin/volthaven$' >/dev/null \
    || fail "/usr/bin/volthaven is not an executable owned by root"

# The configuration holds secrets: not readable by every local user. The
# archive ships it 0640 root/root; postinst gives it the service's group.
dpkg-deb -c "$deb" | grep -E '^-rw-r----- root/root .* \./etc/volthaven/config\.toml$' >/dev/null \
    || fail "/etc/volthaven/config.toml is not 0640 root/root in the archive: $(dpkg-deb -c "$deb" | grep config.toml)"

# Control data: the conffile, the maintainer scripts, the library dependencies.
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = /etc/volthaven/config.toml ] || fail "conffiles: $(cat "$work/control/conffiles")"
for s in postinst prerm postrm; do
    [ -x "$work/control/$s" ] || fail "no executable $s"
    sh -n "$work/control/$s" || fail "$s does not parse"
done
grep -q 'useradd --system' "$work/control/postinst" \
    && grep -q 'chown root:volthaven /etc/volthaven/config.toml' "$work/control/postinst" \
    && grep -q 'chmod 0640 /etc/volthaven/config.toml' "$work/control/postinst" \
    || fail "postinst does not make the volthaven user and give it the configuration"
grep -E '^Depends:.*libc6.*libstdc\+\+6|^Depends:.*libstdc\+\+6.*libc6' "$work/control/control" >/dev/null \
    || fail "Depends lacks libc6 or libstdc++6: $(grep ^Depends "$work/control/control")"
# Loaded at run time for the start-up notification: declared by hand.
grep -E '^Depends:.*libsystemd0' "$work/control/control" >/dev/null || fail "Depends lacks libsystemd0: $(grep ^Depends "$work/control/control")"
grep -E '^Depends:.*libsqlite3-0' "$work/control/control" >/dev/null || fail "Depends lacks libsqlite3-0: $(grep ^Depends "$work/control/control")"

dpkg-deb -x "$deb" "$work/root"
grep -qx 'User=volthaven' "$work/root/lib/systemd/system/volthaven.service" \
    || fail "the unit does not run as volthaven"
bin="$work/root/usr/bin/volthaven"
[ "$("$bin" --version)" = "volthaven $version" ] || fail "--version: $("$bin" --version)"
out=$(env -i PATH=/usr/bin:/bin "$bin" --check-config -c "$work/root/etc/volthaven/config.toml") \
    || fail "--check-config rejected the shipped configuration"
grep -qx 'host = "127.0.0.1"' <<<"$out" && grep -qx 'port = 3493' <<<"$out" \
    || fail "the shipped configuration does not name the local upsd:"$'\n'"$out"

# The unit against the extracted tree: its ExecStart binary and its man page
# are looked up there (--root), with the package's man pages on MANPATH.
# With --root every unit it depends on (sysinit.target, ...) must be there
# too: the host's unit files are copied beside ours, never over them.
cp -rn --no-dereference /lib/systemd/system/. "$work/root/lib/systemd/system/"
(cd "$work/root" && MANPATH="$work/root/usr/share/man" \
    systemd-analyze verify --root="$work/root" lib/systemd/system/volthaven.service) >"$work/verify" 2>&1 \
    || { cat "$work/verify" >&2; fail "systemd-analyze verify"; }
if [ -s "$work/verify" ]; then cat "$work/verify" >&2; fail "systemd-analyze verify printed warnings"; fi
echo "systemd-analyze verify: no findings"

# lintian: every tag it reports must be one of the justified ones in
# tests/package/lintian-overrides (one tag a line, with the reason).
allowed=$(grep -v '^#' "$src/tests/package/lintian-overrides" | awk 'NF {print $1}' | paste -sd, -)
lintian --no-cfg --display-level ">=pedantic" --suppress-tags "${allowed:-none}" "$deb" >"$work/lintian" 2>"$work/lintian.err" || true
if [ -s "$work/lintian" ]; then cat "$work/lintian" >&2; fail "lintian reported the tags above"; fi
echo "lintian: no tags beyond tests/package/lintian-overrides"
echo "1 passed, 0 failed"
