#include "ftp/interpreter.h"

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <utility>

#include "config/settings.h"
#include "core/bans.h"
#include "core/console.h"
#include "core/log.h"
#include "core/release.h"
#include "ftp/commandline.h"
#include "ftp/commands.h"
#include "ftp/controlchannel.h"
#include "ftp/datachannel.h"
#include "ftp/extensions.h"
#include "ftp/pathcommands.h"
#include "ftp/transfers.h"
#include "platform/password.h"
#include "platform/registry.h"

const char* const HelpText =
    "Server Running Kelvadon software\r\n"
    "\r\n"
    "Server commands are :\r\n"
    "\r\n"
    "ABOR,*ACCT,*ALLO, APPE, CDUP,  CWD, DELE, HELP, LIST,  MKD, MODE\r\n"
    "NLST, NOOP, PASS, PASV, PORT,  PWD, QUIT, REIN,*REST, RETR,  RMD\r\n"
    "RNFR, RNTO, SITE,*SMNT, SYST, STAT, STOR, STOU, STRU, TYPE, USER\r\n"
    "\r\n"
    "Commands marked with a * are unimplmented";

namespace {

constexpr size_t TelnetLineLimit = 999;
const char* const PasswordMask = "********";
const char* const NotImplemented = "202 Command not implemented, superfluous at this site.";
// A wrong password is answered only after this delay, and a connection that has given
// this many is closed: guessing is slow, and costs a new connection every few tries.
constexpr int FailedLoginDelayMs = 1000;
constexpr int FailedLoginLimit = 3;

// Whether a refused login counts towards a ban of its address (core/bans.h): a guess
// does (a wrong password, an unknown or disabled account, the wrong password that ends
// the connection); the operator's own refusal does not.
enum class Guess { Counts, Not };

// A refused login: one server-log line, whatever "Log Options" holds, naming the account
// and the client's address, for the operator and for tools that watch the log (fail2ban).
// Every refusal passes here once, from the one place where its cause is found.
void LoginFailed(const Connection& c, const std::string& account, const char* reason,
                 Guess guess = Guess::Counts) {
  WriteServerLog("Failed login for : " + account + " from " + c.PeerAddressText + " (" + reason +
                 ")");
  if (guess == Guess::Counts) CountFailedLogin(AddressOf(c));
}

std::string UpperVerb(const std::string& line) { return UpperCase(line.substr(0, 4)); }

// The verb as the 500 reply quotes it: without control characters.
std::string QuotedVerb(const std::string& verb) {
  std::string quoted;
  for (char ch : verb)
    if (static_cast<unsigned char>(ch) >= 32) quoted += ch;
  return quoted;
}

// Asks the operator (a box in a nested event loop) while the connection's command input
// waits: what the client sends meanwhile stays unread until the command has been answered.
// False when the connection went away meanwhile.
template <typename Ask>
bool AskWhileInputWaits(const Occupant& who, Ask ask) {
  PauseCommandInput(who.slot);
  ask();
  if (!who.StillThere()) return false;
  Server.CurrentSlot = who.slot;
  return true;
}

// The login once its password has been accepted: the operator's question, when the
// account asks for one, and the login itself. False when the connection went away while
// the operator was asked: the login is abandoned without a reply. `asked`: the operator
// was asked.
bool CompleteLogin(const Occupant& who, bool& asked) {
  Connection& c = Connections[who.slot];
  if (c.User.Flags & ManualAuth) {
    bool yes = false;
    asked = true;
    const std::string question = "User : " + FieldText(c.User.UserId) +
                                 "\r\n\r\nis attempting to connect to the FTP server."
                                 "\r\nDo you authorize the connection ?";
    if (!AskWhileInputWaits(who, [&] { yes = AskYesNo(question); })) return false;
    if (!yes) {
      c.State = LoginState::Connected;
      Server.Reply = "530 Not Logged in - connection manually refused";
      LoginFailed(c, FieldText(c.User.UserId), "refused by the operator", Guess::Not);
      return true;
    }
  }
  Server.Reply = "230 User logged in OK - Proceed";
  OpenConnectionLog();
  WriteInformationalLog(FieldText(c.User.UserId) + " logged in");
  c.State = LoginState::LoggedIn;
  TearDownDataChannel(c);
  c.PortAddressText.clear();  // a new login starts without a PORT target
  c.PortNumber = 0;
  if (c.User.Flags & HomeRoot) {
    c.CurrentDir = "/";
  } else {
    c.CurrentDir = ToFtpSeparators(FieldText(c.User.HomeDir));
    if (c.CurrentDir.empty() || c.CurrentDir.back() != '/') c.CurrentDir += '/';
  }
  return true;
}

// A wrong password, with the connection's input paused: the refusal goes out after the
// delay, and after the last failure that a connection may have, the connection closes.
void RefuseLogin(const Occupant& who) {
  Connection& c = Connections[who.slot];
  ++c.FailedLogins;
  LoginFailed(c, FieldText(c.User.UserId),
              c.FailedLogins >= FailedLoginLimit ? "too many failures" : "wrong password");
  QTimer::singleShot(FailedLoginDelayMs, QCoreApplication::instance(), [who] {
    if (!who.StillThere()) return;
    Server.CurrentSlot = who.slot;
    Server.Reply = "530 Incorrect password - Not logged in.";
    SendCommandReply(who.socket);
    if (Connections[who.slot].FailedLogins >= FailedLoginLimit)
      ReleaseSlotLoginsFailed(who.slot);
    else
      ResumeCommandInput(who.slot);
    CheckConnectionTable("after a refused password");
  });
}

// The password check has ended, off the event loop, while the connection's input waited.
// The login goes on only if the connection is still the one that sent PASS.
void PasswordChecked(const Occupant& who, bool accepted) {
  if (!who.StillThere()) return;
  Server.CurrentSlot = who.slot;
  if (!accepted) {
    RefuseLogin(who);
    return;
  }
  bool asked = false;
  if (CompleteLogin(who, asked)) {
    SendCommandReply(who.socket);
    if (asked) ResumeCommandInput(who.slot);
    ResumeCommandInput(who.slot);
  }
  CheckConnectionTable("after a password check");
}

}  // namespace

