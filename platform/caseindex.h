// The case-insensitive match of names, for the file system layer only. A name that does
// not exist in its exact spelling is looked up in a per-directory index of the names
// that hold an upper-case letter, keyed by their lower-case form; the name in lower case
// is looked up directly. The index is read from the directory once and kept while the
// directory's change stamps (modification and status-change times) stay as they were;
// changes that this program makes itself are applied to it in place. All indexes
// together hold at most a bounded number of bytes; a directory whose index would not fit
// is read at each lookup, as it would be without one.
#pragma once

#include <string>
#include <vector>

namespace platform::detail {

// The entries of the directory `dir` (a descriptor) whose names equal `name` without
// regard to ASCII case, the exact spelling included, in byte order.
std::vector<std::string> CaseTwins(int dir, const std::string& name);

// A change that this program makes to the directory `dir`: made before the change,
// told what the change did once it succeeded, so that the directory's index stays
// usable. A change made without one simply makes the index be read again.
class DirectoryChange {
 public:
  explicit DirectoryChange(int dir);
  DirectoryChange(const DirectoryChange&) = delete;
  DirectoryChange& operator=(const DirectoryChange&) = delete;
  // The change succeeded: `added` (when not empty) is now a name of the directory,
  // `removed` (when not empty) no longer is.
  void Done(const std::string& added, const std::string& removed);
  // Whether both changes are to the same directory (then one Done tells both).
  bool SameDirectory(const DirectoryChange& other) const;

 private:
  int dir_;
  bool current_ = false;  // the directory had an index that was up to date
  unsigned long long device_ = 0, inode_ = 0;
  long long stamp_[4] = {};  // the directory's change stamps before the change
};

}  // namespace platform::detail
