/*
 * Builds two matching directory trees on the host's disk, maps them as drives C and D, and turns
 * fuzzer bytes into a logged-in account on one of them. The drives have to be mapped before
 * CanonicalHost is called, since it looks up the drive's host directory there. Its result serves
 * as the `inside` that StaysWithin compares against. A failed Check aborts the process, which a
 * fuzzer records as a crash.
 */
#include "drivefixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>

#include "core/state.h"
#include "platform/filesystem.h"

namespace fuzzing {

namespace {

QTemporaryDir* Folder = nullptr;

// Both drives hold the same directories; only drive C has the links.
void MakeTree(const QString& drive) {
  QDir root(drive);
  for (const char* dir : {"Home/pub/sub", "Home2", "home", "other"})
    Check(root.mkpath(dir), "cannot make the drive's directories");
  QFile secret(drive + "/other/secret.txt");
  Check(secret.open(QIODevice::WriteOnly), "cannot make a file");
  secret.write("secret");
  QFile notes(drive + "/Home/pub/notes.txt");
  Check(notes.open(QIODevice::WriteOnly), "cannot make a file");
  notes.write("notes");
}

}  // namespace

void Check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "check failed: %s\n", what);
  std::abort();
}

void SetUpDrives() {
  if (Folder != nullptr) return;
  Folder = new QTemporaryDir();
  Check(Folder->isValid(), "no temporary folder");
  // A plain pointer has no destructor run at exit, so this handler deletes the object, which
  // removes the tree from the disk. An abort skips it.
  std::atexit([] { delete Folder; });
  const QString c = Folder->filePath("c"), d = Folder->filePath("d");
  MakeTree(c);
  MakeTree(d);
  Check(QDir(Folder->path()).mkpath("far"), "cannot make a directory");
  // A relative target is resolved from the link's own directory, so this one leads to `other` at
  // the drive's root.
  Check(QFile::link("../other", c + "/Home/out"), "cannot make a link");
  Check(QFile::link("pub", c + "/Home/in"), "cannot make a link");
  Check(QFile::link(Folder->filePath("far"), c + "/Home/far"), "cannot make a link");
  Check(QFile::link("../other/new.txt", c + "/Home/dangling"), "cannot make a link");
  Check(QFile::link("sub/gone", c + "/Home/pub/lost"), "cannot make a link");
  Check(QFile::link("Home", c + "/back"), "cannot make a link");
  platform::ClearDrives();
  platform::MapDrive('C', c.toStdString());
  platform::MapDrive('D', d.toStdString());
}

std::string CanonicalHost(const std::string& localDirectory) {
  const std::optional<std::string> drive = platform::DriveDirectory(localDirectory[0]);
  Check(drive.has_value(), "unmapped drive");
  // Drops the drive letter and colon: "C:\Home\" becomes "/Home/" below the mapped directory.
  // canonicalFilePath then removes doubled and closing slashes, and is empty for a path that does
  // not exist.
  QString rest = QString::fromStdString(localDirectory.substr(2));
  rest.replace('\\', '/');
  const QString canonical =
      QFileInfo(QString::fromStdString(*drive) + "/" + rest).canonicalFilePath();
  Check(!canonical.isEmpty(), "no such directory");
  return canonical.toStdString();
}

bool StaysWithin(const std::string& hostPath, const std::string& inside) {
  const auto within = [&inside](const QString& path) {
    const std::string p = path.toStdString();
    // The slash after the prefix matters: without it ".../Home2" would count as lying in
    // ".../Home".
    return p == inside || (p.size() > inside.size() && p.compare(0, inside.size(), inside) == 0 &&
                           p[inside.size()] == '/');
  };
  QString present = QString::fromStdString(hostPath);
  QStringList missing;
  for (;;) {
    const QFileInfo info(present);
    // exists() follows links, so a dangling link counts as absent here and reaches the link test
    // below.
    if (info.exists()) break;
    const int slash = present.lastIndexOf('/');
    if (slash <= 0) return false;
    // A link to nowhere names the link itself, in the last place only.
    if (info.isSymLink())
      return missing.isEmpty() && within(QFileInfo(present.left(slash)).canonicalFilePath());
    missing.prepend(present.mid(slash + 1));
    present.truncate(slash);
  }
  // For "Home/new/../../other" the loop stops at Home, which alone would pass; the ".." among the
  // missing segments rejects it.
  for (const QString& segment : missing)
    if (segment.isEmpty() || segment == "." || segment == "..") return false;
  return within(QFileInfo(present).canonicalFilePath());
}

std::string SetAccount(const uint8_t* data, size_t size) {
  static const char* const homes[4] = {"\\", "\\Home\\", "\\Home\\pub\\", "\\home\\"};
  const uint8_t choice = data[0];
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t end = input.find('\n');
  const std::string currentDir = end == std::string::npos ? std::string() : input.substr(0, end);
  Server.CurrentSlot = 1;
  Connection& c = Connections[1];
  c.User = EmptyUserRecord();
  // Bits 1 and 2 pick the home. A first byte of 13 gives a confined account (bit 0), home
  // "\Home\pub\" (index 2) and drive D (bit 3).
  SetFieldText(c.User.HomeDir, homes[(choice >> 1) & 3]);
  c.User.HomeDrive = (choice & 8) ? 'D' : 'C';
  c.User.Flags = NewAccountFlags | ((choice & 1) ? HomeRoot : 0);
  c.State = LoginState::LoggedIn;
  c.CurrentDir = "/" + currentDir + (currentDir.empty() ? "" : "/");
  return end == std::string::npos ? input : input.substr(end + 1);
}

}  // namespace fuzzing
