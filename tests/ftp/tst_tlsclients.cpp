// Real clients over explicit TLS: curl (--ssl-reqd, and --ftp-ssl-control with clear
// data), lftp (ftp:ssl-force) and Python's ftplib.FTP_TLS with prot_p(), each verifying
// the server's self-signed certificate, list, download and upload 10 MiB in passive and
// in active mode; every copy is compared with its original by checksum.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "config/settings.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/tls.h"
#include "support/clientprocess.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"

using testing::FileDigest;
using testing::RunClient;

namespace {

constexpr qint64 FileSize = 10 * 1024 * 1024;
const char* const HostName = testing::TestCertificateHost;

// ftplib's FTP_TLS does not offer the control connection's session on its data
// connections, which a server that wants it resumed refuses; this client does.
const char* const FtplibScript = R"(
import ftplib, io, os, ssl, sys
host, port, passive, cafile, local, target = sys.argv[1:7]

class ResumingFTP(ftplib.FTP_TLS):
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size

context = ssl.create_default_context(cafile=cafile)
context.check_hostname = False  # the certificate names kelvadon.test, not 127.0.0.1
ftp = ResumingFTP(context=context)
ftp.connect(host, int(port), timeout=60)
ftp.login("anonymous", "ftplib@")
ftp.prot_p()
ftp.set_pasv(passive == "passive")
names = ftp.nlst("/src/")
if "big.bin" not in " ".join(names):
    sys.exit("listing lacks big.bin: %r" % names)
with open(os.path.join(local, "down", "big.bin"), "wb") as out:
    ftp.retrbinary("RETR /src/big.bin", out.write)
with open(os.path.join(local, "src", "big.bin"), "rb") as data:
    ftp.storbinary("STOR " + target + "big.bin", data)
ftp.quit()
)";

// Python's stock ftplib.FTP_TLS: its data connections offer no TLS session. Prints the
// server's refusal of a transfer.
const char* const StockFtplibScript = R"(
import ftplib, os, ssl, sys
host, port, cafile, local, target = sys.argv[1:6]
context = ssl.create_default_context(cafile=cafile)
context.check_hostname = False  # the certificate names kelvadon.test, not 127.0.0.1
ftp = ftplib.FTP_TLS(context=context)
ftp.connect(host, int(port), timeout=60)
ftp.login("anonymous", "ftplib@")
ftp.prot_p()
def download():
    with open(os.path.join(local, "down.bin"), "wb") as out:
        ftp.retrbinary("RETR /src/big.bin", out.write)
def upload():
    with open(os.path.join(local, "src.bin"), "rb") as data:
        ftp.storbinary("STOR " + target, data)
for transfer in (download, upload):
    try:
        try:
            transfer()
        except (ssl.SSLError, OSError):
            ftp.voidresp()  # the data connection failed: the server's reply tells why
            raise
    except ftplib.error_temp as refusal:
        print("refused:", refusal)
ftp.quit()
)";

}  // namespace

class TestTlsClients : public QObject {
  Q_OBJECT

  testing::ServerFixture f_;
  QTemporaryDir local_;  // the clients' side
  QString certificate_;

  QString Url() const { return QStringLiteral("ftp://%1:%2/").arg(HostName).arg(f_.port); }
  QString Resolve() const { return QStringLiteral("%1:%2:127.0.0.1").arg(HostName).arg(f_.port); }

 private slots:
  void initTestCase() {
    QVERIFY(local_.isValid());
    certificate_ = local_.filePath("cert.pem");
    const std::string key = f_.temp.filePath("key.pem").toStdString();
    std::string error;
    QVERIFY2(testing::MakeTestCertificate(certificate_.toStdString(), key, error), error.c_str());
    testing::StoreCertificate(f_.registryFile, certificate_.toStdString(), key);
    QVERIFY(QDir().mkpath(f_.Drive("src")));
    QVERIFY(QDir().mkpath(f_.Drive("up")));
    QVERIFY(QDir().mkpath(local_.filePath("src")));
    // The server's copy and the client's differ, so that an upload cannot pass by finding
    // the file the download left.
    QVERIFY(testing::WritePattern(f_.Drive("src/big.bin"), FileSize, 11));
    QVERIFY(testing::WritePattern(local_.filePath("src/big.bin"), FileSize, 12));
    QVERIFY(f_.Start());
    f_.OpenUpAnonymous();  // the clients upload as anonymous
    Server.MaxUsers = 8;
    // A line for each data event would push the lines counted below out of the window.
    Server.LogOptions &= ~LogDataMessages;
  }
  void cleanupTestCase() {
    f_.Stop();
    platform::ClearTlsCredentials();
  }

