// MapFtpPath's join table and IsWithinHome over a real drive directory with siblings,
// case twins and symbolic links that lead out of the home.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "core/state.h"
#include "ftp/pathcommands.h"
#include "platform/filesystem.h"

namespace {

// Puts a user record in slot 1 and makes that slot current. MapFtpPath and IsWithinHome take just
// a path, so the account they judge it for has to be set here first. The record is emptied before
// it is filled, so nothing carries over from the previous row.
void SetAccount(bool confined, const std::string& homeDir, const std::string& currentDir) {
  Server.CurrentSlot = 1;
  Connection& c = Connections[1];
  c.User = EmptyUserRecord();
  SetFieldText(c.User.HomeDir, homeDir);
  c.User.HomeDrive = 'C';
  // Confined and free accounts differ in this one bit, so a differing result for the same path
  // comes from HomeRoot.
  c.User.Flags = NewAccountFlags | (confined ? HomeRoot : 0);
  c.CurrentDir = currentDir;
}

}  // namespace

// Qt Test runs a _data slot once, then the slot of the same name for each row. The mapping rows
// use \FTP\, which is not in the tree built below, so they test text; the IsWithinHome rows need
// the real directories and links.
class TestPaths : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY(temp_.isValid());
    QDir root(temp_.path());
    // Home and home must be two directories, which takes a case-sensitive file system. The
    // directory far lies beside both drive directories, so it belongs to neither drive.
    for (const char* dir : {"c/Home/pub/sub", "c/Home2", "c/home", "c/other", "d/Home/pub", "far"})
      QVERIFY(root.mkpath(dir));
    QFile secret(temp_.filePath("c/other/secret.txt"));
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.close();
    // A relative target is resolved from the directory that holds the link, so this one leads to
    // c/other: out of the home but still on the drive.
    QVERIFY(QFile::link("../other", temp_.filePath("c/Home/out")));
    QVERIFY(QFile::link("pub", temp_.filePath("c/Home/in")));
    // An absolute target, which leaves the drive altogether.
    QVERIFY(QFile::link(temp_.filePath("far"), temp_.filePath("c/Home/far")));
    QVERIFY(QFile::link("Home", temp_.filePath("c/back")));
    platform::ClearDrives();
    platform::MapDrive('C', temp_.filePath("c").toStdString());
    // D has a Home/pub of its own, so the rows with D: are refused for being on the wrong drive,
    // not for an unmapped letter.
    platform::MapDrive('D', temp_.filePath("d").toStdString());
  }

  // The drive map and the connection slots are global, and the mapped directories vanish with
  // temp_.
  void cleanupTestCase() {
    platform::ClearDrives();
    ResetServerState();
  }

  void mapFtpPath_data() {
    QTest::addColumn<bool>("confined");
    QTest::addColumn<QString>("homeDir");
    QTest::addColumn<QString>("currentDir");
    QTest::addColumn<QString>("ftpPath");
    QTest::addColumn<QString>("expected");

    // Confined: "/" is the home directory.
    QTest::newRow("confined relative") << true << R"(\FTP\)"
                                       << "/pub/"
                                       << "notes.txt"
                                       << R"(C:\FTP\/pub/notes.txt)";
    // Home, current directory and client path are joined in that order. Only the client's part has
    // its slashes turned, so /pub/ stays as stored while a/b.txt becomes a\b.txt.
    QTest::newRow("confined relative with parts") << true << R"(\FTP\)"
                                                  << "/pub/"
                                                  << "a/b.txt"
                                                  << R"(C:\FTP\/pub/a\b.txt)";
    // A leading separator drops the current directory; it is not copied, as the home already ends
    // in a backslash.
    QTest::newRow("confined absolute") << true << R"(\FTP\)"
                                       << "/pub/"
                                       << "/a/b"
                                       << R"(C:\FTP\a\b)";
    QTest::newRow("confined empty") << true << R"(\FTP\)"
                                    << "/pub/"
                                    << ""
                                    << R"(C:\FTP\/pub/)";
    QTest::newRow("confined backslash absolute") << true << R"(\FTP\)"
                                                 << "/"
                                                 << R"(\x\y)"
                                                 << R"(C:\FTP\x\y)";
    // Just the first separator is taken off; the second is kept as a backslash.
    QTest::newRow("confined doubled separator") << true << R"(\FTP\)"
                                                << "/"
                                                << "//x"
                                                << R"(C:\FTP\\x)";
    QTest::newRow("confined drive letter ignored") << true << R"(\FTP\)"
                                                   << "/pub/"
                                                   << "D:/etc"
                                                   << R"(C:\FTP\etc)";
    // Taking off "d:" leaves "x", which has no leading separator and so is joined to the current
    // directory.
    QTest::newRow("confined drive letter, relative") << true << R"(\FTP\)"
                                                     << "/pub/"
                                                     << "d:x"
                                                     << R"(C:\FTP\/pub/x)";
    // Mapping does not resolve dot dot. This result really names C:\x.txt, above the home, so
    // confinement rests on IsWithinHome.
    QTest::newRow("confined dot dot kept as text") << true << R"(\FTP\)"
                                                   << "/"
                                                   << "../x.txt"
                                                   << R"(C:\FTP\/..\x.txt)";
    QTest::newRow("confined at drive root") << true << R"(\)"
                                            << "/"
                                            << "/x"
                                            << R"(C:\x)";
    // Not confined: "/" is the drive's root.
    QTest::newRow("free absolute") << false << R"(\FTP\)"
                                   << "/FTP/"
                                   << "/etc/passwd"
                                   << R"(C:\etc\passwd)";
    // The current directory of a free account counts from the drive root, so the home directory is
    // not put in front of it.
    QTest::newRow("free relative") << false << R"(\FTP\)"
                                   << "/FTP/"
                                   << "sub/f"
                                   << R"(C:/FTP/sub\f)";
    QTest::newRow("free empty") << false << R"(\FTP\)"
                                << "/FTP/"
                                << ""
                                << "C:/FTP/";
    QTest::newRow("free drive letter ignored") << false << R"(\FTP\)"
                                               << "/FTP/"
                                               << "D:/"
                                               << R"(C:\)";
    // After a drive prefix at most 999 characters of the path remain.
    QTest::newRow("free long path cut")
        << false << R"(\)"
        << "/"
        << "C:/" + QString(1200, 'a') << R"(C:\)" + QString(998, 'a');
  }

  // In the long row 1201 characters follow "C:". The 999 kept are the slash, turned into a
  // backslash, and 998 letters.
  void mapFtpPath() {
    QFETCH(bool, confined);
    QFETCH(QString, homeDir);
    QFETCH(QString, currentDir);
    QFETCH(QString, ftpPath);
    QFETCH(QString, expected);
    SetAccount(confined, homeDir.toStdString(), currentDir.toStdString());
    QCOMPARE(QString::fromStdString(MapFtpPath(ftpPath.toStdString())), expected);
  }

  void isWithinHome_data() {
    QTest::addColumn<bool>("confined");
    QTest::addColumn<QString>("homeDir");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("inside");

    const QString home = R"(\Home\)";
    QTest::newRow("home itself") << true << home << R"(C:\Home\)" << true;
    QTest::newRow("home without closing backslash") << true << home << R"(C:\Home)" << true;
    QTest::newRow("below home") << true << home << R"(C:\Home\pub\sub\f.txt)" << true;
    // A path need not exist to be inside, as when a file is about to be created.
    QTest::newRow("missing entry below home") << true << home << R"(C:\Home\new\x)" << true;
    QTest::newRow("mixed and doubled separators")
        << true << home << R"(C:\Home\/pub//sub\\.\x)" << true;
    QTest::newRow("dot dot staying inside") << true << home << R"(C:\Home\pub\..\pub)" << true;
    // Dot dot at the drive root stays there, so both steps up have no effect and Home\pub remains.
    QTest::newRow("dot dot above drive root") << true << home << R"(C:\..\..\Home\pub)" << true;
    QTest::newRow("upper case of home") << true << home << R"(C:\HOME\PUB\x)" << true;
    QTest::newRow("lower case drive letter") << true << home << R"(c:\Home\pub)" << true;
    QTest::newRow("link inside home") << true << home << R"(C:\Home\in\x)" << true;
    QTest::newRow("link from outside into home") << true << home << R"(C:\back\pub)" << true;
    QTest::newRow("dot dot out of home") << true << home << R"(C:\Home\..\other)" << false;
    // From pub one step up gives Home, the next the drive root, and then other\secret.txt is
    // outside.
    QTest::newRow("deep dot dot out")
        << true << home << R"(C:\Home\pub/../..\other\secret.txt)" << false;
    QTest::newRow("drive root") << true << home << R"(C:\)" << false;
    // Comparing text by prefix alone would accept this, since "Home2" begins with "Home".
    QTest::newRow("sibling with longer name") << true << home << R"(C:\Home2\x)" << false;
    // This spelling matches a directory of its own, so ignoring case when comparing would let the
    // twin pass as the home.
    QTest::newRow("sibling spelled in other case") << true << home << R"(C:\home\x)" << false;
    QTest::newRow("link out of home") << true << home << R"(C:\Home\out\secret.txt)" << false;
    QTest::newRow("link itself out of home") << true << home << R"(C:\Home\out)" << false;
    QTest::newRow("link out of drive") << true << home << R"(C:\Home\far)" << false;
    QTest::newRow("other drive, same text") << true << home << R"(D:\Home\pub)" << false;
    QTest::newRow("no drive") << true << home << R"(\Home\pub)" << false;
    QTest::newRow("home at drive root") << true << R"(\)"
                                        << R"(C:\other\secret.txt)" << true;
    // Without HomeRoot the whole drive is the account's, and nothing outside it.
    QTest::newRow("free outside home") << false << home << R"(C:\other\secret.txt)" << true;
    QTest::newRow("free dot dot above root") << false << home << R"(C:\..\other)" << true;
    // Even a free account is held to its drive: the text stays on C, but the link leads to a
    // directory outside it.
    QTest::newRow("free link out of drive") << false << home << R"(C:\Home\far\x)" << false;
    QTest::newRow("free other drive") << false << home << R"(D:\Home)" << false;
  }

  void isWithinHome() {
    QFETCH(bool, confined);
    QFETCH(QString, homeDir);
    QFETCH(QString, path);
    QFETCH(bool, inside);
    // The paths in this table are full ones, so the current directory is just a fixed value.
    SetAccount(confined, homeDir.toStdString(), "/");
    QCOMPARE(IsWithinHome(path.toStdString()), inside);
  }

 private:
  // Owns the tree on disk and deletes it when the test object is destroyed, so it outlives all the
  // rows.
  QTemporaryDir temp_;
};

// Runs with a core application, so no display is needed.
QTEST_GUILESS_MAIN(TestPaths)
#include "tst_paths.moc"
