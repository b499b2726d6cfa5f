// Going on and off line, taking and releasing slots, refusing clients, and the
// failure reports of the listener, over real loopback connections.
#include <sys/resource.h>
#include <unistd.h>

#include <QLabel>
#include <QToolButton>
#include <QtTest>
#include <memory>

#include "core/listener.h"
#include "core/log.h"
#include "core/state.h"
#include "ftp/controlchannel.h"
#include "platform/sockets.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/socketmessages.h"
#include "support/storedsettings.h"
#include "ui/conn.h"
#include "ui/logview.h"
#include "ui/main.h"
#include "ui/mainlog.h"

using testing::EventCounter;
using testing::FtpClient;
using testing::HoldBack;
using testing::LowestFreeDescriptor;
using testing::PumpUntil;
using testing::ServerFixture;
using testing::ServerLogText;
using testing::WindowGone;
using testing::WindowOf;

namespace {

// Connects a client to the port that the server on line listens on, and reads the
// greeting.
std::unique_ptr<FtpClient> Connect(const ServerFixture&, std::string* greeting = nullptr) {
  auto client = std::make_unique<FtpClient>();
  if (!client->Connect(ListeningPort())) return nullptr;
  const std::string reply = client->ReadReply();
  if (greeting) *greeting = reply;
  return client;
}

int SlotsInUse() {
  int count = 0;
  for (int slot = 1; slot <= MaxSlots; ++slot)
    if (Connections[slot].ControlSocket != 0) ++count;
  return count;
}

}  // namespace

