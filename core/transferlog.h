// The transfer log ("Transfer Log"): one line for each file transfer (RETR, STOR, APPE,
// STOU), written when it ends, however it ends, in the xferlog format that log tools
// read (man 5 xferlog), one line per transfer with LF at its end:
//
//   Mon Jan  5 14:02:11 2026 4 192.0.2.7 4194304 /pub/big.iso b _ o a anonymous ftp 0 * c
//
// current time (local, English names, the day padded with a blank), seconds taken
// (whole seconds, at least 1), the client's address, the data bytes moved, the file's
// name as the client sees it (from the root of its view; blanks and control characters
// become "_", so that every field stays one word for the readers that split on blanks),
// "b" (every transfer is binary: TYPE changes nothing), "_" (no special action), "o" out
// or "i" in, "a" for an account that takes any password or "r", the account's name (also
// for an anonymous account: the password it was given is never written), "ftp", "0"
// (no RFC 931 authentication), "*" (no authenticated user id), and "c" complete or "i"
// incomplete. The file is opened for appending and made with mode 0640.
#pragma once

#include <ctime>
#include <string>

#include "core/state.h"

// Opens the file that Server.TransferLogName names (a name as "Log File" takes them),
// closing the one that is open; with an empty name, or a file that cannot be opened,
// no transfer is logged. Called at start-up, when the name changes, and by a reload.
void OpenTransferLog();
void CloseTransferLog();

// A file transfer of the connection starts: `name` is the file as the client names it.
// A transfer still on record (one that a new transfer replaces) is logged as incomplete.
void BeginTransferRecord(Connection& c, const std::string& name, bool upload);
// The running file transfer ends: its line is written, "c" when `complete`. Nothing
// happens when no transfer is on record, so every way out of a transfer may call it.
void EndTransferRecord(Connection& c, bool complete);

// The line of a transfer record that ends at `now` (local time) after `seconds`.
std::string TransferLogLine(const TransferRecord& record, const std::string& remoteHost,
                            const std::tm& now, double seconds, bool complete);
