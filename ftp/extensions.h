// The protocol extensions that today's clients use: feature negotiation (FEAT, OPTS),
// extended data connections over IPv4 and IPv6 (EPSV, EPRT), file facts (MDTM, SIZE
// with 213, MLST, MLSD) and restarted transfers (REST before RETR, STOR and APPE), and
// a HELP that lists them. They answer only while "Protocol Extensions" is on, so that
// with it off every reply stays as it was; EPSV and EPRT also answer an IPv6 client,
// which has no other way to a data connection, and FEAT also answers while TLS is
// available (ftp/security.h), listing what TLS adds. Names are bytes on the wire and on
// the disk, so UTF-8 names pass unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "core/state.h"
#include "platform/filesystem.h"

struct CommandRun;

// The extensions' commands (rows of ftp/commands.cpp). FEAT sends the lines of the
// features in force; HELP the list of commands that the table makes.
void CommandFEAT(CommandRun& run);
void CommandExtendedHELP(CommandRun& run);
void CommandOPTS(CommandRun& run);
void CommandEPSV(CommandRun& run);
void CommandEPRT(CommandRun& run);
void CommandMDTM(CommandRun& run);
void CommandExtendedSIZE(CommandRun& run);  // SIZE as RFC 3659 has it: 213
void CommandMLST(CommandRun& run);
void CommandMLSD(CommandRun& run);
void CommandREST(CommandRun& run);

// What FEAT says after "MLST ": every fact, a star after each one shown.
std::string MlstFeatureFacts(const Connection& c);

// PORT and PASV, where they cannot serve: for an IPv6 client, and after EPSV ALL. True,
// with the refusal in Server.Reply, when the command is not to run.
bool RefusesOlderDataCommand(const Connection& c, bool port);

// A new login: no restart offset, no EPSV ALL, every MLST fact shown.
void ResetProtocolState(Connection& c);

// `reply` with the code that RFC 959 gives its command (`rfcCode`, three digits) while the
// extensions are on, for the replies whose own code RFC 959 does not allow there (RMD's
// 200, CDUP's 250, ...); with them off, `reply` as it is. The text stays the same.
std::string WithRfcCode(const char* rfcCode, const std::string& reply);

// The offset that REST left for the transfer that starts now; used once, then 0.
int64_t TakeRestartOffset(Connection& c);

// One MLSD line without its line end: the facts, a blank and the name.
std::string MachineListingLine(const platform::FindData& entry);

// "YYYYMMDDHHMMSS" of a time, in UTC.
std::string UtcTimestamp(std::time_t time);
