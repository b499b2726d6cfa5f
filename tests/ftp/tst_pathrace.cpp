// Confinement against a racing local process: while a thread swaps a directory of the
// home with a symbolic link that leads out of the client's view, as fast as it can, a
// client runs every file-system command through that directory, also from a current
// directory far below it (which the server holds open). Whatever the timing, nothing
// outside the view may be created, changed, deleted, read, sized or listed.
#include <fcntl.h>
#include <stdio.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QtTest>
#include <atomic>
#include <map>
#include <thread>

#include "core/state.h"
#include "support/loopback.h"
#include "support/serverfixture.h"

using testing::ServerFixture;

namespace {

constexpr char Password[] = "pw";
constexpr int Rounds = 12;
// What lies outside the view: no reply or data may ever show these.
constexpr char OutsideText[] = "OUTSIDE";
constexpr char OutsideOnlyName[] = "outonly.txt";
const char* const OutsideSecretSize = "200 14";  // SIZE of the outside secret.txt

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
  QCOMPARE(file.write(bytes), bytes.size());
}

// The directory, `levels` below d, where the commands act.
QString Below(int levels) {
  QString path = QStringLiteral("d");
  for (int i = 0; i < levels; ++i) path += "/s";
  return path;
}

// A directory with the names the commands use; `outside` marks every file's content.
void FillDirectory(const QString& path, bool outside) {
  QVERIFY(QDir().mkpath(path + "/m"));
  const QByteArray mark = outside ? QByteArray(OutsideText) : QByteArray("inside");
  WriteFile(path + "/secret.txt", outside ? QByteArray("OUTSIDE-SECRET") : QByteArray("inside"));
  WriteFile(path + "/victim.txt", mark + "-victim");
  WriteFile(path + "/a.txt", mark + "-a");
  if (outside) WriteFile(path + "/" + OutsideOnlyName, mark);
}

// Every entry below `root` with its content (directories with none).
std::map<QString, QByteArray> Snapshot(const QString& root) {
  std::map<QString, QByteArray> entries;
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    entries[path.mid(root.size())] = it.fileInfo().isDir()            ? QByteArray("<dir>")
                                     : file.open(QIODevice::ReadOnly) ? file.readAll()
                                                                      : QByteArray("<unreadable>");
  }
  return entries;
}

// The entries that differ between two snapshots.
QString Changes(const std::map<QString, QByteArray>& before,
                const std::map<QString, QByteArray>& after) {
  QStringList changed;
  for (const auto& [path, content] : before) {
    auto it = after.find(path);
    if (it == after.end())
      changed << path + " removed";
    else if (it->second != content)
      changed << path + " changed";
  }
  for (const auto& entry : after)
    if (!before.count(entry.first)) changed << entry.first + " created";
  return changed.join(", ");
}

// Swaps two names with one atomic exchange, again and again, until stopped; leaves the
// first name as it found it.
class Swapper {
 public:
  Swapper(const QString& a, const QString& b)
      : a_(QFile::encodeName(a).toStdString()), b_(QFile::encodeName(b).toStdString()) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed))
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
      if (swaps_ % 2 != 0 &&
          ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
        ++swaps_;
    });
  }
  ~Swapper() { Stop(); }
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  std::string a_, b_;
  std::atomic<bool> stop_{false};
  long swaps_ = 0;
  std::thread thread_;
};

// The client: Python's ftplib, logged in as argv[2], runs argv[3] rounds of every
// command through the directory argv[4] (d, or one below it), by paths from the home and
// then from that directory as the current one, and prints every reply and every byte it
// received.
const char* const ClientScript = R"(
import ftplib, io, sys
f = ftplib.FTP()
f.connect('127.0.0.1', int(sys.argv[1]), timeout=10)
f.login(sys.argv[2], 'pw')
home = f.pwd()
def run(call, *args):
    try:
        print(call(*args))
    except ftplib.all_errors as e:
        print('error', e)
def lines(command):
    got = []
    run(f.retrlines, command, got.append)
    print('\n'.join(got))
