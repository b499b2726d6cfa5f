/*
 * Builds the console's frame window, with its menus, tool bar, counters, status bar and area of
 * child windows, and passes the operator's commands on to the server. Buttons and menu items for
 * the same command end in the same call, and the server's state comes back through the Show
 * methods, which only display it. FormCreate prepares the server and the first show event switches
 * it on, so FormCreate comes before the frame is shown. Closing runs through closeEvent, whether
 * the operator or EndUnattended asks for it.
 */
#include "ui/main.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <cmath>

#include "config/gensec.h"
#include "config/logging.h"
#include "config/options.h"
#include "config/usersec.h"
#include "core/listener.h"
#include "core/startup.h"
#include "core/state.h"
#include "ui/About.h"
#include "ui/Leds.h"
#include "ui/activation.h"
#include "ui/bans.h"
#include "ui/fields.h"
#include "ui/help.h"
#include "ui/icons.h"
#include "ui/mainlog.h"
#include "ui/paintpacer.h"
#include "ui/splash.h"
#include "ui/transferstatus.h"

// Set by the constructor and null again after the destructor, so code that may run outside the
// frame's life tests it first.
TfrmMain* frmMain = nullptr;

namespace {

constexpr int ToolBarHeight = 33;
constexpr int ToolIconSize = 20;

// A tool-bar counter: the caption and three LED digits, each passing the tens of its
// value on to its left neighbour, so that giving the units digit a count shows the
// count's last three decimal places, leading zeros included.
QWidget* CounterPanel(const char* name, const QString& caption, const QString& hint,
                      TLEDDigit*& hundreds, TLEDDigit*& tens, TLEDDigit*& units) {
  auto* panel = new QWidget;
  panel->setObjectName(QLatin1String(name));
  panel->setToolTip(hint);
  panel->setStatusTip(hint);
  auto* layout = new QHBoxLayout(panel);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(0);
  layout->addWidget(new QLabel(caption));
  layout->addSpacing(4);
  // The three references are the caller's own pointers, filled here in the order in which the
  // digits stand from left to right.
  for (TLEDDigit** digit : {&hundreds, &tens, &units}) {
    *digit = new TLEDDigit;
    (*digit)->SetAutoSize(false);
    (*digit)->SetSegmentWidth(1);
    (*digit)->setFixedSize(13, 21);
    layout->addWidget(*digit);
  }
  // For a count of 1234 the units digit shows 4 and passes on 123, the tens digit shows 3 and
  // passes on 12, and the hundreds digit shows 2. It has no neighbour, so the thousands are
  // dropped.
  units->SetForwardConnect(tens);
  units->SetCascadeValue(true);
  tens->SetForwardConnect(hundreds);
  tens->SetCascadeValue(true);
  return panel;
}

// A tool button draws only its icon by default, so the hint, which is also its text, is seen as
// the tooltip and in the status bar.
QToolButton* SpeedButton(const char* name, const char* icon, const char* hint) {
  auto* button = new QToolButton;
  button->setObjectName(QLatin1String(name));
  button->setIcon(ConsoleIcon(QLatin1String(icon)));
  button->setIconSize(QSize(ToolIconSize, ToolIconSize));
  button->setText(QLatin1String(hint));
  button->setToolTip(QLatin1String(hint));
  button->setStatusTip(QLatin1String(hint));
  button->setAutoRaise(true);
  return button;
}

// The action belongs to `owner`, not to a menu, so taking it out of a menu does not delete it. Its
// status tip reaches the status bar through the frame's event().
QAction* MenuItem(QWidget* owner, const char* name, const char* caption, const char* hint) {
  auto* item = new QAction(QString::fromLatin1(caption), owner);
  item->setObjectName(QLatin1String(name));
  item->setStatusTip(QLatin1String(hint));
  return item;
}

// The child windows that an arrangement moves: shown and not minimised.
QList<QMdiSubWindow*> OpenWindows(QMdiArea* area, bool minimised) {
  // `minimised` chooses which windows are returned, the minimised ones or the others; hidden
  // windows are in neither list. Creation order keeps the places the same when an arrangement is
  // repeated.
  QList<QMdiSubWindow*> windows;
  for (QMdiSubWindow* window : area->subWindowList(QMdiArea::CreationOrder))
    if (window->isVisible() && window->isMinimized() == minimised) windows << window;
  return windows;
}

// Lays the minimised child windows along the bottom edge, left to right, a row above
// for those that do not fit. The height taken is returned.
int ArrangeMinimised(QMdiArea* area) {
  const QList<QMdiSubWindow*> icons = OpenWindows(area, true);
  const QRect space = area->viewport()->rect();
  int x = space.left();
  // One past the last pixel row, because QRect::bottom() is the last row itself. The heights below
  // are subtracted from this edge.
  int bottom = space.bottom() + 1;
  int rowHeight = 0;
  int top = bottom;
  for (QMdiSubWindow* icon : icons) {
    const QSize size = icon->size();
    // In an area 500 wide, icons of 160 go to 0, 160 and 320; a fourth would end at 640, so it
    // starts a new row above. The first test keeps an icon wider than the whole area from leaving
    // an empty row before it.
    if (x > space.left() && x + size.width() > space.right() + 1) {
      x = space.left();
      bottom -= rowHeight;
      rowHeight = 0;
    }
    icon->move(x, bottom - size.height());
    top = std::min(top, bottom - size.height());
    x += size.width();
    rowHeight = std::max(rowHeight, size.height());
  }
  // Without minimised windows `top` has not moved and the result is 0; two rows of 30 give 60.
  return space.bottom() + 1 - top;
}

// Tiles the open child windows horizontally: each as wide as its column, one above the
// other; a column for up to three windows, more columns for more windows. The space of
// the minimised windows along the bottom stays free.
void TileHorizontally(QMdiArea* area) {
  // The minimised windows are placed first, since the height they take is cut from the space to be
  // tiled.
  const int iconsHeight = ArrangeMinimised(area);
  const QList<QMdiSubWindow*> windows = OpenWindows(area, false);
  if (windows.isEmpty()) return;
  QRect space = area->viewport()->rect();
  space.setBottom(space.bottom() - iconsHeight);
  const int count = static_cast<int>(windows.size());
  // Above three windows the column count is the square root rounded down: 4 to 8 windows make two
  // columns, 9 to 15 make three.
  const int columns = count <= 3 ? 1 : static_cast<int>(std::sqrt(static_cast<double>(count)));
  int index = 0;
  // `index` runs on across the columns. Five windows in two columns give two rows in the first and
  // three in the second.
  for (int column = 0; column < columns; ++column) {
    // The later columns take the windows that do not divide evenly.
    const int rows = count / columns + (column >= columns - count % columns ? 1 : 0);
    // Each edge is worked out from the whole width, not by adding up a rounded column width, so
    // neighbours meet without gaps: a width of 1000 in three columns has its edges at 0, 333, 666
    // and 1000. The rows below follow the same rule.
    const int left = space.left() + space.width() * column / columns;
    const int right = space.left() + space.width() * (column + 1) / columns;
    for (int row = 0; row < rows; ++row, ++index) {
      QMdiSubWindow* window = windows[index];
      // A maximised window is restored first, so that the geometry set below applies to it in its
      // normal state.
      if (window->isMaximized()) window->showNormal();
      const int top = space.top() + space.height() * row / rows;
      const int bottom = space.top() + space.height() * (row + 1) / rows;
      window->setGeometry(left, top, right - left, bottom - top);
    }
  }
}

}  // namespace