class TestListener : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;

 private slots:
  void init() {
    server = std::make_unique<ServerFixture>();
    QVERIFY(server->Start());
  }
  void cleanup() { server.reset(); }

  void startUpLogsEachStep() {
    const std::string log = ServerLogText();
    const char* steps[] = {"Tollerwyn FTP Server V2.0 started : ",
                           "Initialised Sockets Interface :",
                           "FTP service port located as #",
                           "Server control socket number is #",
                           "Bind of server control socket successful",
                           "Listening for incoming connections",
                           "Started asynchronous operations"};
    size_t at = 0;
    for (const char* step : steps) {
      const size_t found = log.find(step, at);
      QVERIFY2(found != std::string::npos, step);
      at = found;
    }
    // The port bound is the one the services lookup gave, or the one the system chose
    // when any free port was asked for.
    const std::string port = std::to_string(ListeningPort());
    QVERIFY(log.find("FTP service port located as #" + port) != std::string::npos ||
            log.find("FTP service port chosen as #" + port) != std::string::npos);
    QCOMPARE(Server.SocketCount, 1);
    QVERIFY(server->frame->spdEnable->isChecked());
  }

  void welcomeIsSentAsMultiLineReply_data() {
    QTest::addColumn<QString>("welcome");
    QTest::addColumn<QString>("expected");
    QTest::newRow("two lines") << "Hello\r\nWorld"
                               << "220-Hello\n220 World";
    QTest::newRow("empty") << ""
                           << "220 ";
    QTest::newRow("blank line inside") << "A\r\n\r\nB"
                                       << "220-A\n220-\n220 B";
    QTest::newRow("ends with a line break") << "A\r\n"
                                            << "220-A\n220 ";
  }
  void welcomeIsSentAsMultiLineReply() {
    QFETCH(QString, welcome);
    QFETCH(QString, expected);
    Server.WelcomeMessage = welcome.toStdString();
    std::string greeting;
    auto client = Connect(*server, &greeting);
    QVERIFY(client);
    QCOMPARE(QString::fromStdString(greeting), expected);
    // The window shows the counts: the greeting's bytes out, nothing in.
    QTRY_COMPARE(Server.UserCount, 1);
    TfrmConnection* window = WindowOf(Connections[1]);
    QVERIFY(window);
    QCOMPARE(window->Caption(), std::string("Awaiting Logon"));
    QCOMPARE(window->labBytesOut->text().toLongLong(),
             static_cast<qint64>(expected.size() + expected.count('\n') + 2));
    QCOMPARE(window->labBytesIn->text(), QStringLiteral("0"));
    QCOMPARE(window->labFromAddr->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(window->labToAddr->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(window->labTimeOut->text(), QStringLiteral("5 mins"));
  }

  void slotsAreTakenLowestFirstAndReleasedOnClose() {
    Server.MaxUsers = 10;
    auto a = Connect(*server), b = Connect(*server), c = Connect(*server);
    QVERIFY(a && b && c);
    QTRY_COMPARE(Server.UserCount, 3);
    QCOMPARE(Server.SocketCount, 4);
    QCOMPARE(server->SocketsShown(), std::string("004"));
    QVERIFY(Connections[1].ControlSocket && Connections[2].ControlSocket &&
            Connections[3].ControlSocket);
    QPointer<TfrmConnection> window = WindowOf(Connections[2]);
    b.reset();  // the client in slot 2 closes
    QTRY_COMPARE(Server.UserCount, 2);
    QCOMPARE(Connections[2].ControlSocket, 0);
    QCOMPARE(Connections[2].ConnWindow, nullptr);
    QCOMPARE(Server.SocketCount, 3);
    QCOMPARE(server->SocketsShown(), std::string("003"));
    QCOMPARE(server->UsersShown(), std::string("002"));
    QTRY_VERIFY(WindowGone(window));  // once the event has been handled
    Connections[2].BytesOut = 99;     // left by the previous occupant
    auto d = Connect(*server);
    QTRY_COMPARE(Server.UserCount, 3);
    QVERIFY(Connections[2].ControlSocket != 0);
    QCOMPARE(Connections[2].State, LoginState::Connected);
    QVERIFY(Connections[2].BytesOut < 99);
    QVERIFY(Connections[2].LastCommand.empty());
    QCOMPARE(FieldText(Connections[2].User.UserId), std::string());
    // Once every client has gone, the counters show the listener alone and no user.
    a.reset();
    c.reset();
    d.reset();
    QTRY_COMPARE(Server.UserCount, 0);
    QCOMPARE(server->SocketsShown(), std::string("001"));
    QCOMPARE(server->UsersShown(), std::string("000"));
  }

  void clientsBeyondMaximumAreRefused() {
    Server.MaxUsers = 2;
    auto a = Connect(*server), b = Connect(*server);
    QTRY_COMPARE(Server.UserCount, 2);
    const int sockets = Server.SocketCount;
    std::string refusal;
    auto c = Connect(*server, &refusal);
    QCOMPARE(refusal, std::string("421 Maximum users logged on - closing connection"));
    QVERIFY(c->Control().WaitClosed());
    QCOMPARE(Server.UserCount, 2);
    QCOMPARE(Server.SocketCount, sockets);
    QCOMPARE(SlotsInUse(), 2);
    a->Command("QUIT");
    QTRY_COMPARE(Server.UserCount, 1);
    std::string greeting;
    auto d = Connect(*server, &greeting);
    QVERIFY(greeting.rfind("220", 0) == 0);
    QTRY_COMPARE(Server.UserCount, 2);
  }

  void maximumOfZeroRefusesEveryone() {
    Server.MaxUsers = 0;
    const int sockets = Server.SocketCount;
    std::string refusal;
    auto c = Connect(*server, &refusal);
    QCOMPARE(refusal, std::string("421 Maximum users logged on - closing connection"));
    QVERIFY(c->Control().WaitClosed());
    QCOMPARE(Server.UserCount, 0);
    QCOMPARE(Server.SocketCount, sockets);
  }

  void loweringTheMaximumDropsNobody() {
    Server.MaxUsers = 3;
    auto a = Connect(*server), b = Connect(*server);
    QTRY_COMPARE(Server.UserCount, 2);
    Server.MaxUsers = 1;
    std::string refusal;
    auto c = Connect(*server, &refusal);
    QCOMPARE(refusal, std::string("421 Maximum users logged on - closing connection"));
    QCOMPARE(a->Command("NOOP").substr(0, 3), std::string("503"));
    QCOMPARE(Server.UserCount, 2);
  }

  // The whole table is taken, also after an accept that failed for want of a
  // descriptor: that failure keeps no slot and counts no user.
  void aFullTableTurnsTheNextClientAway_data() {
    QTest::addColumn<bool>("failedAccept");
    QTest::newRow("fresh") << false;
    QTest::newRow("after a failed accept") << true;
  }
  void aFullTableTurnsTheNextClientAway() {
    QFETCH(bool, failedAccept);
    Server.MaxUsers = 1000;
    std::vector<std::unique_ptr<FtpClient>> clients;
    if (failedAccept) {
      HoldBack hold(Server.ListenSocket, platform::FD_ACCEPT);
      clients.push_back(std::make_unique<FtpClient>());
      QVERIFY(clients.back()->Connect(ListeningPort()));
      QTRY_VERIFY(hold.held);
      hold.Stop();
      rlimit saved{};
      QCOMPARE(::getrlimit(RLIMIT_NOFILE, &saved), 0);
      rlimit tight = saved;
      tight.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
      QCOMPARE(::setrlimit(RLIMIT_NOFILE, &tight), 0);
      QCoreApplication::sendEvent(server->frame, hold.held.get());
      QCOMPARE(::setrlimit(RLIMIT_NOFILE, &saved), 0);
      QVERIFY(ServerLogText().find("Error accepting incoming control connection\n(Winsock Error "
                                   "10024 : Too many open files)") != std::string::npos);
      // One accept event, one failed accept, one report.
      QCOMPARE(QString::fromStdString(ServerLogText()).count("Error accepting"), 1);
      QCOMPARE(SlotsInUse(), 0);
      QCOMPARE(Server.UserCount, 0);
      QCOMPARE(server->UsersShown(), std::string("000"));
      QCOMPARE(server->SocketsShown(), std::string("001"));
      // The client waits in the listen queue and is taken once a descriptor can be had.
      QVERIFY(clients.back()->ReadReply().rfind("220", 0) == 0);
      QVERIFY(Connections[1].ControlSocket != 0);
    }
    while (clients.size() < size_t(MaxSlots)) {
      clients.push_back(Connect(*server));
      QVERIFY(clients.back());
    }
    QTRY_COMPARE(Server.UserCount, MaxSlots);
    QCOMPARE(server->UsersShown(), std::string("256"));
    std::string refusal;
    auto extra = Connect(*server, &refusal);
    QCOMPARE(refusal, std::string("421 Maximum users logged on - closing connection"));
    QVERIFY(extra->Control().WaitClosed());
    // The listener still hears of clients: one leaves, the next one is served.
    clients.front().reset();
    QTRY_COMPARE(Server.UserCount, MaxSlots - 1);
    std::string greeting;
    auto next = Connect(*server, &greeting);
    QVERIFY(greeting.rfind("220", 0) == 0);
    QTRY_COMPARE(Server.UserCount, MaxSlots);
  }

  // A flood of clients while no descriptor can be had: the failed accept pauses the
  // listener, so that it neither takes the next accept event at once (spinning) nor
  // reports at every turn of the loop; once descriptors are free, every client that
  // waited is served.
  void acceptsWithoutADescriptorPauseTheListener() {
    Server.MaxUsers = 100;
    constexpr int Clients = 5;
    std::vector<std::unique_ptr<FtpClient>> clients;
    EventCounter accepts(Server.ListenSocket, platform::FD_ACCEPT);
    {
      HoldBack hold(Server.ListenSocket, platform::FD_ACCEPT);
      for (int i = 0; i < Clients; ++i) {
        clients.push_back(std::make_unique<FtpClient>());
        QVERIFY(clients.back()->Connect(ListeningPort()));
      }
      QTRY_VERIFY(hold.held);
      hold.Stop();
      // Many turns of the loop at the limit: each would take an accept event, were the
      // listener not paused.
      QVERIFY(testing::DeliverWithoutDescriptors(server->frame, hold.held.get(), 2000));
    }
    // The held event, and one more for each retry that came while the loop ran.
    QVERIFY2(accepts.count < 40, qPrintable(QString::number(accepts.count)));
    const QString log = QString::fromStdString(ServerLogText());
    QCOMPARE(log.count("Error accepting incoming control connection"), 1);
    QCOMPARE(log.count("New connections wait until descriptors are free"), 1);
    QCOMPARE(SlotsInUse(), 0);
    for (auto& client : clients) QVERIFY(client->ReadReply().rfind("220", 0) == 0);
    QTRY_COMPARE(Server.UserCount, Clients);
    QVERIFY(ServerLogText().find("Accepting connections again (") != std::string::npos);
  }

  // Connections from one address beyond "Maximum Per Address" are refused before they
  // get a window, logged in or not; each address, IPv4 or IPv6, has its own count.
  void clientsBeyondTheLimitOfTheirAddressAreRefused() {
    server.reset();
    server = std::make_unique<ServerFixture>();
    testing::WriteDefaultSettingsTo(server->registryFile);
    testing::SetStoredSetting(server->registryFile, "Listen IPv6", 1);
    testing::SetStoredSetting(server->registryFile, "Maximum Per Address", 2);
    QVERIFY(server->Start());
    QVERIFY(Server.ListenSocket6 > 0);
    Server.MaxUsers = 10;
    auto a = Connect(*server), b = Connect(*server);
    QVERIFY(a->Login("anonymous", "x"));  // one logged in, one not: both count
    QTRY_COMPARE(Server.UserCount, 2);
    const int sockets = Server.SocketCount;
    std::string refusal;
    auto c = Connect(*server, &refusal);
    QCOMPARE(refusal, std::string("421 Too many connections from your address"));
    QVERIFY(c->Control().WaitClosed());
    QCOMPARE(Server.UserCount, 2);
    QCOMPARE(Server.SocketCount, sockets);
    QCOMPARE(SlotsInUse(), 2);
    QCOMPARE(server->UsersShown(), std::string("002"));
    QVERIFY(ServerLogText().find("Too many connections from 127.0.0.1 - closing connection") !=
            std::string::npos);
    // Another address has a count of its own.
    FtpClient v6a, v6b, v6c;
    QVERIFY(v6a.Connect(server->port, 5000, "::1") && v6b.Connect(server->port, 5000, "::1") &&
            v6c.Connect(server->port, 5000, "::1"));
    QVERIFY(v6a.ReadReply().rfind("220", 0) == 0);
    QVERIFY(v6b.ReadReply().rfind("220", 0) == 0);
    QCOMPARE(v6c.ReadReply(), std::string("421 Too many connections from your address"));
    QVERIFY(ServerLogText().find("Too many connections from ::1 - closing connection") !=
            std::string::npos);
    // One leaves: its address may connect again.
    a->Command("QUIT");
    QTRY_COMPARE(Server.UserCount, 3);
    std::string greeting;
    auto d = Connect(*server, &greeting);
    QVERIFY(greeting.rfind("220", 0) == 0);
    QTRY_COMPARE(Server.UserCount, 4);
  }

  void goingOffLineWithoutClientsAsksNothing() {
    const int sockets = Server.SocketCount;
    server->frame->spdDisable->click();
    QVERIFY(!Server.ServerActive);
    QVERIFY(server->questions.empty());
    QCOMPARE(Server.SocketCount, sockets - 1);
    const std::string log = ServerLogText();
    QVERIFY(log.find("FTP Service closed successfully") != std::string::npos);
    QVERIFY(log.find("Sockets interface deactivated") != std::string::npos);
    QVERIFY(server->frame->spdDisable->isChecked());
    // Clicking Disable again changes nothing; Enable puts it back on line.
    server->frame->spdDisable->click();
    QVERIFY(!Server.ServerActive);
    server->frame->spdEnable->click();
    QVERIFY(Server.ServerActive);
    std::string greeting;
    auto client = Connect(*server, &greeting);
    QVERIFY(greeting.rfind("220", 0) == 0);
  }

  void goingOffLineWithClients_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes") << true;
    QTest::newRow("No") << false;
  }
  void goingOffLineWithClients() {
    QFETCH(bool, yes);
    auto a = Connect(*server), b = Connect(*server);
    QTRY_COMPARE(Server.UserCount, 2);
    QPointer<TfrmConnection> first = WindowOf(Connections[1]);
    server->answer = yes;
    server->frame->spdDisable->click();
    QCOMPARE(server->questions.size(), size_t(1));
    QCOMPARE(server->questions[0],
             std::string("Taking the server off-line will disconnect 2 user(s)\r\n\r\n"
                         "Do you wish to continue?"));
    if (yes) {
      QVERIFY(!Server.ServerActive);
      for (auto* client : {a.get(), b.get()}) {
        QCOMPARE(client->ReadReply(),
                 std::string("421 Connection dropped - server going off-line"));
        QVERIFY(client->Control().WaitClosed());
      }
      QCOMPARE(Server.UserCount, 0);
      QCOMPARE(Server.SocketCount, 0);
      QTRY_VERIFY(WindowGone(first));
      QCOMPARE(server->UsersShown(), std::string("000"));
    } else {
      QVERIFY(Server.ServerActive);
      QVERIFY(server->frame->spdEnable->isChecked());
      QCOMPARE(Server.UserCount, 2);
      QVERIFY(!WindowGone(first));
      QCOMPARE(a->Command("NOOP").substr(0, 3), std::string("503"));
    }
  }

  void closingTheFrameGoesOffLineFirst() {
    auto a = Connect(*server);
    QTRY_COMPARE(Server.UserCount, 1);
    server->answer = false;
    QVERIFY(!server->frame->close());
    QVERIFY(server->frame->isVisible());
    QVERIFY(Server.ServerActive);
    QVERIFY(server->frame->spdEnable->isChecked());
    server->answer = true;
    QVERIFY(FormCloseQuery());
    QVERIFY(!Server.ServerActive);
  }

  void clientThatLeavesAtOnceIsReleased() {
    auto a = std::make_unique<FtpClient>();
    QVERIFY(a->Connect(server->port));
    a.reset();
    QTRY_VERIFY(ServerLogText().find("FD_CLOSE") != std::string::npos);
    QTRY_COMPARE(Server.UserCount, 0);
    QCOMPARE(SlotsInUse(), 0);
    QCOMPARE(Server.SocketCount, 1);
  }

  // A close event posted while the client's socket lived waits in the queue while the
  // slot is released another way and a new client gets the same descriptor number; when
  // it is delivered at last it finds no slot, and the new client stays.
  void aLateMessageOfAReusedDescriptorFindsNoSlot() {
    auto a = Connect(*server);
    QTRY_COMPARE(Server.UserCount, 1);
    const SOCKET s = Connections[1].ControlSocket;
    HoldBack hold(s, platform::FD_CLOSE);
    a->Control().Close();
    QTRY_VERIFY(hold.held);
    QVERIFY(hold.held->IsLive());  // posted for the socket that is still open
    QCOMPARE(Server.UserCount, 1);
    server->answer = true;
    WindowOf(Connections[1])->close();  // the operator releases the slot meanwhile
    QCOMPARE(Server.UserCount, 0);
    hold.Stop();

    auto b = Connect(*server);
    QVERIFY(b);
    QTRY_COMPARE(Server.UserCount, 1);
    QCOMPARE(Connections[1].ControlSocket, s);  // the number belongs to the new client
    QCoreApplication::postEvent(server->frame, hold.held.release());
    // The reply to a command sent after the late message has been posted comes only
    // once that message has been handled.
    QCOMPARE(b->Command("NOOP").substr(0, 3), std::string("503"));
    QCOMPARE(Server.UserCount, 1);
    QCOMPARE(Connections[1].ControlSocket, s);
    QCOMPARE(b->Command("USER anonymous").substr(0, 3), std::string("331"));
  }

  // Clients that connect together wait in the listen queue. One accept event takes each
  // of them as its own event would (its log line, its slot or refusal, its reply), up to
  // 16, and the events after it take the rest; none finds the queue empty.
  void aBurstOfClientsIsTakenSixteenPerAcceptEvent() {
    Server.MaxUsers = 30;
    Server.LogOptions |= LogControlMessages;
    HoldBack hold(Server.ListenSocket, platform::FD_ACCEPT);
    std::vector<testing::RawSocket> clients(40);
    for (auto& client : clients) QVERIFY(client.Connect("127.0.0.1", ListeningPort()));
    QTRY_VERIFY(hold.held);
    hold.Stop();
    QCoreApplication::sendEvent(server->frame, hold.held.get());
    QCOMPARE(Server.UserCount, 16);
    QTRY_COMPARE(Server.UserCount, 30);
    int welcomed = 0, refused = 0;
    for (auto& client : clients) {
      const std::string line = client.ReadLine();
      welcomed += line.rfind("220", 0) == 0;
      refused += line == "421 Maximum users logged on - closing connection";
    }
    QCOMPARE(welcomed, 30);
    QCOMPARE(refused, 10);
    const std::string log = ServerLogText();
    int announced = 0;
    for (size_t at = log.find("New Connection - "); at != std::string::npos;
         at = log.find("New Connection - ", at + 1))
      ++announced;
    QCOMPARE(announced, 40);
    QCOMPARE(log.find("Error accepting"), std::string::npos);
  }

  // The services database without an ftp entry: the server cannot go on line.
  void aServicesDatabaseWithoutFtpLeavesTheServerOffLine() {
    server->frame->spdDisable->click();
    QTemporaryDir dir;
    QFile services(dir.filePath(QStringLiteral("services")));
    QVERIFY(services.open(QIODevice::WriteOnly));
    services.write("# no ftp here\nftp-data\t20/tcp\nssh\t\t22/tcp\nftp\t\t21/udp\n");
    services.close();
    platform::SetServicePortOverride(0);
    platform::SetServicesFile(services.fileName().toStdString());
    const auto restore = qScopeGuard([] { platform::SetServicesFile({}); });
    server->errors.clear();
    server->frame->spdEnable->click();
    QVERIFY(!Server.ServerActive);
    QCOMPARE(server->errors.size(), size_t(1));
    QCOMPARE(server->errors[0],
             std::string("Error locating FTP service port\r\n(Winsock Error 11004 : No Data)"));
    QVERIFY(ServerLogText().find("Error locating FTP service port") != std::string::npos);
    QVERIFY(server->frame->spdDisable->isChecked());
    QCOMPARE(Server.ListenSocket, 0);
    QCOMPARE(Server.SocketCount, 0);

    // With an entry, under one of its aliases, the port it names is the one bound.
    testing::RawListener holder;
    QVERIFY(services.open(QIODevice::Append));
    services.write(QByteArray("file-transfer\t") + QByteArray::number(holder.Port()) +
                   "/tcp\tftp fsp # an alias\n");
    services.close();
    server->errors.clear();
    server->frame->spdEnable->click();
    QVERIFY(!Server.ServerActive);
    QVERIFY(ServerLogText().find("FTP service port located as #" + std::to_string(holder.Port())) !=
            std::string::npos);
    QCOMPARE(server->errors.size(), size_t(1));
    QVERIFY(server->errors[0].rfind("Error binding server control socket", 0) == 0);
  }

  // Port 0 asks for any free port: the one bound is logged and kept.
  void anyFreePortIsLoggedAndKept() {
    server->frame->spdDisable->click();
    platform::SetServicePortOverride(platform::AnyFreePort);
    server->frame->spdEnable->click();
    QVERIFY(Server.ServerActive);
    const int port = ListeningPort();
    QVERIFY(port > 0);
    QVERIFY(ServerLogText().find("FTP service port located as #0") != std::string::npos);
    QVERIFY(ServerLogText().find("FTP service port chosen as #" + std::to_string(port)) !=
            std::string::npos);
    std::string greeting;
    FtpClient client;
    QVERIFY(client.Connect(port));
    QVERIFY(client.ReadReply().rfind("220", 0) == 0);
  }

  void aPortInUseIsReportedAndLeavesTheServerOffLine() {
    server->frame->spdDisable->click();
    testing::RawListener holder;  // someone else holds the port
    platform::SetServicePortOverride(holder.Port());
    server->errors.clear();
    server->frame->spdEnable->click();
    QVERIFY(!Server.ServerActive);
    QCOMPARE(server->errors.size(), size_t(1));
    QCOMPARE(server->errors[0], std::string("Error binding server control socket\r\n(Winsock "
                                            "Error 10048 : Address already in use)"));
    QVERIFY(ServerLogText().find("Address already in use") != std::string::npos);
    QVERIFY(server->frame->spdDisable->isChecked());
    QCOMPARE(Server.ListenSocket, 0);
    QCOMPARE(Server.SocketCount, 0);
  }
};

