// How a control connection's input becomes command lines: the interpreter's framing,
// declared here so that it can be exercised on its own.
#pragma once

#include <string>

#include "core/state.h"

// The next complete line of the connection's input (PendingInput), as the interpreter
// reads it: its text up to a zero byte, ended by CR LF; a line longer than
// MaxCommandLine is the single byte 0. False when no complete line waits.
bool TakeLine(Connection& c, std::string& line);

// Telnet stripping: while the line begins with the byte 255, its first two bytes go;
// a line that began so keeps at most 999 bytes.
void StripTelnet(std::string& line);
