// The logs: the server log window and file, each connection's window and the
// account's log file, and which categories reach them.
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "core/log.h"
#include "core/state.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"
#include "ui/conn.h"
#include "ui/logview.h"
#include "ui/mainlog.h"

using testing::FtpClient;
using testing::ServerFixture;
using testing::ServerLogText;
using testing::WindowOf;

namespace {

// Reads the bytes untranslated, so the "\r\n" line ends stay visible to the comparisons. A file
// that can't be opened gives "<missing>", which no expected text equals, so it can't pass for an
// empty log.
std::string FileText(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return "<missing>";
  return file.readAll().toStdString();
}

std::string WindowText(int slot) {
  return WindowOf(Connections[slot])->Memo1->Text().toStdString();
}

// The nine categories, and lines of each as the server log shows them after a login, a
// passive listing and the client's close; three categories have no events.
struct Category {
  // A single bit of Server.LogOptions. The nine bits run from 1 to 256 and together make 511, the
  // value for everything on.
  int bit;
  const char* caption;
  // Fragments looked for anywhere in the log, not whole lines: those about sockets stop before the
  // socket number, which differs from run to run. An empty list means that nothing is checked for
  // the category itself.
  std::vector<std::string> lines;
};
const std::vector<Category> kCategories = {
    {1, "Incoming Commands", {"127.0.0.1- USER anonymous", "127.0.0.1- PASS ********"}},
    {2, "Outgoing Responses", {"127.0.0.1- 331 User name OK", "127.0.0.1- 227 Entering PASV"}},
    {4,
     "Control Connections Messages",
     {"] New Connection -  Control message received FD_ACCEPT on socket ",
      "127.0.0.1- Control message received FD_READ on socket ",
      "127.0.0.1- Control message received FD_CLOSE on socket "}},
    {8,
     "Data Connection Messages",
     {"127.0.0.1- Data message received FD_ACCEPT on socket ",
      "127.0.0.1- Data message received FD_WRITE on socket "}},
    {16, "File Puts", {}},
    {32, "File Gets", {}},
    {64, "Directory Maintenance", {}},
    {128, "Socket Closures", {"127.0.0.1- Closed socket "}},
    {256,
     "Informational Messages",
     {"127.0.0.1- anonymous logged in", "127.0.0.1- Sending directory listing",
      "127.0.0.1- Directory listing complete"}},
};
}  // namespace

// Qt Test runs each private slot as a test, and a slot whose name ends in _data supplies the rows
// for the slot named without it. Each test builds its own ServerFixture, but Server, Connections
// and frmMainLog are globals, so options such as LogOptions and MaxUsers are set after Start for
// the run at hand.
class TestLogging : public QObject {
  Q_OBJECT

 private slots:
  void serverLogFileStartsWithTheBannerAndAppendsWhenAsked() {
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    const std::string logFile = server.temp.filePath("server.log").toStdString();
    testing::SetStoredSetting(server.registryFile, LogFileValue, logFile);
    QVERIFY(server.Start());
    // The closing message is among the lines expected below, so the server has to stop before the
    // file is read.
    server.Stop();
    const std::string first = FileText(logFile);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test.
    QVERIFY(first.rfind("Tollerwyn FTP Server V2.0 started : ", 0) == 0);
    QVERIFY(first.find("\r\nInitialised Sockets Interface :\r\n") != std::string::npos);
    QVERIFY(first.find("\r\nListening for incoming connections\r\n") != std::string::npos);
    QVERIFY(first.find("\r\nFTP Service closed successfully\r\n") != std::string::npos);

    // Without "Log Append" the next run replaces the file; with it, it appends.
    const auto banners = [&] {
      // The file is read anew at each call, so the same lambda serves after the second and the
      // third run.
      const std::string text = FileText(logFile);
      size_t count = 0;
      for (size_t at = text.find("Tollerwyn FTP Server V2.0 started"); at != std::string::npos;
           at = text.find("Tollerwyn FTP Server V2.0 started", at + 1))
        ++count;
      return count;
    };
    QVERIFY(server.Start());
    server.Stop();
    // Two runs have written by now; a count of 1 shows that the second replaced the first's text.
    // The third run, with appending on, then brings it to 2.
    QCOMPARE(banners(), size_t(1));
    testing::SetStoredSetting(server.registryFile, LogAppendValue, 1);
    QVERIFY(server.Start());
    server.Stop();
    QCOMPARE(banners(), size_t(2));
  }

