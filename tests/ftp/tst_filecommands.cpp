// The file-system commands over a loopback control connection to a whole server, on a
// drive laid out with a home directory, its siblings, a case twin and symbolic links
// that lead out of the home; far down a directory tree, at the system's limit of a
// path's length, and while a local process moves the client's directory; then the
// same commands from real clients.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>
#include <climits>
#include <map>

#include "core/log.h"
#include "core/state.h"
#include "platform/filesystem.h"
#include "support/deeptree.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "ui/mainlog.h"

using testing::FtpClient;
using testing::ServerFixture;

namespace {

// Qt Test slots drive a server running inside the test process. Before each test or data row,
// init() builds a fixture, lays out its drive, adds three accounts and starts the server;
// cleanup() destroys it, so no row sees another's files. Most tests log in an FtpClient and pass
// "COMMAND => reply" steps to RunScript, which compares whole replies in order. They then check
// the disk and sometimes the account's log, since a right reply alone does not prove the right
// effect. Deep-path tests reach the disk through a DeepDirectory, and the last two run ftplib and
// curl as separate processes.
constexpr char Password[] = "secret";
// This is 5 * 1073741824 + 1 = 5368709121. The cast inside the product matters: with plain int
// operands the multiplication would overflow before it was widened. The final 1 also shows up a
// size that was rounded or lost its low bits.
constexpr qint64 BigSize = 5 * (qint64(1) << 30) + 1;  // beyond every 32-bit size

// A QVERIFY2 that fails in a helper marks the test as failed but returns only from the helper, so
// the caller carries on with its next line. The QFile destructor flushes and closes the file, so
// the bytes are on disk when this returns.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
  file.write(bytes);
}

// Drive C:
//   FTP\            the home of every account: notes.txt (6 bytes), readonly.txt,
//                   .hidden (3), big.bin (sparse, BigSize), pub\readme.txt (10), pub\sub\,
//                   empty\, full\x.txt, and links: in -> pub, out -> ..\secret,
//                   outfile -> ..\secret\s.txt, far -> a directory outside the drive,
//                   links\loop1 -> loop2 -> loop1, links\c0 -> c1 -> ... -> c40 -> ..\pub
//   FTP2\f.txt      a sibling whose name begins with the home's name
//   ftp\            a sibling that differs from the home only in case
//   secret\s.txt, beside.txt, emptyout\   beside the home
void LayOutDrive(ServerFixture& f) {
  QDir c(QString::fromStdString(f.driveC));
  // mkpath also makes missing parents, so FTP itself comes into being with FTP/pub/sub. FTP and
  // ftp must be two directories, which needs a host file system that tells case apart.
  // "../outside" lands next to the drive's own folder, beyond what a path on the drive can name.
  for (const char* dir :
       {"FTP/pub/sub", "FTP/empty", "FTP/full", "FTP2", "ftp", "secret", "emptyout", "../outside"})
    QVERIFY(c.mkpath(dir));
  WriteFile(c.filePath("FTP/notes.txt"), "hello\n");
  WriteFile(c.filePath("FTP/readonly.txt"), "keep");
  // The permission is taken away only after the content is written, because WriteFile could not
  // open the file for writing afterwards. Unix lets the owner of a directory delete a read-only
  // file in it, so the refusal the DELE row expects has to come from the server's own check.
  QVERIFY(QFile::setPermissions(c.filePath("FTP/readonly.txt"), QFile::ReadOwner));
  WriteFile(c.filePath("FTP/.hidden"), "abc");
  WriteFile(c.filePath("FTP/pub/readme.txt"), "0123456789");
  WriteFile(c.filePath("FTP/full/x.txt"), "x");
  WriteFile(c.filePath("FTP2/f.txt"), "f");
  WriteFile(c.filePath("secret/s.txt"), "top secret");
  WriteFile(c.filePath("beside.txt"), "beside");
  QFile big(c.filePath("FTP/big.bin"));
  // resize() extends the file without writing data, so on a file system with sparse files the 5
  // GiB take up almost no disk space and no time, even though the layout is rebuilt for each row.
  QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(BigSize));
  // QFile::link takes the target first and the link's name second. A relative target is stored as
  // given and resolved from the link's own directory: "pub" in FTP/in means FTP/pub, and
  // "../secret" in FTP/out means the directory beside the home.
  QVERIFY(QFile::link("pub", c.filePath("FTP/in")));
  QVERIFY(QFile::link("../secret", c.filePath("FTP/out")));
  QVERIFY(QFile::link("../secret/s.txt", c.filePath("FTP/outfile")));
  // This target is spelled from the drive's path, with its ".." folded away by cleanPath, and not
  // relative to the link. It leads out of the drive altogether, so it must be refused even to an
  // account that may leave its home.
  QVERIFY(QFile::link(QDir::cleanPath(c.filePath("../outside")), c.filePath("FTP/far")));
  QVERIFY(c.mkpath("FTP/links"));
  QVERIFY(QFile::link("loop2", c.filePath("FTP/links/loop1")));
  QVERIFY(QFile::link("loop1", c.filePath("FTP/links/loop2")));
  // The loop makes c0 to c39, each pointing to the next, and c40 then points to ../pub. Starting
  // at c0 a path follows 41 links, one above the limit of 40; starting at c1 it follows exactly
  // 40. The two rows that use c0 and c1 rely on this count, so a change to the chain's length
  // moves the boundary they test.
  for (int i = 0; i < 40; ++i)
    QVERIFY(
        QFile::link("c" + QString::number(i + 1), c.filePath("FTP/links/c" + QString::number(i))));
  QVERIFY(QFile::link("../pub", c.filePath("FTP/links/c40")));
}

