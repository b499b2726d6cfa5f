// Directory listings: LIST and NLST. A listing streams: its directory search stays open
// in the connection record and only the line being sent is held in memory.
#pragma once

#include <string>

#include "core/state.h"
#include "platform/filesystem.h"

struct CommandRun;

// LIST and NLST (rows of ftp/commands.cpp): each sets Server.Reply, or sends its own
// reply, or has it sent once its data connection stands, and sets `run.ended`.
void CommandLIST(CommandRun& run);
void CommandNLST(CommandRun& run);
// The listing of `kind` (TransferList, TransferNlst or TransferMlsd) of a local search
// path, over the data channel: "150 ..." in Server.Reply, or "125 ..." sent and the
// listing begun at once (true).
bool StartListingTransfer(TransferKinds kind, const std::string& searchPath);

// The local search path ("C:\FTP\pub\*.*") that a LIST or NLST argument names for the
// current connection: leading option words ("-la") are skipped; a directory lists its
// entries, anything else is a name or wildcard pattern in the directory its path names.
std::string ListingSearchPath(const std::string& argument);
// Opens the search of the current connection's listing and prepares its first line;
// an account confined to its home directory finds nothing outside it.
void StartListing(const std::string& searchPath);
// Sends pending text and further lines until the socket would block, the listing ends
// ("226 Listing complete."), a send fails ("426 ...", the data channel closed) or the
// search cannot go on ("451 ...", after the lines already sent).
void SendListing(SOCKET socket);
// One line without its line end, as the running listing's kind shows the entry.
std::string FormatListingLine(const platform::FindData& entry);
// Ends the running listing's search: it yields no further entries.
void EndListingSearch();
