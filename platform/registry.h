// The registry: keys of named, typed values in one SQLite file, standing in for the
// current user's hive. Key paths and value names compare without regard to case (every
// letter of a value name; the ASCII letters of a key path); every write is one
// transaction; every failure throws RegistryError.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

enum RegistryType : int {
  REG_SZ = 1,         // text
  REG_EXPAND_SZ = 2,  // expandable text
  REG_BINARY = 3,     // bytes
  REG_DWORD = 4,      // signed 32-bit integer, 4 bytes little-endian
};

class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether two value names name the same value: equal but for the case of their letters.
// Names are bytes; a name in UTF-8 has every letter compared without case (Unicode case
// folding, "J\xc3\x96RG" is "j\xc3\xb6rg"), a name in any other encoding its ASCII letters.
bool SameValueName(const std::string& a, const std::string& b);

class Registry {
 public:
  // Opens the registry file, creating it (and its folder) when missing: the file is
  // readable by its owner only, in a folder only its owner can enter. A file that is
  // not a registry (not SQLite, another schema, read-only, locked) throws and is left
  // as it is.
  explicit Registry(const std::string& file);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The default file: $XDG_CONFIG_HOME/kelvadon/registry.sqlite (~/.config/...).
  static std::string DefaultFile();

  const std::string& FileName() const;

  // Makes `path` the current key ("\Software\..." or relative to the current key).
  // With create, a missing key and its parents are made. False when the key is
  // missing and not created; the current key then stays as it was.
  bool OpenKey(const std::string& path, bool create);
  const std::string& CurrentPath() const;  // without a leading backslash
  bool KeyExists(const std::string& path);

  // Reads: text is "" when missing, throws when not a string type; integer and
  // boolean throw when missing or not REG_DWORD; binary copies at most `size` bytes and
  // returns the count (0 when missing), throwing when not REG_BINARY or larger.
  std::string ReadString(const std::string& name);
  int32_t ReadInteger(const std::string& name);
  bool ReadBool(const std::string& name);
  int ReadBinaryData(const std::string& name, void* buffer, int size);
  // One read of a binary value of exactly `size` bytes: false, and nothing copied, when
  // it is missing, not REG_BINARY or of another size.
  bool ReadBinaryOfSize(const std::string& name, void* buffer, int size);

  void WriteString(const std::string& name, const std::string& value);
  void WriteInteger(const std::string& name, int32_t value);
  void WriteBool(const std::string& name, bool value);
  void WriteBinaryData(const std::string& name, const void* data, int size);

  bool DeleteValue(const std::string& name);
  bool ValueExists(const std::string& name);
  std::vector<std::string> GetValueNames();
  // Type and stored size of a value; throws when it is missing.
  RegistryType GetDataType(const std::string& name);
  int GetDataSize(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
