#include "core/transferlog.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "core/log.h"

namespace {

// A field of the line as one word: blanks and control characters become "_".
std::string OneWord(const std::string& text) {
  std::string word = text;
  for (char& ch : word) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte <= ' ' || byte == 0x7F) ch = '_';
  }
  return word.empty() ? std::string("_") : word;
}

// "Www Mmm dd hh:mm:ss yyyy", as ctime writes it in the C locale, whatever the locale of
// the machine.
std::string CurrentTimeField(const std::tm& now) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[32];
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d",
                days[static_cast<unsigned>(now.tm_wday) % 7],
                months[static_cast<unsigned>(now.tm_mon) % 12], now.tm_mday, now.tm_hour,
                now.tm_min, now.tm_sec, now.tm_year + 1900);
  return text;
}

}  // namespace

std::string TransferLogLine(const TransferRecord& record, const std::string& remoteHost,
                            const std::tm& now, double seconds, bool complete) {
  // Readers divide the bytes by the seconds: a transfer quicker than a second counts one.
  const long long taken = std::max(1LL, std::llround(seconds));
  return CurrentTimeField(now) + " " + std::to_string(taken) + " " + OneWord(remoteHost) + " " +
         std::to_string(record.bytes) + " " + OneWord(record.name) + " b _ " +
         (record.upload ? "i" : "o") + " " + (record.anonymous ? "a" : "r") + " " +
         OneWord(record.user) + " ftp 0 * " + (complete ? "c" : "i");
}

void OpenTransferLog() {
  CloseTransferLog();
  if (Server.TransferLogName.empty()) return;
  const std::string path = LogFileHostPath(Server.TransferLogName);
  if (path.empty()) return;
  auto file = std::make_unique<QFile>(QString::fromLocal8Bit(path.c_str()));
  // A new file is readable by the owner's group (the log tools), by nobody else.
  if (!file->open(QIODevice::WriteOnly | QIODevice::Append,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup))
    return;
  Server.TransferLog = std::move(file);
}

void CloseTransferLog() {
  if (Server.TransferLog) Server.TransferLog->close();
  Server.TransferLog.reset();
}

void BeginTransferRecord(Connection& c, const std::string& name, bool upload) {
  EndTransferRecord(c, false);
  c.Logged.open = true;
  c.Logged.upload = upload;
  c.Logged.anonymous = (c.User.Flags & AllowAnyPass) != 0;
  c.Logged.name = name;
  c.Logged.user = FieldText(c.User.UserId);
  c.Logged.started = std::chrono::steady_clock::now();
  c.Logged.bytes = 0;
}

void EndTransferRecord(Connection& c, bool complete) {
  if (!c.Logged.open) return;
  c.Logged.open = false;
  if (!Server.TransferLog) return;
  const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - c.Logged.started;
  const std::time_t now = std::time(nullptr);
  const std::tm* local = std::localtime(&now);
  if (local == nullptr) return;
  const std::string line =
      TransferLogLine(c.Logged, c.PeerAddressText, *local, taken.count(), complete) + "\n";
  // Flushed at once: a line is whole in the file when the next event is handled.
  Server.TransferLog->write(line.data(), static_cast<qint64>(line.size()));
  Server.TransferLog->flush();
}
