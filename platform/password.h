// Password hashing for the User record: "$p$" + base64(9-byte salt) + "$" +
// base64(PBKDF2-HMAC-SHA256, 20000 iterations, 24 bytes), 48 characters, standard
// base64 alphabet without padding.
#pragma once

#include <string>

namespace platform {

std::string HashPassword(const std::string& password);
// True when `stored` is a hash of `password`, or, for an older record that holds a
// clear text, when it equals `password` byte for byte. Hashes compare in constant time.
bool VerifyPassword(const std::string& password, const std::string& stored);
bool IsPasswordHash(const std::string& stored);

}  // namespace platform
