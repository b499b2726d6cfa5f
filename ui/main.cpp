#include "ui/main.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMdiArea>
#include <QMenuBar>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

#include "core/listener.h"
#include "core/startup.h"
#include "core/state.h"
#include "ui/Leds.h"
#include "ui/mainlog.h"

TfrmMain* frmMain = nullptr;

namespace {

// A tool-bar counter: the caption and three LED digits, each passing the tens of its
// value on to its left neighbour, so that giving the units digit a count shows the
// count's last three decimal places, leading zeros included.
QWidget* CounterPanel(const QString& caption, const QString& hint, TLEDDigit*& hundreds,
                      TLEDDigit*& tens, TLEDDigit*& units) {
  auto* panel = new QWidget;
  panel->setToolTip(hint);
  panel->setStatusTip(hint);
  auto* layout = new QHBoxLayout(panel);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(0);
  layout->addWidget(new QLabel(caption));
  layout->addSpacing(4);
  for (TLEDDigit** digit : {&hundreds, &tens, &units}) {
    *digit = new TLEDDigit;
    (*digit)->SetAutoSize(false);
    (*digit)->SetSegmentWidth(1);
    (*digit)->setFixedSize(13, 21);
    layout->addWidget(*digit);
  }
  units->SetForwardConnect(tens);
  units->SetCascadeValue(true);
  tens->SetForwardConnect(hundreds);
  tens->SetCascadeValue(true);
  return panel;
}

QToolButton* ToolButton(const QString& text, const QString& hint) {
  auto* button = new QToolButton;
  button->setText(text);
  button->setToolTip(hint);
  button->setStatusTip(hint);
  return button;
}

}  // namespace

TfrmMain::TfrmMain(QWidget* parent)
    : QMainWindow(parent),
      MdiArea(new QMdiArea),
      spdEnable(ToolButton(QStringLiteral("Enable"), QStringLiteral("Enable Server"))),
      spdDisable(ToolButton(QStringLiteral("Disable"), QStringLiteral("Disable Server"))),
      Timer1(new QTimer(this)) {
  frmMain = this;
  SetConsole(&console_);
  setWindowTitle(QStringLiteral("Tollerwyn FTP Server V2.0"));
  setCentralWidget(MdiArea);

  spdEnable->setCheckable(true);
  spdDisable->setCheckable(true);
  auto* pair = new QButtonGroup(this);
  pair->setExclusive(true);
  pair->addButton(spdEnable);
  pair->addButton(spdDisable);
  spdEnable->setChecked(true);
  connect(spdEnable, &QToolButton::clicked, this, &TfrmMain::Start1Click);
  connect(spdDisable, &QToolButton::clicked, this, &TfrmMain::Stop1Click);

  auto* tools = addToolBar(QStringLiteral("Tools"));
  tools->setMovable(false);
  tools->addWidget(spdEnable);
  tools->addWidget(spdDisable);
  tools->addSeparator();
  tools->addWidget(CounterPanel(QStringLiteral("Users :"),
                                QStringLiteral("Number of Users Connected"), LEDDigit3, LEDDigit4,
                                LEDUserCount));
  tools->addWidget(CounterPanel(QStringLiteral("Sockets :"),
                                QStringLiteral("Number of Sockets Used"), LEDDigit1, LEDDigit2,
                                LEDSocketCount));

  auto* file = menuBar()->addMenu(QStringLiteral("&File"));
  auto* exit = file->addAction(QStringLiteral("E&xit"), this, &TfrmMain::ExitItemClick);
  exit->setShortcut(QKeySequence(Qt::ALT | Qt::Key_X));
  exit->setStatusTip(QStringLiteral("Exit application"));
  auto* server = menuBar()->addMenu(QStringLiteral("Ser&ver"));
  server->addAction(QStringLiteral("&Start"), this, &TfrmMain::Start1Click)
      ->setStatusTip(QStringLiteral("Start Server"));
  server->addAction(QStringLiteral("S&top"), this, &TfrmMain::Stop1Click)
      ->setStatusTip(QStringLiteral("Stop Server"));
  statusBar();

  Timer1->setInterval(IdleTickMilliseconds);
  connect(Timer1, &QTimer::timeout, this, [] { Timer1Timer(); });
  Timer1->start();
}

TfrmMain::~TfrmMain() {
  EndServer();
  if (Server.NotifyWindow == this) Server.NotifyWindow = nullptr;
  if (frmMain == this) frmMain = nullptr;
  frmMainLog = nullptr;  // a child of the frame's area, destroyed with it
  SetConsole(nullptr);
}

bool TfrmMain::FormCreate(const std::string& registryFile, std::string& error) {
  InstallAppMessage();
  Server.NotifyWindow = this;
  return PrepareServer(registryFile, error);
}

void TfrmMain::CreateServerLogWindow() {
  if (frmMainLog) return;
  frmMainLog = new TfrmMainLog;
  MdiArea->addSubWindow(frmMainLog);
  frmMainLog->show();
}

void TfrmMain::ShowUserCount(int count) { LEDUserCount->SetValue(count); }

void TfrmMain::ShowSocketCount(int count) { LEDSocketCount->SetValue(count); }

void TfrmMain::ExitItemClick() { close(); }

void TfrmMain::Start1Click() { spdEnableClick(); }

void TfrmMain::Stop1Click() { spdDisableClick(); }

void TfrmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (!shown_) {
    shown_ = true;
    spdEnableClick();
  }
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  if (FormCloseQuery())
    event->accept();
  else
    event->ignore();
}
