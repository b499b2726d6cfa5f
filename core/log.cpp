#include "core/log.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTime>
#include <map>
#include <memory>

#include "core/console.h"
#include "core/state.h"
#include "platform/filesystem.h"

namespace {

// Writes one line and its CR LF, and flushes it at once: a crash loses no line.
void WriteFileLine(QFile& file, const std::string& text) {
  file.write(text.data(), static_cast<qint64>(text.size()));
  file.write("\r\n", 2);
  file.flush();
}

// Per-user log files open at the moment, by host path: two connections of one
// account share one open file, so neither truncates the other's lines.
std::map<std::string, std::weak_ptr<QFile>>& OpenUserLogs() {
  static std::map<std::string, std::weak_ptr<QFile>> logs;
  return logs;
}

// Opens a log file for appending when `append` and it exists, else replacing it.
std::unique_ptr<QFile> OpenLogFile(const std::string& hostPath, bool append) {
  auto file = std::make_unique<QFile>(QString::fromLocal8Bit(hostPath.c_str()));
  QIODevice::OpenMode mode = QIODevice::WriteOnly;
  mode |= (append && file->exists()) ? QIODevice::Append : QIODevice::Truncate;
  if (!file->open(mode)) return nullptr;
  return file;
}

}  // namespace

std::string LongTimeText() {
  return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
}

std::string LongDateText() {
  return QLocale::system().toString(QDate::currentDate(), QLocale::LongFormat).toStdString();
}

std::string StartBanner() { return "Tollerwyn FTP Server V2.0 started : " + LongDateText(); }

void WriteServerLog(const std::string& text) {
  TheConsole().AddServerLogLine("[" + LongTimeText() + "] " + text);
  if (Server.ServerLogOpen && Server.ServerLog) WriteFileLine(*Server.ServerLog, text);
}

void WriteConnectionLog(const std::string& text) {
  Connection* c = CurrentConnection();
  if (c == nullptr || c->ConnWindow == nullptr) return;
  c->ConnWindow->AddLine(LongTimeText() + " " + text);
  WriteServerLog(c->PeerAddressText + "- " + text);
  if (c->ConnLogOpen && c->ConnLog) WriteFileLine(*c->ConnLog, text);
}

void WriteInformationalLog(const std::string& text) {
  if (Server.LogOptions & LogInformational) WriteConnectionLog(text);
}

std::string LogFileHostPath(const std::string& name) {
  const bool drivePath = name.size() >= 2 && name[1] == ':' &&
                         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (!drivePath) return name;
  return platform::HostPath(name).value_or(std::string());
}

void OpenServerLog() {
  CloseServerLog();
  if (Server.LogFileName.empty()) return;
  const std::string path = LogFileHostPath(Server.LogFileName);
  if (path.empty()) return;
  Server.ServerLog = OpenLogFile(path, Server.LogAppend);
  Server.ServerLogOpen = Server.ServerLog != nullptr;
}

void CloseServerLog() {
  if (Server.ServerLog) Server.ServerLog->close();
  Server.ServerLog.reset();
  Server.ServerLogOpen = false;
}

void OpenConnectionLog() {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  CloseConnectionLog();
  const std::string name = FieldText(c->User.LogFile);
  if (name.empty()) return;
  const std::string path = LogFileHostPath(name);
  if (path.empty()) return;
  const std::string key = QFileInfo(QString::fromLocal8Bit(path.c_str()))
                              .absoluteFilePath()
                              .toLocal8Bit()
                              .toStdString();
  auto& logs = OpenUserLogs();
  std::shared_ptr<QFile> file = logs[key].lock();
  if (!file) {
    std::unique_ptr<QFile> opened = OpenLogFile(path, (c->User.Flags & AppendLog) != 0);
    if (!opened) {
      logs.erase(key);
      return;
    }
    file = std::shared_ptr<QFile>(std::move(opened));
    logs[key] = file;
  }
  c->ConnLog = std::move(file);
  c->ConnLogOpen = true;
}

void CloseConnectionLog() {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  if (c->ConnLogOpen) {
    c->ConnLog.reset();  // the last holder closes the file
    c->ConnLogOpen = false;
  }
  c->ConnLog.reset();
}
