// Local paths over host directories. Every operation first resolves its local path to a
// host path (Resolve below): the text is normalised, each segment is looked up in its
// directory (exact spelling first, then without regard to case), and a symbolic link is
// replaced by its canonical target, which must be the drive's directory or lie below it.
// Because the resolved host path holds no links, every open below adds O_NOFOLLOW: a link
// that appears in the last place after the check is refused instead of followed.
#include "platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

namespace {

// ---- Text ----

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

// Order of names in a search and among names that differ only in case: without regard
// to case first, then by bytes, so that the order is total and stable.
bool NameLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char x = AsciiLower(a[i]), y = AsciiLower(b[i]);
    if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A local path taken apart: its drive (0 for none), whether it starts at a root, and
// its segments with "." and ".." already applied.
struct ParsedPath {
  char drive = 0;
  bool absolute = false;
  std::vector<std::string> segments;
};

ParsedPath Parse(const std::string& path) {
  ParsedPath parsed;
  size_t pos = 0;
  if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') {
    parsed.drive = AsciiUpper(path[0]);
    parsed.absolute = true;
    pos = 2;
  } else if (!path.empty() && IsSeparator(path[0])) {
    parsed.absolute = true;
  }
  while (pos < path.size()) {
    while (pos < path.size() && IsSeparator(path[pos])) ++pos;
    const size_t end =
        std::find_if(path.begin() + static_cast<std::ptrdiff_t>(pos), path.end(), IsSeparator) -
        path.begin();
    if (end > pos) {
      std::string segment = path.substr(pos, end - pos);
      if (segment == "..") {
        if (!parsed.segments.empty()) parsed.segments.pop_back();
      } else if (segment != ".") {
        parsed.segments.push_back(std::move(segment));
      }
    }
    pos = end;
  }
  return parsed;
}

std::string LocalForm(char drive, const std::vector<std::string>& segments) {
  std::string local;
  local += drive;
  local += ":\\";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) local += '\\';
    local += segments[i];
  }
  return local;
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

// The host directory a drive stands for, canonical when it exists.
std::optional<std::string> DriveRoot(char letter) {
  const std::optional<std::string> directory = DriveDirectory(letter);
  if (!directory) return std::nullopt;
  if (char* real = ::realpath(directory->c_str(), nullptr)) {
    std::string canonical(real);
    std::free(real);
    return canonical;
  }
  return directory;
}

bool IsInside(const std::string& root, const std::string& hostPath) {
  if (hostPath == root) return true;
  if (root == "/") return hostPath.size() > 1 && hostPath[0] == '/';
  return hostPath.size() > root.size() && hostPath.compare(0, root.size(), root) == 0 &&
         hostPath[root.size()] == '/';
}

