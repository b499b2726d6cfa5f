// Directory listings as real clients see them: lftp (ls, cls, nlist), curl (directory
// URLs and --list-only) and Python's ftplib (dir, nlst, retrlines), each in passive and
// in active mode. lftp's cls shows what it parsed out of the LIST lines.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>
#include <memory>

#include "core/state.h"
#include "support/loopback.h"
#include "support/serverfixture.h"

using testing::PumpUntil;
using testing::ServerFixture;

namespace {

// Runs external FTP clients as child processes against a server inside the test process, and
// compares what they print with fixed text. The home folder is laid out and the server started
// once, then each data-driven case builds a command line or script, has RunClient run it, and
// checks the exit code, the protocol trace and the listing. Bracketed markers echoed by the lftp
// and Python scripts let Section cut out one command's output. The expected lines repeat the sizes
// and times given to WriteFile, so the two must change together.
constexpr char Account[] = "client";
constexpr char Password[] = "pw";
// Eleven digits, one more than the LIST size column holds, and too large for 32 bits.
constexpr qint64 HugeSize = 12345678901;

int ThisYear() { return QDate::currentDate().year(); }

// The time is set last because resizing the file would change it again. Resizing writes no data,
// so the huge file need not fill the disk where sparse files are supported. A failed QVERIFY
// returns only from this helper: the test is marked failed, but its caller runs on.
void WriteFile(const QString& path, qint64 size, const QDateTime& modified) {
  QFile file(path);
  QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
  QVERIFY(file.resize(size));
  QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
}

// The LIST lines of the files of the home, whose times are fixed.
QString NotesLine() {
  return QStringLiteral("----------   1 noone    nogroup       1234 Jan 05 14:30 notes.txt");
}
// A file of another year shows the year where the time would be; "2019" is one character shorter
// than "14:30", so a second blank keeps the names aligned.
QString OldLine() {
  return QStringLiteral("----------   1 noone    nogroup         10 Jul 04 2019  old.txt");
}
QString HugeLine() {
  return QStringLiteral("----------   1 noone    nogroup 12345678901 Jan 05 14:30 huge.bin");
}

// An exitCode of -1 means that the client did not start, timed out or crashed, so a check for 0
// covers all three.
struct Run {
  int exitCode = -1;
  QString out;
  QString err;
};

// Runs a client while the server's events go on being handled.
Run RunClient(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  Run run;
  if (!process.waitForStarted(10000)) return run;
  // A blocking wait for the client would stall the server, which needs this process's event
  // handling to answer it.
  if (!PumpUntil([&] { return process.state() == QProcess::NotRunning; }, 60000)) {
    process.kill();
    // Waits for the killed process to end before QProcess is destroyed; out and err stay empty
    // after a timeout.
    process.waitForFinished();
    return run;
  }
  run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = QString::fromUtf8(process.readAllStandardOutput());
  run.err = QString::fromUtf8(process.readAllStandardError());
  return run;
}

// Accepts both line endings: "a\r\nb\n" gives "a" and "b". Only the empty piece after the last
// line end is dropped, so blank lines within the text remain, and empty text gives an empty list.
QStringList Lines(const QString& text) {
  QStringList lines = text.split('\n');
  for (QString& line : lines)
    if (line.endsWith('\r')) line.chop(1);
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

// The lines of `text` between the line `begin` and the line `end`.
QStringList Section(const QString& text, const QString& begin, const QString& end) {
  const QStringList lines = Lines(text);
  const qsizetype from = lines.indexOf(begin), to = lines.indexOf(end);
  if (from < 0 || to < from) return {QStringLiteral("<no section ") + begin + ">"};
  return lines.mid(from + 1, to - from - 1);
}

}  // namespace

class TestListClients : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;

  QString Url(const QString& path) const {
    return QStringLiteral("ftp://127.0.0.1:%1%2").arg(server->port).arg(path);
  }

