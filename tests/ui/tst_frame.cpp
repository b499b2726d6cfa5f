// The frame as the operator meets it: its tool bar and menus, the pair of server
// buttons, hints in the status bar, the Window menu, the splash and the about box.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>
#include <map>
#include <memory>

#include "config/gensec.h"
#include "config/logging.h"
#include "config/options.h"
#include "config/usersec.h"
#include "core/console.h"
#include "core/listener.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/sockets.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "ui/About.h"
#include "ui/bans.h"
#include "ui/conn.h"
#include "ui/logview.h"
#include "ui/main.h"
#include "ui/mainlog.h"
#include "ui/placement.h"
#include "ui/splash.h"

using testing::FtpClient;
using testing::ServerFixture;
using testing::WindowOf;

namespace {

struct MenuRow {
  const char* menu;
  const char* item;  // "-" for a separator, "" for an item of the bar itself
  const char* hint;
  const char* shortcut;
};

// The menu bar, left to right and top to bottom.
constexpr MenuRow MenuTable[] = {
    {"&File", "E&xit", "Exit application", "Alt+X"},
    {"Ser&ver", "&Start", "Start Server", ""},
    {"Ser&ver", "S&top", "Stop Server", ""},
    {"&Logging", "", "Logging Options", ""},
    {"&Security", "&General", "General security options", ""},
    {"&Security", "&Users", "User specific security options", ""},
    {"&Security", "&Bans", "Addresses banned after failed logins", ""},
    {"&Tools", "&Options", "Program options", ""},
    {"&Window", "&Cascade", "Cascade all windows", ""},
    {"&Window", "&Tile", "Tile windows", ""},
    {"&Window", "&Arrange Icons", "Arrange Icons", ""},
    {"&Help", "&Help Topics", "Show Help Topics", ""},
    {"&Help", "-", "", ""},
    {"&Help", "&About...", "Display product version information", ""},
};

// The menu bar as it stands: one row per item, as in MenuTable. The Window menu's list
// of open windows is built when the menu opens, so a closed menu holds its items only.
std::vector<std::array<QString, 4>> MenuBarRows(QMenuBar* bar) {
  std::vector<std::array<QString, 4>> rows;
  for (QAction* top : bar->actions()) {
    if (!top->menu()) {
      rows.push_back({top->text(), QString(), top->statusTip(), QString()});
      continue;
    }
    for (QAction* item : top->menu()->actions())
      rows.push_back({top->text(), item->isSeparator() ? QStringLiteral("-") : item->text(),
                      item->statusTip(), item->shortcut().toString()});
  }
  return rows;
}

// The controls of the tool bar, left to right.
QList<QWidget*> ToolBarControls(QToolBar* bar) {
  QList<QWidget*> controls;
  for (QAction* action : bar->actions())
    if (QWidget* control = bar->widgetForAction(action); control && !action->isSeparator())
      controls << control;
  return controls;
}

// The entries of the Window menu below its three items, as the operator sees them
// when the menu opens.
QStringList WindowEntries(TfrmMain* frame) {
  frame->Window1->popup(frame->mapToGlobal(QPoint(10, 10)));
  QStringList entries;
  const QList<QAction*> items = frame->Window1->actions();
  for (int i = 3; i < items.size(); ++i)
    if (!items[i]->isSeparator()) entries << items[i]->text();
  frame->Window1->hide();
  return entries;
}

// Runs the loop until an object whose deletion was asked for now is gone: the
// deletions asked for before it have then had their turn.
bool AfterDeferredDeletes() {
  QPointer<QObject> marker = new QObject;
  marker->deleteLater();
  return testing::PumpUntil([&] { return marker.isNull(); });
}

// Answers the next message box that opens by clicking `button`, and keeps its text and
// its title.
void AnswerNextBox(QMessageBox::StandardButton button, QString* text, QString* title = nullptr) {
  auto* poll = new QTimer;
  poll->setInterval(5);
  QObject::connect(poll, &QTimer::timeout, poll, [poll, button, text, title] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible()) return;
    *text = box->text();
    if (title) *title = box->windowTitle();
    poll->stop();
    poll->deleteLater();
    QTest::mouseClick(box->button(button), Qt::LeftButton);
  });
  poll->start();
}

}  // namespace

