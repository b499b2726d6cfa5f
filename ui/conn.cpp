#include "ui/conn.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>

#include "core/console.h"
#include "core/release.h"
#include "core/state.h"
#include "ui/logview.h"

namespace {

// The title-bar icon of the connection windows when the application has none of its own
// (which they would share). A window without an icon makes one from the style, and the
// scaled copy that every new icon leaves in Qt's pixmap cache would make each connection
// cost memory long after its window has gone: about 1.5 KiB, up to the cache's 10 MiB.
const QIcon& SharedStyleIcon() {
  static const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_TitleBarMenuButton);
  return icon;
}

QLabel* ValueLabel() {
  auto* label = new QLabel(QStringLiteral("0"));
  label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  label->setAutoFillBackground(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::Window, Qt::black);
  palette.setColor(QPalette::WindowText, Qt::yellow);
  label->setPalette(palette);
  QFont font = label->font();
  font.setPointSize(7);
  label->setFont(font);
  return label;
}

// "MS Sans Serif" at 8 points where it is installed, otherwise the system's sans serif.
// Looked up once: every accepted client gets a window.
QFont WindowFont() {
  static const QFont font = [] {
    const QString named = QStringLiteral("MS Sans Serif");
    if (QFontDatabase::families().contains(named, Qt::CaseInsensitive)) return QFont(named, 8);
    QFont system = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    system.setStyleHint(QFont::SansSerif);
    system.setPointSize(8);
    return system;
  }();
  return font;
}

}  // namespace

TfrmConnection::TfrmConnection(QWidget* parent)
    : QMdiSubWindow(parent),
      Memo1(new LogView),
      Panel1(new QWidget),
      labFromAddr(ValueLabel()),
      labToAddr(ValueLabel()),
      labTimeOut(ValueLabel()),
      labBytesIn(ValueLabel()),
      labBytesOut(ValueLabel()),
      labControlTls(new QLabel),
      labDataTls(new QLabel),
      StatusBar1(new QStatusBar) {
  setAttribute(Qt::WA_DeleteOnClose);
  if (QApplication::windowIcon().isNull()) setWindowIcon(SharedStyleIcon());
  setWindowTitle(QStringLiteral("Awaiting Logon"));

  auto* clear = new QAction(QStringLiteral("&Clear log"), Memo1);
  clear->setObjectName(QStringLiteral("Clearlog1"));
  connect(clear, &QAction::triggered, this, &TfrmConnection::Clearlog1Click);
  Memo1->addAction(clear);

  auto* details = new QGroupBox(QStringLiteral("Connection Details"));
  auto* detailsLayout = new QFormLayout(details);
  detailsLayout->addRow(QStringLiteral("From"), labFromAddr);
  detailsLayout->addRow(QStringLiteral("To"), labToAddr);
  detailsLayout->addRow(QStringLiteral("Timeout"), labTimeOut);
  auto* counts = new QGroupBox(QStringLiteral("Transmission Counts"));
  auto* countsLayout = new QFormLayout(counts);
  countsLayout->addRow(QStringLiteral("Bytes in"), labBytesIn);
  countsLayout->addRow(QStringLiteral("Bytes out"), labBytesOut);
  // The status bar stays empty unless the client turns to TLS.
  for (QLabel* label : {labControlTls, labDataTls}) {
    StatusBar1->addWidget(label);
    label->hide();
  }

  Panel1->setFixedWidth(159);
  auto* panelLayout = new QVBoxLayout(Panel1);
  panelLayout->setContentsMargins(2, 2, 2, 2);
  panelLayout->addWidget(details);
  panelLayout->addWidget(counts);
  panelLayout->addStretch();

  auto* body = new QWidget;
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(Memo1, 1);
  top->addWidget(Panel1);
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(top, 1);
  layout->addWidget(StatusBar1);
  setWidget(body);
  body->setFont(WindowFont());
  resize(523, 220);
}

void TfrmConnection::SetCaption(const std::string& caption) {
  setWindowTitle(QString::fromLocal8Bit(caption.data(), static_cast<qsizetype>(caption.size())));
}

std::string TfrmConnection::Caption() const { return windowTitle().toLocal8Bit().toStdString(); }

void TfrmConnection::AddLine(const std::string& line) { Memo1->AddLine(line); }

void TfrmConnection::SetAddresses(const std::string& from, const std::string& to) {
  labFromAddr->setText(QString::fromStdString(from));
  labToAddr->setText(QString::fromStdString(to));
}

void TfrmConnection::SetTimeOut(int32_t minutes) {
  labTimeOut->setText(QString::number(minutes) + QStringLiteral(" mins"));
}

std::string TfrmConnection::TimeOutText() const { return labTimeOut->text().toStdString(); }

void TfrmConnection::SetBytesIn(int64_t count) { labBytesIn->setText(QString::number(count)); }

void TfrmConnection::SetBytesOut(int64_t count) { labBytesOut->setText(QString::number(count)); }

void TfrmConnection::SetControlEncryption(const std::string& text) {
  labControlTls->setText(QStringLiteral("Control: ") + QString::fromStdString(text));
  labControlTls->show();
}

void TfrmConnection::SetDataEncryption(const std::string& text) {
  labDataTls->setText(QStringLiteral("Data: ") + QString::fromStdString(text));
  labDataTls->show();
}

void TfrmConnection::CloseReleased() {
  released_ = true;
  SetTimeOut(0);
  close();
}

void TfrmConnection::Clearlog1Click() { Memo1->Clear(); }

void TfrmConnection::showEvent(QShowEvent* event) {
  QMdiSubWindow::showEvent(event);
  if (panelFixed_) return;
  panelFixed_ = true;
  // A new value in a label asks its layout again, and without this each of the
  // thousands of counts a second would go up through the whole window to the frame's
  // window area, and lay out and measure the title bar anew. The two group boxes keep
  // the size they were given (the panel's width, their own height), so a new value
  // stops at its group box. (The width is the panel's; the height, that which the
  // box asks for once it is polished for showing.)
  for (QGroupBox* box : Panel1->findChildren<QGroupBox*>(Qt::FindDirectChildrenOnly))
    box->setFixedSize(box->width(), box->sizeHint().height());
}

void TfrmConnection::closeEvent(QCloseEvent* event) {
  // A window that a release path closes, or that no slot in use holds any more, goes
  // without a question. (The "0 mins" text alone cannot tell: with an idle time-out
  // of 0 a live connection reads the same.)
  if (released_ || FindWindowSlot(this) == 0) {
    QMdiSubWindow::closeEvent(event);
    return;
  }
  const bool yes = AskYesNo(
      "Closing this form will disconnect this user from the server!\r\n\r\nDo you wish to "
      "continue?");
  // While the question was open the client may have left; then there is nothing left
  // to release and the window goes whatever the answer.
  const int slot = FindWindowSlot(this);
  if (slot == 0 || released_) {
    QMdiSubWindow::closeEvent(event);
    return;
  }
  if (!yes) {
    event->ignore();
    return;
  }
  ReleaseSlotWindowClosed(slot);
  QMdiSubWindow::closeEvent(event);
}
