/*
 * Gathers log lines in a list and appends them together when a single-shot timer fires; reading
 * the text flushes the list first, clearing drops it.
 */
#include "ui/logview.h"

#include <QAction>
#include <QTimer>

#include "core/log.h"

namespace {

// Lines are shown a few times a second: as often as anybody can read them.
constexpr int FlushDelayMs = 100;

}  // namespace

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setMaximumBlockCount(LogWindowLines);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

void LogView::AddLine(const std::string& line) {
  QString text = QString::fromLocal8Bit(line.data(), static_cast<qsizetype>(line.size()));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  pending_ << text;
  // The block limit would drop the oldest line anyway; this bounds the list between flushes.
  if (pending_.size() > LogWindowLines) pending_.removeFirst();
  if (!flushQueued_) {
    flushQueued_ = true;
    QTimer::singleShot(FlushDelayMs, this, &LogView::Flush);
  }
}

void LogView::Flush() {
  // A timer left over from an early flush may find the list empty.
  flushQueued_ = false;
  if (pending_.isEmpty()) return;
  appendPlainText(pending_.join(QLatin1Char('\n')));
  pending_.clear();
}

QString LogView::Text() {
  Flush();
  return toPlainText();
}

void LogView::Clear() {
  pending_.clear();
  clear();
}