  void noLogFileIsMadeWithoutAName() {
    ServerFixture server;
    QVERIFY(server.Start());
    QVERIFY(!Server.ServerLogOpen);
    // The start messages still reach the log window when there is no file to take them.
    QVERIFY(ServerLogText().find("Tollerwyn FTP Server V2.0 started : ") != std::string::npos);
  }

  void categoriesChooseTheLines_data() {
    QTest::addColumn<int>("options");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    QTest::newRow("none") << 0 << QStringList{}
                          << QStringList{"logged in", "USER", "FD_READ", "331", "Closed socket"};
    QTest::newRow("informational")
        << 256 << QStringList{"anonymous logged in"} << QStringList{"USER anonymous", "331 User"};
    // 3 is 1 | 2, the bits for commands and responses, so logins (256) and control messages (4)
    // must stay out.
    QTest::newRow("commands and responses")
        << 3 << QStringList{"USER anonymous", "PASS ********", "331 User name OK"}
        << QStringList{"anonymous logged in", "FD_READ"};
    QTest::newRow("control messages")
        << 4 << QStringList{"Control message received FD_READ on socket "} << QStringList{"USER"};
  }
  void categoriesChooseTheLines() {
    QFETCH(int, options);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    ServerFixture server;
    QVERIFY(server.Start());
    // Set before the client connects, so that one choice of categories governs the whole session.
    Server.LogOptions = options;
    FtpClient client;
    QVERIFY(client.Connect(server.port));
    client.ReadReply();
    QVERIFY(client.Login("anonymous", "x"));
    // The first client to connect gets slot 1; slot 0 stands for no connection, as
    // connectionLogNeedsAConnection uses it.
    const std::string window = WindowText(1);
    const std::string log = ServerLogText();
    for (const QString& text : present) {
      QVERIFY2(window.find(text.toStdString()) != std::string::npos, qPrintable(text));
      // The server log mixes the lines of all connections, so there the same text must follow the
      // client's address; the connection's own window is searched for the text alone.
      QVERIFY2(log.find("127.0.0.1- " + text.toStdString()) != std::string::npos, qPrintable(text));
    }
    // Only the connection's window is searched for unwanted text.
    for (const QString& text : absent)
      QVERIFY2(window.find(text.toStdString()) == std::string::npos, qPrintable(text));
  }

  // Each category's lines appear exactly when its own bit is on, whatever the other bits
  // say: each bit alone, and all the bits but it.
  void eachCategoryUnderItsOwnBit_data() {
    QTest::addColumn<int>("options");
    QTest::newRow("none") << 0;
    QTest::newRow("all") << 511;
    for (const Category& category : kCategories) {
      QTest::addRow("only %s", category.caption) << category.bit;
      // Clears one bit and keeps the other eight: for category 4, 511 & ~4 is 507.
      QTest::addRow("all but %s", category.caption) << (511 & ~category.bit);
    }
  }
  void eachCategoryUnderItsOwnBit() {
    QFETCH(int, options);
    ServerFixture server;
    QVERIFY(server.Start());
    Server.LogOptions = options;
    {
      // The inner block ends the client's life without a QUIT, so the server sees the connection
      // close from the other side. That yields the FD_CLOSE line that the control category
      // expects.
      FtpClient client;
      QVERIFY(client.Connect(server.port));
      client.ReadReply();
      QVERIFY(client.Login("anonymous", "x"));
      testing::RawSocket data = client.OpenPassive();
      QVERIFY(data.IsOpen());
      QCOMPARE(client.Command("NLST"), std::string("150 Directory List Follows"));
      std::string listed;
      // Reads the listing until the server closes the data connection; the 226 reply is then taken
      // from the control connection.
      QVERIFY(data.ReadAll(listed));
      QCOMPARE(client.ReadReply(), std::string("226 Listing complete."));
    }
    // The server handles the close some time after the client is gone. Reading the log before the
    // user count is back to 0 could miss the closing lines.
    QTRY_COMPARE(Server.UserCount, 0);
    const std::string log = ServerLogText();
    for (const Category& category : kCategories) {
      // The check works both ways: a line must be there when its bit is on and must not be there
      // when it is off.
      const bool on = (options & category.bit) != 0;
      for (const std::string& line : category.lines)
        QVERIFY2((log.find(line) != std::string::npos) == on,
                 qPrintable(QString::fromStdString(line) + (on ? " missing" : " logged")));
    }
  }