class TestFrame : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;
  TfrmMain* frame = nullptr;
  QElapsedTimer sinceStart;

  std::unique_ptr<FtpClient> Connect() {
    auto client = std::make_unique<FtpClient>();
    if (!client->Connect(ListeningPort())) return nullptr;
    if (client->ReadReply().rfind("220", 0) != 0) return nullptr;
    return client;
  }

  // Exactly one of the pair is down, and it is the one that says where the server is.
  bool PairShows(bool online) const {
    return frame->spdEnable->isChecked() == online && frame->spdDisable->isChecked() == !online &&
           Server.ServerActive == online;
  }

 private slots:
  void init() {
    server = std::make_unique<ServerFixture>();
    sinceStart.start();
    QVERIFY(server->Start());
    frame = server->frame;
  }
  void cleanup() {
    frame = nullptr;
    server.reset();
  }

  void titleAndToolBar_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("hint");
    QTest::newRow("Enable") << 0 << "spdEnable"
                            << "Enable Server";
    QTest::newRow("Disable") << 1 << "spdDisable"
                             << "Disable Server";
    QTest::newRow("General") << 2 << "SpeedButton2"
                             << "General Security";
    QTest::newRow("Users") << 3 << "SpeedButton1"
                           << "User Security";
    QTest::newRow("Logging") << 4 << "spdLogging"
                             << "Logging Options";
    QTest::newRow("Help") << 5 << "spdHelp"
                          << "Help";
    QTest::newRow("users counter") << 6 << "UsersPanel"
                                   << "Number of Users Connected";
    QTest::newRow("sockets counter") << 7 << "SocketsPanel"
                                     << "Number of Sockets Used";
  }
  void titleAndToolBar() {
    QFETCH(int, position);
    QFETCH(QString, name);
    QFETCH(QString, hint);
    QCOMPARE(frame->windowTitle(), QStringLiteral("Tollerwyn FTP Server V2.0"));
    QCOMPARE(frame->ToolBar1->height(), 33);
    const QList<QWidget*> controls = ToolBarControls(frame->ToolBar1);
    QCOMPARE(controls.size(), 8);
    QWidget* control = controls[position];
    QCOMPARE(control->objectName(), name);
    QCOMPARE(control->toolTip(), hint);
    QCOMPARE(control->statusTip(), hint);
    QVERIFY(control->isVisible());
    QVERIFY(control->geometry().bottom() < 33);
    if (auto* button = qobject_cast<QToolButton*>(control)) {
      // Drawn from its picture at each scale, not enlarged from a small bitmap.
      const QSize size = button->iconSize();
      QVERIFY(!button->icon().isNull());
      QCOMPARE(button->icon().pixmap(size, 1.0).size(), size);
      QCOMPARE(button->icon().pixmap(size, 2.0).size(), size * 2);
    }
  }

  void menuBar_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("menu");
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("shortcut");
    int position = 0;
    for (const MenuRow& row : MenuTable) {
      const QString name = QString::fromLatin1(row.menu) + " " + QString::fromLatin1(row.item);
      QTest::newRow(qPrintable(name))
          << position++ << row.menu << row.item << row.hint << row.shortcut;
    }
  }
  void menuBar() {
    QFETCH(int, position);
    QFETCH(QString, menu);
    QFETCH(QString, item);
    QFETCH(QString, hint);
    QFETCH(QString, shortcut);
    const auto rows = MenuBarRows(frame->menuBar());
    QCOMPARE(rows.size(), std::size(MenuTable));
    const std::array<QString, 4> expected{menu, item, hint, shortcut};
    QCOMPARE(rows[position], expected);
  }

  void exactlyOneOfThePairIsDown() {
    QVERIFY(PairShows(true));
    frame->Stop1->trigger();
    QVERIFY(PairShows(false));
    QTest::mouseClick(frame->spdDisable, Qt::LeftButton);  // off line already
    QVERIFY(PairShows(false));
    frame->Start1->trigger();
    QVERIFY(PairShows(true));
    QTest::mouseClick(frame->spdEnable, Qt::LeftButton);  // on line already
    QVERIFY(PairShows(true));

    // The operator declines to disconnect a client: the server and Enable stay.
    auto client = Connect();
    QVERIFY(client);
    server->answer = false;
    QTest::mouseClick(frame->spdDisable, Qt::LeftButton);
    QCOMPARE(server->questions.size(), size_t(1));
    QVERIFY(PairShows(true));
    server->answer = true;
    QTest::mouseClick(frame->spdDisable, Qt::LeftButton);
    QVERIFY(PairShows(false));
    QCOMPARE(client->ReadReply(), std::string("421 Connection dropped - server going off-line"));

    // Going on line fails while someone else holds the port: Disable stays down.
    testing::RawListener holder;
    platform::SetServicePortOverride(holder.Port());
    QTest::mouseClick(frame->spdEnable, Qt::LeftButton);
    QVERIFY(PairShows(false));
    QCOMPARE(server->errors.size(), size_t(1));
  }

  void hintsReachTheStatusBar() {
    frame->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frame));
    QStatusBar* bar = frame->statusBar();
    QCOMPARE(bar->currentMessage(), QString());
    QTest::mouseMove(frame->spdLogging);
    QTRY_COMPARE(bar->currentMessage(), QStringLiteral("Logging Options"));
    QCOMPARE(frame->spdLogging->toolTip(), QStringLiteral("Logging Options"));
    QTest::mouseMove(frame->ToolBar1->widgetForAction(frame->ToolBar1->actions().last()));
    QTRY_COMPARE(bar->currentMessage(), QStringLiteral("Number of Sockets Used"));
    // Off every control the status bar is empty again.
    QTest::mouseMove(frame->MdiArea->viewport(),
                     frame->MdiArea->viewport()->rect().bottomRight() - QPoint(5, 5));
    QTRY_COMPARE(bar->currentMessage(), QString());

    // A highlighted menu item shows its hint, and the bar's own "&Logging" item too.
    QMenu* serverMenu = frame->menuBar()->actions()[1]->menu();
    QVERIFY(serverMenu && serverMenu->actions().contains(frame->Stop1));
    serverMenu->popup(frame->MdiArea->mapToGlobal(QPoint(40, 40)));  // over no control
    QVERIFY(QTest::qWaitForWindowExposed(serverMenu));
    QTest::mouseMove(serverMenu, serverMenu->actionGeometry(frame->Stop1).center());
    QTRY_COMPARE(bar->currentMessage(), QStringLiteral("Stop Server"));
    QTest::mouseMove(serverMenu, serverMenu->actionGeometry(frame->Start1).center());
    QTRY_COMPARE(bar->currentMessage(), QStringLiteral("Start Server"));
    serverMenu->hide();
    QTRY_COMPARE(bar->currentMessage(), QString());
    // The mouse over the bar's own item. The offscreen platform's cursor makes moves that
    // the menu bar takes for a touch and ignores, so the move comes as the window system
    // delivers one.
    QMenuBar* menus = frame->menuBar();
    const QPoint over = menus->actionGeometry(frame->Logging1).center();
    QMouseEvent move(QEvent::MouseMove, over, menus->mapToGlobal(over), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(menus, &move);
    QTRY_COMPARE(bar->currentMessage(), QStringLiteral("Logging Options"));
  }

  void windowMenuListsTheOpenWindows() {
    auto a = Connect(), b = Connect();
    QVERIFY(a && b);
    QTRY_COMPARE(Server.UserCount, 2);
    QVERIFY(a->Login("anonymous", "a@example.com"));
    QStringList entries = WindowEntries(frame);
    QCOMPARE(entries.size(), 3);
    QCOMPARE(entries[0], QStringLiteral("&1 Server Log"));
    QVERIFY2(QRegularExpression(QStringLiteral("^&2 anonymous \\d\\d:\\d\\d:\\d\\d$"))
                 .match(entries[1])
                 .hasMatch(),
             qPrintable(entries[1]));
    QCOMPARE(entries[2], QStringLiteral("&3 Awaiting Logon"));

    // Choosing an entry activates its window, even a minimised one.
    TfrmConnection* second = WindowOf(Connections[2]);
    second->showMinimized();
    frame->Window1->popup(frame->mapToGlobal(QPoint(10, 10)));
    QAction* third = frame->Window1->actions().last();
    QCOMPARE(third->text(), QStringLiteral("&3 Awaiting Logon"));
    third->trigger();
    frame->Window1->hide();
    QCOMPARE(frame->MdiArea->activeSubWindow(), static_cast<QMdiSubWindow*>(second));
    QVERIFY(!second->isMinimized());
    frame->Window1->popup(frame->mapToGlobal(QPoint(10, 10)));
    QVERIFY(frame->Window1->actions().last()->isChecked());  // the active window is ticked
    frame->Window1->hide();

    // The client that leaves leaves the list; the others move up.
    a->Command("QUIT");
    QTRY_COMPARE(Server.UserCount, 1);
    QVERIFY(AfterDeferredDeletes());  // the closed window is gone
    entries = WindowEntries(frame);
    QCOMPARE(entries,
             QStringList({QStringLiteral("&1 Server Log"), QStringLiteral("&2 Awaiting Logon")}));
  }

  // The menu lists the clients whose windows are still to be made, and an arrangement
  // takes their windows too, as made.
  void theWindowsStillToBeMadeAreListedAndArranged() {
    ConnectionView* first = TheConsole().CreateConnectionView();
    ConnectionView* second = TheConsole().CreateConnectionView();
    second->SetCaption("anonymous 12:34:56");
    QCOMPARE(WaitingWindows(), 2);
    QCOMPARE(WindowEntries(frame),
             QStringList({QStringLiteral("&1 Server Log"), QStringLiteral("&2 Awaiting Logon"),
                          QStringLiteral("&3 anonymous 12:34:56")}));
    QCOMPARE(WaitingWindows(), 0);
    Q_UNUSED(first);

    QMdiArea* area = frame->MdiArea;
    for (QAction* arrangement : {frame->Tile1, frame->Cascade1, frame->ArrangeIcons1}) {
      const qsizetype before = area->subWindowList().size();
      TheConsole().CreateConnectionView();
      QCOMPARE(WaitingWindows(), 1);
      arrangement->trigger();
      QCOMPARE(WaitingWindows(), 0);
      QCOMPARE(area->subWindowList().size(), before + 1);
      if (arrangement == frame->Tile1) {  // side by side, none over another
        const QList<QMdiSubWindow*> windows = area->subWindowList();
        for (QMdiSubWindow* a : windows)
          for (QMdiSubWindow* b : windows)
            QVERIFY(a == b || !a->geometry().intersects(b->geometry()));
      }
    }
  }

  void windowsAreArranged() {
    auto a = Connect(), b = Connect();
    QVERIFY(a && b);
    QTRY_COMPARE(Server.UserCount, 2);
    frame->resize(900, 700);
    QMdiArea* area = frame->MdiArea;
    QTRY_COMPARE(area->subWindowList().size(), qsizetype(3));  // a turn after the welcome
    const QList<QMdiSubWindow*> windows = area->subWindowList(QMdiArea::CreationOrder);

    // Tile: one above the other, each as wide as the area, together filling it.
    frame->Tile1->trigger();
    const QRect space = area->viewport()->rect();
    int top = space.top();
    for (QMdiSubWindow* window : windows) {
      QCOMPARE(window->x(), space.left());
      QCOMPARE(window->width(), space.width());
      QCOMPARE(window->y(), top);
      top = window->geometry().bottom() + 1;
    }
    QCOMPARE(top, space.bottom() + 1);

    // Cascade: each window further right and down than the one before.
    frame->Cascade1->trigger();
    for (int i = 1; i < windows.size(); ++i) {
      QVERIFY(windows[i]->x() > windows[i - 1]->x());
      QVERIFY(windows[i]->y() > windows[i - 1]->y());
    }

    // Arrange Icons: the minimised windows in a row along the bottom edge.
    windows[1]->showMinimized();
    windows[2]->showMinimized();
    windows[1]->move(300, 40);
    windows[2]->move(120, 200);
    frame->ArrangeIcons1->trigger();
    QCOMPARE(windows[1]->geometry().bottom(), space.bottom());
    QCOMPARE(windows[2]->geometry().bottom(), space.bottom());
    QCOMPARE(windows[1]->x(), space.left());
    QCOMPARE(windows[2]->x(), windows[1]->geometry().right() + 1);
  }

  void exitClosesTheFrameOnceOffLine() {
    frame->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frame));
    auto client = Connect();
    QVERIFY(client);
    server->answer = false;
    QTest::keyClick(frame, Qt::Key_X, Qt::AltModifier);
    QCOMPARE(server->questions.size(), size_t(1));
    QVERIFY(frame->isVisible());
    QVERIFY(PairShows(true));
    server->answer = true;
    QTest::keyClick(frame, Qt::Key_X, Qt::AltModifier);
    QVERIFY(!frame->isVisible());
    QVERIFY(!Server.ServerActive);
  }

  // The server log window exists for the whole run: the operator's close minimises it.
  void closingTheServerLogMinimisesIt() {
    QPointer<TfrmMainLog> log = frmMainLog;
    QVERIFY(log && log->isVisible() && !log->isMinimized());
    QAction* close = nullptr;
    for (QAction* item : log->systemMenu()->actions())
      if (item->text() == QStringLiteral("&Close")) close = item;
    QVERIFY(close);
    close->trigger();  // the window menu's Close, as the operator chooses it
    QVERIFY(AfterDeferredDeletes());
    QVERIFY(!log.isNull());
    QVERIFY(log->isMinimized());
    QVERIFY(log->isVisible());
    QVERIFY(frame->MdiArea->subWindowList().contains(log.data()));
    QCOMPARE(frmMainLog, log.data());
    WriteServerLog("still written after the close");
    QVERIFY(log->Memo1->Text().contains(QStringLiteral("still written after the close")));
    log->showNormal();
    QVERIFY(!log->isMinimized());
  }

  // The operator's question is Qt's own box: its No keeps the client, its Yes lets the
  // server go off line.
  void theOperatorAnswersARealBox() {
    auto client = Connect();
    QVERIFY(client);
    QTRY_COMPARE(Server.UserCount, 1);
    SetOperatorAnswerer({});  // the console's own boxes, as the program shows them
    QString asked, title;
    AnswerNextBox(QMessageBox::No, &asked, &title);
    QTest::mouseClick(frame->spdDisable, Qt::LeftButton);
    QCOMPARE(asked, QStringLiteral("Taking the server off-line will disconnect 1 user(s)\r\n\r\n"
                                   "Do you wish to continue?"));
    QCOMPARE(title, QStringLiteral("Tollerwyn Kelvadon Server"));  // the program's title
    QVERIFY(PairShows(true));
    QCOMPARE(client->Command("NOOP").substr(0, 3), std::string("503"));
    asked.clear();
    AnswerNextBox(QMessageBox::Yes, &asked);
    QTest::mouseClick(frame->spdDisable, Qt::LeftButton);
    QVERIFY(!asked.isEmpty());
    QVERIFY(PairShows(false));
    QCOMPARE(client->ReadReply(), std::string("421 Connection dropped - server going off-line"));
    QVERIFY(server->questions.empty());  // the test's answerer was never asked
  }

  void splashGoesByItselfWhileTheServerServes() {
    QPointer<TfrmSplash> splash = frmSplash;
    QVERIFY(splash);
    QVERIFY(splash->isVisible());
    QVERIFY(splash->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(splash->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(splash->size(), QSize(424, 266));
    QCOMPARE(splash->Image1->geometry(), QRect(0, 0, 424, 266));
    QCOMPARE(splash->Image1->pixmap().deviceIndependentSize(), QSizeF(424, 266));
    QCOMPARE(splash->frameGeometry().center(), splash->screen()->geometry().center());

    // The server has gone on line and answers a client while the splash is up.
    QVERIFY(Server.ServerActive);
    auto client = Connect();
    QVERIFY(client);
    QVERIFY(client->Login("anonymous", "x"));
    const bool upMeanwhile = !splash.isNull() && splash->isVisible();
    QVERIFY2(upMeanwhile || sinceStart.elapsed() >= SplashMilliseconds, "the splash left early");

    QTRY_VERIFY_WITH_TIMEOUT(splash.isNull(), 5000);
    QVERIFY(sinceStart.elapsed() >= SplashMilliseconds);
    QVERIFY(frmSplash == nullptr);
    QCOMPARE(client->Command("NOOP").substr(0, 3), std::string("200"));
  }

  void dialogsOpenModallyFromTheirItemsAndButtons_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("dialog");
    QTest::newRow("Logging") << "Logging1"
                             << "Logging Options";
    QTest::newRow("Logging Options button") << "spdLogging"
                                            << "Logging Options";
    QTest::newRow("Security, General") << "General1"
                                       << "General Security";
    QTest::newRow("General Security button") << "SpeedButton2"
                                             << "General Security";
    QTest::newRow("Security, Users") << "Users1"
                                     << "User Security";
    QTest::newRow("User Security button") << "SpeedButton1"
                                          << "User Security";
    QTest::newRow("Security, Bans") << "Bans1"
                                    << "Banned Addresses";
    QTest::newRow("Tools, Options") << "Options1"
                                    << "Options";
    QTest::newRow("Help, About...") << "About1"
                                    << "About";
  }
  void dialogsOpenModallyFromTheirItemsAndButtons() {
    QFETCH(QString, control);
    QFETCH(QString, dialog);
    const std::map<QString, QDialog*> dialogs{
        {QStringLiteral("Logging Options"), frmLoggingOptions},
        {QStringLiteral("General Security"), frmGeneralSecurity},
        {QStringLiteral("User Security"), frmUserSecurity},
        {QStringLiteral("Options"), frmOptions},
        {QStringLiteral("About"), AboutBox},
        {QStringLiteral("Banned Addresses"), frmBans},
    };
    QDialog* expected = dialogs.at(dialog);
    QVERIFY(expected);
    QCOMPARE(expected->parentWidget(), frame);
    QWidget* shown = nullptr;
    QTimer::singleShot(0, this, [&] {
      shown = QApplication::activeModalWidget();
      if (shown) shown->close();
    });
    if (auto* button = frame->findChild<QToolButton*>(control))
      QTest::mouseClick(button, Qt::LeftButton);
    else
      frame->findChild<QAction*>(control)->trigger();
    QCOMPARE(shown, static_cast<QWidget*>(expected));
    QVERIFY(!expected->isVisible());
  }

  // Each window's title is its caption alone: start-up gives the application no display
  // name of its own, which the window system would append to every title. The program's
  // title is where the desktop shows the program, in its desktop entry.
  void windowTitlesAreTheirCaptionsAlone() {
    SetProgramTitle();
    const QString name = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("probe"));
    const QString displayName = QGuiApplication::applicationDisplayName();
    QCoreApplication::setApplicationName(name);
    QCOMPARE(displayName, QStringLiteral("probe"));  // only ever the name's echo

    const std::vector<std::pair<QWidget*, QString>> captions{
        {frame, QStringLiteral("Tollerwyn FTP Server V2.0")},
        {AboutBox, QStringLiteral("Tollerwyn FTP Server V2.0")},
        {frmOptions, QStringLiteral("Options")},
        {frmGeneralSecurity, QStringLiteral("General Security Options")},
        {frmUserSecurity, QStringLiteral("User Security")},
        {frmLoggingOptions, QStringLiteral("Logging Options")},
        {frmBans, QStringLiteral("Banned Addresses")},
    };
    for (const auto& [window, caption] : captions) {
      QVERIFY(window && window->isWindow());
      QCOMPARE(window->windowTitle(), caption);
    }

    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("kelvadon"));
    QFile entry(qEnvironmentVariable("KELVADON_SOURCE_DIR") +
                QStringLiteral("/packaging/kelvadon.desktop"));
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(entry.readAll()).split(QLatin1Char('\n'));
    QVERIFY(lines.contains(QStringLiteral("Name=") + QString::fromLatin1(ProgramTitle)));
    QCOMPARE(QString::fromLatin1(ProgramTitle), QStringLiteral("Tollerwyn Kelvadon Server"));
  }

  // A window placed before the window system has told its frame (as a window manager
  // tells it only once the window is on the screen) still ends up centred whole.
  void aWindowPlacedBeforeItsFrameIsKnownEndsCentredWhole() {
    QDialog box(frame);
    box.setFixedSize(298, 188);
    QVERIFY(!box.windowHandle());  // not on the screen: no frame told yet
    CentreOnScreen(&box);
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    QVERIFY(!WindowFrame(&box).isNull());  // the frame is there now
    QCOMPARE(box.frameGeometry().center(), box.screen()->geometry().center());
  }

  void aboutBoxShowsTheSameTextsEachTime() {
    QVERIFY(AboutBox);
    for (int round = 0; round < 2; ++round) {
      bool seen = false;
      QTimer::singleShot(0, this, [&, round] {
        TAboutBox* box = AboutBox;
        // Whatever the checks find, the box closes: the test never waits on it.
        const auto closeAtEnd = qScopeGuard([box] {
          if (box->isVisible()) box->reject();
        });
        seen = box->isVisible() && box->isModal();
        QCOMPARE(box->windowTitle(), QStringLiteral("Tollerwyn FTP Server V2.0"));
        QCOMPARE(box->size(), QSize(298, 188));
        QCOMPARE(box->minimumSize(), box->maximumSize());
        // The window system gets the buttons named and no others: close, no minimise or
        // maximise.
        const Qt::WindowFlags flags = box->windowFlags();
        QVERIFY(flags & Qt::CustomizeWindowHint);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        QCOMPARE(box->frameGeometry().center(), box->screen()->geometry().center());
        QCOMPARE(box->Panel1->frameShadow(), QFrame::Sunken);
        QCOMPARE(box->ProductName->text(), QStringLiteral("Tollerwyn FTP Server"));
        QVERIFY(box->ProductName->font().bold());
        QVERIFY(box->ProductName->font().pointSize() > box->Version->font().pointSize());
        QCOMPARE(box->ProductName->palette().color(QPalette::WindowText), QColor(Qt::blue));
        QCOMPARE(box->Version->text(), QStringLiteral("Version 2.0 For Windows 95 & NT"));
        QVERIFY(box->Version->alignment() & Qt::AlignRight);
        QCOMPARE(box->OKButton->text(), QStringLiteral("OK"));
        QVERIFY(box->OKButton->isDefault());
        // Enter (the default button) closes it the first time, a click on OK the second.
        if (round == 0)
          QTest::keyClick(box, Qt::Key_Return);
        else
          QTest::mouseClick(box->OKButton, Qt::LeftButton);
        QVERIFY(!box->isVisible());
      });
      frame->About1->trigger();
      QVERIFY(seen);
      QVERIFY(!AboutBox->isVisible());
    }
  }
};

QTEST_MAIN(TestFrame)
#include "tst_frame.moc"
