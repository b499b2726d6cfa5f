#include "config/settings.h"

#include <string>
#include <utility>

#include "config/userrecord.h"
#include "core/state.h"
#include "platform/registry.h"

namespace {

// The first reading, the reading after the defaults were written, and one more in case a
// value changed under us in between. A registry that still cannot be read after that is
// reported instead of being rewritten for ever.
constexpr int MaxLoadAttempts = 3;

platform::Registry& TheRegistry() {
  if (!Server.Registry) throw platform::RegistryError("the settings store has no registry open");
  return *Server.Registry;
}

}  // namespace

void LoadSettings() {
  platform::Registry& registry = TheRegistry();
  for (int attempt = 1;; ++attempt) {
    try {
      // The open is not tested: without the key, the first number read below fails.
      registry.OpenKey(SettingsKey, false);
      std::string welcome = registry.ReadString(WelcomeMessageValue);
      std::string goodbye = registry.ReadString(GoodbyeMessageValue);
      const bool enableSecurity = registry.ReadBool(EnableSecurityValue);
      const int32_t maxUsers = registry.ReadInteger(MaximumUsersValue);
      const int32_t idleTimeout = registry.ReadInteger(IdleTimeoutValue);
      const int32_t logOptions = registry.ReadInteger(LogOptionsValue);
      std::string logFile = registry.ReadString(LogFileValue);
      const bool logAppend = registry.ReadBool(LogAppendValue);

      Server.WelcomeMessage = std::move(welcome);
      Server.GoodbyeMessage = std::move(goodbye);
      Server.EnableSecurity = enableSecurity;
      Server.MaxUsers = maxUsers;
      Server.IdleTimeout = idleTimeout;
      Server.LogOptions = logOptions;
      Server.LogFileName = std::move(logFile);
      Server.LogAppend = logAppend;
      return;
    } catch (const platform::RegistryError& error) {
      if (attempt >= MaxLoadAttempts)
        throw platform::RegistryError(std::string("the settings cannot be read even after "
                                                  "writing the defaults: ") +
                                      error.what());
    }
    // Outside the handler: a registry that refuses the defaults throws out of here.
    WriteDefaultSettings();
  }
}

void WriteDefaultSettings() {
  platform::Registry& registry = TheRegistry();
  registry.OpenKey(SettingsKey, true);
  registry.WriteString(WelcomeMessageValue, DefaultWelcomeMessage);
  registry.WriteString(GoodbyeMessageValue, DefaultGoodbyeMessage);
  registry.WriteBool(EnableSecurityValue, true);
  registry.WriteInteger(MaximumUsersValue, 2);
  registry.WriteInteger(IdleTimeoutValue, 5);
  registry.WriteInteger(LogOptionsValue, 511);
  registry.WriteString(LogFileValue, "");
  registry.WriteBool(LogAppendValue, false);
  WriteDefaultAccount(registry);
}
