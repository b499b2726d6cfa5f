// Directory listings. LIST sends one line per entry in a fixed long format after the
// Unix "ls -l" listing, NLST the bare names. Each line is formatted only when the one
// before it has gone out completely.
#include "ftp/listing.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <cstdio>

#include "core/console.h"
#include "core/log.h"
#include "ftp/controlchannel.h"
#include "ftp/datachannel.h"
#include "ftp/interpreter.h"
#include "ftp/pathcommands.h"

using namespace platform;

namespace {

const char* const EveryName = "*.*";

// English month abbreviations, whatever the locale: clients parse these names.
const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A number with leading zeros to `width` digits.
std::string Digits(int value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*d", width, value);
  return text;
}

// The argument without its leading option words.
std::string WithoutOptions(const std::string& argument) {
  std::string rest = argument;
  for (;;) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    rest.erase(0, start);
    if (rest[0] != '-') return rest;
    const size_t end = rest.find(' ');
    if (end == std::string::npos) return {};
    rest.erase(0, end);
  }
}

// The listing ends: its search and its data connection are closed, and the client is
// told `reply`.
void EndListing(Connection& c, const std::string& reply) {
  c.ListingText.clear();
  c.Search.FindClose();
  CloseTransferConnection(c);
  SendReplyLine(c.ControlSocket, reply);
  c.TransferKind = TransferNone;
  c.DataReady = false;
}

}  // namespace

std::string ListingSearchPath(const std::string& argument) {
  const Connection* c = CurrentConnection();
  if (c == nullptr) return {};
  const std::string wanted = WithoutOptions(argument);
  if (wanted.empty()) return WithClosingBackslash(MapFtpPath(c->CurrentDir)) + EveryName;
  const std::string mapped = MapFtpPath(wanted);
  // Only the argument's form is judged here, on the whole drive; the search itself is
  // confined to the account's view.
  if (DirectoryExists(mapped)) return WithClosingBackslash(mapped) + EveryName;
  // A name or a pattern: its last segment, in the directory the rest of its path names.
  // A path that ends in a separator names no entry, and the pattern stays empty.
  return mapped;
}

bool CommandLIST(int32_t kind) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return false;
  const std::string searchPath = ListingSearchPath(CommandArgument());
  if (!StartDataConnection()) {
    Server.Reply = "425 Can't open data connection.";
    return false;
  }
  c->TransferKind = kind;
  Server.Reply = "150 Directory List Follows";
  WriteInformationalLog("Sending directory listing");
  StartListing(searchPath);
  if (!DataChannelOpen()) return false;
  SendReplyLine(c->ControlSocket, "125 Data connection already open - starting transfer.");
  SendListing(c->AcceptedDataSocket);
  return true;
}

void StartListing(const std::string& searchPath) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  const uint32_t flags = c->User.Flags;
  uint32_t attributes = faArchive;
  if (flags & ShowReadOnly) attributes |= faReadOnly;
  if (flags & ShowHidden) attributes |= faHidden;
  if (flags & ShowSystem) attributes |= faSysFile;
  if (flags & ShowDirectories) attributes |= faDirectory;

  c->ListingText.clear();
  c->Search.FindClose();
  // The current directory keeps its FTP separators inside a mapped path: both count.
  const size_t separator = searchPath.find_last_of("\\/");
  if (separator == std::string::npos || separator + 1 == searchPath.size()) return;
  // The directory searched must lie within the account's view; its entries then do too.
  if (!IsWithinHome(searchPath.substr(0, separator + 1))) return;
  if (c->Search.FindFirst(searchPath, attributes, c->SearchEntry, ViewRoot()))
    c->ListingText = FormatListingLine(c->SearchEntry) + "\r\n";
}

void SendListing(SOCKET socket) {
  Connection* c = CurrentConnection();
  if (c == nullptr || (c->TransferKind != TransferList && c->TransferKind != TransferNlst)) return;
  for (;;) {
    if (!c->ListingText.empty()) {
      const int sent =
          send(socket, c->ListingText.data(), static_cast<int>(c->ListingText.size()), 0);
      if (sent < 0) {
        c->DataReady = false;
        if (WSAGetLastError() == WSAEWOULDBLOCK) return;
        ReportError(SocketFailure, "Error sending directory data");
        EndListing(*c, TransferAborted);
        return;
      }
      c->BytesOut += sent;
      if (c->ConnWindow) c->ConnWindow->SetBytesOut(c->BytesOut);
      if (static_cast<size_t>(sent) < c->ListingText.size()) {
        c->ListingText.erase(0, static_cast<size_t>(sent));
        continue;
      }
    }
    if (c->Search.FindNext(c->SearchEntry)) {
      c->ListingText = FormatListingLine(c->SearchEntry) + "\r\n";
      continue;
    }
    EndListing(*c, "226 Listing complete.");
    WriteInformationalLog("Directory listing complete");
    return;
  }
}

std::string FormatListingLine(const FindData& entry) {
  const Connection* c = CurrentConnection();
  if (c != nullptr && c->TransferKind == TransferNlst) return entry.name;

  std::string line = (entry.attributes & faDirectory) ? "d---------" : "----------";
  line += "   1 noone    nogroup ";
  const std::string size = std::to_string(entry.size);
  if (size.size() < 10) line.append(10 - size.size(), ' ');
  line += size;

  QDateTime written = QDateTime::fromSecsSinceEpoch(entry.writeTime);  // local time
  if (!written.isValid()) written = QDateTime::fromSecsSinceEpoch(0);
  const QDate date = written.date();
  const QTime time = written.time();
  line += " ";
  line += MonthNames[date.month() - 1];
  line += " " + Digits(date.day(), 2) + " ";
  if (date.year() == QDate::currentDate().year())
    line += Digits(time.hour(), 2) + ":" + Digits(time.minute(), 2) + " ";
  else
    line += Digits(date.year(), 4) + "  ";
  line += entry.name;
  return line;
}

void EndListingSearch() {
  if (Connection* c = CurrentConnection()) c->Search.FindClose();
}
