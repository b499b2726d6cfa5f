/*
 * Each request goes to the installed answerer's matching callback if that is set, and otherwise to
 * a modal Qt box, so a partly filled answerer replaces just some boxes. Qt text is converted from
 * and to the local 8-bit encoding.
 */
#include "platform/operatorbox.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <cstdio>

namespace platform {

namespace {

// One instance for the whole process, built on first use; access takes no lock.
OperatorAnswerer& Answerer() {
  static OperatorAnswerer answerer;
  return answerer;
}

// Null while no window of the program is active; the box then has no parent.
QWidget* BoxParent() { return QApplication::activeWindow(); }

}  // namespace

bool AskYesNo(const std::string& text) {
  if (Answerer().yesNo) return Answerer().yesNo(text);
  // No is the default button, so a stray Enter declines; only Yes gives true.
  return QMessageBox::question(BoxParent(), QApplication::applicationDisplayName(),
                               QString::fromLocal8Bit(text), QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void ShowErrorBox(const std::string& text) {
  if (Answerer().error) {
    Answerer().error(text);
    return;
  }
  // The error also goes to standard error, for an operator who started the program
  // from a terminal; on a screen nobody sees (offscreen) no box waits for an answer.
  std::fprintf(stderr, "kelvadon: %s\n", text.c_str());
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  QMessageBox::critical(BoxParent(), QApplication::applicationDisplayName(),
                        QString::fromLocal8Bit(text), QMessageBox::Ok);
}

std::optional<std::string> AskLine(const std::string& title, const std::string& prompt,
                                   const std::string& initial) {
  if (Answerer().line) return Answerer().line(title, prompt, initial);
  bool ok = false;
  const QString text = QInputDialog::getText(BoxParent(), QString::fromLocal8Bit(title),
                                             QString::fromLocal8Bit(prompt), QLineEdit::Normal,
                                             QString::fromLocal8Bit(initial), &ok);
  // The flag tells Cancel from an accepted empty line, which returns an empty string.
  if (!ok) return std::nullopt;
  return text.toLocal8Bit().toStdString();
}

void SetOperatorAnswerer(OperatorAnswerer answerer) { Answerer() = std::move(answerer); }

}  // namespace platform
