// Local paths over host directories. Every operation first resolves its local path
// beneath an open descriptor of the drive's directory (platform/pathwalk.h) and then
// acts through the descriptors that the resolution hands back: the directory holding
// the entry and the entry itself. Nothing here opens, creates, removes or renames by a
// host path, so a directory swapped for a symbolic link after the check cannot send an
// operation anywhere else.
#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/caseindex.h"
#include "platform/pathwalk.h"

namespace platform {

using detail::DirectoryChange;
using detail::Fd;
using detail::Resolve;
using detail::Resolved;

namespace {

// ---- Text ----

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Order of names in a search and among names that differ only in case: without regard
// to case first, then by bytes, so that the order is total and stable.
bool NameLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// NameLess over names that end with a NUL, as a search holds them, without measuring
// them first: a NUL is below every byte of a name, so a name before a longer one that
// it begins compares as the shorter. A search sorts by this, many times per entry.
bool NameLess(const char* a, const char* b) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0;; ++i) {
    const unsigned char p = static_cast<unsigned char>(AsciiLower(static_cast<char>(x[i])));
    const unsigned char q = static_cast<unsigned char>(AsciiLower(static_cast<char>(y[i])));
    if (p != q) return p < q;
    if (p == 0) break;
  }
  return std::strcmp(a, b) < 0;
}

std::string JoinHost(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// ---- Drives ----

std::mutex& DrivesMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<char, std::string>& Drives() {
  static std::map<char, std::string> drives;
  return drives;
}

bool StatOf(int fd, struct stat& st) { return fd >= 0 && ::fstat(fd, &st) == 0; }

bool IsDirectoryFd(int fd) {
  struct stat st;
  return StatOf(fd, st) && S_ISDIR(st.st_mode);
}

// The parent segments of a resolution: those of the directory holding its last entry.
std::vector<std::string> ParentSegments(const Resolved& resolved) {
  return {resolved.segments.begin(), resolved.segments.end() - 1};
}

// ---- Share modes ----

struct Holders {
  int readers = 0;
  bool writer = false;
};

std::mutex& ShareMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::pair<uint64_t, uint64_t>, Holders>& ShareTable() {
  static std::map<std::pair<uint64_t, uint64_t>, Holders> table;
  return table;
}

bool Acquire(uint64_t device, uint64_t inode, bool writing) {
  std::lock_guard<std::mutex> lock(ShareMutex());
  Holders& holders = ShareTable()[{device, inode}];
  if (holders.writer || (writing && holders.readers > 0)) return false;
  if (writing)
    holders.writer = true;
  else
    ++holders.readers;
  return true;
}

void Release(uint64_t device, uint64_t inode, bool writing) {
  std::lock_guard<std::mutex> lock(ShareMutex());
  auto it = ShareTable().find({device, inode});
  if (it == ShareTable().end()) return;
  if (writing)
    it->second.writer = false;
  else if (it->second.readers > 0)
    --it->second.readers;
  if (!it->second.writer && it->second.readers == 0) ShareTable().erase(it);
}

bool IsHeld(const struct stat& st) {
  std::lock_guard<std::mutex> lock(ShareMutex());
  return ShareTable().count({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}) >
         0;
}

// ---- Entries in a search ----

// The attribute bits and stat data of an entry.
void Describe(const std::string& name, const struct stat& st, FindData& found) {
  uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode))
    attributes |= faDirectory;
  else if (S_ISREG(st.st_mode))
    attributes |= faArchive;
  else
    attributes |= faSysFile;
  if (!(st.st_mode & S_IWUSR)) attributes |= faReadOnly;
  if (name.size() > 0 && name[0] == '.' && name != "." && name != "..") attributes |= faHidden;
  found.name = name;
  // A directory has no size of its own, as on the file systems clients expect.
  found.size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  found.writeTime = st.st_mtime;
  found.attributes = attributes;
}

// Describes `name` in the directory `dir` (whose local path is `local`); false when it
// has gone. A link is described by its target while the target lies within `within`.
bool DescribeEntry(int dir, const std::string& local, const std::string& name,
                   const std::string& within, FindData& found) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    const std::optional<Resolved> target = Resolve(local + "\\" + name, true, within);
    struct stat targetStat;
    if (target && target->Complete() && !target->linkItself &&
        StatOf(target->entry.Get(), targetStat))
      st = targetStat;
  }
  Describe(name, st, found);
  return true;
}

