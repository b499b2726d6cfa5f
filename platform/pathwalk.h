// Resolution of local paths beneath an open descriptor of the drive's directory, for the
// file system layer only. A path is walked one segment at a time: each segment is opened
// relative to the descriptor of the directory before it, with O_PATH | O_NOFOLLOW, so
// the kernel never follows a link or a ".." on its own. A symbolic link met on the way is
// read and its target walked the same way, from the link's directory or, for an
// absolute target, from the drive's root; a target that leaves the drive is refused.
// The descriptors handed back are those of the entries the walk checked, so an
// operation made through them acts on what was checked, even while another process
// swaps directories and links. A file to read whose path needs none of this (every name
// spelled as on the disk, no link) is opened by the kernel's own resolution beneath the
// drive's directory instead, which refuses links and ".." alike (OpenExactly).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::detail {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void Reset();

 private:
  int fd_ = -1;
};

// A local path taken apart: its drive (0 for none), whether it starts at a root, and
// its segments with "." and ".." already applied, never above the root.
struct ParsedPath {
  char drive = 0;
  bool absolute = false;
  std::vector<std::string> segments;
};
ParsedPath Parse(const std::string& path);
// "C:\a\b" from its drive and segments.
std::string LocalForm(char drive, const std::vector<std::string>& segments);

// The entry of the directory `dir` (a descriptor) whose name equals `name` without
// regard to ASCII case; of several, the first in byte order. nullopt when none does.
std::optional<std::string> FindNoCase(int dir, const std::string& name);

// A local path resolved against its drive.
struct Resolved {
  char drive = 0;
  std::string root;                   // canonical host directory of the drive
  std::vector<std::string> segments;  // below the root: on-disk spellings, then missing ones
  size_t existing = 0;                // how many leading segments exist on disk
  std::string givenLast;              // the last segment as the caller wrote it
  Fd parent;  // O_PATH: the directory that holds the last segment, when that exists
  Fd entry;   // O_PATH: the whole path when Complete(): the root, an entry or a kept link
  bool linkItself = false;       // entry is a symbolic link in the last place, not followed
  bool linkToDirectory = false;  // ... and it leads to a directory inside the drive

  bool Complete() const { return existing == segments.size(); }
  bool IsRoot() const { return segments.empty(); }
  const std::string& Name() const { return segments.back(); }  // the last segment
  std::string Local() const;                                   // "C:\FTP\pub"
  std::string Host() const;                                    // the host path, for messages
};

// A directory held open (platform::HeldDirectory) as a place where resolutions may
// start instead of at the drive's root. Every resolution knows every anchor: one whose
// path begins the path being resolved lets the walk jump to it, or to one of its
// ancestors, without opening each directory on the way. A jump is made only to a
// descriptor that the kernel, at that moment, places exactly at the path the walk's
// segments name (its /proc/self/fd link): every name on the way is then a directory,
// in that spelling, and no link, so the walk would have come to the same directory one
// name at a time. An anchor that was moved, renamed or removed is passed over.
struct Anchor {
  explicit Anchor(Resolved&& directory);  // a Complete resolution of a directory
  ~Anchor();
  Anchor(const Anchor&) = delete;
  Anchor& operator=(const Anchor&) = delete;

  // Whether the directory still stands at the path it was resolved to.
  bool InPlace() const;

  std::string root;                        // canonical host directory of the drive
  std::vector<std::string> segments;       // below the root, on-disk spellings
  std::vector<uint64_t> prefixes;          // hash of each leading part of `segments`, by length
  std::string host;                        // root and segments
  Fd fd;                                   // O_PATH
  mutable std::atomic<bool> moved{false};  // a jump found it, or its ancestor, elsewhere
};

// Resolves a local path beneath its drive's directory and, when `within` is not empty,
// beneath the directory that the local path `within` names: a path whose resolution
// ends outside it is refused. With `followLast` false a link in the last place stays the
// entry itself (to be deleted or renamed), though it must still not lead outside the
// drive. A dangling link in the last place is the link itself in either case; one in the
// middle, or any link that leads outside the drive, makes the path unusable (nullopt).
// Segments that do not exist with their exact spelling are matched without regard to
// case; those below a missing one are appended as given. A path whose host form, as
// given or as resolved, has PATH_MAX bytes or more is beyond what the system takes in
// one path and is unusable too.
std::optional<Resolved> Resolve(const std::string& path, bool followLast,
                                const std::string& within = {});

// The entry at `path`, opened with the open(2) `flags` by a single openat2 beneath the
// drive's directory, when every name of the path is spelled as on the disk and none is a
// link, and the path lies within `within` as given: then it is the entry that Resolve
// would find. -1 when that does not hold or the system cannot tell (no openat2): Resolve
// decides such a path.
int OpenExactly(const std::string& path, int flags, const std::string& within = {});

// Closes the drives' directories that resolutions keep open, so that a drive no longer
// mapped holds nothing (its file system can be unmounted): called when a mapping changes.
void ForgetDriveRoots();

}  // namespace platform::detail
