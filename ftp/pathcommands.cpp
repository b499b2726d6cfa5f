// Path mapping and the file-system commands. Every command maps its FTP path with
// MapFtpPath and asks IsWithinHome before it touches the disk; IsWithinHome judges the
// path as it stands on the disk (links followed, on-disk spelling), so that neither
// "..", a drive letter, letter case nor a symbolic link leads a client out of its view.
// The operation itself is then given the connection's ViewRoot and resolves the path
// afresh beneath it: a directory swapped for a link between the check and the use
// leads nowhere else.
#include "ftp/pathcommands.h"

#include <algorithm>
#include <optional>

#include "core/log.h"
#include "core/state.h"
#include "ftp/extensions.h"
#include "ftp/interpreter.h"
#include "platform/filesystem.h"

namespace {

// Drops a leading drive prefix ("C:") and keeps at most 999 characters after it, then
// turns every `from` separator into `to`.
std::string ConvertSeparators(const std::string& text, char from, char to) {
  std::string result = text.size() >= 2 && text[1] == ':' ? text.substr(2, 999) : text;
  std::replace(result.begin(), result.end(), from, to);
  return result;
}

char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The home directory of the connection as it stands on the disk ("C:\FTP"), nullopt
// when it cannot be resolved (a link out of the drive, an unmapped drive).
std::optional<std::string> RealHomePath(const Connection& c) {
  return platform::RealLocalPath(std::string(1, c.User.HomeDrive) + ":" +
                                 FieldText(c.User.HomeDir));
}

// The permission test of a maintenance command: false, with the refusal in Reply, when
// the account lacks `flag`.
bool Permitted(uint32_t flag, const char* refusal) {
  const Connection* c = CurrentConnection();
  if (c != nullptr && (c->User.Flags & flag)) return true;
  Server.Reply = refusal;
  return false;
}

const char* const NoDirAccess = "550 No access for directory maintenance";
const char* const NoFileAccess = "550 No access for file maintenance";

}  // namespace

std::string WithClosingBackslash(std::string path) {
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

std::string ToLocalSeparators(const std::string& text) {
  return ConvertSeparators(text, '/', '\\');
}

std::string ToFtpSeparators(const std::string& text) { return ConvertSeparators(text, '\\', '/'); }

std::string MapFtpPath(const std::string& ftpPath) {
  const Connection* c = CurrentConnection();
  if (c == nullptr) return {};
  const std::string s = ToLocalSeparators(ftpPath);
  const std::string homeDir = FieldText(c->User.HomeDir);
  const bool fromRoot = !s.empty() && s[0] == '\\';
  std::string joined;
  if (c->User.Flags & HomeRoot)
    joined = fromRoot ? homeDir + s.substr(1) : homeDir + c->CurrentDir + s;
  else
    joined = fromRoot ? s : c->CurrentDir + s;
  return std::string(1, c->User.HomeDrive) + ":" + joined;
}

bool IsWithinHome(const std::string& localPath) {
  const Connection* c = CurrentConnection();
  if (c == nullptr) return false;
  // Only paths on the account's own drive, and only where the disk keeps them inside
  // that drive's directory and, for a confined account, inside its home. Both sides are
  // judged in their on-disk spelling, segment by segment: on a disk that tells "FTP"
  // from "ftp", a sibling that differs only in case is another directory.
  if (localPath.size() < 2 || localPath[1] != ':' ||
      UpperLetter(localPath[0]) != UpperLetter(c->User.HomeDrive))
    return false;
  return platform::RealLocalPath(localPath, ViewRoot()).has_value();
}

std::string ViewRoot() {
  const Connection* c = CurrentConnection();
  if (c == nullptr) return {};
  const std::string drive(1, c->User.HomeDrive);
  return (c->User.Flags & HomeRoot) ? drive + ":" + FieldText(c->User.HomeDir) : drive + ":\\";
}

void HoldCurrentDirectory() {
  Connection* c = CurrentConnection();
  if (c == nullptr || c->State != LoginState::LoggedIn) return;
  const std::string path = MapFtpPath(c->CurrentDir);
  const std::string view = ViewRoot();
  platform::HeldDirectory& held = c->CurrentDirHeld;
  // A directory that could not be held is not tried again until the directory changes.
  if (held.Path() == path && held.Within() == view && !held.Moved()) return;
  // Made while the one before is still held: it helps to resolve the new one.
  platform::HeldDirectory now(path, view);
  held = std::move(now);
}

void CommandCWD(CommandRun&) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  Server.Reply = "501 Bad directory";
  const std::string target = MapFtpPath(ArgumentAfterSpace());
  if (!platform::DirectoryExists(target, ViewRoot())) return;
  // "Entering" reads the directory back in its full, resolved, on-disk form ("C:\FTP\pub").
  const std::optional<std::string> entered = platform::EnterDirectory(target, ViewRoot());
  if (!entered || !IsWithinHome(*entered)) return;
  std::string path = WithClosingBackslash(entered->substr(2));
  if (c->User.Flags & HomeRoot) {
    const std::optional<std::string> home = RealHomePath(*c);
    if (!home) return;
    // The home directory without its drive and without a closing backslash: what is
    // left of the path then begins with its backslash.
    std::string homePart = home->substr(2);
    if (!homePart.empty() && homePart.back() == '\\') homePart.pop_back();
    path.erase(0, homePart.size());
  }
  // The path has no drive left, so only its separators change.
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty() || path.back() != '/') path += '/';
  c->CurrentDir = path;
  WriteInformationalLog("Changed directory to : " + c->CurrentDir);
  Server.Reply = "250 CWD Successful";
}

