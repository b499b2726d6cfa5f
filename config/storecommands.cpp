/*
 * Runs the command-line commands that show and edit the accounts and settings of a registry store.
 * RunStoreCommand finds the command word, passes the arguments to RunAccountCommand or
 * RunSettingCommand and turns the outcome into an exit status. Refusals travel up as a thrown
 * CommandEnd, so the helpers return good values or do not return. The shape of the command is
 * checked first, then OpenStore loads the store into the global Server state, from which the
 * settings table takes its current values, and changes are written last. Tables of boxes, switches
 * and settings drive the parsing, the checks and the display.
 */
#include "config/storecommands.h"

#include <QCommandLineParser>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "config/accountrules.h"
#include "config/settings.h"
#include "config/userrecord.h"
#include "core/bans.h"
#include "core/state.h"
#include "ftp/security.h"
#include "platform/password.h"
#include "platform/registry.h"
#include "platform/terminal.h"

namespace {

// These three numbers are the exit statuses that both help texts promise, so scripts may depend on
// them.
constexpr int Done = 0;
constexpr int Refused = 1;
constexpr int UsageError = 2;

// What ends a command early: its exit status and the one line that says why.
struct CommandEnd {
  int status;
  // Carries no line end and no program name: RunStoreCommand adds both when it prints the text.
  std::string why;
};

// CommandEnd does not derive from std::exception, so a refusal thrown inside the try blocks below
// passes their RegistryError handlers and arrives unchanged in RunStoreCommand.
[[noreturn]] void Refuse(const std::string& why) { throw CommandEnd{Refused, why}; }
// For a command line that is wrong in itself, as against a refusal by the store or its rules.
// Being noreturn, it lets SettingNamed end without a return value.
[[noreturn]] void Usage(const std::string& why) { throw CommandEnd{UsageError, why}; }

// Arguments come as QString, while the store, the rules and the output work with bytes in the
// local encoding. Text is the way back.
std::string Bytes(const QString& text) { return text.toLocal8Bit().toStdString(); }
QString Text(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The length is passed to fwrite, so a NUL byte inside a stored value does not cut the line short.
void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// The store that --registry names, or the default one, loaded as a start loads it: a
// store without settings gets the defaults and the account "anonymous" first.
platform::Registry& OpenStore(const QCommandLineParser& parser, const QCommandLineOption& file) {
  const std::string name =
      parser.isSet(file) ? Bytes(parser.value(file)) : platform::Registry::DefaultFile();
  try {
    // Server.Registry must be set before LoadSettings, which takes the registry from there and not
    // from a parameter.
    Server.Registry = std::make_unique<platform::Registry>(name);
    LoadSettings();
  } catch (const std::exception& failure) {
    // Refuse never returns, so the dereference below is reached only with a loaded registry.
    Refuse("The settings store " + name + " cannot be used: " + failure.what());
  }
  return *Server.Registry;
}

// One shared object serves both the adding of the option to a parser and the later lookup of its
// value. Being static, the returned reference stays valid.
const QCommandLineOption& RegistryOption() {
  static const QCommandLineOption option(
      QStringLiteral("registry"), QStringLiteral("The settings store."), QStringLiteral("FILE"));
  return option;
}

const QCommandLineOption& HelpOption() {
  static const QCommandLineOption option({QStringLiteral("h"), QStringLiteral("help")},
                                         QStringLiteral("This help."));
  return option;
}

// The options that the command does not take, among those given.
void RefuseOptionsBeyond(const QCommandLineParser& parser, const QStringList& taken,
                         const QString& command) {
  // The account parser knows the options of all its commands, so "account list --home X" parses
  // without error and has to be caught here. --registry is let through for every command.
  for (const QString& name : parser.optionNames())
    if (name != QLatin1String("registry") && !taken.contains(name))
      Usage("'" + Bytes(command) + "' takes no --" + Bytes(name));
}

// --- kelvadon account ---------------------------------------------------------------

const char* const AccountHelp =
    "Usage: kelvadon account COMMAND [NAME] [OPTIONS]\n"
    "\n"
    "The FTP accounts of the settings store, with the rules of the User Security dialog.\n"
    "A running server sees a change at the account's next login.\n"
    "\n"
    "Commands:\n"
    "  list                 The accounts' names, one per line.\n"
    "  show NAME            The account's fields (never its password).\n"
    "  add NAME [OPTIONS]   Make an account as the dialog's New makes it (home directory\n"
    "                       C:\\, every file type visible, every permission granted),\n"
    "                       then apply the options. Asks for its password, unless\n"
    "                       --any-password. Refused when an account of that name exists.\n"
    "  set NAME OPTIONS     Change what the options name.\n"
    "  passwd NAME          Set the account's password.\n"
    "  delete NAME          Delete the account (not anonymous).\n"
    "\n"
    "Options of add and set (each box of the dialog by its caption):\n"
    "  --allow LIST         Tick these boxes of Permissions and Visible File Types; LIST\n"
    "                       is a comma-separated list of upload, download, file-maint,\n"
    "                       dir-maint, read-only, hidden, system, directories.\n"
    "  --deny LIST          Clear these boxes.\n"
    "  --home DIR           Home directory: drive, colon and path ('C:\\pub'); without a\n"
    "                       drive the account's drive stays.\n"
    "  --home-is-root, --no-home-is-root      Home directory is root\n"
    "  --any-password, --no-any-password      Allow any password\n"
    "  --disable, --enable                    Disable User\n"
    "  --manual-auth, --no-manual-auth        Manual Auth Required\n"
    "  --log-file FILE      The account's log file; '' for none.\n"
    "  --append-log, --no-append-log          Append log file for each connection\n"
    "\n"
    "Options of add and passwd:\n"
    "  --password-stdin     Read the password from the first line of standard input,\n"
    "                       instead of asking for it twice on the terminal without\n"
    "                       showing it.\n"
    "\n"
    "Options of every command:\n"
    "  --registry FILE      The settings store (default\n"
    "                       ~/.config/kelvadon/registry.sqlite).\n"
    "  -h, --help           This help.\n"
    "\n"
    "Passwords are stored as salted hashes and never printed; an empty one is refused.\n"
    "Exit status: 0 done, 1 refused (one line on standard error says why), 2 a usage\n"
    "error.\n";

// A box of the dialog: its caption, its option word, its flag.
struct FlagWord {
  const char* caption;
  const char* word;
  uint32_t flag;
};

// The boxes that --allow and --deny name, in the order of the dialog's groups.
const std::vector<FlagWord>& PermissionWords() {
  // A row added here is picked up by FlagsOfList and ShowAccount, but the words are also written
  // out by hand in AccountHelp and in the message of FlagsOfList. The order is that of the lists
  // that show prints.
  static const std::vector<FlagWord> words = {
      {"Upload", "upload", AllowUpload},
      {"Download", "download", AllowDownload},
      {"File Maint", "file-maint", AllowFileMaint},
      {"Dir Maint", "dir-maint", AllowDirMaint},
      {"Read Only", "read-only", ShowReadOnly},
      {"Hidden", "hidden", ShowHidden},
      {"System", "system", ShowSystem},
      {"Directories", "directories", ShowDirectories},
  };
  return words;
}

// The boxes that have an option and its --no- form (Disable User: --disable, --enable).
struct SwitchOption {
  const char* caption;
  const char* on;
  const char* off;
  uint32_t flag;
};

const std::vector<SwitchOption>& Switches() {
  // Each row yields two parser options, a step in ApplyEdits and a line of show. The option words
  // must differ from all other option names, since the parser and ApplyEdits tell them apart by
  // name alone.
  static const std::vector<SwitchOption> switches = {
      {"Home directory is root", "home-is-root", "no-home-is-root", HomeRoot},
      {"Allow any password", "any-password", "no-any-password", AllowAnyPass},
      {"Disable User", "disable", "enable", DisableUser},
      {"Manual Auth Required", "manual-auth", "no-manual-auth", ManualAuth},
      {"Append log file for each connection", "append-log", "no-append-log", AppendLog},
  };
  return switches;
}

// The stored spelling of the account that `name` names, as a login finds it.
std::optional<std::string> StoredName(platform::Registry& registry, const std::string& name) {
  // Callers go on with the spelling found here, not the typed one, so reading, writing and
  // deleting address the record under the name it has in the store.
  for (const std::string& stored : ListUsers(registry))
    if (platform::SameValueName(stored, name)) return stored;
  return std::nullopt;
}

// Turns a missing account into a refusal, so the commands that need one can use the result without
// a test.
std::string ExistingAccount(platform::Registry& registry, const std::string& name) {
  const std::optional<std::string> stored = StoredName(registry, name);
  if (!stored) Refuse("There is no account " + name);
  return *stored;
}

// Expects a name that ExistingAccount returned. A failed lookup then points at the record's form
// and not at a missing account, which is what the message says.
TUser ReadAccount(platform::Registry& registry, const std::string& name) {
  TUser user = EmptyUserRecord();
  if (!LookUpUser(registry, name, user))
    Refuse("The account " + name + " cannot be read: its record is not a 624-byte binary value");
  return user;
}

// The flags that a list of --allow or --deny names.
uint32_t FlagsOfList(const QStringList& lists, const char* option) {
  // An option may be given several times, and its lists add up: "--allow upload,hidden --allow
  // system" gives three flags. Repeating a word does no harm.
  uint32_t flags = 0;
  for (const QString& list : lists) {
    for (const QString& word : list.split(QLatin1Char(','))) {
      // Blanks and capitals are forgiven, so " Upload" matches. An empty word, as in
      // "upload,,hidden", matches no row and is a usage error.
      const std::string name = Bytes(word.trimmed().toLower());
      const auto found = std::find_if(PermissionWords().begin(), PermissionWords().end(),
                                      [&](const FlagWord& w) { return name == w.word; });
      if (found == PermissionWords().end())
        Usage(std::string("--") + option +
              " takes upload, download, file-maint, dir-maint, read-only, hidden, system, "
              "directories, not '" +
              name + "'");
      flags |= found->flag;
    }
  }
  return flags;
}

// The options that the account parser adds beside --registry and --help. Their descriptions are
// empty because AccountHelp is written by hand. A value name such as LIST is what makes an option
// take a value.
struct AccountOptions {
  QCommandLineOption allow{QStringLiteral("allow"), QString(), QStringLiteral("LIST")};
  QCommandLineOption deny{QStringLiteral("deny"), QString(), QStringLiteral("LIST")};
  QCommandLineOption home{QStringLiteral("home"), QString(), QStringLiteral("DIR")};
  QCommandLineOption logFile{QStringLiteral("log-file"), QString(), QStringLiteral("FILE")};
  QCommandLineOption passwordStdin{QStringLiteral("password-stdin"), QString()};
  std::vector<QCommandLineOption> switches;

  AccountOptions() {
    // Builds both forms of each switch from the table, so a new row there needs no change here.
    for (const SwitchOption& s : Switches()) {
      switches.emplace_back(QString::fromLatin1(s.on), QString());
      switches.emplace_back(QString::fromLatin1(s.off), QString());
    }
  }
  // The names of the options that add and set take.
  static QStringList EditNames() {
    // Leaves out password-stdin, because add takes it and set does not. RunAccountCommand appends
    // it where it belongs.
    QStringList names{QStringLiteral("allow"), QStringLiteral("deny"), QStringLiteral("home"),
                      QStringLiteral("log-file")};
    for (const SwitchOption& s : Switches())
      names << QString::fromLatin1(s.on) << QString::fromLatin1(s.off);
    return names;
  }
};

// The options of add and set applied to `user`, as the dialog's Save stores its fields.
// False when they change nothing.
bool ApplyEdits(const QCommandLineParser& parser, const AccountOptions& options, TUser& user) {
  // Works on the caller's copy of the record. A refusal halfway through therefore leaves the store
  // as it was, because UpdateUser comes later.
  bool changed = false;
  for (const SwitchOption& s : Switches()) {
    const bool on = parser.isSet(QString::fromLatin1(s.on));
    const bool off = parser.isSet(QString::fromLatin1(s.off));
    if (on && off) Usage(std::string("--") + s.on + " and --" + s.off + " contradict each other");
    if (on) user.Flags |= s.flag;
    if (off) user.Flags &= ~s.flag;
    // Counts that an option was given, not that a bit flipped: --enable on an account that is
    // already enabled still makes set store the record.
    changed = changed || on || off;
  }
  const uint32_t allowed = FlagsOfList(parser.values(options.allow), "allow");
  const uint32_t denied = FlagsOfList(parser.values(options.deny), "deny");
  // With no box in both lists, the order of setting and clearing below cannot matter.
  if (allowed & denied) Usage("--allow and --deny name the same box");
  // Boxes that neither list names keep their state. With --allow upload --deny hidden, the OR sets
  // the upload bit and the AND clears the hidden bit.
  user.Flags = (user.Flags | allowed) & ~denied;
  changed = changed || parser.isSet(options.allow) || parser.isSet(options.deny);

  if (parser.isSet(options.home)) {
    const QString text = parser.value(options.home);
    if (!HomeDirFits(text))
      Refuse("The home directory '" + Bytes(text) +
             "' does not fit: a drive of one letter, and at most " + std::to_string(MaxHomeDir) +
             " bytes after it");
    const std::string home = Bytes(text);
    // "C:\pub" has its colon at index 1 and sets the drive to C, while "\pub" leaves the drive
    // alone. The length test keeps the index inside a text of one byte or none.
    if (home.size() >= 2 && home[1] == ':') user.HomeDrive = home[0];
    SetFieldText(user.HomeDir, StoredHomeDir(home));
    changed = true;
  }
  // The test is whether the option was given, not whether its value is empty, so --log-file ''
  // clears the name.
  if (parser.isSet(options.logFile)) {
    const QString text = parser.value(options.logFile);
    if (!LogFileFits(text))
      Refuse("The log file name is too long: it holds at most " + std::to_string(MaxLogFile) +
             " bytes");
    SetFieldText(user.LogFile, Bytes(text));
    changed = true;
  }
  return changed;
}

// A new password: the first line of standard input, or typed twice on the terminal.
std::string NewPassword(bool fromStandardInput, const std::string& account) {
  // Whichever way the password comes, it passes the same checks at the end. The callers store the
  // record after this returns, so a refusal here changes no account.
  std::string password;
  if (fromStandardInput) {
    if (!platform::ReadStandardInputLine(password)) Refuse("No password on standard input");
  } else {
    if (!platform::ReadHiddenLine("Password for " + account + ": ", password))
      Refuse(
          "No terminal to type the password on: give it on standard input with "
          "--password-stdin");
    std::string again;
    // A second reading that fails counts as a mismatch, so a password typed just once is never
    // taken.
    if (!platform::ReadHiddenLine("Again: ", again) || again != password)
      Refuse("The two passwords differ: nothing was changed");
  }
  if (password.empty())
    Refuse(
        "An empty password is refused: for an account that takes any password, use "
        "--any-password");
  // The limit counts bytes, not characters: in UTF-8 an accented letter uses up two of them. A
  // password with a NUL byte is refused here as well.
  if (password.find('\0') != std::string::npos || password.size() > size_t(MaxPassword))
    Refuse("The password is too long: a password holds at most " + std::to_string(MaxPassword) +
           " bytes");
  return password;
}

void ShowAccount(const std::string& name, const TUser& user) {
  const auto yesNo = [&](uint32_t flag) { return std::string(user.Flags & flag ? "yes" : "no"); };
  Print("Account: " + name);
  // Only the field's first byte is looked at, to tell an empty password from a set one. Nothing of
  // the content is printed.
  Print(std::string("Password: ") +
        (user.Password[0] == 0 ? "none (an empty password)" : "set (stored hashed)"));
  // A drive of 0 means that none is stored. The prefix is then left out instead of printing a NUL
  // byte and a colon.
  const std::string drive = user.HomeDrive != 0 ? std::string(1, user.HomeDrive) + ":" : "";
  Print("Home directory: " + drive + FieldText(user.HomeDir));
  const std::string logFile = FieldText(user.LogFile);
  Print("Log file: " + (logFile.empty() ? std::string("(none)") : logFile));
  for (const SwitchOption& s : Switches()) Print(std::string(s.caption) + ": " + yesNo(s.flag));
  std::string allowed, denied;
  for (const FlagWord& w : PermissionWords()) {
    // The reference picks one of the two lists, so each word lands in exactly one of them. The
    // words are those that --allow and --deny take, so a list that is not empty can be given back
    // to them.
    std::string& list = user.Flags & w.flag ? allowed : denied;
    list += (list.empty() ? "" : ",") + std::string(w.word);
  }
  Print("Allowed: " + allowed);
  Print("Denied: " + denied);
}

// Checks the command line, opens the store, then runs one command. The branches that change
// something do so in their last call, after their own refusals.
int RunAccountCommand(const QStringList& arguments) {
  QCommandLineParser parser;
  AccountOptions options;
  parser.addOptions({HelpOption(), RegistryOption(), options.allow, options.deny, options.home,
                     options.logFile, options.passwordStdin});
  for (const QCommandLineOption& option : options.switches) parser.addOption(option);
  // parse, unlike process, neither prints nor exits by itself, so errors leave through Usage with
  // this program's own wording and status.
  if (!parser.parse(arguments)) Usage(Bytes(parser.errorText()));
  // Stands before the word checks, so "account --help" works without a command, and before
  // OpenStore, so asking for help touches no store.
  if (parser.isSet(HelpOption())) {
    std::fputs(AccountHelp, stdout);
    return Done;
  }
  const QStringList words = parser.positionalArguments();  // "account", the command, NAME
  if (words.size() < 2) Usage("account needs a command: list, show, add, set, passwd, delete");
  const QString& command = words[1];
  const std::string name = words.size() > 2 ? Bytes(words[2]) : std::string();
  // The count includes "account" and the command itself: "account list" has 2 words, "account show
  // NAME" has 3.
  const qsizetype needed = command == QLatin1String("list") ? 2 : 3;
  static const QStringList commands{"list", "show", "add", "set", "passwd", "delete"};
  // Tested before the word count, so a misspelled command is reported as unknown and not as
  // lacking a NAME.
  if (!commands.contains(command))
    Usage("account has no command '" + Bytes(command) + "': list, show, add, set, passwd, delete");
  if (words.size() != needed)
    Usage(needed == 2 ? "account list takes no name"
                      : "account " + Bytes(command) + " needs one NAME");
  // Stays empty for list, show and delete, which then take no option but --registry.
  QStringList taken;
  if (command == QLatin1String("add") || command == QLatin1String("set"))
    taken = AccountOptions::EditNames();
  if (command == QLatin1String("add") || command == QLatin1String("passwd"))
    taken << QStringLiteral("password-stdin");
  RefuseOptionsBeyond(parser, taken, command);

  // Opened only after the checks above, because loading a store without settings writes the
  // defaults into it. A mistyped command should not do that.
  platform::Registry& registry = OpenStore(parser, RegistryOption());
  const bool fromStandardInput = parser.isSet(options.passwordStdin);
  try {
    if (command == QLatin1String("list")) {
      std::vector<std::string> names = ListUsers(registry);
      // Names are ordered without regard to case, and those that differ only in case by their
      // bytes, so "FTP" comes before "ftp" whatever order the registry gives.
      std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int order = Text(a).compare(Text(b), Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
      });
      for (const std::string& stored : names) Print(stored);
    } else if (command == QLatin1String("show")) {
      const std::string stored = ExistingAccount(registry, name);
      ShowAccount(stored, ReadAccount(registry, stored));
    } else if (command == QLatin1String("add")) {
      // An empty text means that the name is acceptable; otherwise the text is itself the reason
      // to print.
      const std::string refusal = RefusalOfName(name);
      if (!refusal.empty()) Refuse(refusal);
      // Uses the same name match as the other commands, so add cannot replace an account that set
      // or passwd would find under this name.
      if (const std::optional<std::string> existing = StoredName(registry, name))
        Refuse("User " + *existing + " already exists");
      TUser user = NewAccountRecord(name);
      // The result is ignored, since add needs no option. The edits must come before the password,
      // because --any-password sets the flag that the next test reads.
      ApplyEdits(parser, options, user);
      // An account that takes any password is not asked for one: it gets one that nobody
      // knows, never its name.
      if ((user.Flags & AllowAnyPass) && !fromStandardInput)
        SetUserPassword(user, platform::UnknowablePassword());
      else
        SetUserPassword(user, NewPassword(fromStandardInput, name));
      // The first write to the account: a refused option or password above leaves no half-made
      // account behind.
      UpdateUser(registry, name, user);
    } else if (command == QLatin1String("set")) {
      const std::string stored = ExistingAccount(registry, name);
      TUser user = ReadAccount(registry, stored);
      // Only the options count here. The hashing of an old password further down is not a change
      // that would justify the command by itself.
      if (!ApplyEdits(parser, options, user))
        Usage("account set needs something to change (kelvadon account --help)");
      // An older record's clear text is hashed now, as the dialog's save does.
      const std::string password = FieldText(user.Password);
      // The hash test prevents hashing a hash, which would lock the user out. An empty field is
      // left empty.
      if (!password.empty() && !platform::IsPasswordHash(password)) SetUserPassword(user, password);
      UpdateUser(registry, stored, user);
    } else if (command == QLatin1String("passwd")) {
      const std::string stored = ExistingAccount(registry, name);
      TUser user = ReadAccount(registry, stored);
      // Asked for after the account was found and read, so nobody types a password for an account
      // that cannot take it.
      SetUserPassword(user, NewPassword(fromStandardInput, stored));
      UpdateUser(registry, stored, user);
    } else {  // delete
      const std::string stored = ExistingAccount(registry, name);
      // The stored name is compared, not the typed one, so another spelling that leads to this
      // account does not get past the test.
      if (stored == DefaultAccountName)
        Refuse(
            "The account anonymous cannot be deleted: disable it instead (kelvadon account "
            "set anonymous --disable)");
      DeleteUser(registry, stored);
    }
  } catch (const platform::RegistryError& failure) {
    // Gives registry failures the same one-line message and status 1 as the other refusals.
    Refuse(failure.what());
  }
  return Done;
}

// --- kelvadon setting ---------------------------------------------------------------

enum class Kind { Text, Flag, Number };

// One setting as the command names it: its value in force, the dialog's rule for a new
// value, and the form it is stored in.
struct Setting {
  const char* name;
  // Chooses between WriteString, WriteBool and WriteInteger when the value is stored. The rule in
  // refusal has to fit it: a Number's rule must let through only text that stoi can convert.
  Kind kind;
  const char* about;                           // for the help
  // Reads the Server state, so it is meaningful only after OpenStore. It shows what the load made
  // of a value: a stored "Ban Minutes" of 0 appears as 1.
  std::string (*inForce)();                    // the value the server works with
  std::string (*refusal)(const std::string&);  // why a value cannot be stored; "" when it can
  // Applied before the rule sees the value, so the text that is checked is also the text that is
  // stored.
  bool trimmed = false;                        // blanks around the value are dropped
};

// Produces the same two words that FlagRule accepts, so the output of get can be given to set.
std::string Flag(bool value) { return value ? "1" : "0"; }

// A CR or an LF alone is enough.
bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

std::string AnyText(const std::string&) { return {}; }

std::string OneLine(const std::string& text) {
  return HasLineBreak(text) ? "it takes one line" : std::string();
}

std::string GoodbyeRule(const std::string& text) {
  if (HasLineBreak(text)) return "it takes one line";
  // Counts characters after the conversion from bytes, so an accented letter that takes two bytes
  // in UTF-8 counts once.
  if (Text(text).size() > GoodbyeMessageLength)
    return "it takes at most " + std::to_string(GoodbyeMessageLength) + " characters";
  return {};
}

std::string FlagRule(const std::string& text) {
  return text == "0" || text == "1" ? std::string() : "it takes 0 or 1";
}

// Digits alone, at most `width` of them, for a number of at most `last`.
bool IsNumberUpTo(const std::string& text, size_t width, long long last) {
  // The width is tested before stoll, which keeps long digit strings from overflowing it. Leading
  // zeros count towards the width: with width 3, "005" passes and "0005" does not.
  return !text.empty() && text.size() <= width &&
         text.find_first_not_of("0123456789") == std::string::npos && std::stoll(text) <= last;
}

// A number of the dialog's edits: digits only, at most GeneralSecurityDigits of them.
static_assert(GeneralSecurityDigits == 3, "the dialog's numbers go up to 999");
std::string DigitsRule(const std::string& text) {
  return IsNumberUpTo(text, GeneralSecurityDigits, 999) ? std::string()
                                                        : "it takes a number from 0 to 999";
}

template <int Last>
std::string RangeRule(const std::string& text) {
  // The width is fixed at three digits, which suits a Last of up to 999. RangeRule<2> takes "2"
  // and refuses "3".
  return IsNumberUpTo(text, 3, Last) ? std::string()
                                     : "it takes a number from 0 to " + std::to_string(Last);
}

// A limit of the page Limits: a whole number from 0 (no limit) to `Last`.
template <int32_t Last>
std::string LimitRule(const std::string& text) {
  // Ten digits are as many as the largest int32_t has. The comparison with Last then keeps the
  // number within what WriteInteger is given later.
  return IsNumberUpTo(text, 10, Last)
             ? std::string()
             : "it takes a number from 0 (no limit) to " + std::to_string(Last);
}

std::string PortsRule(const std::string& text) {
  // The two ports are needed only for the call; just its verdict is used. The empty text is let
  // through first, because ParsePortRange refuses it.
  int first = 0, last = 0;
  return text.empty() || ParsePortRange(text, first, last)
             ? std::string()
             : "it takes first-last, ports from 1 to 65535, or '' for any port";
}

std::string AddressRule(const std::string& text) {
  return text.empty() || IsDottedAddress(text)
             ? std::string()
             : "it takes an IPv4 address, or '' for the local one";
}

std::string BannedAddressesRule(const std::string& text) {
  if (HasLineBreak(text)) return "it takes one line";
  return AddressListRefusal(text);
}

std::string BanFailuresRule(const std::string& text) {
  return IsNumberUpTo(text, 3, HighestBanFailures)
             ? std::string()
             : "it takes a number from 0 (never) to " + std::to_string(HighestBanFailures);
}

std::string BanMinutesRule(const std::string& text) {
  // The order matters: stoll on the right runs only on text already known to be digits. Unlike the
  // other numbers, 0 is refused, since a ban lasts at least a minute.
  return IsNumberUpTo(text, 5, HighestBanMinutes) && std::stoll(text) >= 1
             ? std::string()
             : "it takes a number of minutes from 1 to " + std::to_string(HighestBanMinutes);
}

// Every setting, in the order in which they are read. A new setting is one row here.
const std::vector<Setting>& Settings() {
  // The order is that of list and of the help. Names must differ by more than case, because
  // SettingNamed returns the first match. The lambdas capture nothing, which lets them convert to
  // the plain function pointers of Setting. A final true marks a row whose value is trimmed.
  static const std::vector<Setting> settings = {
      {WelcomeMessageValue, Kind::Text, "text; each line a line of the 220 greeting",
       [] { return Server.WelcomeMessage; }, AnyText},
      {GoodbyeMessageValue, Kind::Text, "one line of at most 150 characters",
       [] { return Server.GoodbyeMessage; }, GoodbyeRule},
      {EnableSecurityValue, Kind::Flag, "0 or 1", [] { return Flag(Server.EnableSecurity); },
       FlagRule},
      {MaximumUsersValue, Kind::Number, "0 to 999 clients at once",
       [] { return std::to_string(Server.MaxUsers); }, DigitsRule},
      {IdleTimeoutValue, Kind::Number, "0 to 999 minutes; 0 never",
       [] { return std::to_string(Server.IdleTimeout); }, DigitsRule},
      {LogOptionsValue, Kind::Number, "0 to 511, the sum of the log categories",
       [] { return std::to_string(Server.LogOptions); }, RangeRule<511>},
      {LogFileValue, Kind::Text, "the server log file; '' for none",
       [] { return Server.LogFileName; }, OneLine},
      {LogAppendValue, Kind::Flag, "0 or 1", [] { return Flag(Server.LogAppend); }, FlagRule},
      {LogTimeStampsValue, Kind::Flag, "0 or 1", [] { return Flag(Server.LogTimeStamps); },
       FlagRule},
      {ProtocolExtensionsValue, Kind::Flag, "0 or 1",
       [] { return Flag(Server.ProtocolExtensions); }, FlagRule},
      {PassivePortsValue, Kind::Text, "first-last, or '' for any port",
       [] { return Server.PassivePorts; }, PortsRule, true},
      {PassiveAddressValue, Kind::Text, "an IPv4 address, or '' for the local one",
       [] { return Server.PassiveAddress; }, AddressRule, true},
      {ListenIPv6Value, Kind::Flag, "0 or 1", [] { return Flag(Server.ListenIPv6); }, FlagRule},
      {TlsCertificateValue, Kind::Text, "a PEM file, or '' for no TLS",
       [] { return Server.TlsCertificate; }, OneLine, true},
      {TlsKeyValue, Kind::Text, "a PEM file, or '' when the certificate's file holds it",
       [] { return Server.TlsKey; }, OneLine, true},
      {RequireTlsValue, Kind::Number, "0 no, 1 for accounts with a password, 2 for all",
       [] { return std::to_string(Server.RequireTls); }, RangeRule<2>},
      {TlsSessionReuseValue, Kind::Flag,
       "1 a PROT P data connection must resume its control connection's TLS session, 0 not",
       [] { return Flag(Server.TlsSessionReuse); }, FlagRule},
      {MaximumPerAddressValue, Kind::Number, "0 to 256 connections from one address; 0 no limit",
       [] { return std::to_string(Server.MaxPerAddress); }, LimitRule<HighestPerAddressLimit>},
      {MaximumDownloadRateValue, Kind::Number, "KiB/s of each download; 0 no limit",
       [] { return std::to_string(Server.MaxDownloadRate); }, LimitRule<HighestRateLimit>},
      {MaximumUploadRateValue, Kind::Number, "KiB/s of each upload; 0 no limit",
       [] { return std::to_string(Server.MaxUploadRate); }, LimitRule<HighestRateLimit>},
      {TransferLogValue, Kind::Text, "the transfer log file (xferlog); '' for none",
       [] { return Server.TransferLogName; }, OneLine, true},
      {BannedAddressesValue, Kind::Text, "refused addresses and prefixes (192.0.2.0/24); '' none",
       [] { return Server.BannedAddresses; }, BannedAddressesRule, true},
      {BanAfterFailuresValue, Kind::Number, "0 to 999 failed logins in 10 minutes to ban; 0 never",
       [] { return std::to_string(Server.BanAfterFailures); }, BanFailuresRule},
      {BanMinutesValue, Kind::Number, "1 to 10080 minutes that an automatic ban lasts",
       [] { return std::to_string(Server.BanMinutes); }, BanMinutesRule},
  };
  return settings;
}

const Setting& SettingNamed(const QString& name) {
  // The result refers into the static table, so RunSettingCommand can keep pointers to it for the
  // whole command.
  for (const Setting& setting : Settings())
    if (name.compare(QLatin1String(setting.name), Qt::CaseInsensitive) == 0) return setting;
  Usage("There is no setting '" + Bytes(name) + "' (kelvadon setting list names them)");
}

// A value in a line of its own: its line breaks as \n.
std::string OneLineShown(std::string value) {
  // One character becomes two, so the search goes on two places further, past the inserted text. A
  // line feed at index 1 becomes a backslash and an n, and the next search starts at index 3.
  for (size_t at = value.find_first_of("\r\n"); at != std::string::npos;
       at = value.find_first_of("\r\n", at + 2))
    value.replace(at, 1, value[at] == '\r' ? "\\r" : "\\n");
  return value;
}

// A text as the memo shows it: one line per line.
std::string Shown(const Setting& setting) {
  // Drops the CR of each CR LF in the welcome message and leaves the LF, the reverse of what
  // StoredForm does. Other settings are returned unchanged.
  std::string value = setting.inForce();
  if (std::string(setting.name) == WelcomeMessageValue)
    for (size_t at = value.find("\r\n"); at != std::string::npos; at = value.find("\r\n", at))
      value.erase(at, 1);
  return value;
}

// The welcome message's lines end with CR LF, whichever line ends it was given with.
std::string StoredForm(const Setting& setting, const std::string& value) {
  if (std::string(setting.name) != WelcomeMessageValue) return value;
  std::string stored;
  // The CR of a CR LF is skipped and its LF writes the pair; a lone CR or LF writes the pair too.
  // "a\r\nb\nc" becomes "a\r\nb\r\nc", and text already in this form comes out the same.
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
    if (value[i] == '\n' || value[i] == '\r')
      stored += "\r\n";
    else
      stored += value[i];
  }
  return stored;
}