 private slots:
  // Home \FTP\: notes.txt, old.txt, huge.bin, pub\ with a.txt and sub\.
  void initTestCase() {
    server = std::make_unique<ServerFixture>();
    QDir c(QString::fromStdString(server->driveC));
    QVERIFY(c.mkpath("FTP/pub/sub"));
    const QDateTime january(QDate(ThisYear(), 1, 5), QTime(14, 30));
    WriteFile(c.filePath("FTP/notes.txt"), 1234, january);
    WriteFile(c.filePath("FTP/old.txt"), 10, QDateTime(QDate(2019, 7, 4), QTime(8, 5)));
    WriteFile(c.filePath("FTP/huge.bin"), HugeSize, january);
    WriteFile(c.filePath("FTP/pub/a.txt"), 6, january);
    server->AddAccount(Account, Password, NewAccountFlags | HomeRoot, "\\FTP\\");
    QVERIFY(server->Start());
    Server.MaxUsers = 10;
  }
  void cleanupTestCase() { server.reset(); }

  void lftp_data() {
    QTest::addColumn<bool>("passive");
    QTest::newRow("passive") << true;
    QTest::newRow("active") << false;
  }
  void lftp() {
    QFETCH(bool, passive);
    // cmd:fail-exit makes lftp stop at a failing command, so that the exit code tells of it.
    const QString script =
        QStringLiteral(
            "set ftp:passive-mode %1; set ftp:ssl-allow no; set net:max-retries 1; "
            "set net:timeout 10; set cmd:fail-exit yes; "
            "echo [ls]; ls; echo [cls]; cls -s --block-size=1 --date -F "
            "--time-style=%Y-%m-%d; echo [nlist]; nlist pub; echo [end]; bye")
            .arg(passive ? "on" : "off");
    const Run run = RunClient("lftp", {"-d", "-u", QString(Account) + "," + Password, "-p",
                                       QString::number(server->port), "-e", script, "127.0.0.1"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    const QString trace = run.out + run.err;
    QVERIFY2(trace.contains(passive ? "---> PASV" : "---> PORT 127,0,0,1,"), qPrintable(trace));
    // The other mode's command must be absent, or a fallback from one mode to the other would pass
    // unnoticed.
    QVERIFY2(!trace.contains(passive ? "---> PORT" : "---> PASV"), qPrintable(trace));

    const QStringList ls = Section(run.out, "[ls]", "[cls]");
    QVERIFY2(ls.contains(NotesLine()) && ls.contains(OldLine()) && ls.contains(HugeLine()),
             qPrintable(ls.join('\n')));
    // What lftp parsed: sizes, dates, names and which entries are directories.
    QStringList parsed = Section(run.out, "[cls]", "[nlist]");
    // Collapses the padding with which cls aligns its columns, so that the lines compare as plain
    // text.
    for (QString& line : parsed) line = line.simplified();
    const QString january = QDate(ThisYear(), 1, 5).toString(Qt::ISODate);
    QStringList expected{"12345678901 " + january + " huge.bin", "1234 " + january + " notes.txt",
                         "10 2019-07-04 old.txt"};
    // The -F option puts a slash after directory names. The folder's date is the day of the run,
    // so its line is checked apart and removed before the exact comparison.
    const QStringList pubLine = parsed.filter(" pub/");
    QCOMPARE(pubLine.size(), 1);
    QVERIFY2(pubLine[0].startsWith("0 " + QString::number(ThisYear()) + "-"),
             qPrintable(pubLine[0]));  // a directory, made this year
    parsed.removeAll(pubLine[0]);
    QCOMPARE(parsed, expected);
    QCOMPARE(Section(run.out, "[nlist]", "[end]"), (QStringList{".", "..", "a.txt", "sub"}));
  }

  void curl_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("command");    // the data connection command in the trace
    QTest::addColumn<QStringList>("lines");  // empty: the home's LIST
    QTest::newRow("LIST, passive") << QStringList{"--ftp-pasv"} << "/"
                                   << "> PASV" << QStringList{};
    QTest::newRow("LIST, active") << QStringList{"-P", "127.0.0.1"} << "/"
                                  << "> PORT 127,0,0,1," << QStringList{};
    QTest::newRow("NLST, passive") << QStringList{"--ftp-pasv", "--list-only"} << "/pub/"
                                   << "> PASV" << QStringList{".", "..", "a.txt", "sub"};
    QTest::newRow("NLST, active") << QStringList{"-P", "127.0.0.1", "--list-only"} << "/pub/"
                                  << "> PORT 127,0,0,1," << QStringList{".", "..", "a.txt", "sub"};
  }
  void curl() {
    QFETCH(QStringList, options);
    QFETCH(QString, path);
    QFETCH(QString, command);
    QFETCH(QStringList, lines);
    // The -v trace goes to standard error, leaving only the listing on standard output.
    const Run run = RunClient("curl", QStringList{"-sS", "-v", "--max-time", "30", "-u",
                                                  QString(Account) + ":" + Password, Url(path)} +
                                          options);
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // By default curl tries EPSV or EPRT first, so this holds only when the run gets as far as
    // PASV or PORT.
    QVERIFY2(run.err.contains(command), qPrintable(run.err));
    QVERIFY2(run.err.contains("< 226 Listing complete."), qPrintable(run.err));
    const QStringList received = Lines(run.out);
    if (lines.isEmpty()) {
      QCOMPARE(received.size(), 6);  // . .. huge.bin notes.txt old.txt pub
      QVERIFY(received.contains(NotesLine()) && received.contains(OldLine()) &&
              received.contains(HugeLine()));
    } else {
      QCOMPARE(received, lines);
    }
  }

  void ftplib_data() {
    QTest::addColumn<bool>("passive");
    QTest::newRow("passive") << true;
    QTest::newRow("active") << false;
  }
  void ftplib() {
    QFETCH(bool, passive);
    // With -c, sys.argv[0] is "-c" itself, so the port is argv[1]. An uncaught ftplib error gives
    // a nonzero exit code.
    const QString script = QStringLiteral(R"(
import ftplib, sys
f = ftplib.FTP()
f.connect('127.0.0.1', int(sys.argv[1]), timeout=20)
f.login(sys.argv[2], sys.argv[3])
f.set_pasv(sys.argv[4] == 'passive')
f.set_debuglevel(1)
print('[dir]')
f.dir()
print('[nlst]')
for name in f.nlst('pub'):
    print(name)
print('[retrlines]')
print(f.retrlines('LIST pub/a.txt'))
print('[end]')
f.quit()
)");
    const Run run = RunClient("python3", {"-c", script, QString::number(server->port), Account,
                                          Password, passive ? "passive" : "active"});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    // The PORT text has no closing quote because the two port numbers that follow vary.
    QVERIFY2(run.out.contains(passive ? "*cmd* 'PASV'" : "*cmd* 'PORT 127,0,0,1,"),
             qPrintable(run.out));
    // Without ftplib's own trace lines, which begin with "*".
    QString out;
    for (const QString& line : Lines(run.out))
      if (!line.startsWith('*')) out += line + '\n';
    const QStringList dir = Section(out, "[dir]", "[nlst]");
    QCOMPARE(dir.size(), 6);
    QVERIFY2(dir.contains(NotesLine()) && dir.contains(OldLine()) && dir.contains(HugeLine()),
             qPrintable(dir.join('\n')));
    QCOMPARE(Section(out, "[nlst]", "[retrlines]"), (QStringList{".", "..", "a.txt", "sub"}));
    // Without a callback, retrlines prints each line itself and returns the final reply, which the
    // script then prints; hence the 226 after the file's line.
    QCOMPARE(Section(out, "[retrlines]", "[end]"),
             (QStringList{"----------   1 noone    nogroup          6 Jan 05 14:30 a.txt",
                          "226 Listing complete."}));
  }
};

QTEST_MAIN(TestListClients)
#include "tst_listclients.moc"
