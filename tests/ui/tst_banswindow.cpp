// The Bans window as the operator meets it: opened from the Security menu, it lists the
// addresses banned after failed logins with the time each ban has left, counted down on
// the bans' clock (which the test moves) while it is open, takes in a ban made meanwhile,
// and lifts the ban that the operator selects.
#include <QApplication>
#include <QLabel>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeWidget>
#include <QtTest>
#include <functional>
#include <memory>

#include "config/settings.h"
#include "core/bans.h"
#include "core/state.h"
#include "support/banclock.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"
#include "ui/bans.h"
#include "ui/main.h"

using testing::FtpClient;
using testing::ServerFixture;
using testing::ServerLogText;

namespace {

// A client from `from` that names an unknown account: one failed login. Its first reply.
std::string FailOnceFrom(int port, const std::string& from, FtpClient& client) {
  if (!client.Connect(port, 5000, "127.0.0.1", from)) return "no connection";
  const std::string greeting = client.ReadReply();
  if (greeting.rfind("220", 0) != 0) return greeting;
  return client.Command("USER nobody");
}

// The texts of the list's rows, "address | failed logins | time left".
QStringList Rows() {
  QStringList rows;
  for (int row = 0; row < frmBans->lstBans->topLevelItemCount(); ++row) {
    const QTreeWidgetItem* item = frmBans->lstBans->topLevelItem(row);
    rows << item->text(0) + " | " + item->text(1) + " | " + item->text(2);
  }
  return rows;
}

}  // namespace

class TestBansWindow : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;

 private slots:
  void init() {
    testing::HoldBanClock();
    server = std::make_unique<ServerFixture>();
    testing::WriteDefaultSettingsTo(server->registryFile);
    testing::SetStoredSetting(server->registryFile, MaximumUsersValue, 10);
    testing::SetStoredSetting(server->registryFile, BanAfterFailuresValue, 1);
    QVERIFY(server->Start());
  }
  void cleanup() {
    server.reset();
    testing::ReleaseBanClock();
  }

  void theOperatorSeesTheBansAndLiftsOne() {
    FtpClient first;
    QCOMPARE(FailOnceFrom(server->port, "127.0.0.2", first),
             std::string("530 User name unrecognised - Not logged in"));
    QCOMPARE(first.ReadReply(), std::string(BannedReply));

    QStringList shown, counted, joined, afterLift;
    QString note, emptyNote;
    bool liftAtFirst = true, liftOnSelection = false;
    QWidget* opened = nullptr;
    QTimer::singleShot(0, this, [&] {
      opened = QApplication::activeModalWidget();
      const auto close = qScopeGuard([&] {
        if (frmBans->isVisible()) QTest::mouseClick(frmBans->Button1, Qt::LeftButton);
      });
      if (opened != frmBans) return;
      shown = Rows();
      note = frmBans->labNote->text();
      liftAtFirst = frmBans->cmdLift->isEnabled();
      // Half an hour on, and another address banned meanwhile: the window follows.
      testing::MoveBanClock(std::chrono::minutes(30) + std::chrono::seconds(10));
      FtpClient second;
      FailOnceFrom(server->port, "127.0.0.3", second);
      QVERIFY(QTest::qWaitFor([] { return Rows().size() == 2; }));
      QVERIFY(QTest::qWaitFor([] { return Rows().value(0).endsWith("0:29:50"); }));
      counted = Rows();
      QTreeWidgetItem* item = frmBans->lstBans->topLevelItem(0);
      QTest::mouseClick(frmBans->lstBans->viewport(), Qt::LeftButton, Qt::NoModifier,
                        frmBans->lstBans->visualItemRect(item).center());
      liftOnSelection = frmBans->cmdLift->isEnabled();
      QTest::mouseClick(frmBans->cmdLift, Qt::LeftButton);
      afterLift = Rows();
      testing::MoveBanClock(std::chrono::minutes(60));
      QVERIFY(QTest::qWaitFor([] { return Rows().isEmpty(); }));
      emptyNote = frmBans->labNote->text();
    });
    server->frame->Bans1->trigger();

    QCOMPARE(opened, static_cast<QWidget*>(frmBans));
    QCOMPARE(shown, QStringList{"127.0.0.2 | 1 | 1:00:00"});
    QVERIFY2(note.startsWith("1 address is banned after failed logins."), qPrintable(note));
    QVERIFY(!liftAtFirst);
    QCOMPARE(counted, (QStringList{"127.0.0.2 | 1 | 0:29:50", "127.0.0.3 | 1 | 1:00:00"}));
    QVERIFY(liftOnSelection);
    QCOMPARE(afterLift, QStringList{"127.0.0.3 | 1 | 1:00:00"});
    QVERIFY2(emptyNote.startsWith("No address is banned"), qPrintable(emptyNote));
    QVERIFY(!frmBans->isVisible());

    const std::string log = ServerLogText();
    QVERIFY(log.find("Ban of 127.0.0.2 lifted by the operator") != std::string::npos);
    QVERIFY(log.find("Ban of 127.0.0.3 ended") != std::string::npos);
    FtpClient again;
    QVERIFY(again.Connect(server->port, 5000, "127.0.0.1", "127.0.0.2"));
    QVERIFY(again.ReadReply().rfind("220", 0) == 0);
  }

  // The Security menu's new item, highlighted, shows its hint in the status bar.
  void theMenuItemShowsItsHint() {
    TfrmMain* frame = server->frame;
    frame->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frame));
    QMenu* security = frame->menuBar()->actions()[3]->menu();
    QVERIFY(security && security->actions().contains(frame->Bans1));
    QCOMPARE(frame->Bans1->text(), QStringLiteral("&Bans"));
    security->popup(frame->MdiArea->mapToGlobal(QPoint(40, 40)));
    QVERIFY(QTest::qWaitForWindowExposed(security));
    QTest::mouseMove(security, security->actionGeometry(frame->Bans1).center());
    QTRY_COMPARE(frame->statusBar()->currentMessage(),
                 QStringLiteral("Addresses banned after failed logins"));
    security->hide();
  }
};

QTEST_MAIN(TestBansWindow)
#include "tst_banswindow.moc"
