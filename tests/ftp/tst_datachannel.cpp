// The data channel over loopback: the PORT scan and its refusals, PASV, the
// transfer-start replies in passive and active mode, the connections that cannot be
// made, connections from strangers, and ABOR without a transfer.
#include <sys/resource.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <QtTest>
#include <memory>

#include "core/log.h"
#include "core/state.h"
#include "ftp/datachannel.h"
#include "platform/sockets.h"
#include "support/datapeers.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/socketmessages.h"
#include "ui/logview.h"
#include "ui/main.h"
#include "ui/mainlog.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::RawListener;
using testing::RawSocket;
using testing::ServerFixture;
using testing::ServerLogText;
using testing::SlotOf;

namespace {

constexpr char Listed[] = "a.txt\r\nb.txt\r\n";  // NLST of the home directory

bool ChannelIsDown(const Connection& c) {
  return c.Data.ServerDataSocket() == 0 && c.Data.AcceptedDataSocket() == 0 &&
         c.TransferKind == TransferNone && !c.Search.IsOpen() && !c.Data.PasvAccepted() &&
         !c.Data.DataReady();
}

// The lowest descriptor that is free now; no new one can be had below a limit of it.
int LowestFreeDescriptor() {
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

}  // namespace

class TestDataChannel : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;
  std::unique_ptr<FtpClient> client;

  std::unique_ptr<FtpClient> LoggedIn() {
    auto c = std::make_unique<FtpClient>();
    if (!c->Connect(server->port) || c->ReadReply().rfind("220", 0) != 0 || !c->Login("user", "pw"))
      return nullptr;
    return c;
  }
  std::string Say(const std::string& line) { return client->Command(line); }
  std::string Reply() { return client->ReadReply(); }

 private slots:
  void init() {
    server = std::make_unique<ServerFixture>();
    for (const char* name : {"a.txt", "b.txt"}) {
      QFile file(QString::fromStdString(server->DrivePath(name)));
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(name);
    }
    server->AddAccount("user", "pw", NewAccountFlags, "\\");
    QVERIFY(server->Start());
    Server.MaxUsers = 10;
    client = LoggedIn();
    QVERIFY(client);
  }
  void cleanup() {
    platform::SetConnectTimeout(0);
    client.reset();
    server.reset();
  }

  // The scan of the PORT argument, with the client at 10.0.0.5. Before each row the
  // connection holds 9.9.9.9, port 4242 and passive mode.
  void portArgument_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("address");  // empty: nothing changed
    QTest::addColumn<int>("port");