  void newConnectionsAreLoggedOnceEach() {
    ServerFixture server;
    QVERIFY(server.Start());
    Server.MaxUsers = 10;
    // Holding the clients here keeps all four connected at once, instead of each closing at the
    // end of its loop pass.
    std::vector<std::unique_ptr<FtpClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<FtpClient>());
      QVERIFY(clients.back()->Connect(server.port));
      // Once the greeting has arrived the server has dealt with this connection, so the next one
      // starts from a settled state.
      clients.back()->ReadReply();
    }
    const std::string log = ServerLogText();
    size_t count = 0;
    // The first search uses the full message, later ones only its beginning, so a repeated
    // announcement would raise the count even if its ending differed.
    for (size_t at = log.find("New Connection -  Control message received FD_ACCEPT on socket ");
         at != std::string::npos; at = log.find("New Connection -  ", at + 1))
      ++count;
    QCOMPARE(count, size_t(4));
  }

  void accountLogFiles() {
    ServerFixture server;
    const std::string appended = server.temp.filePath("appended.log").toStdString();
    const std::string replaced = server.temp.filePath("replaced.log").toStdString();
    server.AddAccount("keeper", "k", NewAccountFlags | AppendLog, "\\", appended);
    server.AddAccount("fresh", "f", NewAccountFlags, "\\", replaced);
    QVERIFY(server.Start());
    // With only informational messages on, a session leaves just its login line, which keeps the
    // expected files short and exact.
    Server.LogOptions = 256;
    Server.MaxUsers = 10;
    // The second round shows the difference: "keeper" has AppendLog and ends with two lines, while
    // the file of "fresh" is begun again and holds one.
    for (int round = 0; round < 2; ++round) {
      for (const char* name : {"keeper", "fresh"}) {
        FtpClient client;
        QVERIFY(client.Connect(server.port));
        client.ReadReply();
        QVERIFY(client.Login(name, name[0] == 'k' ? "k" : "f"));
        client.Command("QUIT");
      }
    }
    QCOMPARE(FileText(appended), std::string("keeper logged in\r\nkeeper logged in\r\n"));
    QCOMPARE(FileText(replaced), std::string("fresh logged in\r\n"));
  }

  void twoConnectionsOfOneAccountShareItsLogFile() {
    ServerFixture server;
    const std::string path = server.temp.filePath("shared.log").toStdString();
    server.AddAccount("twin", "t", NewAccountFlags, "\\", path);
    QVERIFY(server.Start());
    // Commands are logged too, yet the expected text has no USER or PASS line: those come before
    // the login, and the account's file receives lines only from the login on.
    Server.LogOptions = 1 | 256;
    Server.MaxUsers = 10;
    FtpClient a, b;
    QVERIFY(a.Connect(server.port) && b.Connect(server.port));
    a.ReadReply();
    b.ReadReply();
    QVERIFY(a.Login("twin", "t"));
    QVERIFY(b.Login("twin", "t"));  // must not truncate what a has written
    // Command waits for the reply, so NOOP is dealt with before SYST is sent and the order of the
    // last two lines is fixed.
    a.Command("NOOP");
    b.Command("SYST");
    QCOMPARE(FileText(path), std::string("twin logged in\r\ntwin logged in\r\nNOOP\r\nSYST\r\n"));
  }

  // "Log Time Stamps" 1: every line of the server log file and of an account's log file
  // starts with the date and time; 0: the lines are the text alone.
  void timeStampsStartEveryFileLine_data() {
    QTest::addColumn<bool>("stamps");
    QTest::newRow("Log Time Stamps 0") << false;
    QTest::newRow("Log Time Stamps 1") << true;
  }
  void timeStampsStartEveryFileLine() {
    QFETCH(bool, stamps);
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    const std::string serverLog = server.temp.filePath("server.log").toStdString();
    const std::string userLog = server.temp.filePath("keeper.log").toStdString();
    testing::SetStoredSetting(server.registryFile, LogFileValue, serverLog);
    testing::SetStoredSetting(server.registryFile, LogTimeStampsValue, stamps ? 1 : 0);
    server.AddAccount("keeper", "k", NewAccountFlags, "\\", userLog);
    QVERIFY(server.Start());
    FtpClient client;
    QVERIFY(client.Connect(server.port));
    client.ReadReply();
    QVERIFY(client.Login("keeper", "k"));
    // The bare carriage return inside the command must reach both files as a space, or one entry
    // would look like two lines.
    client.Command("NOOP\rwith a carriage return");
    client.Command("QUIT");
    // A report of two lines, as a network error's.
    WriteServerLog("Error sending data\r\n(Winsock Error 10054 : Connection reset by peer)");
    server.Stop();

    const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "));
    for (const std::string& path : {serverLog, userLog}) {
      const QString text = QString::fromStdString(FileText(path));
      QVERIFY(text.endsWith(QStringLiteral("\r\n")));
      // Dropping the final "\r\n" first avoids an empty last element, which would fail the stamp
      // check below.
      const QStringList lines = text.chopped(2).split(QStringLiteral("\r\n"));
      // Makes sure that the loop has several lines to check in each file.
      QVERIFY(lines.size() > 3);
      for (const QString& line : lines) {
        QVERIFY2(stamp.match(line).hasMatch() == stamps, qPrintable(line));
        QVERIFY(!line.contains(QLatin1Char('\r')) && !line.contains(QLatin1Char('\n')));
      }
      QVERIFY(text.contains(QStringLiteral("NOOP with a carriage return\r\n")));
      // A stamp takes 20 characters: 10 for the date, a space, 8 for the time and a space.
      const QString first = stamps ? lines.first().mid(20) : lines.first();
      QVERIFY2(first.startsWith(path == serverLog ? QStringLiteral("Tollerwyn FTP Server V2.0")
                                                  : QStringLiteral("keeper logged in")),
               qPrintable(first));
    }
    // The line break inside the report has become a single space, so the entry keeps to one line
    // with one stamp.
    QVERIFY(FileText(serverLog).find("Error sending data (Winsock Error 10054 : Connection reset "
                                     "by peer)\r\n") != std::string::npos);
  }

  // The log files are written at their end, wherever that is now: a file that another
  // program (a log rotation) has cut while it is open gets no hole; once moved away, the
  // next opening makes it anew. New log files are readable by owner and group only.
  void logFilesAreAppendedAndMadeForOwnerAndGroup() {
    // A mask of 022 would let others read a new file (0666 becomes 0644), so the missing right for
    // others must come from the mode the server asks for. The earlier mask is put back after the
    // start.
    const mode_t mask = ::umask(022);
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    const QString log = server.temp.filePath("server.log");
    testing::SetStoredSetting(server.registryFile, LogFileValue, log.toStdString());
    QVERIFY(server.Start());
    ::umask(mask);
    // The mask keeps the owner, user, group and other digits of Qt's flags; the expected value is
    // 0x6640. The user digit describes whoever runs the test, here the file's owner, so it repeats
    // the owner's rights.
    QCOMPARE(QFileInfo(log).permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                 QFileDevice::ReadUser | QFileDevice::WriteUser);
    QVERIFY(QFileInfo(log).size() > 0);
    QVERIFY(QFile::resize(log, 0));  // copytruncate
    WriteServerLog("after the cut");
    // A write at the old offset would put zero bytes before the text and fail this exact
    // comparison.
    QCOMPARE(FileText(log.toStdString()), std::string("after the cut\r\n"));

    QVERIFY(QFile::rename(log, log + QStringLiteral(".1")));  // a rotation moves it away
    // Renaming doesn't affect a file that is already open, so this line follows the file to its
    // new name until ReopenServerLog makes a new one under the configured name.
    WriteServerLog("into the moved file");
    ReopenServerLog();
    WriteServerLog("into the new file");
    QCOMPARE(FileText(log.toStdString() + ".1"),
             std::string("after the cut\r\ninto the moved file\r\n"));
    QCOMPARE(FileText(log.toStdString()), std::string("into the new file\r\n"));
  }

  void windowsKeepTheirLastLines() {
    ServerFixture server;
    QVERIFY(server.Start());
    // Writes 50 lines more than the window keeps, so the oldest must go; the newest is numbered
    // LogWindowLines + 49.
    for (int i = 0; i < LogWindowLines + 50; ++i) WriteServerLog("line " + std::to_string(i));
    // The document is inspected directly on the next line, so pending lines have to be put into it
    // first.
    frmMainLog->Memo1->Flush();
    QCOMPARE(frmMainLog->Memo1->document()->blockCount(), LogWindowLines);
    QVERIFY(ServerLogText().find("line " + std::to_string(LogWindowLines + 49)) !=
            std::string::npos);
    frmMainLog->Clearlog1Click();
    QVERIFY(frmMainLog->Memo1->Text().isEmpty());
  }

  void connectionLogNeedsAConnection() {
    ServerFixture server;
    QVERIFY(server.Start());
    // With slot 0 current there is no connection to write for, and the line must not end up in the
    // server log instead.
    Server.CurrentSlot = 0;
    const std::string before = ServerLogText();
    WriteConnectionLog("nobody's line");
    QCOMPARE(ServerLogText(), before);
  }
};

QTEST_MAIN(TestLogging)
#include "tst_logging.moc"
