// Rate limits with real clients: a limited transfer, plain or over TLS, down or up, goes
// on over many turns of its timer and takes at least the time its rate allows, while
// another client's transfer runs unlimited and ends first. Elapsed times are only ever
// held to a lower bound, which the limit guarantees and load can only lengthen.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <memory>

#include "config/settings.h"
#include "config/userrecord.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/tls.h"
#include "support/clientprocess.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"

using testing::FileDigest;
using testing::FtpClient;
using testing::PumpUntil;
using testing::RunClient;

namespace {

constexpr qint64 KiB = 1024;
const char* const HostName = testing::TestCertificateHost;

// The least time that `bytes` can take at `kibPerSecond`: a limited transfer may move two
// slices (a twentieth of a second's worth each, at least 1 KiB) at once, and then no
// more than its rate.
double LeastSeconds(qint64 bytes, int kibPerSecond) {
  const double rate = kibPerSecond * 1024.0;
  const double slice = std::max(1024.0, rate / 20);
  return (static_cast<double>(bytes) - 2 * slice) / rate;
}

// The slot that runs a transfer of `kind`; 0 when none does.
int SlotRunning(TransferKinds kind) {
  for (int slot = 1; slot <= MaxSlots; ++slot)
    if (Connections[slot].ControlSocket != 0 && Connections[slot].TransferKind == kind) return slot;
  return 0;
}

QTimer* PaceTimer() {
  return QCoreApplication::instance()->findChild<QTimer*>(QStringLiteral("PaceTimer"));
}

}  // namespace

class TestRateLimit : public QObject {
  Q_OBJECT

  testing::ServerFixture f_;
  QTemporaryDir local_;  // the clients' side
  QString certificate_;

  QString Url(const QString& path) const {
    return QStringLiteral("ftp://%1:%2%3").arg(HostName).arg(f_.port).arg(path);
  }
  QStringList Curl(bool tls) const {
    QStringList arguments{"-sS", "--resolve",
                          QStringLiteral("%1:%2:127.0.0.1").arg(HostName).arg(f_.port)};
    if (tls)
      arguments << "--ssl-reqd"
                << "--cacert" << certificate_;
    return arguments;
  }

 private slots:
  void initTestCase() {
    // A client stopped early leaves the server sending to nobody: a broken pipe, which
    // the server is to survive (it ignores the signal from its start-up on).
    std::signal(SIGPIPE, SIG_IGN);
    QVERIFY(local_.isValid());
    certificate_ = local_.filePath("cert.pem");
    const std::string key = f_.temp.filePath("key.pem").toStdString();
    std::string error;
    QVERIFY2(testing::MakeTestCertificate(certificate_.toStdString(), key, error), error.c_str());
    testing::WriteDefaultSettingsTo(f_.registryFile);
    testing::StoreCertificate(f_.registryFile, certificate_.toStdString(), key);
    testing::SetStoredSetting(f_.registryFile, MaximumDownloadRateValue, 1024);
    QVERIFY(QDir().mkpath(f_.Drive("pub")));
    QVERIFY(QDir().mkpath(f_.Drive("up")));
    QVERIFY(testing::WritePattern(f_.Drive("pub/4mib.bin"), 4 * 1024 * KiB, 21));
    QVERIFY(testing::WritePattern(f_.Drive("pub/1mib.bin"), 1024 * KiB, 22));
    QVERIFY(testing::WritePattern(local_.filePath("other.bin"), 4 * 1024 * KiB, 23));
    QVERIFY(testing::WritePattern(local_.filePath("512kib.bin"), 512 * KiB, 24));
    f_.LetAnonymousUpload();
    QVERIFY(f_.Start());
    QCOMPARE(Server.MaxDownloadRate, 1024);  // as stored
    QCOMPARE(Server.MaxUploadRate, 0);
    Server.MaxUsers = 8;
    Server.LogOptions &= ~LogDataMessages;
  }
  void cleanupTestCase() {
    f_.Stop();
    platform::ClearTlsCredentials();
  }

