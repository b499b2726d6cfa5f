// Real FTP clients move files up and down, in passive and in active mode: curl, lftp
// (get, put, mirror, mirror -R), wget and Python's ftplib. Every copy is compared with
// its original by checksum. The clients run as processes while the test's thread
// serves them.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <algorithm>
#include <functional>

#include "core/log.h"
#include "core/state.h"
#include "support/clientprocess.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "ui/mainlog.h"

using testing::ClientRun;
using testing::RunClient;

namespace {

QByteArray Digest(const QString& path) { return testing::FileDigest(path); }

// The sizes around the block of 32767 bytes, and one above ten megabytes.
const std::vector<qint64> Sizes = {0, 1, 32767, 32768, 10485761};

QString NameOf(qint64 size) { return QStringLiteral("f%1.bin").arg(size); }

const char* const FtplibScript = R"(
import ftplib, os, sys
host, port, passive, source, target, local = sys.argv[1:7]
names = sys.argv[7:]
ftp = ftplib.FTP()
ftp.connect(host, int(port), timeout=60)
ftp.login("anonymous", "ftplib@")
ftp.set_pasv(passive == "passive")
for name in names:
    with open(os.path.join(local, "down", name), "wb") as out:
        ftp.retrbinary("RETR " + source + name, out.write)
    with open(os.path.join(local, "src", name), "rb") as data:
        ftp.storbinary("STOR " + target + name, data)
ftp.quit()
)";

// Resumes a download into the partial copy `local` as ftplib's users do: REST with the
// copy's length, then the rest appended. Prints the server's refusal when REST is refused.
const char* const FtplibResumeScript = R"(
import ftplib, os, sys
host, port, remote, local = sys.argv[1:5]
ftp = ftplib.FTP()
ftp.connect(host, int(port), timeout=60)
ftp.login("anonymous", "ftplib@")
with open(local, "ab") as out:
    try:
        ftp.retrbinary("RETR " + remote, out.write, rest=os.path.getsize(local))
    except ftplib.error_perm as refusal:
        print("refused:", refusal)
ftp.quit()
)";

// A copy of the first `count` bytes of a file: what an interrupted download left.
bool CopyStart(const QString& from, const QString& to, qint64 count) {
  QFile source(from), target(to);
  if (!source.open(QIODevice::ReadOnly) || !target.open(QIODevice::WriteOnly)) return false;
  return target.write(source.read(count)) == count;
}

}  // namespace

class TestTransferClients : public QObject {
  Q_OBJECT

  testing::ServerFixture f_;
  QTemporaryDir local_;  // the clients' side
  QString url_;

  // A fresh folder on the server for one row's uploads, and one on the client's side
  // for its downloads.
  void Folders(const QString& row) {
    QVERIFY(QDir().mkpath(f_.Drive("up/" + row)));
    QVERIFY(QDir().mkpath(local_.filePath(row + "/down")));
  }
  void CompareDownloads(const QString& folder) {
    for (const qint64 size : Sizes)
      QCOMPARE(Digest(folder + "/" + NameOf(size)), Digest(f_.Drive("src/" + NameOf(size))));
  }
  void CompareUploads(const QString& folder) {
    for (const qint64 size : Sizes)
      QCOMPARE(Digest(folder + "/" + NameOf(size)), Digest(local_.filePath("src/" + NameOf(size))));
  }

 private slots:
  void initTestCase() {
    QVERIFY(local_.isValid());
    QVERIFY(QDir().mkpath(f_.Drive("src")));
    QVERIFY(QDir().mkpath(f_.Drive("up")));
    QVERIFY(QDir().mkpath(local_.filePath("src")));
    uint32_t seed = 1;
    for (const qint64 size : Sizes) {
      // The server's copies and the client's differ, so that an upload cannot pass by
      // finding the file the download left.
      QVERIFY(testing::WritePattern(f_.Drive("src/" + NameOf(size)), size, seed++));
      QVERIFY(testing::WritePattern(local_.filePath("src/" + NameOf(size)), size, seed++));
    }
    QVERIFY(f_.Start());
    f_.OpenUpAnonymous();  // the clients upload as anonymous
    Server.MaxUsers = 8;
    url_ = QStringLiteral("ftp://127.0.0.1:%1/").arg(f_.port);
  }

