// Whatever released a slot, and whatever its client had in flight then, the slot's next
// client starts as on a fresh server: its login, PWD, PASV and RETR get exactly the
// replies that the first client of a fresh server gets, and its own three tries at the
// password.
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <functional>
#include <memory>

#include "config/settings.h"
#include "core/listener.h"
#include "core/state.h"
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
using testing::WindowOf;

namespace {

constexpr int Deadline = 15000;
const std::string Password = "Secret-1";
const char* const SmallFile = "small.bin";
constexpr qint64 SmallSize = 1000;
// Far more than the loopback sockets hold: its download is still running when the
// client goes.
constexpr qint64 BigSize = 32 * 1024 * 1024;

// Being a reference into Connections, each call shows the slot's current state, so the lambdas
// that poll through it see changes as the event loop runs.
Connection& Slot1() { return Connections[1]; }

// The replies of a whole session of a new client, one per line: the welcome, USER, any
// wrong passwords, PASS, PWD, PASV (without the port, which is the system's choice),
// RETR and its end, and QUIT.
std::string Session(int port, int wrongPasswords) {
  FtpClient client;
  if (!client.Connect(port)) return "no connection";
  std::string replies = client.ReadReply() + "\n";
  replies += client.Command("USER alice") + "\n";
  // Two wrong tries still leave room for the right one: the connection is closed at the third
  // wrong password, so PASS below is the third and last try.
  for (int i = 0; i < wrongPasswords; ++i) replies += client.Command("PASS wrong") + "\n";
  replies += client.Command("PASS " + Password) + "\n";
  replies += client.Command("PWD") + "\n";
  const std::string pasv = client.Command("PASV");
  const int dataPort = testing::PassivePort(pasv);
  // For a reply ending in "(127,0,0,1,195,80)" the inner rfind finds the comma before 80 and the
  // outer one the comma before 195, so the text up to "127,0,0,1," is kept. A reply without commas
  // gives npos twice, and npos + 1 wraps to 0, leaving an empty line.
  replies += pasv.substr(0, pasv.rfind(',', pasv.rfind(',') - 1) + 1) + "\n";
  // RETR is sent before the data connection is opened, so its first reply cannot vary with how
  // soon the server notices that connection.
  replies += client.Command(std::string("RETR ") + SmallFile) + "\n";
  RawSocket data;
  std::string received;
  // Without a port or a connection nothing is read, and the transcript shows "0 bytes" instead of
  // stopping here.
  if (dataPort != 0 && data.Connect("127.0.0.1", dataPort)) data.ReadAll(received);
  replies += std::to_string(received.size()) + " bytes\n";
  replies += client.ReadReply() + "\n";
  replies += client.Command("QUIT");
  return replies;
}

}  // namespace

// Each data row gets its own server. A plain session is recorded first, then another client takes
// slot 1, leaves something unfinished and is released, and a second plain session must give the
// same transcript.
class TestRelease : public QObject {
  Q_OBJECT

  QTemporaryDir certificates_;
  std::string certificate_, key_;
  // Built anew by init() and destroyed by cleanup(), so no row inherits another's server.
  std::unique_ptr<ServerFixture> f_;

  // The release of slot 1 by `how`.
  void Release(const QString& how, TlsFtpClient& client) {
    if (how == "client closed") {
      client.Control().Close();
    } else if (how == "QUIT") {
      QCOMPARE(client.Command("QUIT").substr(0, 4), std::string("221 "));
    } else if (how == "timed out") {
      Slot1().IdleMinutes = 1;
      // The timer's handler is called directly, so the row need not wait for real minutes to pass.
      Timer1Timer();
    } else if (how == "window closed") {
      f_->answer = true;
      WindowOf(Slot1())->close();
    } else if (how == "off line") {
      spdDisableClick(false);
    } else if (how == "failed logins") {
      QCOMPARE(client.Command("USER alice"), std::string("331 User name OK - need password."));
      // The count starts from what the slot has already recorded. After two wrong passwords the
      // loop is skipped and the try below is the third; from 0 it runs twice first.
      for (int i = Slot1().FailedLogins; i < 2; ++i)
        QCOMPARE(client.Command("PASS wrong"),
                 std::string("530 Incorrect password - Not logged in."));
      QCOMPARE(client.Command("PASS wrong"),
               std::string("530 Incorrect password - Not logged in."));
      // The third wrong password draws two replies, the 530 and then this 421, which has to be
      // read without sending a command.
      QCOMPARE(client.ReadReply(), std::string("421 Too many failed logins - closing connection"));
    }
  }