QString SettingHelp() {
  QString help = QStringLiteral(
      "Usage: kelvadon setting list | get NAME | set NAME VALUE [NAME VALUE]...\n"
      "\n"
      "The server's settings in the settings store, with the rules of the console's\n"
      "dialogs. A running server takes them at SIGHUP (systemctl reload kelvadon).\n"
      "\n"
      "Commands:\n"
      "  list                 Every setting and its value, one per line: NAME = VALUE\n"
      "                       (the welcome message's line breaks as \\n).\n"
      "  get NAME             One setting's value.\n"
      "  set NAME VALUE...    Store the values, all or none: a value that the dialogs\n"
      "                       would refuse refuses the command. Pairs given together are\n"
      "                       checked together (a TLS certificate with its key).\n"
      "\n"
      "Settings (the names in any case, quoted for the shell):\n");
  // The list comes from the table, so a new row appears in the help by itself. The width of 23
  // leaves two blanks after the longest name, "Maximum Download Rate" with 21 characters.
  for (const Setting& setting : Settings())
    help += QStringLiteral("  %1%2\n")
                .arg(QLatin1String(setting.name), -23)
                .arg(QLatin1String(setting.about));
  help += QStringLiteral(
      "\n"
      "Options:\n"
      "  --registry FILE      The settings store (default\n"
      "                       ~/.config/kelvadon/registry.sqlite).\n"
      "  -h, --help           This help.\n"
      "\n"
      "Exit status: 0 done, 1 refused (one line on standard error says why), 2 a usage\n"
      "error.\n");
  return help;
}

