/*
 * Prepares a registry file through the program's own registry, settings and user code, so a server
 * started later finds ordinary stored values. Apart from the defaults, which go through the global
 * Server.Registry, the functions open a registry object of their own on the given file and let it
 * go on return.
 */
#include "support/storedsettings.h"

#include "config/settings.h"
#include "config/userrecord.h"
#include "core/state.h"
#include "platform/registry.h"
#include "platform/tls.h"

namespace testing {

void WriteDefaultSettingsTo(const std::string& registryFile) {
  // WriteDefaultSettings takes no registry argument, so the global one is swapped for one on this
  // file. The one in use is set aside and moved back afterwards, which also destroys the temporary
  // one.
  std::unique_ptr<platform::Registry> running = std::move(Server.Registry);
  Server.Registry = std::make_unique<platform::Registry>(registryFile);
  WriteDefaultSettings();
  Server.Registry = std::move(running);
}

void SetStoredSetting(const std::string& registryFile, const std::string& name,
                      const std::string& text) {
  platform::Registry registry(registryFile);
  registry.OpenKey(SettingsKey, true);
  registry.WriteString(name, text);
}

void SetStoredSetting(const std::string& registryFile, const std::string& name, int32_t value) {
  platform::Registry registry(registryFile);
  registry.OpenKey(SettingsKey, true);
  registry.WriteInteger(name, value);
}

bool MakeTestCertificate(const std::string& certificateFile, const std::string& keyFile,
                         std::string& error, std::string* fingerprint) {
  std::string made;
  const bool ok = platform::MakeSelfSignedCertificate(certificateFile, keyFile, TestCertificateHost,
                                                      made, error);
  // The fingerprint is copied whatever the outcome, so callers should look at the result first.
  if (fingerprint) *fingerprint = made;
  return ok;
}

void StoreCertificate(const std::string& registryFile, const std::string& certificateFile,
                      const std::string& keyFile) {
  SetStoredSetting(registryFile, TlsCertificateValue, certificateFile);
  SetStoredSetting(registryFile, TlsKeyValue, keyFile);
}

void StoreAccount(const std::string& registryFile, const std::string& name,
                  const std::string& password, uint32_t flags, const std::string& homeDir,
                  const std::string& logFile) {
  platform::Registry registry(registryFile);
  // Starting from the empty record gives the fields not set below their empty values.
  TUser user = EmptyUserRecord();
  SetFieldText(user.UserId, name);
  SetUserPassword(user, password);
  SetFieldText(user.HomeDir, homeDir);
  SetFieldText(user.LogFile, logFile);
  user.Flags = flags;
  // The home directory is thus read on drive C, where the default "\\" is the root.
  user.HomeDrive = 'C';
  // The name serves twice, as the key of the record and as its UserId field.
  UpdateUser(registry, name, user);
}

}  // namespace testing
