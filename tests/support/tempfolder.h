// The system's temporary folder for a test: while a TempFolder lives, TMPDIR names a
// new, empty folder of its own, so that a test sees what the program leaves there and
// what it holds open there.
#pragma once

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>

namespace testing {

class TempFolder {
 public:
  // `usable` false: TMPDIR names a folder that does not exist.
  explicit TempFolder(bool usable = true);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Files that this process holds open in the folder, also those without a name.
  int OpenFiles() const;
  // The names that the folder holds.
  QStringList Entries() const;

 private:
  QTemporaryDir folder_;
  QByteArray path_;
  QByteArray previous_;
  bool hadPrevious_ = false;
};

}  // namespace testing
