#!/usr/bin/env bash
# Takes pictures of the console with two clients connected, on a virtual X server, into
# docs/screenshots/ (console.png is the one the README shows).
#
# Usage: scripts/screenshots.sh [PROGRAM]     (default: build/release/kelvadon, built if missing)
#
# Besides what scripts/setup.sh installs it needs two Debian packages that neither the
# build nor the tests use, so setup.sh leaves them out:
#   sudo apt-get install xvfb imagemagick     # Xvfb, and ImageMagick's `import`
# With openbox installed too, the frame gets a window manager's title bar and is shown
# maximised, as on a desktop; without it the frame fills the virtual screen bare.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/docs/screenshots
program=${1:-build/release/kelvadon}

for tool in Xvfb import python3; do
  command -v "$tool" >/dev/null ||
    { echo "screenshots.sh: needs $tool (sudo apt-get install xvfb imagemagick python3)" >&2; exit 1; }
done
if [ ! -x "$program" ]; then
  scripts/setup.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVADON_TESTS=OFF
  cmake --build build/release --target kelvadon
fi
program=$(realpath "$program")

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A virtual screen on a free display number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=:$(cat "$work/display")
if command -v openbox >/dev/null; then
  openbox >/dev/null 2>&1 &
  pids+=($!)
fi

# A small drive for the clients to look at.
drive=$work/drive
mkdir -p "$drive/pub"
printf 'Kelvadon serves this file.\r\n' >"$drive/readme.txt"
head -c 300000 /dev/zero >"$drive/pub/archive.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data QT_QPA_PLATFORM=xcb \
  "$program" --port "$port" --registry "$work/registry.sqlite" --drive "C=$drive" \
  >"$work/kelvadon.log" 2>&1 &
pids+=($!)

# Two clients: one has listed a directory and fetched a file, the other has just logged
# in; both stay connected until the pictures are taken.
python3 - "$port" "$work/clients-ready" >"$work/clients.log" 2>&1 <<'EOF' &
import ftplib, io, sys, time
port, ready = int(sys.argv[1]), sys.argv[2]
deadline = time.time() + 20
while True:
    try:
        first = ftplib.FTP()
        first.connect("127.0.0.1", port, timeout=5)
        break
    except OSError:
        if time.time() > deadline:
            raise
        time.sleep(0.2)
first.login("anonymous", "guest@example.com")
first.retrlines("LIST")
first.cwd("/pub")
first.retrbinary("RETR archive.bin", io.BytesIO().write)
time.sleep(1)
second = ftplib.FTP()
second.connect("127.0.0.1", port, timeout=5)
second.login("anonymous", "visitor@example.com")
second.pwd()
open(ready, "w").close()
time.sleep(120)
EOF
pids+=($!)

for _ in $(seq 200); do [ -e "$work/clients-ready" ] && break; sleep 0.1; done
[ -e "$work/clients-ready" ] || { echo "screenshots.sh: the clients did not log in" >&2; cat "$work/clients.log" >&2; exit 1; }
# The splash goes 3.5 s after the start; the log windows show their lines within 0.1 s.
sleep 4

mkdir -p "$out"
import -window root "$out/console.png"
echo "screenshots.sh: wrote $out/console.png"
