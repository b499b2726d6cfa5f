// The 624-byte record reader: any bytes of any size. A record is read from exactly 624
// bytes, each text up to its zero and never beyond its field; written back, it reads the
// same, its texts cut to their capacity, and a second write gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/userrecord.h"
#include "drivefixture.h"

using fuzzing::Check;

namespace {

// The text of a field is the stored bytes up to the first zero, at most the field's width.
template <size_t N>
bool TextRead(const char (&field)[N], const uint8_t* stored) {
  const void* zero = std::memchr(stored, 0, N);
  const size_t length = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - stored) : N;
  return FieldText(field) == std::string(reinterpret_cast<const char*>(stored), length);
}

bool TextsRead(const TUser& user, const uint8_t* data) {
  return TextRead(user.UserId, data + offsetof(TUser, UserId)) &&
         TextRead(user.Password, data + offsetof(TUser, Password)) &&
         TextRead(user.HomeDir, data + offsetof(TUser, HomeDir)) &&
         TextRead(user.LogFile, data + offsetof(TUser, LogFile));
}

// What writing keeps of a text: it is cut to leave room for its terminator.
template <size_t N>
bool TextKept(const char (&before)[N], const char (&after)[N]) {
  return FieldText(after) == FieldText(before).substr(0, N - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TUser user = EmptyUserRecord();
  user.Flags = 0xDEADBEEF;
  const bool read = DecodeUserRecord(data, size, user);
  Check(read == (size == static_cast<size_t>(UserRecordSize)), "only 624 bytes are a record");
  if (!read) {
    Check(user.Flags == 0xDEADBEEF, "a refused value leaves the record untouched");
    return 0;
  }
  Check(TextsRead(user, data), "every text is read up to its zero, within its field");
  uint32_t flags = 0;
  for (int i = 0; i < 4; ++i) flags |= static_cast<uint32_t>(data[616 + i]) << (8 * i);
  Check(user.Flags == flags, "the flags are read little-endian");
  Check(static_cast<uint8_t>(user.HomeDrive) == data[620], "the drive letter is read");

  const std::vector<uint8_t> written = EncodeUserRecord(user);
  Check(written.size() == static_cast<size_t>(UserRecordSize), "a record is written as 624 bytes");
  TUser again = EmptyUserRecord();
  Check(DecodeUserRecord(written.data(), written.size(), again), "a written record reads back");
  Check(TextKept(user.UserId, again.UserId) && TextKept(user.Password, again.Password) &&
            TextKept(user.HomeDir, again.HomeDir) && TextKept(user.LogFile, again.LogFile) &&
            again.Flags == user.Flags && again.HomeDrive == user.HomeDrive,
        "a written record reads back the same, its texts within their capacity");
  Check(EncodeUserRecord(again) == written, "writing is stable");
  return 0;
}