void SetProgramTitle() {
  // Linux desktops use this name to match the windows with the program's desktop entry.
  QGuiApplication::setDesktopFileName(QStringLiteral("kelvadon"));
  QApplication::setWindowIcon(ConsoleIcon(QStringLiteral("kelvadon")));
  SetHelpFile(HelpFileName);
}

// The server is neither prepared nor started here. The widgets made in the initialiser list have
// no parent at first; the frame, its tool bar and its status bar take them over as they are added.
TfrmMain::TfrmMain(QWidget* parent)
    : QMainWindow(parent),
      MdiArea(new QMdiArea),
      ToolBar1(new QToolBar(QStringLiteral("Tools"))),
      spdEnable(SpeedButton("spdEnable", "enable", "Enable Server")),
      spdDisable(SpeedButton("spdDisable", "disable", "Disable Server")),
      SpeedButton2(SpeedButton("SpeedButton2", "generalsecurity", "General Security")),
      SpeedButton1(SpeedButton("SpeedButton1", "usersecurity", "User Security")),
      spdLogging(SpeedButton("spdLogging", "logging", "Logging Options")),
      spdHelp(SpeedButton("spdHelp", "help", "Help")),
      Timer1(StartIdleTimer(this)),
      labServerState(new TStatusField(QStringLiteral("On line - port 65535"))),
      labTotalRate(new TStatusField(QStringLiteral("200 transfers, 999 MiB/s"))) {
  frmMain = this;
  // The frame lends out its own member, so the destructor has to withdraw it before the member is
  // gone.
  SetConsole(&console_);
  PacePainting(this);
  InstallHelpKeys(this);
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Tollerwyn FTP Server V2.0"));
  setWindowIcon(ConsoleIcon(QStringLiteral("kelvadon")));
  MdiArea->setObjectName(QStringLiteral("MdiArea"));
  setCentralWidget(MdiArea);
  CreateToolBar();
  CreateMenus();
  statusBar()->setSizeGripEnabled(true);
  // Permanent widgets stay visible at the right of the bar while hints come and go beside them.
  // The sample texts given in the initialiser list decide how much room each field asks for.
  for (TStatusField* field : {labServerState, labTotalRate}) {
    field->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    statusBar()->addPermanentWidget(field);
  }
  labServerState->setObjectName(QStringLiteral("labServerState"));
  labTotalRate->setObjectName(QStringLiteral("labTotalRate"));
  labServerState->setText(QStringLiteral("Off line"));  // until the first showing
  labTotalRate->setText(QStringLiteral("No transfers"));
  // The lambda writes to a label of this frame, so it must not outlive it; the destructor removes
  // it. With one running transfer the text begins "1 transfer,", with two "2 transfers,".
  SetTotalRateReceiver([this](double rate, int running) {
    labTotalRate->setText(running == 0 ? QStringLiteral("No transfers")
                                       : QStringLiteral("%1 %2, %3")
                                             .arg(running)
                                             .arg(running == 1 ? QStringLiteral("transfer")
                                                               : QStringLiteral("transfers"))
                                             .arg(RateText(rate)));
  });
}

