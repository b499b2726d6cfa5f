#include "ui/windowconsole.h"

#include <QApplication>
#include <QInputDialog>
#include <QMdiArea>
#include <QMessageBox>
#include <QToolButton>
#include <cstdio>

#include "ui/activation.h"
#include "ui/conn.h"
#include "ui/main.h"
#include "ui/mainlog.h"
#include "ui/windowpool.h"

namespace {

QWidget* BoxParent() { return QApplication::activeWindow(); }

QString Text(const std::string& text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

ConnectionView* WindowConsole::CreateConnectionView() {
  // A window that a client before had is taken again where there is one (it comes
  // emptied, without its title); it is placed as a new one would be.
  TfrmConnection* window = frmMain ? TakeParkedWindow(frmMain->MdiArea) : nullptr;
  if (window == nullptr) window = new TfrmConnection;
  // Placing and showing a child window measures and elides its title many times over;
  // it gets its title ("Awaiting Logon") once shown, before anything is drawn.
  window->setWindowTitle(QString());
  if (frmMain) {
    frmMain->MdiArea->addSubWindow(window);
    ShowAndActivateLater(window, frmMain);
    // The layouts that showing asked for, done while the title is empty.
    QCoreApplication::sendPostedEvents(window->widget(), QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(window, QEvent::LayoutRequest);
  } else {
    window->show();
  }
  window->setWindowTitle(QLatin1String(TfrmConnection::FirstCaption));
  return window;
}

void WindowConsole::ShowUserCount(int32_t count) {
  if (frmMain) frmMain->ShowUserCount(count);
}

void WindowConsole::ShowSocketCount(int32_t count) {
  if (frmMain) frmMain->ShowSocketCount(count);
}

void WindowConsole::ShowServerOnLine(bool online) {
  if (frmMain) frmMain->ShowServerOnLine(online);
}

void WindowConsole::AddServerLogLine(const std::string& line) {
  if (frmMainLog) frmMainLog->AddLine(line);
}

void WindowConsole::RequestClose() {
  if (frmMain) frmMain->close();
}

QObject* WindowConsole::NotifyWindow() {
  if (frmMain) return frmMain;
  return QCoreApplication::instance();
}

bool WindowConsole::AskYesNo(const std::string& text) {
  return QMessageBox::question(BoxParent(), QString::fromLatin1(ProgramTitle), Text(text),
                               QMessageBox::Yes | QMessageBox::No,
                               QMessageBox::No) == QMessageBox::Yes;
}

void WindowConsole::ShowError(const std::string& text) {
  // The error also goes to standard error, for an operator who started the program
  // from a terminal; on a screen nobody sees (offscreen) no box waits for an answer.
  std::fprintf(stderr, "kelvadon: %s\n", text.c_str());
  if (QGuiApplication::platformName() == QLatin1String("offscreen")) return;
  QMessageBox::critical(BoxParent(), QString::fromLatin1(ProgramTitle), Text(text),
                        QMessageBox::Ok);
}

std::optional<std::string> WindowConsole::AskLine(const std::string& title,
                                                  const std::string& prompt,
                                                  const std::string& initial) {
  bool ok = false;
  const QString text = QInputDialog::getText(BoxParent(), Text(title), Text(prompt),
                                             QLineEdit::Normal, Text(initial), &ok);
  if (!ok) return std::nullopt;
  return text.toLocal8Bit().toStdString();
}