// The first login step: the account that the argument names.
void CommandUSER(CommandRun& run) {
  Connection& c = run.Record();
  ResetProtocolState(c);  // a new login begins
  const std::string name = CommandArgument();
  TUser record{};
  bool found = false;
  try {
    found = Server.Registry && LookUpUser(*Server.Registry, name, record);
  } catch (const std::exception& failure) {
    ReportError(OtherFailure, std::string("Error reading user account : ") + failure.what());
    found = false;
  }
  if (!found) {
    Server.Reply = "530 User name unrecognised - Not logged in";
    c.State = LoginState::Connected;
    LoginFailed(c, name, "unknown account");
    return;
  }
  Server.Reply = "331 User name OK - need password.";
  c.State = LoginState::UserAccepted;
  if (c.ConnWindow) c.ConnWindow->SetCaption(name + " " + LongTimeText());
  c.User = record;
  if (c.User.Flags & DisableUser) {
    Server.Reply = "530 User name disabled - Not logged in";
    c.State = LoginState::Connected;
    LoginFailed(c, FieldText(c.User.UserId), "disabled account");
  }
}

// The second login step. A password to check is hashed off the event loop while the
// connection's later input waits, and the login goes on when that is done: the command
// ends without a reply now.
void CommandPASS(CommandRun& run) {
  Connection& c = run.Record();
  if (c.State != LoginState::UserAccepted) {
    Server.Reply = "503 Bad Sequence - Need UserID First";
    return;
  }
  if (c.User.Flags & AllowAnyPass) {
    run.gone = !CompleteLogin(run.who, run.asked);
    return;
  }
  PauseCommandInput(run.who.slot);
  run.ended = true;
  platform::VerifyPasswordInBackground(
      CommandArgument(), FieldText(c.User.Password),
      [who = run.who](bool accepted) { PasswordChecked(who, accepted); });
}

void CommandHELP(CommandRun& run) {
  Server.Reply = HelpText;
  SendMultiLineReply(run.Socket(), "214", Server.Reply);
}

void CommandQUIT(CommandRun& run) { ReleaseSlotQuit(run.who.slot); }

void CommandREIN(CommandRun& run) {
  SendMultiLineReply(run.Socket(), "220", Server.WelcomeMessage);
  run.Record().State = LoginState::Connected;
}

void CommandMODE(CommandRun&) {
  const std::string mode = UpperCase(CommandArgument());
  Server.Reply = mode == "S" ? "200 Working in stream mode." : "504 Only stream mode is supported.";
}

void CommandNOOP(CommandRun&) { Server.Reply = "200 No operation completed successfully"; }

void CommandSuperfluous(CommandRun&) { Server.Reply = NotImplemented; }

void CommandRestRefused(CommandRun&) {
  // A 2xx would tell the client that the transfer restarts where it asks, and it would
  // then append the whole file to its partial copy: REST is refused unless the
  // extensions make transfers restart.
  Server.Reply = "502 Command not implemented.";
}

