#include "platform/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <array>
#include <cstdint>
#include <stdexcept>

namespace platform {

namespace {

constexpr char Prefix[] = "$p$";
constexpr size_t PrefixLength = 3;
constexpr size_t SaltBytes = 9;
constexpr size_t KeyBytes = 24;
constexpr int Iterations = 20000;
constexpr size_t SaltChars = SaltBytes / 3 * 4;  // 12: whole groups, so no padding
constexpr size_t KeyChars = KeyBytes / 3 * 4;    // 32
constexpr size_t HashLength = PrefixLength + SaltChars + 1 + KeyChars;
static_assert(HashLength == 48);

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 of whole three-byte groups.
std::string Encode(const uint8_t* bytes, size_t size) {
  std::string text;
  for (size_t i = 0; i + 2 < size; i += 3) {
    const uint32_t group = static_cast<uint32_t>(bytes[i]) << 16 |
                           static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text += Alphabet[(group >> shift) & 63];
  }
  return text;
}

// Decodes base64 of whole groups; false on a character outside the alphabet.
bool Decode(const char* text, size_t length, uint8_t* bytes) {
  for (size_t i = 0; i + 3 < length; i += 4) {
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const int value = Sextet(text[i + j]);
      if (value < 0) return false;
      group = group << 6 | static_cast<uint32_t>(value);
    }
    bytes[i / 4 * 3] = static_cast<uint8_t>(group >> 16);
    bytes[i / 4 * 3 + 1] = static_cast<uint8_t>(group >> 8);
    bytes[i / 4 * 3 + 2] = static_cast<uint8_t>(group);
  }
  return true;
}

std::array<uint8_t, KeyBytes> Derive(const std::string& password, const uint8_t* salt) {
  std::array<uint8_t, KeyBytes> key{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                        static_cast<int>(SaltBytes), Iterations, EVP_sha256(),
                        static_cast<int>(KeyBytes), key.data()) != 1)
    throw std::runtime_error("password hashing failed (PBKDF2)");
  return key;
}

}  // namespace

std::string UnknowablePassword() {
  uint8_t bytes[18];
  if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1)
    throw std::runtime_error("no random bytes for a password");
  return Encode(bytes, sizeof bytes);
}

std::string HashPassword(const std::string& password) {
  uint8_t salt[SaltBytes];
  if (RAND_bytes(salt, static_cast<int>(SaltBytes)) != 1)
    throw std::runtime_error("password hashing failed: no random bytes for the salt");
  const auto key = Derive(password, salt);
  return Prefix + Encode(salt, SaltBytes) + "$" + Encode(key.data(), key.size());
}

bool IsPasswordHash(const std::string& stored) {
  if (stored.size() != HashLength || stored.compare(0, PrefixLength, Prefix) != 0 ||
      stored[PrefixLength + SaltChars] != '$')
    return false;
  for (size_t i = PrefixLength; i < HashLength; ++i)
    if (i != PrefixLength + SaltChars && Sextet(stored[i]) < 0) return false;
  return true;
}

bool VerifyPassword(const std::string& password, const std::string& stored) {
  if (!IsPasswordHash(stored)) return password == stored;
  uint8_t salt[SaltBytes];
  uint8_t expected[KeyBytes];
  if (!Decode(stored.data() + PrefixLength, SaltChars, salt) ||
      !Decode(stored.data() + PrefixLength + SaltChars + 1, KeyChars, expected))
    return false;
  const auto key = Derive(password, salt);
  return CRYPTO_memcmp(key.data(), expected, KeyBytes) == 0;
}

namespace {

// The password checks of the whole program share a few threads of their own: a flood of
// guesses queues there and never takes more of the machine than these.
constexpr int PasswordCheckThreads = 2;

QThreadPool* PasswordChecks() {
  static QPointer<QThreadPool> pool;
  if (!pool) {
    // A child of the application: it goes, waiting for its checks, before the
    // application's event loop does.
    pool = new QThreadPool(QCoreApplication::instance());
    pool->setMaxThreadCount(PasswordCheckThreads);
  }
  return pool;
}

}  // namespace

void VerifyPasswordInBackground(const std::string& password, const std::string& stored,
                                std::function<void(bool accepted)> done) {
  QThreadPool* pool = PasswordChecks();
  pool->start([pool, password, stored, done = std::move(done)] {
    bool accepted = false;
    try {
      accepted = VerifyPassword(password, stored);
    } catch (const std::exception&) {
      accepted = false;
    }
    // The library's state for this thread goes now: the pool may end the thread later
    // without the library learning of it.
    OPENSSL_thread_stop();
    // The pool lives on the application's thread, and waits for this task before it
    // goes: the result is handed to that thread's event loop.
    QMetaObject::invokeMethod(
        pool, [done, accepted] { done(accepted); }, Qt::QueuedConnection);
  });
}

}  // namespace platform