class TestControlChannel : public QObject {
  Q_OBJECT

 private slots:
  void errorTexts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("10035") << 10035 << "Operation would block";
    QTest::newRow("10048") << 10048 << "Address already in use";
    QTest::newRow("10054") << 10054 << "Connection reset by peer";
    QTest::newRow("10061") << 10061 << "Connection refused";
    QTest::newRow("11004") << 11004 << "No Data";
    QTest::newRow("missing") << 10000 << "Unknown Error!";
  }
  void errorTexts() {
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(SocketErrorText(code)), text);
  }

  void eventNames() {
    QCOMPARE(SocketEventName(1), std::string("FD_READ"));
    QCOMPARE(SocketEventName(2), std::string("FD_WRITE"));
    QCOMPARE(SocketEventName(8), std::string("FD_ACCEPT"));
    QCOMPARE(SocketEventName(16), std::string("FD_CONNECT"));
    QCOMPARE(SocketEventName(32), std::string("FD_CLOSE"));
  }

  void reportsByKind() {
    ServerFixture server;
    QVERIFY(server.Start());
    Server.CurrentSlot = 0;
    ReportError(OtherFailure, "Error reading input file ");
    platform::WSASetLastError(10054);
    ReportError(SocketFailure, "Error sending directory data");
    const std::string log = ServerLogText();
    QVERIFY(log.find("] Error reading input file \n") != std::string::npos);
    QVERIFY(log.find("Error sending directory data\n(Winsock Error 10054 : Connection reset by "
                     "peer)") != std::string::npos);
    QVERIFY(server.errors.empty());
    platform::WSASetLastError(10013);
    ReportError(OperatorSocketFailure, "Error creating server control socket");
    QCOMPARE(server.errors.size(), size_t(1));
    QCOMPARE(server.errors[0], std::string("Error creating server control socket\r\n(Winsock "
                                           "Error 10013 : Permission denied)"));
  }

  void releasingNothingChangesNothing() {
    Server.SocketCount = 3;
    SOCKET none = 0;
    QCOMPARE(ReleaseSocket(none), 0);
    QCOMPARE(Server.SocketCount, 3);
    ResetServerState();
  }

  void aReplyLongerThanTheBufferIsSentWhole() {
    ServerFixture server;
    QVERIFY(server.Start());
    Server.WelcomeMessage = std::string(100000, 'w');
    FtpClient client;
    QVERIFY(client.Connect(server.port));
    const std::string greeting = client.ReadReply(10000);
    QCOMPARE(greeting.size(), size_t(100004));
    QCOMPARE(greeting.substr(0, 5), std::string("220 w"));
    QTRY_COMPARE(Connections[1].BytesOut, int64_t(100006));
  }
};

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  int status = 0;
  {
    TestListener listener;
    status |= QTest::qExec(&listener, argc, argv);
  }
  {
    TestControlChannel channel;
    status |= QTest::qExec(&channel, argc, argv);
  }
  return status;
}

#include "tst_listener.moc"