std::vector<std::string> SplitHost(const std::string& relative) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < relative.size()) {
    const size_t end = std::min(relative.find('/', pos), relative.size());
    if (end > pos) parts.push_back(relative.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// ---- Resolution ----

// A local path resolved against its drive.
struct Resolved {
  char drive = 0;
  std::string root;                   // canonical host directory of the drive
  std::vector<std::string> segments;  // below the root: on-disk spellings, then missing ones
  size_t existing = 0;                // how many leading segments exist on disk
  std::string givenLast;              // the last segment as the caller wrote it
  std::string host;                   // the host path of the whole

  bool Complete() const { return existing == segments.size(); }
  bool IsRoot() const { return segments.empty(); }
  std::string Local() const { return LocalForm(drive, segments); }
  std::string ParentHost() const {
    const size_t slash = host.rfind('/');
    return slash == 0 ? std::string("/") : host.substr(0, slash);
  }
};

// The entry of `directory` named `name` in its exact spelling, else the first of the
// names that equal it without regard to case; nullopt when there is none.
std::optional<std::string> FindEntry(const std::string& directory, const std::string& name) {
  struct stat st;
  if (::lstat(JoinHost(directory, name).c_str(), &st) == 0) return name;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string candidate(entry->d_name);
    if (candidate == "." || candidate == "..") continue;
    if (EqualNoCase(candidate, name) && (!best || candidate < *best)) best = candidate;
  }
  ::closedir(dir);
  return best;
}

enum class LinkResult { Inside, Outside, Dangling };

// Where a symbolic link leads; `target` receives its canonical host path when it exists.
LinkResult FollowLink(const std::string& root, const std::string& link, std::string& target) {
  char* real = ::realpath(link.c_str(), nullptr);
  if (!real) return LinkResult::Dangling;
  target = real;
  std::free(real);
  return IsInside(root, target) ? LinkResult::Inside : LinkResult::Outside;
}

// Resolves a local path. With `followLast` false a link in the last place stays the
// entry itself (to be deleted or renamed), though it must still not lead outside the
// drive. A dangling link in the last place is the link itself in either case; one in
// the middle, or any link that leads outside, makes the path unusable.
std::optional<Resolved> Resolve(const std::string& path, bool followLast) {
  const ParsedPath parsed = Parse(path);
  if (!parsed.drive) return std::nullopt;
  const std::optional<std::string> root = DriveRoot(parsed.drive);
  if (!root) return std::nullopt;
  Resolved resolved;
  resolved.drive = parsed.drive;
  resolved.root = *root;
  std::string host = *root;
  bool missing = false;
  for (size_t i = 0; i < parsed.segments.size(); ++i) {
    const std::string& segment = parsed.segments[i];
    if (segment.find('\0') != std::string::npos) return std::nullopt;
    const bool last = i + 1 == parsed.segments.size();
    std::optional<std::string> name;
    if (!missing) name = FindEntry(host, segment);
    if (!name) {
      missing = true;
      resolved.segments.push_back(segment);
      host = JoinHost(host, segment);
      continue;
    }
    const std::string entryPath = JoinHost(host, *name);
    struct stat st;
    if (::lstat(entryPath.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      switch (FollowLink(*root, entryPath, target)) {
        case LinkResult::Outside:
          return std::nullopt;
        case LinkResult::Dangling:
          if (!last) return std::nullopt;
          break;
        case LinkResult::Inside:
          if (last && !followLast) break;
          host = target;
          resolved.segments = SplitHost(target.substr(root->size()));
          resolved.existing = resolved.segments.size();
          continue;
      }
    }
    host = entryPath;
    resolved.segments.push_back(*name);
    resolved.existing = resolved.segments.size();
  }
  resolved.givenLast = parsed.segments.empty() ? std::string() : parsed.segments.back();
  resolved.host = host;
  return resolved;
}

bool IsDirectoryPath(const std::string& host) {
  struct stat st;
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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

// Fills the stat data and attribute bits of `name` in `directory`; false when it has
// gone. A link is reported by its target while the target stays inside the drive.
bool DescribeEntry(const std::string& root, const std::string& directory, const std::string& name,
                   FindData& found) {
  const std::string entryPath = JoinHost(directory, name);
  struct stat st;
  if (::lstat(entryPath.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    std::string target;
    struct stat targetStat;
    if (FollowLink(root, entryPath, target) == LinkResult::Inside &&
        ::stat(target.c_str(), &targetStat) == 0)
      st = targetStat;
  }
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
  return true;
}

bool GlobMatch(const std::string& name, const std::string& pattern) {
  size_t n = 0, p = 0, starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || AsciiLower(pattern[p]) == AsciiLower(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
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
  const ParsedPath parsed = Parse(path);
  if (parsed.drive) return LocalForm(parsed.drive, parsed.segments);
  std::string text = parsed.absolute ? "\\" : "";
  for (size_t i = 0; i < parsed.segments.size(); ++i) {
    if (i > 0) text += '\\';
    text += parsed.segments[i];
  }
  return text;
}

std::optional<std::string> RealLocalPath(const std::string& path) {
  const std::optional<Resolved> resolved = Resolve(path, true);
  if (!resolved) return std::nullopt;
  return resolved->Local();
}

std::optional<std::string> HostPath(const std::string& path) {
  const std::optional<Resolved> resolved = Resolve(path, true);
  if (!resolved) return std::nullopt;
  return resolved->host;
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

bool DirectoryExists(const std::string& path) {
  const std::optional<Resolved> resolved = Resolve(path, true);
  return resolved && resolved->Complete() && IsDirectoryPath(resolved->host);
}

bool FileExists(const std::string& path) {
  const std::optional<Resolved> resolved = Resolve(path, true);
  if (!resolved || !resolved->Complete()) return false;
  struct stat st;
  return ::stat(resolved->host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CreateDirectory(const std::string& path) {
  const std::optional<Resolved> resolved = Resolve(path, true);
  if (!resolved || resolved->IsRoot() || resolved->Complete()) return false;
  if (resolved->existing + 1 != resolved->segments.size()) return false;  // parent missing
  if (!IsValidEntryName(resolved->givenLast)) return false;
  if (!IsDirectoryPath(resolved->ParentHost())) return false;
  return ::mkdir(resolved->host.c_str(), 0755) == 0;
}

bool RemoveDirectory(const std::string& path) {
  const std::optional<Resolved> resolved = Resolve(path, false);
  if (!resolved || resolved->IsRoot() || !resolved->Complete()) return false;
  struct stat st;
  if (::lstat(resolved->host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::rmdir(resolved->host.c_str()) == 0;
}

bool DeleteFile(const std::string& path) {
  const std::optional<Resolved> resolved = Resolve(path, false);
  if (!resolved || resolved->IsRoot() || !resolved->Complete()) return false;
  struct stat st;
  if (::lstat(resolved->host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (S_ISLNK(st.st_mode) && IsDirectoryPath(resolved->host)) return false;
  // A read-only file (the owner may not write it) is not deleted, as on Windows.
  if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return false;
  if (IsHeld(st)) return false;
  return ::unlink(resolved->host.c_str()) == 0;
}

bool MoveFile(const std::string& from, const std::string& to) {
  const std::optional<Resolved> source = Resolve(from, false);
  const std::optional<Resolved> target = Resolve(to, true);
  if (!source || !target || source->drive != target->drive) return false;
  if (source->IsRoot() || !source->Complete() || target->IsRoot()) return false;
  if (!IsValidEntryName(target->givenLast)) return false;
  struct stat st;
  if (::lstat(source->host.c_str(), &st) != 0 || IsHeld(st)) return false;

  std::string targetHost = target->host;
  if (target->Complete()) {
    // The target exists. The one case allowed is a change of case of the same entry:
    // the given spelling is then free, since an exact spelling would have been found.
    struct stat existing;
    const std::string respelled = JoinHost(target->ParentHost(), target->givenLast);
    if (::lstat(target->host.c_str(), &existing) != 0 || existing.st_dev != st.st_dev ||
        existing.st_ino != st.st_ino || target->ParentHost() != source->ParentHost() ||
        respelled == source->host)
      return false;
    targetHost = respelled;
  } else if (target->existing + 1 != target->segments.size() ||
             !IsDirectoryPath(target->ParentHost())) {
    return false;
  }

  const bool directory = S_ISDIR(st.st_mode);
  if (directory && IsInside(source->host, targetHost)) return false;  // into itself

  if (::renameat2(AT_FDCWD, source->host.c_str(), AT_FDCWD, targetHost.c_str(), RENAME_NOREPLACE) ==
      0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: a file is linked under its new name (which
  // fails when the name is taken) and then unlinked; a directory is checked, then renamed.
  if (!directory) {
    if (::link(source->host.c_str(), targetHost.c_str()) != 0) return false;
    if (::unlink(source->host.c_str()) != 0) {
      ::unlink(targetHost.c_str());
      return false;
    }
    return true;
  }
  struct stat taken;
  if (::lstat(targetHost.c_str(), &taken) == 0 || errno != ENOENT) return false;
  return ::rename(source->host.c_str(), targetHost.c_str()) == 0;
}

std::optional<std::string> EnterDirectory(const std::string& path) {
  const std::optional<Resolved> resolved = Resolve(path, true);
  if (!resolved || !resolved->Complete() || !IsDirectoryPath(resolved->host)) return std::nullopt;
  if (::access(resolved->host.c_str(), X_OK) != 0) return std::nullopt;
  return resolved->Local();
}

// ---- File ----

std::unique_ptr<File> File::Open(const std::string& path, Mode mode) {
  const std::optional<Resolved> resolved = Resolve(path, true);
  if (!resolved || resolved->IsRoot()) return nullptr;
  const bool writing = mode != Mode::ReadShared;
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (writing) {
    if (!IsValidEntryName(resolved->givenLast)) return nullptr;
    if (resolved->existing + 1 < resolved->segments.size()) return nullptr;
    if (!IsDirectoryPath(resolved->ParentHost())) return nullptr;
    flags |= O_WRONLY | O_CREAT;
  } else {
    if (!resolved->Complete()) return nullptr;
    flags |= O_RDONLY;
  }
  // Opened without blocking so that a fifo cannot hang the server, and without
  // truncating so that a file held by someone else is left as it is.
  const int fd = ::open(resolved->host.c_str(), flags, 0644);
  if (fd < 0) return nullptr;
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
  if ((mode == Mode::CreateExclusive && ::ftruncate(fd, 0) != 0) ||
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

// ---- Directory search ----

// The names of a directory that match the pattern are read once, when the search
// starts, and kept in their sorted order; each entry's stat data is read only when the
// search reaches it.
struct DirSearch::Impl {
  std::string root;                // canonical host directory of the drive
  std::string directory;           // host path of the directory searched
  uint32_t attributes = 0;         // the optional attribute bits the caller accepts
  std::vector<std::string> names;  // matching names, "." and ".." first
  size_t next = 0;                 // index of the next name to report
};

DirSearch::DirSearch() = default;
DirSearch::~DirSearch() = default;
DirSearch::DirSearch(DirSearch&&) noexcept = default;
DirSearch& DirSearch::operator=(DirSearch&&) noexcept = default;

bool DirSearch::FindFirst(const std::string& pattern, uint32_t attributes, FindData& found) {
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
  const std::optional<Resolved> resolved = Resolve(directory, true);
  if (!resolved || !resolved->Complete()) return false;

  DIR* dir = ::opendir(resolved->host.c_str());
  if (!dir) return false;
  auto impl = std::make_unique<Impl>();
  impl->root = resolved->root;
  impl->directory = resolved->host;
  impl->attributes = attributes;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (MatchesWildcard(name, wildcard)) impl->names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(impl->names.begin(), impl->names.end(), NameLess);
  if (!resolved->IsRoot()) {
    std::vector<std::string> dots;
    for (const char* name : {".", ".."})
      if (MatchesWildcard(name, wildcard)) dots.emplace_back(name);
    impl->names.insert(impl->names.begin(), dots.begin(), dots.end());
  }
  impl_ = std::move(impl);
  if (FindNext(found)) return true;
  FindClose();
  return false;
}

bool DirSearch::FindNext(FindData& found) {
  if (!impl_) return false;
  constexpr uint32_t kOptional = faReadOnly | faHidden | faSysFile | faDirectory | faVolumeID;
  while (impl_->next < impl_->names.size()) {
    const std::string& name = impl_->names[impl_->next++];
    FindData entry;
    if (!DescribeEntry(impl_->root, impl_->directory, name, entry)) continue;
    if (entry.attributes & kOptional & ~impl_->attributes) continue;
    found = std::move(entry);
    return true;
  }
  return false;
}

void DirSearch::FindClose() { impl_.reset(); }

bool DirSearch::IsOpen() const { return impl_ != nullptr; }

bool MatchesWildcard(const std::string& name, const std::string& pattern) {
  if (pattern == "*" || pattern == "*.*") return true;
  if (GlobMatch(name, pattern)) return true;
  // "x.*" also matches "x", a name without an extension.
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0)
    return GlobMatch(name, pattern.substr(0, pattern.size() - 2));
  // A trailing dot asks for no further extension: "*." matches the names without a dot,
  // "a*.b." those that match "a*.b" with no dot beyond its own.
  if (pattern.size() >= 2 && pattern.back() == '.') {
    const std::string stem = pattern.substr(0, pattern.find_last_not_of('.') + 1);
    return !stem.empty() && GlobMatch(name, stem) &&
           std::count(name.begin(), name.end(), '.') == std::count(stem.begin(), stem.end(), '.');
  }
  return false;
}

}  // namespace platform