  void clients_data() {
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("passive");
    for (const char* client : {"curl", "lftp", "wget", "ftplib"}) {
      QTest::addRow("%s passive", client) << client << true;
      QTest::addRow("%s active", client) << client << false;
    }
  }
  void clients() {
    QFETCH(QString, client);
    QFETCH(bool, passive);
    const QString row = client + (passive ? "_passive" : "_active");
    Folders(row);
    const QString down = local_.filePath(row + "/down");
    const QString up = f_.Drive("up/" + row);

    if (client == "curl") {
      QStringList get{"-sS"};
      QStringList put{"-sS"};
      if (!passive)
        get << "-P"
            << "127.0.0.1",
            put << "-P"
                << "127.0.0.1";
      for (const qint64 size : Sizes) {
        get << "-o" << down + "/" + NameOf(size) << url_ + "src/" + NameOf(size);
        put << "-T" << local_.filePath("src/" + NameOf(size)) << url_ + "up/" + row + "/";
      }
      // curl tells each download's size and last reply; it writes no file for a download
      // of no bytes.
      get << "-w"
          << "%{size_download} %{response_code}\n";
      ClientRun got = RunClient("curl", get);
      QVERIFY2(got.exitCode == 0, qPrintable(got.output));
      QStringList told;
      for (const qint64 size : Sizes) told << QStringLiteral("%1 226").arg(size);
      QCOMPARE(got.output.split('\n', Qt::SkipEmptyParts), told);
      for (const qint64 size : Sizes) {
        const QString copy = down + "/" + NameOf(size);
        if (size == 0 && !QFile::exists(copy)) continue;
        QCOMPARE(Digest(copy), Digest(f_.Drive("src/" + NameOf(size))));
      }
      ClientRun sent = RunClient("curl", put);
      QVERIFY2(sent.exitCode == 0, qPrintable(sent.output));
      CompareUploads(up);
    } else if (client == "wget") {
      QStringList get{"-q", "-P", down};
      if (!passive) get << "--no-passive-ftp";
      for (const qint64 size : Sizes) get << url_ + "src/" + NameOf(size);
      ClientRun got = RunClient("wget", get);
      QVERIFY2(got.exitCode == 0, qPrintable(got.output));
      CompareDownloads(down);
    } else if (client == "ftplib") {
      QStringList arguments{"-c",
                            FtplibScript,
                            "127.0.0.1",
                            QString::number(f_.port),
                            passive ? "passive" : "active",
                            "/src/",
                            "/up/" + row + "/",
                            local_.filePath(row)};
      QVERIFY(QDir().mkpath(local_.filePath(row + "/src")));
      for (const qint64 size : Sizes) {
        arguments << NameOf(size);
        QFile::copy(local_.filePath("src/" + NameOf(size)),
                    local_.filePath(row + "/src/" + NameOf(size)));
      }
      ClientRun run = RunClient("python3", arguments);
      QVERIFY2(run.exitCode == 0, qPrintable(run.output));
      CompareDownloads(down);
      CompareUploads(up);
    } else {
      QString script = QStringLiteral(
                           "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20; "
                           "set ftp:passive-mode %1; set xfer:clobber yes\n"
                           "open -u anonymous,lftp@ %2\n")
                           .arg(passive ? "on" : "off", url_);
      for (const qint64 size : Sizes) {
        script += QStringLiteral("get /src/%1 -o %2/%1\n").arg(NameOf(size), down);
        script += QStringLiteral("put %1 -o /up/%2/%3\n")
                      .arg(local_.filePath("src/" + NameOf(size)), row, NameOf(size));
      }
      script += QStringLiteral("mirror /src %1/mirror\n").arg(local_.filePath(row));
      script += QStringLiteral("mirror -R %1 /up/%2/mirror\n").arg(local_.filePath("src"), row);
      script += "bye\n";
      ClientRun run = RunClient("lftp", {"-f", "/dev/stdin"}, script.toUtf8());
      QVERIFY2(run.exitCode == 0, qPrintable(run.output + "\n" + script));
      CompareDownloads(down);
      CompareUploads(up);
      CompareDownloads(local_.filePath(row + "/mirror"));
      CompareUploads(up + "/mirror");
    }
  }

