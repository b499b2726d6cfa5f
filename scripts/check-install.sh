#!/usr/bin/env bash
# `cmake --install` of a build puts exactly the program, its desktop entry and its icon
# below the prefix, and the desktop entry names the program and the icon so installed.
# Usage: scripts/check-install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
expected="bin/kelvadon
share/applications/kelvadon.desktop
share/icons/hicolor/scalable/apps/kelvadon.svg"
found=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)
if [ "$found" != "$expected" ]; then
  echo "install: expected"; echo "$expected"; echo "but found"; echo "$found"
  exit 1
fi
[ -x "$prefix/bin/kelvadon" ] || { echo "install: the program is not executable"; exit 1; }
desktop=$prefix/share/applications/kelvadon.desktop
for line in '[Desktop Entry]' 'Type=Application' 'Exec=kelvadon' 'Icon=kelvadon'; do
  grep -qxF "$line" "$desktop" || { echo "install: the desktop entry lacks $line"; exit 1; }
done
grep -q '<svg' "$prefix/share/icons/hicolor/scalable/apps/kelvadon.svg" ||
  { echo "install: the icon is no SVG picture"; exit 1; }
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$desktop"; fi
echo "install: the program, its desktop entry and its icon, nothing else"
