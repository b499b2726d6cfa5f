#include "core/startup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <exception>

#include "config/settings.h"
#include "core/bans.h"
#include "core/log.h"
#include "core/state.h"
#include "core/transferlog.h"
#include "ftp/security.h"
#include "platform/registry.h"
#include "platform/signals.h"
#include "platform/sockets.h"
#include "platform/tls.h"

bool PrepareServer(const std::string& registryFile, std::string& error) {
  // 256 clients may each hold a control socket, two data sockets and a file; an upload
  // past the file-size limit, and a send to a client that has gone (a download's
  // sendfile among them), fail with an error and leave the process running.
  platform::RaiseOpenFileLimit();
  platform::IgnoreFileSizeSignal();
  platform::IgnoreBrokenPipeSignal();
  try {
    Server.Registry = std::make_unique<platform::Registry>(registryFile);
    LoadSettings();
  } catch (const std::exception& failure) {
    error = failure.what();
    Server.Registry.reset();
    return false;
  }
  AllocateBuffers();
  OpenServerLog();
  OpenTransferLog();
  return true;
}

bool MakeServerCertificate(const std::string& registryFile, std::string& report,
                           std::string& error) {
  try {
    platform::Registry registry(registryFile);
    registry.OpenKey(SettingsKey, true);
    const std::string current =
        registry.ValueExists(TlsCertificateValue) ? registry.ReadString(TlsCertificateValue) : "";
    if (!current.empty()) {
      error = "a TLS certificate is set already: " + current +
              " (empty \"TLS Certificate\" to make a new one)";
      return false;
    }
    const QString folder = QFileInfo(QString::fromStdString(registryFile)).absolutePath();
    const std::string certificate =
        QDir(folder).filePath(QStringLiteral("kelvadon-certificate.pem")).toStdString();
    const std::string key = QDir(folder).filePath(QStringLiteral("kelvadon-key.pem")).toStdString();
    const std::string host = platform::HostName();
    std::string fingerprint;
    if (!platform::MakeSelfSignedCertificate(certificate, key, host, fingerprint, error))
      return false;
    registry.WriteString(TlsCertificateValue, certificate);
    registry.WriteString(TlsKeyValue, key);
    report = "Certificate: " + certificate + "\nKey: " + key + "\nHost name: " + host +
             "\nSHA-256 fingerprint: " + fingerprint + "\n";
    return true;
  } catch (const std::exception& failure) {
    error = failure.what();
    return false;
  }
}

void ReloadSettings() {
  try {
    ReadSettings();
  } catch (const std::exception& failure) {
    WriteServerLog(std::string("Settings not reloaded: ") + failure.what());
    return;
  }
  // A renewed certificate is taken now; connections that stand keep theirs.
  if (Server.ServerActive) LoadServerCertificate();
  ReopenServerLog();
  OpenTransferLog();  // the one "Transfer Log" names now: a rotated file is made anew
  // A newly banned address is refused from the next client on, and its connections that
  // stand are closed now.
  ApplyBannedAddresses();
  WriteServerLog("Settings reloaded");
}

void EndServer() {
  CloseServerLog();
  CloseTransferLog();
  Server.Registry.reset();
  Server.ControlBuffer.clear();
  Server.ControlBuffer.shrink_to_fit();
  Server.ScratchBuffer.clear();
  Server.ScratchBuffer.shrink_to_fit();
}
