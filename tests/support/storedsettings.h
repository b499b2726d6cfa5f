// Settings written into a registry file before a server or program starts with it.
#pragma once

#include <cstdint>
#include <string>

namespace testing {

// The defaults and the default account, as a first start writes them.
void WriteDefaultSettingsTo(const std::string& registryFile);
void SetStoredSetting(const std::string& registryFile, const std::string& name,
                      const std::string& text);
void SetStoredSetting(const std::string& registryFile, const std::string& name, int32_t value);

}  // namespace testing
