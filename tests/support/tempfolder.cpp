/*
 * Points TMPDIR at a private folder for the object's lifetime and reports what is stored or held
 * open there. The variable belongs to the whole process, so nested objects must end in reverse
 * order to restore it properly.
 */
#include "support/tempfolder.h"

#include <dirent.h>
#include <unistd.h>

#include <QDir>
#include <climits>

namespace testing {

TempFolder::TempFolder(bool usable)
    : previous_(qgetenv("TMPDIR")), hadPrevious_(qEnvironmentVariableIsSet("TMPDIR")) {
  // Links in /proc show resolved paths, so the folder's path is resolved too; otherwise the prefix
  // test in OpenFiles could miss.
  path_ = QFile::encodeName(QDir(folder_.path()).canonicalPath());
  if (!usable) path_ += "/missing";
  qputenv("TMPDIR", path_);
}

TempFolder::~TempFolder() {
  // An unset variable and an empty one differ, hence the separate flag.
  if (hadPrevious_)
    qputenv("TMPDIR", previous_);
  else
    qunsetenv("TMPDIR");
}

int TempFolder::OpenFiles() const {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  // The slash keeps "/tmp/ab" from matching "/tmp/abc/x".
  const QByteArray prefix = path_ + '/';
  int count = 0;
  while (const dirent* entry = ::readdir(fds)) {
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    // An unlinked file's target is its old path followed by " (deleted)", so it still matches.
    if (length > 0 && QByteArray(target, static_cast<int>(length)).startsWith(prefix)) ++count;
  }
  ::closedir(fds);
  return count;
}

QStringList TempFolder::Entries() const {
  return QDir(QFile::decodeName(path_))
      .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

}  // namespace testing
