// Real clients on the protocol extensions: interrupted 10 MiB transfers resumed by curl
// (-C -) and lftp (get -c, put -c), lftp's cls and mirror over MLSD, curl over EPSV
// and EPRT on IPv4 and IPv6, and Python's ftplib reading MLSD, with a UTF-8 name.
// Every copy is compared with its original by SHA-256.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "core/state.h"
#include "support/clientprocess.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"

using testing::ClientRun;
using testing::FileDigest;
using testing::RunClient;
using testing::ServerLogText;

namespace {

constexpr qint64 Size = 10 * 1024 * 1024 + 3;
constexpr qint64 Interrupted = 3000001;  // what the first attempt had moved

// A copy of the first `count` bytes of a file: what an interrupted transfer left.
bool CopyStart(const QString& from, const QString& to, qint64 count) {
  QFile source(from), target(to);
  if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly)) return false;
  return target.write(source.read(count)) == count;
}

// The server log from `mark` on.
std::string LogSince(size_t mark) { return ServerLogText().substr(mark); }

const char* const MlsdScript = R"(
import ftplib, json, sys
host, port = sys.argv[1], int(sys.argv[2])
ftp = ftplib.FTP()
ftp.connect(host, port, timeout=30)
ftp.login("anonymous", "ftplib@")
with open(sys.argv[3], "rb") as data:
    ftp.storbinary("STOR /tree/Gr\u00fc\u00dfe \u65e5\u672c.txt", data)
entries = {name: facts for name, facts in ftp.mlsd("/tree", ["type", "size", "perm"])}
print(json.dumps(entries))
ftp.quit()
)";

}  // namespace

class TestExtensionClients : public QObject {
  Q_OBJECT

  testing::ServerFixture f_;
  QTemporaryDir local_;  // the clients' side

  QString Url(const QString& host = "127.0.0.1") const {
    return QStringLiteral("ftp://%1:%2/")
        .arg(host.contains(':') ? "[" + host + "]" : host)
        .arg(f_.port);
  }

 private slots:
  void initTestCase() {
    QVERIFY(local_.isValid());
    QVERIFY(QDir().mkpath(f_.Drive("tree/sub/deeper")));
    QVERIFY(testing::WritePattern(f_.Drive("big.bin"), Size, 1));
    QVERIFY(testing::WritePattern(local_.filePath("big.bin"), Size, 2));
    QVERIFY(testing::WritePattern(f_.Drive("tree/one.bin"), 40000, 3));
    QVERIFY(testing::WritePattern(f_.Drive("tree/sub/two.bin"), 32767, 4));
    QVERIFY(testing::WritePattern(f_.Drive("tree/sub/deeper/three.bin"), 1, 5));
    testing::WriteDefaultSettingsTo(f_.registryFile);
    testing::SetStoredSetting(f_.registryFile, "Protocol Extensions", 1);
    testing::SetStoredSetting(f_.registryFile, "Listen IPv6", 1);
    QVERIFY(f_.Start());
    f_.OpenUpAnonymous();  // the clients upload as anonymous
    QVERIFY(Server.ProtocolExtensions);
    QVERIFY(Server.ListenSocket6 > 0);
    Server.MaxUsers = 8;
  }

