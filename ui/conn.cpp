#include "ui/conn.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QVBoxLayout>

#include "core/console.h"
#include "core/release.h"
#include "core/state.h"
#include "ui/fields.h"
#include "ui/logview.h"
#include "ui/windowpool.h"

namespace {

// The title-bar icon of the connection windows when the application has none of its own
// (which they would share). A window without an icon makes one from the style, and the
// scaled copy that every new icon leaves in Qt's pixmap cache would make each connection
// cost memory long after its window has gone: about 1.5 KiB, up to the cache's 10 MiB.
const QIcon& SharedStyleIcon() {
  static const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_TitleBarMenuButton);
  return icon;
}

// A value on its black box. It asks for the room of `sample`, the widest value it
// usually shows.
TValueLabel* ValueLabel(const char* sample) {
  auto* label = new TValueLabel(QLatin1String(sample));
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
      Panel1(new QScrollArea),
      labFromAddr(ValueLabel("255.255.255.255")),
      labToAddr(ValueLabel("255.255.255.255")),
      labTimeOut(ValueLabel("999 mins")),
      labBytesIn(ValueLabel("9999999999")),
      labBytesOut(ValueLabel("9999999999")),
      StatusBar1(new QStatusBar),
      labTransfer(new TStatusField(QStringLiteral("Sending archive.bin: 12.3 of 40.0 MiB (31 %)"))),
      labControlTls(new TStatusField(QStringLiteral("Control: TLS 1.3"))),
      labDataTls(new TStatusField(QStringLiteral("Data: TLS 1.3"))) {
  setAttribute(Qt::WA_DeleteOnClose);
  if (QApplication::windowIcon().isNull()) setWindowIcon(SharedStyleIcon());

  auto* clear = new QAction(QStringLiteral("&Clear log"), Memo1);
  clear->setObjectName(QStringLiteral("Clearlog1"));
  connect(clear, &QAction::triggered, this, &TfrmConnection::Clearlog1Click);
  Memo1->addAction(clear);

  // The body is made first, in its font, and every part joins it in that font: a font
  // set once all is in place would reach each part again and make every size measured
  // so far be measured anew.
  auto* body = new QWidget;
  body->setFont(WindowFont());
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(top, 1);
  top->addWidget(Memo1, 1);
  top->addWidget(Panel1);
  layout->addWidget(StatusBar1);

  // The transfer's text takes the status bar's width; the encryption is shown beside
  // it once the client turns to TLS.
  for (TStatusField* field : {labControlTls, labDataTls}) field->hide();
  StatusBar1->addWidget(labTransfer, 1);
  for (TStatusField* field : {labControlTls, labDataTls}) StatusBar1->addWidget(field);

  // The group boxes scroll, rather than being drawn over one another, in a window too
  // low for them; they keep the panel's width.
  Panel1->setFrameShape(QFrame::NoFrame);
  Panel1->setWidgetResizable(true);
  Panel1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  Panel1->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  Panel1->setFixedWidth(159);
  auto* boxes = new QWidget(Panel1->viewport());
  auto* panelLayout = new QVBoxLayout(boxes);
  panelLayout->setContentsMargins(2, 2, 2, 2);
  panelLayout->setSpacing(4);

  // Each group box lays its captions out beside their values; the values take what
  // the captions leave.
  auto group = [boxes, panelLayout](const char* title,
                                    std::initializer_list<std::pair<const char*, QWidget*>> rows) {
    auto* box = new QGroupBox(QLatin1String(title), boxes);
    auto* form = new QFormLayout(box);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setContentsMargins(6, 4, 6, 6);
    form->setHorizontalSpacing(6);
    form->setVerticalSpacing(3);
    for (const auto& [caption, value] : rows) form->addRow(QLatin1String(caption), value);
    panelLayout->addWidget(box);
  };
  group("Connection Details", {{"From", labFromAddr}, {"To", labToAddr}, {"Timeout", labTimeOut}});
  group("Transmission Counts", {{"Bytes in", labBytesIn}, {"Bytes out", labBytesOut}});
  panelLayout->addStretch();
  Panel1->setWidget(boxes);

  setWidget(body);
  resize(523, 220);
  setWindowTitle(QLatin1String(FirstCaption));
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
  // Each command and data event sets it, nearly always to what it shows already.
  if (minutes == timeOutShown_) return;
  timeOutShown_ = minutes;
  labTimeOut->setText(QString::number(minutes) + QStringLiteral(" mins"));
}

void TfrmConnection::SetBytesIn(int64_t count) { labBytesIn->setText(QString::number(count)); }

void TfrmConnection::SetBytesOut(int64_t count) { labBytesOut->setText(QString::number(count)); }

TfrmConnection::~TfrmConnection() { ForgetTransfer(this); }

void TfrmConnection::SetControlEncryption(const std::string& text) {
  labControlTls->setText(QStringLiteral("Control: ") + QString::fromStdString(text));
  labControlTls->show();
}

void TfrmConnection::SetDataEncryption(const std::string& text) {
  labDataTls->setText(QStringLiteral("Data: ") + QString::fromStdString(text));
  labDataTls->show();
}

void TfrmConnection::TransferStarted(TransferKinds kind, const std::string& name, int64_t size,
                                     int64_t offset) {
  transfer_.Start(kind, name, size, offset, TransferClock::now());
  WatchTransfer(this);
}

void TfrmConnection::TransferMoved(int64_t bytes) { transfer_.Move(bytes, TransferClock::now()); }

void TfrmConnection::TransferEnded(TransferOutcome outcome, int64_t bytes) {
  transfer_.End(outcome, bytes, TransferClock::now());
  WatchTransfer(this);  // for the text of its end
}

void TfrmConnection::TakeTransfer(const TransferMeter& transfer) {
  transfer_ = transfer;
  WatchTransfer(this);
}

bool TfrmConnection::TickTransfer(TransferClock::time_point now) {
  labTransfer->setText(transfer_.Text(now));
  return transfer_.Running();
}

double TfrmConnection::TransferRate(TransferClock::time_point now) const {
  return transfer_.Rate(now);
}

void TfrmConnection::CloseReleased() {
  released_ = true;
  SetTimeOut(0);
  close();
}

void TfrmConnection::Clearlog1Click() { Memo1->Clear(); }

bool TfrmConnection::Reusable() const {
  return !(windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) &&
         !isShaded() && !(windowFlags() & Qt::WindowStaysOnTopHint) && isEnabled();
}

void TfrmConnection::Empty() {
  ForgetTransfer(this);
  transfer_ = TransferMeter();
  released_ = false;
  parked_ = true;
  setWindowTitle(QString());  // FirstCaption once shown again
  // Where the operator left the focus: a new window has none, and the area would give
  // it back as the window is taken again (and with it make the window active at once).
  if (QWidget* focus = focusWidget()) focus->clearFocus();
  Memo1->Clear();
  if (Memo1->testAttribute(Qt::WA_SetFont)) Memo1->setFont(QFont());  // the operator's zoom
  for (TValueLabel* value : {labFromAddr, labToAddr, labTimeOut, labBytesIn, labBytesOut})
    value->setText(QStringLiteral("0"));
  timeOutShown_ = -1;
  labTransfer->setText(QString());
  for (TStatusField* field : {labControlTls, labDataTls}) {
    field->hide();
    field->setText(QString());
  }
  StatusBar1->clearMessage();
  Panel1->verticalScrollBar()->setValue(0);
  Panel1->horizontalScrollBar()->setValue(0);
  resize(sizeHint());
}

void TfrmConnection::showEvent(QShowEvent* event) {
  QMdiSubWindow::showEvent(event);
  // Closing the window closed its body too; a parked window shows it again.
  if (widget()->isHidden()) widget()->show();
  if (shown_) return;
  shown_ = true;
  // No arrangement makes the window smaller than its parts need: the title bar, a few
  // lines of the log, the panel's width and the status bar. (A new value in a label asks
  // its layout again, but the values' sizes do not depend on their texts, and the panel's
  // scroll area keeps the request from going further up.)
  setMinimumSize(minimumSizeHint());
}

void TfrmConnection::closeEvent(QCloseEvent* event) {
  // A window that a release path closes, or that no slot in use holds any more, goes
  // without a question. (The "0 mins" text alone cannot tell: with an idle time-out
  // of 0 a live connection reads the same.)
  if (released_ || FindWindowSlot(this) == 0) {
    Close(event);
    return;
  }
  const bool yes = AskYesNo(
      "Closing this form will disconnect this user from the server!\r\n\r\nDo you wish to "
      "continue?");
  // While the question was open the client may have left; then there is nothing left
  // to release and the window goes whatever the answer.
  const int slot = FindWindowSlot(this);
  if (slot == 0 || released_) {
    Close(event);
    return;
  }
  if (!yes) {
    event->ignore();
    return;
  }
  ReleaseSlotWindowClosed(slot);
  Close(event);
}

void TfrmConnection::Close(QCloseEvent* event) {
  const bool park = MayPark(this);
  setAttribute(Qt::WA_DeleteOnClose, !park);
  QMdiSubWindow::closeEvent(event);
  if (park && event->isAccepted()) ParkAfterEvent(this);
}
