/*
 * Moves the server's settings between the registry and the global Server state. LoadSettings
 * repeats ReadSettings until one reading succeeds and writes the defaults between attempts.
 * ReadSettings takes eight mandatory values first, whose failure throws, then the optional ones
 * through helpers that turn a registry error into a default. Value names are looked up under the
 * key that is open, so OpenKey has to come before the load helpers. ParsePortRange and
 * IsDottedAddress are plain text checks that touch neither the registry nor the state.
 */
#include "config/settings.h"

#include <algorithm>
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
  // LoadSettings catches this error once, then WriteDefaultSettings raises it again outside the
  // handler, so a null registry reaches the caller on the first attempt.
  if (!Server.Registry) throw platform::RegistryError("the settings store has no registry open");
  return *Server.Registry;
}

// The values beyond the eight: a missing or unreadable one keeps its default.
bool OptionalBool(platform::Registry& registry, const char* name, bool fallback) {
  try {
    return registry.ValueExists(name) ? registry.ReadBool(name) : fallback;
  } catch (const platform::RegistryError&) {
    return fallback;
  }
}

std::string OptionalText(platform::Registry& registry, const char* name) {
  try {
    return registry.ReadString(name);
  } catch (const platform::RegistryError&) {
    return {};
  }
}

// Texts are taken as stored, without a check of their form. The caller must have opened
// SettingsKey.
void LoadProtocolSettings(platform::Registry& registry) {
  Server.ProtocolExtensions = OptionalBool(registry, ProtocolExtensionsValue, false);
  Server.PassivePorts = OptionalText(registry, PassivePortsValue);
  Server.PassiveAddress = OptionalText(registry, PassiveAddressValue);
  Server.ListenIPv6 = OptionalBool(registry, ListenIPv6Value, false);
}

// On false, port may still have been written: "70000" passes the digit test, is stored in port and
// then fails the range test.
bool ToPort(const std::string& text, int& port) {
  const size_t start = text.find_first_not_of(' ');
  const size_t end = text.find_last_not_of(' ');
  // Empty or all-blank text leaves start at npos, and substr would throw on that position.
  if (start == std::string::npos) return false;
  const std::string digits = text.substr(start, end - start + 1);
  // Five digits at most keep stoi far from overflow: the largest number that reaches it is 99999.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::stoi(digits);
  return port >= 1 && port <= 65535;
}

int32_t OptionalInteger(platform::Registry& registry, const char* name, int32_t fallback) {
  try {
    return registry.ValueExists(name) ? registry.ReadInteger(name) : fallback;
  } catch (const platform::RegistryError&) {
    return fallback;
  }
}

void LoadTlsSettings(platform::Registry& registry) {
  Server.TlsCertificate = OptionalText(registry, TlsCertificateValue);
  Server.TlsKey = OptionalText(registry, TlsKeyValue);
  const int32_t require = OptionalInteger(registry, RequireTlsValue, TlsAllowed);
  // A missing or unreadable value arrives as TlsAllowed through the fallback, but a readable
  // unknown number, such as 3 or -1, becomes TlsRequiredForAll.
  Server.RequireTls =
      require == TlsAllowed || require == TlsRequiredButAnyPass ? require : TlsRequiredForAll;
  Server.TlsSessionReuse = OptionalBool(registry, TlsSessionReuseValue, true);
}

}  // namespace

void LoadLimitSettings(platform::Registry& registry) {
  auto limit = [&registry](const char* name) {
    // A stored -5 becomes 0, which means no limit.
    return std::max<int32_t>(0, OptionalInteger(registry, name, 0));
  };
  Server.MaxPerAddress = limit(MaximumPerAddressValue);
  Server.MaxDownloadRate = limit(MaximumDownloadRateValue);
  Server.MaxUploadRate = limit(MaximumUploadRateValue);
  Server.TransferLogName = OptionalText(registry, TransferLogValue);
  Server.BannedAddresses = OptionalText(registry, BannedAddressesValue);
  Server.BanAfterFailures = std::clamp<int32_t>(OptionalInteger(registry, BanAfterFailuresValue, 0),
                                                0, HighestBanFailures);
  // The lower bound is 1, not 0: a stored 0 reads as 1 and 20000 as 10080.
  Server.BanMinutes = std::clamp<int32_t>(
      OptionalInteger(registry, BanMinutesValue, DefaultBanMinutes), 1, HighestBanMinutes);
}

// The text is split at its first dash. "5000-5010" gives 5000 and 5010, while "1-2-3" fails
// because "2-3" is not all digits.
bool ParsePortRange(const std::string& text, int& first, int& last) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) {
    if (!ToPort(text, first)) return false;
    last = first;
    return true;
  }
  return ToPort(text.substr(0, dash), first) && ToPort(text.substr(dash + 1), last) &&
         first <= last;
}

bool IsDottedAddress(const std::string& text) {
  int parts = 0;
  size_t start = 0;
  for (;;) {
    // The minimum turns npos into the text's length, so the last part is cut out like the others.
    const size_t end = std::min(text.find('.', start), text.size());
    const std::string part = text.substr(start, end - start);
    // The length test stands before stoi, which therefore sees at most 999. A trailing dot, as in
    // "1.2.3.", leaves an empty part and fails here.
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255)
      return false;
    ++parts;
    if (end == text.size()) return parts == 4;
    start = end + 1;
  }
}

void ReadSettings() {
  platform::Registry& registry = TheRegistry();
  // The open is not tested: without the key, the first number read below fails.
  registry.OpenKey(SettingsKey, false);
  // The eight go into locals first: a throw halfway then leaves Server untouched instead of half
  // updated.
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
  // The values beyond the eight: each reads its default when missing or unreadable.
  LoadProtocolSettings(registry);
  LoadTlsSettings(registry);
  Server.LogTimeStamps = OptionalBool(registry, LogTimeStampsValue, false);
  LoadLimitSettings(registry);
}

void LoadSettings() {
  for (int attempt = 1;; ++attempt) {
    try {
      ReadSettings();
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

// All eight are written, not just the one that failed to read, so readable values are replaced
// too. The optional values are left alone.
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
