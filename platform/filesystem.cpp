#include "platform/filesystem.h"

#include <unistd.h>

namespace platform {

struct DirSearch::Impl {};

DirSearch::DirSearch() = default;
DirSearch::~DirSearch() = default;
DirSearch::DirSearch(DirSearch&&) noexcept = default;
DirSearch& DirSearch::operator=(DirSearch&&) noexcept = default;

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
