// The idle time-out and the operator's closing of a connection window. The tests call
// the one-minute tick directly.
#include <QFile>
#include <QLabel>
#include <QtTest>
#include <memory>

#include "core/listener.h"
#include "core/log.h"
#include "core/state.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "ui/conn.h"
#include "ui/logview.h"
#include "ui/main.h"
#include "ui/mainlog.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::ServerFixture;
using testing::WindowOf;

class TestIdle : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;
  std::unique_ptr<FtpClient> client;

  QString TimeOut() const { return WindowOf(Connections[1])->labTimeOut->text(); }

 private slots:
  void init() {
    server = std::make_unique<ServerFixture>();
    QVERIFY(server->Start());
    Server.MaxUsers = 10;
    client = std::make_unique<FtpClient>();
    QVERIFY(client->Connect(server->port));
    client->ReadReply();
    QTRY_COMPARE(Server.UserCount, 1);
  }
  void cleanup() {
    client.reset();
    server.reset();
  }

  void theFifthTickOfFiveMinutesDropsTheClient() {
    QVERIFY(client->Login("anonymous", "x"));
    QCOMPARE(TimeOut(), QStringLiteral("5 mins"));
    QPointer<TfrmConnection> window = WindowOf(Connections[1]);
    for (int left = 4; left >= 1; --left) {
      Timer1Timer();
      QCOMPARE(TimeOut(), QStringLiteral("%1 mins").arg(left));
    }
    Timer1Timer();
    QCOMPARE(client->ReadReply(), std::string("421 Connection timed out"));
    QVERIFY(client->Control().WaitClosed());
    QCOMPARE(Server.UserCount, 0);
    QCOMPARE(Connections[1].ControlSocket, 0);
    QVERIFY(frmMainLog->Memo1->Text().contains("Timed out connection for : anonymous"));
    QTRY_VERIFY(window.isNull());
    QVERIFY(server->questions.empty());
  }

  void aCommandRestoresTheFullCount() {
    Timer1Timer();
    Timer1Timer();
    QCOMPARE(TimeOut(), QStringLiteral("3 mins"));
    client->Command("NOOP");
    QCOMPARE(TimeOut(), QStringLiteral("5 mins"));
    QCOMPARE(Connections[1].IdleMinutes, 5);
  }

  void aClientWithoutUserTimesOutWithAnEmptyName() {
    Server.IdleTimeout = 1;
    Connections[1].IdleMinutes = 1;
    Timer1Timer();
    QCOMPARE(client->ReadReply(), std::string("421 Connection timed out"));
    const QString log = frmMainLog->Memo1->Text();
    QVERIFY(log.contains("Timed out connection for : \n") ||
            log.endsWith("Timed out connection for : "));
  }

  void anIdleTimeoutOfZeroNeverTimesOut() {
    Server.IdleTimeout = 0;
    client->Command("NOOP");
    QCOMPARE(TimeOut(), QStringLiteral("0 mins"));
    for (int i = 1; i <= 3; ++i) Timer1Timer();
    QCOMPARE(TimeOut(), QStringLiteral("-3 mins"));
    QCOMPARE(Server.UserCount, 1);
    // With the text at "0 mins" the window still belongs to a live connection: closing
    // it asks the operator.
    client->Command("NOOP");
    server->answer = false;
    WindowOf(Connections[1])->close();
    QCOMPARE(server->questions.size(), size_t(1));
    QCOMPARE(Server.UserCount, 1);
  }

  void closingTheWindow_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes") << true;
    QTest::newRow("No") << false;
  }
  void closingTheWindow() {
    QFETCH(bool, yes);
    server->answer = yes;
    QPointer<TfrmConnection> window = WindowOf(Connections[1]);
    window->close();
    QCOMPARE(server->questions.size(), size_t(1));
    QCOMPARE(server->questions[0],
             std::string("Closing this form will disconnect this user from the server!\r\n\r\n"
                         "Do you wish to continue?"));
    if (yes) {
      QCOMPARE(client->ReadReply(), std::string("421 Connection timed out"));
      QVERIFY(client->Control().WaitClosed());
      QCOMPARE(Server.UserCount, 0);
      QCOMPARE(server->UsersShown(), std::string("000"));
      QTRY_VERIFY(window.isNull());
    } else {
      testing::Pump(20);
      QVERIFY(!window.isNull());
      QVERIFY(window->isVisible());
      QCOMPARE(Server.UserCount, 1);
      QCOMPARE(client->Command("NOOP").substr(0, 3), std::string("503"));
    }
  }

  void theClientLeavesWhileTheQuestionIsOpen_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("yes");
    QTest::newRow("closes, Yes") << "close" << true;
    QTest::newRow("closes, No") << "close" << false;
    QTest::newRow("times out, Yes") << "timeout" << true;
  }
  void theClientLeavesWhileTheQuestionIsOpen() {
    QFETCH(QString, how);
    QFETCH(bool, yes);
    server->answer = yes;
    QPointer<TfrmConnection> window = WindowOf(Connections[1]);
    server->whileAsking = [&] {
      if (how == "close") {
        client->Control().Close();
        PumpUntil([] { return Server.UserCount == 0; });
      } else {
        Connections[1].IdleMinutes = 1;
        Timer1Timer();
      }
      // The window is not destroyed while its own question is open.
      testing::Pump(10);
      QVERIFY(!window.isNull());
    };
    window->close();
    QCOMPARE(server->questions.size(), size_t(1));
    QCOMPARE(Server.UserCount, 0);  // released once, not twice
    QTRY_VERIFY(window.isNull());
    QCOMPARE(Server.SocketCount, 1);
  }

  void aLongTransferIsKeptAliveByItsDataEvents() {
    Server.IdleTimeout = 2;
    QFile big(QString::fromStdString(server->DrivePath("big.bin")));
    QVERIFY(big.open(QIODevice::WriteOnly));
    const QByteArray block(1 << 20, 'k');
    for (int i = 0; i < 16; ++i) big.write(block);
    big.close();
    QVERIFY(client->Login("anonymous", "x"));
    testing::RawSocket data = client->OpenPassive();
    QVERIFY(data.IsOpen());
    client->Control().Send("RETR big.bin\r\n");
    std::string received;
    // Minutes pass while the client reads slowly; each time it reads on, the data
    // events put the count back.
    QVERIFY(data.ReadAtLeast(received, 1 << 20));
    for (int minute = 0; minute < 5; ++minute) {
      Timer1Timer();
      QCOMPARE(Connections[1].IdleMinutes, 1);
      QVERIFY(testing::PumpUntil([&] {
        data.ReadAtLeast(received, 64 << 10);
        return Connections[1].IdleMinutes == 2;
      }));
      QCOMPARE(Server.UserCount, 1);
    }
    QVERIFY(received.size() < size_t(16 << 20));  // the transfer really was still running
    QVERIFY(Connections[1].IdleMinutes > 0);
    std::string rest;
    QVERIFY(data.ReadAll(rest));
    const std::string start = client->ReadReply().substr(0, 3);
    QVERIFY(start == "125" || start == "150");
    QCOMPARE(client->ReadReply(), std::string("226 Transfer complete."));
    QCOMPARE(received.size() + rest.size(), size_t(16 << 20));
  }

  void aWindowClosedByTheServerNeverAsks() {
    client->Command("QUIT");
    QTRY_COMPARE(Server.UserCount, 0);
    QVERIFY(server->questions.empty());
  }
};

QTEST_MAIN(TestIdle)
#include "tst_idle.moc"