  // The partial copy that an interrupted transfer left is completed from where it ended.
  void resumedTransfers_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("upload");
    QTest::addColumn<QString>("resumedBy");  // the command line that shows the resume
    const QString rest = QString("REST %1").arg(Interrupted);
    QTest::newRow("curl download") << "curl" << false << rest;
    QTest::newRow("curl upload") << "curl" << true << "APPE up-curl.bin";
    QTest::newRow("lftp get -c") << "lftp" << false << rest;
    QTest::newRow("lftp put -c") << "lftp" << true << rest;
  }
  void resumedTransfers() {
    QFETCH(QString, client);
    QFETCH(bool, upload);
    QFETCH(QString, resumedBy);
    const QString name = QStringLiteral("up-%1.bin").arg(client);
    const QString local = local_.filePath(QStringLiteral("down-%1.bin").arg(client));
    const QString source = upload ? local_.filePath("big.bin") : f_.Drive("big.bin");
    const QString target = upload ? f_.Drive(name) : local;
    QVERIFY(CopyStart(source, target, Interrupted));
    const size_t mark = ServerLogText().size();

    ClientRun run;
    if (client == "curl") {
      run = upload ? RunClient("curl", {"-sS", "-C", "-", "-T", source, Url() + name})
                   : RunClient("curl", {"-sS", "-C", "-", "-o", target, Url() + "big.bin"});
    } else {
      const QString command = upload ? QString("put -c %1 -o %2").arg(source, name)
                                     : QString("get -c big.bin -o %1").arg(target);
      run = RunClient("lftp", {"-f", "/dev/stdin"},
                      QString("set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20\n"
                              "open -u anonymous,lftp@ %1\n%2\nbye\n")
                          .arg(Url(), command)
                          .toUtf8());
    }
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QCOMPARE(FileDigest(target), FileDigest(source));
    const std::string log = LogSince(mark);
    QVERIFY2(log.find(resumedBy.toStdString()) != std::string::npos, log.c_str());
    if (!upload) QVERIFY(log.find("Restarting at byte 3000001") != std::string::npos);
  }

  // lftp lists with MLSD when FEAT offers it, and mirrors a tree with it.
  void lftpOverMlsd() {
    const size_t mark = ServerLogText().size();
    const QString mirror = local_.filePath("mirror");
    const ClientRun run =
        RunClient("lftp", {"-f", "/dev/stdin"},
                  QString("set cmd:fail-exit yes; set net:max-retries 1; set ftp:use-mlsd yes\n"
                          "open -u anonymous,lftp@ %1\ncls -1 --sort=name /tree/sub\necho ---\n"
                          "cls -l /tree/one.bin\nmirror /tree %2\nbye\n")
                      .arg(Url(), mirror)
                      .toUtf8());
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QStringList lines = run.output.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.mid(0, 3), QStringList({"/tree/sub/deeper/", "/tree/sub/two.bin", "---"}));
    QVERIFY2(lines.value(3).contains(" 40000 ") && lines.value(3).endsWith("one.bin"),
             qPrintable(run.output));
    for (const char* file : {"one.bin", "sub/two.bin", "sub/deeper/three.bin"})
      QCOMPARE(FileDigest(mirror + "/" + file), FileDigest(f_.Drive(QString("tree/") + file)));
    const std::string log = LogSince(mark);
    QVERIFY(log.find("- MLSD") != std::string::npos);
    QVERIFY2(log.find("- LIST") == std::string::npos, log.c_str());
  }

  // curl's default EPSV, and EPRT for -P, over IPv4 and IPv6: a download and an upload.
  void curlOverExtendedDataCommands_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("command");  // as it shows in the log
    QTest::newRow("EPSV IPv4") << "127.0.0.1" << false << "- EPSV";
    QTest::newRow("EPRT IPv4") << "127.0.0.1" << true << "- EPRT |1|127.0.0.1|";
    QTest::newRow("EPSV IPv6") << "::1" << false << "::1- EPSV";
    QTest::newRow("EPRT IPv6") << "::1" << true << "::1- EPRT |2|::1|";
  }
  void curlOverExtendedDataCommands() {
    QFETCH(QString, host);
    QFETCH(bool, active);
    QFETCH(QString, command);
    const QString row = QString(QTest::currentDataTag()).replace(' ', '-');
    const QString down = local_.filePath(row + ".bin");
    const size_t mark = ServerLogText().size();
    // Two runs: with both in one, curl gives each -T to the URLs in turn from the first.
    QStringList options{"-sS", "-g"};
    if (active) options << "-P" << host;
    const ClientRun got =
        RunClient("curl", options + QStringList{"-o", down, Url(host) + "tree/one.bin"});
    QVERIFY2(got.exitCode == 0, qPrintable(got.output));
    const ClientRun sent = RunClient(
        "curl", options + QStringList{"-T", local_.filePath("big.bin"), Url(host) + row + ".bin"});
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.output));
    QCOMPARE(FileDigest(down), FileDigest(f_.Drive("tree/one.bin")));
    QCOMPARE(FileDigest(f_.Drive(row + ".bin")), FileDigest(local_.filePath("big.bin")));
    const std::string log = LogSince(mark);
    QVERIFY2(log.find(command.toStdString()) != std::string::npos, log.c_str());
    QVERIFY(log.find("- PASV") == std::string::npos && log.find("- PORT") == std::string::npos);
  }

  // ftplib's mlsd() reads the facts it asks for; a UTF-8 name goes up and comes back as
  // it was, and lies on the disk in the same bytes.
  void ftplibMlsd_data() {
    QTest::addColumn<QString>("host");
    QTest::newRow("IPv4") << "127.0.0.1";
    QTest::newRow("IPv6") << "::1";
  }
  void ftplibMlsd() {
    QFETCH(QString, host);
    const QString name = QString::fromUtf8("Grüße 日本.txt");
    QFile::remove(f_.Drive("tree/" + name));
    const ClientRun run = RunClient(
        "python3", {"-c", MlsdScript, host, QString::number(f_.port), local_.filePath("big.bin")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    const QJsonObject entries = QJsonDocument::fromJson(run.output.toUtf8()).object();
    QVERIFY2(!entries.isEmpty(), qPrintable(run.output));
    QCOMPARE(entries.keys(), QStringList({".", "..", name, "one.bin", "sub"}));
    QCOMPARE(entries["one.bin"].toObject(),
             QJsonObject({{"type", "file"}, {"size", "40000"}, {"perm", "adfrw"}}));
    QCOMPARE(entries["sub"].toObject(), QJsonObject({{"type", "dir"}, {"perm", "cdeflmp"}}));
    QCOMPARE(entries[name].toObject()["size"].toString(), QString::number(Size));
    QCOMPARE(FileDigest(f_.Drive("tree/" + name)), FileDigest(local_.filePath("big.bin")));
  }
};

QTEST_MAIN(TestExtensionClients)
#include "tst_extensionclients.moc"