TfrmMain::~TfrmMain() {
  // The receiver goes first, so that no rate report reaches the label during the rest of the
  // shutdown. EndServer follows while the frame and its widgets still exist, because the base
  // class deletes them only after this body.
  SetTotalRateReceiver(nullptr);
  EndServer();
  // This pointer and frmMain are cleared only while they still name this frame, so that another
  // frame's registration would survive.
  if (Server.NotifyWindow == this) Server.NotifyWindow = nullptr;
  if (frmMain == this) frmMain = nullptr;
  frmMainLog = nullptr;  // a child of the frame's area, destroyed with it
  SetConsole(nullptr);
}

void TfrmMain::CreateToolBar() {
  ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
  ToolBar1->setMovable(false);
  ToolBar1->setFloatable(false);
  ToolBar1->setFixedHeight(ToolBarHeight);
  ToolBar1->setIconSize(QSize(ToolIconSize, ToolIconSize));
  addToolBar(Qt::TopToolBarArea, ToolBar1);

  spdEnable->setCheckable(true);
  spdDisable->setCheckable(true);
  auto* pair = new QButtonGroup(this);
  // Checking one button of the pair unchecks the other, so ShowServerOnLine has to set only the
  // one that applies.
  pair->setExclusive(true);
  pair->addButton(spdEnable);
  pair->addButton(spdDisable);
  spdEnable->setChecked(true);
  // These listen to clicked, not toggled: clicked is not emitted by setChecked, so showing a new
  // server state does not issue the start or stop command again.
  connect(spdEnable, &QToolButton::clicked, this, [] { spdEnableClick(); });
  connect(spdDisable, &QToolButton::clicked, this, [] { spdDisableClick(); });
  connect(SpeedButton2, &QToolButton::clicked, this, &TfrmMain::SpeedButton2Click);
  connect(SpeedButton1, &QToolButton::clicked, this, &TfrmMain::SpeedButton1Click);
  connect(spdLogging, &QToolButton::clicked, this, &TfrmMain::spdLoggingClick);
  connect(spdHelp, &QToolButton::clicked, this, &TfrmMain::spdHelpClick);

  ToolBar1->addWidget(spdEnable);
  ToolBar1->addWidget(spdDisable);
  ToolBar1->addSeparator();
  ToolBar1->addWidget(SpeedButton2);
  ToolBar1->addWidget(SpeedButton1);
  ToolBar1->addWidget(spdLogging);
  ToolBar1->addSeparator();
  ToolBar1->addWidget(spdHelp);
  ToolBar1->addSeparator();
  AddCounterPanels();
}