void CommandCDUP(CommandRun&) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  if (c->CurrentDir == "/") {
    Server.Reply = WithRfcCode("200", "250 Already at root");
    return;
  }
  // The last "/" before the closing one; the directory ends just after it.
  std::string& dir = c->CurrentDir;
  const size_t parent = dir.size() >= 2 ? dir.rfind('/', dir.size() - 2) : std::string::npos;
  dir = parent == std::string::npos ? std::string("/") : dir.substr(0, parent + 1);
  WriteInformationalLog("Changed directory to : " + dir);
  Server.Reply = WithRfcCode("200", "250 CDUP Successful");
}

void CommandPWD(CommandRun&) {
  const Connection* c = CurrentConnection();
  if (c == nullptr) return;
  Server.Reply = "257 \"" + ToFtpSeparators(c->CurrentDir) + "\" is current directory.";
}

void CommandMKD(CommandRun&) {
  if (!Permitted(AllowDirMaint, NoDirAccess)) return;
  const std::string path = MapFtpPath(ArgumentAfterSpace());
  if (IsWithinHome(path) && platform::CreateDirectory(path, ViewRoot())) {
    Server.Reply = "257 Directory created";
    WriteInformationalLog("Created Directory " + path);
  } else {
    Server.Reply = WithRfcCode("550", "450 Directory could not be created");
  }
}

void CommandRMD(CommandRun&) {
  if (!Permitted(AllowDirMaint, NoDirAccess)) return;
  const std::string path = MapFtpPath(ArgumentAfterSpace());
  if (IsWithinHome(path) && platform::RemoveDirectory(path, ViewRoot())) {
    Server.Reply = WithRfcCode("250", "200 Directory removed");
    WriteInformationalLog("Removed Directory " + path);
  } else {
    Server.Reply = WithRfcCode("550", "450 Directory could not be removed");
  }
}

void CommandDELE(CommandRun&) {
  if (!Permitted(AllowFileMaint, NoFileAccess)) return;
  const std::string path = MapFtpPath(CommandArgument());
  if (IsWithinHome(path) && platform::DeleteFile(path, ViewRoot())) {
    Server.Reply = "250 File deleted.";
    WriteInformationalLog("Deleted file " + path);
  } else {
    Server.Reply = "501 Error deleting file.";
  }
}

void CommandRNFR(CommandRun&) {
  if (!Permitted(AllowFileMaint, NoFileAccess)) return;
  Connection* c = CurrentConnection();
  c->RenameFrom = MapFtpPath(CommandArgument());
  Server.Reply = "350 Waiting for new file name.";
}

void CommandRNTO(CommandRun&) {
  if (!Permitted(AllowFileMaint, NoFileAccess)) {
    Server.Reply = WithRfcCode("553", Server.Reply);  // RFC 959 has no 550 for RNTO
    return;
  }
  const Connection* c = CurrentConnection();
  const std::string path = MapFtpPath(CommandArgument());
  if (c->LastCommand != "RNFR") {
    Server.Reply = "503 RNFR command is out of sequence.";
    return;
  }
  if (IsWithinHome(c->RenameFrom) && IsWithinHome(path) &&
      platform::MoveFile(c->RenameFrom, path, ViewRoot())) {
    Server.Reply = "250 Rename command complete";
    WriteInformationalLog("Renamed " + c->RenameFrom + " to " + path);
  } else {
    Server.Reply = "501 Rename action failed";
  }
}

void CommandSIZE(CommandRun&) {
  Server.Reply = "500 file not found";
  const std::string path = MapFtpPath(CommandArgument());
  if (!IsWithinHome(path)) return;
  // The directory part of the pattern, to judge each entry found: a pattern may match
  // a link that leads out of the home, which is passed over like any refused path.
  const size_t separator = path.find_last_of("\\/");
  const std::string directory = path.substr(0, separator == std::string::npos ? 2 : separator + 1);
  platform::DirSearch search;
  platform::FindData found;
  bool more =
      search.FindFirst(path, platform::faAnyFile & ~platform::faVolumeID, found, ViewRoot());
  while (more && !IsWithinHome(directory + found.name)) more = search.FindNext(found);
  if (!more) return;
  const int64_t size = (found.attributes & platform::faDirectory) ? 0 : found.size;
  Server.Reply = "200 " + std::to_string(size);
}
