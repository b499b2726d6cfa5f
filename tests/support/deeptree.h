// Directory chains deeper than one host path may name: made, filled and looked at
// through directory descriptors, one name at a time.
#pragma once

#include <string>
#include <vector>

namespace testing {

class DeepDirectory {
 public:
  // Makes each of `names` inside the one before, beneath the host directory `root`
  // (names that exist are kept), and holds the last one open.
  DeepDirectory(const std::string& root, const std::vector<std::string>& names);
  ~DeepDirectory();
  DeepDirectory(const DeepDirectory&) = delete;
  DeepDirectory& operator=(const DeepDirectory&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // Writes a file of `bytes` in the directory; false when that failed.
  bool Write(const std::string& name, const std::string& bytes) const;
  // Makes a subdirectory; false when that failed.
  bool MakeDirectory(const std::string& name) const;
  // Whether an entry of that name is in the directory.
  bool Has(const std::string& name) const;

 private:
  int fd_ = -1;
};

}  // namespace testing
