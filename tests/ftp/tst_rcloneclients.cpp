// rclone over explicit FTP over TLS, with the protocol extensions on: copy and sync of a
// tree both ways with several connections at once, and mkdir and rmdir (which wants
// RFC 959's 250). rclone keeps one TLS session cache for all its connections and offers
// the latest session it holds on each data connection, which is another connection's as
// soon as there are several: it needs "TLS Session Reuse" 0 then, and resumes its own
// control connection's session while it uses only one. Every copy is compared with its
// original by checksum.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <map>

#include "config/settings.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/tls.h"
#include "support/clientprocess.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"

using testing::ClientRun;
using testing::FileDigest;
using testing::RunClient;

namespace {

const char* const Password = "Secret-1";

// Every file below `root`, by its path relative to it, with its checksum.
std::map<QString, QByteArray> Tree(const QString& root) {
  std::map<QString, QByteArray> files;
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    files[QDir(root).relativeFilePath(path)] = FileDigest(path);
  }
  return files;
}

}  // namespace

class TestRcloneClients : public QObject {
  Q_OBJECT

  testing::ServerFixture f_;
  QTemporaryDir local_;  // the client's side
  QString obscured_;     // the password as rclone's connection strings take it

  // A remote for rclone's command line: the server over explicit TLS, with at most
  // `connections` connections at once.
  QString Remote(const QString& path, int connections) const {
    return QStringLiteral(
               ":ftp,host=127.0.0.1,port=%1,user=sync,pass=%2,explicit_tls=true,"
               "no_check_certificate=true,concurrency=%3:%4")
        .arg(f_.port)
        .arg(obscured_)
        .arg(connections)
        .arg(path);
  }
  // rclone with `arguments`, moving up to four files at once; the most connections the
  // server held at once while it ran.
  ClientRun Rclone(const QStringList& arguments, int* mostConnections = nullptr) {
    int most = 0;
    const ClientRun run =
        RunClient("rclone",
                  QStringList{"--config", local_.filePath("rclone.conf"), "--transfers", "4",
                              "--checkers", "4", "--retries", "1", "--low-level-retries", "1",
                              "--timeout", "30s", "--contimeout", "10s"} +
                      arguments,
                  {}, [&most] { most = std::max(most, int(Server.UserCount)); });
    if (mostConnections) *mostConnections = most;
    return run;
  }

 private slots:
  void initTestCase() {
    QVERIFY(local_.isValid());
    const std::string certificate = f_.temp.filePath("cert.pem").toStdString();
    const std::string key = f_.temp.filePath("key.pem").toStdString();
    std::string error;
    QVERIFY2(testing::MakeTestCertificate(certificate, key, error), error.c_str());
    testing::WriteDefaultSettingsTo(f_.registryFile);
    testing::StoreCertificate(f_.registryFile, certificate, key);
    testing::SetStoredSetting(f_.registryFile, ProtocolExtensionsValue, 1);
    testing::SetStoredSetting(f_.registryFile, MaximumUsersValue, 16);
    f_.AddAccount("sync", Password, NewAccountFlags);
    QVERIFY(f_.Start());
    // A line for each data event would only slow the transfers down.
    Server.LogOptions &= ~LogDataMessages;

    // A tree of files around the block sizes, in two levels.
    QVERIFY(QDir().mkpath(local_.filePath("tree/sub/deeper")));
    const qint64 sizes[] = {0, 1, 32767, 32768, 1000000, 3000001};
    uint32_t seed = 1;
    for (const qint64 size : sizes) {
      QVERIFY(testing::WritePattern(local_.filePath(QStringLiteral("tree/f%1.bin").arg(size)), size,
                                    seed++));
      QVERIFY(testing::WritePattern(local_.filePath(QStringLiteral("tree/sub/g%1.bin").arg(size)),
                                    size, seed++));
    }
    QVERIFY(testing::WritePattern(local_.filePath("tree/sub/deeper/h.bin"), 70000, seed++));

    const ClientRun obscure = RunClient("rclone", {"obscure", Password});
    QVERIFY2(obscure.exitCode == 0, qPrintable(obscure.output));
    obscured_ = obscure.output.trimmed();
  }
  void cleanupTestCase() {
    f_.Stop();
    platform::ClearTlsCredentials();
  }

  // With "TLS Session Reuse" 0: the tree goes up with copy and comes back down with sync,
  // several connections at once over TLS; a sync up after changes leaves exactly the
  // local tree on the server; mkdir and rmdir make and remove a directory.
  void severalConnectionsOverTls() {
    Server.TlsSessionReuse = false;
    const auto restore = qScopeGuard([] { Server.TlsSessionReuse = true; });
    const std::map<QString, QByteArray> tree = Tree(local_.filePath("tree"));
    const qsizetype encryptedBefore =
        QString::fromStdString(testing::ServerLogText()).count("Data connection encrypted: TLS");

    int most = 0;
    ClientRun run = Rclone({"copy", local_.filePath("tree"), Remote("/copy", 8)}, &most);
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QVERIFY2(most > 1, qPrintable(QString::number(most)));
    QCOMPARE(Tree(f_.Drive("copy")), tree);
    const qsizetype encrypted =
        QString::fromStdString(testing::ServerLogText()).count("Data connection encrypted: TLS") -
        encryptedBefore;
    QVERIFY2(encrypted >= qsizetype(tree.size()), qPrintable(QString::number(encrypted)));

    run = Rclone({"sync", Remote("/copy", 8), local_.filePath("down")}, &most);
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QVERIFY2(most > 1, qPrintable(QString::number(most)));
    QCOMPARE(Tree(local_.filePath("down")), tree);

    // One file gone, one changed, one new: the server's copy follows.
    QVERIFY(QFile::remove(local_.filePath("tree/f1.bin")));
    QVERIFY(testing::WritePattern(local_.filePath("tree/sub/g1000000.bin"), 1000001, 99));
    QVERIFY(testing::WritePattern(local_.filePath("tree/sub/deeper/new.bin"), 5000, 100));
    run = Rclone({"sync", local_.filePath("tree"), Remote("/copy", 8)});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QCOMPARE(Tree(f_.Drive("copy")), Tree(local_.filePath("tree")));

    run = Rclone({"mkdir", Remote("/copy/made", 8)});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QVERIFY(QFileInfo(f_.Drive("copy/made")).isDir());
    run = Rclone({"rmdir", Remote("/copy/made", 8)});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QVERIFY(!QFileInfo::exists(f_.Drive("copy/made")));
  }

  // With a single connection rclone offers its control connection's own session, and a
  // server that requires it (the default) serves it.
  void oneConnectionResumesItsOwnSession() {
    QVERIFY(Server.TlsSessionReuse);
    int most = 0;
    const ClientRun run = Rclone({"copy", local_.filePath("tree"), Remote("/one", 1)}, &most);
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QCOMPARE(most, 1);
    QCOMPARE(Tree(f_.Drive("one")), Tree(local_.filePath("tree")));
  }
};

QTEST_MAIN(TestRcloneClients)
#include "tst_rcloneclients.moc"