void AddAccounts(ServerFixture& f) {
  // Both maintenance bits are cleared together, so "bare" can neither change files nor
  // directories, yet keeps the other default rights. The rows for that account show that CWD and
  // SIZE still work without them.
  const uint32_t noMaint = NewAccountFlags & ~(AllowFileMaint | AllowDirMaint);
  // The accounts share one home and differ only in flags: "confined" and "bare" have HomeRoot and
  // see the home as "/", while "free" sees it as "/FTP/" and can walk above it. Each logs to its
  // own file, named after the account in the fixture's folder, which is where FileCommandLogLines
  // looks for it.
  for (const auto& [name, flags] :
       {std::pair<const char*, uint32_t>{"confined", HomeRoot | NewAccountFlags},
        {"free", NewAccountFlags},
        {"bare", HomeRoot | noMaint}})
    f.AddAccount(name, Password, flags, "\\FTP\\",
                 f.temp.filePath(QString(name) + ".log").toStdString());
}

// The lines of the account's log written by the file-system commands.
QStringList FileCommandLogLines(const ServerFixture& f, const QString& account) {
  QFile file(f.temp.filePath(account + ".log"));
  // A log that cannot be opened gives a marker line and not an empty list. Otherwise tests that
  // expect no lines at all would pass when there was no log to read.
  if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<no log>")};
  QStringList lines;
  for (const QByteArray& raw : file.readAll().split('\n')) {
    // The text is split at line feeds, so a line ended by CR LF still carries its carriage return,
    // which is cut here to let the expected lines be written without it. The empty piece after the
    // last line feed matches no prefix and drops out.
    const QString line = QString::fromLatin1(raw).chopped(raw.endsWith('\r') ? 1 : 0);
    // Only lines that begin with one of these texts are kept, so logins, replies and other entries
    // do not disturb the comparison. A new kind of file-command line needs its prefix here, or the
    // tests will not notice it.
    for (const char* prefix : {"Changed directory to : ", "Created Directory ",
                               "Removed Directory ", "Deleted file ", "Renamed "})
      if (line.startsWith(QLatin1String(prefix))) lines << line;
  }
  return lines;
}

// Runs "COMMAND => reply" steps; each reply must be the one given.
void RunScript(FtpClient& client, const QStringList& script) {
  for (const QString& step : script) {
    // The first arrow splits the step, so a command cannot itself contain " => ", though a reply
    // could. "CWD => 250 CWD Successful" sends a bare "CWD", and " => 500  Command not recognised"
    // has its arrow at 0 and sends an empty line; the two spaces in that reply are part of what is
    // compared.
    const qsizetype arrow = step.indexOf(" => ");
    QVERIFY2(arrow >= 0, qPrintable(step));  // at 0: a bare line
    const QString reply = QString::fromStdString(client.Command(step.left(arrow).toStdString()));
    // The full reply is compared, and only the failure message is cut to 300 characters, since
    // steps in the deep tests run to thousands. A mismatch stops the script but returns only to
    // the caller, which must ask QTest::currentTestFailed() if its next actions depend on the
    // steps having worked.
    QVERIFY2(reply == step.mid(arrow + 4),
             qPrintable(step.left(300) + "  [got: " + reply.left(300) + "]"));
  }
}

QString Repeated(const QString& text, int times) {
  QString all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

// How deep the deep tests go: "d" 2 000 times, about 4 000 bytes of path.
constexpr int Depth = 2000;

// The names of FTP\deep\d\d\...\d.
std::vector<std::string> DeepNames() {
  std::vector<std::string> names{"deep"};
  // resize() keeps the "deep" already there and fills only the new places with "d", giving 2001
  // names. This has to agree with the "/deep" + "/d" * Depth paths that the tests spell for the
  // client.
  names.resize(Depth + 1, "d");
  return names;
}

}  // namespace

