// The file system: Windows-style local paths ("C:\FTP\pub\notes.txt") over host
// directories. A drive letter maps to a host directory; "\" and "/" both separate, a
// doubled separator counts once, "." goes and ".." never climbs above the drive's root;
// a name missing with its exact case is matched without regard to case; a symbolic
// link is followed only while its target stays inside the drive's directory; a path on
// an unmapped drive does not exist. Nothing here changes the working directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

namespace detail {
struct Anchor;
struct FileAccess;  // platform/sockets.cpp: the copy of a transfer's bytes
}  // namespace detail

// Drives.
void MapDrive(char letter, const std::string& hostDirectory);
void ClearDrives();
std::optional<std::string> DriveDirectory(char letter);  // host directory of a drive

// The path with its separators, "." and ".." resolved, without touching the disk:
// "c:\FTP\/pub/../x" gives "C:\FTP\x" (the drive letter in upper case). A path
// without a drive letter keeps none.
std::string NormalizeLocalPath(const std::string& path);

// Every operation below takes `within`, the local path of a directory that it may not
// leave ("C:\FTP" for an account confined to that home); empty, the path's drive. The
// path is resolved beneath an open descriptor of the drive's directory one segment at a
// time, no link followed before its target was checked, and the operation acts through
// the descriptors of that resolution: what was checked is what is used, even while
// another process swaps directories and symbolic links. A path that leaves `within`
// does not exist for the operation.

// The path as it stands on the disk: every existing segment in its on-disk spelling,
// symbolic links resolved, missing trailing segments appended as given. nullopt for an
// unmapped drive, a link whose target lies outside the drive's directory, or a path
// that leaves `within`.
std::optional<std::string> RealLocalPath(const std::string& path, const std::string& within = {});
// The host path that a local path names (through RealLocalPath).
std::optional<std::string> HostPath(const std::string& path);

// A name that the Windows file system would refuse (control bytes, * ? " < > |, a
// colon other than the drive's, a trailing blank or dot is allowed).
bool IsValidEntryName(const std::string& name);

bool DirectoryExists(const std::string& path, const std::string& within = {});
// A regular file; a directory does not count.
bool FileExists(const std::string& path, const std::string& within = {});
// One level; the parent must exist.
bool CreateDirectory(const std::string& path, const std::string& within = {});
// Must be empty; a link to one is not removed.
bool RemoveDirectory(const std::string& path, const std::string& within = {});
// Not a directory, not open.
bool DeleteFile(const std::string& path, const std::string& within = {});
// Renames a file or directory within one drive; never replaces an existing entry, never
// touches an entry that is open and never moves a directory into itself. A change of
// case of the same name is allowed. DeleteFile and MoveFile act on a symbolic link
// itself, not on its target.
bool MoveFile(const std::string& from, const std::string& to, const std::string& within = {});
// "Enter a directory and read it back": the full local path of the directory, in its
// on-disk spelling, without a trailing backslash except at the root ("C:\"); nullopt
// when it is not a directory that can be entered.
std::optional<std::string> EnterDirectory(const std::string& path, const std::string& within = {});

// A directory held open, as a client's current directory is. While it is held, a path
// that begins with the directory's own path (or with that of one of its ancestors) is
// resolved from it instead of from the drive's root, so that what such a path costs does
// not grow with the directory's depth. It is only a shortcut: it is taken only while the
// directory still stands at the path it was opened for, with every name on the way a
// directory of that spelling, and a path means exactly what it would without it. A
// directory on the way moved, renamed or removed, and paths are walked from the root
// again.
class HeldDirectory {
 public:
  HeldDirectory();  // holds nothing
  // The directory that `path` names, resolved beneath `within` as every operation is;
  // nothing is held when that is not a directory there.
  explicit HeldDirectory(const std::string& path, const std::string& within = {});
  ~HeldDirectory();
  HeldDirectory(HeldDirectory&&) noexcept;
  HeldDirectory& operator=(HeldDirectory&&) noexcept;

  bool Holds() const;
  // Holds a directory that still stands at the path it was opened for.
  bool InPlace() const;
  // Holds a directory that a resolution has found moved away from that path: no
  // resolution starts there any more.
  bool Moved() const;
  // What it was made for.
  const std::string& Path() const { return path_; }
  const std::string& Within() const { return within_; }

 private:
  std::string path_, within_;
  std::unique_ptr<detail::Anchor> anchor_;
};

