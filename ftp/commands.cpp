// The command table and its run. The rows come in the order in which the commands are
// told of: the login and the interpreter's own commands, the path commands, the data
// connection and the transfers, then the extensions and TLS. The order does not choose
// between rows: a verb has one row in force at a time (HELP, SIZE and REST have one row
// with the extensions off and another with them on).
#include "ftp/commands.h"

#include <algorithm>
#include <string_view>

#include "config/settings.h"
#include "core/checks.h"
#include "ftp/datachannel.h"
#include "ftp/extensions.h"
#include "ftp/interpreter.h"
#include "ftp/listing.h"
#include "ftp/pathcommands.h"
#include "ftp/security.h"
#include "ftp/transfers.h"

namespace {

using enum Login;
using enum Offered;
using enum Replies;

// clang-format off
const CommandRow Commands[] = {
    // The login and the interpreter's own commands.
    {"HELP", CommandHELP, Anyone, WithoutExtensions, ByHandler},
    {"HELP", CommandExtendedHELP, Anyone, WithExtensions, ByHandler},
    {"QUIT", CommandQUIT, Anyone, Always, ByHandler},
    {"REIN", CommandREIN, Anyone, Always, ByHandler},
    {"USER", CommandUSER, Anyone, Always, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::ClearLoginAllowed},
    {"PASS", CommandPASS, Anyone, Always, EitherWay},
    {"MODE", CommandMODE},
    {"NOOP", CommandNOOP},
    {"ACCT", CommandSuperfluous, Needed, Always, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::None, HelpMark::Unimplemented},
    {"ALLO", CommandSuperfluous, Needed, Always, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::None, HelpMark::Unimplemented},
    {"REST", CommandRestRefused, Needed, WithoutExtensions, ByInterpreter, nullptr,
     VerbMatch::Word, TlsRule::None, HelpMark::Unimplemented},
    {"SITE", CommandSITE},
    {"STAT", CommandSTAT},
    {"TYPE", CommandTYPE},
    {"SYST", CommandSYST},

    // Paths and files.
    {"CWD", CommandCWD, Needed, Always, ByInterpreter, "XCWD", VerbMatch::FirstThree},
    {"CDUP", CommandCDUP},
    {"PWD", CommandPWD, Needed, Always, ByInterpreter, "XPWD", VerbMatch::FirstThree},
    {"MKD", CommandMKD, Needed, Always, ByInterpreter, "XMKD", VerbMatch::FirstThree},
    {"RMD", CommandRMD, Needed, Always, ByInterpreter, "XRMD", VerbMatch::FirstThree},
    {"DELE", CommandDELE},
    {"RNFR", CommandRNFR},
    {"RNTO", CommandRNTO},
    {"SIZE", CommandSIZE, Needed, WithoutExtensions},

    // The data connection and the transfers.
    {"PORT", CommandPORT},
    {"PASV", CommandPASV},
    {"ABOR", CommandABOR},
    {"RETR", CommandRETR, Needed, Always, EitherWay},
    {"STOR", CommandSTOR, Needed, Always, EitherWay},
    {"APPE", CommandAPPE, Needed, Always, EitherWay},
    {"STOU", CommandSTOU, Needed, Always, EitherWay},
    {"LIST", CommandLIST, Needed, Always, EitherWay},
    {"NLST", CommandNLST, Needed, Always, EitherWay},

    // The protocol extensions.
    {"FEAT", CommandFEAT, Anyone, WithExtensionsOrTls, ByHandler},
    {"OPTS", CommandOPTS, Anyone, WithExtensions, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::None, HelpMark::Listed, {"UTF8"}},
    {"EPSV", CommandEPSV, Needed, WithExtensionsOrIPv6, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::None, HelpMark::Listed, {"EPSV"}},
    {"EPRT", CommandEPRT, Needed, WithExtensionsOrIPv6, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::None, HelpMark::Listed, {"EPRT"}},
    {"MDTM", CommandMDTM, Needed, WithExtensions, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::None, HelpMark::Listed, {"MDTM"}},
    {"SIZE", CommandExtendedSIZE, Needed, WithExtensions, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::None, HelpMark::Listed, {"SIZE"}},
    {"MLST", CommandMLST, Needed, WithExtensions, EitherWay, nullptr, VerbMatch::Word,
     TlsRule::None, HelpMark::Listed, {"MLST ", MlstFeatureFacts}},
    {"MLSD", CommandMLSD, Needed, WithExtensions, EitherWay},
    {"REST", CommandREST, Needed, WithExtensions, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::None, HelpMark::Listed, {"REST STREAM"}},

    // TLS.
    {"AUTH", CommandAUTH, Anyone, WithTls, EitherWay, nullptr, VerbMatch::Word,
     TlsRule::BeforeTls, HelpMark::Unlisted, {"AUTH TLS"}},
    {"PBSZ", CommandPBSZ, Anyone, WithTls, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::NeedsTls, HelpMark::Unlisted, {"PBSZ"}},
    {"PROT", CommandPROT, Anyone, WithTls, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::NeedsTls, HelpMark::Unlisted, {"PROT"}},
    {"CCC", CommandCCC, Anyone, WithTls, ByInterpreter, nullptr, VerbMatch::Word,
     TlsRule::None, HelpMark::Unlisted},
};
// clang-format on

// The login gate's reply. RFC 959 answers a command that needs a login with 530, not 503.
std::string LoginGateReply() {
  return WithRfcCode("530", "503 User must log on before issuing any other command");
}

// Whether the settings offer the row to every client: its extensions' switch and TLS.
bool Announced(const CommandRow& row) {
  switch (row.offered) {
    case Always:
      return true;
    case WithoutExtensions:
      return !Server.ProtocolExtensions;
    case WithExtensions:
    case WithExtensionsOrIPv6:
      return Server.ProtocolExtensions;
    case WithExtensionsOrTls:
      return Server.ProtocolExtensions || TlsAvailable();
    case WithTls:
      return TlsAvailable();
  }
  return false;
}

// Whether the row answers on the connection: as the settings offer it, or for what the
// connection is (an IPv6 client, a control connection in TLS).
bool OfferedTo(const CommandRow& row, const Connection& c) {
  if (Announced(row)) return true;
  if (row.offered == WithExtensionsOrIPv6) return IsIPv6Client(c);
  if (row.offered == WithTls) return c.ControlTls;
  return false;
}

// The verb of a line matches a row's word: its four letters, or its three and then a
// blank, the line end or nothing.
bool MatchesWord(std::string_view verb, std::string_view word) {
  if (word.size() == 4 || verb.size() < 4) return verb == word;
  return verb.substr(0, 3) == word && (verb[3] == ' ' || verb[3] == '\r');
}

bool MatchesExactly(const CommandRow& row, std::string_view verb) {
  return (row.match == VerbMatch::Word && MatchesWord(verb, row.verb)) ||
         (row.alias != nullptr && verb == row.alias);
}

bool MatchesFirstThree(const CommandRow& row, std::string_view verb) {
  return row.match == VerbMatch::FirstThree && verb.substr(0, 3) == row.verb;
}

// A cell of HELP's list: the name in four columns after a blank, or after "*" when the
// command does nothing; the first cell of a line has no blank in front.
std::string HelpCell(const CommandRow& row, bool first) {
  std::string cell = row.help == HelpMark::Unimplemented ? "*" : first ? "" : " ";
  const std::string_view name = row.verb;
  cell.append(name.size() < 4 ? 4 - name.size() : 0, ' ');
  cell += name;
  return cell;
}

constexpr int HelpCellsPerLine = 11;

// The row that `matches` and is offered to the connection. A verb has one row in force
// at a time: where checks are made, no other row may match it as well.
template <typename Matches>
const CommandRow* FirstOffered(const Connection& c, Matches matches) {
  const CommandRow* found = nullptr;
  for (const CommandRow& row : Commands) {
    if (!matches(row) || !OfferedTo(row, c)) continue;
    if (!InvariantChecks) return &row;
    KELVADON_CHECK(found == nullptr, "in the command table",
                   std::string("two rows in force for ") + row.verb);
    found = &row;
  }
  return found;
}

}  // namespace

