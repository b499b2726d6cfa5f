// The User record: one account, 624 bytes, stored as a REG_BINARY value under the
// users key, named by the user name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
class Registry;
}

// Flags of a User record.
constexpr uint32_t AllowAnyPass = 1;
constexpr uint32_t DisableUser = 2;
constexpr uint32_t HomeRoot = 4;
constexpr uint32_t ShowReadOnly = 8;
constexpr uint32_t ShowHidden = 16;
constexpr uint32_t ShowSystem = 32;
constexpr uint32_t ShowDirectories = 64;
constexpr uint32_t AllowUpload = 128;
constexpr uint32_t AllowDownload = 256;
constexpr uint32_t AllowFileMaint = 512;
constexpr uint32_t AllowDirMaint = 1024;
constexpr uint32_t AppendLog = 2048;
constexpr uint32_t ManualAuth = 4096;

constexpr uint32_t NewAccountFlags = 2040;  // the four Show bits and the four Allow bits
// The default account "anonymous" may list and download, inside drive C's root, and
// nothing more: any password, the four Show bits, AllowDownload and HomeRoot.
constexpr uint32_t DefaultAccountFlags = AllowAnyPass | HomeRoot | ShowReadOnly | ShowHidden |
                                         ShowSystem | ShowDirectories | AllowDownload;  // 381

// The layout as stored, little-endian. Texts are zero-terminated inside their fields,
// and every byte after a terminator is zero.
struct TUser {
  char UserId[51];       // offset 0: the account's name
  char Password[51];     // offset 51: the salted password hash (or an older clear text)
  char HomeDir[256];     // offset 102: home directory on the home drive, "\" = root
  char LogFile[256];     // offset 358: per-user log file, empty = none
  uint8_t Reserved1[2];  // offset 614
  uint32_t Flags;        // offset 616: the flags above
  char HomeDrive;        // offset 620: drive letter
  uint8_t Reserved2[3];  // offset 621
};
static_assert(sizeof(TUser) == 624);
static_assert(offsetof(TUser, Password) == 51);
static_assert(offsetof(TUser, HomeDir) == 102);
static_assert(offsetof(TUser, LogFile) == 358);
static_assert(offsetof(TUser, Flags) == 616);
static_assert(offsetof(TUser, HomeDrive) == 620);

constexpr int UserRecordSize = 624;

// The text of a field: its bytes up to the first zero, never more than its width.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  size_t length = 0;
  while (length < N && field[length] != 0) ++length;
  return std::string(field, length);
}
// Stores a text in a field, cut to leave room for its terminator, zeros after it.
template <size_t N>
void SetFieldText(char (&field)[N], const std::string& text) {
  const size_t length = text.size() < N - 1 ? text.size() : N - 1;
  for (size_t i = 0; i < N; ++i) field[i] = i < length ? text[i] : 0;
}

// The default account's name and its password. The password is never compared, since
// the account allows any password; it is stored hashed like every other.
constexpr char DefaultAccountName[] = "anonymous";
constexpr char DefaultAnonymousPassword[] = "anonymous";

TUser EmptyUserRecord();
TUser NewAccountRecord(const std::string& name);  // password = the name, hashed
TUser DefaultAccountRecord();                     // "anonymous"

// The account's password, given by the operator, stored hashed.
void SetUserPassword(TUser& user, const std::string& password);

// The 624 stored bytes: texts cut to leave their terminator, zeros after every
// terminator and in the reserved bytes, Flags little-endian.
std::vector<uint8_t> EncodeUserRecord(const TUser& user);
// The record of 624 stored bytes; false (and `user` untouched) when the size is not 624.
bool DecodeUserRecord(const uint8_t* bytes, size_t size, TUser& user);

// Each operation opens the users key immediately before use (creating it when missing).
// LookUpUser is false when no value of that name exists, or when the value is not a
// 624-byte REG_BINARY value (that is no account). Registry failures throw.
bool LookUpUser(platform::Registry& registry, const std::string& name, TUser& user);
std::vector<std::string> ListUsers(platform::Registry& registry);
void CreateUser(platform::Registry& registry, const std::string& name);
void UpdateUser(platform::Registry& registry, const std::string& name, const TUser& user);
void DeleteUser(platform::Registry& registry, const std::string& name);
void WriteDefaultAccount(platform::Registry& registry);
