// The kelvadon program and clients that leave a download early: the data connection
// closed or reset while the server still sends, in passive and in active mode, from the
// start of the file and restarted (REST), in clear text and over TLS. No signal that a
// socket raises ends the program: each download ends with one 426, the client's session
// goes on, and the next client is served.
#include <poll.h>
#include <sys/socket.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <memory>

#include "config/settings.h"
#include "e2e/programrun.h"
#include "support/clientprocess.h"
#include "support/datapeers.h"
#include "support/loopback.h"
#include "support/storedsettings.h"
#include "support/tlspeer.h"

using testing::Program;
using testing::RawListener;
using testing::RawSocket;
using testing::TlsFtpClient;
using testing::TlsPeer;

namespace {

constexpr int Deadline = 15000;
// Far more than the loopback sockets of both ends hold: the server is still sending when
// the client leaves.
constexpr qint64 BigFile = 48 * 1024 * 1024;
// Where the client leaves.
constexpr size_t EarlyEnd = 1024 * 1024;
const char* const Aborted = "426 Connection closed; transfer aborted.";

// Receives from the non-blocking socket `fd` as fast as the bytes come (the server is
// another process: nothing needs the event loop meanwhile) until at least `count` bytes
// are in `data` and nothing more waits, so that the server is still sending and a close
// now leaves nothing unread; or until four times as many have come. False when the
// connection ends or nothing comes for a while first.
bool ReadAsItComes(int fd, std::string& data, size_t count) {
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      data.append(chunk, static_cast<size_t>(got));
      if (data.size() >= 4 * count) return true;
      continue;
    }
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    if (data.size() >= count) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, Deadline) <= 0) return false;
  }
}

}  // namespace

class TestEarlyClose : public QObject {
  Q_OBJECT

  QTemporaryDir home_;
  std::unique_ptr<Program> program_;
  int port_ = 0;

  // A client logged in as anonymous; over TLS, with its data connections protected.
  std::unique_ptr<TlsFtpClient> Client(bool tls) {
    auto client = std::make_unique<TlsFtpClient>();
    if (!client->Connect(port_) || client->ReadReply().rfind("220", 0) != 0) return nullptr;
    if (tls && client->Secure() != "234 AUTH TLS OK - starting TLS negotiation") return nullptr;
    if (!client->Login("anonymous", "early@") ||
        (tls && (client->Command("PBSZ 0") != "200 PBSZ=0" ||
                 client->Command("PROT P") != "200 Protection level set to Private")))
      return nullptr;
    return client;
  }

 private slots:
  void initTestCase() {
    QVERIFY(home_.isValid());
    const QString drive = home_.filePath(QStringLiteral("ftp"));
    QVERIFY(QDir().mkpath(drive));
    QVERIFY(testing::WritePattern(drive + QStringLiteral("/big.bin"), BigFile, 5));
    QVERIFY(testing::WritePattern(drive + QStringLiteral("/small.bin"), 1000, 6));
    const std::string registry = home_.filePath(QStringLiteral("registry.sqlite")).toStdString();
    const std::string certificate = home_.filePath(QStringLiteral("cert.pem")).toStdString();
    const std::string key = home_.filePath(QStringLiteral("key.pem")).toStdString();
    std::string error;
    QVERIFY2(testing::MakeTestCertificate(certificate, key, error), error.c_str());
    testing::WriteDefaultSettingsTo(registry);
    testing::SetStoredSetting(registry, MaximumUsersValue, 10);
    // No log lines: the server log goes to standard output, which this test does not read
    // while a client waits, and a server that waits for its pipe sends nothing.
    testing::SetStoredSetting(registry, LogOptionsValue, 0);
    testing::SetStoredSetting(registry, ProtocolExtensionsValue, 1);
    testing::StoreCertificate(registry, certificate, key);
    program_ = std::make_unique<Program>(
        testing::PrivateHome(home_),
        QStringList{QStringLiteral("--headless"), QStringLiteral("--registry"),
                    QString::fromStdString(registry), QStringLiteral("--drive"),
                    QStringLiteral("C=") + drive});
    port_ = program_->Port();
    QVERIFY2(port_ > 0, qPrintable(program_->StandardError()));
  }
  void cleanupTestCase() {
    if (!program_) return;
    QVERIFY2(program_->process.state() == QProcess::Running, qPrintable(program_->StandardError()));
    program_->Signal(SIGTERM);
    QVERIFY(program_->Ended());
    QCOMPARE(program_->process.exitCode(), 0);
  }

