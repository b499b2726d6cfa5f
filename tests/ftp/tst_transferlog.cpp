// The transfer log: its lines as xferlog readers split them, and the line that real
// clients' transfers leave (curl, lftp, ftplib), complete and cut short, and raw clients'
// transfers that end every other way.
#include <QDate>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <ctime>

#include "config/settings.h"
#include "config/userrecord.h"
#include "core/state.h"
#include "core/transferlog.h"
#include "support/clientprocess.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::RunClient;

namespace {

// Both an exact figure and a ceiling: the complete curl download must log all 4194304 bytes, while
// a download of the same file that is cut short must log fewer.
constexpr qint64 BigSize = 4 * 1024 * 1024;
// Far more than the system's socket buffers on loopback take: a client that stops
// reading it cuts the download short.
constexpr qint64 HugeSize = 48 * 1024 * 1024;

// The fields of a line, split at blanks as the readers split it.
QStringList Fields(const QString& line) {
  // A run of blanks counts as one separator, so the two blanks in "Jan  5" leave no empty field
  // and the indexes stay the same for days of one and two digits.
  return line.split(QRegularExpression(QStringLiteral(" +")), Qt::SkipEmptyParts);
}

// std::tm counts years from 1900 and months from 0, so Time(2026, 1, 5, 1, 9, 3, 7) holds tm_year
// 126 and tm_mon 0. The weekday (0 is Sunday) is taken as given and not checked against the date.
std::tm Time(int year, int month, int day, int weekday, int hour, int minute, int second) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_wday = weekday;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

// Run with python3 -c, where sys.argv[1] is the first argument after the script: the server's
// port. STOU goes out without a name, so the server picks one and the data row can match it only
// by a pattern.
const char* const StouScript = R"(
import ftplib, io, sys
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", int(sys.argv[1]), timeout=60)
ftp.login("anonymous", "ftplib@")
ftp.cwd("/up/")
ftp.storbinary("STOU", io.BytesIO(b"x" * 1000))
ftp.quit()
)";

}  // namespace

// One server, one log file and one drive serve the whole run, so the log grows from test to test.
// Each transfer test therefore counts the lines first, lets a client act, and then asks NewLine
// for the single line added since. The slots run in the order they are declared, and the last one
// builds on the lines left by those before it.
class TestTransferLog : public QObject {
  Q_OBJECT

  testing::ServerFixture f_;
  QTemporaryDir local_;  // the clients' side
  QString logPath_;

  QString Url(const QString& path) const {
    // The path follows the port directly and so has to begin with a slash.
    return QStringLiteral("ftp://127.0.0.1:%1%2").arg(f_.port).arg(path);
  }
  // The file is read afresh at each call. One that cannot be opened gives an empty list, which
  // callers count as no lines yet.
  QStringList LogLines() const {
    QFile file(logPath_);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  }
  // The line that the transfers since `before` lines wrote, once it has come; empty when
  // none came or more than one did.
  QString NewLine(qsizetype before) const {
    // The server runs in this process and moves only while events are handled, so waiting has to
    // pump. A wait that runs out is not checked here: the count below then differs from before + 1
    // and the result is empty.
    PumpUntil([&] { return LogLines().size() > before; });
    testing::Pump(20);  // a second line would come with the same events
    const QStringList lines = LogLines();
    return lines.size() == before + 1 ? lines.back() : QString();
  }

 private slots:
  void initTestCase() {
    // A download cut short sends to a client that has gone: a broken pipe, which the
    // server is to survive (it ignores the signal from its start-up on).
    std::signal(SIGPIPE, SIG_IGN);
    QVERIFY(local_.isValid());
    QVERIFY(QDir().mkpath(f_.Drive("pub")));
    QVERIFY(QDir().mkpath(f_.Drive("up")));
    QVERIFY(testing::WritePattern(f_.Drive("pub/big.bin"), BigSize, 3));
    QVERIFY(testing::WritePattern(f_.Drive("pub/huge.bin"), HugeSize, 7));
    QVERIFY(testing::WritePattern(f_.Drive("pub/small.txt"), 1000, 4));
    QVERIFY(testing::WritePattern(local_.filePath("upload.bin"), 300000, 5));
    QVERIFY(testing::WritePattern(local_.filePath("with blank.txt"), 777, 6));
    // The name as the settings give it, read at start.
    logPath_ = f_.temp.filePath(QStringLiteral("xferlog"));
    // The log's name is read at start, so it has to be in the stored settings before f_.Start()
    // below.
    testing::WriteDefaultSettingsTo(f_.registryFile);
    testing::SetStoredSetting(f_.registryFile, TransferLogValue, logPath_.toStdString());
    f_.LetAnonymousUpload();
    f_.AddAccount("bob", "secret", AllowDownload | AllowUpload | ShowDirectories);
    QVERIFY(f_.Start());
    Server.MaxUsers = 16;
  }
  void cleanupTestCase() { f_.Stop(); }