void CommandSITE(CommandRun& run) {
  if (CommandArgument() == "SHUTDOWN") {
    run.asked = true;
    if (!AskWhileInputWaits(run.who, [] { TheConsole().RequestClose(); })) {
      run.gone = true;
      return;
    }
  }
  Server.Reply = NotImplemented;
}

void CommandSTAT(CommandRun&) { Server.Reply = "211 Tollerwyn FTP server 32-bit V2.0"; }

void CommandTYPE(CommandRun&) { Server.Reply = "200 Type Successful"; }

void CommandSYST(CommandRun&) {
  Server.Reply = "215 MSDOS A N (Kelvadon by Tollerwyn International)";
}

namespace {

// Runs one command line (Server.CommandLine, ending with CR LF) for the occupant.
void RunCommandLine(const Occupant& who) {
  Server.CurrentSlot = who.slot;
  Connection& c = Connections[who.slot];
  // A command finds the transfer as the copy's calls so far have left it.
  SettleTransferCopy(c);
  std::string& line = Server.CommandLine;

  StripTelnet(line);
  // An empty line is not a command; a bare line end is one, whose verb is empty.
  if (line.empty()) return;

  CommandRun run{who, UpperVerb(line)};
  const std::string& verb = run.verb;
  if (Server.LogOptions & LogIncomingCommands) {
    const std::string text = line.substr(0, line.size() >= 2 ? line.size() - 2 : 0);
    WriteConnectionLog(verb == "PASS" ? text.substr(0, 4) + " " + PasswordMask : text);
  }
  c.IdleMinutes = Server.IdleTimeout;
  if (c.ConnWindow) c.ConnWindow->SetTimeOut(Server.IdleTimeout);
  Server.Reply = "500 " + QuotedVerb(verb) + " Command not recognised";

  HoldCurrentDirectory();
  RunCommand(run);
  if (run.gone) return;  // the connection went away while the command waited

  Server.CurrentSlot = who.slot;
  if (!run.ended && c.ControlSocket == who.socket) SendCommandReply(who.socket);
  c.LastCommand = verb;
  // The lines that came while the operator was asked run after this command's reply.
  if (run.asked) ResumeCommandInput(who.slot);
}

}  // namespace

bool TakeLine(Connection& c, std::string& line) {
  for (;;) {
    const size_t end = c.PendingInput.find('\n');
    if (end == std::string::npos) return false;
    std::string raw = c.PendingInput.substr(0, end);
    c.PendingInput.erase(0, end + 1);
    if (c.DiscardingLongLine) {
      c.DiscardingLongLine = false;
      continue;
    }
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    const size_t zero = raw.find('\0');
    const bool cut = zero != std::string::npos;
    if (cut) raw.resize(zero);
    if (raw.size() > MaxCommandLine) {
      line = std::string("\0", 1);  // answered as too long by the caller
      return true;
    }
    // A line whose text a zero byte ended before it began is empty.
    line = (cut && raw.empty()) ? std::string() : raw + "\r\n";
    return true;
  }
}

void StripTelnet(std::string& line) {
  if (line.empty() || static_cast<unsigned char>(line[0]) != 255) return;
  while (!line.empty() && static_cast<unsigned char>(line[0]) == 255)
    line.erase(0, line.size() < 2 ? line.size() : 2);
  if (line.size() > TelnetLineLimit) line.resize(TelnetLineLimit);
}

