// FTP over TLS at the protocol's level, with a test-side OpenSSL client: the replies of
// AUTH, PBSZ, PROT and CCC (and, without a certificate, the replies of before); the
// login starting over after AUTH and clear text after it dropped; "Require TLS";
// protected data connections in both modes, which must resume the control connection's
// session; an upload without the TLS close failing; and a stalled or garbled handshake
// costing only its own connection.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QtTest>
#include <memory>
#include <string>

#include "config/settings.h"
#include "core/log.h"
#include "core/state.h"
#include "ftp/security.h"
#include "platform/sockets.h"
#include "platform/tls.h"
#include "support/datapeers.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"
#include "support/tlspeer.h"
#include "ui/conn.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::RawListener;
using testing::RawSocket;
using testing::ServerFixture;
using testing::TlsFtpClient;
using testing::TlsPeer;

namespace {

const char* const Gate = "503 User must log on before issuing any other command";
const char* const TlsRequired = "530 TLS required - use AUTH TLS";

// The slot whose client's end is the local port of `socket`.
Connection* SlotOfSocket(RawSocket& socket) {
  const int port = socket.LocalPort();
  for (int slot = 1; slot <= MaxSlots; ++slot)
    if (Connections[slot].ControlSocket != 0 &&
        platform::ntohs(Connections[slot].PeerAddr.sin_port) == port)
      return &Connections[slot];
  return nullptr;
}

}  // namespace