// The two counters, right of the buttons: "Users :" and "Sockets :", three digits each.
void TfrmMain::AddCounterPanels() {
  // The digits are passed as hundreds, tens, units: LEDDigit3, LEDDigit4 and LEDUserCount here,
  // LEDDigit1, LEDDigit2 and LEDSocketCount below. Only the units digits are given values later.
  ToolBar1->addWidget(CounterPanel("UsersPanel", QStringLiteral("Users :"),
                                   QStringLiteral("Number of Users Connected"), LEDDigit3,
                                   LEDDigit4, LEDUserCount));
  ToolBar1->addWidget(CounterPanel("SocketsPanel", QStringLiteral("Sockets :"),
                                   QStringLiteral("Number of Sockets Used"), LEDDigit1, LEDDigit2,
                                   LEDSocketCount));
}

void TfrmMain::CreateMenus() {
  ExitItem = MenuItem(this, "ExitItem", "E&xit", "Exit application");
  ExitItem->setShortcut(QKeySequence(Qt::ALT | Qt::Key_X));
  Start1 = MenuItem(this, "Start1", "&Start", "Start Server");
  Stop1 = MenuItem(this, "Stop1", "S&top", "Stop Server");
  Logging1 = MenuItem(this, "Logging1", "&Logging", "Logging Options");
  General1 = MenuItem(this, "General1", "&General", "General security options");
  Users1 = MenuItem(this, "Users1", "&Users", "User specific security options");
  Bans1 = MenuItem(this, "Bans1", "&Bans", "Addresses banned after failed logins");
  Options1 = MenuItem(this, "Options1", "&Options", "Program options");
  Cascade1 = MenuItem(this, "Cascade1", "&Cascade", "Cascade all windows");
  Tile1 = MenuItem(this, "Tile1", "&Tile", "Tile windows");
  ArrangeIcons1 = MenuItem(this, "ArrangeIcons1", "&Arrange Icons", "Arrange Icons");
  HelpTopics1 = MenuItem(this, "HelpTopics1", "&Help Topics", "Show Help Topics");
  About1 = MenuItem(this, "About1", "&About...", "Display product version information");

  connect(ExitItem, &QAction::triggered, this, &TfrmMain::ExitItemClick);
  connect(Start1, &QAction::triggered, this, &TfrmMain::Start1Click);
  connect(Stop1, &QAction::triggered, this, &TfrmMain::Stop1Click);
  connect(Logging1, &QAction::triggered, this, &TfrmMain::Logging1Click);
  connect(General1, &QAction::triggered, this, &TfrmMain::General1Click);
  connect(Users1, &QAction::triggered, this, &TfrmMain::Users1Click);
  connect(Bans1, &QAction::triggered, this, &TfrmMain::Bans1Click);
  connect(Options1, &QAction::triggered, this, &TfrmMain::Options1Click);
  connect(Cascade1, &QAction::triggered, this, &TfrmMain::Cascade1Click);
  connect(Tile1, &QAction::triggered, this, &TfrmMain::Tile1Click);
  connect(ArrangeIcons1, &QAction::triggered, this, &TfrmMain::ArrangeIcons1Click);
  connect(HelpTopics1, &QAction::triggered, this, &TfrmMain::HelpTopics1Click);
  connect(About1, &QAction::triggered, this, &TfrmMain::About1Click);

  QMenuBar* bar = menuBar();
  bar->addMenu(QStringLiteral("&File"))->addAction(ExitItem);
  QMenu* server = bar->addMenu(QStringLiteral("Ser&ver"));
  server->addAction(Start1);
  server->addAction(Stop1);
  bar->addAction(Logging1);
  QMenu* security = bar->addMenu(QStringLiteral("&Security"));
  security->addAction(General1);
  security->addAction(Users1);
  security->addAction(Bans1);
  bar->addMenu(QStringLiteral("&Tools"))->addAction(Options1);
  // Kept in a member because its list of windows is rebuilt each time the menu is about to open.
  Window1 = bar->addMenu(QStringLiteral("&Window"));
  Window1->setObjectName(QStringLiteral("Window1"));
  Window1->addAction(Cascade1);
  Window1->addAction(Tile1);
  Window1->addAction(ArrangeIcons1);
  connect(Window1, &QMenu::aboutToShow, this, &TfrmMain::UpdateWindowMenu);
  // The bar's own item shows its hint when highlighted, as the menus' items do.
  connect(bar, &QMenuBar::hovered, this, [this](QAction* item) { ShowHint(item->statusTip()); });
  QMenu* help = bar->addMenu(QStringLiteral("&Help"));
  help->addAction(HelpTopics1);
  help->addSeparator();
  help->addAction(About1);
}