  void clients_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("passive");
    QTest::addColumn<bool>("protectedData");
    // curl 7.88 cannot make a TLS data connection in active mode (curl issue 10666): its
    // active runs keep the data in clear text.
    QTest::newRow("curl --ssl-reqd passive") << "curl" << true << true;
    QTest::newRow("curl --ftp-ssl-control passive") << "curl" << true << false;
    QTest::newRow("curl --ftp-ssl-control active") << "curl" << false << false;
    for (const char* client : {"lftp", "ftplib"}) {
      QTest::addRow("%s passive", client) << client << true << true;
      QTest::addRow("%s active", client) << client << false << true;
    }
  }
  void clients() {
    QFETCH(QString, client);
    QFETCH(bool, passive);
    QFETCH(bool, protectedData);
    const QString row = QString(QTest::currentDataTag()).replace(' ', '_').remove('-');
    const QString down = local_.filePath(row + "/down");
    QVERIFY(QDir().mkpath(down));
    QVERIFY(QDir().mkpath(f_.Drive("up/" + row)));
    const QString up = f_.Drive("up/" + row);
    const qsizetype encryptedBefore = QString::fromStdString(testing::ServerLogText())
                                          .count("Data connection encrypted: TLS 1.3");

    if (client == "curl") {
      QStringList common{"-sS",       protectedData ? "--ssl-reqd" : "--ftp-ssl-control",
                         "--cacert",  certificate_,
                         "--resolve", Resolve()};
      // A range of ports below the system's own: on a busy machine curl's one attempt to
      // bind a port the system picks can fail.
      if (!passive)
        common << "-P"
               << "127.0.0.1:20000-32000";
      const testing::ClientRun list = RunClient("curl", common + QStringList{Url() + "src/"});
      QVERIFY2(list.exitCode == 0, qPrintable(list.output));
      QVERIFY2(list.output.contains(" big.bin"), qPrintable(list.output));
      const testing::ClientRun got =
          RunClient("curl", common + QStringList{"-o", down + "/big.bin", Url() + "src/big.bin"});
      QVERIFY2(got.exitCode == 0, qPrintable(got.output));
      const testing::ClientRun sent = RunClient(
          "curl",
          common + QStringList{"-T", local_.filePath("src/big.bin"), Url() + "up/" + row + "/"});
      QVERIFY2(sent.exitCode == 0, qPrintable(sent.output));
    } else if (client == "lftp") {
      const QString script =
          QStringLiteral(
              "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20\n"
              "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ftp:ssl-protect-list "
              "true\n"
              "set ssl:verify-certificate yes; set ssl:ca-file %1; set ssl:check-hostname no\n"
              "set ftp:passive-mode %2; set xfer:clobber yes\n"
              "open -u anonymous,lftp@ ftp://127.0.0.1:%3\n"
              "cls -1 /src/\n"
              "get /src/big.bin -o %4/big.bin\n"
              "put %5 -o /up/%6/big.bin\n"
              "bye\n")
              .arg(certificate_, passive ? "on" : "off", QString::number(f_.port), down,
                   local_.filePath("src/big.bin"), row);
      const testing::ClientRun run = RunClient("lftp", {"-f", "/dev/stdin"}, script.toUtf8());
      QVERIFY2(run.exitCode == 0, qPrintable(run.output + "\n" + script));
      QVERIFY2(run.output.contains("big.bin"), qPrintable(run.output));
    } else {
      QVERIFY(QDir().mkpath(local_.filePath(row + "/src")));
      QVERIFY(QFile::copy(local_.filePath("src/big.bin"), local_.filePath(row + "/src/big.bin")));
      const testing::ClientRun run =
          RunClient("python3", {"-c", FtplibScript, "127.0.0.1", QString::number(f_.port),
                                passive ? "passive" : "active", certificate_, local_.filePath(row),
                                "/up/" + row + "/"});
      QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    }
    QCOMPARE(FileDigest(down + "/big.bin"), FileDigest(f_.Drive("src/big.bin")));
    QCOMPARE(FileDigest(up + "/big.bin"), FileDigest(local_.filePath("src/big.bin")));
    const std::string log = testing::ServerLogText();
    QVERIFY(log.find("Control connection encrypted: TLS 1.3") != std::string::npos);
    const qsizetype encrypted =
        QString::fromStdString(log).count("Data connection encrypted: TLS 1.3") - encryptedBefore;
    if (protectedData)
      QVERIFY2(encrypted >= 3, qPrintable(QString::number(encrypted)));
    else
      QCOMPARE(encrypted, qsizetype(0));
  }

  // Stock ftplib transfers over TLS only while "TLS Session Reuse" is off; on, each of its
  // data connections is refused with 425 and no byte moves.
  void stockFtplib_data() {
    QTest::addColumn<bool>("reuse");
    QTest::newRow("TLS Session Reuse 0") << false;
    QTest::newRow("TLS Session Reuse 1") << true;
  }
  void stockFtplib() {
    QFETCH(bool, reuse);
    Server.TlsSessionReuse = reuse;
    const auto restore = qScopeGuard([] { Server.TlsSessionReuse = true; });
    const QString folder = local_.filePath(QStringLiteral("stock%1").arg(int(reuse)));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::copy(local_.filePath("src/big.bin"), folder + "/src.bin"));
    const QString target = QStringLiteral("/up/stock%1.bin").arg(int(reuse));
    const testing::ClientRun run =
        RunClient("python3", {"-c", StockFtplibScript, "127.0.0.1", QString::number(f_.port),
                              certificate_, folder, target});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    if (reuse) {
      // Both transfers; the upload's file was made by STOR, before its data connection.
      QCOMPARE(run.output.count("refused: 425 Can't open data connection."), 2);
      QCOMPARE(QFileInfo(f_.Drive(target)).size(), qint64(0));
      return;
    }
    QVERIFY2(!run.output.contains("refused"), qPrintable(run.output));
    QCOMPARE(FileDigest(folder + "/down.bin"), FileDigest(f_.Drive("src/big.bin")));
    QCOMPARE(FileDigest(f_.Drive(target)), FileDigest(folder + "/src.bin"));
  }
};

QTEST_MAIN(TestTlsClients)
#include "tst_tlsclients.moc"
