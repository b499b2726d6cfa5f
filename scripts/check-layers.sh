#!/usr/bin/env bash
# The engine (core/, ftp/, platform/, and config/ but for its dialogs) never includes
# the console (ui/) or a Qt Widgets or Qt Gui header: it speaks to the console only
# through core/console.h. The build gives the engine Qt Core's headers alone; this
# check also catches module-qualified includes ("QtWidgets/QWidget") and ui/ headers.
set -euo pipefail
cd "$(dirname "$0")/.."
dialogs='^config/(options|gensec|logging|usersec)\.(h|cpp):'
found=$(grep -rnE '^\s*#\s*include\s*[<"](ui/|QtWidgets|QtGui|QWidget|QMainWindow|QMdi|QDialog|QMessageBox|QApplication|QLabel|QPainter|QImage)' \
          core ftp platform config | grep -vE "$dialogs" || true)
if [ -n "$found" ]; then
  echo "The engine includes the console or a Qt Widgets/Gui header:"
  echo "$found"
  exit 1
fi
echo "layers: the engine includes no console header"
