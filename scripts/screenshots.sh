#!/usr/bin/env bash
# Takes pictures of the console on a virtual X server, into docs/screenshots/: at scale 1
# and 2, in a light and in a dark palette, each with three clients connected, two of
# them in the middle of a transfer:
#   console.png              scale 1, light (the one the README shows first)
#   console-dark.png         scale 1, dark
#   console-scale2.png       scale 2 (QT_SCALE_FACTOR=2 on a screen twice as large), light
#   console-scale2-dark.png  scale 2, dark
#
# Usage: scripts/screenshots.sh [PROGRAM]     (default: build/release/kelvadon, built if missing)
#
# Besides what scripts/setup.sh installs it needs Debian packages that neither the build
# nor the tests use, so setup.sh leaves them out:
#   sudo apt-get install xvfb imagemagick qt6ct   # Xvfb, ImageMagick's `import`, and the
#                                                 # platform theme that gives the dark palette
# With openbox installed too, the frame gets a window manager's title bar and is shown
# maximised, as on a desktop; without it the frame fills the virtual screen bare.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/docs/screenshots
program=${1:-build/release/kelvadon}

for tool in Xvfb import python3; do
  command -v "$tool" >/dev/null ||
    { echo "screenshots.sh: needs $tool (sudo apt-get install xvfb imagemagick qt6ct python3)" >&2; exit 1; }
done
[ -d /usr/share/qt6ct/colors ] ||
  { echo "screenshots.sh: needs qt6ct for the dark palette (sudo apt-get install qt6ct)" >&2; exit 1; }
if [ ! -x "$program" ]; then
  scripts/setup.sh
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVADON_TESTS=OFF
  cmake --build build/release --target kelvadon
fi
program=$(realpath "$program")

work=$(mktemp -d)
pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

# A small drive for the clients to look at, and two large files for the transfers.
drive=$work/drive
mkdir -p "$drive/pub"
printf 'Kelvadon serves this file.\r\n' >"$drive/readme.txt"
head -c 300000 /dev/zero >"$drive/pub/archive.bin"
head -c 60000000 /dev/zero >"$drive/pub/debian-12-netinst.iso"

# The settings of a first start, written by the program itself, with room for ten users
# (the default is two) and uploads allowed to anonymous.
XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data \
  "$program" --headless --port 0 --registry "$work/registry.sqlite" --drive "C=$drive" \
  >/dev/null 2>"$work/first.log" &
first=$!
for _ in $(seq 100); do grep -q 'serving FTP on port' "$work/first.log" && break; sleep 0.1; done
kill -TERM "$first"
wait "$first" || true
# The uploading client needs the right the first start leaves out.
"$program" setting set "Maximum Users" 10 --registry "$work/registry.sqlite"
"$program" account set anonymous --allow upload --registry "$work/registry.sqlite"

# One picture: scale factor, palette (light or dark), file name.
shoot() {
  local scale=$1 palette=$2 name=$3
  local run=$work/$name
  mkdir -p "$run/config/qt6ct"
  local width=$((1280 * scale)) height=$((800 * scale))

  # A virtual screen on a free display number.
  Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp 3>"$run/display" 2>"$run/xvfb.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$run/display" ] && break; sleep 0.1; done
  export DISPLAY=:$(cat "$run/display")
  if command -v openbox >/dev/null; then
    openbox >/dev/null 2>&1 &
    pids+=($!)
  fi

  # The dark palette is the one an operator gets from qt6ct's "darker" scheme; the light
  # one is Qt's own, in the same style.
  cat >"$run/config/qt6ct/qt6ct.conf" <<EOF
[Appearance]
color_scheme_path=/usr/share/qt6ct/colors/darker.conf
custom_palette=$([ "$palette" = dark ] && echo true || echo false)
style=Fusion
EOF
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cp "$work/registry.sqlite" "$run/registry.sqlite"

  XDG_CONFIG_HOME=$run/config XDG_DATA_HOME=$run/data QT_QPA_PLATFORM=xcb \
    QT_QPA_PLATFORMTHEME=qt6ct QT_SCALE_FACTOR=$scale \
    "$program" --port "$port" --registry "$run/registry.sqlite" --drive "C=$drive" \
    >"$run/kelvadon.log" 2>&1 &
  pids+=($!)

  # Three clients: one has listed a directory and fetched a file and now fetches a large
  # one slowly, one stores a file slowly, one has just logged in.
  python3 - "$port" "$run/clients-ready" >"$run/clients.log" 2>&1 <<'EOF' &
import ftplib, io, sys, threading, time
port, ready = int(sys.argv[1]), sys.argv[2]

def connect():
    deadline = time.time() + 20
    while True:
        try:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", port, timeout=30)
            return ftp
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.2)

def slow_download():
    ftp = connect()
    ftp.login("anonymous", "guest@example.com")
    ftp.retrlines("LIST")
    ftp.cwd("/pub")
    ftp.retrbinary("RETR archive.bin", io.BytesIO().write)
    ftp.voidcmd("TYPE I")
    data = ftp.transfercmd("RETR debian-12-netinst.iso")
    started.set()
    while data.recv(16384):
        time.sleep(0.01)  # about 1.5 MiB/s

def slow_upload():
    ftp = connect()
    ftp.login("anonymous", "uploader@example.com")
    ftp.voidcmd("TYPE I")
    data = ftp.transfercmd("STOR /pub/upload.bin")
    block = b"\0" * 65536
    while True:
        data.sendall(block)
        time.sleep(0.02)  # about 3 MiB/s

started = threading.Event()
threading.Thread(target=slow_download, daemon=True).start()
started.wait(30)
time.sleep(0.5)
threading.Thread(target=slow_upload, daemon=True).start()
time.sleep(0.5)
idle = connect()
idle.login("anonymous", "visitor@example.com")
idle.pwd()
open(ready, "w").close()
time.sleep(120)
EOF
  pids+=($!)

  for _ in $(seq 300); do [ -e "$run/clients-ready" ] && break; sleep 0.1; done
  [ -e "$run/clients-ready" ] ||
    { echo "screenshots.sh: the clients did not log in" >&2; cat "$run/clients.log" "$run/kelvadon.log" >&2; exit 1; }
  # The splash goes 3.5 s after the start; the rates need two seconds of transfer.
  sleep 4
  mkdir -p "$out"
  import -window root "$out/$name"
  echo "screenshots.sh: wrote $out/$name"
  stop_all
}

shoot 1 light console.png
shoot 1 dark console-dark.png
shoot 2 light console-scale2.png
shoot 2 dark console-scale2-dark.png
