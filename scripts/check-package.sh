#!/usr/bin/env bash
# Makes the Debian package of the release build and checks it as a Debian user would get
# it: its files, lintian, the unit (verify and sandbox exposure), the manual page, the
# AppStream metadata, the service's user and the shell completion; then the packaged
# program, unpacked into a temporary folder, makes a TLS key, serves curl a login and a
# download headless with an anonymous that may not upload; its own kelvadon account and
# kelvadon setting make an account, which uploads and downloads over TLS, and the log
# files and transfer log; the unit's ExecReload takes a changed setting and rotated log
# files while it serves; it stops on SIGTERM each time, and did nothing that its unit's
# sandbox forbids (scripts/check-sandbox.py reads its strace log). KELVADON_KEEP=1 keeps
# the temporary folder.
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
# The processes below one, each before its children.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    echo "$child"
    descendants "$child"
  done
}
cleanup() {
  # A server still running (a check failed): the program first, then its tracer and the
  # shells above it. The program is the tracer's child, a few shells down: a tracer that
  # is killed before it leaves it running.
  if [ -n "$server" ]; then
    local processes
    processes=$(descendants "$server" | tac)
    # shellcheck disable=SC2086 # one process id a word
    [ -z "$processes" ] || kill -KILL $processes 2>/dev/null || true
    kill -KILL "$server" 2>/dev/null || true
  fi
  [ -n "${KELVADON_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
[ -z "${KELVADON_KEEP:-}" ] || echo "package: working in $work"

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
expected=$(sort <<EOF
etc/fail2ban/filter.d/kelvadon.conf
etc/fail2ban/jail.d/kelvadon.conf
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
EOF
)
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
# (Lists are read whole before they are searched: a search that ends at its first match
# would break the writer's pipe, which pipefail counts as a failure.)
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
grep -qx './conffiles' <<<"$control" || fail "no conffiles"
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

# The manual page renders without a warning and tells every option of --help, of the
# subcommands' --help and every setting; the shell completion offers each of them, the
# subcommands' commands, and the names of accounts and settings where a NAME goes.
program=$root/usr/bin/kelvadon
# The packaged program as a user runs it from a terminal, without a display.
packaged() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$program" "$@"; }
man --warnings -E UTF-8 -l "$root/usr/share/man/man1/kelvadon.1.gz" >"$work/man" 2>"$work/man.err" ||
  fail "man cannot render the page"
[ ! -s "$work/man.err" ] || { cat "$work/man.err"; fail "the manual page renders with warnings"; }
for section in NAME SYNOPSIS OPTIONS SUBCOMMANDS 'THE SERVICE' SETTINGS SIGNALS FILES EXAMPLES; do
  grep -qx "$section" "$work/man" || fail "the manual page has no section $section"
done
grep -q '/var/lib/kelvadon/drive_c' "$work/man" || fail "the manual page does not say where drive C is"
completion=$root/usr/share/bash-completion/completions/kelvadon
# What the completion offers for the words after kelvadon, the last one being completed,
# one per line.
offered() {
  bash -c 'source /usr/share/bash-completion/bash_completion; source "$1"; program=$2
    shift 2; COMP_WORDS=("$program" "$@"); COMP_CWORD=$#; COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _kelvadon "$program" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" "$program" "$@"
}
# Each option of a --help: told as an item of the manual page's section, and offered by
# the completion after these words and the option's first five characters.
check_options() {
  local help=$1 section=$2
  shift 2
  local options
  options=$(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
  [ -n "$options" ] || fail "a --help names no option: $help"
  sed -n "/^$section\$/,/^[A-Z]/p" "$work/man" | grep -E '^ {7}-' >"$work/man.items"
  for option in $options; do
    grep -qE -- "(^|[ ,])$option( |,|$)" "$work/man.items" ||
      fail "the manual page's $section do not tell $option"
    grep -qx -- "$option" <<<"$(offered "$@" "${option:0:5}")" ||
      fail "the completion does not offer $option after: kelvadon $*"
  done
}
check_options "$(packaged --help)" OPTIONS
# Every option of add, which takes every option of account.
check_options "$(packaged account --help)" SUBCOMMANDS account add anna
check_options "$(packaged setting --help)" SUBCOMMANDS setting list
# The commands that the subcommands' --help list.
for subcommand in account setting; do
  grep -qx "$subcommand" <<<"$(offered "")" || fail "the completion does not offer $subcommand"
  commands=$(packaged "$subcommand" --help | sed -n '/^Commands:$/,/^$/p' |
    grep -oE '^  [a-z]+( |$)' | tr -d ' ' | sort)
  [ -n "$commands" ] || fail "kelvadon $subcommand --help lists no command"
  [ "$(offered "$subcommand" "" | sort)" = "$commands" ] ||
    fail "the completion of kelvadon $subcommand does not offer its commands: $commands"
done
# The names of a registry's accounts and settings, where a NAME goes, from the program
# itself; the manual page tells every setting.
completing=$work/completion.sqlite
packaged account add 'writer two' --any-password --registry "$completing" ||
  fail "kelvadon account add failed"
[ "$(offered account passwd --registry "$completing" "" | sort)" = "$(printf 'anonymous\nwriter two')" ] ||
  fail "the completion does not offer the accounts' names: $(offered account passwd --registry "$completing" "")"
settings=$(packaged setting list --registry "$completing" | sed -n 's/ = .*//p')
[ "$(wc -l <<<"$settings")" -ge 16 ] || fail "kelvadon setting list lists no settings: $settings"
[ "$(offered --registry="$completing" setting set "Maximum Users" 9 "")" = "$settings" ] ||
  fail "the completion does not offer the settings' names"
sed -n '/^SETTINGS$/,/^[A-Z]/p' "$work/man" >"$work/man.settings"
while IFS= read -r name; do
  grep -qx " \{7\}$name" "$work/man.settings" || fail "the manual page's SETTINGS do not tell $name"
done <<<"$settings"

# The AppStream metadata and the desktop entry it launches.
appstreamcli validate --no-net "$root/usr/share/metainfo/com.tollerwyn.kelvadon.metainfo.xml" \
  >"$work/appstream" 2>&1 || { cat "$work/appstream"; fail "appstreamcli validate fails"; }
grep -q '<launchable type="desktop-id">kelvadon.desktop</launchable>' \
  "$root/usr/share/metainfo/com.tollerwyn.kelvadon.metainfo.xml" || fail "the metadata launches no kelvadon.desktop"

# The logrotate file rotates the log folder and reloads the service; the fail2ban jail is
# off until the operator turns it on.
grep -q '^/var/log/kelvadon/\*\.log {' "$root/etc/logrotate.d/kelvadon" || fail "logrotate rotates no log folder"
grep -q 'systemctl reload kelvadon.service' "$root/etc/logrotate.d/kelvadon" || fail "logrotate reloads nothing"
grep -qE '^enabled *= *false' "$root/etc/fail2ban/jail.d/kelvadon.conf" || fail "the fail2ban jail is on"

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

# The first start writes the defaults and serves a login and a download; its anonymous
# may not upload.
start_server
curl --silent --show-error --max-time 60 --user anonymous:guest \
  "ftp://127.0.0.1:$port/notes.txt" -o "$work/fetched" || fail "curl could not fetch notes.txt"
cmp -s "$work/fetched" "$state/drive_c/notes.txt" || fail "the download differs from the file"
grep -q '127.0.0.1- anonymous logged in$' "$work/server.out" || fail "the server log has no login"
printf 'an anonymous upload\r\n' >"$work/upload"
status=0
curl --silent --verbose --max-time 60 --user anonymous:guest -T "$work/upload" \
  "ftp://127.0.0.1:$port/anonymous.txt" 2>"$work/curl.err" || status=$?
[ "$status" -eq 25 ] || { cat "$work/curl.err"; fail "anonymous's upload was not refused (curl: $status)"; }
grep -q '^< 550 No access for file uploads' "$work/curl.err" ||
  { cat "$work/curl.err"; fail "anonymous's upload was not refused with 550 No access for file uploads"; }
[ ! -e "$state/drive_c/anonymous.txt" ] || fail "anonymous's refused upload left a file"
stop_server

# As an operator makes them, as the service's user (sudo -u kelvadon): a server log file,
# a transfer log and an account "writer" with a log file of its own, in the log folder.
store_command() {
  (cd "$work" && packaged_as_service "$@" --registry "$state/registry.sqlite") ||
    fail "kelvadon $* failed"
}
packaged_as_service() {
  env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "${as_service[@]}" "$program" "$@"
}
store_command setting set "Log File" "$logs/server.log" "Log Append" 1 \
  "Transfer Log" "$logs/transfer.log"
store_command account add writer --password-stdin --log-file "$logs/writer.log" <<<'Writer-Secret-7'
[ "$(store_command account list)" = "$(printf 'anonymous\nwriter')" ] ||
  fail "kelvadon account list does not list anonymous and writer"

# The next start keeps the log files, and "writer" uploads and downloads over TLS.
start_server
printf 'uploaded over TLS\r\n' >"$work/upload"
tls=(--silent --show-error --max-time 60 --ssl-reqd --insecure --user writer:Writer-Secret-7)
curl "${tls[@]}" -T "$work/upload" "ftp://127.0.0.1:$port/upload.txt" || fail "curl could not upload over TLS"
curl "${tls[@]}" "ftp://127.0.0.1:$port/upload.txt" -o "$work/fetched" || fail "curl could not download over TLS"
cmp -s "$work/fetched" "$work/upload" || fail "the upload came back changed"
curl "${tls[@]}" "ftp://127.0.0.1:$port/" >"$work/listing" || fail "curl could not list over TLS"
grep -q 'upload.txt' "$work/listing" || fail "the listing lacks the upload"
grep -q '127.0.0.1- writer logged in' "$logs/server.log" || fail "the server log file has no login"
[ -s "$logs/writer.log" ] || fail "the account's log file is empty"
# The transfer log's line of a transfer: its name, binary, in or out, a real account,
# the account, complete (written as the transfer ends, which the client may see first).
transferred() { grep -qsE " 127\.0\.0\.1 [0-9]+ /upload\.txt b _ $1 r writer ftp 0 \* c\$" "$2"; }
wait_for 60 transferred i "$logs/transfer.log" || fail "the transfer log has no upload: $(cat "$logs/transfer.log")"
wait_for 60 transferred o "$logs/transfer.log" || fail "the transfer log has no download: $(cat "$logs/transfer.log")"

# A rotation as logrotate's: the files moved away, a setting changed, then the unit's
# ExecReload. The server takes the setting (its lines get their date and time), makes
# the log files anew and goes on serving.
mv "$logs/server.log" "$logs/server.log.1"
mv "$logs/transfer.log" "$logs/transfer.log.1"
store_command setting set "Log Time Stamps" 1
reload=$(sed -n 's/^ExecReload=//p' "$unit")
[ -n "$reload" ] || fail "the unit has no ExecReload"
read -ra reload_command <<<"${reload//\$MAINPID/$pid}"
"${reload_command[@]}" || fail "the unit's ExecReload failed: $reload"
reloaded() { grep -qs 'Settings reloaded' "$logs/server.log"; }
wait_for 120 reloaded || fail "no \"Settings reloaded\" in a new server log file within 120 s of ExecReload"
grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Settings reloaded' "$logs/server.log" ||
  fail "the reload did not take \"Log Time Stamps\": $(cat "$logs/server.log")"
grep -q 'Settings reloaded$' "$work/server.out" || fail "the server log has no \"Settings reloaded\""
[ "$(stat -c %a "$logs/server.log")" = 640 ] || fail "the new server log file is not mode 0640"
curl "${tls[@]}" "ftp://127.0.0.1:$port/upload.txt" -o "$work/fetched" ||
  fail "curl could not download after the reload"
cmp -s "$work/fetched" "$work/upload" || fail "the download after the reload differs"
grep -q '127.0.0.1- writer logged in' "$logs/server.log" || fail "the new server log file has no login"
wait_for 60 transferred o "$logs/transfer.log" || fail "the new transfer log has no download"
[ "$(stat -c %a "$logs/transfer.log")" = 640 ] || fail "the new transfer log is not mode 0640"
stop_server

# Nothing that they did breaks the sandbox.
(cd "$state" && python3 "$source_dir/scripts/check-sandbox.py" "$unit" "$traces"/* -- \
  "$state" "$logs") >"$work/sandbox" || { head -n 20 "$work/sandbox"; fail "the program does what its unit forbids"; }

echo "package: $(basename "$deb"): files, lintian, unit, manual page, metadata, user," \
  "completion; the program served a login and a download, refused anonymous's upload," \
  "made an account that uploads over TLS, reloaded by ExecReload, wrote its logs, a" \
  "transfer log and a key within its sandbox, and stopped on SIGTERM"