// The names that a pattern without wildcards matches in the directory `dir`: those that
// equal it without regard to case and, for a pattern that ends in dots, those that
// equal its stem ("readme." matches "readme"). "." and ".." are not among them.
std::vector<std::string> LiteralMatches(int dir, const std::string& pattern) {
  std::vector<std::string> names = detail::CaseTwins(dir, pattern);
  const size_t stemEnd = pattern.find_last_not_of('.');
  if (stemEnd != std::string::npos && stemEnd + 1 < pattern.size()) {
    const std::vector<std::string> stems = detail::CaseTwins(dir, pattern.substr(0, stemEnd + 1));
    names.insert(names.end(), stems.begin(), stems.end());
  }
  names.erase(std::remove_if(names.begin(), names.end(),
                             [&pattern](const std::string& name) {
                               return name == "." || name == ".." ||
                                      !MatchesWildcard(name, pattern);
                             }),
              names.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

bool GlobMatch(std::string_view name, std::string_view pattern) {
  size_t n = 0, p = 0, starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// MatchesWildcard over views, so that a search tests the names as it reads them.
bool WildcardMatch(std::string_view name, std::string_view pattern) {
  if (pattern == "*" || pattern == "*.*") return true;
  if (GlobMatch(name, pattern)) return true;
  // "x.*" also matches "x", a name without an extension.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
    return GlobMatch(name, pattern.substr(0, pattern.size() - 2));
  // A trailing dot asks for no further extension: "*." matches the names without a dot,
  // "a*.b." those that match "a*.b" with no dot beyond its own.
  if (pattern.size() >= 2 && pattern.back() == '.') {
    const std::string_view stem = pattern.substr(0, pattern.find_last_not_of('.') + 1);
    return !stem.empty() && GlobMatch(name, stem) &&
           std::count(name.begin(), name.end(), '.') == std::count(stem.begin(), stem.end(), '.');
  }
  return false;
}

// A stream of the entries of the directory open as `dir` (which stays open); nullptr
// when it cannot be read.
DIR* OpenEntries(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) ::close(fd);
  return stream;
}

}  // namespace

// ---- Drives ----

void MapDrive(char letter, const std::string& hostDirectory) {
  if (!IsAsciiLetter(letter)) return;
  std::string directory = hostDirectory;
  if (directory.empty() || directory[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd) {
      directory = JoinHost(cwd, directory);
      std::free(cwd);
    }
  }
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  std::lock_guard<std::mutex> lock(DrivesMutex());
  Drives()[AsciiUpper(letter)] = directory;
}

void ClearDrives() {
  std::lock_guard<std::mutex> lock(DrivesMutex());
  Drives().clear();
}

std::optional<std::string> DriveDirectory(char letter) {
  std::lock_guard<std::mutex> lock(DrivesMutex());
  auto it = Drives().find(AsciiUpper(letter));
  if (it == Drives().end()) return std::nullopt;
  return it->second;
}

// ---- Paths ----

std::string NormalizeLocalPath(const std::string& path) {
  const detail::ParsedPath parsed = detail::Parse(path);
  if (parsed.drive) return detail::LocalForm(parsed.drive, parsed.segments);
  std::string text = parsed.absolute ? "\\" : "";
  for (size_t i = 0; i < parsed.segments.size(); ++i) {
    if (i > 0) text += '\\';
    text += parsed.segments[i];
  }
  return text;
}

std::optional<std::string> RealLocalPath(const std::string& path, const std::string& within) {
  const std::optional<Resolved> resolved = Resolve(path, true, within);
  if (!resolved) return std::nullopt;
  return resolved->Local();
}

std::optional<std::string> HostPath(const std::string& path) {
  const std::optional<Resolved> resolved = Resolve(path, true);
  if (!resolved) return std::nullopt;
  return resolved->Host();
}

bool IsValidEntryName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 32) return false;
    switch (c) {
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
      case ':':
      case '/':
      case '\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

// ---- Operations ----

namespace {

// Renames `fromName` in `fromDir` to `toName` in `toDir`, never over an existing entry.
bool Rename(int fromDir, const std::string& fromName, int toDir, const std::string& toName,
            bool directory) {
  const char* from = fromName.c_str();
  const char* to = toName.c_str();
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a file is linked under its new name (which
  // fails when the name is taken) and then unlinked; a directory is checked, then renamed.
  if (!directory) {
    if (::linkat(fromDir, from, toDir, to, 0) != 0) return false;
    if (::unlinkat(fromDir, from, 0) != 0) {
      ::unlinkat(toDir, to, 0);
      return false;
    }
    return true;
  }
  struct stat taken;
  if (::fstatat(toDir, to, &taken, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return false;
  return ::renameat(fromDir, from, toDir, to) == 0;
}

}  // namespace

bool DirectoryExists(const std::string& path, const std::string& within) {
  const std::optional<Resolved> resolved = Resolve(path, true, within);
  return resolved && resolved->Complete() && IsDirectoryFd(resolved->entry.Get());
}

bool FileExists(const std::string& path, const std::string& within) {
  const std::optional<Resolved> resolved = Resolve(path, true, within);
  struct stat st;
  return resolved && resolved->Complete() && StatOf(resolved->entry.Get(), st) &&
         S_ISREG(st.st_mode);
}

bool CreateDirectory(const std::string& path, const std::string& within) {
  const std::optional<Resolved> resolved = Resolve(path, true, within);
  if (!resolved || resolved->IsRoot() || resolved->Complete()) return false;
  if (resolved->existing + 1 != resolved->segments.size()) return false;  // parent missing
  if (!IsValidEntryName(resolved->givenLast)) return false;
  if (!IsDirectoryFd(resolved->parent.Get())) return false;
  DirectoryChange change(resolved->parent.Get());
  if (::mkdirat(resolved->parent.Get(), resolved->Name().c_str(), 0755) != 0) return false;
  change.Done(resolved->Name(), {});
  return true;
}

bool RemoveDirectory(const std::string& path, const std::string& within) {
  const std::optional<Resolved> resolved = Resolve(path, false, within);
  if (!resolved || resolved->IsRoot() || !resolved->Complete()) return false;
  if (!IsDirectoryFd(resolved->entry.Get())) return false;  // a link is not a directory
  DirectoryChange change(resolved->parent.Get());
  if (::unlinkat(resolved->parent.Get(), resolved->Name().c_str(), AT_REMOVEDIR) != 0) return false;
  change.Done({}, resolved->Name());
  return true;
}

bool DeleteFile(const std::string& path, const std::string& within) {
  const std::optional<Resolved> resolved = Resolve(path, false, within);
  if (!resolved || resolved->IsRoot() || !resolved->Complete()) return false;
  struct stat st;
  if (!StatOf(resolved->entry.Get(), st) || S_ISDIR(st.st_mode)) return false;
  if (S_ISLNK(st.st_mode) && resolved->linkToDirectory) return false;
  // A read-only file (the owner may not write it) is not deleted, as on Windows.
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return false;
  if (IsHeld(st)) return false;
  // Removed by its name in the directory that was resolved: were the name swapped for a
  // directory meanwhile, the call fails rather than acting elsewhere.
  DirectoryChange change(resolved->parent.Get());
  if (::unlinkat(resolved->parent.Get(), resolved->Name().c_str(), 0) != 0) return false;
  change.Done({}, resolved->Name());
  return true;
}

bool MoveFile(const std::string& from, const std::string& to, const std::string& within) {
  const std::optional<Resolved> source = Resolve(from, false, within);
  const std::optional<Resolved> target = Resolve(to, true, within);
  if (!source || !target || source->drive != target->drive) return false;
  if (source->IsRoot() || !source->Complete() || target->IsRoot()) return false;
  if (!IsValidEntryName(target->givenLast)) return false;
  struct stat st;
  if (!StatOf(source->entry.Get(), st) || IsHeld(st)) return false;

  std::string targetName = target->Name();
  if (target->Complete()) {
    // The target exists. The one case allowed is a change of case of the same entry:
    // the given spelling is then free, since an exact spelling would have been found.
    struct stat existing;
    if (!StatOf(target->entry.Get(), existing) || existing.st_dev != st.st_dev ||
        existing.st_ino != st.st_ino || ParentSegments(*target) != ParentSegments(*source) ||
        target->givenLast == source->Name())
      return false;
    targetName = target->givenLast;
  } else if (target->existing + 1 != target->segments.size() ||
             !IsDirectoryFd(target->parent.Get())) {
    return false;
  }

  const bool directory = S_ISDIR(st.st_mode);
  if (directory) {
    // Never into itself: the target's segments would begin with the source's.
    std::vector<std::string> moved = ParentSegments(*target);
    moved.push_back(targetName);
    if (moved.size() >= source->segments.size() &&
        std::equal(source->segments.begin(), source->segments.end(), moved.begin()))
      return false;
  }

  const int fromDir = source->parent.Get(), toDir = target->parent.Get();
  DirectoryChange leaving(fromDir), arriving(toDir);
  if (!Rename(fromDir, source->Name(), toDir, targetName, directory)) return false;
  if (leaving.SameDirectory(arriving)) {
    leaving.Done(targetName, source->Name());
  } else {
    leaving.Done({}, source->Name());
    arriving.Done(targetName, {});
  }
  return true;
}

std::optional<std::string> EnterDirectory(const std::string& path, const std::string& within) {
  const std::optional<Resolved> resolved = Resolve(path, true, within);
  if (!resolved || !resolved->Complete() || !IsDirectoryFd(resolved->entry.Get()))
    return std::nullopt;
  if (::faccessat(resolved->entry.Get(), ".", X_OK, 0) != 0) return std::nullopt;
  return resolved->Local();
}

HeldDirectory::HeldDirectory() = default;

HeldDirectory::HeldDirectory(const std::string& path, const std::string& within)
    : path_(path), within_(within) {
  std::optional<Resolved> resolved = Resolve(path, true, within);
  if (resolved && resolved->Complete() && IsDirectoryFd(resolved->entry.Get()))
    anchor_ = std::make_unique<detail::Anchor>(std::move(*resolved));
}

HeldDirectory::~HeldDirectory() = default;
HeldDirectory::HeldDirectory(HeldDirectory&&) noexcept = default;
HeldDirectory& HeldDirectory::operator=(HeldDirectory&&) noexcept = default;

bool HeldDirectory::Holds() const { return anchor_ != nullptr; }

bool HeldDirectory::InPlace() const { return anchor_ && anchor_->InPlace(); }

bool HeldDirectory::Moved() const { return anchor_ && anchor_->moved; }

bool DescribePath(const std::string& path, FindData& found, const std::string& within) {
  const std::optional<Resolved> resolved = Resolve(path, true, within);
  struct stat st;
  if (!resolved || !resolved->Complete() || !StatOf(resolved->entry.Get(), st)) return false;
  found = FindData{};
  Describe(resolved->IsRoot() ? std::string() : resolved->Name(), st, found);
  return true;
}

// ---- File ----

std::unique_ptr<File> File::Open(const std::string& path, Mode mode, const std::string& within) {
  const std::optional<Resolved> resolved = Resolve(path, true, within);
  if (!resolved || resolved->IsRoot()) return nullptr;
  const bool writing = mode != Mode::ReadShared;
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (writing) {
    if (!IsValidEntryName(resolved->givenLast)) return nullptr;
    if (resolved->existing + 1 < resolved->segments.size()) return nullptr;
    flags |= O_WRONLY | O_CREAT;
  } else {
    if (!resolved->Complete()) return nullptr;
    flags |= O_RDONLY;
  }
  if (!IsDirectoryFd(resolved->parent.Get())) return nullptr;
  // Opened by its name in the directory that was resolved, without following a link;
  // without blocking so that a fifo cannot hang the server, and without truncating so
  // that a file held by someone else is left as it is.
  std::optional<DirectoryChange> creation;
  if (writing && !resolved->Complete()) creation.emplace(resolved->parent.Get());
  const int fd = ::openat(resolved->parent.Get(), resolved->Name().c_str(), flags, 0644);
  if (fd < 0) return nullptr;
  if (creation) creation->Done(resolved->Name(), {});
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  const auto device = static_cast<uint64_t>(st.st_dev);
  const auto inode = static_cast<uint64_t>(st.st_ino);
  if (!Acquire(device, inode, writing)) {
    ::close(fd);
    return nullptr;
  }
  // An empty file is not truncated: on ext4 a truncation to 0 makes the close of the
  // rewritten file start writing all of it back and wait for that (its "replace by
  // truncate" safeguard), which costs an upload of a new file as long as its transfer.
  if ((mode == Mode::CreateExclusive && st.st_size != 0 && ::ftruncate(fd, 0) != 0) ||
      (mode == Mode::AppendExclusive && ::lseek(fd, 0, SEEK_END) < 0)) {
    Release(device, inode, writing);
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<File> file(new File);
  file->fd_ = fd;
  file->device_ = device;
  file->inode_ = inode;
  file->writing_ = writing;
  return file;
}

File::~File() { Close(); }

int64_t File::Read(void* buffer, int64_t size) {
  if (fd_ < 0 || size < 0) return -1;
  const auto chunk = static_cast<size_t>(std::min<int64_t>(size, SSIZE_MAX));
  for (;;) {
    const ssize_t got = ::read(fd_, buffer, chunk);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

int64_t File::Write(const void* data, int64_t size) {
  if (fd_ < 0 || size < 0) return -1;
  const char* bytes = static_cast<const char*>(data);
  int64_t written = 0;
  while (written < size) {
    const auto chunk = static_cast<size_t>(std::min<int64_t>(size - written, SSIZE_MAX));
    const ssize_t put = ::write(fd_, bytes + written, chunk);
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    written += put;
  }
  return written;
}

bool File::Close() {
  if (fd_ < 0) return false;
  Release(device_, inode_, writing_);
  const int fd = fd_;
  fd_ = -1;
  return ::close(fd) == 0;
}

int64_t File::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool File::Seek(int64_t offset) {
  return fd_ >= 0 && offset >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == offset;
}

bool File::Truncate(int64_t size) {
  return fd_ >= 0 && writing_ && size >= 0 && ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
}

// ---- Directory search ----

// A search reports its names in NameLess order without holding them all. The directory
// is read in passes, each collecting the smallest matching names after the last one
// reported. A pass gathers names in a block; a full block is sorted and written to the
// search's store as a run, each name as the length of the beginning that it shares with
// the name before it and the rest: the names of a directory mostly share their
// beginnings, so that one takes a few bytes. The names come out of the runs merged.
// When the store cannot take a block, the largest names held are let go until a
// quarter of it is free, and only names below them are taken for the rest of the pass;
// the next pass starts after the last name reported. A directory whose names fit is
// read once. Each entry's stat data is read only when the search reaches it, through
// the descriptor of the directory that was resolved.
constexpr size_t SearchStoreBytes = 1024 * 1024;              // the runs, as written
constexpr size_t SearchKeepBytes = SearchStoreBytes / 4 * 3;  // what a full store keeps
constexpr size_t SearchBlockNames = 8 * 1024;                 // names in a block
constexpr size_t SearchBlockBytes = 128 * 1024;               // and their bytes, NULs included
constexpr size_t SearchLongestName = 255;                     // the longest name a run holds

// Memory mapped for one search: touched only as it fills, and given back to the system
// when the search ends (memory freed to the heap would stay with the program).
class Mapping {
 public:
  Mapping() = default;
  ~Mapping() { Reset(); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;

  bool Map(size_t bytes) {
    Reset();
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) return false;
    data_ = static_cast<char*>(memory);
    size_ = bytes;
    return true;
  }
  void Reset() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  char* Data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
};

// The length of the beginning that two names share, in bytes.
size_t SharedLength(const char* a, const char* b) {
  size_t n = 0;
  while (a[n] != '\0' && a[n] == b[n]) ++n;
  return n;
}

// A position in one run of the store and the name written there.
struct RunCursor {
  size_t at = 0;       // the start of the current name's record
  size_t next = 0;     // the start of the record after it
  size_t end = 0;      // the end of the run
  uint8_t length = 0;  // of the current name
  char name[SearchLongestName + 1] = {};

  bool Valid() const { return at < end; }
  // Moves to the record at `next` and reads its name.
  void Advance(const char* store) {
    at = next;
    if (at >= end) return;
    const auto shared = static_cast<uint8_t>(store[at]);
    const auto rest = static_cast<uint8_t>(store[at + 1]);
    std::memcpy(name + shared, store + at + 2, rest);
    length = static_cast<uint8_t>(shared + rest);
    name[length] = '\0';
    next = at + 2 + rest;
  }
};

struct DirSearch::Impl {
  DIR* stream = nullptr;            // the directory searched
  std::string local;                // its local path, on-disk spelling
  std::string within;               // the directory that links may not lead out of
  struct stat parent {};            // the stat data of its parent, for ".."
  uint32_t attributes = 0;          // the optional attribute bits the caller accepts
  std::string wildcard;             // the pattern
  std::vector<std::string> listed;  // "." and "..", then a name pattern's matches
  size_t nextListed = 0;
  bool literal = false;  // the pattern has no wildcards: `listed` is every match

  // The pass being read or reported.
  Mapping store;  // the runs, one after another
  size_t storeUsed = 0;
  std::vector<std::pair<size_t, size_t>> runs;  // each run's begin and end in `store`
  Mapping block;                                // offsets of its names, then the names
  size_t blockCount = 0, blockUsed = 0;
  std::string ceiling;  // with `capped`: only names below it are taken
  bool capped = false;
  std::vector<RunCursor> cursors;  // the runs being merged
  std::vector<uint32_t> heap;      // cursors that have a name, the smallest first
  std::string after;               // the last name of the pass before, if any
  bool haveAfter = false;
  bool exhausted = false;  // no matching names beyond this pass

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (stream) ::closedir(stream);
  }

  int Dir() const { return ::dirfd(stream); }
  uint32_t* BlockOffsets() const { return reinterpret_cast<uint32_t*>(block.Data()); }
  char* BlockNames() const { return block.Data() + SearchBlockNames * sizeof(uint32_t); }
  const char* BlockName(size_t i) const { return BlockNames() + BlockOffsets()[i]; }

  // The store's bytes for the block's first `count` names, in order, as a run.
  size_t RunBytes(size_t count) const {
    size_t bytes = 0;
    for (size_t i = 0; i < count; ++i) {
      const char* name = BlockName(i);
      const size_t shared = i == 0 ? 0 : SharedLength(name, BlockName(i - 1));
      bytes += 2 + std::strlen(name) - shared;
    }
    return bytes;
  }

  // Writes the block's first `count` names, in order, to the store as a run.
  void WriteRun(size_t count) {
    if (count == 0) return;
    const size_t begin = storeUsed;
    char* out = store.Data();
    for (size_t i = 0; i < count; ++i) {
      const char* name = BlockName(i);
      const size_t shared = i == 0 ? 0 : SharedLength(name, BlockName(i - 1));
      const size_t rest = std::strlen(name) - shared;
      out[storeUsed] = static_cast<char>(shared);
      out[storeUsed + 1] = static_cast<char>(rest);
      std::memcpy(out + storeUsed + 2, name + shared, rest);
      storeUsed += 2 + rest;
    }
    runs.emplace_back(begin, storeUsed);
  }

  RunCursor CursorAt(size_t begin, size_t end) const {
    RunCursor cursor;
    cursor.next = begin;
    cursor.end = end;
    cursor.Advance(store.Data());
    return cursor;
  }

  // The sorted block does not fit: the largest of the names held, in the runs and the
  // block, are let go so that the rest fills at most SearchKeepBytes, the smallest of
  // them becomes the ceiling, and the block's kept names become a run.
  void Trim() {
    std::vector<RunCursor> open;
    for (const auto& [begin, end] : runs) open.push_back(CursorAt(begin, end));
    std::vector<uint32_t> order(open.size());
    for (uint32_t r = 0; r < order.size(); ++r) order[r] = r;
    const auto later = [&open](uint32_t a, uint32_t b) {
      return NameLess(open[b].name, open[a].name);
    };
    std::make_heap(order.begin(), order.end(), later);
    size_t kept = 0, fromBlock = 0;
    for (;;) {
      RunCursor* least = order.empty() ? nullptr : &open[order.front()];
      const bool blockFirst =
          fromBlock < blockCount && (!least || NameLess(BlockName(fromBlock), least->name));
      if (!blockFirst && !least) break;  // everything fits after all
      size_t bytes;
      if (blockFirst) {
        const char* name = BlockName(fromBlock);
        const size_t shared = fromBlock == 0 ? 0 : SharedLength(name, BlockName(fromBlock - 1));
        bytes = 2 + std::strlen(name) - shared;
      } else {
        bytes = least->next - least->at;
      }
      if (kept + bytes > SearchKeepBytes) {
        ceiling = blockFirst ? BlockName(fromBlock) : least->name;
        capped = true;
        break;
      }
      kept += bytes;
      if (blockFirst) {
        ++fromBlock;
        continue;
      }
      std::pop_heap(order.begin(), order.end(), later);
      least->Advance(store.Data());
      if (least->Valid())
        std::push_heap(order.begin(), order.end(), later);
      else
        order.pop_back();
    }
    // Each run ends where its merge stopped; the runs move down over the gaps.
    size_t used = 0;
    std::vector<std::pair<size_t, size_t>> cut;
    for (size_t r = 0; r < runs.size(); ++r) {
      const size_t begin = runs[r].first;
      const size_t end = open[r].Valid() ? open[r].at : runs[r].second;
      if (end == begin) continue;
      std::memmove(store.Data() + used, store.Data() + begin, end - begin);
      cut.emplace_back(used, used + end - begin);
      used += end - begin;
    }
    runs = std::move(cut);
    storeUsed = used;
    WriteRun(fromBlock);
  }

  // The block, sorted, goes to the store as a run.
  void Flush() {
    if (blockCount == 0) return;
    uint32_t* offsets = BlockOffsets();
    const char* names = BlockNames();
    std::sort(offsets, offsets + blockCount,
              [names](uint32_t a, uint32_t b) { return NameLess(names + a, names + b); });
    if (storeUsed + RunBytes(blockCount) <= SearchStoreBytes)
      WriteRun(blockCount);
    else
      Trim();
    blockCount = 0;
    blockUsed = 0;
  }

  void Take(const char* name, size_t length) {
    if (blockCount == SearchBlockNames || blockUsed + length + 1 > SearchBlockBytes) {
      Flush();
      if (capped && !NameLess(name, ceiling.c_str())) return;
    }
    BlockOffsets()[blockCount++] = static_cast<uint32_t>(blockUsed);
    std::memcpy(BlockNames() + blockUsed, name, length + 1);
    blockUsed += length + 1;
  }

  // The heap's order: the cursor with the smallest name on top.
  auto HeapOrder() const {
    return [this](uint32_t a, uint32_t b) { return NameLess(cursors[b].name, cursors[a].name); };
  }

  // Reads the next pass: the smallest matching names after `after`.
  void ReadPass() {
    runs.clear();
    storeUsed = blockCount = blockUsed = 0;
    ceiling.clear();
    capped = false;
    exhausted = true;
    if (!MapMemory()) return;  // mapped by FindFirst and kept until the search's end
    ::rewinddir(stream);
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == ".." || !WildcardMatch(name, wildcard)) continue;
      if (name.size() > SearchLongestName) continue;  // longer than any file system allows
      if (haveAfter && !NameLess(after.c_str(), entry->d_name)) continue;
      if (capped && !NameLess(entry->d_name, ceiling.c_str())) continue;
      Take(entry->d_name, name.size());
    }
    Flush();
    exhausted = !capped;
    cursors.clear();
    heap.clear();
    for (const auto& [begin, end] : runs) {
      cursors.push_back(CursorAt(begin, end));
      heap.push_back(static_cast<uint32_t>(cursors.size() - 1));
    }
    std::make_heap(heap.begin(), heap.end(), HeapOrder());
  }

  // The search's memory; false when the system cannot give it.
  bool MapMemory() {
    return (store || store.Map(SearchStoreBytes)) &&
           (block || block.Map(SearchBlockNames * sizeof(uint32_t) + SearchBlockBytes));
  }

  // The search's memory goes back.
  void Release() {
    store.Reset();
    block.Reset();
    std::vector<RunCursor>().swap(cursors);
    std::vector<uint32_t>().swap(heap);
    std::vector<std::pair<size_t, size_t>>().swap(runs);
  }

  // The next name the search reports; false at its end.
  bool NextName(std::string& name) {
    if (nextListed < listed.size()) {
      name = listed[nextListed++];
      return true;
    }
    if (literal) return false;
    while (heap.empty()) {
      if (exhausted) return false;
      ReadPass();
    }
    std::pop_heap(heap.begin(), heap.end(), HeapOrder());
    RunCursor& cursor = cursors[heap.back()];
    name.assign(cursor.name, cursor.length);
    cursor.Advance(store.Data());
    if (cursor.Valid())
      std::push_heap(heap.begin(), heap.end(), HeapOrder());
    else
      heap.pop_back();
    if (heap.empty()) {
      if (exhausted) {
        Release();
      } else {
        after = name;
        haveAfter = true;
      }
    }
    return true;
  }
};

DirSearch::DirSearch() = default;
DirSearch::~DirSearch() = default;
DirSearch::DirSearch(DirSearch&&) noexcept = default;
DirSearch& DirSearch::operator=(DirSearch&&) noexcept = default;

bool DirSearch::FindFirst(const std::string& pattern, uint32_t attributes, FindData& found,
                          const std::string& within) {
  FindClose();
  const size_t separator = pattern.find_last_of("\\/");
  std::string directory, wildcard;
  if (separator != std::string::npos) {
    directory = pattern.substr(0, separator + 1);
    wildcard = pattern.substr(separator + 1);
  } else if (pattern.size() >= 2 && pattern[1] == ':') {
    directory = pattern.substr(0, 2);
    wildcard = pattern.substr(2);
  } else {
    return false;
  }
  if (wildcard.empty()) return false;
  const std::optional<Resolved> resolved = Resolve(directory, true, within);
  if (!resolved || !resolved->Complete()) return false;

  auto impl = std::make_unique<Impl>();
  if (!resolved->IsRoot() && !StatOf(resolved->parent.Get(), impl->parent)) return false;
  impl->stream = OpenEntries(resolved->entry.Get());
  if (!impl->stream) return false;
  impl->local = resolved->Local();
  impl->within = within;
  impl->attributes = attributes;
  impl->wildcard = wildcard;
  if (!resolved->IsRoot())
    for (const char* name : {".", ".."})
      if (MatchesWildcard(name, wildcard)) impl->listed.emplace_back(name);
  if (wildcard.find_first_of("*?") == std::string::npos) {
    // A pattern without wildcards is a name: looked up, not searched for.
    impl->literal = true;
    std::vector<std::string> names = LiteralMatches(impl->Dir(), wildcard);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return NameLess(a, b); });
    impl->listed.insert(impl->listed.end(), names.begin(), names.end());
  } else if (!impl->MapMemory()) {
    return false;  // a search that could not hold its names would end short, as if complete
  }
  impl_ = std::move(impl);
  if (FindNext(found)) return true;
  FindClose();
  return false;
}

bool DirSearch::FindNext(FindData& found) {
  if (!impl_) return false;
  constexpr uint32_t kOptional = faReadOnly | faHidden | faSysFile | faDirectory | faVolumeID;
  std::string name;
  while (impl_->NextName(name)) {
    FindData entry;
    if (name == ".") {
      struct stat st;
      if (!StatOf(impl_->Dir(), st)) continue;
      Describe(name, st, entry);
    } else if (name == "..") {
      Describe(name, impl_->parent, entry);
    } else if (!DescribeEntry(impl_->Dir(), impl_->local, name, impl_->within, entry)) {
      continue;
    }
    if (entry.attributes & kOptional & ~impl_->attributes) continue;
    found = std::move(entry);
    return true;
  }
  return false;
}

void DirSearch::FindClose() { impl_.reset(); }

bool DirSearch::IsOpen() const { return impl_ != nullptr; }

bool MatchesWildcard(const std::string& name, const std::string& pattern) {
  return WildcardMatch(name, pattern);
}

bool ForEachMatchingName(const std::string& directory, const std::string& pattern,
                         const std::function<void(std::string_view)>& each,
                         const std::string& within) {
  const std::optional<Resolved> resolved = Resolve(directory, true, within);
  if (!resolved || !resolved->Complete()) return false;
  DIR* stream = OpenEntries(resolved->entry.Get());
  if (stream == nullptr) return false;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != ".." && WildcardMatch(name, pattern)) each(name);
  }
  ::closedir(stream);
  return true;
}

}  // namespace platform
