/*
 * Keeps the server log in a child window: lines go straight to the log view, while closing is
 * refused and turned into minimising.
 */
#include "ui/mainlog.h"

#include <QAction>
#include <QCloseEvent>

#include "core/log.h"
#include "ui/logview.h"

TfrmMainLog* frmMainLog = nullptr;

TfrmMainLog::TfrmMainLog(QWidget* parent) : QMdiSubWindow(parent), Memo1(new LogView) {
  setWindowTitle(QStringLiteral("Server Log"));
  auto* clear = new QAction(QStringLiteral("&Clear log"), Memo1);
  connect(clear, &QAction::triggered, this, &TfrmMainLog::Clearlog1Click);
  Memo1->addAction(clear);
  setWidget(Memo1);
  resize(600, 300);
}

void TfrmMainLog::AddLine(const std::string& line) { Memo1->AddLine(line); }

void TfrmMainLog::Clearlog1Click() { Memo1->Clear(); }

void TfrmMainLog::closeEvent(QCloseEvent* event) {
  event->ignore();
  showMinimized();
}

void TfrmMainLog::showEvent(QShowEvent* event) {
  QMdiSubWindow::showEvent(event);
  if (!shown_) {
    // Set before the banner is written, so that another showing during the write cannot add a
    // second one.
    shown_ = true;
    WriteServerLog(StartBanner());
  }
}
