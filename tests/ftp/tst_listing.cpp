// Directory listings: the LIST line's columns, the visibility flags, what an argument
// lists, and listings that are long, aborted or cut short by the client. One server
// and one drive serve every case; each case logs in a client of its own.
#include <sys/stat.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtTest>
#include <memory>

#include "core/log.h"
#include "core/state.h"
#include "ftp/datachannel.h"
#include "ftp/listing.h"
#include "platform/sockets.h"
#include "support/datapeers.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/tempfolder.h"
#include "ui/logview.h"
#include "ui/mainlog.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::RawSocket;
using testing::ServerFixture;
using testing::SlotOf;

namespace {

constexpr char Password[] = "pw";
constexpr int BigCount = 100000;
constexpr qint64 HugeSize = 12345678901;  // eleven digits

int ThisYear() { return QDate::currentDate().year(); }

qint64 LocalSeconds(int year, int month, int day, int hour, int minute) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute)).toSecsSinceEpoch();
}

void WriteFile(const QString& path, qint64 size, qint64 modified = 0) {
  QFile file(path);
  QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
  QVERIFY(file.resize(size));
  if (modified != 0)
    QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(modified),
                             QFileDevice::FileModificationTime));
}

// Drive C:
//   FTP\           the home: notes.txt (1234 bytes, 5 Jan this year 14:30), old.txt
//                  (10 bytes, 4 Jul 2019 08:05), huge.bin (sparse, HugeSize), pub\ (a.txt,
//                  b.doc, readme.txt), vis\ (plain.txt, ro.txt read-only, .hid, .hidro
//                  hidden and read-only, fifo, sub\), empty\, big\ (BigCount files)
//   secret\s.txt   beside the home
void LayOutDrive(const ServerFixture& f) {
  QDir c(QString::fromStdString(f.driveC));
  for (const char* dir : {"FTP/pub", "FTP/vis/sub", "FTP/empty", "FTP/big", "secret"})
    QVERIFY(c.mkpath(dir));
  WriteFile(c.filePath("FTP/notes.txt"), 1234, LocalSeconds(ThisYear(), 1, 5, 14, 30));
  WriteFile(c.filePath("FTP/old.txt"), 10, LocalSeconds(2019, 7, 4, 8, 5));
  WriteFile(c.filePath("FTP/huge.bin"), HugeSize, LocalSeconds(ThisYear(), 1, 5, 14, 30));
  for (const char* name : {"pub/a.txt", "pub/b.doc", "pub/readme.txt", "vis/plain.txt",
                           "vis/ro.txt", "vis/.hid", "vis/.hidro"})
    WriteFile(c.filePath(QString("FTP/") + name), 1);
  for (const char* name : {"FTP/vis/ro.txt", "FTP/vis/.hidro"})
    QVERIFY(QFile::setPermissions(c.filePath(name), QFile::ReadOwner));
  QVERIFY(::mkfifo(qPrintable(c.filePath("FTP/vis/fifo")), 0600) == 0);
  WriteFile(c.filePath("secret/s.txt"), 1);
  for (int i = 0; i < BigCount; ++i) {
    QFile file(c.filePath(QString("FTP/big/f%1").arg(i, 6, 10, QChar('0'))));
    QVERIFY(file.open(QIODevice::WriteOnly));
  }
}