// Qt Test calls the private slots by name: a slot ending in _data fills the rows for the slot
// without that ending, which then runs once per row, with init() before and cleanup() after each
// run. The rows are therefore independent, and can be added, removed or reordered freely.
class TestFileCommands : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    fixture_ = std::make_unique<ServerFixture>();
    // The drive and the accounts are in place before Start(), so the server finds both when it
    // comes up. A failed check inside LayOutDrive still lets the following lines run, but the test
    // is already marked as failed.
    LayOutDrive(*fixture_);
    AddAccounts(*fixture_);
    QVERIFY(fixture_->Start());
  }

  void cleanup() { fixture_.reset(); }

  // Each row: an account, its commands with the reply each must get, what the disk
  // must then hold and lack, and the Informational lines written, in order.
  void commands_data() {
    QTest::addColumn<QString>("account");
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<QStringList>("log");

    // At the confined root, "CWD .." is an error while CDUP succeeds with a different text. Only
    // the "CWD /" leaves a log line: neither the refused CWD nor the CDUP that had nowhere to go
    // reports a change.
    QTest::newRow("confined root view")
        << "confined"
        << QStringList{R"(PWD => 257 "/" is current directory.)",  "CWD / => 250 CWD Successful",
                       R"(PWD => 257 "/" is current directory.)",  "CWD .. => 501 Bad directory",
                       R"(XPWD => 257 "/" is current directory.)", "CDUP => 250 Already at root"}
        << QStringList{} << QStringList{} << QStringList{"Changed directory to : /"};

    // The ways out tried here are "..", a rooted "..", backslashes, doubled separators, a drive
    // letter and links. FTP2 would slip through a check that only compared the beginning of the
    // path with the home's name, and ftp through one that ignored case. The raw strings send their
    // backslashes as they stand, so "\\.." has two of them. The PWD at the end shows that no
    // refused step moved the client.
    QTest::newRow("confined cannot leave home")
        << "confined"
        << QStringList{"CWD ../FTP2 => 501 Bad directory",
                       "CWD /../FTP2 => 501 Bad directory",
                       R"(CWD ..\ => 501 Bad directory)",
                       R"(CWD \\..\\..\\secret => 501 Bad directory)",
                       "CWD pub//..//../secret => 501 Bad directory",
                       "CWD /../ftp => 501 Bad directory",
                       "CWD C:/../secret => 501 Bad directory",
                       "CWD out => 501 Bad directory",
                       "CWD far => 501 Bad directory",
                       "XCWD ../ftp => 501 Bad directory",
                       R"(PWD => 257 "/" is current directory.)"}
        << QStringList{} << QStringList{} << QStringList{};

    // Names match without regard to case but are shown as the disk spells them, so "/PUB/SUB"
    // becomes "/pub/sub/". A link inside the home shows its target: "in" gives "/pub/". The drive
    // letter in "D:/" changes nothing, and a bare CWD stays where it is. Each of the eight
    // successful changes gives one log line, including the CDUP and the bare CWD.
    QTest::newRow("confined walk")
        << "confined"
        << QStringList{"CWD pub => 250 CWD Successful",
                       R"(PWD => 257 "/pub/" is current directory.)",
                       "CWD sub => 250 CWD Successful",
                       "CDUP => 250 CDUP Successful",
                       R"(PWD => 257 "/pub/" is current directory.)",
                       "CWD /PUB/SUB => 250 CWD Successful",
                       R"(PWD => 257 "/pub/sub/" is current directory.)",
                       "CWD => 250 CWD Successful",
                       R"(PWD => 257 "/pub/sub/" is current directory.)",
                       "CWD ../.. => 250 CWD Successful",
                       "XCWD in => 250 CWD Successful",
                       R"(PWD => 257 "/pub/" is current directory.)",
                       "CWD D:/ => 250 CWD Successful",
                       R"(PWD => 257 "/" is current directory.)",
                       "CWD notes.txt => 501 Bad directory",
                       "CWD nowhere => 501 Bad directory"}
        << QStringList{} << QStringList{}
        << QStringList{"Changed directory to : /pub/",     "Changed directory to : /pub/sub/",
                       "Changed directory to : /pub/",     "Changed directory to : /pub/sub/",
                       "Changed directory to : /pub/sub/", "Changed directory to : /",
                       "Changed directory to : /pub/",     "Changed directory to : /"};

    // Without HomeRoot the paths start at the drive, and where FTP and ftp both exist, the exact
    // spelling picks the directory. At the top, "CWD .." succeeds and is logged though it moves
    // nowhere, while CDUP answers "Already at root" and is not. That is why "/" stands twice in
    // the log: once for the first CDUP, once for the "CWD ..".
    QTest::newRow("free walk") << "free"
                               << QStringList{R"(PWD => 257 "/FTP/" is current directory.)",
                                              "CDUP => 250 CDUP Successful",
                                              R"(PWD => 257 "/" is current directory.)",
                                              "CDUP => 250 Already at root",
                                              "CWD .. => 250 CWD Successful",
                                              R"(PWD => 257 "/" is current directory.)",
                                              "CWD D:/secret => 250 CWD Successful",
                                              R"(PWD => 257 "/secret/" is current directory.)",
                                              "CWD /ftp => 250 CWD Successful",
                                              R"(PWD => 257 "/ftp/" is current directory.)",
                                              "CWD /FTP/far => 501 Bad directory"}
                               << QStringList{} << QStringList{}
                               << QStringList{"Changed directory to : /",
                                              "Changed directory to : /",
                                              "Changed directory to : /secret/",
                                              "Changed directory to : /ftp/"};

    // "MKD a/b" must fail without leaving "a" behind, as missing parents are not made on the way.
    // The log lines join the home's "C:\FTP\" and the rest of the path with a "/", and write the
    // separators within the rest as backslashes, so "pub/new2" is logged as "C:\FTP\/pub\new2".
    QTest::newRow("confined mkd rmd")
        << "confined"
        << QStringList{"MKD new => 257 Directory created",
                       "MKD new => 450 Directory could not be created",
                       "XMKD pub/new2 => 257 Directory created",
                       "MKD a/b => 450 Directory could not be created",
                       "MKD => 450 Directory could not be created",
                       "MKD ../escape => 450 Directory could not be created",
                       "MKD /../escape => 450 Directory could not be created",
                       "MKD out/x => 450 Directory could not be created",
                       "MKD bad*name => 450 Directory could not be created",
                       "RMD full => 450 Directory could not be removed",
                       "RMD missing => 450 Directory could not be removed",
                       "RMD ../emptyout => 450 Directory could not be removed",
                       "RMD => 450 Directory could not be removed",
                       "RMD new => 200 Directory removed",
                       "XRMD pub/new2 => 200 Directory removed"}
        << QStringList{"FTP/full/x.txt", "emptyout"}
        << QStringList{"FTP/new", "FTP/pub/new2", "FTP/a", "escape", "secret/x", "FTP/bad*name"}
        << QStringList{R"(Created Directory C:\FTP\/new)", R"(Created Directory C:\FTP\/pub\new2)",
                       R"(Removed Directory C:\FTP\/new)", R"(Removed Directory C:\FTP\/pub\new2)"};

    QTest::newRow("free mkd beside home")
        << "free" << QStringList{"MKD /made => 257 Directory created"} << QStringList{"made"}
        << QStringList{} << QStringList{R"(Created Directory C:\made)"};

    QTest::newRow("no directory maintenance")
        << "bare"
        << QStringList{"MKD new => 550 No access for directory maintenance",
                       "XMKD new => 550 No access for directory maintenance",
                       "RMD empty => 550 No access for directory maintenance",
                       "XRMD empty => 550 No access for directory maintenance",
                       "CWD pub => 250 CWD Successful",
                       "SIZE readme.txt => 200 10"}
        << QStringList{"FTP/empty"} << QStringList{"FTP/new"}
        << QStringList{"Changed directory to : /pub/"};

    // DELE refuses a directory, a read-only file and a link that leads out of the home, even
    // though the link itself lies inside it. The last step deletes readme.txt by a name in other
    // case; its log line keeps the client's spelling, unlike the lines for directory changes,
    // which use the disk's.
    QTest::newRow("confined dele")
        << "confined"
        << QStringList{"DELE notes.txt => 250 File deleted.",
                       "DELE notes.txt => 501 Error deleting file.",
                       "DELE pub => 501 Error deleting file.",
                       "DELE readonly.txt => 501 Error deleting file.",
                       "DELE ../beside.txt => 501 Error deleting file.",
                       "DELE /../beside.txt => 501 Error deleting file.",
                       R"(DELE ..\\beside.txt => 501 Error deleting file.)",
                       "DELE C:/../beside.txt => 501 Error deleting file.",
                       "DELE outfile => 501 Error deleting file.",
                       "DELE out/s.txt => 501 Error deleting file.",
                       "DELE ../FTP2/f.txt => 501 Error deleting file.",
                       "DELE PUB/README.TXT => 250 File deleted."}
        << QStringList{"beside.txt", "secret/s.txt", "FTP/outfile", "FTP2/f.txt",
                       "FTP/readonly.txt"}
        << QStringList{"FTP/notes.txt", "FTP/pub/readme.txt"}
        << QStringList{R"(Deleted file C:\FTP\/notes.txt)",
                       R"(Deleted file C:\FTP\/PUB\README.TXT)"};

    // RNTO gets the 550 here and not the 503 for a missing RNFR, so the access check has to come
    // before the check of the sequence.
    QTest::newRow("no file maintenance")
        << "bare"
        << QStringList{"DELE notes.txt => 550 No access for file maintenance",
                       "RNFR notes.txt => 550 No access for file maintenance",
                       "RNTO moved.txt => 550 No access for file maintenance"}
        << QStringList{"FTP/notes.txt"} << QStringList{"FTP/moved.txt"} << QStringList{};

    // RNFR answers 350 whatever it is given, even a missing file or a path outside the home, and
    // the failure comes with RNTO. The pending name lasts for the very next command only: NOOP, an
    // unknown command and an empty line each drop it, and RNTO then gets 503. An existing target
    // such as .hidden is not overwritten, but changing only the case of a file's own name,
    // moved.txt to Moved.txt, must work.
    QTest::newRow("confined rename")
        << "confined"
        << QStringList{"RNFR notes.txt => 350 Waiting for new file name.",
                       "RNTO pub/moved.txt => 250 Rename command complete",
                       "RNFR missing.txt => 350 Waiting for new file name.",
                       "RNTO x.txt => 501 Rename action failed",
                       "RNFR pub/moved.txt => 350 Waiting for new file name.",
                       "NOOP => 200 No operation completed successfully",
                       "RNTO back.txt => 503 RNFR command is out of sequence.",
                       "RNTO back.txt => 503 RNFR command is out of sequence.",
                       "RNFR pub/moved.txt => 350 Waiting for new file name.",
                       "XYZW => 500 XYZW Command not recognised",
                       "RNTO back.txt => 503 RNFR command is out of sequence.",
                       "RNFR pub/moved.txt => 350 Waiting for new file name.",
                       " => 500  Command not recognised",
                       "RNTO back.txt => 503 RNFR command is out of sequence.",
                       "RNFR pub/moved.txt => 350 Waiting for new file name.",
                       "RNTO .hidden => 501 Rename action failed",
                       "RNFR empty => 350 Waiting for new file name.",
                       "RNTO pub/sub/emptied => 250 Rename command complete",
                       "RNFR pub/moved.txt => 350 Waiting for new file name.",
                       "RNTO ../stolen.txt => 501 Rename action failed",
                       "RNFR pub/moved.txt => 350 Waiting for new file name.",
                       "RNTO out/stolen.txt => 501 Rename action failed",
                       "RNFR ../beside.txt => 350 Waiting for new file name.",
                       "RNTO got.txt => 501 Rename action failed",
                       "RNFR outfile => 350 Waiting for new file name.",
                       "RNTO mine.txt => 501 Rename action failed",
                       "RNFR pub/moved.txt => 350 Waiting for new file name.",
                       "RNTO pub/Moved.txt => 250 Rename command complete"}
        << QStringList{"FTP/pub/Moved.txt", "FTP/pub/sub/emptied", "FTP/.hidden",
                       "beside.txt",        "secret/s.txt",        "FTP/outfile"}
        << QStringList{"FTP/notes.txt",     "FTP/empty",   "FTP/back.txt", "stolen.txt",
                       "secret/stolen.txt", "FTP/got.txt", "FTP/mine.txt"}
        << QStringList{R"(Renamed C:\FTP\/notes.txt to C:\FTP\/pub\moved.txt)",
                       R"(Renamed C:\FTP\/empty to C:\FTP\/pub\sub\emptied)",
                       R"(Renamed C:\FTP\/pub\moved.txt to C:\FTP\/pub\Moved.txt)"};

    // SIZE answers with code 200, gives 0 for a directory and accepts wildcards: "*.txt" could
    // match notes.txt or readonly.txt, and the 6 shows that notes.txt is taken. "out*" matches
    // only the two links that lead out of the home, so a pattern must not reach what the plain
    // names are refused. The size of big.bin has to arrive without being cut to 32 bits.
    QTest::newRow("confined size") << "confined"
                                   << QStringList{"SIZE notes.txt => 200 6",
                                                  "SIZE NOTES.TXT => 200 6",
                                                  "SIZE pub => 200 0",
                                                  "SIZE pub/readme.txt => 200 10",
                                                  "SIZE pub/*.txt => 200 10",
                                                  "SIZE *.txt => 200 6",
                                                  "SIZE * => 200 0",
                                                  "SIZE .hidden => 200 3",
                                                  "SIZE readonly.txt => 200 4",
                                                  "SIZE big.bin => 200 " + QString::number(BigSize),
                                                  "SIZE missing => 500 file not found",
                                                  "SIZE => 500 file not found",
                                                  "SIZE ../beside.txt => 500 file not found",
                                                  "SIZE outfile => 500 file not found",
                                                  "SIZE out/s.txt => 500 file not found",
                                                  "SIZE out* => 500 file not found",
                                                  "SIZE far => 500 file not found"}
                                   << QStringList{} << QStringList{} << QStringList{};

    // A loop of links, or more links than the system follows in one path (40), leads
    // nowhere: each command gives its failure reply, and the server goes on.
    QTest::newRow("confined link loops and chains")
        << "confined"
        << QStringList{"CWD links/loop1 => 501 Bad directory",
                       "SIZE links/loop1 => 500 file not found",
                       "SIZE links/loop2/x => 500 file not found",
                       "MKD links/loop1/x => 450 Directory could not be created",
                       "RETR links/loop1 => 501 File does not exist",
                       "DELE links/loop2/x => 501 Error deleting file.",
                       "CWD links/c0 => 501 Bad directory",
                       "SIZE links/c0/readme.txt => 500 file not found",
                       "CWD links/c1 => 250 CWD Successful",
                       R"(PWD => 257 "/pub/" is current directory.)",
                       "SIZE readme.txt => 200 10"}
        << QStringList{} << QStringList{"FTP/links/x"}
        << QStringList{"Changed directory to : /pub/"};

    QTest::newRow("free size beside home")
        << "free"
        << QStringList{"SIZE /beside.txt => 200 6", "SIZE ../secret/s.txt => 200 10",
                       "SIZE /FTP/far => 500 file not found"}
        << QStringList{} << QStringList{} << QStringList{};
  }

  void commands() {
    QFETCH(QString, account);
    QFETCH(QStringList, script);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    QFETCH(QStringList, log);

    FtpClient client;
    QVERIFY(LoggedIn(client, account.toStdString()));
    RunScript(client, script);
    // A failed step returns only from RunScript. Without this check, the disk and log comparisons
    // below would go on against a script that had stopped halfway.
    if (QTest::currentTestFailed()) return;
    const QDir c(QString::fromStdString(fixture_->driveC));
    for (const QString& path : present)
      QVERIFY2(QFileInfo(c.filePath(path)).exists(), qPrintable(path));
    for (const QString& path : absent)
      QVERIFY2(!QFileInfo(c.filePath(path)).exists(), qPrintable(path));
    // The lists must be equal in length and order, so an extra line, such as one written for a
    // refused command, fails the row just as a missing one does.
    QCOMPARE(FileCommandLogLines(*fixture_, account), log);
  }

  // Two thousand directories down, every command works as it does near the top: CWD
  // by relative and absolute paths, CDUP, CWD .., PWD, SIZE, MKD and RMD.
  void deepDirectories() {
    const testing::DeepDirectory bottom(fixture_->DrivePath("FTP"), DeepNames());
    QVERIFY(bottom.IsOpen() && bottom.Write("x", "x"));
    FtpClient client;
    QVERIFY(LoggedIn(client, "confined"));
    const QString down = "/deep" + Repeated("/d", Depth);
    const QString up = "/deep" + Repeated("/d", Depth - 1);
    // The client goes down in one step and two halves of 1000, and later in one absolute path.
    // From ".../made", "CWD ../.." climbs two levels, past the bottom to its parent, which is why
    // PWD then shows `up` and not `down`. The later SIZE uses down.mid(1), the same path without
    // its leading slash, so that it is resolved relative to the root just entered.
    RunScript(
        client,
        {"CWD deep => 250 CWD Successful",
         "CWD " + Repeated("d/", Depth / 2) + " => 250 CWD Successful",
         "CWD " + Repeated("d/", Depth / 2) + " => 250 CWD Successful",
         "PWD => 257 \"" + down + "/\" is current directory.", "SIZE x => 200 1",
         "MKD made => 257 Directory created", "CDUP => 250 CDUP Successful",
         "PWD => 257 \"" + up + "/\" is current directory.", "SIZE d/x => 200 1",
         "CWD d/made => 250 CWD Successful",
         "PWD => 257 \"" + down + "/made/\" is current directory.",
         "CWD ../.. => 250 CWD Successful", "PWD => 257 \"" + up + "/\" is current directory.",
         "CWD / => 250 CWD Successful", "SIZE " + down.mid(1) + "/x => 200 1",
         "CWD " + down + " => 250 CWD Successful", "RMD made => 200 Directory removed",
         "PWD => 257 \"" + down + "/\" is current directory."});
    // The replies are checked against the disk from the other side: RMD removed the directory that
    // MKD had made, and left the file beside it alone.
    QVERIFY(bottom.Has("x") && !bottom.Has("made"));
  }

  // A local process moves the tree that a client is deep in. The directory the server
  // holds for the client moved with it, but a path still means what it says: the
  // client's directory is the path it was (PWD shows it as before), which now names
  // nothing, so the commands there fail and touch nothing in the moved tree, wherever
  // it went. Moved back, the path works again.
  void currentDirectoryMoved_data() {
    QTest::addColumn<QString>("to");  // in the fixture's folder; drive C is drive_c
    QTest::newRow("renamed in the home") << "drive_c/FTP/moved";
    QTest::newRow("moved out of the home") << "drive_c/moved";
    QTest::newRow("moved out of the drive") << "moved";
  }
  void currentDirectoryMoved() {
    QFETCH(QString, to);
    // `bottom` goes on referring to the same directory after the tree is renamed, as the checks
    // further down need: it can look into the moved tree wherever it went, and again after the
    // tree is back.
    const testing::DeepDirectory bottom(fixture_->DrivePath("FTP"), DeepNames());
    QVERIFY(bottom.IsOpen() && bottom.Write("x", "x"));
    FtpClient client;
    QVERIFY(LoggedIn(client, "confined"));
    const QString down = "/deep" + Repeated("/d", Depth);
    const QString pwd = "PWD => 257 \"" + down + "/\" is current directory.";
    RunScript(client, {"CWD " + down + " => 250 CWD Successful", "SIZE x => 200 1", pwd});
    // The move makes sense only once the client stands at the bottom of the tree. Had the CWD
    // failed, the failure replies expected after the move would come for the wrong reason.
    if (QTest::currentTestFailed()) return;

    const QString tree = fixture_->Drive("FTP/deep");
    const QString elsewhere = fixture_->temp.filePath(to);
    // Renaming the top directory moves all 2000 levels in one step, while the client's session
    // stays open. The three targets differ in what the server could still reach: a place within
    // the home, one on the drive, and one off the drive.
    QVERIFY(QDir().rename(tree, elsewhere));
    RunScript(client,
              {pwd, "SIZE x => 500 file not found", "MKD y => 450 Directory could not be created",
               "DELE x => 501 Error deleting file.", "RETR x => 501 File does not exist",
               "CWD d => 501 Bad directory", pwd});
    // A server that worked from its hold on the directory, and not from the path, would have
    // deleted x or made y in the moved tree. This looks there directly, as the replies alone could
    // not show it.
    QVERIFY(bottom.Has("x") && !bottom.Has("y"));
    QVERIFY(QDir().rename(elsewhere, tree));
    RunScript(client, {"SIZE x => 200 1", "MKD y => 257 Directory created", pwd});
    QVERIFY(bottom.Has("y"));
  }

  // A path is as long as the system takes one (PATH_MAX, 4 096 bytes with its end) at
  // most: a directory that would make it longer is not made, and entries with longer
  // paths, made by a local process, are refused as if they did not exist. In each
  // step <a> is a name whose host path has 4 095 bytes, <a+> one byte more; the
  // directory <b+> and the files <c+> and <e> (4 bytes) are there already.
  void pathLimit_data() {
    QTest::addColumn<QStringList>("script");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    // The over-long name is tried first, then one of exactly the limit, to pin the boundary to a
    // single byte. From <a>, "CWD .." has to return to the bottom directory, as the STOR, SIZE and
    // RMD that follow use names relative to it.
    QTest::newRow("made to the limit and no further")
        << QStringList{"MKD <a+> => 450 Directory could not be created",
                       "MKD <a> => 257 Directory created",
                       "CWD <a> => 250 CWD Successful",
                       "CWD .. => 250 CWD Successful",
                       "STOR <a+> => 550 No access to that path",
                       "SIZE <e> => 200 4",
                       "RMD <a> => 200 Directory removed"}
        << QStringList{"<e>"} << QStringList{"<a>", "<a+>"};
    // "<e>x" is the name that just fits with one letter added, so its path is one byte too long: a
    // rename must check the length of its target as well as of its source. In both failed renames
    // the file has to stay under its old name.
    QTest::newRow("entries beyond it are refused")
        << QStringList{"CWD <b+> => 501 Bad directory",
                       "RMD <b+> => 450 Directory could not be removed",
                       "SIZE <c+> => 500 file not found",
                       "RETR <c+> => 501 File does not exist",
                       "DELE <c+> => 501 Error deleting file.",
                       "RNFR <c+> => 350 Waiting for new file name.",
                       "RNTO short => 501 Rename action failed",
                       "RNFR <e> => 350 Waiting for new file name.",
                       "RNTO <e>x => 501 Rename action failed"}
        << QStringList{"<b+>", "<c+>", "<e>"} << QStringList{"short", "<e>x"};
  }
  void pathLimit() {
    QFETCH(QStringList, script);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    // Directories of 100-letter names below the home, down to where a name of 150 to
    // 250 letters makes the host path 4 095 bytes long.
    const QString home = QFileInfo(fixture_->Drive("FTP")).canonicalFilePath();
    // The limit counts bytes of the host's path, so the home is measured in its encoded form and
    // not in QString characters. Its canonical path is used because a link in the temporary
    // folder's path would otherwise give a different length from the resolved one.
    const int homeLength = int(QFile::encodeName(home).size());
    // A full path is the home, 101 bytes per level (a slash and 100 letters), one more slash and
    // the last name, and must come to PATH_MAX - 1. With a home of 50 bytes: (4096 - 2 - 50 - 150)
    // / 101 = 38 levels.
    const int levels = (PATH_MAX - 2 - homeLength - 150) / 101;
    // What the whole levels leave over goes to the last name. In the same example 4094 - 50 - 3838
    // = 206, and 50 + 3838 + 1 + 206 = 4095. The division leaves 0 to 100 on top of the reserved
    // 150, so even a name one letter longer has at most 251 and stays below the usual limit of 255
    // for one name; only the path's length can then be the cause of a refusal.
    const int fits = PATH_MAX - 2 - homeLength - 101 * levels;
    const std::vector<std::string> names(size_t(levels), std::string(100, 'n'));
    const testing::DeepDirectory bottom(home.toStdString(), names);
    QVERIFY(bottom.IsOpen());
    // The letters keep the entries apart, since names of equal length and letter would be the same
    // file. No placeholder is part of another, "<a>" does not occur in "<a+>", so the order in
    // which they are replaced does not matter.
    const std::map<QString, QString> named{{"<a+>", QString(fits + 1, 'a')},
                                           {"<a>", QString(fits, 'a')},
                                           {"<b+>", QString(fits + 1, 'b')},
                                           {"<c+>", QString(fits + 1, 'c')},
                                           {"<e>", QString(fits, 'e')}};
    const auto spelled = [&named](QString text) {
      for (const auto& [placeholder, name] : named) text.replace(placeholder, name);
      return text;
    };
    // These entries are made from within the bottom directory, because the system refuses a call
    // that is given a whole path beyond PATH_MAX. <e> still fits and is the control: it shows that
    // commands work right up to the limit.
    QVERIFY(bottom.MakeDirectory(spelled("<b+>").toStdString()));
    QVERIFY(bottom.Write(spelled("<c+>").toStdString(), "over"));
    QVERIFY(bottom.Write(spelled("<e>").toStdString(), "fits"));

    FtpClient client;
    QVERIFY(LoggedIn(client, "confined"));
    // The client enters the bottom directory first, so the steps send only the last name. The
    // commands themselves stay short, and it is the host path put together from directory and name
    // that reaches the limit.
    QCOMPARE(client.Command("CWD " + Repeated(QString(100, 'n') + "/", levels).toStdString()),
             std::string("250 CWD Successful"));
    QStringList steps;
    for (const QString& step : script) steps << spelled(step);
    RunScript(client, steps);
    for (const QString& name : present)
      QVERIFY2(bottom.Has(spelled(name).toStdString()), qPrintable(name));
    for (const QString& name : absent)
      QVERIFY2(!bottom.Has(spelled(name).toStdString()), qPrintable(name));
  }

  // A file that the server holds open (an upload or a download in progress) is not
  // deleted or renamed; once closed it is.
  void fileInUse_data() {
    QTest::addColumn<int>("mode");
    QTest::newRow("open for reading") << int(platform::File::Mode::ReadShared);
    QTest::newRow("open for writing") << int(platform::File::Mode::AppendExclusive);
  }

  void fileInUse() {
    QFETCH(int, mode);
    FtpClient client;
    QVERIFY(LoggedIn(client, "confined"));
    // The test opens the file itself through the platform layer, standing in for a transfer. This
    // works because the server runs in the same process and goes through the same layer; a file
    // opened with QFile would not be known there as in use.
    auto held = platform::File::Open(R"(C:\FTP\notes.txt)", platform::File::Mode(mode));
    QVERIFY(held);
    QCOMPARE(client.Command("DELE notes.txt"), std::string("501 Error deleting file."));
    // The reply is not checked, as RNFR answers 350 without looking at the file; the refusal has
    // to come from the RNTO that follows.
    client.Command("RNFR notes.txt");
    QCOMPARE(client.Command("RNTO other.txt"), std::string("501 Rename action failed"));
    QVERIFY(QFileInfo::exists(fixture_->Drive("FTP/notes.txt")));
    // The same DELE that failed above must succeed once the handle is gone, which shows that the
    // open file was the reason and that the refused commands left nothing locked.
    held.reset();
    QCOMPARE(client.Command("DELE notes.txt"), std::string("250 File deleted."));
  }

  // The log lines belong to Informational Messages; without it the commands work
  // and write none.
  void linesOnlyWithInformational() {
    FtpClient client;
    QVERIFY(LoggedIn(client, "confined"));
    // The option is switched off after the login, so this also shows that the setting acts on a
    // session already running. Should the log be missing altogether, FileCommandLogLines returns
    // its marker and the comparison with an empty list fails.
    Server.LogOptions &= ~LogInformational;
    QCOMPARE(client.Command("MKD quiet"), std::string("257 Directory created"));
    QCOMPARE(client.Command("CWD quiet"), std::string("250 CWD Successful"));
    QCOMPARE(client.Command("CDUP"), std::string("250 CDUP Successful"));
    QCOMPARE(client.Command("RMD quiet"), std::string("200 Directory removed"));
    QCOMPARE(client.Command("DELE notes.txt"), std::string("250 File deleted."));
    QCOMPARE(FileCommandLogLines(*fixture_, "confined"), QStringList{});
  }

  // Python's ftplib through its own calls; what it prints is each call's result.
  void pythonFtplib() {
    const QString script = QStringLiteral(R"(
import ftplib, sys
f = ftplib.FTP()
f.connect('127.0.0.1', int(sys.argv[1]), timeout=10)
f.login('confined', 'secret')
def run(call, *args):
    try:
        print(call(*args))
    except ftplib.all_errors as e:
        print('error', e)
run(f.pwd)
run(f.mkd, 'made')
run(f.cwd, 'made')
run(f.pwd)
run(f.cwd, '..')
run(f.pwd)
run(f.rename, 'notes.txt', 'made/n.txt')
run(f.sendcmd, 'SIZE made/n.txt')
run(f.size, 'big.bin')
run(f.delete, 'made/n.txt')
run(f.delete, 'made/n.txt')
run(f.rmd, 'made')
run(f.cwd, '../FTP2')
run(f.sendcmd, 'XPWD')
f.quit()
)");
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), script, QString::number(fixture_->port)});
    // The state leaves NotRunning as soon as start() is called, so the wait cannot end before the
    // script has begun. It also returns to NotRunning when the program cannot be started, and the
    // comparison of the output below then fails.
    QVERIFY(testing::PumpUntil([&] { return python.state() == QProcess::NotRunning; }, 20000));
    // The script catches ftplib's errors around the listed calls and prints them, so a non-zero
    // code means that the connection, the login or the final quit failed, or that Python itself
    // raised something else.
    QCOMPARE(python.exitCode(), 0);
    // One entry per printed line, in the order of the fourteen run() calls. Some results come from
    // how ftplib reads the replies: mkd() returns an empty string as "257 Directory created" has
    // no quoted name, and size() returns None for a 200, which is why SIZE is also sent raw to see
    // the 6.
    const QStringList expected{"/",
                               "",  // ftplib reads a name only from a quoted 257 reply
                               "250 CWD Successful",
                               "/made/",
                               "250 CDUP Successful",  // ftplib sends CDUP for ".."
                               "/",
                               "250 Rename command complete",
                               "200 6",
                               "None",  // ftplib's size() takes only a 213 reply
                               "250 File deleted.",
                               "error 501 Error deleting file.",
                               "200 Directory removed",
                               "error 501 Bad directory",
                               R"(257 "/" is current directory.)",
                               ""};  // after the last line's end
    QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()).split('\n'), expected);
    const QDir c(QString::fromStdString(fixture_->driveC));
    QVERIFY(!c.exists("FTP/made"));
    QVERIFY(!c.exists("FTP/notes.txt"));
  }

  // curl's quote commands: each reply is checked by curl (a failure code stops it) and
  // shown in its trace.
  void curlQuote() {
    QProcess curl;
    // With -I no listing is fetched, so the quoted commands are the whole exchange; -v writes the
    // replies to standard error and -s keeps the progress display out of it. The commands depend
    // on their order: CDUP returns to the root because the later ones name "curl/n.txt" from
    // there. "*RMD curl" fails as the directory still holds n.txt, and the asterisk tells curl to
    // go on; after the DELE the same RMD works.
    curl.start(QStringLiteral("curl"), {"-s",
                                        "-v",
                                        "-I",
                                        "-u",
                                        QStringLiteral("confined:") + Password,
                                        "ftp://127.0.0.1:" + QString::number(fixture_->port) + "/",
                                        "-Q",
                                        "MKD curl",
                                        "-Q",
                                        "RNFR notes.txt",
                                        "-Q",
                                        "RNTO curl/n.txt",
                                        "-Q",
                                        "SIZE curl/n.txt",
                                        "-Q",
                                        "CWD curl",
                                        "-Q",
                                        "PWD",
                                        "-Q",
                                        "CDUP",
                                        "-Q",
                                        "*RMD curl",
                                        "-Q",
                                        "DELE curl/n.txt",
                                        "-Q",
                                        "RMD curl"});
    QVERIFY(testing::PumpUntil([&] { return curl.state() == QProcess::NotRunning; }, 20000));
    const QString trace = QString::fromUtf8(curl.readAllStandardError());
    QVERIFY2(curl.exitCode() == 0, qPrintable(trace));
    // In curl's trace a line received from the server starts with "< ", which separates the
    // replies from the commands sent. Only the presence of each text is checked, not the order;
    // the exit code above and the disk checks below cover the sequence as a whole.
    for (const char* reply :
         {"< 257 Directory created", "< 350 Waiting for new file name.",
          "< 250 Rename command complete", "< 200 6", "< 250 CWD Successful",
          R"(< 257 "/curl/" is current directory.)", "< 250 CDUP Successful",
          "< 450 Directory could not be removed", "< 250 File deleted.", "< 200 Directory removed"})
      QVERIFY2(trace.contains(QLatin1String(reply)), reply);
    const QDir c(QString::fromStdString(fixture_->driveC));
    QVERIFY(!c.exists("FTP/curl"));
    QVERIFY(!c.exists("FTP/notes.txt"));
  }

 private:
  // `client` connected to the fixture's server, greeted and logged in as `account`.
  bool LoggedIn(FtpClient& client, const std::string& account) {
    // The order matters: the server speaks first, so its greeting must be read before Login sends
    // anything, or each later command would be paired with the reply before it. rfind with
    // position 0 tests only the start of the text, and the && stops at the first failure, so
    // nothing is sent on a connection that was not made.
    return client.Connect(fixture_->port) && client.ReadReply().rfind("220", 0) == 0 &&
           client.Login(account, Password);
  }

  // Set by init() and destroyed by cleanup(), so it is valid only while a test runs. Clients and
  // DeepDirectory objects are locals of the tests and are gone before the fixture is destroyed.
  std::unique_ptr<ServerFixture> fixture_;
};

// The macro supplies main(), which creates the application object and runs the slots. The class
// has Q_OBJECT but is defined in a source file, so the output of moc must be included after it for
// the slots to be found.
QTEST_MAIN(TestFileCommands)
#include "tst_filecommands.moc"
