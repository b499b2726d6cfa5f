#!/usr/bin/env bash
# Installs what building, running and testing Kelvadon needs on Debian 12: only the
# packages that are missing, through sudo when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  qt6-base-dev qt6-svg-dev libqt6sql6 libsqlite3-dev libssl-dev
  fonts-liberation2
  netbase
  curl lftp wget python3 sqlite3 openssl rclone
  # The Debian package: CPack's dependency search (dpkg-shlibdeps, file), and what its test
  # checks it with.
  dpkg-dev file lintian appstream systemd man-db bash-completion strace procps
  fail2ban  # fail2ban-regex and fail2ban-client test the shipped filter and jail
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Another install running at the same time holds dpkg's lock: wait for it rather than fail.
lock=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${lock[@]}" update -q
$sudo apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