  // The rows pin the seconds field as well: 0.2 is written as 1, 1.0 as 1 and 2.6 as 3, so a quick
  // transfer never shows 0.
  void aLineIsEighteenFieldsOfTheFormat_data() {
    QTest::addColumn<int>("day");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("anonymous");
    QTest::addColumn<QString>("user");
    QTest::addColumn<bool>("complete");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a day of one digit, a quick download")
        << 5 << 0.2 << "/pub/a.txt" << false << true << "anonymous" << true
        << "Mon Jan  5 09:03:07 2026 1 192.0.2.7 123 /pub/a.txt b _ o a anonymous ftp 0 * c";
    // "Mon" comes from the weekday that the test passes for every row, not from the calendar.
    QTest::newRow("a day of two digits, rounded seconds, an upload cut short")
        << 15 << 2.6 << "/up/b.bin" << true << false << "bob" << false
        << "Mon Jan 15 09:03:07 2026 3 192.0.2.7 123 /up/b.bin b _ i r bob ftp 0 * i";
    // Left as they are, the blank in the name and the one in the user would each add a field,
    // making 20 of the 18. They become underscores, as does the tab.
    QTest::newRow("blanks and control characters")
        << 5 << 1.0 << "/pub/my file\t2.txt" << false << false << "mary ann" << true
        << "Mon Jan  5 09:03:07 2026 1 192.0.2.7 123 /pub/my_file_2.txt b _ o r mary_ann ftp 0 * "
           "c";
  }
  void aLineIsEighteenFieldsOfTheFormat() {
    QFETCH(int, day);
    QFETCH(double, seconds);
    QFETCH(QString, name);
    QFETCH(bool, upload);
    QFETCH(bool, anonymous);
    QFETCH(QString, user);
    QFETCH(bool, complete);
    QFETCH(QString, expected);
    TransferRecord record;
    record.upload = upload;
    record.anonymous = anonymous;
    record.name = name.toStdString();
    record.user = user.toStdString();
    record.bytes = 123;
    const QString line = QString::fromStdString(
        TransferLogLine(record, "192.0.2.7", Time(2026, 1, day, 1, 9, 3, 7), seconds, complete));
    QCOMPARE(line, expected);
    QCOMPARE(Fields(line).size(), 18);
  }