const CommandRow* FindCommand(const std::string& verb, const Connection& c) {
  const CommandRow* found =
      FirstOffered(c, [&verb](const CommandRow& row) { return MatchesExactly(row, verb); });
  if (found != nullptr) return found;
  return FirstOffered(c, [&verb](const CommandRow& row) { return MatchesFirstThree(row, verb); });
}

void RunCommand(CommandRun& run) {
  Connection& c = run.Record();
  const CommandRow* row = FindCommand(run.verb, c);
  if ((row == nullptr || row->login == Login::Needed) && c.State != LoginState::LoggedIn) {
    Server.Reply = LoginGateReply();
    return;
  }
  if (row == nullptr) return;  // the unknown verb's 500
  if (TlsRefuses(row->tls, c, row->verb)) return;
  row->handler(run);
  if (row->replies == ByHandler) run.ended = true;
  KELVADON_CHECK(row->replies != ByInterpreter || !run.ended, "after a command",
                 std::string(row->verb) + " sent a reply that its row leaves to the interpreter");
}

std::string ExtendedHelpText() {
  std::vector<const CommandRow*> listed;
  for (const CommandRow& row : Commands)
    if (row.help != HelpMark::Unlisted && row.offered != WithoutExtensions &&
        row.offered != WithTls)
      listed.push_back(&row);
  std::sort(listed.begin(), listed.end(), [](const CommandRow* a, const CommandRow* b) {
    return std::string_view(a->verb) < std::string_view(b->verb);
  });
  std::string text =
      "Server Running Kelvadon software\r\n"
      "\r\n"
      "Server commands are :\r\n"
      "\r\n";
  for (size_t i = 0; i < listed.size(); ++i) {
    const bool first = i % HelpCellsPerLine == 0;
    if (!first) text += ',';
    text += HelpCell(*listed[i], first);
    if (i + 1 == listed.size() || (i + 1) % HelpCellsPerLine == 0) text += "\r\n";
  }
  return text +
         "\r\n"
         "Commands marked with a * are unimplemented";
}

std::vector<std::string> FeatureLines(const Connection& c) {
  std::vector<std::string> lines;
  for (const CommandRow& row : Commands) {
    if (row.feature.text == nullptr || !Announced(row)) continue;
    std::string line = std::string(" ") + row.feature.text;
    if (row.feature.details != nullptr) line += row.feature.details(c);
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}
