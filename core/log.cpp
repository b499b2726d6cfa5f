#include "core/log.h"

#include <QDate>
#include <QDateTime>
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

// Writes one entry and its CR LF, with the date and time in front when "Log Time
// Stamps" asks for them, and flushes it at once: a crash loses no line.
void WriteFileLine(QFile& file, const std::string& text) {
  std::string line;
  if (Server.LogTimeStamps)
    line =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")).toStdString();
  line += OneLogLine(text);
  line += "\r\n";
  file.write(line.data(), static_cast<qint64>(line.size()));
  file.flush();
}

// Per-user log files open at the moment, by host path: two connections of one
// account share one open file, so neither truncates the other's lines.
std::map<std::string, std::weak_ptr<QFile>>& OpenUserLogs() {
  static std::map<std::string, std::weak_ptr<QFile>> logs;
  return logs;
}

// Opens a log file for appending, so that every line goes to the file's end even after
// another program (a log rotation) has cut or moved it; with `truncate`, what it held
// is dropped first. A new file is readable by its owner and group only.
std::unique_ptr<QFile> OpenLogFile(const std::string& hostPath, bool truncate) {
  auto file = std::make_unique<QFile>(QString::fromLocal8Bit(hostPath.c_str()));
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup))
    return nullptr;
  if (truncate) file->resize(0);
  return file;
}

void OpenServerLogFile(bool truncate) {
  CloseServerLog();
  if (Server.LogFileName.empty()) return;
  const std::string path = LogFileHostPath(Server.LogFileName);
  if (path.empty()) return;
  Server.ServerLog = OpenLogFile(path, truncate);
  Server.ServerLogOpen = Server.ServerLog != nullptr;
}

}  // namespace

std::string LongTimeText() {
  return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")).toStdString();
}

std::string LongDateText() {
  return QLocale::system().toString(QDate::currentDate(), QLocale::LongFormat).toStdString();
}

std::string OneLogLine(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\r' || ch == '\n') {
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      line += ' ';
    } else {
      line += ch;
    }
  }
  return line;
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

void OpenServerLog() { OpenServerLogFile(!Server.LogAppend); }

void ReopenServerLog() { OpenServerLogFile(false); }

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
    std::unique_ptr<QFile> opened = OpenLogFile(path, (c->User.Flags & AppendLog) == 0);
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