class TestSecurity : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> f_;
  std::string certificate_;
  std::string key_;

  // A client connected and greeted, its control connection secured unless told not to.
  std::unique_ptr<TlsFtpClient> Client(bool secure = true) {
    auto client = std::make_unique<TlsFtpClient>();
    if (!client->Connect(f_->port) || client->ReadReply().rfind("220", 0) != 0) return nullptr;
    if (secure && (client->Secure().rfind("234", 0) != 0 || !client->Secured())) return nullptr;
    return client;
  }
  // Logged in as anonymous over TLS, with PBSZ and PROT P.
  std::unique_ptr<TlsFtpClient> ProtectedClient() {
    auto client = Client();
    if (!client || !client->Login("anonymous", "tls@") ||
        client->Command("PBSZ 0") != "200 PBSZ=0" ||
        client->Command("PROT P") != "200 Protection level set to Private")
      return nullptr;
    return client;
  }
  std::string Drive(const std::string& relative) const { return f_->DrivePath(relative); }
  void WriteDriveFile(const std::string& relative, const std::string& bytes) {
    QFile file(QString::fromStdString(Drive(relative)));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes.data(), static_cast<qint64>(bytes.size())),
             static_cast<qint64>(bytes.size()));
  }
  std::string DriveFile(const std::string& relative) const {
    QFile file(QString::fromStdString(Drive(relative)));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "<missing>";
  }

 private slots:
  void init() {
    f_ = std::make_unique<ServerFixture>();
    certificate_ = f_->temp.filePath("cert.pem").toStdString();
    key_ = f_->temp.filePath("key.pem").toStdString();
    std::string fingerprint, error;
    QVERIFY2(testing::MakeTestCertificate(certificate_, key_, error, &fingerprint), error.c_str());
    testing::StoreCertificate(f_->registryFile, certificate_, key_);
    f_->AddAccount("alice", "Secret-1", NewAccountFlags & ~AllowAnyPass);
    QVERIFY(f_->Start());
    f_->OpenUpAnonymous();  // the clients upload as anonymous
    Server.MaxUsers = 10;
    QVERIFY(TlsAvailable());
    QVERIFY2(
        testing::ServerLogText().find("SHA-256 fingerprint " + fingerprint) != std::string::npos,
        testing::ServerLogText().c_str());
  }
  void cleanup() {
    platform::SetTlsTimeout(0);
    f_.reset();
    platform::ClearTlsCredentials();
  }

  // Without a certificate the TLS commands are unknown commands, as they always were.
  void withoutCertificateRepliesAreAsBefore_data() {
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    QTest::newRow("AUTH before login") << false << "AUTH TLS" << Gate;
    QTest::newRow("PBSZ before login") << false << "PBSZ 0" << Gate;
    QTest::newRow("AUTH") << true << "AUTH TLS"
                          << "500 AUTH Command not recognised";
    QTest::newRow("PBSZ") << true << "PBSZ 0"
                          << "500 PBSZ Command not recognised";
    QTest::newRow("PROT") << true << "PROT P"
                          << "500 PROT Command not recognised";
    QTest::newRow("CCC") << true << "CCC"
                         << "500 CCC Command not recognised";
    QTest::newRow("FEAT") << true << "FEAT"
                          << "500 FEAT Command not recognised";
  }
  void withoutCertificateRepliesAreAsBefore() {
    QFETCH(bool, loggedIn);
    QFETCH(QString, command);
    QFETCH(QString, reply);
    Server.TlsCertificate.clear();
    LoadServerCertificate();
    QVERIFY(!TlsAvailable());
    auto client = Client(false);
    QVERIFY(client);
    if (loggedIn) QVERIFY(client->Login("anonymous", "x"));
    QCOMPARE(QString::fromStdString(client->Command(command.toStdString())), reply);
  }

  void commandReplies_data() {
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QString>("reply");  // to the last command
    QTest::newRow("unknown mechanism") << false << QStringList{"AUTH KERBEROS_V4"}
                                       << "504 Unknown security mechanism - use AUTH TLS";
    QTest::newRow("PBSZ in clear")
        << false << QStringList{"PBSZ 0"} << "503 PBSZ needs AUTH TLS first";
    QTest::newRow("PROT in clear")
        << false << QStringList{"PROT P"} << "503 PROT needs AUTH TLS first";
    QTest::newRow("CCC in clear") << false << QStringList{"CCC"}
                                  << "534 The control connection stays protected";
    QTest::newRow("AUTH twice") << true << QStringList{"AUTH TLS"} << "503 TLS is already in use";
    QTest::newRow("PROT before PBSZ")
        << true << QStringList{"PROT P"} << "503 PROT needs PBSZ first";
    QTest::newRow("PBSZ not a number")
        << true << QStringList{"PBSZ big"} << "501 PBSZ needs a decimal number";
    QTest::newRow("PBSZ of a size") << true << QStringList{"PBSZ 1024"} << "200 PBSZ=0";
    QTest::newRow("PROT C") << true << QStringList{"PBSZ 0", "PROT C"}
                            << "200 Protection level set to Clear";
    QTest::newRow("PROT p") << true << QStringList{"PBSZ 0", "prot p"}
                            << "200 Protection level set to Private";
    QTest::newRow("PROT S") << true << QStringList{"PBSZ 0", "PROT S"}
                            << "536 Only the protection levels C and P are supported";
    QTest::newRow("PROT X") << true << QStringList{"PBSZ 0", "PROT X"}
                            << "504 Unknown protection level";
    QTest::newRow("CCC over TLS") << true << QStringList{"CCC"}
                                  << "534 The control connection stays protected";
    QTest::newRow("CCC with an argument")
        << false << QStringList{"CCC x"} << "534 The control connection stays protected";
    // CCC is a word of three letters: a longer verb is another, unknown here.
    QTest::newRow("a verb that begins with CCC") << false << QStringList{"CCCX"} << Gate;
  }
  void commandReplies() {
    QFETCH(bool, secure);
    QFETCH(QStringList, commands);
    QFETCH(QString, reply);
    auto client = Client(secure);
    QVERIFY(client);
    std::string last;
    for (const QString& command : commands) last = client->Command(command.toStdString());
    QCOMPARE(QString::fromStdString(last), reply);
  }

  // FEAT tells of TLS, before login too, with the extensions' features or alone.
  void featuresListTls_data() {
    QTest::addColumn<bool>("extensions");
    QTest::addColumn<QString>("reply");
    QTest::newRow("TLS alone") << false
                               << "211-Extensions supported:\n AUTH TLS\n PBSZ\n PROT\n211 End";
    QTest::newRow("with the extensions")
        << true
        << "211-Extensions supported:\n AUTH TLS\n EPRT\n EPSV\n MDTM\n MLST "
           "type*;size*;modify*;perm*;\n PBSZ\n PROT\n REST STREAM\n SIZE\n UTF8\n211 End";
  }
  void featuresListTls() {
    QFETCH(bool, extensions);
    QFETCH(QString, reply);
    Server.ProtocolExtensions = extensions;
    auto client = Client(false);
    QVERIFY(client);
    QCOMPARE(QString::fromStdString(client->Command("FEAT")), reply);
  }

  // AUTH TLS and AUTH SSL, in any case: the control connection stands in TLS 1.3, the
  // login and every reply pass through it, and the log and the window say so, without
  // any of the key.
  void authTurnsControlToTls_data() {
    QTest::addColumn<QString>("mechanism");
    QTest::newRow("TLS") << "TLS";
    QTest::newRow("SSL") << "SSL";
    QTest::newRow("tls") << "tls";
  }
  void authTurnsControlToTls() {
    QFETCH(QString, mechanism);
    auto client = Client(false);
    QVERIFY(client);
    const std::string reply = client->Secure(mechanism.toStdString());
    QCOMPARE(reply,
             "234 AUTH " + mechanism.toUpper().toStdString() + " OK - starting TLS negotiation");
    QVERIFY(client->Secured());
    QCOMPARE(client->Tls()->Protocol(), std::string("TLSv1.3"));
    QVERIFY(client->Login("alice", "Secret-1"));
    QCOMPARE(client->Command("PWD"), std::string("257 \"/\" is current directory."));
    Connection* slot = SlotOfSocket(client->Control());
    QVERIFY(slot != nullptr);
    auto* window = testing::WindowOf(*slot);
    QVERIFY(window != nullptr);
    QVERIFY2(window->labControlTls->text().startsWith("Control: TLS 1.3, TLS_"),
             qPrintable(window->labControlTls->text()));
    QVERIFY(!window->labControlTls->isHidden());
    QCOMPARE(window->labDataTls->text(), QString("Data: clear text"));
    const std::string log = testing::ServerLogText();
    QVERIFY(log.find("Control connection encrypted: TLS 1.3, TLS_") != std::string::npos);
    QFile keyFile(QString::fromStdString(key_));
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    for (const QByteArray& line : keyFile.readAll().split('\n'))
      if (line.size() > 16 && !line.startsWith("-----"))
        QVERIFY2(log.find(line.toStdString()) == std::string::npos, "the log holds the key");
  }

  // A login made in clear text does not carry over into TLS, and a command that came in
  // clear text behind AUTH is never run: here a USER that would let the PASS sent over
  // TLS log in.
  void authStartsTheLoginOverAndDropsClearText() {
    auto client = Client(false);
    QVERIFY(client);
    QVERIFY(client->Login("anonymous", "x"));
    client->Control().Send("AUTH TLS\r\nUSER alice\r\n");
    QCOMPARE(client->ReadReply(), std::string("234 AUTH TLS OK - starting TLS negotiation"));
    auto peer = std::make_unique<TlsPeer>(std::move(client->Control()));
    QVERIFY(peer->Handshake());
    QVERIFY(peer->Send("LIST\r\n"));
    QCOMPARE(peer->ReadLine(), std::string(Gate));
    QVERIFY(peer->Send("PASS Secret-1\r\n"));
    QCOMPARE(peer->ReadLine(), std::string("503 Bad Sequence - Need UserID First"));
  }

  void requireTls_data() {
    QTest::addColumn<int>("require");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("secure");
    QTest::addColumn<QString>("reply");
    const QString ok = "331 User name OK - need password.";
    QTest::newRow("allowed: password in clear") << 0 << "alice" << false << ok;
    QTest::newRow("1: any-password account in clear") << 1 << "anonymous" << false << ok;
    QTest::newRow("1: password account in clear") << 1 << "alice" << false << TlsRequired;
    QTest::newRow("1: unknown name in clear") << 1 << "nobody" << false << TlsRequired;
    QTest::newRow("1: password account over TLS") << 1 << "alice" << true << ok;
    QTest::newRow("2: any-password account in clear") << 2 << "anonymous" << false << TlsRequired;
    QTest::newRow("2: any-password account over TLS") << 2 << "anonymous" << true << ok;
  }
  void requireTls() {
    QFETCH(int, require);
    QFETCH(QString, user);
    QFETCH(bool, secure);
    QFETCH(QString, reply);
    Server.RequireTls = require;
    auto client = Client(secure);
    QVERIFY(client);
    QCOMPARE(QString::fromStdString(client->Command("USER " + user.toStdString())), reply);
    // A refused name leaves no login to finish.
    if (reply == TlsRequired)
      QCOMPARE(client->Command("PASS x"), std::string("503 Bad Sequence - Need UserID First"));
  }

  // PROT P: downloads, uploads and listings run over TLS that resumes the control
  // connection's session, on a passive connection and on one the server makes.
  void protectedTransfers_data() {
    QTest::addColumn<bool>("passive");
    QTest::addColumn<QString>("command");
    for (const bool passive : {true, false})
      for (const char* command : {"RETR", "STOR", "LIST"})
        QTest::addRow("%s %s", passive ? "passive" : "active", command) << passive << command;
  }
  void protectedTransfers() {
    QFETCH(bool, passive);
    QFETCH(QString, command);
    const std::string content(100000, 'k');
    WriteDriveFile("secret.bin", content);
    auto client = ProtectedClient();
    QVERIFY(client);
    RawSocket data;
    RawListener listener;
    QVERIFY(testing::OpenDataChannel(*client, passive, listener, data));
    const std::string line = command == "RETR"   ? "RETR secret.bin"
                             : command == "STOR" ? "STOR stored.bin"
                                                 : "LIST";
    QCOMPARE(client->Command(line).substr(0, 4), std::string("150 "));
    if (!passive) data = listener.Accept();
    TlsPeer peer(std::move(data));
    QVERIFY(peer.Handshake(client->Session()));
    QVERIFY(peer.Reused());
    std::string got;
    bool clean = false;
    if (command == "STOR") {
      QVERIFY(peer.Send(content));
      peer.CloseCleanly();
      QCOMPARE(client->ReadReply(), std::string("226 Transfer complete."));
      QVERIFY(DriveFile("stored.bin") == content);
    } else {
      QVERIFY(peer.ReadAll(got, &clean));
      QVERIFY(clean);
      if (command == "RETR") {
        QVERIFY(got == content);
        QCOMPARE(client->ReadReply(), std::string("226 Transfer complete."));
      } else {
        QVERIFY2(got.find(" secret.bin\r\n") != std::string::npos, got.c_str());
        QCOMPARE(client->ReadReply(), std::string("226 Listing complete."));
      }
    }
    QVERIFY(testing::ServerLogText().find("Data connection encrypted: TLS 1.3, TLS_") !=
            std::string::npos);
    Connection* slot = SlotOfSocket(client->Control());
    QVERIFY(slot != nullptr);
    QVERIFY(testing::WindowOf(*slot)->labDataTls->text().startsWith("Data: TLS 1.3, "));
  }

  // An upload whose connection ends without the TLS close may have been cut short: the
  // client is told that it failed. The bytes that did come are kept.
  void uploadWithoutTlsCloseFails() {
    auto client = ProtectedClient();
    QVERIFY(client);
    RawSocket data = client->OpenPassive();
    QCOMPARE(client->Command("STOR cut.bin"), std::string("150 Ready for transfer"));
    TlsPeer peer(std::move(data));
    QVERIFY(peer.Handshake(client->Session()));
    QVERIFY(peer.Send("first part"));
    QVERIFY(PumpUntil([&] { return DriveFile("cut.bin") == "first part"; }));
    peer.CloseAbruptly();
    QCOMPARE(client->ReadReply(), std::string("426 Connection closed; transfer aborted."));
    QCOMPARE(client->Command("NOOP"), std::string("200 No operation completed successfully"));
  }

  // A data connection whose TLS never stands gets nothing, and its transfer is answered
  // 425; the control connection goes on, and the next data connection works.
  void dataConnectionWithoutItsSessionIsRefused_data() {
    QTest::addColumn<QString>("client");
    QTest::newRow("TLS without the session") << "fresh session";
    QTest::newRow("clear text") << "clear text";
    QTest::newRow("no handshake at all") << "silence";
  }
  void dataConnectionWithoutItsSessionIsRefused() {
    QFETCH(QString, client);
    platform::SetTlsTimeout(400);
    WriteDriveFile("secret.bin", "the secret");
    auto control = ProtectedClient();
    QVERIFY(control);
    RawSocket data = control->OpenPassive();
    QCOMPARE(control->Command("RETR secret.bin"), std::string("150 File follows"));
    std::string got;
    if (client == "fresh session") {
      TlsPeer peer(std::move(data));
      peer.Handshake();
      bool clean = true;
      peer.ReadAll(got, &clean);
      QVERIFY(!clean);
    } else {
      if (client == "clear text") data.Send("hello, server\r\n");
      data.ReadAll(got);
    }
    QVERIFY2(got.find("the secret") == std::string::npos, got.c_str());
    QCOMPARE(control->ReadReply(), std::string("425 Can't open data connection."));
    QVERIFY(testing::ServerLogText().find("TLS negotiation failed on the data connection") !=
            std::string::npos);

    RawSocket again = control->OpenPassive();
    QCOMPARE(control->Command("RETR secret.bin"), std::string("150 File follows"));
    TlsPeer peer(std::move(again));
    QVERIFY(peer.Handshake(control->Session()));
    got.clear();
    QVERIFY(peer.ReadAll(got));
    QCOMPARE(got, std::string("the secret"));
    QCOMPARE(control->ReadReply(), std::string("226 Transfer complete."));
  }

  // "TLS Session Reuse": on, a PROT P data connection that does not resume its control
  // connection's session (it offers none, or another connection's) gets nothing and its
  // transfer 425; off, it is served all the same.
  void sessionReuseSetting_data() {
    QTest::addColumn<bool>("reuse");
    QTest::addColumn<QString>("offered");  // the session the data connection offers
    QTest::addColumn<bool>("served");
    for (const bool reuse : {true, false})
      for (const char* offered : {"its own", "none", "another connection's"})
        QTest::addRow("reuse %d, %s", reuse ? 1 : 0, offered)
            << reuse << offered << (!reuse || QString(offered) == "its own");
  }
  void sessionReuseSetting() {
    QFETCH(bool, reuse);
    QFETCH(QString, offered);
    QFETCH(bool, served);
    Server.TlsSessionReuse = reuse;
    WriteDriveFile("secret.bin", "the secret");
    auto other = ProtectedClient();
    auto control = ProtectedClient();
    QVERIFY(other && control);
    RawSocket data = control->OpenPassive();
    QVERIFY(data.IsOpen());
    QCOMPARE(control->Command("RETR secret.bin"), std::string("150 File follows"));
    const testing::TlsSession offer = offered == "its own" ? control->Session()
                                      : offered == "none"  ? testing::TlsSession()
                                                           : other->Session();
    TlsPeer peer(std::move(data));
    const bool shook = peer.Handshake(offer);
    std::string got;
    bool clean = false;
    peer.ReadAll(got, &clean);
    if (served) {
      QVERIFY(shook);
      QCOMPARE(peer.Reused(), offered == "its own");
      QCOMPARE(got, std::string("the secret"));
      QVERIFY(clean);
      QCOMPARE(control->ReadReply(), std::string("226 Transfer complete."));
    } else {
      QVERIFY2(got.find("the secret") == std::string::npos, got.c_str());
      QCOMPARE(control->ReadReply(), std::string("425 Can't open data connection."));
    }
    QCOMPARE(control->Command("NOOP"), std::string("200 No operation completed successfully"));
  }

  // Without the session's check, the data connection's address is what keeps strangers
  // out: with "TLS Session Reuse" 0 a PROT P data connection from another address is
  // refused before any TLS, and the client's own, offering no session, is served.
  void withoutSessionReuseAnotherAddressIsRefused() {
    Server.TlsSessionReuse = false;
    WriteDriveFile("secret.bin", "the secret");
    auto control = ProtectedClient();
    QVERIFY(control);
    const int port = testing::PassivePort(control->Command("PASV"));
    QVERIFY(port != 0);
    RawSocket stranger = testing::ConnectFrom("127.0.0.2", port);
    QVERIFY(stranger.IsOpen());
    std::string leaked;
    QVERIFY(stranger.ReadAll(leaked));  // closed at once
    QCOMPARE(leaked, std::string());
    QVERIFY(testing::ServerLogText().find("Refused data connection from 127.0.0.2:") !=
            std::string::npos);
    RawSocket own = testing::ConnectFrom("127.0.0.1", port);
    QVERIFY(own.IsOpen());
    const std::string start = control->Command("RETR secret.bin");
    QVERIFY2(start == "150 File follows" ||
                 start == "125 Data connection already open - starting transfer.",
             start.c_str());
    TlsPeer peer(std::move(own));
    QVERIFY(peer.Handshake());
    std::string got;
    QVERIFY(peer.ReadAll(got));
    QCOMPARE(got, std::string("the secret"));
    QCOMPARE(control->ReadReply(), std::string("226 Transfer complete."));
  }

  // A client that stops in the middle of its handshake is dropped when the TLS time-out
  // ends; another is served all the while.
  void stalledHandshakeIsDropped() {
    platform::SetTlsTimeout(3000);
    FtpClient stalled;
    QVERIFY(stalled.Connect(f_->port));
    stalled.ReadReply();
    QCOMPARE(stalled.Command("AUTH TLS"),
             std::string("234 AUTH TLS OK - starting TLS negotiation"));
    stalled.Control().Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));

    auto served = ProtectedClient();
    QVERIFY(served);
    QCOMPARE(served->Command("NOOP"), std::string("200 No operation completed successfully"));
    QVERIFY2(SlotOfSocket(stalled.Control()) != nullptr, "dropped before the time-out");

    QVERIFY(stalled.Control().WaitClosed(8000));
    QVERIFY(PumpUntil([] { return Server.UserCount == 1; }));
    QVERIFY(testing::ServerLogText().find("did not end in time") != std::string::npos);
    QCOMPARE(served->Command("NOOP"), std::string("200 No operation completed successfully"));
  }

  // Something that is no TLS at all after AUTH closes that connection, and only that one.
  void garbageInsteadOfHelloClosesOnlyThatConnection() {
    auto served = ProtectedClient();
    QVERIFY(served);
    FtpClient garbled;
    QVERIFY(garbled.Connect(f_->port));
    garbled.ReadReply();
    QCOMPARE(garbled.Command("AUTH TLS"),
             std::string("234 AUTH TLS OK - starting TLS negotiation"));
    garbled.Control().Send("GET / HTTP/1.1\r\nHost: kelvadon.test\r\n\r\n");
    QVERIFY(garbled.Control().WaitClosed());
    QVERIFY(PumpUntil([] { return Server.UserCount == 1; }));
    QVERIFY(testing::ServerLogText().find("TLS negotiation failed on the control connection") !=
            std::string::npos);
    QCOMPARE(served->Command("NOOP"), std::string("200 No operation completed successfully"));
  }
};

QTEST_MAIN(TestSecurity)
#include "tst_security.moc"