// An open file. Share modes are kept among the program's own open files: a file open
// for writing is shared with nobody; a file open for reading may be opened for reading
// by others; an open file cannot be deleted or renamed.
class File {
 public:
  enum class Mode {
    ReadShared,       // existing file, reading, others may read too
    CreateExclusive,  // create or replace, writing, nobody shares
    AppendExclusive,  // open or create, writing at the end, nobody shares
    WriteExclusive,   // open or create, writing at the start, nothing cut, nobody shares
  };
  static std::unique_ptr<File> Open(const std::string& path, Mode mode,
                                    const std::string& within = {});
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int64_t Read(void* buffer, int64_t size);       // bytes read, 0 at end, -1 on failure
  int64_t Write(const void* data, int64_t size);  // bytes written, -1 on failure
  // False when the close failed or the file was not open. A block of a transfer's copy
  // that uses the file (platform/sockets.h) is stopped and waited for first.
  bool Close();
  int64_t Size() const;
  bool Seek(int64_t offset);    // the next read or write starts at byte `offset`
  bool Truncate(int64_t size);  // cuts (or extends) the file to `size` bytes

 private:
  friend int TransmitFile(int socket, File& file, int length);  // platform/sockets.h
  friend struct detail::FileAccess;
  File() = default;
  int fd_ = -1;
  std::function<void()> stopCopy_;  // stops the block of a copy that uses the file
  uint64_t device_ = 0, inode_ = 0;
  bool writing_ = false;
};

// File attribute bits of a directory entry.
constexpr uint32_t faReadOnly = 1;
constexpr uint32_t faHidden = 2;
constexpr uint32_t faSysFile = 4;
constexpr uint32_t faVolumeID = 8;
constexpr uint32_t faDirectory = 16;
constexpr uint32_t faArchive = 32;
constexpr uint32_t faAnyFile = 63;

struct FindData {
  std::string name;         // the entry's name
  int64_t size = 0;         // size in bytes; 0 for a directory
  std::time_t writeTime{};  // last-write time
  uint32_t attributes = 0;  // fa* bits
};

// The entry a path names, as a directory search would report it (a drive's root has an
// empty name); false when nothing exists there.
bool DescribePath(const std::string& path, FindData& found, const std::string& within = {});

// A directory search by wildcard pattern, as "C:\FTP\pub\*.txt". Windows wildcard
// rules: "*" and "?", "*.*" matches every name, letters compare without case. An entry
// is found when its name matches and it carries none of read-only, hidden, system,
// directory and volume label that `attributes` lacks. A subdirectory's search yields
// its "." and ".." entries; a drive's root does not. A symbolic link is described by
// its target, a dangling one as the link itself (a system entry); one that leads out of
// `within` (the directory searched must lie within it too) or out of the drive to
// something that exists is not found at all.
class DirSearch {
 public:
  DirSearch();
  ~DirSearch();
  DirSearch(DirSearch&&) noexcept;
  DirSearch& operator=(DirSearch&&) noexcept;

  bool FindFirst(const std::string& pattern, uint32_t attributes, FindData& found,
                 const std::string& within = {});
  bool FindNext(FindData& found);
  void FindClose();
  bool IsOpen() const;
  // The last FindFirst or FindNext found nothing because the search could not go on
  // (it could not hold or spill its names), not because the entries ran out. Cleared
  // by FindFirst and FindClose.
  bool Failed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool failed_ = false;
};

// A search reads its directory once, whatever its size: it sorts the names in runs of
// at most `runNames`, holds at most `storeBytes` of runs in memory and spills the rest
// to a file of the system's temporary folder ($TMPDIR), merging at most `mergeWidth`
// spilled runs at once. Tests set them small to make a few thousand names spill as
// millions would; 0 restores a default. Taken by each FindFirst.
void SetSearchLimits(size_t runNames, size_t storeBytes, size_t mergeWidth);
// How many times searches have read a directory through since the program started.
size_t SearchDirectoryReads();

bool MatchesWildcard(const std::string& name, const std::string& pattern);

// Calls `each` with the name of every entry of a directory that matches `pattern` (the
// wildcard rules above), "." and ".." left out, in no order and without describing the
// entries: a cheap way to learn which names a crowded directory holds. False when the
// directory cannot be read.
bool ForEachMatchingName(const std::string& directory, const std::string& pattern,
                         const std::function<void(std::string_view)>& each,
                         const std::string& within = {});

// A name missing in its exact spelling is looked up in an index of its directory's
// names, kept while the directory does not change; all indexes together hold at most a
// limit of bytes (8 MiB unless set; 0 restores that).
size_t CaseIndexBytes();
void SetCaseIndexLimit(size_t bytes);

}  // namespace platform
