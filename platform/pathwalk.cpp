// The walk beneath a drive's directory. Every descriptor the walk opens is an O_PATH
// descriptor of one entry, opened by its single name relative to the descriptor of its
// directory, with O_NOFOLLOW: what the walk then reads about it (its type, its link
// text) is about that entry, whatever happens to the names around it later. The one
// exception is a jump to a held directory (Anchor), which opens the directories it
// passes only when the walk comes back to them, climbing from the directory it jumped
// to, and takes each such descriptor only where the kernel places it at the walk's path.
#include "platform/pathwalk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/caseindex.h"
#include "platform/filesystem.h"

namespace platform::detail {

namespace {

constexpr int MaxLinks = 40;  // links followed in one resolution, as the kernel allows
// How often one resolution looks for a held directory: at its start and after the first
// steps that matched a name without regard to case or met a link (a home directory
// spelled otherwise than on the disk, or reached through a link).
constexpr int MaxJumpAttempts = 4;
// A jump is taken only past this many names at least: a short walk costs less than
// the check of a held directory.
constexpr size_t MinJumpNames = 8;
// Levels that one climb by ".." goes up at most, within what one path may hold.
constexpr size_t ClimbLevels = 1000;

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The segments of a host path or of a link's text; empty ones and "." dropped.
std::vector<std::string> SplitHost(const std::string& text) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find('/', pos), text.size());
    if (end > pos) {
      std::string part = text.substr(pos, end - pos);
      if (part != ".") parts.push_back(std::move(part));
    }
    pos = end + 1;
  }
  return parts;
}

