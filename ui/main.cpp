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
#include "ui/mainlog.h"

TfrmMain* frmMain = nullptr;

namespace {

QString CounterText(int count) {
  // Three digits with leading zeros; only the last three digits show.
  const int shown = ((count % 1000) + 1000) % 1000;
  return QStringLiteral("%1").arg(shown, 3, 10, QLatin1Char('0'));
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
      LEDUserCount(new QLabel(CounterText(0))),
      LEDSocketCount(new QLabel(CounterText(0))),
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
  auto* users = new QWidget;
  users->setToolTip(QStringLiteral("Number of Users Connected"));
  auto* usersLayout = new QHBoxLayout(users);
  usersLayout->addWidget(new QLabel(QStringLiteral("Users :")));
  usersLayout->addWidget(LEDUserCount);
  tools->addWidget(users);
  auto* sockets = new QWidget;
  sockets->setToolTip(QStringLiteral("Number of Sockets Used"));
  auto* socketsLayout = new QHBoxLayout(sockets);
  socketsLayout->addWidget(new QLabel(QStringLiteral("Sockets :")));
  socketsLayout->addWidget(LEDSocketCount);
  tools->addWidget(sockets);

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

void TfrmMain::ShowUserCount(int count) { LEDUserCount->setText(CounterText(count)); }

void TfrmMain::ShowSocketCount(int count) { LEDSocketCount->setText(CounterText(count)); }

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
