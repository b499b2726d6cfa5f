/*
 * Builds a directory chain through descriptors, so each call resolves a single name and the length
 * of the whole path never matters. The constructor walks down and keeps the last descriptor, on
 * which the other methods work.
 */
#include "support/deeptree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace testing {

DeepDirectory::DeepDirectory(const std::string& root, const std::vector<std::string>& names) {
  fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& name : names) {
    if (fd_ < 0) return;
    if (::mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // The parent must still be open here, since the name is looked up relative to it.
    const int below = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd_);
    fd_ = below;
  }
}

DeepDirectory::~DeepDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

bool DeepDirectory::Write(const std::string& name, const std::string& bytes) const {
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  // close comes first in the condition so that it also runs after a short write.
  return ::close(fd) == 0 && written;
}

bool DeepDirectory::MakeDirectory(const std::string& name) const {
  return ::mkdirat(fd_, name.c_str(), 0755) == 0;
}

bool DeepDirectory::Has(const std::string& name) const {
  struct stat st;
  // A symbolic link counts as an entry even when its target is gone.
  return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace testing
