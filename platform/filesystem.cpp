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
#include <atomic>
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
// has gone, or is a link that leads out of `within` or of the drive to something that
// exists: what it names cannot be reached, so it is no entry of the search. A link is
// described by its target; a dangling one as the link itself.
bool DescribeEntry(int dir, const std::string& local, const std::string& name,
                   const std::string& within, FindData& found) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    const std::optional<Resolved> target = Resolve(local + "\\" + name, true, within);
    if (!target) return false;
    struct stat targetStat;
    if (target->Complete() && !target->linkItself && StatOf(target->entry.Get(), targetStat))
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
  {
    std::lock_guard<std::mutex> lock(DrivesMutex());
    Drives()[AsciiUpper(letter)] = directory;
  }
  detail::ForgetDriveRoots();
}

void ClearDrives() {
  {
    std::lock_guard<std::mutex> lock(DrivesMutex());
    Drives().clear();
  }
  detail::ForgetDriveRoots();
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
  const bool writing = mode != Mode::ReadShared;
  // Opened without following a link; without blocking so that a fifo cannot hang the
  // server, and without truncating so that a file held by someone else is left as it is.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (writing ? O_WRONLY | O_CREAT : O_RDONLY);
  // A file to read that is named exactly as on the disk, with no link on its way, is
  // opened in one call (most downloads); any other path is walked.
  int fd = writing ? -1 : detail::OpenExactly(path, flags, within);
  if (fd < 0) {
    const std::optional<Resolved> resolved = Resolve(path, true, within);
    if (!resolved || resolved->IsRoot()) return nullptr;
    if (writing) {
      if (!IsValidEntryName(resolved->givenLast)) return nullptr;
      if (resolved->existing + 1 < resolved->segments.size()) return nullptr;
    } else if (!resolved->Complete()) {
      return nullptr;
    }
    if (!IsDirectoryFd(resolved->parent.Get())) return nullptr;
    // By its name in the directory that was resolved.
    std::optional<DirectoryChange> creation;
    if (writing && !resolved->Complete()) creation.emplace(resolved->parent.Get());
    fd = ::openat(resolved->parent.Get(), resolved->Name().c_str(), flags, 0644);
    if (fd < 0) return nullptr;
    if (creation) creation->Done(resolved->Name(), {});
  }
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
  // A worker may be reading or writing the descriptor: it stops before the close.
  if (stopCopy_) std::exchange(stopCopy_, nullptr)();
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

// A search reports its names in NameLess order without holding them all, and reads its
// directory once. It gathers the matching names in a block; a full block is sorted and
// written to the search's store as a run, each name as the length of the beginning that
// it shares with the name before it and the rest: the names of a directory mostly share
// their beginnings, so that one takes a few bytes. When the store cannot take a block,
// the store's runs are merged into one run written to a spill file in the system's
// temporary folder, and the store starts again. Spilled runs are merged as a balanced
// tree, a limited number at a time, so that no merge reads more runs at once than it
// has buffers for. The names then come out of every run, spilled or held, merged. Each
// entry's stat data is read only when the search reaches it, through the descriptor of
// the directory that was resolved.
constexpr size_t DefaultRunNames = 8 * 1024;       // names sorted at once, into one run
constexpr size_t DefaultStoreBytes = 1024 * 1024;  // runs held in memory, as written
constexpr size_t DefaultMergeWidth = 16;           // spilled runs merged at once
constexpr size_t SearchBlockBytes = 128 * 1024;    // a block's names, NULs included
constexpr size_t SpillBufferBytes = 64 * 1024;     // per spilled run being read or written
constexpr size_t SearchLongestName = 255;          // the longest name a run holds
constexpr size_t LongestRecord = 2 + SearchLongestName;

struct SearchLimits {
  size_t runNames = DefaultRunNames;
  size_t storeBytes = DefaultStoreBytes;
  size_t mergeWidth = DefaultMergeWidth;
};

SearchLimits& Limits() {
  static SearchLimits limits;
  return limits;
}

std::atomic<size_t> directoryReads{0};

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

// A file for a search's spilled runs, in the system's temporary folder ($TMPDIR, else
// /tmp) and never in a drive. It has no name from its making (O_TMPFILE), so nothing is
// left behind however the search or the program ends; where the folder's file system
// cannot make such a file, a named one is removed as soon as it is open. -1 when no file
// can be made.
int MakeSpillFile() {
  const char* variable = std::getenv("TMPDIR");
  std::string folder = variable != nullptr && *variable != '\0' ? variable : "/tmp";
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  std::string path = JoinHost(folder, "kelvadon-search-XXXXXX");
  const int named = ::mkostemp(path.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(path.c_str());
  return named;
}

bool ReadFully(int fd, char* into, size_t bytes, uint64_t at) {
  while (bytes > 0) {
    const ssize_t got = ::pread(fd, into, bytes, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // an error, or the file ended before the run
    into += got;
    bytes -= static_cast<size_t>(got);
    at += static_cast<uint64_t>(got);
  }
  return true;
}

bool WriteFully(int fd, const char* from, size_t bytes, uint64_t at) {
  while (bytes > 0) {
    const ssize_t put = ::pwrite(fd, from, bytes, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    from += put;
    bytes -= static_cast<size_t>(put);
    at += static_cast<uint64_t>(put);
  }
  return true;
}

// One run being read, in the store or in the spill file, and the name it stands at.
class RunReader {
 public:
  // A run of the store, from `begin` to `end`.
  RunReader(const char* begin, const char* end)
      : window_(begin), limit_(static_cast<size_t>(end - begin)) {}
  // A run of the spill file, read through a buffer of its own.
  RunReader(int fd, uint64_t begin, uint64_t end)
      : fd_(fd), fileAt_(begin), fileEnd_(end), buffer_(new char[SpillBufferBytes]) {
    window_ = buffer_.get();
  }

  bool Valid() const { return valid_; }
  const char* Name() const { return name_; }
  size_t Length() const { return length_; }

  // Moves to the next name, or past the last one. False when the run cannot be read:
  // the file failed or what it holds is not a run.
  bool Advance() {
    valid_ = false;
    if (limit_ - at_ < LongestRecord && fileAt_ < fileEnd_ && !Refill()) return false;
    if (at_ == limit_) return true;  // the run's end
    if (limit_ - at_ < 2) return false;
    const auto shared = static_cast<uint8_t>(window_[at_]);
    const auto rest = static_cast<uint8_t>(window_[at_ + 1]);
    if (shared > length_ || limit_ - at_ - 2 < rest || shared + rest > SearchLongestName)
      return false;
    std::memcpy(name_ + shared, window_ + at_ + 2, rest);
    length_ = static_cast<uint8_t>(shared + rest);
    name_[length_] = '\0';
    at_ += 2 + rest;
    valid_ = true;
    return true;
  }

 private:
  // The unread rest of the buffer moves to its start and the file fills it up.
  bool Refill() {
    char* buffer = buffer_.get();
    const size_t left = limit_ - at_;
    std::memmove(buffer, buffer + at_, left);
    const size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(SpillBufferBytes - left, fileEnd_ - fileAt_));
    if (!ReadFully(fd_, buffer + left, wanted, fileAt_)) return false;
    fileAt_ += wanted;
    at_ = 0;
    limit_ = left + wanted;
    return true;
  }

  int fd_ = -1;
  uint64_t fileAt_ = 0, fileEnd_ = 0;  // the part of a spilled run not yet buffered
  std::unique_ptr<char[]> buffer_;
  const char* window_ = nullptr;  // the run's bytes at hand
  size_t at_ = 0, limit_ = 0;
  bool valid_ = false;
  uint8_t length_ = 0;
  char name_[SearchLongestName + 1] = {};
};

// Writes one run to the end of the spill file, through a buffer.
class SpillWriter {
 public:
  SpillWriter(int fd, uint64_t at) : fd_(fd), at_(at), buffer_(new char[SpillBufferBytes]) {}

  void Put(const char* name, size_t length) {
    const size_t shared = count_ == 0 ? 0 : SharedLength(name, last_);
    const size_t rest = length - shared;
    if (used_ + 2 + rest > SpillBufferBytes) Flush();
    buffer_[used_] = static_cast<char>(shared);
    buffer_[used_ + 1] = static_cast<char>(rest);
    std::memcpy(buffer_.get() + used_ + 2, name + shared, rest);
    used_ += 2 + rest;
    std::memcpy(last_ + shared, name + shared, rest);
    last_[length] = '\0';
    ++count_;
  }
  // Writes what the buffer holds; false when any write failed.
  bool Finish() {
    Flush();
    return !failed_;
  }
  uint64_t End() const { return at_ + used_; }

 private:
  void Flush() {
    if (!failed_ && !WriteFully(fd_, buffer_.get(), used_, at_)) failed_ = true;
    at_ += used_;
    used_ = 0;
  }

  int fd_;
  uint64_t at_;  // where the buffer's bytes go
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0, count_ = 0;
  bool failed_ = false;
  char last_[SearchLongestName + 1] = {};
};

// The order of a merge's heap: the reader with the smallest name on top.
struct LaterName {
  const std::vector<RunReader>* readers;
  bool operator()(uint32_t a, uint32_t b) const {
    return NameLess((*readers)[b].Name(), (*readers)[a].Name());
  }
};

// Starts a merge: `heap` holds the readers that stand at a name. False when one failed.
bool StartMerge(std::vector<RunReader>& readers, std::vector<uint32_t>& heap) {
  heap.clear();
  for (uint32_t r = 0; r < readers.size(); ++r) {
    if (!readers[r].Advance()) return false;
    if (readers[r].Valid()) heap.push_back(r);
  }
  std::make_heap(heap.begin(), heap.end(), LaterName{&readers});
  return true;
}

// The reader of the merge's smallest name moves on past it. False when it failed.
bool MergeStep(std::vector<RunReader>& readers, std::vector<uint32_t>& heap) {
  const LaterName later{&readers};
  std::pop_heap(heap.begin(), heap.end(), later);
  RunReader& reader = readers[heap.back()];
  if (!reader.Advance()) return false;
  if (reader.Valid())
    std::push_heap(heap.begin(), heap.end(), later);
  else
    heap.pop_back();
  return true;
}

// Merges the runs of `readers` into the run `writer` writes. False when one failed.
bool MergeInto(std::vector<RunReader>& readers, SpillWriter& writer) {
  std::vector<uint32_t> heap;
  if (!StartMerge(readers, heap)) return false;
  while (!heap.empty()) {
    const RunReader& least = readers[heap.front()];
    writer.Put(least.Name(), least.Length());
    if (!MergeStep(readers, heap)) return false;
  }
  return true;
}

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
  SearchLimits limits = Limits();

  Mapping store;  // the runs held in memory, one after another
  size_t storeUsed = 0;
  std::vector<std::pair<size_t, size_t>> runs;  // each run's begin and end in `store`
  Mapping block;                                // offsets of its names, then the names
  size_t blockCount = 0, blockUsed = 0;

  struct Spilled {
    uint64_t begin, end;  // in the spill file
    unsigned level;       // 0 for a run written from memory, one more for each merge
  };
  Fd spill;                      // the spill file, once the store has overflowed
  uint64_t spillEnd = 0;         // where the next spilled run goes
  std::vector<Spilled> spilled;  // in the order written

  bool failed = false;             // the names could not be kept: the search cannot go on
  std::vector<RunReader> readers;  // the runs being merged into the search's order
  std::vector<uint32_t> heap;      // readers that stand at a name, the smallest first

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (stream) ::closedir(stream);
  }

  int Dir() const { return ::dirfd(stream); }
  uint32_t* BlockOffsets() const { return reinterpret_cast<uint32_t*>(block.Data()); }
  char* BlockNames() const { return block.Data() + limits.runNames * sizeof(uint32_t); }
  const char* BlockName(size_t i) const { return BlockNames() + BlockOffsets()[i]; }

  // The search's memory; false when the system cannot give it.
  bool MapMemory() {
    return store.Map(limits.storeBytes) &&
           block.Map(limits.runNames * sizeof(uint32_t) + SearchBlockBytes);
  }

  // The store's bytes for the sorted block as a run.
  size_t RunBytes() const {
    size_t bytes = 0;
    for (size_t i = 0; i < blockCount; ++i) {
      const char* name = BlockName(i);
      const size_t shared = i == 0 ? 0 : SharedLength(name, BlockName(i - 1));
      bytes += 2 + std::strlen(name) - shared;
    }
    return bytes;
  }

  // Writes the sorted block to the store as a run.
  void WriteRun() {
    const size_t begin = storeUsed;
    char* out = store.Data();
    for (size_t i = 0; i < blockCount; ++i) {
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

  std::vector<RunReader> StoreReaders() const {
    std::vector<RunReader> held;
    for (const auto& [begin, end] : runs)
      held.emplace_back(store.Data() + begin, store.Data() + end);
    return held;
  }

  // A new run at the end of the spill file, written by `write`; the file is made for the
  // first one. Then spilled runs of one level are merged whenever there are enough of them.
  template <typename Write>
  void Spill(unsigned level, Write write) {
    if (!spill) spill = Fd(MakeSpillFile());
    if (!spill) {
      failed = true;
      return;
    }
    SpillWriter writer(spill.Get(), spillEnd);
    if (!write(writer) || !writer.Finish()) {
      failed = true;
      return;
    }
    spilled.push_back({spillEnd, writer.End(), level});
    spillEnd = writer.End();
  }

  // Merges the last `count` spilled runs into one, written after them; the space they
  // took is given back to the file system.
  void MergeSpilled(size_t count) {
    const size_t first = spilled.size() - count;
    std::vector<RunReader> merged;
    unsigned level = 0;
    for (size_t r = first; r < spilled.size(); ++r) {
      merged.emplace_back(spill.Get(), spilled[r].begin, spilled[r].end);
      level = std::max(level, spilled[r].level + 1);
    }
    const uint64_t begin = spilled[first].begin, end = spilled.back().end;
    spilled.resize(first);
    Spill(level, [&merged](SpillWriter& writer) { return MergeInto(merged, writer); });
    if (!failed)
      ::fallocate(spill.Get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(begin), static_cast<off_t>(end - begin));
  }

  // As many spilled runs of one level as a merge takes become one run of the next.
  void Cascade() {
    const size_t width = limits.mergeWidth;
    while (!failed && spilled.size() >= width &&
           std::all_of(spilled.end() - static_cast<ptrdiff_t>(width), spilled.end(),
                       [this](const Spilled& run) { return run.level == spilled.back().level; }))
      MergeSpilled(width);
  }

  // The store's runs, merged into one, go to the spill file; the store is empty again.
  void SpillStore() {
    if (runs.empty()) return;
    std::vector<RunReader> held = StoreReaders();
    Spill(0, [&held](SpillWriter& writer) { return MergeInto(held, writer); });
    runs.clear();
    storeUsed = 0;
    Cascade();
  }

  // The block, sorted, goes to the store as a run; to the spill file once the store is
  // full, where a block that an empty store cannot take goes as a run of its own.
  void Flush() {
    if (blockCount == 0) return;
    uint32_t* offsets = BlockOffsets();
    const char* names = BlockNames();
    std::sort(offsets, offsets + blockCount,
              [names](uint32_t a, uint32_t b) { return NameLess(names + a, names + b); });
    const size_t bytes = RunBytes();
    if (storeUsed + bytes > limits.storeBytes) SpillStore();
    if (failed) return;
    if (bytes <= limits.storeBytes) {
      WriteRun();
    } else {
      Spill(0, [this](SpillWriter& writer) {
        for (size_t i = 0; i < blockCount; ++i) {
          const char* name = BlockName(i);
          writer.Put(name, std::strlen(name));
        }
        return true;
      });
      Cascade();
    }
    blockCount = 0;
    blockUsed = 0;
  }

  void Take(const char* name, size_t length) {
    if (blockCount == limits.runNames || blockUsed + length + 1 > SearchBlockBytes) Flush();
    BlockOffsets()[blockCount++] = static_cast<uint32_t>(blockUsed);
    std::memcpy(BlockNames() + blockUsed, name, length + 1);
    blockUsed += length + 1;
  }

  // Reads the directory through, once, and prepares the merge of its matching names.
  // False when the names could not be kept.
  bool ReadDirectory() {
    ++directoryReads;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == ".." || !WildcardMatch(name, wildcard)) continue;
      if (name.size() > SearchLongestName) continue;  // longer than any file system allows
      Take(entry->d_name, name.size());
      if (failed) return false;
    }
    Flush();
    block.Reset();
    // The final merge reads at most a merge's width of spilled runs at once.
    while (!failed && spilled.size() > limits.mergeWidth) MergeSpilled(limits.mergeWidth);
    if (failed) return false;
    readers = StoreReaders();
    for (const Spilled& run : spilled) readers.emplace_back(spill.Get(), run.begin, run.end);
    failed = !StartMerge(readers, heap);
    return !failed;
  }

  // The search's memory and its spill file go back.
  void Release() {
    store.Reset();
    block.Reset();
    spill.Reset();
    std::vector<RunReader>().swap(readers);
    std::vector<uint32_t>().swap(heap);
    std::vector<std::pair<size_t, size_t>>().swap(runs);
    std::vector<Spilled>().swap(spilled);
  }

  // The next name the search reports; false at its end or once it has failed.
  bool NextName(std::string& name) {
    if (nextListed < listed.size()) {
      name = listed[nextListed++];
      return true;
    }
    if (literal) return false;
    if (failed || heap.empty()) {
      Release();
      return false;
    }
    const RunReader& least = readers[heap.front()];
    name.assign(least.Name(), least.Length());
    // A run that cannot be read fails the search at the next name.
    if (!MergeStep(readers, heap)) failed = true;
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
  failed_ = false;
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
  } else {
    // The directory is read before any entry is reported: a search that could not hold
    // its names fails here rather than end short, as if complete.
    if (!impl->MapMemory() || !impl->ReadDirectory()) {
      failed_ = true;
      return false;
    }
  }
  impl_ = std::move(impl);
  if (FindNext(found)) return true;
  impl_.reset();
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
  if (impl_->failed) {
    failed_ = true;
    impl_.reset();
  }
  return false;
}

void DirSearch::FindClose() {
  impl_.reset();
  failed_ = false;
}

bool DirSearch::IsOpen() const { return impl_ != nullptr; }

bool DirSearch::Failed() const { return failed_; }

void SetSearchLimits(size_t runNames, size_t storeBytes, size_t mergeWidth) {
  SearchLimits& limits = Limits();
  limits.runNames = runNames != 0 ? runNames : DefaultRunNames;
  limits.storeBytes = storeBytes != 0 ? storeBytes : DefaultStoreBytes;
  limits.mergeWidth = mergeWidth >= 2 ? mergeWidth : DefaultMergeWidth;
}

size_t SearchDirectoryReads() { return directoryReads.load(); }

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