void TfrmMain::UpdateWindowMenu() {
  MakeWaitingWindows();     // the menu lists every client's window
  ActivatePendingWindow();  // and ticks the active one
  // A copy of the menu's list, so removing actions does not disturb the loop. Everything but the
  // three fixed items goes, the old separator included.
  const QList<QAction*> items = Window1->actions();
  for (QAction* item : items)
    if (item != Cascade1 && item != Tile1 && item != ArrangeIcons1) {
      Window1->removeAction(item);
      // removeAction only takes the item out of the menu; without this, each opening would leave
      // its old items behind in memory.
      item->deleteLater();
    }
  const QList<QMdiSubWindow*> windows = MdiArea->subWindowList(QMdiArea::CreationOrder);
  int number = 0;
  for (QMdiSubWindow* window : windows) {
    if (!window->isVisible()) continue;
    // The separator comes with the first visible window, so a menu without windows ends at its
    // fixed items.
    if (number == 0) Window1->addSeparator();
    ++number;
    QString title = window->windowTitle();
    // A single ampersand would mark a shortcut letter; "A&B" has to become "A&&B" to be shown as
    // it is.
    title.replace(QLatin1Char('&'), QStringLiteral("&&"));
    // The first nine windows get their number as a shortcut key, and later ones only their title.
    // The title is filled in after the number, so a percent sign in it is not taken for a
    // placeholder.
    QAction* item =
        Window1->addAction(number < 10 ? QStringLiteral("&%1 %2").arg(number).arg(title) : title);
    item->setCheckable(true);
    item->setChecked(window == MdiArea->activeSubWindow());
    // The lookup compares the captured pointer without following it, so an item whose window has
    // been deleted does nothing.
    connect(item, &QAction::triggered, this, [this, window] {
      if (!MdiArea->subWindowList().contains(window)) return;  // closed meanwhile
      if (window->isMinimized()) window->showNormal();
      MdiArea->setActiveSubWindow(window);
    });
  }
}

bool TfrmMain::FormCreate(const std::string& registryFile, std::string& error) {
  auto* splash = new TfrmSplash(this);
  splash->show();
  QCoreApplication::processEvents();  // the splash is drawn before the settings are read
  SetHelpFile(HelpFileName);
  // The hint handler is this frame's event(): every hint reaches the status bar.
  InstallAppMessage();
  // Registered before PrepareServer, so that the window is already in place while the server is
  // being prepared. The result and `error` are that function's own.
  Server.NotifyWindow = this;
  return PrepareServer(registryFile, error);
}

void TfrmMain::CreateServerLogWindow() {
  // A second call keeps the existing log window. The area wraps the new one in a subwindow and
  // owns it, which is why the destructor only resets the pointer.
  if (frmMainLog) return;
  frmMainLog = new TfrmMainLog;
  MdiArea->addSubWindow(frmMainLog);
  frmMainLog->show();
}

// Displays a state and does not change it. The port is read anew on each call, so the label
// follows a changed port once this runs again.
void TfrmMain::ShowServerOnLine(bool online) {
  (online ? spdEnable : spdDisable)->setChecked(true);
  labServerState->setText(online ? QStringLiteral("On line - port %1").arg(ListeningPort())
                                 : QStringLiteral("Off line"));
}

