// Password hashing for the User record: "$p$" + base64(9-byte salt) + "$" +
// base64(PBKDF2-HMAC-SHA256, 20000 iterations, 24 bytes), 48 characters, standard
// base64 alphabet without padding.
#pragma once

#include <functional>
#include <string>

namespace platform {

std::string HashPassword(const std::string& password);
// True when `stored` is a hash of `password`, or, for an older record that holds a
// clear text, when it equals `password` byte for byte. Hashes compare in constant time.
bool VerifyPassword(const std::string& password, const std::string& stored);
bool IsPasswordHash(const std::string& stored);
// A password that nobody knows: 18 random bytes in base64, for an account that is made
// without one.
std::string UnknowablePassword();
// VerifyPassword on a worker thread, so that the hashing never holds the caller's event
// loop; `done` then runs with the result on the application's main thread, from its
// event loop. A check that cannot be made (the hashing failed) is a mismatch.
void VerifyPasswordInBackground(const std::string& password, const std::string& stored,
                                std::function<void(bool accepted)> done);

}  // namespace platform