namespace {

void ScheduleTurn(const Occupant& who);

// Runs the complete lines that wait, in order, until none is left, the connection has
// gone, its input has been paused or its turn is over; lines still left then get a later
// turn. A line still too long without its end is refused.
void RunWaitingLines(const Occupant& who) {
  Connection& c = Connections[who.slot];
  std::string line;
  const auto began = std::chrono::steady_clock::now();
  for (int run = 0; who.StillThere() && c.InputPauses == 0; ++run) {
    if (c.PendingInput.find('\n') == std::string::npos) break;
    if (run == LinesPerTurn ||
        std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(TurnBudgetMs)) {
      ScheduleTurn(who);
      return;
    }
    if (!TakeLine(c, line)) break;
    if (line.size() == 1 && line[0] == '\0') {
      Server.CurrentSlot = who.slot;
      SendReplyLine(who.socket, "500 Command line too long");
      continue;
    }
    Server.CommandLine = line;
    RunCommandLine(who);
  }
  // Only an unfinished line is left once the input runs. One beyond the limit is refused
  // once; what more of it comes is dropped until its end.
  if (!who.StillThere() || c.InputPauses > 0) return;
  if (c.DiscardingLongLine) {
    c.PendingInput.clear();
  } else if (c.PendingInput.size() > MaxCommandLine) {
    Server.CurrentSlot = who.slot;
    SendReplyLine(who.socket, "500 Command line too long");
    c.PendingInput.clear();
    c.DiscardingLongLine = true;
  }
}

// Asks for the connection's socket to be received again.
void ReadAgain(int slot) {
  Connection& c = Connections[slot];
  Server.CurrentSlot = slot;
  if (platform::WSAAsyncSelect(c.ControlSocket, Server.NotifyWindow, ControlSocketMessage,
                               ControlSocketEvents) != 0)
    ReportError(SocketFailure, "Error resuming input on control socket");
}

// After lines have run, while the input runs: with lines left for a later turn, reading
// waits for that; with none, a close that waited behind them releases the slot, or else
// the socket is received again where it was left (always, with `read`).
void AfterWaitingLines(const Occupant& who, bool read) {
  Connection& c = Connections[who.slot];
  if (!who.StillThere() || c.InputPauses > 0) return;
  if (c.TurnPending) {
    if (read) c.ReadDeferred = true;
    return;
  }
  const bool deferred = std::exchange(c.ReadDeferred, false);
  if (c.CloseDeferred) {
    ReleaseSlotClientClosed(who.slot, who.socket);
    return;
  }
  if (read || deferred) ReadAgain(who.slot);
}

// The connection's next turn, once the events that wait before it have been handled.
void ScheduleTurn(const Occupant& who) {
  if (std::exchange(Connections[who.slot].TurnPending, true)) return;
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [who] {
        if (!who.StillThere()) return;
        Connection& c = Connections[who.slot];
        c.TurnPending = false;
        if (c.InputPauses > 0) return;  // the lines run when the input resumes
        RunWaitingLines(who);
        AfterWaitingLines(who, false);
        CheckConnectionTable("after a turn of received lines");
      },
      Qt::QueuedConnection);
}

}  // namespace

bool DeferRead(int slot) {
  Connection& c = Connections[slot];
  if (c.InputPauses > 0) return true;  // its resume receives again
  if (!c.TurnPending) return false;
  c.ReadDeferred = true;
  return true;
}

bool DeferClose(int slot) {
  Connection& c = Connections[slot];
  if (!c.TurnPending || c.InputPauses > 0) return false;
  c.CloseDeferred = true;
  return true;
}

std::string UpperCase(std::string text) {
  for (char& ch : text)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return text;
}

bool IsDigits(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

void SendCommandReply(SOCKET socket) {
  if (Server.Reply.empty()) return;
  SendReplyLine(socket, Server.Reply);
  if (Server.LogOptions & LogOutgoingResponses) WriteConnectionLog(Server.Reply);
}

std::string CommandArgument() {
  const std::string& line = Server.CommandLine;
  if (line.size() <= 7) return {};
  return line.substr(5, line.size() - 7);
}

std::string ArgumentAfterSpace() {
  const std::string& line = Server.CommandLine;
  const size_t blank = line.find(' ');
  if (blank == std::string::npos || line.size() < 2) return {};
  const size_t end = line.size() - 2;
  if (blank + 1 >= end) return {};
  return line.substr(blank + 1, end - blank - 1);
}

void InterpretCommand(SOCKET socket) {
  Server.CurrentSlot = FindControlSlot(socket);
  if (Server.CurrentSlot == 0) return;
  Connection& c = Connections[Server.CurrentSlot];
  if (Server.LogOptions & LogControlMessages)
    WriteConnectionLog("Control message received FD_READ on socket " + std::to_string(socket));
  c.BytesIn += Server.LastResult;
  if (c.ConnWindow) c.ConnWindow->SetBytesIn(c.BytesIn);
  c.PendingInput.append(Server.ControlBuffer.data(), static_cast<size_t>(Server.LastResult));
  RunWaitingLines({Server.CurrentSlot, socket, c.Serial});
}

void PauseCommandInput(int slot) {
  Connection& c = Connections[slot];
  if (c.ControlSocket == 0) return;
  Server.CurrentSlot = slot;
  if (c.InputPauses++ > 0) return;
  // The same request without the read: the close is still reported.
  if (platform::WSAAsyncSelect(c.ControlSocket, Server.NotifyWindow, ControlSocketMessage,
                               ControlSocketEvents & ~platform::FD_READ) != 0)
    ReportError(SocketFailure, "Error pausing input on control socket");
}

void ResumeCommandInput(int slot) {
  Connection& c = Connections[slot];
  if (c.ControlSocket == 0 || c.InputPauses == 0 || --c.InputPauses > 0) return;
  const Occupant who{slot, c.ControlSocket, c.Serial};
  RunWaitingLines(who);
  AfterWaitingLines(who, true);
}
