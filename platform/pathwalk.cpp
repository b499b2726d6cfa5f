// The walk beneath a drive's directory. Every descriptor the walk opens is an O_PATH
// descriptor of one entry, opened by its single name relative to the descriptor of its
// directory, with O_NOFOLLOW: what the walk then reads about it (its type, its link
// text) is about that entry, whatever happens to the names around it later.
#include "platform/pathwalk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/caseindex.h"
#include "platform/filesystem.h"

namespace platform::detail {

namespace {

constexpr int MaxLinks = 40;  // links followed in one resolution, as the kernel allows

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
  Walk(std::vector<std::vector<std::string>> rootSpellings, int rootFd)
      : rootSpellings_(std::move(rootSpellings)) {
    dirs.push_back(Keep(rootFd));
  }
  ~Walk() {
    for (const int fd : pool_) ::close(fd);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  std::vector<std::string> segments;  // the position below the root, on-disk spellings
  std::vector<int> dirs;              // dirs[0] the root, dirs[i] the entry of segments[i-1]
  bool linkItself = false;
  bool linkToDirectory = false;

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
    const int dir = dirs.back();
    std::string name = component;
    int fd = Open(dir, name);
    if (fd < 0) {
      if (errno != ENOENT || exact) return Step::Missing;
      const std::optional<std::string> other = FindNoCase(dir, component);
      if (!other) return Step::Missing;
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
      toDirectory = ::fstat(dirs.back(), &target) == 0 && S_ISDIR(target.st_mode);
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
  std::vector<int> pool_;
  int links_ = 0;
};

// The drive's host directory as it is mapped and in its canonical form.
struct DriveRoots {
  std::string canonical;
  std::vector<std::vector<std::string>> spellings;
};

std::optional<DriveRoots> RootsOf(char drive) {
  const std::optional<std::string> directory = DriveDirectory(drive);
  if (!directory) return std::nullopt;
  DriveRoots roots;
  roots.canonical = *directory;
  if (char* real = ::realpath(directory->c_str(), nullptr)) {
    roots.canonical = real;
    std::free(real);
  }
  roots.spellings.push_back(SplitHost(*directory));
  roots.spellings.push_back(SplitHost(roots.canonical));
  return roots;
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

std::optional<Resolved> Resolve(const std::string& path, bool followLast,
                                const std::string& within) {
  const ParsedPath parsed = Parse(path);
  if (!parsed.drive) return std::nullopt;
  for (const std::string& segment : parsed.segments)
    if (segment.find('\0') != std::string::npos) return std::nullopt;

  // The directory the path may not leave, resolved first: its segments must begin the
  // path's own.
  std::vector<std::string> floor;
  if (!within.empty()) {
    const std::optional<Resolved> boundary = Resolve(within, true);
    struct stat st;
    if (!boundary || boundary->drive != parsed.drive || !boundary->Complete() ||
        ::fstat(boundary->entry.Get(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::nullopt;
    floor = boundary->segments;
  }

  std::optional<DriveRoots> roots = RootsOf(parsed.drive);
  if (!roots) return std::nullopt;
  const int rootFd = ::open(roots->canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return std::nullopt;
  Walk walk(roots->spellings, rootFd);

  Resolved resolved;
  resolved.drive = parsed.drive;
  resolved.root = roots->canonical;
  bool missing = false;
  for (size_t i = 0; i < parsed.segments.size(); ++i) {
    const std::string& segment = parsed.segments[i];
    const bool last = i + 1 == parsed.segments.size();
    if (missing) {
      walk.segments.push_back(segment);
      continue;
    }
    switch (walk.Enter(segment, false, !last || followLast, last)) {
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

  resolved.segments = walk.segments;
  resolved.givenLast = parsed.segments.empty() ? std::string() : parsed.segments.back();
  resolved.linkItself = walk.linkItself;
  resolved.linkToDirectory = walk.linkToDirectory;
  // walk.dirs holds the root and one descriptor per existing segment.
  const std::vector<int>& dirs = walk.dirs;
  if (resolved.Complete()) {
    resolved.entry = walk.Take(dirs.back());
    if (dirs.size() >= 2) resolved.parent = walk.Take(dirs[dirs.size() - 2]);
  } else if (resolved.existing + 1 == resolved.segments.size()) {
    resolved.parent = walk.Take(dirs.back());
  }
  return resolved;
}

std::optional<std::string> FindNoCase(int dir, const std::string& name) {
  std::vector<std::string> twins = CaseTwins(dir, name);
  if (twins.empty()) return std::nullopt;
  return std::move(twins.front());
}

}  // namespace platform::detail