bool StartsWith(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

// The hash of a sequence of segments, `hash` being that of the sequence before `segment`.
uint64_t Extend(uint64_t hash, const std::string& segment) {
  uint64_t own = 14695981039346656037ull;  // FNV-1a
  for (const char c : segment) own = (own ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return hash * 0x9E3779B97F4A7C15ull + own + 1;
}

// The host path of the first `count` segments below `root`.
std::string HostOf(const std::string& root, const std::vector<std::string>& segments,
                   size_t count) {
  std::string host = root;
  for (size_t i = 0; i < count; ++i) {
    if (host.empty() || host.back() != '/') host += '/';
    host += segments[i];
  }
  return host;
}

// Whether the kernel places the open directory `fd` at exactly the host path `host`:
// then every name of that path is, at this moment, a directory of that spelling in the
// one before it. False also when the system cannot tell (no /proc).
bool StandsAt(int fd, const std::string& host) {
  char link[40];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(link, buffer, sizeof buffer);
  return length > 0 && static_cast<size_t>(length) == host.size() &&
         std::memcmp(buffer, host.data(), host.size()) == 0;
}

// A new O_PATH descriptor of the directory `levels` above the directory `fd`; -1 when
// that cannot be opened.
int Climb(int fd, size_t levels) {
  if (levels == 0) return ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
  int current = -1;
  while (levels > 0) {
    const size_t step = std::min(levels, ClimbLevels);
    std::string up;
    for (size_t i = 0; i < step; ++i) up += i == 0 ? ".." : "/..";
    const int above =
        ::openat(current >= 0 ? current : fd, up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current >= 0) ::close(current);
    if (above < 0) return -1;
    current = above;
    levels -= step;
  }
  return current;
}

// Every anchor that lives, known to every resolution.
std::mutex& AnchorsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<const Anchor*>& Anchors() {
  static std::vector<const Anchor*> anchors;
  return anchors;
}

bool ReadLink(int fd, std::string& text) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(fd, "", buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
  text.assign(buffer, static_cast<size_t>(length));
  return true;
}

// The outcome of one step of the walk.
enum class Step {
  Ok,        // entered (or, for ".." and ".", moved)
  Missing,   // no such entry: the position is unchanged
  Dangling,  // a link whose target does not exist
  Outside,   // a link whose target leaves the drive
  Failed,    // too many links, an unreadable link, a failing call
};

// The position of a walk and every descriptor it has opened, closed at its end unless
// handed out.
class Walk {
 public:
  Walk(std::vector<std::vector<std::string>> rootSpellings, std::string rootHost, int rootFd)
      : rootSpellings_(std::move(rootSpellings)), rootHost_(std::move(rootHost)) {
    dirs.push_back(Keep(rootFd));
  }
  ~Walk() {
    for (const int fd : pool_) ::close(fd);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  std::vector<std::string> segments;  // the position below the root, on-disk spellings
  std::vector<int> dirs;  // dirs[0] the root, dirs[i] the entry of segments[i-1]; -1: not open
  bool linkItself = false;
  bool linkToDirectory = false;
  int inexact = 0;      // steps that matched without regard to case or met a link
  bool broken = false;  // a directory that a jump passed is no longer where the walk had it

  // The descriptor of dirs[depth]. One that a jump passed is opened now, by climbing
  // from the directory it jumped to, and only where the kernel places it at the walk's
  // path; otherwise the walk is broken (-1), and the resolution is made again without.
  int Dir(size_t depth) {
    if (dirs[depth] >= 0) return dirs[depth];
    const int fd = Climb(jumpFd_, jumpDepth_ - depth);
    if (fd >= 0) Keep(fd);
    if (fd < 0 || !StandsAt(fd, HostOf(rootHost_, segments, depth))) {
      broken = true;
      return -1;
    }
    dirs[depth] = fd;
    return fd;
  }

  // Moves the walk from its position down the path's segments `given`, from `from` on,
  // as far as a held directory shares them: to that directory, or to its ancestor
  // where the path parts from it. How many of `given` it passed; 0 when none helps.
  size_t Jump(const std::vector<std::string>& given, size_t from) {
    if (jumpFd_ >= 0 || from + MinJumpNames > given.size()) return 0;
    const size_t base = segments.size();
    const size_t total = base + given.size() - from;
    const auto at = [&](size_t k) -> const std::string& {
      return k < base ? segments[k] : given[from + k - base];
    };
    std::vector<uint64_t> hashes(total + 1, 0);
    for (size_t k = 0; k < total; ++k) hashes[k + 1] = Extend(hashes[k], at(k));
    int fd = -1;
    size_t depth = base;
    const Anchor* anchor = nullptr;
    {
      std::lock_guard<std::mutex> lock(AnchorsMutex());
      const Anchor* best = nullptr;
      for (const Anchor* candidate : Anchors()) {
        if (candidate->moved || candidate->root != rootHost_ ||
            candidate->segments.size() <= depth || candidate->prefixes[base] != hashes[base])
          continue;
        // The longest leading part that the anchor and the path share.
        size_t low = base, high = std::min(candidate->segments.size(), total);
        while (low < high) {
          const size_t middle = (low + high + 1) / 2;
          if (candidate->prefixes[middle] == hashes[middle])
            low = middle;
          else
            high = middle - 1;
        }
        if (low > depth) {
          best = candidate;
          depth = low;
        }
      }
      if (best == nullptr || depth - base < MinJumpNames) return 0;
      for (size_t k = 0; k < depth; ++k)
        if (best->segments[k] != at(k)) return 0;
      fd = Climb(best->fd.Get(), best->segments.size() - depth);
      anchor = best;
    }
    if (fd < 0) return 0;
    Keep(fd);
    for (size_t k = base; k < depth; ++k) segments.push_back(given[from + k - base]);
    if (!StandsAt(fd, HostOf(rootHost_, segments, depth))) {
      segments.resize(base);
      // Where the anchor's path, or the part of it that the path shares, no longer
      // leads, the anchor itself no longer stands either.
      std::lock_guard<std::mutex> lock(AnchorsMutex());
      if (std::find(Anchors().begin(), Anchors().end(), anchor) != Anchors().end())
        anchor->moved = true;
      return 0;
    }
    dirs.resize(depth + 1, -1);
    dirs.back() = fd;
    jumpFd_ = fd;
    jumpDepth_ = depth;
    return depth - base;
  }

  // Moves into `component` from the current position. A link there is followed when
  // `follow`; `keepable` marks the path's last place, where a link that is not followed,
  // dangles, or leads to nothing that exists outside the drive stays the entry itself.
  // Inside a link's target (`exact`) names are taken only in their exact spelling, as the
  // kernel would.
  Step Enter(const std::string& component, bool exact, bool follow, bool keepable) {
    if (component == ".") return Step::Ok;
    if (component == "..") {
      if (segments.empty()) return Step::Outside;
      segments.pop_back();
      dirs.pop_back();
      return Step::Ok;
    }
    const int dir = Dir(dirs.size() - 1);
    if (dir < 0) return Step::Failed;
    std::string name = component;
    int fd = Open(dir, name);
    if (fd < 0) {
      if (errno != ENOENT || exact) return Step::Missing;
      const std::optional<std::string> other = FindNoCase(dir, component);
      if (!other) return Step::Missing;
      ++inexact;
      name = *other;
      fd = Open(dir, name);
      if (fd < 0) return Step::Missing;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return Step::Failed;
    if (!S_ISLNK(st.st_mode)) {
      segments.push_back(std::move(name));
      dirs.push_back(fd);
      return Step::Ok;
    }
    ++inexact;
    std::string text;
    if (++links_ > MaxLinks || !ReadLink(fd, text)) return Step::Failed;
    const std::vector<std::string> savedSegments = segments;
    const std::vector<int> savedDirs = dirs;
    Step step = Expand(text);
    if (step == Step::Ok && follow) return Step::Ok;
    if (!keepable) return step == Step::Missing ? Step::Dangling : step;
    if (step == Step::Failed) return step;
    bool toDirectory = false;
    if (step == Step::Ok) {
      struct stat target;
      const int reached = Dir(dirs.size() - 1);
      toDirectory = reached >= 0 && ::fstat(reached, &target) == 0 && S_ISDIR(target.st_mode);
    }
    segments = savedSegments;
    dirs = savedDirs;
    // A link out of the drive is refused while what it names exists; one that names
    // nothing is only a name, deleted or renamed like any other. The check looks at the
    // target's existence only: the link itself is never followed.
    if (step == Step::Outside && TargetExists(name)) return Step::Outside;
    segments.push_back(std::move(name));
    dirs.push_back(fd);
    linkItself = true;
    linkToDirectory = toDirectory;
    return Step::Ok;
  }

  // Hands a descriptor out of the walk: the walk no longer closes it.
  Fd Take(int fd) {
    auto it = std::find(pool_.begin(), pool_.end(), fd);
    if (it != pool_.end()) pool_.erase(it);
    return Fd(fd);
  }

 private:
  int Keep(int fd) {
    pool_.push_back(fd);
    return fd;
  }

  int Open(int dir, const std::string& name) {
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? fd : Keep(fd);
  }

  // Walks a link's text from the current position, which is the link's directory.
  Step Expand(const std::string& text) {
    std::vector<std::string> parts = SplitHost(text);
    if (text[0] == '/') {
      // An absolute target must name the drive's directory or lie below it, in the
      // spelling of the drive's mapping or of its canonical form.
      bool inside = false;
      for (const std::vector<std::string>& root : rootSpellings_) {
        if (!StartsWith(parts, root)) continue;
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root.size()));
        inside = true;
        break;
      }
      if (!inside) return Step::Outside;
      segments.clear();
      dirs.resize(1);
    }
    for (const std::string& part : parts) {
      const Step step = Enter(part, true, true, false);
      if (step != Step::Ok) return step;
    }
    return Step::Ok;
  }

  // Whether the target of the link `name` at the current position exists.
  bool TargetExists(const std::string& name) const {
    std::string host = "/";
    for (const std::string& part : rootSpellings_.back()) host += part + "/";
    for (const std::string& part : segments) host += part + "/";
    host += name;
    struct stat st;
    return ::stat(host.c_str(), &st) == 0;
  }

  std::vector<std::vector<std::string>> rootSpellings_;  // the mapping's, then the canonical
  std::string rootHost_;                                 // the canonical
  std::vector<int> pool_;
  int links_ = 0;
  int jumpFd_ = -1;       // the directory a jump took the walk to
  size_t jumpDepth_ = 0;  // and its depth
};

// The drive's host directory, open, as it is mapped and in its canonical form; for a
// walk, the segments of both (a link's absolute target may name the drive either way).
struct DriveRoots {
  Fd fd;
  std::string directory;
  std::string canonical;
  std::vector<std::vector<std::string>> spellings;  // filled only for a walk
};

// The canonical form of the open directory `fd` of `directory`: the path the kernel
// gives it, one call where the C library's realpath reads each segment of the mapping as
// a possible link.
std::string CanonicalOf(int fd, const std::string& directory) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(self.c_str(), buffer, sizeof buffer);
  if (length > 0 && static_cast<size_t>(length) < sizeof buffer && buffer[0] == '/')
    return std::string(buffer, static_cast<size_t>(length));
  if (char* real = ::realpath(directory.c_str(), nullptr)) {  // no /proc
    std::string canonical = real;
    std::free(real);
    return canonical;
  }
  return directory;
}

// A drive's directory as last opened: kept while its mapping names the same directory,
// so that a resolution costs one stat of the mapping, not an open and the kernel's path.
struct KnownRoot {
  std::string directory;  // the mapping it was opened by
  Fd fd;
  dev_t device = 0;
  ino_t inode = 0;
  std::string canonical;
};

std::mutex& KnownRootsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::unordered_map<char, KnownRoot>& KnownRoots() {
  static std::unordered_map<char, KnownRoot> roots;
  return roots;
}

}  // namespace

