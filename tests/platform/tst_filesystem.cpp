// The file system layer over real directories: drives C and D map to folders of a
// temporary directory, with a folder beside them that lies outside every drive.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <set>

#include "platform/filesystem.h"
#include "support/tempfolder.h"

using namespace platform;

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
QString Q(const std::optional<std::string>& text) {
  return text ? QString::fromStdString(*text) : QStringLiteral("<none>");
}
std::string S(const QString& text) { return text.toStdString(); }

}  // namespace

class TestFileSystem : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<QTemporaryDir> temp_;
  QString c_, d_, outside_;

  // Creates a file below the temporary directory (path relative to it) with `content`.
  void makeFile(const QString& relative, const QByteArray& content = "x") {
    QFile file(temp_->filePath(relative));
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(relative));
    QCOMPARE(file.write(content), content.size());
  }
  void makeDir(const QString& relative) { QVERIFY(QDir(temp_->path()).mkpath(relative)); }
  void makeLink(const QString& target, const QString& relative) {
    QCOMPARE(::symlink(target.toLocal8Bit().constData(),
                       temp_->filePath(relative).toLocal8Bit().constData()),
             0);
  }
  QByteArray contentOf(const QString& relative) {
    QFile file(temp_->filePath(relative));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }
  // The names and attributes a search yields, in its order.
  static QList<QPair<QString, uint32_t>> searchAll(const std::string& pattern,
                                                   uint32_t attributes) {
    QList<QPair<QString, uint32_t>> found;
    DirSearch search;
    FindData entry;
    for (bool more = search.FindFirst(pattern, attributes, entry); more;
         more = search.FindNext(entry))
      found.append({Q(entry.name), entry.attributes});
    return found;
  }
  static QStringList namesOf(const QList<QPair<QString, uint32_t>>& entries) {
    QStringList names;
    for (const auto& entry : entries) names << entry.first;
    return names;
  }

 private slots:
  void init() {
    temp_ = std::make_unique<QTemporaryDir>();
    QVERIFY(temp_->isValid());
    makeDir("c/FTP/pub");
    makeDir("c/FTP/dup");
    makeDir("d");
    makeDir("outside");
    makeFile("c/FTP/pub/Notes.txt", "notes");
    makeFile("c/FTP/dup/Report.txt");
    makeFile("c/FTP/dup/REPORT.txt");
    makeFile("outside/secret.txt", "secret");
    c_ = temp_->filePath("c");
    d_ = temp_->filePath("d");
    outside_ = temp_->filePath("outside");
    ClearDrives();
    MapDrive('c', S(c_));
    MapDrive('D', S(d_));
  }
  void cleanup() {
    SetCaseIndexLimit(0);
    SetSearchLimits(0, 0, 0);
    ClearDrives();
    temp_.reset();
  }

  void normalize_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("mixed separators and ..") << R"(C:\FTP\/pub/../x)"
                                             << R"(C:\FTP\x)";
    QTest::newRow("doubled and dot") << "c://ftp//pub/./a"
                                     << R"(C:\ftp\pub\a)";
    QTest::newRow("above the root") << R"(C:\..\..\x\..\..\y)"
                                    << R"(C:\y)";
    QTest::newRow("bare drive") << "C:"
                                << R"(C:\)";
    QTest::newRow("back to the root") << R"(C:\a\..)"
                                      << R"(C:\)";
    QTest::newRow("trailing separator") << R"(C:\a\b\)"
                                        << R"(C:\a\b)";
    QTest::newRow("no drive, rooted") << R"(\a\b\..\c)"
                                      << R"(\a\c)";
    QTest::newRow("no drive, relative") << "a//b/."
                                        << R"(a\b)";
  }
  void normalize() {
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(Q(NormalizeLocalPath(S(path))), expected);
  }

  void resolve_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");  // "<none>" when the path is unusable
    QTest::newRow("exact") << R"(C:\FTP\pub\Notes.txt)"
                           << R"(C:\FTP\pub\Notes.txt)";
    QTest::newRow("case-insensitive") << R"(c:/ftp//PUB/./notes.TXT)"
                                      << R"(C:\FTP\pub\Notes.txt)";
    QTest::newRow("dot-dot inside") << R"(C:\FTP\..\..\FTP\pub)"
                                    << R"(C:\FTP\pub)";
    QTest::newRow("missing last appended") << R"(C:\ftp\pub\New.txt)"
                                           << R"(C:\FTP\pub\New.txt)";
    QTest::newRow("missing middle appended") << R"(C:\FTP\Gone\Deeper\x)"
                                             << R"(C:\FTP\Gone\Deeper\x)";
    QTest::newRow("below a file appended") << R"(C:\FTP\pub\notes.txt\x)"
                                           << R"(C:\FTP\pub\Notes.txt\x)";
    QTest::newRow("exact match preferred") << R"(C:\FTP\dup\Report.txt)"
                                           << R"(C:\FTP\dup\Report.txt)";
    QTest::newRow("case twins: first sorted") << R"(C:\FTP\dup\report.txt)"
                                              << R"(C:\FTP\dup\REPORT.txt)";
    QTest::newRow("root") << R"(c:\)"
                          << R"(C:\)";
    QTest::newRow("second drive") << "d:"
                                  << R"(D:\)";
    QTest::newRow("unmapped drive") << R"(E:\FTP)"
                                    << "<none>";
    QTest::newRow("no drive") << R"(\FTP\pub)"
                              << "<none>";
  }
  void resolve() {
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(Q(RealLocalPath(S(path))), expected);
  }

  void hostPathAndDrives() {
    const QString real = QFileInfo(c_).canonicalFilePath();
    QCOMPARE(Q(HostPath(R"(c:\ftp\pub\NOTES.txt)")), real + "/FTP/pub/Notes.txt");
    QCOMPARE(Q(HostPath(R"(C:\)")), real);
    QCOMPARE(Q(DriveDirectory('C')), c_);
    QCOMPARE(Q(DriveDirectory('e')), QStringLiteral("<none>"));
    QVERIFY(!HostPath(R"(E:\x)"));
    // Remapping a drive takes effect for the next resolution.
    MapDrive('C', S(d_));
    QVERIFY(!FileExists(R"(C:\FTP\pub\Notes.txt)"));
  }

  // The directory that a mapping names may be replaced while the drive stays mapped (moved
  // away and made anew): the next resolution finds the new one, never the old.
  void aReplacedDriveDirectoryIsSeen() {
    QVERIFY(FileExists(R"(C:\FTP\pub\Notes.txt)"));
    QVERIFY(QDir().rename(c_, temp_->filePath("c-old")));
    makeDir("c/fresh");
    makeFile("c/fresh/new.txt", "new");
    QVERIFY(!FileExists(R"(C:\FTP\pub\Notes.txt)"));
    QVERIFY(FileExists(R"(C:\fresh\new.txt)"));
    QCOMPARE(Q(HostPath(R"(C:\fresh\new.txt)")),
             QFileInfo(c_).canonicalFilePath() + "/fresh/new.txt");
    std::unique_ptr<File> file = File::Open(R"(C:\fresh\new.txt)", File::Mode::ReadShared);
    QVERIFY(file);
    QCOMPARE(file->Size(), int64_t(3));
  }

  // A drive that is no longer mapped keeps nothing of its directory open (its file
  // system can be unmounted).
  void anUnmappedDriveHoldsNothing() {
    const QString real = QFileInfo(c_).canonicalFilePath();
    auto held = [&real] {
      int count = 0;
      for (const QFileInfo& fd :
           QDir("/proc/self/fd")
               .entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (fd.symLinkTarget() == real) ++count;
      return count;
    };
    QVERIFY(FileExists(R"(C:\FTP\pub\Notes.txt)"));
    QVERIFY(held() > 0);  // kept for the next resolution
    MapDrive('C', S(d_));
    QCOMPARE(held(), 0);
    MapDrive('C', S(c_));
    QVERIFY(FileExists(R"(C:\FTP\pub\Notes.txt)"));
    ClearDrives();
    QCOMPARE(held(), 0);
  }

  void symbolicLinks() {
    makeLink("pub", "c/FTP/inner");                      // a directory inside the drive
    makeLink("../pub/Notes.txt", "c/FTP/dup/alias");     // a file inside the drive
    makeLink("..", "c/FTP/up");                          // the drive's root
    makeLink(outside_, "c/FTP/out");                     // a directory outside
    makeLink("../../outside/secret.txt", "c/FTP/leak");  // a file outside, relative
    makeLink(outside_ + "/planted.txt", "c/FTP/trap");   // dangling, would point outside
    makeLink(c_ + "/FTP/pub", "c/FTP/absolute");         // inside, by an absolute path

    QCOMPARE(Q(RealLocalPath(R"(C:\FTP\INNER\notes.txt)")), QString(R"(C:\FTP\pub\Notes.txt)"));
    QCOMPARE(Q(RealLocalPath(R"(C:\FTP\dup\alias)")), QString(R"(C:\FTP\pub\Notes.txt)"));
    QCOMPARE(Q(EnterDirectory(R"(C:\FTP\up)")), QString(R"(C:\)"));
    QCOMPARE(Q(RealLocalPath(R"(C:\FTP\absolute\Notes.txt)")), QString(R"(C:\FTP\pub\Notes.txt)"));
    QVERIFY(FileExists(R"(C:\FTP\inner\Notes.txt)"));

    for (const char* path : {R"(C:\FTP\out)", R"(C:\FTP\out\secret.txt)", R"(C:\FTP\leak)"}) {
      QVERIFY2(!RealLocalPath(path), path);
      QVERIFY2(!HostPath(path), path);
      QVERIFY2(!File::Open(path, File::Mode::ReadShared), path);
      QVERIFY2(!DeleteFile(path), path);
    }
    QVERIFY(!DirectoryExists(R"(C:\FTP\out)"));
    QVERIFY(!EnterDirectory(R"(C:\FTP\out)"));
    QVERIFY(!CreateDirectory(R"(C:\FTP\out\new)"));
    QVERIFY(!File::Open(R"(C:\FTP\out\new.txt)", File::Mode::CreateExclusive));
    DirSearch search;
    FindData entry;
    QVERIFY(!search.FindFirst(R"(C:\FTP\out\*.*)", faAnyFile, entry));

    // Writing through a dangling link must not create its target outside the drive.
    QVERIFY(!File::Open(R"(C:\FTP\trap)", File::Mode::CreateExclusive));
    QVERIFY(!File::Open(R"(C:\FTP\trap)", File::Mode::AppendExclusive));
    QVERIFY(!QFile::exists(outside_ + "/planted.txt"));
    QCOMPARE(contentOf("outside/secret.txt"), QByteArray("secret"));

    // In a listing, links inside show their target; those that lead out of the drive to
    // something that exists are not there at all; a dangling one is a system entry.
    std::map<QString, uint32_t> attributes;
    for (const auto& [name, bits] : searchAll(R"(C:\FTP\*)", faAnyFile)) attributes[name] = bits;
    QCOMPARE(attributes["inner"], faDirectory);
    QCOMPARE(attributes["up"], faDirectory);
    QCOMPARE(attributes["absolute"], faDirectory);
    for (const char* out : {"out", "leak"}) QVERIFY2(attributes.count(out) == 0, out);
    QCOMPARE(attributes["trap"], faSysFile);
    FindData named;
    QVERIFY(!search.FindFirst(R"(C:\FTP\leak)", faAnyFile, named));

    // Deleting or renaming a link acts on the link, never on what it points to.
    QVERIFY(DeleteFile(R"(C:\FTP\dup\alias)"));
    QCOMPARE(contentOf("c/FTP/pub/Notes.txt"), QByteArray("notes"));
    QVERIFY(DeleteFile(R"(C:\FTP\trap)"));
    QVERIFY(MoveFile(R"(C:\FTP\inner)", R"(C:\FTP\inner2)"));
    QVERIFY(QFileInfo(temp_->filePath("c/FTP/inner2")).isSymLink());
    QVERIFY(!RemoveDirectory(R"(C:\FTP\inner2)"));  // a link is not a directory to remove
    QVERIFY(QFileInfo(temp_->filePath("c/FTP/pub")).isDir());
  }

  // An operation given `within` does not leave it, however the path gets out: "..", a
  // link inside the drive, or the directory's own sibling; the same path without it is
  // the drive's.
  void within_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("path");
    const QStringList escapes{R"(C:\FTP\pub\..\..\other\x.txt)", R"(C:\FTP\pub\side\x.txt)",
                              R"(C:\other\x.txt)"};
    for (const char* operation :
         {"exists", "open", "create", "delete", "move", "mkdir", "rmdir", "enter", "search"})
      for (int i = 0; i < escapes.size(); ++i)
        QTest::addRow("%s %d", operation, i) << QString(operation) << escapes[i];
  }
  void within() {
    QFETCH(QString, operation);
    QFETCH(QString, path);
    makeDir("c/other/x.txt.d");
    makeFile("c/other/x.txt", "other");
    makeLink("../../other", "c/FTP/pub/side");
    const std::string file = S(path);
    const std::string dir = file + ".d";
    auto act = [&](const std::string& within) -> bool {
      if (operation == "exists") return FileExists(file, within) && DirectoryExists(dir, within);
      if (operation == "open") return File::Open(file, File::Mode::ReadShared, within) != nullptr;
      if (operation == "create")
        return File::Open(file + ".new", File::Mode::CreateExclusive, within) != nullptr;
      if (operation == "delete") return DeleteFile(file, within);
      if (operation == "move") return MoveFile(file, file + ".moved", within);
      if (operation == "mkdir") return CreateDirectory(file + ".dir", within);
      if (operation == "rmdir") return RemoveDirectory(dir, within);
      if (operation == "enter") return EnterDirectory(dir, within).has_value();
      DirSearch search;
      FindData entry;
      return search.FindFirst(file, faAnyFile, entry, within);
    };
    const auto before = QDir(c_ + "/other").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    QVERIFY(!act(R"(C:\FTP)"));
    QVERIFY(!RealLocalPath(file, R"(C:\FTP\)"));
    QCOMPARE(QDir(c_ + "/other").entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    QCOMPARE(contentOf("c/other/x.txt"), QByteArray("other"));
    QVERIFY2(act(""), "the whole drive allows it");
  }

  void existence_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("directory");
    QTest::addColumn<bool>("file");
    QTest::newRow("file") << R"(c:\ftp\pub\notes.txt)" << false << true;
    QTest::newRow("directory") << R"(C:\FTP\PUB\)" << true << false;
    QTest::newRow("root") << R"(C:\)" << true << false;
    QTest::newRow("missing") << R"(C:\FTP\nothing)" << false << false;
    QTest::newRow("below a file") << R"(C:\FTP\pub\Notes.txt\x)" << false << false;
    QTest::newRow("unmapped") << R"(Q:\)" << false << false;
  }
  void existence() {
    QFETCH(QString, path);
    QFETCH(bool, directory);
    QFETCH(bool, file);
    QCOMPARE(DirectoryExists(S(path)), directory);
    QCOMPARE(FileExists(S(path)), file);
  }

  void validNames_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "report 2024.txt" << true;
    QTest::newRow("trailing dot and blank") << "a. " << true;
    QTest::newRow("utf-8") << QString::fromUtf8("caf\xc3\xa9") << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dot-dot") << ".." << false;
    QTest::newRow("control byte") << "a\tb" << false;
    for (const char* bad : {"a*", "a?", "a\"b", "a<b", "a>b", "a|b", "a:b", "a/b", "a\\b"})
      QTest::newRow(bad) << bad << false;
  }
  void validNames() {
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(IsValidEntryName(S(name)), valid);
  }

  void directories() {
    QVERIFY(CreateDirectory(R"(c:\ftp\pub\New)"));
    QVERIFY(QFileInfo(c_ + "/FTP/pub/New").isDir());
    QVERIFY(!CreateDirectory(R"(C:\FTP\pub\New)"));          // exists
    QVERIFY(!CreateDirectory(R"(C:\FTP\pub\NEW)"));          // exists in another case
    QVERIFY(!CreateDirectory(R"(C:\FTP\pub\Notes.txt)"));    // a file of that name
    QVERIFY(!CreateDirectory(R"(C:\FTP\missing\child)"));    // no parent
    QVERIFY(!CreateDirectory(R"(C:\FTP\pub\Notes.txt\x)"));  // parent is a file
    QVERIFY(!CreateDirectory(R"(C:\FTP\pub\bad?name)"));
    QVERIFY(!CreateDirectory(R"(C:\)"));
    QVERIFY(!CreateDirectory(R"(E:\x)"));
    QVERIFY(!QFileInfo::exists(c_ + "/FTP/pub/bad?name"));

    QVERIFY(!RemoveDirectory(R"(C:\FTP\pub)"));  // not empty
    QVERIFY(QFileInfo(c_ + "/FTP/pub/Notes.txt").isFile());
    QVERIFY(!RemoveDirectory(R"(C:\FTP\pub\Notes.txt)"));
    QVERIFY(!RemoveDirectory(R"(C:\FTP\nothing)"));
    QVERIFY(!RemoveDirectory(R"(C:\)"));
    QVERIFY(RemoveDirectory(R"(C:\ftp\PUB\new)"));
    QVERIFY(!QFileInfo::exists(c_ + "/FTP/pub/New"));
  }

  void enterDirectory() {
    const QString before = QDir::currentPath();
    QCOMPARE(Q(EnterDirectory(R"(c:\ftp\PUB\)")), QString(R"(C:\FTP\pub)"));
    QCOMPARE(Q(EnterDirectory(R"(C:\FTP\pub\..\..)")), QString(R"(C:\)"));
    QCOMPARE(Q(EnterDirectory("d:")), QString(R"(D:\)"));
    QVERIFY(!EnterDirectory(R"(C:\FTP\pub\Notes.txt)"));
    QVERIFY(!EnterDirectory(R"(C:\FTP\nothing)"));
    QVERIFY(!EnterDirectory(R"(E:\)"));
    QCOMPARE(QDir::currentPath(), before);
  }

  void deleteFile() {
    QVERIFY(!DeleteFile(R"(C:\FTP\pub)"));
    QVERIFY(!DeleteFile(R"(C:\FTP\pub\nothing.txt)"));
    QVERIFY(!DeleteFile(R"(C:\)"));
    QVERIFY(DeleteFile(R"(c:\ftp\pub\NOTES.TXT)"));
    QVERIFY(!QFileInfo::exists(c_ + "/FTP/pub/Notes.txt"));
    QVERIFY(!DeleteFile(R"(C:\FTP\pub\Notes.txt)"));
  }

  void moveFile() {
    makeFile("c/FTP/pub/keep.txt", "keep");
    makeDir("c/FTP/pub/sub/deeper");
    // A file, renamed and moved to another directory, found without regard to case.
    QVERIFY(MoveFile(R"(c:\ftp\pub\notes.txt)", R"(C:\FTP\dup\moved.txt)"));
    QCOMPARE(contentOf("c/FTP/dup/moved.txt"), QByteArray("notes"));
    QVERIFY(!QFileInfo::exists(c_ + "/FTP/pub/Notes.txt"));
    // Never over an existing entry, in either spelling.
    QVERIFY(!MoveFile(R"(C:\FTP\dup\moved.txt)", R"(C:\FTP\pub\keep.txt)"));
    QVERIFY(!MoveFile(R"(C:\FTP\dup\moved.txt)", R"(C:\FTP\pub\KEEP.TXT)"));
    QVERIFY(!MoveFile(R"(C:\FTP\dup\moved.txt)", R"(C:\FTP\pub)"));
    QCOMPARE(contentOf("c/FTP/pub/keep.txt"), QByteArray("keep"));
    QCOMPARE(contentOf("c/FTP/dup/moved.txt"), QByteArray("notes"));
    // Only a change of case of the entry itself is allowed to meet its own name.
    QVERIFY(MoveFile(R"(C:\FTP\pub\keep.txt)", R"(C:\FTP\pub\Keep.TXT)"));
    QCOMPARE(contentOf("c/FTP/pub/Keep.TXT"), QByteArray("keep"));
    QVERIFY(!MoveFile(R"(C:\FTP\pub\Keep.TXT)", R"(C:\FTP\pub\Keep.TXT)"));
    // Bad targets and sources.
    QVERIFY(!MoveFile(R"(C:\FTP\dup\moved.txt)", R"(D:\moved.txt)"));
    QVERIFY(!MoveFile(R"(C:\FTP\dup\moved.txt)", R"(C:\FTP\none\moved.txt)"));
    QVERIFY(!MoveFile(R"(C:\FTP\dup\moved.txt)", R"(C:\FTP\dup\a|b.txt)"));
    QVERIFY(!MoveFile(R"(C:\FTP\dup\nothing.txt)", R"(C:\FTP\dup\x.txt)"));
    QVERIFY(!MoveFile(R"(C:\)", R"(C:\x)"));
    QVERIFY(!MoveFile(R"(C:\FTP\dup\moved.txt)", R"(E:\x)"));
    QCOMPARE(contentOf("c/FTP/dup/moved.txt"), QByteArray("notes"));
    // A directory moves with its contents, but never into itself.
    QVERIFY(!MoveFile(R"(C:\FTP\pub)", R"(C:\FTP\pub\sub\deeper\pub)"));
    QVERIFY(!MoveFile(R"(C:\FTP\pub)", R"(C:\FTP\PUB\x)"));
    QVERIFY(MoveFile(R"(C:\FTP\pub)", R"(C:\FTP\dup\pub2)"));
    QVERIFY(QFileInfo(c_ + "/FTP/dup/pub2/sub/deeper").isDir());
  }

  void shareModes_data() {
    QTest::addColumn<int>("first");  // File::Mode held while the second acts
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("allowed");
    const int read = static_cast<int>(File::Mode::ReadShared);
    const int create = static_cast<int>(File::Mode::CreateExclusive);
    const int append = static_cast<int>(File::Mode::AppendExclusive);
    QTest::newRow("reader, reader") << read << "read" << true;
    QTest::newRow("reader, writer") << read << "create" << false;
    QTest::newRow("reader, appender") << read << "append" << false;
    QTest::newRow("writer, reader") << create << "read" << false;
    QTest::newRow("writer, writer") << create << "create" << false;
    QTest::newRow("appender, appender") << append << "append" << false;
    QTest::newRow("reader, delete") << read << "delete" << false;
    QTest::newRow("writer, delete") << create << "delete" << false;
    QTest::newRow("reader, rename") << read << "move" << false;
    QTest::newRow("appender, rename") << append << "move" << false;
  }
  void shareModes() {
    QFETCH(int, first);
    QFETCH(QString, second);
    QFETCH(bool, allowed);
    const std::string path = R"(C:\FTP\pub\Notes.txt)";
    std::vector<std::unique_ptr<File>> held;
    auto act = [&]() -> bool {
      if (second == "delete") return DeleteFile(path);
      if (second == "move") return MoveFile(path, R"(C:\FTP\pub\renamed.txt)");
      const File::Mode mode = second == "read"     ? File::Mode::ReadShared
                              : second == "create" ? File::Mode::CreateExclusive
                                                   : File::Mode::AppendExclusive;
      held.push_back(File::Open(path, mode));
      return held.back() != nullptr;
    };
    // The holder names the file in another case: the table goes by the file, not the name.
    held.push_back(File::Open(R"(c:\ftp\pub\NOTES.TXT)", static_cast<File::Mode>(first)));
    QVERIFY(held.back());
    if (first == static_cast<int>(File::Mode::CreateExclusive)) QVERIFY(held.back()->Write("w", 1));
    const QByteArray content = contentOf("c/FTP/pub/Notes.txt");
    QCOMPARE(act(), allowed);
    if (allowed) return;
    QCOMPARE(contentOf("c/FTP/pub/Notes.txt"), content);  // a refusal changes nothing
    QVERIFY(held.front()->Close());
    QVERIFY2(act(), "allowed once the holder has closed");
  }

  void readWriteAndSizes() {
    // Create replaces, append continues at the end.
    auto file = File::Open(R"(C:\FTP\pub\notes.txt)", File::Mode::CreateExclusive);
    QVERIFY(file);
    QCOMPARE(file->Size(), 0);
    QCOMPARE(file->Write("abc", 3), 3);
    QVERIFY(file->Close());
    QVERIFY(!file->Close());
    QCOMPARE(file->Write("x", 1), -1);
    file = File::Open(R"(C:\FTP\pub\Notes.txt)", File::Mode::AppendExclusive);
    QVERIFY(file);
    QCOMPARE(file->Write("def", 3), 3);
    QCOMPARE(file->Size(), 6);
    file.reset();  // the destructor closes and releases the file
    file = File::Open(R"(C:\FTP\pub\Notes.txt)", File::Mode::ReadShared);
    QVERIFY(file);
    char buffer[16] = {};
    QCOMPARE(file->Read(buffer, sizeof buffer), 6);
    QCOMPARE(QByteArray(buffer, 6), QByteArray("abcdef"));
    QCOMPARE(file->Read(buffer, sizeof buffer), 0);
    QCOMPARE(file->Write("x", 1), -1);  // opened for reading
    file.reset();

    // Append creates a missing file; create modes check the name and the parent.
    const mode_t mask = ::umask(0);
    file = File::Open(R"(C:\FTP\pub\fresh.log)", File::Mode::AppendExclusive);
    ::umask(mask);
    QVERIFY(file);
    struct stat created;
    QCOMPARE(::stat(QFile::encodeName(c_ + "/FTP/pub/fresh.log").constData(), &created), 0);
    QCOMPARE(created.st_mode & 07777, mode_t(0644));
    file.reset();
    QVERIFY(!File::Open(R"(C:\FTP\pub\bad*.txt)", File::Mode::CreateExclusive));
    QVERIFY(!File::Open(R"(C:\FTP\none\x.txt)", File::Mode::CreateExclusive));
    QVERIFY(!File::Open(R"(C:\FTP\pub)", File::Mode::CreateExclusive));
    QVERIFY(!File::Open(R"(C:\FTP\pub\absent.txt)", File::Mode::ReadShared));
    QVERIFY(!File::Open(R"(C:\FTP\pub)", File::Mode::ReadShared));
    QVERIFY(!File::Open(R"(C:\)", File::Mode::ReadShared));
    QVERIFY(!QFileInfo::exists(c_ + "/FTP/pub/bad*.txt"));

    // A fifo is not a regular file: refused at once, never waited on.
    QCOMPARE(::mkfifo(QFile::encodeName(c_ + "/FTP/pub/pipe").constData(), 0644), 0);
    QVERIFY(!File::Open(R"(C:\FTP\pub\pipe)", File::Mode::ReadShared));
    QVERIFY(!File::Open(R"(C:\FTP\pub\pipe)", File::Mode::AppendExclusive));

    // Sizes and positions beyond 4 GiB (a sparse file).
    const qint64 big = (qint64(5) << 30) + 7;
    {
      QFile sparse(c_ + "/FTP/pub/big.bin");
      QVERIFY(sparse.open(QIODevice::WriteOnly) && sparse.resize(big));
    }
    file = File::Open(R"(C:\FTP\pub\big.bin)", File::Mode::AppendExclusive);
    QVERIFY(file);
    QCOMPARE(file->Size(), big);
    QCOMPARE(file->Write("z", 1), 1);
    QCOMPARE(file->Size(), big + 1);
    file.reset();
    DirSearch search;
    FindData entry;
    QVERIFY(search.FindFirst(R"(C:\FTP\pub\big.bin)", 0, entry));
    QCOMPARE(entry.size, big + 1);
  }

  void wildcards_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("matches");
    QTest::newRow("star all") << "anything.tar.gz"
                              << "*" << true;
    QTest::newRow("star-dot-star, dotted") << "a.txt"
                                           << "*.*" << true;
    QTest::newRow("star-dot-star, no dot") << "README"
                                           << "*.*" << true;
    QTest::newRow("extension") << "notes.TXT"
                               << "*.txt" << true;
    QTest::newRow("extension, other") << "notes.txt.bak"
                                      << "*.txt" << false;
    QTest::newRow("question one") << "a1.txt"
                                  << "a?.txt" << true;
    QTest::newRow("question not zero") << "a.txt"
                                       << "a?.txt" << false;
    QTest::newRow("question not two") << "a12.txt"
                                      << "a?.txt" << false;
    QTest::newRow("star in middle") << "report-2024-final.doc"
                                    << "report*final.*" << true;
    QTest::newRow("star backtracks") << "abcbcd"
                                     << "a*bcd" << true;
    QTest::newRow("plain name, other case") << "Notes.Txt"
                                            << "NOTES.TXT" << true;
    QTest::newRow("plain name, other name") << "notes.txt"
                                            << "note.txt" << false;
    QTest::newRow("stem-dot-star, no extension") << "notes"
                                                 << "notes.*" << true;
    QTest::newRow("stem-dot-star, extension") << "notes.md"
                                              << "notes.*" << true;
    QTest::newRow("stem-dot-star, longer stem") << "notes2"
                                                << "notes.*" << false;
    QTest::newRow("star-dot, no dot") << "Makefile"
                                      << "*." << true;
    QTest::newRow("star-dot, dotted") << "a.txt"
                                      << "*." << false;
    QTest::newRow("name-dot") << "readme"
                              << "readme." << true;
    QTest::newRow("empty name") << ""
                                << "?" << false;
  }
  void wildcards() {
    QFETCH(QString, name);
    QFETCH(QString, pattern);
    QFETCH(bool, matches);
    QCOMPARE(MatchesWildcard(S(name), S(pattern)), matches);
  }

  void attributesAndDots() {
    makeDir("c/FTP/list/sub");
    makeFile("c/FTP/list/plain.txt", "12345");
    makeFile("c/FTP/list/.hidden");
    makeFile("c/FTP/list/locked.txt");
    makeDir("c/FTP/list/.git");
    QVERIFY(QFile::setPermissions(c_ + "/FTP/list/locked.txt", QFile::ReadOwner));
    QCOMPARE(::mkfifo(QFile::encodeName(c_ + "/FTP/list/pipe").constData(), 0644), 0);

    const auto entries = searchAll(R"(c:\ftp\LIST\*.*)", faAnyFile);
    const QList<QPair<QString, uint32_t>> expected = {{".", faDirectory},
                                                      {"..", faDirectory},
                                                      {".git", faDirectory | faHidden},
                                                      {".hidden", faArchive | faHidden},
                                                      {"locked.txt", faArchive | faReadOnly},
                                                      {"pipe", faSysFile},
                                                      {"plain.txt", faArchive},
                                                      {"sub", faDirectory}};
    QCOMPARE(entries, expected);

    DirSearch search;
    FindData entry;
    QVERIFY(search.FindFirst(R"(C:\FTP\list\PLAIN.TXT)", 0, entry));
    QCOMPARE(Q(entry.name), QString("plain.txt"));
    QCOMPARE(entry.size, 5);
    QCOMPARE(qint64(entry.writeTime),
             QFileInfo(c_ + "/FTP/list/plain.txt").lastModified().toSecsSinceEpoch());
    QVERIFY(!search.FindNext(entry));

    // "." and ".." stand for the directory and its parent, with their stat data.
    QVERIFY(search.FindFirst(R"(C:\FTP\list\..)", faDirectory, entry));
    struct stat parent;
    QCOMPARE(::stat(QFile::encodeName(c_ + "/FTP").constData(), &parent), 0);
    QCOMPARE(entry.writeTime, parent.st_mtime);

    // A drive's root has no "." and "..".
    QCOMPARE(namesOf(searchAll(R"(C:\*.*)", faAnyFile)), QStringList{"FTP"});
    QCOMPARE(namesOf(searchAll(R"(D:\*)", faAnyFile)), QStringList{});
  }

  void attributeFilter_data() {
    QTest::addColumn<uint32_t>("attributes");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("none: plain files") << uint32_t{0} << QStringList{"plain.txt"};
    QTest::newRow("archive adds nothing") << faArchive << QStringList{"plain.txt"};
    QTest::newRow("directories") << faDirectory << QStringList{".", "..", "plain.txt", "sub"};
    QTest::newRow("hidden") << faHidden << QStringList{".hidden", "plain.txt"};
    QTest::newRow("hidden directories")
        << (faHidden | faDirectory)
        << QStringList{".", "..", ".git", ".hidden", "plain.txt", "sub"};
    QTest::newRow("read-only") << faReadOnly << QStringList{"locked.txt", "plain.txt"};
    QTest::newRow("system") << faSysFile << QStringList{"pipe", "plain.txt"};
  }
  void attributeFilter() {
    QFETCH(uint32_t, attributes);
    QFETCH(QStringList, names);
    makeDir("c/FTP/list/sub");
    makeDir("c/FTP/list/.git");
    makeFile("c/FTP/list/plain.txt");
    makeFile("c/FTP/list/.hidden");
    makeFile("c/FTP/list/locked.txt");
    QVERIFY(QFile::setPermissions(c_ + "/FTP/list/locked.txt", QFile::ReadOwner));
    QCOMPARE(::mkfifo(QFile::encodeName(c_ + "/FTP/list/pipe").constData(), 0644), 0);
    QCOMPARE(namesOf(searchAll(R"(C:\FTP\list\*)", attributes)), names);
  }

  void searchLifecycle() {
    DirSearch search;
    FindData entry;
    QVERIFY(!search.IsOpen());
    QVERIFY(!search.FindNext(entry));
    QVERIFY(!search.FindFirst(R"(C:\FTP\pub\*.doc)", faAnyFile, entry));  // no match
    QVERIFY(!search.IsOpen());
    QVERIFY(!search.FindFirst(R"(C:\FTP\gone\*.*)", faAnyFile, entry));
    QVERIFY(!search.FindFirst(R"(C:\FTP\pub\Notes.txt\*)", faAnyFile, entry));
    QVERIFY(!search.FindFirst(R"(E:\*.*)", faAnyFile, entry));
    QVERIFY(!search.FindFirst(R"(C:\FTP\pub\)", faAnyFile, entry));

    QVERIFY(search.FindFirst(R"(C:\FTP\pub\*.*)", faAnyFile, entry));
    QCOMPARE(Q(entry.name), QString("."));
    DirSearch moved(std::move(search));  // the search travels with the object
    QVERIFY(moved.IsOpen());
    QVERIFY(moved.FindNext(entry));
    QCOMPARE(Q(entry.name), QString(".."));
    search = std::move(moved);
    QVERIFY(search.FindNext(entry));
    QCOMPARE(Q(entry.name), QString("Notes.txt"));
    QVERIFY(!search.FindNext(entry));
    QVERIFY(search.IsOpen());  // exhausted but open until closed
    search.FindClose();
    QVERIFY(!search.IsOpen());
    QVERIFY(!search.FindNext(entry));
    search.FindClose();
    // A new search on the same object starts afresh.
    QVERIFY(search.FindFirst(R"(C:\FTP\dup\*.txt)", 0, entry));
    QCOMPARE(Q(entry.name), QString("REPORT.txt"));
    QVERIFY(search.FindNext(entry));
    QCOMPARE(Q(entry.name), QString("Report.txt"));
  }

  // A name spelled in another case is found through its directory's index; a name that
  // another process or this program creates, renames or removes after the index was
  // read is seen at the next lookup, also a case twin that now sorts first.
  void caseIndexFollowsChanges_data() {
    QTest::addColumn<bool>("ourselves");
    QTest::newRow("another process") << false;
    QTest::newRow("this program") << true;
  }
  void caseIndexFollowsChanges() {
    QFETCH(bool, ourselves);
    makeDir("c/idx");
    for (int i = 0; i < 100; ++i) makeFile(QString("c/idx/Name%1.TXT").arg(i));
    const QByteArray dir = QFile::encodeName(c_ + "/idx/");
    auto real = [](const char* path) { return Q(RealLocalPath(path)); };
    QCOMPARE(real(R"(C:\idx\name7.txt)"), QString(R"(C:\idx\Name7.TXT)"));
    // The index is kept once the directory's stamp tells every later change (at once on
    // kernels with multigrain stamps, after a clock tick on others).
    QTRY_VERIFY_WITH_TIMEOUT((RealLocalPath(R"(C:\idx\name8.txt)"), CaseIndexBytes() > 0), 5000);

    if (ourselves)
      QVERIFY(File::Open(R"(C:\idx\Fresh.TXT)", File::Mode::CreateExclusive));
    else
      makeFile("c/idx/Fresh.TXT");
    QCOMPARE(real(R"(C:\idx\FRESH.txt)"), QString(R"(C:\idx\Fresh.TXT)"));

    if (ourselves)
      QVERIFY(MoveFile(R"(C:\idx\fresh.txt)", R"(C:\idx\Moved.TXT)"));
    else
      QCOMPARE(::rename(dir + "Fresh.TXT", dir + "Moved.TXT"), 0);
    QCOMPARE(real(R"(C:\idx\fresh.txt)"), QString(R"(C:\idx\fresh.txt)"));  // gone: as given
    QCOMPARE(real(R"(C:\idx\MOVED.txt)"), QString(R"(C:\idx\Moved.TXT)"));

    if (ourselves)
      QVERIFY(CreateDirectory(R"(C:\idx\NAME7.TXT.D)"));
    else
      QCOMPARE(::mkdir(dir + "NAME7.TXT.D", 0755), 0);
    QCOMPARE(real(R"(C:\idx\name7.txt.d)"), QString(R"(C:\idx\NAME7.TXT.D)"));

    // A twin that sorts before the name found so far takes its place (only another
    // process can make one: this program's create finds the name that is there).
    if (!ourselves) {
      makeFile("c/idx/NAME7.TXT");
      QCOMPARE(real(R"(C:\idx\name7.txt)"), QString(R"(C:\idx\NAME7.TXT)"));
    }

    if (ourselves)
      QVERIFY(DeleteFile(R"(C:\idx\MOVED.TXT)") && RemoveDirectory(R"(C:\idx\name7.txt.d)"));
    else
      QVERIFY(::unlink(dir + "Moved.TXT") == 0 && ::rmdir(dir + "NAME7.TXT.D") == 0);
    QCOMPARE(real(R"(C:\idx\moved.txt)"), QString(R"(C:\idx\moved.txt)"));
    QCOMPARE(real(R"(C:\idx\name7.txt.d)"), QString(R"(C:\idx\name7.txt.d)"));
    QCOMPARE(real(R"(C:\idx\Name7.txt)"),
             ourselves ? QString(R"(C:\idx\Name7.TXT)") : QString(R"(C:\idx\NAME7.TXT)"));
  }

  // The indexes of all directories together stay within their limit; a directory whose
  // index would not fit is still matched without case.
  void caseIndexIsBounded() {
    constexpr size_t Limit = 96 * 1024;
    SetCaseIndexLimit(Limit);
    for (const auto& [name, count] : {std::pair<const char*, int>{"one", 1000},
                                      {"two", 1000},
                                      {"three", 1000},
                                      {"huge", 8000}}) {
      makeDir(QString("c/") + name);
      const QByteArray directory = QFile::encodeName(c_ + "/" + name + "/");
      for (int i = 0; i < count; ++i) {
        const int fd =
            ::open(directory + "Entry" + QByteArray::number(i) + ".Dat", O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        ::close(fd);
      }
      for (const int i : {0, count / 2, count - 1}) {
        const std::string wanted =
            std::string("C:\\") + name + "\\entry" + std::to_string(i) + ".dat";
        QCOMPARE(Q(RealLocalPath(wanted)), QString("C:\\%1\\Entry%2.Dat").arg(name).arg(i));
        QVERIFY2(CaseIndexBytes() <= Limit, qPrintable(QString::number(CaseIndexBytes())));
      }
      const std::string first = std::string("C:\\") + name + "\\ENTRY0.DAT";
      QTRY_VERIFY_WITH_TIMEOUT((RealLocalPath(first), CaseIndexBytes() > 0), 5000);
      QVERIFY(CaseIndexBytes() <= Limit);
    }
  }

  // A pattern without wildcards is looked up rather than searched for; it finds what a
  // search of every name would.
  void literalPatterns_data() {
    QTest::addColumn<QString>("pattern");
    for (const char* pattern : {"notes.txt", "NOTES.TXT", "notes.txt.", "notes.txt..", "report.txt",
                                "Report.txt", ".", "..", "...", "missing", "pub", "PUB."})
      QTest::newRow(pattern) << pattern;
  }
  void literalPatterns() {
    QFETCH(QString, pattern);
    makeFile("c/FTP/dup/notes.txt");
    makeFile("c/FTP/dup/Notes.TXT");
    makeFile("c/FTP/dup/notes.txt.");
    makeDir("c/FTP/dup/pub");
    QStringList expected;
    for (const char* dot : {".", ".."})
      if (MatchesWildcard(dot, S(pattern))) expected << dot;
    QStringList names = QDir(c_ + "/FTP/dup").entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
      const int folded = a.compare(b, Qt::CaseInsensitive);
      return folded != 0 ? folded < 0 : a < b;
    });
    for (const QString& name : names)
      if (MatchesWildcard(S(name), S(pattern))) expected << name;
    QCOMPARE(namesOf(searchAll(R"(C:\FTP\dup\)" + S(pattern), faAnyFile)), expected);
  }

  void largeDirectory() {
    constexpr int kCount = 20000;
    makeDir("c/big");
    const QByteArray directory = QFile::encodeName(c_ + "/big/");
    for (int i = 0; i < kCount; ++i) {
      const QByteArray name =
          directory + QByteArray::number(i).rightJustified(5, '0') + (i % 2 ? ".dat" : ".txt");
      const int fd = ::open(name.constData(), O_WRONLY | O_CREAT, 0644);
      QVERIFY(fd >= 0);
      ::close(fd);
    }
    DirSearch search;
    FindData entry;
    QVERIFY(search.FindFirst(R"(C:\big\*.*)", faAnyFile, entry));
    int files = 0, dots = 0;
    std::string previous;
    do {
      if (entry.name == "." || entry.name == "..") {
        ++dots;
        continue;
      }
      QVERIFY2(entry.name > previous, entry.name.c_str());  // sorted, no repeats
      QCOMPARE(entry.attributes, faArchive);
      previous = entry.name;
      ++files;
    } while (search.FindNext(entry));
    QCOMPARE(dots, 2);
    QCOMPARE(files, kCount);
    QCOMPARE(searchAll(R"(C:\big\*.DAT)", 0).size(), kCount / 2);
  }

  // Names far longer than a search holds in memory: it spills them and still reports
  // every matching name once, in order, as one sorted list.
  void searchInPasses() {
    constexpr int kCount = 12000;
    makeDir("c/long");
    const QByteArray directory = QFile::encodeName(c_ + "/long/");
    QStringList expected;
    for (int i = 0; i < kCount; ++i) {
      // Created in an order unlike the sorted one, in both letter cases.
      const int key = (i * 7919) % kCount;
      const QString name = QString("%1%2.%3")
                               .arg(i % 3 ? "K" : "k")
                               .arg(key, 5, 10, QChar('0'))
                               .arg(QString(180, i % 2 ? 'x' : 'Y'));
      const int fd = ::open(directory + QFile::encodeName(name), O_WRONLY | O_CREAT, 0644);
      QVERIFY(fd >= 0);
      ::close(fd);
      if (i % 2 == 0) expected << name;
    }
    std::sort(expected.begin(), expected.end(), [](const QString& a, const QString& b) {
      const int folded = a.compare(b, Qt::CaseInsensitive);
      return folded != 0 ? folded < 0 : a < b;
    });
    QCOMPARE(namesOf(searchAll(R"(C:\long\*.y*)", 0)), expected);
  }

  // A search reports every matching name once, in its order, whatever the names share:
  // names that begin others, case twins, names of the longest length, more names than
  // it sorts at once and more bytes of names than it holds in memory, which it spills to
  // a file of the temporary folder. It reads the directory once, and the file it spills
  // to has no name and is gone once the last name is reported. The last rows make a few
  // thousand names spill as millions would: many runs, merged a few at a time over
  // several levels, and runs that are larger than the memory that holds them.
  void searchOrder_data() {
    QTest::addColumn<int>("shortNames");
    QTest::addColumn<int>("longNames");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<int>("runNames");  // the search's limits; 0 for its own
    QTest::addColumn<int>("storeBytes");
    QTest::addColumn<int>("mergeWidth");
    QTest::addColumn<bool>("spills");
    QTest::newRow("many short names") << 30000 << 0 << "*" << 0 << 0 << 0 << false;
    QTest::newRow("long names, spilled") << 4000 << 5000 << "*" << 0 << 0 << 0 << true;
    QTest::newRow("a pattern") << 15000 << 3000 << "?b*" << 0 << 0 << 0 << false;
    QTest::newRow("small runs") << 15000 << 3000 << "*" << 500 << 4096 << 16 << true;
    QTest::newRow("merged over levels") << 15000 << 300 << "*" << 64 << 1024 << 3 << true;
    QTest::newRow("runs larger than the memory") << 15000 << 0 << "?b*" << 1000 << 1 << 2 << true;
  }
  void searchOrder() {
    QFETCH(int, shortNames);
    QFETCH(int, longNames);
    QFETCH(QString, pattern);
    QFETCH(int, runNames);
    QFETCH(int, storeBytes);
    QFETCH(int, mergeWidth);
    QFETCH(bool, spills);
    makeDir("c/order");
    const std::string directory = S(c_) + "/order/";
    const std::string letters = "aAbB0_.-";
    uint32_t random = 12345;
    auto next = [&random] { return random = random * 1103515245u + 12345u; };
    std::set<std::string> names;
    for (int i = 0; i < shortNames; ++i) {
      std::string name;
      const size_t length = 1 + (next() >> 16) % 12;
      for (size_t k = 0; k < length; ++k) name += letters[(next() >> 16) % letters.size()];
      names.insert(name);
    }
    for (int i = 0; i < longNames; ++i) {
      std::string name;
      for (size_t k = 0; k < 255; ++k) name += letters[(next() >> 16) % letters.size()];
      names.insert(name);
    }
    names.erase(".");
    names.erase("..");
    for (const std::string& name : names) {
      const int fd = ::open((directory + name).c_str(), O_WRONLY | O_CREAT, 0644);
      QVERIFY2(fd >= 0, name.c_str());
      ::close(fd);
    }
    auto folded = [](std::string name) {
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return name;
    };
    std::vector<std::pair<std::string, std::string>> sorted;  // folded, then as written
    for (const std::string& name : names)
      if (MatchesWildcard(name, S(pattern))) sorted.emplace_back(folded(name), name);
    std::sort(sorted.begin(), sorted.end());
    QStringList expected;
    for (const auto& entry : sorted) expected << Q(entry.second);
    QVERIFY(expected.size() > 1000);

    testing::TempFolder temporary;
    SetSearchLimits(runNames, storeBytes, mergeWidth);
    const size_t reads = SearchDirectoryReads();
    DirSearch search;
    FindData entry;
    QStringList found;
    QVERIFY(search.FindFirst(R"(C:\order\)" + S(pattern), faAnyFile, entry));
    QCOMPARE(SearchDirectoryReads() - reads, size_t(1));
    QCOMPARE(temporary.OpenFiles(), spills ? 1 : 0);
    QCOMPARE(temporary.Entries(), QStringList());
    do {
      if (entry.name != "." && entry.name != "..") found << Q(entry.name);
    } while (search.FindNext(entry));
    QVERIFY(!search.Failed());
    QCOMPARE(SearchDirectoryReads() - reads, size_t(1));
    QCOMPARE(temporary.OpenFiles(), 0);
    QCOMPARE(temporary.Entries(), QStringList());
    QCOMPARE(found.size(), expected.size());
    QCOMPARE(found, expected);
  }

  // A search that cannot spill its names fails, and says so, rather than end short as
  // if the directory held fewer: the temporary folder is missing, or the spill file
  // cannot grow. Nothing stays open, and the same search lists all once it can.
  void searchThatCannotSpill_data() {
    QTest::addColumn<bool>("folderMissing");
    QTest::newRow("no temporary folder") << true;
    QTest::newRow("the spill file cannot grow") << false;
  }
  void searchThatCannotSpill() {
    QFETCH(bool, folderMissing);
    constexpr int kCount = 3000;
    makeDir("c/many");
    const std::string directory = S(c_) + "/many/";
    for (int i = 0; i < kCount; ++i) {
      const int fd = ::open((directory + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
      QVERIFY(fd >= 0);
      ::close(fd);
    }
    DirSearch search;
    FindData entry;
    bool found = false;
    {
      testing::TempFolder temporary(!folderMissing);
      SetSearchLimits(64, 1024, 4);
      // The process may write no file beyond 2 KiB: the first spilled run fits, the
      // later ones fail (EFBIG, the signal ignored).
      struct rlimit saved {};
      QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
      void (*previous)(int) = ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit small = saved;
      small.rlim_cur = 2048;
      if (!folderMissing) QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
      found = search.FindFirst(R"(C:\many\*)", faAnyFile, entry);
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ::signal(SIGXFSZ, previous);
      QCOMPARE(temporary.OpenFiles(), 0);
      QCOMPARE(temporary.Entries(), QStringList());
    }
    QVERIFY(!found);
    QVERIFY(search.Failed());
    QVERIFY(!search.IsOpen());
    QVERIFY(!search.FindNext(entry));
    QVERIFY(search.Failed());
    search.FindClose();
    QVERIFY(!search.Failed());

    QVERIFY(search.FindFirst(R"(C:\many\*)", faAnyFile, entry));
    int count = 1;
    while (search.FindNext(entry)) ++count;
    QVERIFY(!search.Failed());
    QCOMPARE(count, kCount + 2);  // with "." and ".."
  }
};

QTEST_GUILESS_MAIN(TestFileSystem)
#include "tst_filesystem.moc"