  // What real clients' transfers write, complete and cut short. `bytes` -1: more than
  // nothing and less than the file.
  void realClients_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("direction");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("access");
    QTest::addColumn<QString>("status");
    // Qt Test calls this after initTestCase, so the directory exists and f_.port is already the
    // running server's.
    const QString local = local_.path();
    QTest::newRow("curl download")
        << "curl" << QStringList{"-sS", "-o", local + "/got.bin", Url("/pub/big.bin")}
        << "/pub/big.bin"
        << "o" << BigSize << "a anonymous"
        << "c";
    // curl stops after the 100000 bytes it asked for, but the server may have handed more to the
    // socket by then. The exact count is open, hence -1.
    QTest::newRow("curl download cut short by a range")
        << "curl"
        << QStringList{"-sS", "-r", "0-99999", "-o", local + "/part.bin", Url("/pub/huge.bin")}
        << "/pub/huge.bin"
        << "o" << qint64(-1) << "a anonymous"
        << "i";
    QTest::newRow("curl upload of a named account")
        << "curl"
        << QStringList{"-sS", "-u", "bob:secret", "-T", local + "/upload.bin", Url("/up/u1.bin")}
        << "/up/u1.bin"
        << "i" << qint64(300000) << "r bob"
        << "c";
    // The log counts what a transfer moved, not how large the file has become: after the row above
    // the file holds 600000 bytes, and the line still says 300000.
    QTest::newRow("curl append") << "curl"
                                 << QStringList{"-sS", "--append", "-T", local + "/upload.bin",
                                                Url("/up/u1.bin")}
                                 << "/up/u1.bin"
                                 << "i" << qint64(300000) << "a anonymous"
                                 << "c";
    QTest::newRow("lftp get, a relative name")
        << "lftp"
        << QStringList{"-c", QStringLiteral("open -p %1 127.0.0.1; user anonymous x; cd /pub; "
                                            "get small.txt -o %2/small.txt")
                                 .arg(f_.port)
                                 .arg(local)}
        << "/pub/small.txt"
        << "o" << qint64(1000) << "a anonymous"
        << "c";
    // From /up the name resolves as /up/../pub/./small.txt, and the log has to show the plain
    // result, /pub/small.txt.
    QTest::newRow("lftp get, a name through ..")
        << "lftp"
        << QStringList{"-c", QStringLiteral("open -p %1 127.0.0.1; user anonymous x; cd /up; "
                                            "get ../pub/./small.txt -o %2/dots.txt")
                                 .arg(f_.port)
                                 .arg(local)}
        << "/pub/small.txt"
        << "o" << qint64(1000) << "a anonymous"
        << "c";
    QTest::newRow("lftp put of a name with a blank")
        << "lftp"
        << QStringList{"-c", QStringLiteral("open -p %1 127.0.0.1; user bob secret; cd /up; "
                                            "put '%2/with blank.txt'")
                                 .arg(f_.port)
                                 .arg(local)}
        << "/up/with_blank.txt"
        << "i" << qint64(777) << "r bob"
        << "c";
    QTest::newRow("ftplib STOU") << "python3"
                                 << QStringList{"-c", StouScript, QString::number(f_.port)}
                                 << "/up/FTP*.DAT"
                                 << "i" << qint64(1000) << "a anonymous"
                                 << "c";
  }
  void realClients() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, name);
    QFETCH(QString, direction);
    QFETCH(qint64, bytes);
    QFETCH(QString, access);
    QFETCH(QString, status);
    const qsizetype before = LogLines().size();
    const testing::ClientRun run = RunClient(program, arguments);
    // A client whose transfer is cut short may report an error of its own, so its exit code counts
    // only in the rows that expect "c".
    QVERIFY2(run.exitCode == 0 || status == "i", qPrintable(run.output));
    const QString line = NewLine(before);
    QVERIFY2(!line.isEmpty(), qPrintable(LogLines().join('\n')));
    const QStringList fields = Fields(line);
    // The size comes first because the indexes below would run past a shorter list. Fields 0 to 2
    // and 4 are the date, 3 the time, 5 the seconds, 6 the client's address, 7 the bytes, 8 the
    // name, 11 the direction, 12 and 13 the access and user, and 17 the status.
    QCOMPARE(fields.size(), 18);
    // The time of the end: a real date of today (or of yesterday, just after midnight).
    const QDate date = QLocale::c().toDate(fields.mid(0, 3).join(' ') + " " + fields[4],
                                           QStringLiteral("ddd MMM d yyyy"));
    // Text that does not parse gives an invalid date, which equals neither day.
    QVERIFY2(date == QDate::currentDate() || date == QDate::currentDate().addDays(-1),
             qPrintable(line));
    QVERIFY(
        QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(fields[3]).hasMatch());
    QVERIFY(fields[5].toInt() >= 1);
    QCOMPARE(fields[6], QStringLiteral("127.0.0.1"));
    if (bytes >= 0)
      QCOMPARE(fields[7].toLongLong(), bytes);
    else
      QVERIFY2(fields[7].toLongLong() >= 100000 && fields[7].toLongLong() < HugeSize,
               qPrintable(line));
    // The wildcard pattern is anchored at both ends and its dots are literal, so names without a
    // star have to match in full.
    QVERIFY2(QRegularExpression(QRegularExpression::wildcardToRegularExpression(name))
                 .match(fields[8])
                 .hasMatch(),
             qPrintable(line));
    QCOMPARE(fields.mid(9, 3).join(' '), "b _ " + direction);
    QCOMPARE(fields.mid(12, 2).join(' '), access);
    QCOMPARE(fields.mid(14, 3).join(' '), QStringLiteral("ftp 0 *"));
    QCOMPARE(fields[17], status);
  }

  // The other ways a transfer ends, each logged once as cut short, with the bytes that
  // moved before.
  void everyOtherEndIsIncomplete_data() {
    // The text in `end` selects the branches of the test below, so a new row also needs its own
    // handling there.
    QTest::addColumn<QString>("end");
    QTest::newRow("the client closes the download's data connection") << "data closed";
    QTest::newRow("ABOR during a download") << "abor";
    QTest::newRow("the client leaves during an upload") << "client leaves";
    QTest::newRow("a new PASV during an upload on an active connection") << "replaced";
  }
  void everyOtherEndIsIncomplete() {
    QFETCH(QString, end);
    FtpClient client;
    QVERIFY(client.Connect(f_.port));
    client.ReadReply();
    QVERIFY(client.Login("bob", "secret"));
    const qsizetype before = LogLines().size();
    const bool upload = end == "client leaves" || end == "replaced";
    // Declared outside the branches so that the accepted connection outlives the listener, which
    // goes at the end of its block.
    testing::RawSocket data;
    if (end == "replaced") {
      testing::RawListener listener;
      const int port = listener.Port();
      // PORT carries the port as two bytes, high one first: 40000 is sent as 156,64, since 156 *
      // 256 + 64 = 40000.
      QCOMPARE(
          client.Command(
              QStringLiteral("PORT 127,0,0,1,%1,%2").arg(port / 256).arg(port % 256).toStdString()),
          std::string("200 PORT Command Accepted"));
      // Send leaves the reply unread, unlike Command, so that both branches find the 150 at the
      // same place below.
      client.Control().Send("STOR /up/cut.bin\r\n");
      data = listener.Accept();
    } else {
      data = client.OpenPassive();
      client.Control().Send(upload ? "STOR /up/cut.bin\r\n" : "RETR /pub/big.bin\r\n");
    }
    QVERIFY(data.IsOpen());
    // rfind with position 0 tries the start of the text alone, so it tests for a prefix.
    QVERIFY(client.ReadReply().rfind("150", 0) == 0);
    std::string received;
    if (upload) {
      QVERIFY(data.Send(std::string(5000, 'u')));
      // The end must not overtake the data: the server has to have counted all 5000 bytes before
      // the connection is cut, or the exact count checked below could come out lower.
      QTRY_COMPARE(testing::SlotOf(client).Logged.bytes, int64_t(5000));
    } else {
      QVERIFY(data.ReadAtLeast(received, 10000));
    }
    if (end == "data closed") data.Close();
    if (end == "abor") {
      // The download ends at its next block, which the client takes.
      QCOMPARE(client.Command("ABOR"), std::string("226 Abort Successful"));
      // Reading to the close adds to what ReadAtLeast already took, so the size of `received`
      // becomes the total that the last check compares with the log.
      QVERIFY(data.ReadAll(received));
      // The client is told 226 even after ABOR, while the log's status for the same transfer is
      // "i".
      QCOMPARE(client.ReadReply(), std::string("226 Transfer complete."));
    }
    if (end == "client leaves") client.Control().Close();
    if (end == "replaced") {
      // The transfer that loses its connection says so first.
      QCOMPARE(client.Command("PASV"), std::string("426 Connection closed; transfer aborted."));
      QVERIFY(client.ReadReply().rfind("227", 0) == 0);
    }
    const QString line = NewLine(before);
    QVERIFY2(!line.isEmpty(), qPrintable(LogLines().join('\n')));
    const QStringList fields = Fields(line);
    QCOMPARE(fields[8], upload ? QStringLiteral("/up/cut.bin") : QStringLiteral("/pub/big.bin"));
    QCOMPARE(fields[11], upload ? QStringLiteral("i") : QStringLiteral("o"));
    QCOMPARE(fields.mid(12, 2).join(' '), QStringLiteral("r bob"));
    QCOMPARE(fields[17], QStringLiteral("i"));
    // An upload's count is exact because the test waited for it. A download's is only bounded,
    // since the server may have sent bytes that the client never read.
    if (upload)
      QCOMPARE(fields[7].toLongLong(), 5000);
    else
      QVERIFY2(fields[7].toLongLong() >= 10000 && fields[7].toLongLong() < BigSize,
               qPrintable(line));
    // After ABOR the client has taken everything that went: exactly the bytes logged.
    if (end == "abor") QCOMPARE(fields[7].toLongLong(), qint64(received.size()));
  }

  // The file is added to from one start to the next, and nobody but its owner and the
  // owner's group may read it.
  void theFileIsAddedToAndKeptFromOthers() {
    // The lines come from the tests before, so this one depends on running after them.
    const QStringList before = LogLines();
    QVERIFY(!before.isEmpty());
    // Despite its name the mask also covers bits of the owner and the group. What it leaves open
    // is reading and writing for the owner and reading for the group: modes 0600 and 0640 pass,
    // 0644 does not.
    const QFileDevice::Permissions others = QFileDevice::ReadOther | QFileDevice::WriteOther |
                                            QFileDevice::ExeOther | QFileDevice::WriteGroup |
                                            QFileDevice::ExeGroup | QFileDevice::ExeOwner;
    QCOMPARE(QFile::permissions(logPath_) & others, QFileDevice::Permissions());
    f_.Stop();
    QVERIFY(f_.Start());
    // Compared before any new transfer, this shows that a restart neither empties the file nor
    // writes a line of its own.
    QCOMPARE(LogLines(), before);
    const testing::ClientRun run =
        RunClient("curl", {"-sS", "-o", local_.filePath("again.txt"), Url("/pub/small.txt")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    // The old count still holds after the restart because the lines were just found unchanged. An
    // empty result from NewLine fails here too.
    QVERIFY(NewLine(before.size()).contains(" /pub/small.txt b _ o a anonymous ftp 0 * c"));
  }
};

// Runs the private slots in order. The class is declared in a .cpp file, so the code that moc
// generates for it has to be included below, after the declaration.
QTEST_MAIN(TestTransferLog)
#include "tst_transferlog.moc"