std::string AccountLogText(const ServerFixture& f, const QString& account) {
  QFile file(f.temp.filePath(account + ".log"));
  return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

QStringList Lines(const std::string& data) {
  QStringList lines = QString::fromStdString(data).split(QStringLiteral("\r\n"));
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

// What is wrong with a LIST of FTP\big as it arrived; empty when it is whole, in order.
QString BigListingFault(const std::string& data) {
  const QStringList lines = Lines(data);
  if (lines.size() != BigCount + 2) return QString("%1 lines").arg(lines.size());
  if (data.compare(data.size() - 2, 2, "\r\n") != 0) return "no line end at the end";
  for (int i = 0; i < BigCount; ++i) {
    const QString name = QString("f%1").arg(i, 6, 10, QChar('0'));
    if (!lines[i + 2].endsWith(" " + name) || !lines[i + 2].startsWith("----------   1 noone"))
      return "line " + QString::number(i + 2) + ": " + lines[i + 2];
  }
  return {};
}

bool IsStartReply(const std::string& reply) {
  return reply == "150 Directory List Follows" ||
         reply == "125 Data connection already open - starting transfer.";
}

}  // namespace

class TestListing : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;
  std::unique_ptr<FtpClient> client;

  std::unique_ptr<FtpClient> LoggedIn(const std::string& account) {
    auto c = std::make_unique<FtpClient>();
    if (!c->Connect(server->port) || c->ReadReply().rfind("220", 0) != 0 ||
        !c->Login(account, Password))
      return nullptr;
    return c;
  }

  // A listing over a passive connection: its data, with the start and end replies
  // checked. `command` is "LIST ..." or "NLST ...".
  bool List(const std::string& command, std::string& data, int timeoutMs = 10000) {
    RawSocket channel = client->OpenPassive();
    if (!channel.IsOpen() || !IsStartReply(client->Command(command))) return false;
    return channel.ReadAll(data, timeoutMs) &&
           client->ReadReply(timeoutMs) == "226 Listing complete.";
  }

  // A passive listing that the client does not read: returns once the server's send
  // would block, with the data connection for the test to read or drop.
  RawSocket StalledListing(Connection*& c) {
    const int port = testing::PassivePort(client->Command("PASV"));
    RawSocket channel = testing::ConnectFrom("127.0.0.1", port, 4096);
    c = &SlotOf(*client);
    if (!channel.IsOpen() || !IsStartReply(client->Command("LIST big"))) return RawSocket();
    Connection* slot = c;
    if (!PumpUntil([slot] {
          return slot->TransferKind == TransferList && !slot->Data.DataReady() &&
                 slot->BytesOut > 4096;
        }))
      return RawSocket();
    return channel;
  }

 private slots:
  void initTestCase() {
    server = std::make_unique<ServerFixture>();
    LayOutDrive(*server);
    for (const char* name : {"confined", "free"})
      server->AddAccount(name, Password,
                         NewAccountFlags | (std::string(name) == "confined" ? HomeRoot : 0),
                         "\\FTP\\", server->temp.filePath(QString(name) + ".log").toStdString());
    QVERIFY(server->Start());
    Server.MaxUsers = 10;
  }
  void cleanupTestCase() { server.reset(); }
  void cleanup() {
    platform::SetSearchLimits(0, 0, 0);
    client.reset();
    QVERIFY(PumpUntil([] { return Server.UserCount == 0; }));
  }

  // One LIST line, column by column.
  void formatListingLine_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("name");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("written");
    QTest::addColumn<bool>("directory");
    QTest::addColumn<QString>("line");

    const qint64 january = LocalSeconds(ThisYear(), 1, 5, 14, 30);
    QTest::newRow("this year")
        << 2 << "notes.txt" << qint64(1234) << january << false
        << "----------   1 noone    nogroup       1234 Jan 05 14:30 notes.txt";
    QTest::newRow("another year")
        << 2 << "notes.txt" << qint64(1234) << LocalSeconds(2019, 7, 4, 8, 5) << false
        << "----------   1 noone    nogroup       1234 Jul 04 2019  notes.txt";
    QTest::newRow("December of last year")
        << 2 << "x" << qint64(7) << LocalSeconds(ThisYear() - 1, 12, 31, 23, 59) << false
        << QString("----------   1 noone    nogroup          7 Dec 31 %1  x").arg(ThisYear() - 1);
    QTest::newRow("ten digits") << 2 << "big" << qint64(5368709121) << january << false
                                << "----------   1 noone    nogroup 5368709121 Jan 05 14:30 big";
    QTest::newRow("eleven digits shift the rest")
        << 2 << "huge" << HugeSize << january << false
        << "----------   1 noone    nogroup 12345678901 Jan 05 14:30 huge";
    QTest::newRow("directory") << 2 << "sub" << qint64(0) << LocalSeconds(ThisYear(), 11, 20, 0, 7)
                               << true
                               << "d---------   1 noone    nogroup          0 Nov 20 00:07 sub";
    QTest::newRow("name with blanks") << 2 << "a b " << qint64(1) << january << false
                                      << "----------   1 noone    nogroup          1 Jan 05 "
                                         "14:30 a b ";
    QTest::newRow("NLST: the name alone")
        << 1 << "notes.txt" << qint64(1234) << january << false << "notes.txt";
  }
  void formatListingLine() {
    QFETCH(int, kind);
    QFETCH(QString, name);
    QFETCH(qint64, size);
    QFETCH(qint64, written);
    QFETCH(bool, directory);
    QFETCH(QString, line);
    Connections[MaxSlots].TransferKind = static_cast<TransferKinds>(kind);
    Server.CurrentSlot = MaxSlots;
    platform::FindData entry;
    entry.name = name.toStdString();
    entry.size = size;
    entry.writeTime = static_cast<std::time_t>(written);
    entry.attributes = directory ? platform::faDirectory : platform::faArchive;
    const std::string formatted = FormatListingLine(entry);
    Connections[MaxSlots] = Connection{};
    QCOMPARE(QString::fromStdString(formatted), line);
  }

  // The home's LIST as it goes over the wire, with the log lines of a listing.
  void listOverTheWire() {
    client = LoggedIn("confined");
    QVERIFY(client);
    std::string data;
    QVERIFY(List("LIST", data));
    const QStringList lines = Lines(data);
    auto lineOf = [&lines](const QString& name) {
      for (const QString& line : lines)
        if (line.endsWith(" " + name)) return line;
      return QString();
    };
    QCOMPARE(lineOf("notes.txt"),
             "----------   1 noone    nogroup       1234 Jan 05 14:30 notes.txt");
    QCOMPARE(lineOf("old.txt"), "----------   1 noone    nogroup         10 Jul 04 2019  old.txt");
    QCOMPARE(lineOf("huge.bin"),
             "----------   1 noone    nogroup 12345678901 Jan 05 14:30 huge.bin");
    QVERIFY(lineOf("pub").startsWith("d---------   1 noone    nogroup          0 "));
    QCOMPARE(lines.size(), 9);  // . .. big empty huge.bin notes.txt old.txt pub vis
    QVERIFY(lines[0].endsWith(" .") && lines[1].endsWith(" .."));

    const std::string log = AccountLogText(*server, "confined");
    const size_t sending = log.find("Sending directory listing");
    QVERIFY(sending != std::string::npos);
    QVERIFY(log.find("Directory listing complete", sending) != std::string::npos);
    QVERIFY(log.find("226 Listing complete.") == std::string::npos);  // not an outgoing response
  }

  // Which entries the four Show flags let an account see.
  void visibility_data() {
    QTest::addColumn<uint>("flags");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("none") << 0u << QStringList{"plain.txt"};
    QTest::newRow("read-only") << uint(ShowReadOnly) << QStringList{"plain.txt", "ro.txt"};
    QTest::newRow("hidden") << uint(ShowHidden) << QStringList{".hid", "plain.txt"};
    QTest::newRow("hidden and read-only")
        << uint(ShowHidden | ShowReadOnly) << QStringList{".hid", ".hidro", "plain.txt", "ro.txt"};
    QTest::newRow("system") << uint(ShowSystem) << QStringList{"fifo", "plain.txt"};
    QTest::newRow("directories") << uint(ShowDirectories)
                                 << QStringList{".", "..", "plain.txt", "sub"};
    QTest::newRow("all") << uint(ShowReadOnly | ShowHidden | ShowSystem | ShowDirectories)
                         << QStringList{".",    "..",        ".hid",   ".hidro",
                                        "fifo", "plain.txt", "ro.txt", "sub"};
  }
  void visibility() {
    QFETCH(uint, flags);
    QFETCH(QStringList, names);
    const std::string account = "v" + std::to_string(flags);
    server->AddAccount(account, Password, HomeRoot | AllowDownload | flags, "\\FTP\\vis\\");
    client = LoggedIn(account);
    QVERIFY(client);
    std::string data;
    QVERIFY(List("NLST", data));
    QStringList listed = Lines(data);
    listed.sort();
    QCOMPARE(listed, names);
  }

  // What a LIST or NLST argument lists; confined accounts see nothing outside home.
  void argument_data() {
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QStringList>("names");
    const QStringList home{".",         "..",      "big", "empty", "huge.bin",
                           "notes.txt", "old.txt", "pub", "vis"};
    const QStringList pub{".", "..", "a.txt", "b.doc", "readme.txt"};
    QTest::newRow("none") << "confined"
                          << "" << home;
    QTest::newRow("option word") << "confined"
                                 << "-la" << home;
    QTest::newRow("root of the view") << "confined"
                                      << "/" << home;
    QTest::newRow("directory") << "confined"
                               << "pub" << pub;
    QTest::newRow("options, directory") << "confined"
                                        << "-a -l pub" << pub;
    QTest::newRow("directory with slash") << "confined"
                                          << "pub/" << pub;
    QTest::newRow("pattern") << "confined"
                             << "*.txt" << QStringList{"notes.txt", "old.txt"};
    QTest::newRow("pattern in a directory") << "confined"
                                            << "-l pub/*.TXT" << QStringList{"a.txt", "readme.txt"};
    QTest::newRow("one file") << "confined"
                              << "pub/readme.txt" << QStringList{"readme.txt"};
    QTest::newRow("nothing matches") << "confined"
                                     << "missing*" << QStringList{};
    QTest::newRow("empty directory, no dots") << "v0"
                                              << "sub" << QStringList{};
    QTest::newRow("parent of home") << "confined"
                                    << ".." << QStringList{};
    QTest::newRow("beside home") << "confined"
                                 << "../secret" << QStringList{};
    QTest::newRow("pattern beside home") << "confined"
                                         << "/../secret/*" << QStringList{};
    QTest::newRow("file beside home") << "confined"
                                      << "../secret/s.txt" << QStringList{};
    QTest::newRow("free account beside home") << "free"
                                              << "../secret" << QStringList{".", "..", "s.txt"};
    QTest::newRow("free account, drive path") << "free"
                                              << "/secret/*.txt" << QStringList{"s.txt"};
  }
  void argument() {
    QFETCH(QString, account);
    QFETCH(QString, argument);
    QFETCH(QStringList, names);
    if (account == "v0") server->AddAccount("v0", Password, HomeRoot, "\\FTP\\vis\\");
    client = LoggedIn(account.toStdString());
    QVERIFY(client);
    std::string data;
    QVERIFY(List(("NLST " + argument).toStdString(), data));
    QStringList listed = Lines(data);
    listed.sort();
    QCOMPARE(listed, names);
  }

  // An entry that leads where the account may not go is not listed, neither by LIST nor
  // by NLST nor MLSD: a link out of a confined home (to a file or a directory beside it),
  // or out of the drive. Links that stay within are listed as their targets.
  void linksThatLeadOutAreNotListed_data() {
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("names");
    for (const char* command : {"LIST", "NLST", "MLSD"}) {
      QTest::addRow("confined, %s", command)
          << "confined" << command << QStringList{".", "..", "home.txt", "homedir"};
      QTest::addRow("free, %s", command)
          << "free" << command
          << QStringList{".", "..", "beside.txt", "besidedir", "home.txt", "homedir"};
    }
  }
  void linksThatLeadOutAreNotListed() {
    QFETCH(QString, account);
    QFETCH(QString, command);
    QFETCH(QStringList, names);
    QDir c(QString::fromStdString(server->driveC));
    QVERIFY(c.mkpath("FTP/links"));
    const auto removeLinks =
        qScopeGuard([&c] { QDir(c.filePath("FTP/links")).removeRecursively(); });
    const QString outside = server->temp.filePath("outside.txt");
    WriteFile(outside, 77);
    const std::pair<const char*, QString> links[] = {{"home.txt", "../notes.txt"},
                                                     {"homedir", "../pub"},
                                                     {"beside.txt", "../../secret/s.txt"},
                                                     {"besidedir", "../../secret"},
                                                     {"outside.txt", outside},
                                                     {"outsidedir", server->temp.path()}};
    for (const auto& [name, target] : links)
      QVERIFY(QFile::link(target, c.filePath(QString("FTP/links/") + name)));
    Server.ProtocolExtensions = command == "MLSD";
    const auto restore = qScopeGuard([] { Server.ProtocolExtensions = false; });
    client = LoggedIn(account.toStdString());
    QVERIFY(client);
    QCOMPARE(client->Command("CWD links"), std::string("250 CWD Successful"));
    std::string data;
    QVERIFY(List(command.toStdString(), data));
    QStringList listed;
    for (const QString& line : Lines(data)) listed << line.section(' ', -1);
    listed.sort();
    QCOMPARE(listed, names);
    if (command == "LIST")  // a link is listed as its target
      QVERIFY2(QString::fromStdString(data).contains(
                   "----------   1 noone    nogroup       1234 Jan 05 14:30 home.txt"),
               data.c_str());
  }

  // A listing far longer than any socket buffer arrives whole and in order.
  void hundredThousandEntries() {
    client = LoggedIn("confined");
    QVERIFY(client);
    std::string data;
    QVERIFY(List("LIST big", data, 120000));
    QCOMPARE(BigListingFault(data), QString());
    QCOMPARE(SlotOf(*client).ListingText, std::string());
    QVERIFY(!SlotOf(*client).Search.IsOpen());
  }

  // A listing whose names spill to a file of the temporary folder (the search's limits
  // made small, as a directory of millions would need): the directory is read once, the
  // file is open without a name while the listing runs, and it is gone however the
  // listing ends: to its end, by ABOR, or by the client's close of the data connection.
  void spilledListing_data() {
    QTest::addColumn<QString>("ending");
    QTest::newRow("to its end") << "end";
    QTest::newRow("ABOR") << "ABOR";
    QTest::newRow("client closes") << "close";
  }
  void spilledListing() {
    QFETCH(QString, ending);
    testing::TempFolder temporary;
    platform::SetSearchLimits(1024, 8192, 4);
    const size_t reads = platform::SearchDirectoryReads();
    client = LoggedIn("confined");
    QVERIFY(client);
    Connection* c = nullptr;
    RawSocket channel = StalledListing(c);
    QVERIFY(channel.IsOpen());
    QCOMPARE(temporary.OpenFiles(), 1);
    QCOMPARE(temporary.Entries(), QStringList());
    if (ending == "end") {
      std::string data;
      QVERIFY(channel.ReadAll(data, 120000));
      QCOMPARE(client->ReadReply(), std::string("226 Listing complete."));
      QCOMPARE(BigListingFault(data), QString());
    } else if (ending == "ABOR") {
      QCOMPARE(client->Command("ABOR"), std::string("226 Abort Successful"));
      std::string data;
      QVERIFY(channel.ReadAll(data));
      QCOMPARE(client->ReadReply(), std::string("226 Listing complete."));
    } else {
      channel.Close();
      QVERIFY(PumpUntil([c] { return c->TransferKind == TransferNone; }));
      QCOMPARE(client->ReadReply(), std::string("426 Connection closed; transfer aborted."));
    }
    QCOMPARE(temporary.OpenFiles(), 0);
    QCOMPARE(temporary.Entries(), QStringList());
    QCOMPARE(platform::SearchDirectoryReads() - reads, size_t(1));
  }

  // A listing whose names cannot spill (the temporary folder is missing) fails with 451
  // and sends no line, rather than a short listing that claims to be complete; the
  // session goes on.
  void listingThatCannotSpill() {
    {
      testing::TempFolder missing(false);
      platform::SetSearchLimits(1024, 8192, 4);
      client = LoggedIn("confined");
      QVERIFY(client);
      RawSocket channel = client->OpenPassive();
      QVERIFY(channel.IsOpen());
      QVERIFY(IsStartReply(client->Command("LIST big")));
      std::string data;
      QVERIFY(channel.ReadAll(data));
      QCOMPARE(data, std::string());
      QCOMPARE(client->ReadReply(), std::string("451 Error reading directory"));
      QVERIFY(testing::ServerLogText().find("Error reading directory") != std::string::npos);
      const Connection& c = SlotOf(*client);
      QVERIFY(c.TransferKind == TransferNone && !c.Search.IsOpen() && !c.Search.Failed());
    }
    std::string data;
    QVERIFY(List("NLST big", data, 120000));
    QCOMPARE(Lines(data).size(), BigCount + 2);
  }

  // ABOR while a listing waits on a full socket: the abort is answered at once, the
  // current line goes out whole, and the listing then ends as complete.
  void aborDuringListing() {
    client = LoggedIn("confined");
    QVERIFY(client);
    Connection* c = nullptr;
    RawSocket channel = StalledListing(c);
    QVERIFY(channel.IsOpen());
    QCOMPARE(client->Command("ABOR"), std::string("226 Abort Successful"));
    // What is left to send is the rest of the line being sent, no further line.
    const size_t lineEnd = c->ListingText.find("\r\n");
    QVERIFY(lineEnd == std::string::npos || lineEnd + 2 == c->ListingText.size());
    QVERIFY(!c->Search.IsOpen());
    std::string data;
    QVERIFY(channel.ReadAll(data));
    QCOMPARE(client->ReadReply(), std::string("226 Listing complete."));
    const QStringList lines = Lines(data);
    QVERIFY(data.compare(data.size() - 2, 2, "\r\n") == 0);
    QVERIFY(lines.size() > 2 && lines.size() < BigCount + 2);
    for (const QString& line : lines)
      QVERIFY2(line.startsWith("----------   1 noone") || line.startsWith("d---------"),
               qPrintable(line));
    QCOMPARE(c->TransferKind, TransferNone);
  }

  // The client drops the data connection mid-listing: the listing ends there with 426 in
  // place of "226 Listing complete.", and the session goes on.
  void clientClosesMidListing() {
    client = LoggedIn("confined");
    QVERIFY(client);
    Connection* c = nullptr;
    RawSocket channel = StalledListing(c);
    QVERIFY(channel.IsOpen());
    channel.Close();
    QVERIFY(PumpUntil([c] {
      return c->TransferKind == TransferNone && c->Data.ServerDataSocket() == 0 &&
             c->Data.AcceptedDataSocket() == 0;
    }));
    QVERIFY(!c->Search.IsOpen() && c->ListingText.empty() && !c->Data.DataReady());
    // Whether the close or a failed send is seen first, the listing ends with one 426.
    QCOMPARE(client->ReadReply(), std::string("426 Connection closed; transfer aborted."));
    QCOMPARE(client->Command("NOOP"), std::string("200 No operation completed successfully"));
    std::string data;
    QVERIFY(List("NLST pub", data));
    QCOMPARE(Lines(data).size(), 5);
  }

  // The client resets the data connection of a listing that waits for the socket, and the
  // server's next send fails before any event has told it of the reset (the write-ready
  // event is handed to the server at once): the listing ends with exactly 426, once.
  void failedSendEndsTheListing() {
    client = LoggedIn("confined");
    QVERIFY(client);
    Connection* c = nullptr;
    RawSocket channel = StalledListing(c);
    QVERIFY(channel.IsOpen());
    const SOCKET socket = c->Data.AcceptedDataSocket();
    channel.Reset();
    QVERIFY(testing::WaitForPeerReset(socket));
    HandleDataSocketEvent(socket, platform::FD_WRITE);
    QCOMPARE(client->ReadReply(), std::string("426 Connection closed; transfer aborted."));
    QVERIFY(testing::ServerLogText().find("Error sending directory data") != std::string::npos);
    QCOMPARE(client->Command("NOOP"), std::string("200 No operation completed successfully"));
    QVERIFY(c->TransferKind == TransferNone && c->Data.ServerDataSocket() == 0 &&
            c->Data.AcceptedDataSocket() == 0);
    QVERIFY(!c->Search.IsOpen() && c->ListingText.empty());
  }
};

QTEST_MAIN(TestListing)
#include "tst_listing.moc"
