// The commands of the control connection, as one table (ftp/commands.cpp). Each row
// names a verb and its alias, the handler that answers it, whether it needs a login,
// when it is offered (the extensions' switch, TLS), what TLS asks of it and how its
// reply goes out. The interpreter finds the row of a command line's verb and runs it
// (RunCommand); HELP's list of commands while the extensions are on, and FEAT's lines,
// are made from the same rows, so that neither names a command that is not built.
//
// Adding a command is one row and one handler: `void CommandXXXX(CommandRun& run)` in
// the file of its concern, which leaves its reply in Server.Reply, or sends its own
// and sets `run.ended`.
#pragma once

#include <string>
#include <vector>

#include "core/state.h"

// One command line being run, as its handler sees it.
struct CommandRun {
  Occupant who;        // the connection, as it was when the command began
  std::string verb;    // the line's first four characters, upper case
  bool ended = false;  // the reply has been sent, or comes later: the interpreter sends none
  bool asked = false;  // the operator was asked while the input waited: it runs on after the reply
  bool gone = false;   // the connection went away meanwhile: nothing more is done for it

  Connection& Record() const { return Connections[who.slot]; }
  SOCKET Socket() const { return who.socket; }
};

using CommandHandler = void (*)(CommandRun& run);

// How a row's verb matches the verb of a line.
enum class VerbMatch : uint8_t {
  Word,        // the four letters, or the three and then a blank or the line end
  FirstThree,  // the first three letters, whatever follows them (MKD, RMD, CWD, PWD)
};

// When a row answers; otherwise its verb is unknown (500, or the login gate).
enum class Offered : uint8_t {
  Always,
  WithoutExtensions,     // while "Protocol Extensions" is off
  WithExtensions,        // while it is on
  WithExtensionsOrTls,   // while it is on or TLS is available (FEAT tells of TLS)
  WithExtensionsOrIPv6,  // while it is on, and always to an IPv6 client, which has no
                         // other way to a data connection (EPSV, EPRT)
  WithTls,               // while TLS is available, and on a connection already in TLS
};

// Whether the login gate stands before the row.
enum class Login : uint8_t {
  Anyone,  // answered in every login state
  Needed,  // before login: "503 User must log on before issuing any other command"
};

// What TLS asks of a command before its handler runs (ftp/security.h).
enum class TlsRule : uint8_t {
  None,
  ClearLoginAllowed,  // on a clear control connection only for an account that "Require
                      // TLS" lets log in so: "530 TLS required - use AUTH TLS" (USER)
  NeedsTls,           // only on a TLS control connection: "503 <verb> needs AUTH TLS first"
  BeforeTls,          // only before TLS: "503 TLS is already in use" (AUTH)
};

// How the reply goes out.
enum class Replies : uint8_t {
  ByInterpreter,  // the handler leaves it in Server.Reply
  ByHandler,      // the handler sends it (a multi-line reply, or the release)
  EitherWay,      // the handler sends it, or comes later, when it sets `run.ended`
};

// How HELP lists the row while the extensions are on.
enum class HelpMark : uint8_t {
  Listed,
  Unimplemented,  // listed with a "*": answered, but it does nothing
  Unlisted,       // the TLS commands, which FEAT announces
};

// The line of FEAT that a row adds, without its leading blank: `text`, and after it,
// when there is `details`, what it says for the connection (MLST's facts).
struct Feature {
  const char* text = nullptr;
  std::string (*details)(const Connection& c) = nullptr;
};

struct CommandRow {
  const char* verb;  // upper case: four letters, or three
  CommandHandler handler;
  Login login = Login::Needed;
  Offered offered = Offered::Always;
  Replies replies = Replies::ByInterpreter;
  const char* alias = nullptr;  // another verb of four letters for the same command (XMKD)
  VerbMatch match = VerbMatch::Word;
  TlsRule tls = TlsRule::None;
  HelpMark help = HelpMark::Listed;
  Feature feature{};
};

// The row that answers `verb` on the connection now, or nullptr when the verb is
// unknown there. A row whose verb matches exactly comes before one that matches by its
// first three letters.
const CommandRow* FindCommand(const std::string& verb, const Connection& c);

// Runs the command of the current command line (Server.CommandLine) on the current
// connection: the login gate, the TLS rule and the handler of its row. An unknown verb
// keeps the reply already in Server.Reply, or gets the login gate's before login.
void RunCommand(CommandRun& run);

// HELP's text while the extensions are on: the commands of the rows in force then, in
// alphabetical order, eleven to a line as in HelpText.
std::string ExtendedHelpText();
// FEAT's lines, each with its leading blank, in alphabetical order: those of the rows
// that the settings offer (the extensions' while they are on, TLS's while it is
// available).
std::vector<std::string> FeatureLines(const Connection& c);