// Setting the units digit is enough, as it feeds the other two: 7 appears as 007 and 1042 as 042.
void TfrmMain::ShowUserCount(int count) { LEDUserCount->SetValue(count); }

void TfrmMain::ShowSocketCount(int count) { LEDSocketCount->SetValue(count); }

// Goes through closeEvent, so the same question is asked as for the window's own close button.
void TfrmMain::ExitItemClick() { close(); }

void TfrmMain::Start1Click() { spdEnableClick(); }

void TfrmMain::Stop1Click() { spdDisableClick(); }

// The settings dialogs, shown modally; each reloads its fields from the server state.
void TfrmMain::Logging1Click() {
  // The item does nothing while the dialog does not exist. exec() returns only when the dialog is
  // closed; the handlers below work the same way.
  if (frmLoggingOptions) frmLoggingOptions->exec();
}

void TfrmMain::spdLoggingClick() { Logging1Click(); }

void TfrmMain::General1Click() {
  if (frmGeneralSecurity) frmGeneralSecurity->exec();
}

void TfrmMain::SpeedButton2Click() { General1Click(); }

void TfrmMain::Users1Click() {
  if (frmUserSecurity) frmUserSecurity->exec();
}

void TfrmMain::SpeedButton1Click() { Users1Click(); }

void TfrmMain::Bans1Click() {
  if (frmBans) frmBans->exec();
}

void TfrmMain::Options1Click() {
  if (frmOptions) frmOptions->exec();
}

// An arrangement takes every client's window, those still to be made too.
void TfrmMain::Cascade1Click() {
  MakeWaitingWindows();
  MdiArea->cascadeSubWindows();
}

void TfrmMain::Tile1Click() {
  MakeWaitingWindows();
  // Minimised windows are laid out as well, since tiling begins with them.
  TileHorizontally(MdiArea);
}

void TfrmMain::ArrangeIcons1Click() {
  MakeWaitingWindows();
  // The returned height matters only for tiling and is ignored here.
  ArrangeMinimised(MdiArea);
}

void TfrmMain::HelpTopics1Click() { ShowHelpContents(); }

void TfrmMain::spdHelpClick() { ShowHelpContents(); }

void TfrmMain::About1Click() {
  if (AboutBox) AboutBox->exec();
}

void TfrmMain::ShowHint(const QString& hint) {
  // An empty hint arrives when the pointer leaves an item; clearing the message then keeps an old
  // hint from staying. Messages are shown without a time limit, so they last until the next hint.
  if (hint.isEmpty())
    statusBar()->clearMessage();
  else
    statusBar()->showMessage(hint);
}

bool TfrmMain::event(QEvent* event) {
  // A status tip travels from the widget under the pointer up through its parents. Returning true
  // ends its way here, before QMainWindow handles it.
  if (event->type() == QEvent::StatusTip) {
    ShowHint(static_cast<QStatusTipEvent*>(event)->tip());
    return true;
  }
  return QMainWindow::event(event);
}

void TfrmMain::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Show events also come when a hidden window is shown again, and those must not start a server
  // that the operator has stopped. The flag is set before the call, so a show event during it does
  // not start the server twice.
  if (!shown_) {
    shown_ = true;
    spdEnableClick();
  }
}

void TfrmMain::closeEvent(QCloseEvent* event) {
  // A refusal leaves the frame open and stores nothing; the accounts dialog is saved only once
  // closing is certain.
  if (!FormCloseQuery()) {
    event->ignore();
    return;
  }
  // The program ends with the frame: what the operator left in the accounts dialog is
  // stored first.
  if (frmUserSecurity) frmUserSecurity->SaveBeforeTheEnd(!unattended_);
  event->accept();
}

void TfrmMain::EndUnattended() {
  // Set before close(), which runs closeEvent at once; that then passes false to SaveBeforeTheEnd
  // instead of true. The server is told to stop before FormCloseQuery is asked.
  unattended_ = true;
  spdDisableClick(false);
  close();
}

// QMainWindow would otherwise offer a context menu for hiding the tool bar; null means that no
// menu appears.
QMenu* TfrmMain::createPopupMenu() { return nullptr; }
