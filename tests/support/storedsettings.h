// Settings and accounts written into a registry file before a server or program starts
// with it.
#pragma once

#include <cstdint>
#include <string>

namespace testing {

// The defaults and the default account, as a first start writes them.
void WriteDefaultSettingsTo(const std::string& registryFile);
void SetStoredSetting(const std::string& registryFile, const std::string& name,
                      const std::string& text);
void SetStoredSetting(const std::string& registryFile, const std::string& name, int32_t value);

// The host name that a test certificate is made for.
inline constexpr const char* TestCertificateHost = "kelvadon.test";
// A self-signed certificate for TestCertificateHost and its key, written to the two files;
// false, with `error`, when they could not be made. `fingerprint`, when given, gets the
// certificate's SHA-256 fingerprint.
bool MakeTestCertificate(const std::string& certificateFile, const std::string& keyFile,
                         std::string& error, std::string* fingerprint = nullptr);
// Names a certificate and its key in the settings: the server then serves FTP over TLS.
void StoreCertificate(const std::string& registryFile, const std::string& certificateFile,
                      const std::string& keyFile);

// Stores an account on drive C: the password hashed, the rest as given.
void StoreAccount(const std::string& registryFile, const std::string& name,
                  const std::string& password, uint32_t flags, const std::string& homeDir = "\\",
                  const std::string& logFile = "");

}  // namespace testing
