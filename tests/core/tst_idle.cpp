// The idle time-out, the operator's closing of a connection window, and what every way
// of releasing a slot closes. Most tests call the one-minute tick directly; one lets the
// frame's own timer fire.
#include <sys/stat.h>

#include <QFile>
#include <QLabel>
#include <QtTest>
#include <memory>

#include "core/listener.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/sockets.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "ui/conn.h"
#include "ui/logview.h"
#include "ui/main.h"
#include "ui/mainlog.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::ServerFixture;
using testing::WindowGone;
using testing::WindowOf;

namespace {

// The file a descriptor stands for, to tell it from another that takes its number later.
struct OpenFile {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const OpenFile&) const = default;
};
OpenFile FileOf(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return {};
  return {status.st_dev, status.st_ino};
}

}  // namespace

class TestIdle : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;
  std::unique_ptr<FtpClient> client;

  QString TimeOut() const { return WindowOf(Connections[1])->labTimeOut->text(); }

  // Runs the loop until an object whose deletion was asked for now is gone: the
  // deletions asked for before it have then had their turn.
  static bool AfterDeferredDeletes() {
    QPointer<QObject> marker = new QObject;
    marker->deleteLater();
    return PumpUntil([&] { return marker.isNull(); });
  }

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

  // The frame's Timer1 ticks once a minute, from start-up on, and its tick is the time-out
  // of Timer1Timer: made short once, it drops the client by itself.
  void theFramesTimerTicksEveryMinute() {
    QTimer* tick = server->frame->Timer1;
    QVERIFY(tick->isActive());
    QCOMPARE(tick->interval(), 60000);
    QVERIFY(!tick->isSingleShot());
    // The service's timer is made by the same routine.
    QObject owner;
    QTimer* service = StartIdleTimer(&owner);
    QVERIFY(service->isActive());
    QCOMPARE(service->interval(), 60000);

    Connections[1].IdleMinutes = 1;
    tick->setInterval(20);
    QCOMPARE(client->ReadReply(), std::string("421 Connection timed out"));
    QVERIFY(client->Control().WaitClosed());
    QCOMPARE(Server.UserCount, 0);
    QVERIFY(frmMainLog->Memo1->Text().contains("Timed out connection for : "));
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
    QTRY_VERIFY(WindowGone(window));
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
      QTRY_VERIFY(WindowGone(window));
    } else {
      // The client's next command is answered, so the events after the close have run.
      QCOMPARE(client->Command("NOOP").substr(0, 3), std::string("503"));
      QVERIFY(AfterDeferredDeletes());
      QVERIFY(!WindowGone(window));
      QVERIFY(window->isVisible());
      QCOMPARE(Server.UserCount, 1);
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
      QVERIFY(AfterDeferredDeletes());
      QVERIFY(!WindowGone(window));
    };
    window->close();
    QCOMPARE(server->questions.size(), size_t(1));
    QCOMPARE(Server.UserCount, 0);  // released once, not twice
    QTRY_VERIFY(WindowGone(window));
    QCOMPARE(Server.SocketCount, 1);
  }

  void aLongTransferIsKeptAliveByItsDataEvents() {
    Server.IdleTimeout = 2;
    QFile big(server->Drive("big.bin"));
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

  // Each of the five releases closes the passive listener and the accepted data
  // connection of the slot, so that its next occupant starts without them.
  void everyReleaseClosesBothDataSockets_data() {
    QTest::addColumn<QString>("path");
    for (const char* path : {"client closed", "QUIT", "timed out", "window closed", "off line"})
      QTest::newRow(path) << QString::fromLatin1(path);
  }
  void everyReleaseClosesBothDataSockets() {
    QFETCH(QString, path);
    QVERIFY(client->Login("anonymous", "x"));
    testing::RawSocket data = client->OpenPassive();
    QVERIFY(data.IsOpen());
    QTRY_VERIFY(Connections[1].Data.AcceptedDataSocket() != 0);
    const SOCKET listener = Connections[1].Data.ServerDataSocket();
    const SOCKET accepted = Connections[1].Data.AcceptedDataSocket();
    QVERIFY(listener != 0);
    const OpenFile listenerFile = FileOf(listener), acceptedFile = FileOf(accepted);
    QVERIFY(listenerFile != OpenFile{} && acceptedFile != OpenFile{});
    QCOMPARE(Server.SocketCount, 4);
    QCOMPARE(server->SocketsShown(), std::string("004"));

    if (path == "client closed") {
      client->Control().Close();
    } else if (path == "QUIT") {
      QCOMPARE(client->Command("QUIT").substr(0, 3), std::string("221"));
    } else if (path == "timed out") {
      Connections[1].IdleMinutes = 1;
      Timer1Timer();
    } else if (path == "window closed") {
      server->answer = true;
      WindowOf(Connections[1])->close();
    } else {
      spdDisableClick(false);
    }
    QTRY_COMPARE(Server.UserCount, 0);
    // Both descriptors are closed: their numbers stand for nothing now, or for a file
    // that something else opened since.
    QVERIFY(FileOf(listener) != listenerFile);
    QVERIFY(FileOf(accepted) != acceptedFile);
    QVERIFY(data.WaitClosed());
    QCOMPARE(Connections[1].Data.ServerDataSocket(), 0);
    QCOMPARE(Connections[1].Data.AcceptedDataSocket(), 0);
    QCOMPARE(Server.SocketCount, path == "off line" ? 0 : 1);
    QCOMPARE(server->SocketsShown(), std::string(path == "off line" ? "000" : "001"));

    if (path == "off line") spdEnableClick();
    FtpClient next;
    QVERIFY(next.Connect(ListeningPort()));
    QVERIFY(next.ReadReply().rfind("220", 0) == 0);
    QTRY_COMPARE(Server.UserCount, 1);
    QCOMPARE(Connections[1].Data.ServerDataSocket(), 0);
    QCOMPARE(Connections[1].Data.AcceptedDataSocket(), 0);
    QCOMPARE(Server.SocketCount, 2);
  }

  void aWindowClosedByTheServerNeverAsks() {
    client->Command("QUIT");
    QTRY_COMPARE(Server.UserCount, 0);
    QVERIFY(server->questions.empty());
  }
};

QTEST_MAIN(TestIdle)
#include "tst_idle.moc"
