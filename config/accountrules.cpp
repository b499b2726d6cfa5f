/*
 * Checks account texts against the byte sizes of the user record's fields and normalises home
 * directories, with HomeDirFits measuring what StoredHomeDir returns, so that an added backslash
 * counts against the limit.
 */
#include "config/accountrules.h"

std::string RefusalOfName(const std::string& name) {
  if (name.empty()) return "A new account needs a user name: the name was empty.";
  if (name.size() > size_t(MaxUserName))
    return "The user name is too long: it takes " + std::to_string(name.size()) +
           " bytes, and a user name holds at most " + std::to_string(MaxUserName) + ".";
  for (const char c : name) {
    // Where char is signed, a byte such as 0xE9 is negative and would count as below 32.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127 || c == '\\')
      return "A user name cannot hold a control character or a backslash.";
  }
  return {};
}

std::string StoredHomeDir(const std::string& text) {
  // "D:\pub" gives "\pub\", while "D:" and an empty text both give a lone backslash.
  std::string directory = text.size() >= 2 && text[1] == ':' ? text.substr(2) : text;
  if (directory.empty() || directory.back() != '\\') directory += '\\';
  return directory;
}

bool HomeDirFits(const QString& text) {
  if (text.contains(QChar(0))) return false;
  // The drive is one byte of the record.
  if (text.size() >= 2 && text.at(1) == QLatin1Char(':') &&
      (text.at(0).unicode() == 0 || text.at(0).unicode() > 127))
    return false;
  return StoredHomeDir(text.toLocal8Bit().toStdString()).size() <= size_t(MaxHomeDir);
}

bool LogFileFits(const QString& text) {
  return !text.contains(QChar(0)) && text.toLocal8Bit().size() <= MaxLogFile;
}

bool PasswordFits(const QString& password) {
  return !password.contains(QChar(0)) && password.toLocal8Bit().size() <= MaxPassword;
}
