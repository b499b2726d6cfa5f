// The case index. Only names that hold an upper-case ASCII letter are kept: a name's
// all-lower-case twin is found by a direct lookup, so a directory of lower-case names
// costs almost nothing. Each index is a sorted table of (hash of the lower-case form,
// offset of the name) over one block of the names, a few bytes over the names' own
// length per entry.
//
// When an index may be trusted: it is read at a known moment, and a later change of the
// directory must show as a new stamp. Kernels from 6.13 on give ext4, xfs, btrfs and
// tmpfs "multigrain" time stamps: once a stamp has been read, the next change always
// gets a different one. Elsewhere a stamp comes from a clock that ticks every few
// milliseconds, and a change made in the same tick as the stamp's could keep it; an
// index is then trusted only when the stamp is older than the moment it was read, and
// read again otherwise.
#include "platform/caseindex.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>

#include "platform/filesystem.h"

namespace platform::detail {

namespace {

constexpr size_t DefaultLimit = size_t(8) << 20;
constexpr int64_t Second = 1000000000;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool HasUpper(const char* name) {
  for (; *name; ++name)
    if (*name >= 'A' && *name <= 'Z') return true;
  return false;
}

bool HasLetter(const std::string& name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::string Folded(std::string name) {
  for (char& c : name) c = Lower(c);
  return name;
}

// FNV-1a over the lower-case form.
uint64_t FoldHash(const char* name) {
  uint64_t hash = 14695981039346656037ull;
  for (; *name; ++name) hash = (hash ^ static_cast<unsigned char>(Lower(*name))) * 1099511628211ull;
  return hash;
}

bool EqualNoCase(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] && i < b.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return !a[i] && i == b.size();
}

using Stamp = std::array<long long, 4>;  // modification and status-change times

Stamp StampOf(const struct stat& st) {
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

int64_t Nanoseconds(long long seconds, long long nanoseconds) {
  return static_cast<int64_t>(seconds) * Second + nanoseconds;
}

int64_t CoarseNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return Nanoseconds(now.tv_sec, now.tv_nsec);
}

bool KernelHasMultigrainStamps() {
  static const bool has = [] {
    utsname name{};
    int major = 0, minor = 0;
    return ::uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
           (major > 6 || (major == 6 && minor >= 13));
  }();
  return has;
}

// Whether a directory whose stamp is `stamp`, read at the coarse time `readAt` (taken
// just before the stamp), shows every later change by a new stamp.
bool Settled(int dir, const Stamp& stamp, int64_t readAt) {
  struct statfs fs {};
  if (::fstatfs(dir, &fs) != 0) return false;
  constexpr long Ext4 = 0xEF53, Xfs = 0x58465342, Btrfs = 0x9123683E, Tmpfs = 0x01021994,
                 F2fs = static_cast<long>(0xF2F52010);
  const long type = static_cast<long>(fs.f_type);
  const bool fine = type == Ext4 || type == Xfs || type == Btrfs || type == Tmpfs || type == F2fs;
  if (fine && type != F2fs && KernelHasMultigrainStamps()) return true;
  // Stamps rounded to whole seconds or coarser (FAT keeps two) need a wide margin.
  const int64_t margin = fine ? 0 : 2 * Second;
  const int64_t latest = std::max(Nanoseconds(stamp[0], stamp[1]), Nanoseconds(stamp[2], stamp[3]));
  return latest + margin < readAt;
}

struct Index {
  Stamp stamp{};
  bool settled = false;
  std::vector<std::pair<uint64_t, uint32_t>> entries;  // (FoldHash, offset in names), sorted
  std::string names;                                   // each name followed by a NUL
  size_t unused = 0;                                   // bytes of names left by removals
  uint64_t lastUse = 0;

  size_t Bytes() const {
    return sizeof(Index) + 64 + entries.capacity() * sizeof(entries[0]) + names.capacity();
  }

  void Add(const std::string& name) {
    if (!HasUpper(name.c_str()) || names.size() + name.size() + 1 > UINT32_MAX) return;
    const std::pair<uint64_t, uint32_t> entry{FoldHash(name.c_str()),
                                              static_cast<uint32_t>(names.size())};
    names += name;
    names += '\0';
    entries.insert(std::upper_bound(entries.begin(), entries.end(), entry), entry);
  }

  void Remove(const std::string& name) {
    if (!HasUpper(name.c_str())) return;
    const uint64_t hash = FoldHash(name.c_str());
    auto it = std::lower_bound(entries.begin(), entries.end(), std::make_pair(hash, uint32_t(0)));
    for (; it != entries.end() && it->first == hash; ++it) {
      if (name != names.c_str() + it->second) continue;
      unused += name.size() + 1;
      entries.erase(it);
      return;
    }
  }

  void Candidates(const std::string& name, std::vector<std::string>& out) const {
    const uint64_t hash = FoldHash(name.c_str());
    for (auto it =
             std::lower_bound(entries.begin(), entries.end(), std::make_pair(hash, uint32_t(0)));
         it != entries.end() && it->first == hash; ++it)
      if (EqualNoCase(names.c_str() + it->second, name))
        out.emplace_back(names.c_str() + it->second);
  }
};

using Key = std::pair<unsigned long long, unsigned long long>;  // device, inode

struct Store {
  std::mutex mutex;
  std::map<Key, Index> indexes;
  size_t bytes = 0;
  size_t limit = DefaultLimit;
  uint64_t uses = 0;

