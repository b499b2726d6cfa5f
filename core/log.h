// The two logs: the server log (its window and its file) and each connection's log (its
// window, copied to the server log with the client's address, and to the account's log
// file). What goes into the files is decided here; the console only shows the lines.
#pragma once

#include <string>

// Log categories of Server.LogOptions.
constexpr int LogIncomingCommands = 1;
constexpr int LogOutgoingResponses = 2;
constexpr int LogControlMessages = 4;
constexpr int LogDataMessages = 8;
constexpr int LogFilePuts = 16;
constexpr int LogFileGets = 32;
constexpr int LogDirectoryMaintenance = 64;
constexpr int LogSocketClosures = 128;
constexpr int LogInformational = 256;

// The lines a log window keeps; its file keeps everything.
constexpr int LogWindowLines = 10000;

// Time of day and date as the log lines show them.
std::string LongTimeText();
std::string LongDateText();

void WriteServerLog(const std::string& text);
void WriteConnectionLog(const std::string& text);
// Writes to the connection log when Informational Messages are selected.
void WriteInformationalLog(const std::string& text);
void OpenServerLog();
void CloseServerLog();
void OpenConnectionLog();
void CloseConnectionLog();

// The host file that a log file name names: a drive path ("C:\logs\a.log") goes
// through the drives; any other name is a host path.
std::string LogFileHostPath(const std::string& name);

// The start banner's text.
std::string StartBanner();
