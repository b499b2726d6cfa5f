// Path mapping and the file-system commands of a logged-in client.
#pragma once

#include <string>

std::string ToLocalSeparators(const std::string& text);
std::string ToFtpSeparators(const std::string& text);
// The local path with a backslash at its end.
std::string WithClosingBackslash(std::string path);
// The local path of an FTP path, for the connection in Server.CurrentSlot.
std::string MapFtpPath(const std::string& ftpPath);
// Whether a local path may be used by the current connection: inside the home
// directory for a confined account, inside the drive for every other. The path is
// judged as the disk resolves it (links followed, on-disk spelling) and must be on the
// account's own drive; every command asks this before it touches a path.
bool IsWithinHome(const std::string& localPath);
// The local path of the directory that the current connection's operations may not
// leave: the home directory of a confined account, else the root of its drive. Every
// file-system operation of a command gets it, so that the disk is judged again, as it
// is used, after IsWithinHome.
std::string ViewRoot();
// Holds the current connection's current directory open, so that its paths are resolved
// from there: made again when CurrentDir or the account's view has changed, or when a
// resolution has found the directory held moved away from its path.
void HoldCurrentDirectory();

struct CommandRun;

// The path commands (rows of ftp/commands.cpp); each sets Server.Reply. SIZE is the one
// of the extensions off: "200 <size>" of the first entry that its pattern matches.
void CommandCWD(CommandRun& run);
void CommandCDUP(CommandRun& run);
void CommandPWD(CommandRun& run);
void CommandMKD(CommandRun& run);
void CommandRMD(CommandRun& run);
void CommandDELE(CommandRun& run);
void CommandRNFR(CommandRun& run);
void CommandRNTO(CommandRun& run);
void CommandSIZE(CommandRun& run);
