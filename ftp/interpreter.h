// The command interpreter and the login.
#pragma once

#include <string>

#include "core/state.h"

// Interprets what one read on a control connection delivered: every complete line,
// in order; the bytes of an unfinished line wait for the rest.
void InterpretCommand(SOCKET socket);

// A connection's received lines run in turns: at most LinesPerTurn of them, and none
// begun once TurnBudgetMs have gone, in one event; the rest wait, in order, for a later
// turn, which comes after the events that other connections have brought meanwhile.
// While they wait, nothing more is received from the connection.
constexpr int LinesPerTurn = 16;
constexpr int TurnBudgetMs = 2;

// At a read event of the connection in `slot`: true when its input is not to be received
// now (it is paused, or received lines still wait for their turn); the data waits with
// the system and is received once the input runs again.
bool DeferRead(int slot);
// At the close of the connection in `slot`: true when the release is to wait because
// lines that the client sent before it closed still wait for their turn; the slot is
// released once they have run. A paused connection is released at once.
bool DeferClose(int slot);

// Pauses the command input of the connection in `slot` while one of its commands waits
// (for the operator, a connection, a delay): nothing more is received from its control
// socket, so the system and TCP flow control hold what the client sends, and the lines
// already received wait; the client's close is still handled. Pauses nest.
void PauseCommandInput(int slot);
// Ends one pause; after the last, the lines already waiting run, in order, and then the
// control socket is received again, unless one of those lines paused the input anew.
// The caller makes sure that the slot still holds the occupant it paused.
void ResumeCommandInput(int slot);

// Upper case as verbs have it: only the letters a to z change.
std::string UpperCase(std::string text);
// Whether the text is one or more decimal digits.
bool IsDigits(const std::string& text);
// A command's reply: sends Server.Reply, when it is not empty, on the connection's
// control socket, and copies it to the connection log under Outgoing Responses.
void SendCommandReply(SOCKET socket);

// The argument rules, on Server.CommandLine (which ends with CR LF).
std::string CommandArgument();     // the characters from the 6th to the last but two
std::string ArgumentAfterSpace();  // after the first blank, without the line end

// The nine lines of HELP, while the extensions are off.
extern const char* const HelpText;

struct CommandRun;

// The interpreter's own commands (rows of ftp/commands.cpp): the login and the commands
// that need neither the file system nor a data connection.
void CommandUSER(CommandRun& run);
void CommandPASS(CommandRun& run);
void CommandHELP(CommandRun& run);
void CommandQUIT(CommandRun& run);
void CommandREIN(CommandRun& run);
void CommandMODE(CommandRun& run);
void CommandNOOP(CommandRun& run);
void CommandSuperfluous(CommandRun& run);  // ACCT and ALLO: 202, they do nothing
void CommandRestRefused(CommandRun& run);  // REST while transfers do not restart: 502
void CommandSITE(CommandRun& run);
void CommandSTAT(CommandRun& run);
void CommandTYPE(CommandRun& run);
void CommandSYST(CommandRun& run);