 private slots:
  void initTestCase() {
    QVERIFY(certificates_.isValid());
    certificate_ = certificates_.filePath("cert.pem").toStdString();
    key_ = certificates_.filePath("key.pem").toStdString();
    std::string error;
    QVERIFY2(testing::MakeTestCertificate(certificate_, key_, error), error.c_str());
  }
  void init() {
    f_ = std::make_unique<ServerFixture>();
    f_->AddAccount("alice", Password, NewAccountFlags);
    f_->AddAccount("asker", Password, NewAccountFlags | ManualAuth);
    testing::SetStoredSetting(f_->registryFile, ProtocolExtensionsValue, 1);  // for REST
    testing::StoreCertificate(f_->registryFile, certificate_, key_);
    QFile small(QString::fromStdString(f_->DrivePath(SmallFile)));
    QVERIFY(small.open(QIODevice::WriteOnly));
    QCOMPARE(small.write(QByteArray(SmallSize, 's')), SmallSize);
    small.close();
    QFile big(f_->Drive("big.bin"));
    // resize() sets the length without the test having to write 32 MiB for each row.
    QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(BigSize));
    big.close();
    QVERIFY(f_->Start());
    Server.MaxUsers = 8;
  }
  void cleanup() {
    f_.reset();
    platform::ClearTlsCredentials();
  }

  // Ten states times six releases, less the one skipped pair, makes 59 rows.
  void theNextClientStartsAsOnAFreshServer_data() {
    QTest::addColumn<QString>("inFlight");
    QTest::addColumn<QString>("release");
    const char* const releases[] = {"client closed", "QUIT",     "timed out",
                                    "window closed", "off line", "failed logins"};
    const char* const flights[] = {
        "download", "upload",      "listing", "passive connection",  "PORT target",
        "RNFR",     "REST offset", "TLS",     "operator's question", "two wrong passwords"};
    for (const char* flight : flights)
      for (const char* release : releases) {
        // The operator is asked only once the password was right.
        if (QString(flight) == "operator's question" && QString(release) == "failed logins")
          continue;
        QTest::addRow("%s, %s", flight, release) << flight << release;
      }
  }
  void theNextClientStartsAsOnAFreshServer() {
    QFETCH(QString, inFlight);
    QFETCH(QString, release);
    // Both plain sessions make the same number of wrong tries. If the occupant's two failures
    // stayed with the slot, the next client's first wrong password would count as the third and
    // bring the 421.
    const int wrong = inFlight == "two wrong passwords" ? 2 : 0;
    const std::string fresh = Session(f_->port, wrong);
    // Guards the comparison at the end: two sessions that failed alike would otherwise match.
    QVERIFY2(fresh.find("230 User logged in OK") != std::string::npos, fresh.c_str());
    QVERIFY(PumpUntil([] { return Server.UserCount == 0; }, Deadline));

    // The slot's first occupant after that one, with something in flight.
    TlsFtpClient client;
    QVERIFY(client.Connect(f_->port));
    QVERIFY(client.ReadReply().rfind("220", 0) == 0);
    // Makes sure that this client really sits in slot 1, which the checks and releases below
    // address directly.
    QVERIFY(PumpUntil([] { return Slot1().ControlSocket != 0; }, Deadline));
    RawSocket data;
    RawListener listener;
    bool released = false;  // while the operator was asked
    if (inFlight == "TLS") {
      QCOMPARE(client.Secure(), std::string("234 AUTH TLS OK - starting TLS negotiation"));
      QVERIFY(client.Secured());
    }
    if (inFlight == "operator's question") {
      QCOMPARE(client.Command("USER asker"), std::string("331 User name OK - need password."));
      f_->whileAsking = [&] {
        // A further question finds the release already done and leaves it at that.
        if (released) return;
        released = true;
        if (release == "QUIT") {
          // Sent without awaiting the 221, which cannot come while this callback holds up the
          // answer.
          client.Control().Send("QUIT\r\n");  // read once the question has been answered
          return;
        }
        Release(release, client);
        QVERIFY(PumpUntil([] { return Slot1().ControlSocket == 0; }, Deadline));
      };
      // Send, not Command: the callback may close the connection before PASS is answered, so the
      // test waits for the flag instead of a reply.
      client.Control().Send("PASS " + Password + "\r\n");
      QVERIFY(PumpUntil([&] { return released; }, Deadline));
    } else if (inFlight == "two wrong passwords") {
      QCOMPARE(client.Command("USER alice"), std::string("331 User name OK - need password."));
      for (int i = 0; i < 2; ++i)
        QCOMPARE(client.Command("PASS wrong"),
                 std::string("530 Incorrect password - Not logged in."));
    } else {
      QVERIFY(client.Login("alice", Password));
    }

    if (inFlight == "download") {
      data = client.OpenPassive();
      QVERIFY(data.IsOpen());
      const std::string start = client.Command("RETR big.bin");
      // Which reply comes depends on whether the server has already taken the data connection when
      // it handles RETR.
      QVERIFY2(start == "150 File follows" ||
                   start == "125 Data connection already open - starting transfer.",
               start.c_str());
      QVERIFY(PumpUntil([] { return Slot1().TransferKind == TransferRetr && Slot1().BytesOut > 0; },
                        Deadline));
    } else if (inFlight == "upload") {
      data = client.OpenPassive();
      QVERIFY(data.IsOpen());
      QCOMPARE(client.Command("STOR up.bin"), std::string("150 Ready for transfer"));
      QVERIFY(data.Send("the first part"));
      // Some bytes have reached the file while the data connection stays open, so the upload is
      // begun but not ended.
      QVERIFY(PumpUntil([this] { return QFile(f_->Drive("up.bin")).size() > 0; }, Deadline));
    } else if (inFlight == "listing") {
      // The port is never connected to, so the listing stays pending for want of a data
      // connection.
      QVERIFY(testing::PassivePort(client.Command("PASV")) != 0);
      QCOMPARE(client.Command("LIST"), std::string("150 Directory List Follows"));
      QCOMPARE(Slot1().TransferKind, TransferList);
    } else if (inFlight == "passive connection") {
      data = client.OpenPassive();
      QVERIFY(PumpUntil([] { return Slot1().Data.PasvAccepted() && Slot1().Data.DataReady(); },
                        Deadline));
    } else if (inFlight == "PORT target") {
      QCOMPARE(client.Command(testing::PortCommand(listener.Port())),
               std::string("200 PORT Command Accepted"));
    } else if (inFlight == "RNFR") {
      QCOMPARE(client.Command(std::string("RNFR ") + SmallFile),
               std::string("350 Waiting for new file name."));
    } else if (inFlight == "REST offset") {
      // An offset left behind would show in the next client's RETR: 500 bytes of the 1000-byte
      // file instead of all of them.
      QCOMPARE(client.Command("REST 500"),
               std::string("350 Restarting at 500. Send STOR or RETR to resume."));
    } else if (inFlight == "TLS") {
      QCOMPARE(client.Command("PBSZ 0"), std::string("200 PBSZ=0"));
      QCOMPARE(client.Command("PROT P"), std::string("200 Protection level set to Private"));
    }

    // With the operator's question the release has already happened inside the callback and must
    // not be repeated.
    if (!released) Release(release, client);
    QVERIFY(
        PumpUntil([] { return Slot1().ControlSocket == 0 && Server.UserCount == 0; }, Deadline));
    // Going off line stops the whole server, not just the slot, so it has to be started again
    // before the next client can connect.
    if (release == "off line") spdEnableClick();
    QVERIFY(Server.ServerActive);

    QCOMPARE(Session(f_->port, wrong), fresh);
  }
};

// A full application is needed, not a guiless one, because one of the releases closes a
// connection's window.
QTEST_MAIN(TestRelease)
#include "tst_release.moc"
