#!/usr/bin/env bash
# `cmake --install` of a build puts exactly the program, its desktop files, its manual page,
# its shell completion and its service's files below the prefix (the configuration files in
# PREFIX/etc), the desktop entry names the program and the icon so installed, and the unit
# and the manual page name the folders of this prefix.
# Usage: scripts/check-install.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
expected=$(sort <<END
bin/kelvadon
etc/fail2ban/filter.d/kelvadon.conf
etc/fail2ban/jail.d/kelvadon.conf
etc/logrotate.d/kelvadon
lib/systemd/system/kelvadon.service
lib/sysusers.d/kelvadon.conf
share/applications/kelvadon.desktop
share/bash-completion/completions/kelvadon
share/doc/kelvadon/changelog.gz
share/doc/kelvadon/copyright
share/icons/hicolor/scalable/apps/kelvadon.svg
share/man/man1/kelvadon.1.gz
share/metainfo/com.tollerwyn.kelvadon.metainfo.xml
END
)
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
grep -q "^ExecStart=$prefix/bin/kelvadon --headless " "$prefix/lib/systemd/system/kelvadon.service" ||
  { echo "install: the unit does not start $prefix/bin/kelvadon"; exit 1; }
page=$(gzip -dc "$prefix/share/man/man1/kelvadon.1.gz")
for path in "$prefix/lib/systemd/system/kelvadon.service" "$prefix/etc/logrotate.d/kelvadon"; do
  grep -qF "$path" <<<"$page" || { echo "install: the manual page does not name $path"; exit 1; }
done
if grep -q '@[A-Z_]*@' <<<"$page"; then echo "install: the manual page holds a blank to fill"; exit 1; fi
echo "install: the program, its desktop files, manual page, completion and service files, nothing else"