  // Makes room for `need` more bytes, dropping the indexes used longest ago.
  void MakeRoom(size_t need) {
    while (!indexes.empty() && bytes + need > limit) {
      auto oldest = std::min_element(
          indexes.begin(), indexes.end(),
          [](const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
      Drop(oldest);
    }
  }
  void Drop(std::map<Key, Index>::iterator it) {
    bytes -= it->second.Bytes();
    indexes.erase(it);
  }
};

Store& TheStore() {
  static Store store;
  return store;
}

// Reads the names of the directory into `index`; false when it cannot be read.
bool Read(int dir, Index& index) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    ::close(fd);
    return false;
  }
  while (const dirent* entry = ::readdir(stream)) {
    if (!HasUpper(entry->d_name)) continue;
    if (index.names.size() + sizeof entry->d_name > UINT32_MAX) break;
    index.entries.emplace_back(FoldHash(entry->d_name), static_cast<uint32_t>(index.names.size()));
    index.names += entry->d_name;
    index.names += '\0';
  }
  ::closedir(stream);
  std::sort(index.entries.begin(), index.entries.end());
  index.entries.shrink_to_fit();
  index.names.shrink_to_fit();
  return true;
}

}  // namespace

std::vector<std::string> CaseTwins(int dir, const std::string& name) {
  std::vector<std::string> twins;
  if (name.empty() || name.find('\0') != std::string::npos) return twins;
  const std::string folded = Folded(name);
  struct stat st;
  if (::fstatat(dir, folded.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) twins.push_back(folded);
  // A name without letters has no other spelling.
  if (!HasLetter(name)) return twins;

  const int64_t readAt = CoarseNow();
  struct stat dirStat;
  if (::fstat(dir, &dirStat) != 0 || !S_ISDIR(dirStat.st_mode)) return twins;
  const Key key{dirStat.st_dev, dirStat.st_ino};
  const Stamp stamp = StampOf(dirStat);
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  auto it = store.indexes.find(key);
  if (it != store.indexes.end() && (it->second.stamp != stamp || !it->second.settled)) {
    store.Drop(it);
    it = store.indexes.end();
  }
  if (it != store.indexes.end()) {
    it->second.lastUse = ++store.uses;
    it->second.Candidates(name, twins);
  } else {
    Index fresh;
    if (!Read(dir, fresh)) return twins;
    fresh.stamp = stamp;
    fresh.settled = Settled(dir, stamp, readAt);
    fresh.lastUse = ++store.uses;
    fresh.Candidates(name, twins);
    // Kept when it fits; an index that could not be trusted is not worth keeping.
    if (fresh.settled && fresh.Bytes() <= store.limit) {
      store.MakeRoom(fresh.Bytes());
      store.bytes += fresh.Bytes();
      store.indexes.emplace(key, std::move(fresh));
    }
  }
  std::sort(twins.begin(), twins.end());
  return twins;
}

DirectoryChange::DirectoryChange(int dir) : dir_(dir) {
  struct stat st;
  if (::fstat(dir, &st) != 0) return;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  const Stamp stamp = StampOf(st);
  std::copy(stamp.begin(), stamp.end(), stamp_);
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  auto it = store.indexes.find({device_, inode_});
  current_ = it != store.indexes.end() && it->second.settled && it->second.stamp == stamp;
}

void DirectoryChange::Done(const std::string& added, const std::string& removed) {
  if (!current_) return;
  current_ = false;
  const int64_t readAt = CoarseNow();
  struct stat st;
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  auto it = store.indexes.find({device_, inode_});
  if (it == store.indexes.end()) return;
  Index& index = it->second;
  const Stamp before{stamp_[0], stamp_[1], stamp_[2], stamp_[3]};
  if (::fstat(dir_, &st) != 0 || index.stamp != before) {
    store.Drop(it);
    return;
  }
  store.bytes -= index.Bytes();
  if (!removed.empty()) index.Remove(removed);
  if (!added.empty()) index.Add(added);
  index.stamp = StampOf(st);
  index.settled = Settled(dir_, index.stamp, readAt);
  store.bytes += index.Bytes();
  // An index that can no longer be trusted, or that is mostly left-overs, is read again
  // when next needed.
  if (!index.settled || index.unused > index.names.size() / 2 || store.bytes > store.limit)
    store.Drop(it);
}

bool DirectoryChange::SameDirectory(const DirectoryChange& other) const {
  return device_ == other.device_ && inode_ == other.inode_;
}

}  // namespace platform::detail

namespace platform {

size_t CaseIndexBytes() {
  detail::Store& store = detail::TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  return store.bytes;
}

void SetCaseIndexLimit(size_t bytes) {
  detail::Store& store = detail::TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.limit = bytes ? bytes : detail::DefaultLimit;
  store.MakeRoom(0);
}

}  // namespace platform