where = sys.argv[4]
def commands(d):
    run(f.storbinary, 'STOR %snew.txt' % d, io.BytesIO(b'new'))
    run(f.storbinary, 'APPE %svictim.txt' % d, io.BytesIO(b'appended'))
    data = []
    run(f.retrbinary, 'RETR %ssecret.txt' % d, data.append)
    print(b''.join(data))
    for command in ('LIST %s' % (d or '.'), 'NLST %s*.txt' % d, 'LIST %sa.txt' % d):
        lines(command)
    for command in ('SIZE %ssecret.txt', 'DELE %svictim.txt', 'RNFR %sa.txt', 'RNTO %sb.txt',
                    'RNFR %sb.txt', 'RNTO %sa.txt', 'MKD %smade', 'RMD %smade', 'RMD %sm'):
        run(f.sendcmd, command % d)
for _ in range(int(sys.argv[3])):
    commands(where + '/')
    try:
        f.cwd(where)
        lines('LIST')
        commands('')
        f.cwd(home)
    except ftplib.all_errors as e:
        print('error', e)
        f.cwd(home)
print('rounds done')
f.quit()
)";

}  // namespace

class TestPathRace : public QObject {
  Q_OBJECT

 private slots:
  void swappedDirectory_data() {
    QTest::addColumn<QString>("account");
    QTest::addColumn<bool>("outOfDrive");  // else out of the home, inside the drive
    QTest::addColumn<int>("levels");       // where the commands act, below d
    QTest::newRow("free account, link out of the drive") << "free" << true << 0;
    QTest::newRow("confined account, link out of the drive") << "confined" << true << 0;
    QTest::newRow("confined account, link out of the home") << "confined" << false << 0;
    QTest::newRow("free account, far below a link out of the drive") << "free" << true << 12;
    QTest::newRow("confined account, far below a link out of the home")
        << "confined" << false << 12;
  }

  void swappedDirectory() {
    QFETCH(QString, account);
    QFETCH(bool, outOfDrive);
    QFETCH(int, levels);
    ServerFixture f;
    const QString drive = QString::fromStdString(f.driveC);
    const QString outside = f.temp.filePath("outside");
    const QString beside = drive + "/other";  // inside the drive, outside the home
    FillDirectory(drive + "/FTP/" + Below(levels), false);
    FillDirectory(outside + "/" + Below(levels), true);
    FillDirectory(beside + "/" + Below(levels), true);
    QVERIFY(QFile::link(outOfDrive ? outside + "/d" : QStringLiteral("../other/d"),
                        drive + "/FTP/d.swap"));
    f.AddAccount("free", Password, NewAccountFlags, "\\FTP\\");
    f.AddAccount("confined", Password, NewAccountFlags | HomeRoot, "\\FTP\\");
    QVERIFY(f.Start());
    const auto outsideBefore = Snapshot(outside);
    const auto besideBefore = Snapshot(beside);

    Swapper swapper(drive + "/FTP/d", drive + "/FTP/d.swap");
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), ClientScript, QString::number(f.port), account,
                  QString::number(Rounds), Below(levels)});
    QVERIFY(testing::PumpUntil([&] { return python.state() == QProcess::NotRunning; }, 60000));
    const QString output = QString::fromUtf8(python.readAllStandardOutput());
    QVERIFY2(python.exitCode() == 0 && output.endsWith("rounds done\n"),
             qPrintable(output.right(2000) + python.readAllStandardError()));
    QVERIFY(swapper.Stop() > 0);
    QVERIFY(QFileInfo(drive + "/FTP/d").isDir() && !QFileInfo(drive + "/FTP/d").isSymLink());

    // Nothing outside the view changed...
    const QString changed =
        Changes(outsideBefore, Snapshot(outside)) + Changes(besideBefore, Snapshot(beside));
    QVERIFY2(changed.isEmpty(), qPrintable(changed));
    // ... and nothing from outside it reached the client.
    QStringList shown;
    for (const QString& line : output.split('\n'))
      if (line.contains(OutsideText) || line.contains(OutsideOnlyName) || line == OutsideSecretSize)
        shown << line;
    QVERIFY2(shown.isEmpty(), qPrintable(shown.join('\n')));
  }
};

QTEST_MAIN(TestPathRace)
#include "tst_pathrace.moc"
