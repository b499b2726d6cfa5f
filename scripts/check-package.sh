#!/usr/bin/env bash
# Makes the Debian package of the release build and checks it as a Debian user would get
# it: its files, lintian, the unit (verify and sandbox exposure), the manual page, the
# AppStream metadata, the service's user and the shell completion; then the packaged
# program, unpacked into a temporary folder, makes a TLS key, serves curl a login and a
# download headless, then uploads and downloads over TLS with log files, stops on SIGTERM
# each time, and did nothing that its unit's sandbox forbids (scripts/check-sandbox.py
# reads its strace log). KELVADON_KEEP=1 keeps the temporary folder.
# Usage: scripts/check-package.sh SOURCE_DIR RELEASE_BUILD_DIR
# The release build is configured when it is missing and brought up to date, so that the
# package checked is always that of the sources.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
release=$2

fail() {
  echo "package: $*" >&2
  exit 1
}

work=$(mktemp -d)
server=
cleanup() {
  # The program (the tracer's child) first: a tracer that is killed leaves it running.
  if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
    pkill -KILL -P "$server" || true
    kill -KILL "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
[ -z "${KELVADON_KEEP:-}" ] || { trap - EXIT; echo "package: working in $work"; }

# Waits until the command succeeds, for at most `seconds`.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# --- The package -------------------------------------------------------------------------
if [ ! -f "$release/CMakeCache.txt" ]; then
  cmake -S "$source_dir" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKELVADON_TESTS=OFF >/dev/null
fi
cmake --build "$release" -j 4 --target kelvadon >/dev/null
# The package is made in this run's own folder, so that runs side by side do not meet.
(cd "$release" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$release/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb=$work/out/kelvadon_${version}_${arch}.deb
[ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(ls "$work/out")"

# Its files: exactly these, owned by root, the program executable and the rest not.
fail2ban=$(cd "$source_dir/packaging" && find fail2ban -type f -name '*.conf' 2>/dev/null |
  sed 's|^|etc/|' || true)
expected=$(sort <<EOF
etc/logrotate.d/kelvadon
usr/bin/kelvadon
usr/lib/systemd/system/kelvadon.service
usr/lib/sysusers.d/kelvadon.conf
usr/share/applications/kelvadon.desktop
usr/share/bash-completion/completions/kelvadon
usr/share/doc/kelvadon/changelog.gz
usr/share/doc/kelvadon/copyright
usr/share/icons/hicolor/scalable/apps/kelvadon.svg
usr/share/man/man1/kelvadon.1.gz
usr/share/metainfo/com.tollerwyn.kelvadon.metainfo.xml
${fail2ban}
EOF
)
expected=$(grep -v '^$' <<<"$expected")
dpkg-deb -c "$deb" >"$work/contents"
found=$(awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' "$work/contents" | sort)
if [ "$found" != "$expected" ]; then
  echo "expected:"; echo "$expected"; echo "found:"; echo "$found"
  fail "the package does not hold the files it should"
fi
awk '$2 != "root/root" { exit 1 }' "$work/contents" || fail "a file is not root's: $(cat "$work/contents")"
awk '$1 !~ /^d/ && $6 != "./usr/bin/kelvadon" && $1 != "-rw-r--r--" { exit 1 }' "$work/contents" ||
  fail "a data file is not mode 0644"
grep -q '^-rwxr-xr-x .* \./usr/bin/kelvadon$' "$work/contents" || fail "the program is not mode 0755"

# Its control fields: the dependencies found in the program's libraries.
[ "$(dpkg-deb -f "$deb" Package)" = kelvadon ] || fail "the package is not named kelvadon"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libqt6core6 libqt6widgets6 libssl3 libsqlite3-0 libc6 systemd; do
  grep -q "\(^\|, \)$library\( \|,\|$\)" <<<"$depends" || fail "Depends lacks $library: $depends"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -qx './conffiles' || fail "no conffiles"
dpkg-deb -I "$deb" conffiles | sort >"$work/conffiles"
grep '^etc/' <<<"$expected" | sed 's|^|/|' | sort | diff - "$work/conffiles" >/dev/null ||
  fail "conffiles does not list every file in /etc: $(cat "$work/conffiles")"

# lintian finds no error.
if ! lintian --fail-on error "$deb" >"$work/lintian" 2>&1; then
  cat "$work/lintian"
  fail "lintian found errors"
fi

# --- The files, unpacked ---------------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
unit=$root/usr/lib/systemd/system/kelvadon.service

# The unit runs the packaged program as kelvadon with its state folder, and verifies with
# the program where the package puts it (the verification opens the program, and the
# manual page that it names).
grep -qx 'ExecStart=/usr/bin/kelvadon --headless .*' "$unit" || fail "ExecStart names another program"
for line in User=kelvadon Group=kelvadon 'StateDirectory=kelvadon kelvadon/drive_c' \
  LogsDirectory=kelvadon UMask=0027; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
mkdir "$work/unit"
sed "s|=/usr/bin/kelvadon|=$root/usr/bin/kelvadon|" "$unit" >"$work/unit/kelvadon.service"
MANPATH=$root/usr/share/man systemd-analyze verify "$work/unit/kelvadon.service" ||
  fail "systemd-analyze verify refuses the unit"
# Exposure 2.0 or below (the threshold counts in tenths).
systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security" 2>&1 ||
  { cat "$work/security"; fail "the unit's exposure is above 2.0"; }

# The maintainer scripts, run as dpkg runs them for a system in a folder of its own
# (DPKG_ROOT): the installation makes the service's user, locked, without a login shell,
# at home in the state folder, and leaves the service off; an upgrade, the removal and the
# purge go through.
sysroot=$work/sysroot
dpkg-deb -x "$deb" "$sysroot"
dpkg-deb -e "$deb" "$work/control"
maintainer_script() {
  DPKG_ROOT=$sysroot DPKG_MAINTSCRIPT_PACKAGE=kelvadon DPKG_MAINTSCRIPT_NAME=$1 \
    sh "$work/control/$1" "${@:2}" >>"$work/maintainer" 2>&1 ||
    { cat "$work/maintainer"; fail "$* failed"; }
}
maintainer_script postinst configure
grep -qE '^kelvadon:x:[0-9]+:[0-9]+:[^:]*:/var/lib/kelvadon:/usr/sbin/nologin$' "$sysroot/etc/passwd" ||
  fail "no user kelvadon as the service needs: $(cat "$sysroot/etc/passwd")"
grep -q '^kelvadon:!' "$sysroot/etc/shadow" || fail "the user kelvadon can log in with a password"
# (the link that enabling makes points into the system's root, outside this folder)
[ ! -L "$sysroot/etc/systemd/system/multi-user.target.wants/kelvadon.service" ] ||
  fail "the installation enabled the service"
maintainer_script postinst configure "$version"
[ "$(grep -c '^kelvadon:' "$sysroot/etc/passwd")" -eq 1 ] || fail "an upgrade made the user again"
maintainer_script prerm remove
maintainer_script postrm remove
maintainer_script postrm purge

# The manual page renders without a warning and tells every option of --help; the shell
# completion offers each of them.
program=$root/usr/bin/kelvadon
man --warnings -E UTF-8 -l "$root/usr/share/man/man1/kelvadon.1.gz" >"$work/man" 2>"$work/man.err" ||
  fail "man cannot render the page"
[ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "the manual page renders with warnings"; }
for section in NAME SYNOPSIS OPTIONS 'THE SERVICE' SETTINGS SIGNALS FILES EXAMPLES; do
  grep -qx "$section" "$work/man" || fail "the manual page has no section $section"
done
grep -q '/var/lib/kelvadon/drive_c' "$work/man" || fail "the manual page does not say where drive C is"
options=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u)
[ -n "$options" ] || fail "the program's --help names no option"
completion=$root/usr/share/bash-completion/completions/kelvadon
sed -n '/^OPTIONS$/,/^[A-Z]/p' "$work/man" >"$work/man.options"
for option in $options; do
  grep -qE -- "^ +(-[a-z], )?$option( |$)" "$work/man.options" ||
    fail "the manual page's OPTIONS do not tell $option"
  # What the completion offers after the option's first five characters.
  offered=$(bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"
    COMP_WORDS=(kelvadon "${2:0:5}"); COMP_CWORD=1; COMP_LINE="kelvadon ${2:0:5}"
    COMP_POINT=${#COMP_LINE}; _kelvadon; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$option")
  grep -qx -- "$option" <<<"$offered" || fail "the completion does not offer $option"
done

# The AppStream metadata and the desktop entry it launches.
appstreamcli validate --no-net "$root/usr/share/metainfo/com.tollerwyn.kelvadon.metainfo.xml" \
  >"$work/appstream" 2>&1 || { cat "$work/appstream"; fail "appstreamcli validate fails"; }
grep -q '<launchable type="desktop-id">kelvadon.desktop</launchable>' \
  "$root/usr/share/metainfo/com.tollerwyn.kelvadon.metainfo.xml" || fail "the metadata launches no kelvadon.desktop"

# The logrotate file rotates the log folder and reloads the service; the fail2ban jail is
# off until the operator turns it on.
grep -q '^/var/log/kelvadon/\*\.log {' "$root/etc/logrotate.d/kelvadon" || fail "logrotate rotates no log folder"
grep -q 'systemctl reload kelvadon.service' "$root/etc/logrotate.d/kelvadon" || fail "logrotate reloads nothing"
if [ -f "$root/etc/fail2ban/jail.d/kelvadon.conf" ]; then
  grep -qE '^enabled *= *false' "$root/etc/fail2ban/jail.d/kelvadon.conf" || fail "the fail2ban jail is on"
fi

# --- The packaged program serves, within what its sandbox allows --------------------------
# As the service is, the program runs as an unprivileged user (nobody, when this runs as
# root), in its state folder, with its log folder beside it; strace records what it does,
# which is then read against the unit's sandbox.
state=$work/state  # as /var/lib/kelvadon
logs=$work/logs    # as /var/log/kelvadon
traces=$work/traces
mkdir -p "$state/drive_c" "$logs" "$traces"
printf 'served from the package\r\n' >"$state/drive_c/notes.txt"
as_service=()
if [ "$(id -u)" -eq 0 ]; then
  chmod 0755 "$work"
  chown -R nobody:nogroup "$state" "$logs" "$traces"
  as_service=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
runs=0
# Runs the packaged program with these arguments, traced into $traces/$runs, in the state
# folder.
run_traced() {
  (cd "$state" && exec env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM HOME="$state" \
    "${as_service[@]}" strace -f -qq -y -s 256 -o "$traces/$runs" -- "$program" "$@")
}
# Starts the server; sets `server` (the tracer), `pid` (the program) and `port`.
start_server() {
  runs=$((runs + 1))
  run_traced --headless --port 0 --registry "$state/registry.sqlite" --drive C="$state/drive_c" \
    >"$work/server.out" 2>"$work/server.err" &
  server=$!
  # The whole line, its end included: the program may be still writing it.
  local line='^kelvadon: serving FTP on port \K[0-9]+(?=\n)'
  told() { grep -qszP "(?m)$line" "$work/server.err" || ! kill -0 "$server" 2>/dev/null; }
  # Generous: a traced start on a loaded machine is slow, and a wait ends as soon as it can.
  wait_for 120 told || fail "the program told no port in 120 s"
  port=$(grep -oszP "(?m)$line" "$work/server.err" | tr -d '\0' || true)
  [ -n "$port" ] || { cat "$work/server.err"; fail "the program ended before it served"; }
  pid=$(head -n 1 "$traces/$runs" | cut -d ' ' -f 1)  # the program, which the tracer started
}
# Stops the server with SIGTERM: it must end by itself, with status 0, off line.
stop_server() {
  kill -TERM "$pid"
  ended() { ! kill -0 "$server" 2>/dev/null; }
  wait_for 120 ended || fail "the program did not end within 120 s of SIGTERM"
  local status=0
  wait "$server" || status=$?
  server=
  [ "$status" -eq 0 ] || { cat "$work/server.err"; fail "the program ended with status $status on SIGTERM"; }
  grep -q 'Sockets interface deactivated$' "$work/server.out" || fail "the server did not go off line"
}

# A certificate and its key, made beside the registry.
runs=$((runs + 1))
run_traced --registry "$state/registry.sqlite" --make-certificate >"$work/certificate" ||
  fail "--make-certificate failed"
[ -f "$state/kelvadon-key.pem" ] || fail "--make-certificate made no key"

# The first start writes the defaults and serves a login and a download.
start_server
curl --silent --show-error --max-time 60 --user anonymous:guest \
  "ftp://127.0.0.1:$port/notes.txt" -o "$work/fetched" || fail "curl could not fetch notes.txt"
cmp -s "$work/fetched" "$state/drive_c/notes.txt" || fail "the download differs from the file"
grep -q '127.0.0.1- anonymous logged in$' "$work/server.out" || fail "the server log has no login"
stop_server

# The next start keeps a server log file and an account's log file in the log folder,
# and its account "writer" uploads and downloads over TLS.
python3 - "$state/registry.sqlite" "$logs" <<'PYTHON'
import sqlite3, struct, sys
registry, logs = sys.argv[1], sys.argv[2]
settings, users = "Software\\Tollerwyn\\Kelvadon", "Software\\Tollerwyn\\Kelvadon\\Users"
def field(text, width):
    return text.encode().ljust(width, b"\0")
# The record of an account with every permission, its password as older clear text.
record = (field("writer", 51) + field("secret", 51) + field("\\", 256) +
          field(logs + "/writer.log", 256) + b"\0\0" + struct.pack("<I", 2040) + b"C\0\0\0")
assert len(record) == 624
with sqlite3.connect(registry) as db:
    db.execute('UPDATE "values" SET data = ? WHERE key = ? AND name = ?',
               ((logs + "/server.log").encode(), settings, "Log File"))
    db.execute('UPDATE "values" SET data = ? WHERE key = ? AND name = ?',
               (struct.pack("<i", 1), settings, "Log Append"))
    db.execute('INSERT INTO "values" (key, name, type, data) VALUES (?, ?, 3, ?)',
               (users, "writer", record))
PYTHON
start_server
printf 'uploaded over TLS\r\n' >"$work/upload"
tls=(--silent --show-error --max-time 60 --ssl-reqd --insecure --user writer:secret)
curl "${tls[@]}" -T "$work/upload" "ftp://127.0.0.1:$port/upload.txt" || fail "curl could not upload over TLS"
curl "${tls[@]}" "ftp://127.0.0.1:$port/upload.txt" -o "$work/fetched" || fail "curl could not download over TLS"
cmp -s "$work/fetched" "$work/upload" || fail "the upload came back changed"
curl "${tls[@]}" "ftp://127.0.0.1:$port/" >"$work/listing" || fail "curl could not list over TLS"
grep -q 'upload.txt' "$work/listing" || fail "the listing lacks the upload"
stop_server
grep -q '127.0.0.1- writer logged in' "$logs/server.log" || fail "the server log file has no login"
[ -s "$logs/writer.log" ] || fail "the account's log file is empty"

# Nothing that they did breaks the sandbox.
(cd "$state" && python3 "$source_dir/scripts/check-sandbox.py" "$unit" "$traces"/* -- \
  "$state" "$logs") >"$work/sandbox" || { head -n 20 "$work/sandbox"; fail "the program does what its unit forbids"; }

echo "package: $(basename "$deb"): files, lintian, unit, manual page, metadata, user," \
  "completion; the program served a login, a download and uploads over TLS, wrote its" \
  "logs and a key within its sandbox, and stopped on SIGTERM"