    const QString ok = "200 PORT Command Accepted";
    const QString refused = "500 PORT address not allowed";
    QTest::newRow("six numbers") << "PORT 10,0,0,5,4,1" << ok << "10.0.0.5" << 1025;
    QTest::newRow("seven: six stored") << "PORT 10,0,0,5,4,1,9"
                                       << "500 Error"
                                       << "10.0.0.5" << 1025;
    QTest::newRow("five: nothing") << "PORT 10,0,0,5,4"
                                   << "500 Error"
                                   << "" << 0;
    QTest::newRow("no numbers") << "PORT"
                                << "500 Error"
                                << "" << 0;
    QTest::newRow("blank ends the scan") << "PORT 10,0,0,5, 4,1"
                                         << "500 Error"
                                         << "" << 0;
    QTest::newRow("blank before p2") << "PORT 10,0,0,5,4 ,1"
                                     << "500 Error"
                                     << "" << 0;
    QTest::newRow("parenthesis skipped") << "PORT (10,0,0,5,4,1)" << ok << "10.0.0.5" << 1025;
    QTest::newRow("blanks skipped") << "PORT    10,0,0,5,4,1" << ok << "10.0.0.5" << 1025;
    QTest::newRow("leading zeros are decimal")
        << "PORT 010,00,0,005,4,1" << ok << "10.0.0.5" << 1025;
    QTest::newRow("p2 above 255") << "PORT 10,0,0,5,0,2000" << ok << "10.0.0.5" << 2000;
    QTest::newRow("p1 beyond 32 bits") << "PORT 10,0,0,5,99999999999,1"
                                       << "500 Error"
                                       << "" << 0;
    QTest::newRow("lowest port") << "PORT 10,0,0,5,4,0" << ok << "10.0.0.5" << 1024;
    QTest::newRow("highest port") << "PORT 10,0,0,5,255,255" << ok << "10.0.0.5" << 65535;
    QTest::newRow("privileged port") << "PORT 10,0,0,5,3,255" << refused << "" << 0;
    QTest::newRow("port zero") << "PORT 10,0,0,5,0,0" << refused << "" << 0;
    QTest::newRow("port above 65535") << "PORT 10,0,0,5,256,0" << refused << "" << 0;
    QTest::newRow("port wraps 32 bits") << "PORT 10,0,0,5,16777216,1025" << refused << "" << 0;
    QTest::newRow("another host") << "PORT 192,168,1,1,4,1" << refused << "" << 0;
    QTest::newRow("neighbour address") << "PORT 10,0,0,6,4,1" << refused << "" << 0;
    QTest::newRow("part above 255") << "PORT 10,0,0,261,4,1" << refused << "" << 0;
    QTest::newRow("empty part") << "PORT 10,,0,5,4,1" << refused << "" << 0;
    QTest::newRow("seven, another host") << "PORT 10,0,0,6,4,1,9" << refused << "" << 0;
  }
  void portArgument() {
    QFETCH(QString, line);
    QFETCH(QString, reply);
    QFETCH(QString, address);
    QFETCH(int, port);
    Connection& c = Connections[MaxSlots];
    c.PeerAddr.sin_addr.s_addr = platform::htonl(0x0A000005);
    c.PortAddressText = "9.9.9.9";
    c.PortNumber = 4242;
    c.Data.EnterPassive();
    Server.CurrentSlot = MaxSlots;
    Server.CommandLine = line.toStdString() + "\r\n";
    const std::string answer = ParsePortArgument();
    const Connection stored = std::move(c);
    c = Connection{};
    QCOMPARE(QString::fromStdString(answer), reply);
    const bool changed = !address.isEmpty();
    QCOMPARE(QString::fromStdString(stored.PortAddressText), changed ? address : "9.9.9.9");
    QCOMPARE(stored.PortNumber, changed ? port : 4242);
    QCOMPARE(stored.Data.PassiveMode(), !changed);
  }

  // PASV names the control connection's local address and a listening port; a second
  // PASV closes the first listener, and only the second port is served.
  void pasvTwice() {
    const QRegularExpression form(R"(^227 Entering PASV Mode \(127,0,0,1,(\d+),(\d+)\)$)");
    const int sockets = Server.SocketCount;
    const std::string first = Say("PASV");
    QVERIFY2(form.match(QString::fromStdString(first)).hasMatch(), first.c_str());
    QCOMPARE(Server.SocketCount, sockets + 1);
    const std::string second = Say("PASV");
    QVERIFY2(form.match(QString::fromStdString(second)).hasMatch(), second.c_str());
    QCOMPARE(Server.SocketCount, sockets + 1);
    const int firstPort = testing::PassivePort(first), secondPort = testing::PassivePort(second);
    QVERIFY(firstPort != secondPort);
    // Without a range, ports drawn from the temporary range rather than the system's.
    for (const int port : {firstPort, secondPort})
      QVERIFY2(port >= static_cast<int>(platform::FirstTemporaryPort) &&
                   port <= static_cast<int>(platform::LastTemporaryPort),
               qPrintable(QString::number(port)));
    QVERIFY(SlotOf(*client).Data.PassiveMode());

    RawSocket stale;
    QVERIFY(!stale.Connect("127.0.0.1", firstPort, 1000));
    RawSocket data;
    QVERIFY(data.Connect("127.0.0.1", secondPort));
    QCOMPARE(Say("NLST"), std::string("150 Directory List Follows"));
    std::string listed;
    QVERIFY(data.ReadAll(listed));
    QCOMPARE(listed, std::string(Listed));
    QCOMPARE(Reply(), std::string("226 Listing complete."));
    QCOMPARE(Server.SocketCount, sockets);
    // The counter shows the data connection's close, not the count while it stood.
    QCOMPARE(QString::fromStdString(server->SocketsShown()),
             QStringLiteral("%1").arg(sockets, 3, 10, QChar('0')));
  }

  // A passive data connection already accepted: a new PASV keeps it for the next
  // transfer (125), unless the client connects to the new port, which replaces it, or
  // closes it, which leaves the new port waiting; PORT sends the next transfer out
  // instead. A connection given up is closed unused, and the new port outlives a
  // transfer on the kept connection.
  void acceptedConnectionThenPasvOrPort_data() {
    QTest::addColumn<int>("then");  // 0 PASV, 1 and connect to it, 2 PORT, 3 PASV, close first
    QTest::addColumn<QString>("start");
    const QString open = "125 Data connection already open - starting transfer.";
    QTest::newRow("PASV again") << 0 << open;
    QTest::newRow("PASV again, connected") << 1 << open;
    QTest::newRow("PORT") << 2 << "150 File follows";
    QTest::newRow("PASV again, first closed") << 3 << open;
  }
  void acceptedConnectionThenPasvOrPort() {
    QFETCH(int, then);
    QFETCH(QString, start);
    Connection& c = SlotOf(*client);
    const int firstPort = testing::PassivePort(Say("PASV"));
    RawSocket first = testing::ConnectFrom("127.0.0.1", firstPort);
    QVERIFY(first.IsOpen());
    QVERIFY(PumpUntil([&] { return c.Data.PasvAccepted() && c.Data.DataReady(); }));
    RawListener listener;
    RawSocket used;
    int secondPort = 0;
    if (then == 2) {
      QCOMPARE(Say(testing::PortCommand(listener.Port())),
               std::string("200 PORT Command Accepted"));
    } else {
      secondPort = testing::PassivePort(Say("PASV"));
      QVERIFY(secondPort != 0 && secondPort != firstPort);
      QCOMPARE(c.Data.PasvAccepted(), true);
      if (then == 3) {
        first.Close();
        QVERIFY(PumpUntil([&] { return c.Data.AcceptedDataSocket() == 0; }));
        QVERIFY(c.Data.PassiveMode() && c.Data.ServerDataSocket() != 0);
      }
      if (then == 1 || then == 3) {
        used = testing::ConnectFrom("127.0.0.1", secondPort);
        if (then == 1) QVERIFY(first.WaitClosed());
        QVERIFY(PumpUntil([&] { return c.Data.PasvAccepted() && c.Data.DataReady(); }));
      }
    }
    QCOMPARE(QString::fromStdString(Say("RETR b.txt")), start);
    if (then == 0) used = std::move(first);
    if (then == 2) used = listener.Accept();
    QVERIFY(used.IsOpen());
    std::string received;
    QVERIFY(used.ReadAll(received));
    QCOMPARE(received, std::string("b.txt"));
    QCOMPARE(Reply(), std::string("226 Transfer complete."));
    if (then == 1 || then == 2) {
      QVERIFY(first.WaitClosed());
      QCOMPARE(first.Buffered(), std::string());
    }
    if (then == 0) {  // the new port outlived the transfer on the kept connection
      RawSocket next = testing::ConnectFrom("127.0.0.1", secondPort);
      QVERIFY(PumpUntil([&] { return c.Data.PasvAccepted() && c.Data.DataReady(); }));
      QCOMPARE(Say("NLST"), std::string("125 Data connection already open - starting transfer."));
      std::string listed;
      QVERIFY(next.ReadAll(listed));
      QCOMPARE(listed, std::string(Listed));
      QCOMPARE(Reply(), std::string("226 Listing complete."));
    }
  }

  // A new login, and a new occupant of the slot, start without a PORT target: a transfer
  // without PORT or PASV is refused and connects nowhere.
  void noPortTargetFromBefore_data() {
    QTest::addColumn<bool>("newOccupant");
    QTest::newRow("new login") << false;
    QTest::newRow("new occupant") << true;
  }
  void noPortTargetFromBefore() {
    QFETCH(bool, newOccupant);
    RawListener listener;
    QCOMPARE(Say(testing::PortCommand(listener.Port())), std::string("200 PORT Command Accepted"));
    const Connection* slot = &SlotOf(*client);
    if (newOccupant) {
      QVERIFY(Say("QUIT").rfind("221", 0) == 0);
      QVERIFY(client->Control().WaitClosed());
      client = std::make_unique<FtpClient>();
      client->Control() = testing::ConnectFrom("127.0.0.2", server->port);
      QVERIFY(Reply().rfind("220", 0) == 0);
    }
    QVERIFY(client->Login("user", "pw"));
    QCOMPARE(&SlotOf(*client), slot);
    QCOMPARE(Say("NLST"), std::string("425 Can't open data connection."));
    // The server connects out within the command: a connection it made would wait here.
    QVERIFY(!listener.Accept(0).IsOpen());
  }

  // PORT after PASV: the next transfer closes the listener and connects out.
  void pasvThenPort() {
    const int passivePort = testing::PassivePort(Say("PASV"));
    QVERIFY(passivePort != 0);
    RawListener listener;
    QCOMPARE(Say(testing::PortCommand(listener.Port())), std::string("200 PORT Command Accepted"));
    QVERIFY(!SlotOf(*client).Data.PassiveMode());
    QCOMPARE(Say("NLST"), std::string("150 Directory List Follows"));
    RawSocket data = listener.Accept();
    QVERIFY(data.IsOpen());
    std::string listed;
    QVERIFY(data.ReadAll(listed));
    QCOMPARE(listed, std::string(Listed));
    QCOMPARE(Reply(), std::string("226 Listing complete."));
    RawSocket late;
    QVERIFY(!late.Connect("127.0.0.1", passivePort, 1000));
    QVERIFY(ChannelIsDown(SlotOf(*client)));
  }

  // Which reply starts a transfer: 125 when a passive connection stands and has been
  // write-ready (for the commands that send), 150 otherwise.
  void transferStart_data() {
    QTest::addColumn<int>("mode");  // 0 passive connected first, 1 connected later, 2 active
    QTest::addColumn<QString>("command");
    QTest::addColumn<QByteArray>("upload");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QByteArray>("data");  // what the data connection carries
    QTest::addColumn<QString>("last");

    const QString open = "125 Data connection already open - starting transfer.";
    const QString listed = "226 Listing complete.";
    const QString done = "226 Transfer complete.";
    const QString follows = "150 Directory List Follows";
    QTest::newRow("NLST, channel open")
        << 0 << "NLST" << QByteArray() << open << QByteArray(Listed) << listed;
    QTest::newRow("LIST, channel open")
        << 0 << "LIST" << QByteArray() << open << QByteArray(" a.txt\r\n") << listed;
    QTest::newRow("RETR, channel open")
        << 0 << "RETR b.txt" << QByteArray() << open << QByteArray("b.txt") << done;
    QTest::newRow("STOR, channel open") << 0 << "STOR up.txt" << QByteArray("uploaded")
                                        << "150 Ready for transfer" << QByteArray() << done;
    QTest::newRow("NLST, connected after")
        << 1 << "NLST" << QByteArray() << follows << QByteArray(Listed) << listed;
    QTest::newRow("NLST, active") << 2 << "NLST" << QByteArray() << follows << QByteArray(Listed)
                                  << listed;
    QTest::newRow("LIST, active") << 2 << "LIST" << QByteArray() << follows
                                  << QByteArray(" a.txt\r\n") << listed;
  }
  void transferStart() {
    QFETCH(int, mode);
    QFETCH(QString, command);
    QFETCH(QByteArray, upload);
    QFETCH(QString, first);
    QFETCH(QByteArray, data);
    QFETCH(QString, last);
    Connection& c = SlotOf(*client);
    RawSocket channel;
    RawListener listener;
    int passivePort = 0;
    if (mode == 2) {
      QCOMPARE(Say(testing::PortCommand(listener.Port())),
               std::string("200 PORT Command Accepted"));
    } else {
      passivePort = testing::PassivePort(Say("PASV"));
      QVERIFY(passivePort != 0);
    }
    if (mode == 0) {
      c.IdleMinutes = 1;
      QVERIFY(channel.Connect("127.0.0.1", passivePort));
      QVERIFY(PumpUntil([&] { return c.Data.PasvAccepted() && c.Data.DataReady(); }));
      QCOMPARE(c.IdleMinutes, Server.IdleTimeout);  // the data events count as activity
    }
    QCOMPARE(QString::fromStdString(Say(command.toStdString())), first);
    if (mode == 1) QVERIFY(channel.Connect("127.0.0.1", passivePort));
    if (mode == 2) channel = listener.Accept();
    QVERIFY(channel.IsOpen());

    if (!upload.isEmpty()) {
      channel.Send(upload.toStdString());
      channel.Close();
    } else {
      std::string received;
      QVERIFY(channel.ReadAll(received));
      if (data.startsWith(' '))  // a LIST line: its name at the end
        QVERIFY2(QByteArray::fromStdString(received).contains(data), received.c_str());
      else
        QCOMPARE(QByteArray::fromStdString(received), data);
    }
    QCOMPARE(QString::fromStdString(Reply()), last);
    // Nothing else was queued: the 150 of the 125 path never goes out.
    QCOMPARE(Say("NOOP"), std::string("200 No operation completed successfully"));
    if (!upload.isEmpty()) {
      QFile stored(server->Drive("up.txt"));
      QVERIFY(stored.open(QIODevice::ReadOnly));
      QCOMPARE(stored.readAll(), upload);
    }
  }

  // When no data connection can be had, the transfer command says so and starts nothing.
  void noDataConnection_data() {
    QTest::addColumn<int>("setup");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("logged");
    QTest::newRow("no PORT given") << 0 << "LIST"
                                   << "";
    QTest::newRow("nothing listens") << 1 << "NLST"
                                     << "Error connecting to FTP client\n"
                                        "(Winsock Error 10061 : Connection refused)";
    QTest::newRow("nothing listens, RETR") << 1 << "RETR a.txt"
                                           << "(Winsock Error 10061 : Connection refused)";
    QTest::newRow("refused PORT changed nothing") << 2 << "LIST"
                                                  << "";
    QTest::newRow("passive channel used up") << 3 << "NLST"
                                             << "";
  }
  void noDataConnection() {
    QFETCH(int, setup);
    QFETCH(QString, command);
    QFETCH(QString, logged);
    const int sockets = Server.SocketCount;
    testing::ClosedPort nobody;
    if (setup == 1) {
      QCOMPARE(Say(testing::PortCommand(nobody.Port())), std::string("200 PORT Command Accepted"));
    } else if (setup == 2) {
      RawListener elsewhere;  // the server must not connect to it for the client
      QCOMPARE(Say("PORT 127,0,0,2," + std::to_string(elsewhere.Port() / 256) + "," +
                   std::to_string(elsewhere.Port() % 256)),
               std::string("500 PORT address not allowed"));
    } else if (setup == 3) {
      RawSocket data = client->OpenPassive();
      QVERIFY(data.IsOpen());
      QCOMPARE(Say("NLST"), std::string("150 Directory List Follows"));
      std::string listed;
      QVERIFY(data.ReadAll(listed));
      QCOMPARE(Reply(), std::string("226 Listing complete."));
    }
    QCOMPARE(Say(command.toStdString()), std::string("425 Can't open data connection."));
    QVERIFY(ChannelIsDown(SlotOf(*client)));
    QCOMPARE(Server.SocketCount, sockets);
    if (!logged.isEmpty())
      QVERIFY2(QString::fromStdString(ServerLogText()).contains(logged), qPrintable(logged));
    QCOMPARE(Say("NOOP"), std::string("200 No operation completed successfully"));
  }

  // A client that never answers the connect: the server gives up after the connect
  // time-out and answers, instead of freezing.
  void activeConnectGivesUp() {
    testing::FullListener silent;
    platform::SetConnectTimeout(300);
    QCOMPARE(Say(testing::PortCommand(silent.Port())), std::string("200 PORT Command Accepted"));
    QCOMPARE(client->Command("LIST", 10000), std::string("425 Can't open data connection."));
    QVERIFY(ServerLogText().find("(Winsock Error 10060 : Connection timed out)") !=
            std::string::npos);
    QVERIFY(ChannelIsDown(SlotOf(*client)));
  }

  // A connection to the passive port from another address is closed at once; the
  // listener goes on waiting for the client, and a second connection is refused too.
  void strangerOnPassivePort() {
    const int port = testing::PassivePort(Say("PASV"));
    QVERIFY(port != 0);
    Connection& c = SlotOf(*client);
    RawSocket stranger = testing::ConnectFrom("127.0.0.2", port);
    QVERIFY(stranger.IsOpen());
    QVERIFY(stranger.WaitClosed());
    QVERIFY(ServerLogText().find("Refused data connection from 127.0.0.2") != std::string::npos);
    QVERIFY(!c.Data.PasvAccepted() && c.Data.AcceptedDataSocket() == 0 &&
            c.Data.ServerDataSocket() != 0);

    RawSocket data = testing::ConnectFrom("127.0.0.1", port);
    QVERIFY(data.IsOpen());
    QVERIFY(PumpUntil([&] { return c.Data.PasvAccepted(); }));
    RawSocket second = testing::ConnectFrom("127.0.0.1", port);
    QVERIFY(second.WaitClosed());
    QCOMPARE(Say("NLST"), std::string("125 Data connection already open - starting transfer."));
    std::string listed;
    QVERIFY(data.ReadAll(listed));
    QCOMPARE(listed, std::string(Listed));
    QCOMPARE(Reply(), std::string("226 Listing complete."));
  }

  // ABOR with nothing running answers and leaves the channel as it was.
  void aborWithoutTransfer() {
    QVERIFY(testing::PassivePort(Say("PASV")) != 0);
    const Connection& c = SlotOf(*client);
    const SOCKET listening = c.Data.ServerDataSocket();
    QCOMPARE(Say("ABOR"), std::string("226 Abort Successful"));
    QVERIFY(c.Data.PassiveMode());
    QCOMPARE(c.Data.ServerDataSocket(), listening);
    QCOMPARE(c.TransferKind, TransferNone);
  }

  // A data connection that arrives while no descriptor can be had: the passive listener
  // pauses instead of taking the next accept event at once, the failure is reported
  // once, and the connection is taken and carries its transfer once descriptors are free.
  void aDataConnectionWaitsForADescriptor() {
    const int port = testing::PassivePort(Say("PASV"));
    QVERIFY(port != 0);
    const Connection& c = SlotOf(*client);
    testing::EventCounter accepts(c.Data.ServerDataSocket(), platform::FD_ACCEPT);
    RawSocket data;
    {
      testing::HoldBack hold(c.Data.ServerDataSocket(), platform::FD_ACCEPT);
      data = testing::ConnectFrom("127.0.0.1", port);
      QVERIFY(data.IsOpen());
      QTRY_VERIFY(hold.held);
      hold.Stop();
      QVERIFY(testing::DeliverWithoutDescriptors(server->frame, hold.held.get(), 2000));
    }
    QVERIFY2(accepts.count < 40, qPrintable(QString::number(accepts.count)));
    QCOMPARE(
        QString::fromStdString(ServerLogText()).count("Error accepting incoming data connection"),
        1);
    QVERIFY(!c.Data.PasvAccepted());
    QVERIFY(PumpUntil([&] { return c.Data.PasvAccepted(); }));
    QVERIFY(Say("NLST").rfind("1", 0) == 0);
    std::string listed;
    QVERIFY(data.ReadAll(listed));
    QCOMPARE(listed, std::string(Listed));
    QCOMPARE(Reply(), std::string("226 Listing complete."));
  }

  // PASV without a socket to be had: reported, answered 425, and the server goes on.
  void pasvWithoutSocket() {
    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
    client->Control().Send("PASV\r\n");
    const std::string reply = Reply();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    QCOMPARE(reply, std::string("425 Can't open passive connection."));
    QVERIFY(ServerLogText().find("Error creating server PASV data socket\n(Winsock Error 10024 "
                                 ": Too many open files)") != std::string::npos);
    QCOMPARE(Say("LIST"), std::string("425 Can't open data connection."));
    RawSocket data = client->OpenPassive();
    QVERIFY(data.IsOpen());
    QCOMPARE(Say("NLST"), std::string("150 Directory List Follows"));
    std::string listed;
    QVERIFY(data.ReadAll(listed));
    QCOMPARE(listed, std::string(Listed));
  }
};

QTEST_MAIN(TestDataChannel)
#include "tst_datachannel.moc"
