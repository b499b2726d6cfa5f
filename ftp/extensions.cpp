#include "ftp/extensions.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "ftp/commands.h"
#include "ftp/controlchannel.h"
#include "ftp/datachannel.h"
#include "ftp/interpreter.h"
#include "ftp/listing.h"
#include "ftp/pathcommands.h"
#include "ftp/security.h"
#include "platform/sockets.h"

using namespace platform;

namespace {

const char* const FileNotFound = "550 File not found";
const char* const NoPassive = "425 Can't open passive connection.";
const char* const PortRefused = "500 PORT address not allowed";
const char* const OnlyEpsv = "503 Only EPSV may open a data connection after EPSV ALL";

// The facts of MLST and MLSD, in the order in which they are shown.
enum MlstFact : uint32_t { FactType = 1, FactSize = 2, FactModify = 4, FactPerm = 8 };
struct Fact {
  MlstFact bit;
  const char* name;
};
constexpr Fact Facts[] = {
    {FactType, "type"}, {FactSize, "size"}, {FactModify, "modify"}, {FactPerm, "perm"}};

// The network protocol number of RFC 2428 that the client's control connection uses.
int ProtocolOf(const Connection& c) { return IsIPv6Client(c) ? 2 : 1; }

std::string UseOwnProtocol(const Connection& c) {
  return "522 Network protocol not supported, use (" + std::to_string(ProtocolOf(c)) + ")";
}

// An entry that the account's visible file types hide. Directories are hidden only from
// listings: a directory the client may enter can always be described.
bool HiddenFrom(const FindData& entry, uint32_t flags) {
  uint32_t hidden = 0;
  if (!(flags & ShowReadOnly)) hidden |= faReadOnly;
  if (!(flags & ShowHidden)) hidden |= faHidden;
  if (!(flags & ShowSystem)) hidden |= faSysFile;
  return (entry.attributes & hidden) != 0;
}

// What the account may do with the entry, in the letters of RFC 3659.
std::string Permissions(const FindData& entry, uint32_t flags) {
  const bool readOnly = entry.attributes & faReadOnly;
  std::string perm;
  if (entry.attributes & faDirectory) {
    if (flags & AllowUpload) perm += 'c';
    if (flags & AllowDirMaint) perm += 'd';
    perm += 'e';
    if (flags & AllowFileMaint) perm += 'f';
    perm += 'l';
    if (flags & AllowDirMaint) perm += 'm';
    if (flags & AllowFileMaint) perm += 'p';
    return perm;
  }
  if ((flags & AllowUpload) && !readOnly) perm += 'a';
  if ((flags & AllowFileMaint) && !readOnly) perm += 'd';
  if (flags & AllowFileMaint) perm += 'f';
  if (flags & AllowDownload) perm += 'r';
  if ((flags & AllowUpload) && !readOnly) perm += 'w';
  return perm;
}

// The facts of an entry that the connection shows, each closed by ";". In a listing the
// directory listed is "cdir" and its parent "pdir".
std::string FactsOf(const FindData& entry, const Connection& c, bool inListing) {
  const bool directory = entry.attributes & faDirectory;
  std::string type = directory ? "dir" : "file";
  if (directory && inListing && entry.name == ".") type = "cdir";
  if (directory && inListing && entry.name == "..") type = "pdir";
  const uint32_t shown = ~c.MlstFactsOff;
  std::string facts;
  if (shown & FactType) facts += "type=" + type + ";";
  if ((shown & FactSize) && !directory) facts += "size=" + std::to_string(entry.size) + ";";
  if (shown & FactModify) facts += "modify=" + UtcTimestamp(entry.writeTime) + ";";
  if (shown & FactPerm) facts += "perm=" + Permissions(entry, c.User.Flags) + ";";
  return facts;
}

// "type*;size*;modify*;perm*;" with a star after each fact shown (FEAT), or only the
// facts shown (OPTS MLST).
std::string FactList(const Connection& c, bool all) {
  std::string list;
  for (const Fact& fact : Facts) {
    const bool shown = !(c.MlstFactsOff & fact.bit);
    if (!shown && !all) continue;
    list += fact.name;
    if (shown && all) list += '*';
    list += ';';
  }
  return list;
}

// The entry a file command names, when the account may reach it.
bool DescribeArgument(const std::string& path, FindData& entry) {
  return IsWithinHome(path) && DescribePath(path, entry, ViewRoot());
}

}  // namespace