  // Without the protocol extensions a download does not restart: REST is refused with
  // 502, so that a client that resumes never appends the whole file to its partial copy.
  // lftp's get -c then fetches the file again from its start; ftplib gives up.
  void resumeIsRefusedWithoutTheExtensions_data() {
    QTest::addColumn<QString>("client");
    QTest::newRow("lftp get -c") << "lftp";
    QTest::newRow("ftplib retrbinary rest") << "ftplib";
  }
  void resumeIsRefusedWithoutTheExtensions() {
    QFETCH(QString, client);
    QVERIFY(!Server.ProtocolExtensions);
    const QString source = f_.Drive("src/" + NameOf(10485761));
    const QString partial = local_.filePath("partial-" + client + ".bin");
    QVERIFY(CopyStart(source, partial, 5000));
    const QByteArray before = Digest(partial);
    const size_t mark = testing::ServerLogText().size();
    ClientRun run;
    if (client == "lftp")
      run = RunClient("lftp", {"-f", "/dev/stdin"},
                      QString("set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 20\n"
                              "open -u anonymous,lftp@ %1\nget -c /src/%2 -o %3\nbye\n")
                          .arg(url_, NameOf(10485761), partial)
                          .toUtf8());
    else
      run = RunClient("python3", {"-c", FtplibResumeScript, "127.0.0.1", QString::number(f_.port),
                                  "/src/" + NameOf(10485761), partial});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    if (client == "lftp") {
      QCOMPARE(Digest(partial), Digest(source));
    } else {
      QCOMPARE(Digest(partial), before);
      QVERIFY2(run.output.contains("refused: 502 Command not implemented."),
               qPrintable(run.output));
    }
    const std::string log = testing::ServerLogText().substr(mark);
    QVERIFY2(log.find("REST 5000") != std::string::npos &&
                 log.find("502 Command not implemented.") != std::string::npos,
             log.c_str());
  }

  // Files above 2 GiB move whole and are counted right. A sparse file keeps the disk
  // small; its last bytes are not zero, so a cut or a wrap-around shows.
  void beyondTwoGiB() {
    const qint64 size = (qint64(1) << 31) + 12345;
    {
      QFile file(f_.Drive("src/huge.bin"));
      QVERIFY(file.open(QIODevice::WriteOnly));
      QVERIFY(file.resize(size - 8));
      QVERIFY(file.seek(size - 8));
      QCOMPARE(file.write("tail end", 8), qint64(8));
    }
    // A line for each of the 65 000 data events would only slow this down.
    const int32_t logOptions = Server.LogOptions;
    Server.LogOptions &= ~LogDataMessages;
    const auto restore = qScopeGuard([logOptions] { Server.LogOptions = logOptions; });
    // The connection's counters, watched while the client runs: its slot is released
    // when it leaves.
    int64_t counted = 0;
    const auto watch = [&counted] {
      for (int slot = 1; slot <= MaxSlots; ++slot)
        counted = std::max({counted, Connections[slot].BytesOut, Connections[slot].BytesIn});
    };
    ClientRun got = RunClient(
        "curl", {"-sS", "-o", "/dev/null", "-w", "%{size_download}", url_ + "src/huge.bin"}, {},
        watch);
    QVERIFY2(got.exitCode == 0, qPrintable(got.output));
    QCOMPARE(got.output.trimmed().toLongLong(), size);
    QVERIFY(counted > size);
    counted = 0;

    ClientRun sent =
        RunClient("curl", {"-sS", "-T", f_.Drive("src/huge.bin"), url_ + "up/huge.bin"}, {}, watch);
    QVERIFY2(sent.exitCode == 0, qPrintable(sent.output));
    QVERIFY(counted > size);
    QFile stored(f_.Drive("up/huge.bin"));
    QCOMPARE(stored.size(), size);
    QVERIFY(stored.open(QIODevice::ReadOnly));
    QVERIFY(stored.seek(size - 8));
    QCOMPARE(stored.read(8), QByteArray("tail end"));
    stored.close();
    QFile::remove(f_.Drive("up/huge.bin"));
    QFile::remove(f_.Drive("src/huge.bin"));
  }
};

QTEST_MAIN(TestTransferClients)
#include "tst_transferclients.moc"