  // 4 MiB at 1 024 KiB/s by curl, and meanwhile another client's unlimited upload of
  // 4 MiB: the upload ends while the download still runs, and the download goes on over
  // many turns of the timer to its last byte, in no less than its rate allows.
  void aLimitedDownloadLeavesTheOthersAtFullSpeed() {
    Server.MaxDownloadRate = 1024;
    Server.MaxUploadRate = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    QProcess curl;
    curl.setProcessChannelMode(QProcess::MergedChannels);
    curl.start("curl", Curl(false) << "-o" << local_.filePath("4mib.bin") << Url("/pub/4mib.bin"));
    QVERIFY(curl.waitForStarted(10000));
    QVERIFY(
        PumpUntil([] { return SlotRunning(TransferRetr) != 0 && PaceTimer() != nullptr; }, 30000));
    QSignalSpy turns(PaceTimer(), &QTimer::timeout);
    const int download = SlotRunning(TransferRetr);

    FtpClient other;
    QVERIFY(other.Connect(f_.port));
    QVERIFY(other.ReadReply().rfind("220", 0) == 0);
    QVERIFY(other.Login("anonymous", "x"));
    testing::RawSocket data = other.OpenPassive();
    QVERIFY(data.IsOpen());
    other.Control().Send("STOR /up/other.bin\r\n");
    QVERIFY(other.ReadReply().rfind("150", 0) == 0);
    QFile source(local_.filePath("other.bin"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QVERIFY(data.Send(source.readAll().toStdString()));
    data.Close();
    QCOMPARE(other.ReadReply(), std::string("226 Transfer complete."));
    // The download had not ended when the other transfer did.
    QCOMPARE(Connections[download].TransferKind, TransferRetr);
    QVERIFY(Connections[download].Logged.bytes < 4 * 1024 * KiB);
    QCOMPARE(FileDigest(f_.Drive("up/other.bin")), FileDigest(local_.filePath("other.bin")));

    QVERIFY(PumpUntil([&] { return curl.state() == QProcess::NotRunning; }, 60000));
    QVERIFY2(curl.exitCode() == 0, curl.readAll().constData());
    QCOMPARE(FileDigest(local_.filePath("4mib.bin")), FileDigest(f_.Drive("pub/4mib.bin")));
    const double seconds = elapsed.elapsed() / 1000.0;
    QVERIFY2(seconds >= LeastSeconds(4 * 1024 * KiB, 1024), qPrintable(QString::number(seconds)));
    QVERIFY2(turns.count() >= 10, qPrintable(QString::number(turns.count())));
  }

  // Each kind of limited transfer holds to its rate: down and up, plain and over TLS.
  void eachTransferHoldsToItsRate_data() {
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<int>("rate");
    QTest::newRow("upload") << true << false << 256;
    QTest::newRow("TLS download") << false << true << 512;
    QTest::newRow("TLS upload") << true << true << 256;
  }
  void eachTransferHoldsToItsRate() {
    QFETCH(bool, upload);
    QFETCH(bool, tls);
    QFETCH(int, rate);
    Server.MaxDownloadRate = upload ? 0 : rate;
    Server.MaxUploadRate = upload ? rate : 0;
    const QString row = QString(QTest::currentDataTag()).replace(' ', '_');
    const QString sent = upload ? local_.filePath("512kib.bin") : f_.Drive("pub/1mib.bin");
    const QString received =
        upload ? f_.Drive("up/" + row + ".bin") : local_.filePath(row + ".bin");
    QStringList arguments = Curl(tls);
    if (upload)
      arguments << "-T" << sent << Url("/up/" + row + ".bin");
    else
      arguments << "-o" << received << Url("/pub/1mib.bin");
    std::unique_ptr<QSignalSpy> turns;
    QElapsedTimer elapsed;
    elapsed.start();
    const testing::ClientRun run = RunClient("curl", arguments, {}, [&] {
      if (!turns && PaceTimer() != nullptr)
        turns = std::make_unique<QSignalSpy>(PaceTimer(), &QTimer::timeout);
    });
    const double seconds = elapsed.elapsed() / 1000.0;
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QCOMPARE(FileDigest(received), FileDigest(sent));
    const qint64 size = QFile(sent).size();
    QVERIFY2(seconds >= LeastSeconds(size, rate), qPrintable(QString::number(seconds)));
    QVERIFY(turns);
    QVERIFY2(turns->count() >= 5, qPrintable(QString::number(turns->count())));
  }
};

QTEST_MAIN(TestRateLimit)
#include "tst_ratelimit.moc"