void ForgetDriveRoots() {
  std::lock_guard<std::mutex> lock(KnownRootsMutex());
  KnownRoots().clear();
}

namespace {

// The drive's directory, open, with its canonical form. The directory that the mapping
// leads to now is the one used: another directory there (replaced, or a file system
// mounted on it) is opened afresh.
std::optional<DriveRoots> RootsOf(char drive) {
  const std::optional<std::string> directory = DriveDirectory(drive);
  if (!directory) return std::nullopt;
  struct stat now;
  if (::stat(directory->c_str(), &now) != 0 || !S_ISDIR(now.st_mode)) return std::nullopt;
  std::lock_guard<std::mutex> lock(KnownRootsMutex());
  KnownRoot& known = KnownRoots()[drive];
  if (!known.fd || known.directory != *directory || known.device != now.st_dev ||
      known.inode != now.st_ino) {
    known = KnownRoot{};
    Fd fd(::open(directory->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat opened;
    if (!fd || ::fstat(fd.Get(), &opened) != 0) return std::nullopt;
    known.directory = *directory;
    known.device = opened.st_dev;
    known.inode = opened.st_ino;
    known.canonical = CanonicalOf(fd.Get(), *directory);
    known.fd = std::move(fd);
  }
  DriveRoots roots;
  roots.fd = Fd(::fcntl(known.fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!roots.fd) return std::nullopt;
  roots.directory = *directory;
  roots.canonical = known.canonical;
  return roots;
}

// Whether the path's host form below the drive's canonical directory has PATH_MAX bytes
// or more.
bool TooLong(const DriveRoots& roots, const ParsedPath& parsed) {
  size_t length = roots.canonical.size();
  for (const std::string& segment : parsed.segments) length += segment.size() + 1;
  return length >= PATH_MAX;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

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

std::string Resolved::Local() const { return LocalForm(drive, segments); }

std::string Resolved::Host() const {
  std::string host = root;
  for (const std::string& segment : segments) {
    if (host.empty() || host.back() != '/') host += '/';
    host += segment;
  }
  return host;
}

namespace {

// The walk of a parsed path beneath the drive, that may not end outside `floor`; with
// `jumps`, held directories take it ahead. nullopt, with `broken`, when a jump's
// directories were moved meanwhile: the walk is then made again without jumps.
std::optional<Resolved> WalkPath(const ParsedPath& parsed, bool followLast,
                                 const std::vector<std::string>& floor, const DriveRoots& roots,
                                 bool jumps, bool& broken) {
  const int rootFd = ::fcntl(roots.fd.Get(), F_DUPFD_CLOEXEC, 0);
  if (rootFd < 0) return std::nullopt;
  Walk walk(roots.spellings, roots.canonical, rootFd);

  Resolved resolved;
  resolved.drive = parsed.drive;
  resolved.root = roots.canonical;
  bool missing = false;
  int attempts = 0, triedAfter = -1;
  for (size_t i = 0; i < parsed.segments.size(); ++i) {
    const std::string& segment = parsed.segments[i];
    const bool last = i + 1 == parsed.segments.size();
    if (missing) {
      walk.segments.push_back(segment);
      continue;
    }
    if (jumps && walk.inexact != triedAfter && attempts < MaxJumpAttempts) {
      triedAfter = walk.inexact;
      ++attempts;
      if (const size_t passed = walk.Jump(parsed.segments, i)) {
        i += passed - 1;
        continue;
      }
    }
    const Step step = walk.Enter(segment, false, !last || followLast, last);
    if (walk.broken) {
      broken = true;
      return std::nullopt;
    }
    switch (step) {
      case Step::Ok:
        break;
      case Step::Missing:
        missing = true;
        resolved.existing = walk.segments.size();
        walk.segments.push_back(segment);
        break;
      case Step::Dangling:
      case Step::Outside:
      case Step::Failed:
        return std::nullopt;
    }
  }
  if (!missing) resolved.existing = walk.segments.size();
  if (!StartsWith(walk.segments, floor)) return std::nullopt;

  // walk.dirs holds the root and one descriptor per existing segment.
  const size_t count = walk.dirs.size();
  const bool complete = resolved.existing == walk.segments.size();
  int entry = -1, parent = -1;
  if (complete) {
    entry = walk.Dir(count - 1);
    if (count >= 2) parent = walk.Dir(count - 2);
  } else if (resolved.existing + 1 == walk.segments.size()) {
    parent = walk.Dir(count - 1);
  }
  if (walk.broken) {
    broken = true;
    return std::nullopt;
  }
  if (entry >= 0) resolved.entry = walk.Take(entry);
  if (parent >= 0) resolved.parent = walk.Take(parent);
  resolved.segments = std::move(walk.segments);
  if (resolved.Host().size() >= PATH_MAX) return std::nullopt;
  resolved.givenLast = parsed.segments.empty() ? std::string() : parsed.segments.back();
  resolved.linkItself = walk.linkItself;
  resolved.linkToDirectory = walk.linkToDirectory;
  return resolved;
}

}  // namespace

std::optional<Resolved> Resolve(const std::string& path, bool followLast,
                                const std::string& within) {
  const ParsedPath parsed = Parse(path);
  if (!parsed.drive) return std::nullopt;
  for (const std::string& segment : parsed.segments)
    if (segment.find('\0') != std::string::npos) return std::nullopt;

  // The directory the path may not leave, resolved first: its segments must begin the
  // path's own. The drive's root itself sets no floor: the walk never leaves the drive.
  std::vector<std::string> floor;
  const ParsedPath boundaryPath = within.empty() ? ParsedPath{} : Parse(within);
  const bool driveRoot = boundaryPath.drive != 0 && boundaryPath.segments.empty();
  if (driveRoot && boundaryPath.drive != parsed.drive) return std::nullopt;
  if (!within.empty() && !driveRoot) {
    const std::optional<Resolved> boundary = Resolve(within, true);
    struct stat st;
    if (!boundary || boundary->drive != parsed.drive || !boundary->Complete() ||
        ::fstat(boundary->entry.Get(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::nullopt;
    floor = boundary->segments;
  }

  std::optional<DriveRoots> roots = RootsOf(parsed.drive);
  if (!roots) return std::nullopt;
  // A path longer than the system takes is refused before it is walked.
  if (TooLong(*roots, parsed)) return std::nullopt;
  roots->spellings = {SplitHost(roots->directory), SplitHost(roots->canonical)};

  bool broken = false;
  std::optional<Resolved> resolved = WalkPath(parsed, followLast, floor, *roots, true, broken);
  if (broken) resolved = WalkPath(parsed, followLast, floor, *roots, false, broken);
  return resolved;
}

int OpenExactly(const std::string& path, int flags, const std::string& within) {
  const ParsedPath parsed = Parse(path);
  if (!parsed.drive || parsed.segments.empty()) return -1;
  if (!within.empty()) {
    // The walk's floor is the directory `within` as the disk spells it; a path that
    // begins with the given spelling and is found exactly, with no link on its way,
    // passes through that very directory.
    const ParsedPath floor = Parse(within);
    if (floor.drive != parsed.drive || !StartsWith(parsed.segments, floor.segments)) return -1;
  }
  std::string relative;
  for (const std::string& segment : parsed.segments) {
    if (segment.find('\0') != std::string::npos) return -1;
    if (!relative.empty()) relative += '/';
    relative += segment;
  }
  const std::optional<DriveRoots> roots = RootsOf(parsed.drive);
  if (!roots || TooLong(*roots, parsed)) return -1;
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, roots->fd.Get(), relative.c_str(), &how, sizeof how);
  return fd >= 0 ? static_cast<int>(fd) : -1;
}

Anchor::Anchor(Resolved&& directory)
    : root(std::move(directory.root)),
      segments(std::move(directory.segments)),
      fd(std::move(directory.entry)) {
  host = HostOf(root, segments, segments.size());
  prefixes.assign(segments.size() + 1, 0);
  for (size_t k = 0; k < segments.size(); ++k) prefixes[k + 1] = Extend(prefixes[k], segments[k]);
  std::lock_guard<std::mutex> lock(AnchorsMutex());
  Anchors().push_back(this);
}

Anchor::~Anchor() {
  std::lock_guard<std::mutex> lock(AnchorsMutex());
  std::vector<const Anchor*>& anchors = Anchors();
  anchors.erase(std::remove(anchors.begin(), anchors.end(), this), anchors.end());
}

bool Anchor::InPlace() const { return fd && StandsAt(fd.Get(), host); }

std::optional<std::string> FindNoCase(int dir, const std::string& name) {
  std::vector<std::string> twins = CaseTwins(dir, name);
  if (twins.empty()) return std::nullopt;
  return std::move(twins.front());
}

}  // namespace platform::detail
