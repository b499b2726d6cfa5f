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
// At start: "Log Append" 0 empties the file first.
void OpenServerLog();
// At a reload: the file that "Log File" names now, appended to (made anew when a log
// rotation has moved the old one away).
void ReopenServerLog();
void CloseServerLog();
void OpenConnectionLog();
void CloseConnectionLog();

// The host file that a log file name names: a drive path ("C:\logs\a.log") goes
// through the drives; any other name is a host path.
std::string LogFileHostPath(const std::string& name);

// A log entry as one line of a file or of standard output: each line break inside it (a
// report's second line, or one that a client slipped into a name or a command) becomes a
// blank, so that nothing a client sends can start a line of its own.
std::string OneLogLine(const std::string& text);

// The start banner's text.
std::string StartBanner();