// Handles set in three passes: resolve the names, check all the values, then write them. list and
// get leave after showing values.
int RunSettingCommand(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.addOptions({HelpOption(), RegistryOption()});
  if (!parser.parse(arguments)) Usage(Bytes(parser.errorText()));
  if (parser.isSet(HelpOption())) {
    std::fputs(qPrintable(SettingHelp()), stdout);
    return Done;
  }
  const QStringList words = parser.positionalArguments();  // "setting", the command, ...
  if (words.size() < 2) Usage("setting needs a command: list, get, set");
  const QString& command = words[1];
  const QStringList rest = words.mid(2);
  if (command == QLatin1String("list")) {
    if (!rest.isEmpty()) Usage("setting list takes no name");
  } else if (command == QLatin1String("get")) {
    if (rest.size() != 1) Usage("setting get needs one NAME");
  } else if (command == QLatin1String("set")) {
    // An odd count means that a name has no value, often because a value with blanks was not
    // quoted.
    if (rest.isEmpty() || rest.size() % 2 != 0) Usage("setting set needs NAME VALUE pairs");
  } else {
    Usage("setting has no command '" + Bytes(command) + "': list, get, set");
  }
  // The names are checked before the store is opened.
  std::vector<std::pair<const Setting*, std::string>> changes;
  // The loop runs for set alone, so changes stays empty for list and get. Names stand at even
  // places: four words give pairs at 0 and 2.
  for (qsizetype i = 0; command == QLatin1String("set") && i < rest.size(); i += 2) {
    const Setting& setting = SettingNamed(rest[i]);
    const QString value = setting.trimmed ? rest[i + 1].trimmed() : rest[i + 1];
    changes.emplace_back(&setting, Bytes(value));
  }
  // An unknown name ends the command here, before OpenStore could write defaults into an empty
  // store.
  const Setting* wanted = command == QLatin1String("get") ? &SettingNamed(rest[0]) : nullptr;

  platform::Registry& registry = OpenStore(parser, RegistryOption());
  if (command == QLatin1String("list")) {
    for (const Setting& setting : Settings()) {
      // Shown has already reduced CR LF to LF, so a line break of the welcome message prints as \n
      // and not as \r\n.
      Print(std::string(setting.name) + " = " + OneLineShown(Shown(setting)));
    }
    return Done;
  }
  if (wanted) {
    Print(Shown(*wanted));
    return Done;
  }

  // Every value is checked before any is written.
  std::string certificate = Server.TlsCertificate;
  // Both halves start from the values in force, so a new certificate given alone is checked
  // against the key that stays, and the other way round.
  std::string key = Server.TlsKey;
  bool tls = false;
  for (const auto& [setting, value] : changes) {
    const std::string refusal = setting->refusal(value);
    if (!refusal.empty())
      Refuse(std::string("\"") + setting->name + "\" cannot be '" + OneLineShown(value) +
             "': " + refusal);
    // Compared as strings, since == on two char pointers would compare addresses. If a setting is
    // given twice the later value wins, which agrees with the order of the writes below.
    if (setting->name == std::string(TlsCertificateValue)) certificate = value, tls = true;
    if (setting->name == std::string(TlsKeyValue)) key = value, tls = true;
  }
  std::string error;
  // Skipped when neither file is named, so a problem with the stored certificate does not stand in
  // the way of changing, say, "Idle Timeout".
  if (tls && !CheckServerCertificate(certificate, key, error)) Refuse(error);
  try {
    registry.OpenKey(SettingsKey, true);
    for (const auto& [setting, value] : changes) {
      // The conversion happens after the checks, so the rules and their messages deal with the
      // value as it was given.
      const std::string stored = StoredForm(*setting, value);
      if (setting->kind == Kind::Text)
        registry.WriteString(setting->name, stored);
      else if (setting->kind == Kind::Flag)
        registry.WriteBool(setting->name, stored == "1");
      else
        registry.WriteInteger(setting->name, std::stoi(stored));
    }
  } catch (const platform::RegistryError& failure) {
    Refuse(failure.what());
  }
  return Done;
}