void CommandOPTS(CommandRun& run) {
  Connection& c = run.Record();
  const std::string argument = CommandArgument();
  const size_t blank = argument.find(' ');
  const std::string name = UpperCase(argument.substr(0, blank));
  const std::string value = blank == std::string::npos ? std::string() : argument.substr(blank + 1);
  if (name == "UTF8") {
    // Names are passed as the bytes they are: UTF-8 is always in force.
    const std::string mode = UpperCase(value);
    Server.Reply = mode == "ON"    ? "200 UTF8 set to on"
                   : mode == "OFF" ? "504 UTF8 cannot be switched off"
                                   : "501 Option not understood";
  } else if (name == "MLST") {
    uint32_t off = FactType | FactSize | FactModify | FactPerm;
    size_t start = 0;
    while (start < value.size()) {
      const size_t end = std::min(value.find(';', start), value.size());
      const std::string wanted = UpperCase(value.substr(start, end - start));
      for (const Fact& fact : Facts)
        if (wanted == UpperCase(fact.name)) off &= ~fact.bit;
      start = end + 1;
    }
    c.MlstFactsOff = off;
    const std::string list = FactList(c, false);
    Server.Reply = "200 MLST OPTS" + (list.empty() ? std::string() : " " + list);
  } else {
    Server.Reply = "501 Option not understood";
  }
}

// EPSV [1|2|ALL]: a passive listener of the control connection's own family.
void CommandEPSV(CommandRun& run) {
  Connection& c = run.Record();
  const std::string argument = UpperCase(CommandArgument());
  if (argument == "ALL") {
    c.EpsvAll = true;
    Server.Reply = "200 EPSV ALL Command Accepted";
    return;
  }
  if (!argument.empty() && !IsDigits(argument)) {
    Server.Reply = "501 Error in EPSV argument";
    return;
  }
  if (!argument.empty() && argument != std::to_string(ProtocolOf(c))) {
    Server.Reply = UseOwnProtocol(c);
    return;
  }
  if (!OpenPassiveListener(c, IsIPv6Client(c))) {
    Server.Reply = NoPassive;
    return;
  }
  Server.Reply = "229 Entering Extended Passive Mode (|||" + std::to_string(PassivePort(c)) + "|)";
}

// EPRT <d>protocol<d>address<d>port<d>: as PORT, the client may only name itself, on a
// port from 1024 up, in the family of its control connection.
void CommandEPRT(CommandRun& run) {
  Connection& c = run.Record();
  const char* const syntax = "501 Error in EPRT argument";
  if (c.EpsvAll) {
    Server.Reply = OnlyEpsv;
    return;
  }
  const std::string argument = CommandArgument();
  Server.Reply = syntax;
  if (argument.size() < 4) return;
  const char delimiter = argument[0];
  if (delimiter < 33 || delimiter > 126 || argument.back() != delimiter) return;
  std::string fields[3];
  size_t start = 1;
  for (std::string& field : fields) {
    const size_t end = argument.find(delimiter, start);
    if (end == std::string::npos) return;
    field = argument.substr(start, end - start);
    start = end + 1;
  }
  if (start != argument.size() || !IsDigits(fields[0]) || !IsDigits(fields[2])) return;
  if (fields[0] != "1" && fields[0] != "2") {
    Server.Reply = UseOwnProtocol(c);
    return;
  }
  const bool ipv6 = fields[0] == "2";
  if (ipv6 != IsIPv6Client(c)) {
    Server.Reply = UseOwnProtocol(c);
    return;
  }
  In6Addr address{};  // room for either family
  if (inet_pton(ipv6 ? PF_INET6_FAMILY : PF_INET_FAMILY, fields[1].c_str(), &address) != 1) return;
  const bool own = ipv6 ? std::memcmp(&address, &c.PeerAddr6.sin6_addr, 16) == 0
                        : std::memcmp(&address, &c.PeerAddr.sin_addr, 4) == 0;
  const int port = fields[2].size() <= 5 ? std::stoi(fields[2]) : 0;
  if (!own || port < 1024 || port > 65535) {
    Server.Reply = "500 EPRT address not allowed";
    return;
  }
  c.PortAddressText = inet_ntop(ipv6 ? PF_INET6_FAMILY : PF_INET_FAMILY, &address);
  c.PortNumber = port;
  c.Data.EnterActive();
  Server.Reply = "200 EPRT Command Accepted";
}