  void theDownloadEndsAndTheServerServesOn_data() {
    QTest::addColumn<bool>("passive");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<bool>("reset");
    for (const bool tls : {false, true})
      for (const bool passive : {true, false})
        for (const bool restart : {false, true})
          for (const bool reset : {false, true})
            QTest::addRow("%s, %s, %s, %s", tls ? "TLS" : "clear", passive ? "passive" : "active",
                          restart ? "REST" : "from the start", reset ? "reset" : "closed")
                << passive << restart << tls << reset;
  }
  void theDownloadEndsAndTheServerServesOn() {
    QFETCH(bool, passive);
    QFETCH(bool, restart);
    QFETCH(bool, tls);
    QFETCH(bool, reset);
    auto client = Client(tls);
    QVERIFY(client);
    RawListener listener;
    RawSocket data;
    QVERIFY(testing::OpenDataChannel(*client, passive, listener, data));
    if (restart)
      QCOMPARE(client->Command("REST 1000"),
               std::string("350 Restarting at 1000. Send STOR or RETR to resume."));
    const std::string start = client->Command("RETR big.bin");
    QVERIFY2(start == "150 File follows" ||
                 (passive && start == "125 Data connection already open - starting transfer."),
             start.c_str());
    if (!passive) data = listener.Accept();
    QVERIFY(data.IsOpen());

    // Some megabytes of the file arrive, taken as fast as they come; the client leaves at
    // once, while the server is still in the middle of sending.
    std::string got;
    std::unique_ptr<TlsPeer> peer;
    if (tls) {
      peer = std::make_unique<TlsPeer>(std::move(data));
      QVERIFY(peer->Handshake(client->Session()));
      QVERIFY(peer->ReadAtLeast(got, EarlyEnd, Deadline));
    } else {
      QVERIFY(ReadAsItComes(data.Fd(), got, EarlyEnd));
    }
    QVERIFY(got.size() >= size_t(EarlyEnd));
    // Closed with nothing unread, the client's end goes first; the server's next bytes
    // are answered with a reset, and its socket is half closed when its send fails.
    RawSocket& socket = tls ? peer->Socket() : data;
    if (reset)
      socket.Reset();
    else
      socket.Close();

    QCOMPARE(client->ReadReply(Deadline), std::string(Aborted));
    QCOMPARE(client->Command("NOOP"), std::string("200 No operation completed successfully"));
    QVERIFY2(program_->process.state() == QProcess::Running, qPrintable(program_->StandardError()));

    // The next client is served, a whole file included.
    auto next = Client(false);
    QVERIFY(next);
    RawSocket nextData = next->OpenPassive();
    QVERIFY(nextData.IsOpen());
    const std::string nextStart = next->Command("RETR small.bin");
    QVERIFY2(nextStart.rfind("150 ", 0) == 0 || nextStart.rfind("125 ", 0) == 0, nextStart.c_str());
    std::string small;
    QVERIFY(nextData.ReadAll(small));
    QCOMPARE(small.size(), size_t(1000));
    QCOMPARE(next->ReadReply(), std::string("226 Transfer complete."));
    QCOMPARE(next->Command("QUIT").substr(0, 4), std::string("221 "));
    QCOMPARE(client->Command("QUIT").substr(0, 4), std::string("221 "));
  }
};

QTEST_GUILESS_MAIN(TestEarlyClose)
#include "tst_earlyclose.moc"