// Where the command word stands: the first argument that is neither an option nor the
// value of one; -1 when that is no command.
int CommandIndex(const QStringList& arguments) {
  // Options whose value is a word of its own. Without this list, the 2121 of "--port 2121 account
  // list" would be taken for the first plain word and the command missed. The form --registry=FILE
  // is a single word and needs no entry.
  static const QStringList valued{QStringLiteral("--port"), QStringLiteral("--registry"),
                                  QStringLiteral("--drive")};
  const auto command = [&](int at) {
    // The bound is tested first because "--" may be the last argument, which makes at equal to the
    // size.
    return at < arguments.size() && (arguments[at] == QLatin1String("account") ||
                                     arguments[at] == QLatin1String("setting"))
               ? at
               : -1;
  };
  // Starts at 1, since the program's own name stands at 0.
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& word = arguments[i];
    if (word == QLatin1String("--")) return command(i + 1);
    // The first plain word decides alone: if it is neither account nor setting, a later one is not
    // looked for.
    if (!word.startsWith(QLatin1Char('-'))) return command(i);
    if (valued.contains(word)) ++i;  // its value
  }
  return -1;
}

}  // namespace

// An empty result means that the arguments hold no store command and the caller should carry on.
// Otherwise the command has run, its message is printed, and the result is the exit status.
std::optional<int> RunStoreCommand(const QStringList& arguments) {
  const int at = CommandIndex(arguments);
  if (at < 0) return std::nullopt;
  int status = Done;
  try {
    // The whole list is passed on, not the part from the command word, because options such as
    // --registry may stand before it.
    status = arguments[at] == QLatin1String("account") ? RunAccountCommand(arguments)
                                                       : RunSettingCommand(arguments);
  } catch (const CommandEnd& end) {
    std::fprintf(stderr, "kelvadon: %s\n", end.why.c_str());
    status = end.status;
  } catch (const std::exception& failure) {
    // Catches what the commands do not turn into a CommandEnd themselves, so that an unexpected
    // failure also ends with one line and status 1.
    std::fprintf(stderr, "kelvadon: %s\n", failure.what());
    status = Refused;
  }
  std::fflush(stdout);
  // Releases the store that OpenStore put into the global state. This must come after the command
  // has returned, as its registry reference points at this object.
  Server.Registry.reset();
  return status;
}

// Begins with an empty line, which sets it off from help text printed before it.
QString StoreCommandsHelp() {
  return QStringLiteral(
      "\n"
      "Commands, which edit the settings store (the file that --registry names, or the\n"
      "default one) with the rules of the console's dialogs, also while the server runs:\n"
      "  kelvadon account list | show NAME | add NAME | set NAME | passwd NAME | delete NAME\n"
      "  kelvadon setting list | get NAME | set NAME VALUE [NAME VALUE]...\n"
      "kelvadon account --help and kelvadon setting --help tell their options.\n");
}
