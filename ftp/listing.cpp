// Directory listings. LIST sends one line per entry in a fixed long format after the
// Unix "ls -l" listing, NLST the bare names. The directory search streams (see
// platform::DirSearch); lines are formatted as the socket takes them, gathered into
// sends of up to ListingBatch bytes rather than one send each, which a listing of
// 100 000 entries would pay for in system calls.
#include "ftp/listing.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "core/console.h"
#include "core/log.h"
#include "core/transferlog.h"
#include "ftp/commands.h"
#include "ftp/controlchannel.h"
#include "ftp/datachannel.h"
#include "ftp/extensions.h"
#include "ftp/interpreter.h"
#include "ftp/pathcommands.h"
#include "ftp/ratelimit.h"
#include "ftp/transferstatus.h"

using namespace platform;

namespace {

const char* const EveryName = "*.*";
// The search could not keep the directory's names (no memory, no spill file): the listing
// fails rather than end short as if it were complete.
const char* const ListingFailed = "451 Error reading directory";
constexpr size_t ListingBatch = 32 * 1024;  // listing text gathered for one send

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

// The date and time columns of a LIST line (" Jan 05 14:30 " or " Jul 04 2019  ").
// Converting a time to local time looks the time zone up each time, which would cost
// more than the rest of the line; a listing's entries mostly share their minute, so the
// last conversion is kept, and the current year is asked once a second.
const std::string& DateColumns(std::time_t written) {
  static std::time_t yearAsked = -1;
  static int currentYear = 0;
  static std::time_t minuteShown = -1;
  static int yearShown = 0;
  static std::string shown;
  const std::time_t now = std::time(nullptr);
  if (now != yearAsked) {
    yearAsked = now;
    const int year = QDate::currentDate().year();
    if (year != currentYear) minuteShown = -1;
    currentYear = year;
  }
  const std::time_t minute = written / 60 - (written % 60 < 0 ? 1 : 0);
  if (minute != minuteShown || yearShown != currentYear) {
    QDateTime local = QDateTime::fromSecsSinceEpoch(written);  // local time
    if (!local.isValid()) local = QDateTime::fromSecsSinceEpoch(0);
    const QDate date = local.date();
    const QTime time = local.time();
    shown = " ";
    shown += MonthNames[date.month() - 1];
    shown += " " + Digits(date.day(), 2) + " ";
    if (date.year() == currentYear)
      shown += Digits(time.hour(), 2) + ":" + Digits(time.minute(), 2) + " ";
    else
      shown += Digits(date.year(), 4) + "  ";
    minuteShown = minute;
    yearShown = currentYear;
  }
  return shown;
}

// Appends the entry's line, without its line end, as the running listing's kind shows
// it: a listing formats its lines straight into the text it sends.
void AppendListingLine(std::string& text, const FindData& entry) {
  const Connection* c = CurrentConnection();
  if (c != nullptr && c->TransferKind == TransferNlst) {
    text += entry.name;
    return;
  }
  if (c != nullptr && c->TransferKind == TransferMlsd) {
    text += MachineListingLine(entry);
    return;
  }
  text += (entry.attributes & faDirectory) ? "d---------" : "----------";
  text += "   1 noone    nogroup ";
  char size[24];
  const size_t digits =
      static_cast<size_t>(std::to_chars(size, size + sizeof size, entry.size).ptr - size);
  if (digits < 10) text.append(10 - digits, ' ');
  text.append(size, digits);
  text += DateColumns(entry.writeTime);
  text += entry.name;
}

// The listing ends: its search and its data connection are closed, and the client is
// told `reply`.
void EndListing(Connection& c, const std::string& reply) {
  std::string().swap(c.ListingText);
  c.Search.FindClose();
  CloseTransferConnection(c);
  ShowTransferEnded(
      c, reply == TransferAborted ? TransferOutcome::Aborted : TransferOutcome::Completed);
  SendReplyLine(c.ControlSocket, reply);
  c.TransferKind = TransferNone;
}

// The listing once its data connection can be had: the 150 reply, or the 125 line and
// the first lines at once on a passive connection that stands.
bool BeginListing(TransferKinds kind, const std::string& searchPath) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return false;
  // A file transfer that the listing replaces on the data connection ends short.
  EndTransferRecord(*c, false);
  ResetPace(*c);
  c->TransferKind = kind;
  ShowTransferStarted(*c, std::string(), -1, 0);
  Server.Reply = "150 Directory List Follows";
  WriteInformationalLog("Sending directory listing");
  StartListing(searchPath);
  if (!DataChannelOpen()) return false;
  SendReplyLine(c->ControlSocket, "125 Data connection already open - starting transfer.");
  SendListing(c->Data.AcceptedDataSocket());
  return true;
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

void CommandLIST(CommandRun& run) {
  run.ended = StartListingTransfer(TransferList, ListingSearchPath(CommandArgument()));
}

void CommandNLST(CommandRun& run) {
  run.ended = StartListingTransfer(TransferNlst, ListingSearchPath(CommandArgument()));
}

bool StartListingTransfer(TransferKinds kind, const std::string& searchPath) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return false;
  TakeRestartOffset(*c);  // a listing has nothing to restart
  return StartDataConnection([kind, searchPath] { return BeginListing(kind, searchPath); });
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
  if (c->Search.FindFirst(searchPath, attributes, c->SearchEntry, ViewRoot())) {
    AppendListingLine(c->ListingText, c->SearchEntry);
    c->ListingText += "\r\n";
  }
}

void SendListing(SOCKET socket) {
  Connection* c = CurrentConnection();
  if (c == nullptr || !IsListingKind(c->TransferKind)) return;
  for (;;) {
    // Further lines join the pending text, up to a batch.
    while (c->ListingText.size() < ListingBatch && c->Search.FindNext(c->SearchEntry)) {
      AppendListingLine(c->ListingText, c->SearchEntry);
      c->ListingText += "\r\n";
    }
    if (c->ListingText.empty() && c->Search.Failed()) {
      ReportError(OtherFailure, "Error reading directory");
      EndListing(*c, ListingFailed);
      return;
    }
    if (c->ListingText.empty()) {
      EndListing(*c, "226 Listing complete.");
      WriteInformationalLog("Directory listing complete");
      return;
    }
    const int sent =
        send(socket, c->ListingText.data(), static_cast<int>(c->ListingText.size()), 0);
    if (sent < 0) {
      c->Data.SendWaits();
      if (WSAGetLastError() == WSAEWOULDBLOCK) return;
      ReportError(SocketFailure, "Error sending directory data");
      EndListing(*c, TransferAborted);
      return;
    }
    c->BytesOut += sent;
    c->TransferBytes += sent;
    if (c->ConnWindow) c->ConnWindow->SetBytesOut(c->BytesOut);
    c->ListingText.erase(0, static_cast<size_t>(sent));
  }
}

std::string FormatListingLine(const FindData& entry) {
  std::string line;
  AppendListingLine(line, entry);
  return line;
}

void EndListingSearch() {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  c->Search.FindClose();
  // What goes out is the rest of the current line; lines gathered after it are dropped.
  const size_t end = c->ListingText.find("\r\n");
  if (end != std::string::npos) c->ListingText.resize(end + 2);
}
