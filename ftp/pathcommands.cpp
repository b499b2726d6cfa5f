#include "ftp/pathcommands.h"

#include <algorithm>

namespace {

// Drops a leading drive prefix ("C:") and keeps at most 999 characters after it, then
// turns every `from` separator into `to`.
std::string ConvertSeparators(const std::string& text, char from, char to) {
  std::string result = text.size() >= 2 && text[1] == ':' ? text.substr(2, 999) : text;
  std::replace(result.begin(), result.end(), from, to);
  return result;
}

}  // namespace

std::string ToLocalSeparators(const std::string& text) {
  return ConvertSeparators(text, '/', '\\');
}

std::string ToFtpSeparators(const std::string& text) { return ConvertSeparators(text, '\\', '/'); }

// Still being built: these keep the interpreter's 500 reply.
void CommandCWD() {}
void CommandCDUP() {}
void CommandPWD() {}
void CommandMKD() {}
void CommandRMD() {}
void CommandDELE() {}
void CommandRNFR() {}
void CommandRNTO() {}
void CommandSIZE() {}