void CommandMDTM(CommandRun&) {
  FindData entry;
  if (!DescribeArgument(MapFtpPath(CommandArgument()), entry) || (entry.attributes & faDirectory)) {
    Server.Reply = FileNotFound;
    return;
  }
  Server.Reply = "213 " + UtcTimestamp(entry.writeTime);
}

// SIZE as RFC 3659 has it: the exact name of a regular file, 213.
void CommandExtendedSIZE(CommandRun&) {
  FindData entry;
  if (!DescribeArgument(MapFtpPath(CommandArgument()), entry) || !(entry.attributes & faArchive)) {
    Server.Reply = FileNotFound;
    return;
  }
  Server.Reply = "213 " + std::to_string(entry.size);
}

// MLST [path]: the facts of one entry on the control connection.
void CommandMLST(CommandRun& run) {
  const Connection& c = run.Record();
  const std::string argument = CommandArgument();
  FindData entry;
  if (!DescribeArgument(MapFtpPath(argument), entry) || HiddenFrom(entry, c.User.Flags)) {
    Server.Reply = FileNotFound;
    return;
  }
  const std::string shown = argument.empty() ? c.CurrentDir : argument;
  SendReplyLine(run.Socket(), "250-Listing " + shown);
  SendReplyLine(run.Socket(), " " + FactsOf(entry, c, false) + " " + shown);
  SendReplyLine(run.Socket(), "250 End");
  run.ended = true;
}

// MLSD [directory]: the entries of a directory over the data channel, streamed like LIST
// and filtered by the account's visible file types.
void CommandMLSD(CommandRun& run) {
  const std::string path = MapFtpPath(CommandArgument());
  if (!IsWithinHome(path) || !DirectoryExists(path, ViewRoot())) {
    Server.Reply = IsWithinHome(path) && FileExists(path, ViewRoot()) ? "501 Not a directory"
                                                                      : "550 Directory not found";
    return;
  }
  run.ended = StartListingTransfer(TransferMlsd, WithClosingBackslash(path) + "*.*");
}

void CommandREST(CommandRun& run) {
  Connection& c = run.Record();
  const std::string argument = CommandArgument();
  int64_t offset = 0;
  const auto [end, error] =
      std::from_chars(argument.data(), argument.data() + argument.size(), offset);
  if (!IsDigits(argument) || error != std::errc() || end != argument.data() + argument.size()) {
    Server.Reply = "501 Error in REST argument";
    return;
  }
  c.RestartOffset = offset;
  Server.Reply = "350 Restarting at " + argument + ". Send STOR or RETR to resume.";
}

// The features in force (FeatureLines), in alphabetical order.
void CommandFEAT(CommandRun& run) {
  SendReplyLine(run.Socket(), "211-Extensions supported:");
  for (const std::string& line : FeatureLines(run.Record())) SendReplyLine(run.Socket(), line);
  SendReplyLine(run.Socket(), "211 End");
}

void CommandExtendedHELP(CommandRun& run) {
  Server.Reply = ExtendedHelpText();
  SendMultiLineReply(run.Socket(), "214", Server.Reply);
}

std::string MlstFeatureFacts(const Connection& c) { return FactList(c, true); }

bool RefusesOlderDataCommand(const Connection& c, bool port) {
  if (IsIPv6Client(c)) {
    Server.Reply = port ? PortRefused : NoPassive;
    return true;
  }
  if (c.EpsvAll) {
    Server.Reply = OnlyEpsv;
    return true;
  }
  return false;
}

std::string UtcTimestamp(std::time_t time) {
  using namespace std::chrono;
  const sys_seconds at{seconds{time}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{at - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02u%02lld%02lld%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return text;
}

std::string MachineListingLine(const FindData& entry) {
  const Connection* c = CurrentConnection();
  if (c == nullptr) return entry.name;
  return FactsOf(entry, *c, true) + " " + entry.name;
}

std::string WithRfcCode(const char* rfcCode, const std::string& reply) {
  if (!Server.ProtocolExtensions || reply.size() < 3) return reply;
  return rfcCode + reply.substr(3);
}

void ResetProtocolState(Connection& c) {
  c.RestartOffset = 0;
  c.EpsvAll = false;
  c.MlstFactsOff = 0;
}

int64_t TakeRestartOffset(Connection& c) {
  const int64_t offset = c.RestartOffset;
  c.RestartOffset = 0;
  return offset;
}
