/*
 * Turns an account record into its stored bytes and back, and keeps those records as binary values
 * under the users key. New and default accounts are built from one zeroed template, and their
 * writes, like updates, end in WriteUser, which encodes the record. Reads go through LookUpUser,
 * which checks the size before decoding. The registry object remembers its open key between calls,
 * so each operation opens the users key first.
 */
#include "config/userrecord.h"

#include <cstring>

#include "config/settings.h"
#include "platform/password.h"
#include "platform/registry.h"

namespace {

// Copies a field's text into the stored bytes, cut to leave its terminator; the rest of
// the field stays zero.
template <size_t N>
void PutText(std::vector<uint8_t>& bytes, size_t offset, const char (&field)[N]) {
  const std::string text = FieldText(field);
  // A 51-byte field takes at most 50 characters, so its last byte stays zero from the caller's
  // zero-filled buffer.
  const size_t length = text.size() < N - 1 ? text.size() : N - 1;
  std::memcpy(bytes.data() + offset, text.data(), length);
}

// Stored bytes need not hold a terminator. A field without one is copied at full width and left
// unterminated, so its text has to be read with FieldText, not as a C string.
template <size_t N>
void GetText(const uint8_t* bytes, size_t offset, char (&field)[N]) {
  size_t length = 0;
  while (length < N && bytes[offset + length] != 0) ++length;
  for (size_t i = 0; i < N; ++i) field[i] = i < length ? static_cast<char>(bytes[offset + i]) : 0;
}

TUser Template(const std::string& name, const std::string& password, uint32_t flags) {
  TUser user = EmptyUserRecord();
  SetFieldText(user.UserId, name);
  SetUserPassword(user, password);
  SetFieldText(user.HomeDir, "\\");
  user.HomeDrive = 'C';
  user.Flags = flags;
  return user;
}

void WriteUser(platform::Registry& registry, const std::string& name, const TUser& user) {
  registry.OpenKey(UsersKey, true);
  const std::vector<uint8_t> bytes = EncodeUserRecord(user);
  registry.WriteBinaryData(name, bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

TUser EmptyUserRecord() {
  TUser user;
  // Covers the reserved bytes as well, and gives DecodeUserRecord a zero Flags to OR its bytes
  // into.
  std::memset(&user, 0, sizeof user);
  return user;
}

TUser NewAccountRecord(const std::string& name) { return Template(name, name, NewAccountFlags); }

TUser DefaultAccountRecord() {
  return Template(DefaultAccountName, DefaultAnonymousPassword, DefaultAccountFlags);
}

void SetUserPassword(TUser& user, const std::string& password) {
  SetFieldText(user.Password, platform::HashPassword(password));
}

std::vector<uint8_t> EncodeUserRecord(const TUser& user) {
  std::vector<uint8_t> bytes(UserRecordSize, 0);
  PutText(bytes, offsetof(TUser, UserId), user.UserId);
  PutText(bytes, offsetof(TUser, Password), user.Password);
  PutText(bytes, offsetof(TUser, HomeDir), user.HomeDir);
  PutText(bytes, offsetof(TUser, LogFile), user.LogFile);
  // Shifting fixes the byte order whatever the host's: 2040, which is 0x7F8, is stored as F8 07 00
  // 00.
  for (int i = 0; i < 4; ++i)
    bytes[offsetof(TUser, Flags) + i] = static_cast<uint8_t>(user.Flags >> (8 * i));
  bytes[offsetof(TUser, HomeDrive)] = static_cast<uint8_t>(user.HomeDrive);
  return bytes;
}

bool DecodeUserRecord(const uint8_t* bytes, size_t size, TUser& user) {
  if (bytes == nullptr || size != static_cast<size_t>(UserRecordSize)) return false;
  // Decoding into a local leaves the caller's record untouched until the size check has passed.
  TUser decoded = EmptyUserRecord();
  GetText(bytes, offsetof(TUser, UserId), decoded.UserId);
  GetText(bytes, offsetof(TUser, Password), decoded.Password);
  GetText(bytes, offsetof(TUser, HomeDir), decoded.HomeDir);
  GetText(bytes, offsetof(TUser, LogFile), decoded.LogFile);
  for (int i = 0; i < 4; ++i)
    decoded.Flags |= static_cast<uint32_t>(bytes[offsetof(TUser, Flags) + i]) << (8 * i);
  decoded.HomeDrive = static_cast<char>(bytes[offsetof(TUser, HomeDrive)]);
  user = decoded;
  return true;
}

bool LookUpUser(platform::Registry& registry, const std::string& name, TUser& user) {
  registry.OpenKey(UsersKey, true);
  // Anything but a 624-byte binary value is not an account.
  uint8_t bytes[UserRecordSize];
  if (!registry.ReadBinaryOfSize(name, bytes, UserRecordSize)) return false;
  return DecodeUserRecord(bytes, UserRecordSize, user);
}

std::vector<std::string> ListUsers(platform::Registry& registry) {
  registry.OpenKey(UsersKey, true);
  return registry.GetValueNames();
}

// Overwrites a record already stored under this name, so a caller that wants to keep one must
// check first.
void CreateUser(platform::Registry& registry, const std::string& name) {
  WriteUser(registry, name, NewAccountRecord(name));
}

void UpdateUser(platform::Registry& registry, const std::string& name, const TUser& user) {
  WriteUser(registry, name, user);
}

void DeleteUser(platform::Registry& registry, const std::string& name) {
  registry.OpenKey(UsersKey, true);
  registry.DeleteValue(name);
}

void WriteDefaultAccount(platform::Registry& registry) {
  WriteUser(registry, DefaultAccountName, DefaultAccountRecord());
}
