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

// Stores an account on drive C: the password hashed, the rest as given.
void StoreAccount(const std::string& registryFile, const std::string& name,
                  const std::string& password, uint32_t flags, const std::string& homeDir = "\\",
                  const std::string& logFile = "");

}  // namespace testing
