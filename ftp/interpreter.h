// The command interpreter and the login.
#pragma once

#include <string>

#include "core/state.h"

// Interprets what one read on a control connection delivered: every complete line,
// in order; the bytes of an unfinished line wait for the rest.
void InterpretCommand(SOCKET socket);

// The argument rules, on Server.CommandLine (which ends with CR LF).
std::string CommandArgument();     // the characters from the 6th to the last but two
std::string ArgumentAfterSpace();  // after the first blank, without the line end

// The nine lines of HELP.
extern const char* const HelpText;
