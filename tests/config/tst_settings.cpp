// Loading the eight settings, and writing the defaults when they cannot be read; the TLS
// settings beside them.
#include <QTemporaryDir>
#include <QtTest>

#include "config/settings.h"
#include "config/userrecord.h"
#include "core/state.h"
#include "platform/registry.h"
#include "support/rawdatabase.h"

using platform::RegistryError;

namespace {

// The settings key's path as RawDatabase takes it, for values planted in the file behind the
// Registry class.
constexpr char SettingsPath[] = "Software\\Tollerwyn\\Kelvadon";

// The account's whole record in its encoded form, so that one comparison covers every encoded
// field; empty when there is no such account.
std::vector<uint8_t> StoredAccount(const std::string& name) {
  TUser user = EmptyUserRecord();
  if (!LookUpUser(*Server.Registry, name, user)) return {};
  return EncodeUserRecord(user);
}

}  // namespace

// Runs LoadSettings against a real registry file and compares the global Server with what was
// stored. Qt Test calls init and cleanup around each test function and each row of its _data
// function, so every row starts from an empty registry. Most tests follow one path: store the
// custom settings, change some values, put wrong values into Server, load, then compare Server and
// often the file itself.
class TestSettings : public QObject {
  Q_OBJECT

 private:
  // Lives as long as the test object, so all rows use the same directory and the same file name in
  // it.
  QTemporaryDir dir_;
  std::string file_;

  // The registry that init opened for the current row; it is replaced for the next one, so keep no
  // reference to it between tests.
  platform::Registry& Reg() { return *Server.Registry; }

  // A complete set of settings unlike the defaults, a changed "anonymous" and one more
  // account.
  void StoreCustomSettings() {
    // The registry is still empty here, so the key has to be created; the later calls pass false
    // because it then exists.
    Reg().OpenKey(SettingsKey, true);
    Reg().WriteString("Welcome Message", "Custom welcome");
    Reg().WriteString("Goodbye Message", "Custom goodbye");
    // Each number and switch differs from its default (false for true, 9 for 2, 17 for 5, 3 for
    // 511, true for false), so a test can tell loaded settings from rewritten ones.
    Reg().WriteBool("Enable Security", false);
    Reg().WriteInteger("Maximum Users", 9);
    Reg().WriteInteger("Idle Timeout", 17);
    Reg().WriteInteger("Log Options", 3);
    Reg().WriteString("Log File", "/var/log/kelvadon.log");
    Reg().WriteBool("Log Append", true);
    TUser anonymous = DefaultAccountRecord();
    // Unlike the default flags, so that a rewritten "anonymous" can be recognised.
    anonymous.Flags = DisableUser;
    UpdateUser(Reg(), "anonymous", anonymous);
    // An account that the load has no reason to touch; the tests compare it before and after.
    CreateUser(Reg(), "bob");
  }

  // Looks at Server only; what was written to the registry is for the caller to check. A failed
  // QCOMPARE leaves just this function: the calling test goes on, but is still counted as failed.
  void VerifyDefaultsInForce() {
    QCOMPARE(Server.WelcomeMessage, std::string(DefaultWelcomeMessage));
    QCOMPARE(Server.GoodbyeMessage, std::string(DefaultGoodbyeMessage));
    QCOMPARE(Server.EnableSecurity, true);
    QCOMPARE(Server.MaxUsers, 2);
    QCOMPARE(Server.IdleTimeout, 5);
    QCOMPARE(Server.LogOptions, 511);
    QCOMPARE(Server.LogFileName, std::string());
    QCOMPARE(Server.LogAppend, false);
  }

 private slots:
  void init() {
    QVERIFY(dir_.isValid());
    file_ = dir_.filePath("registry.sqlite").toStdString();
    // The name is the same for every row, so a file left by the row before would hand its settings
    // to this one.
    QFile::remove(QString::fromStdString(file_));
    ResetServerState();
    Server.Registry = std::make_unique<platform::Registry>(file_);
    // Start from values the load must overwrite.
    Server.WelcomeMessage = "stale";
    // Neither the default 2 nor the custom 9, so a load that skips this field fails in both kinds
    // of test.
    Server.MaxUsers = -1;
    Server.LogAppend = true;
  }
  // Qt Test calls this after a failed test too, so a failure does not leave its Server state to
  // the next row.
  void cleanup() { ResetServerState(); }

  // With nothing stored, the load has to write the defaults. Checked are the values in Server,
  // then the names, types and accounts in the registry.
  void firstStartWritesDefaultsAndAnonymous() {
    LoadSettings();
    VerifyDefaultsInForce();
    QVERIFY(Reg().KeyExists(SettingsKey));
    QVERIFY(Reg().KeyExists(UsersKey));
    Reg().OpenKey(SettingsKey, false);
    // Vectors compare in order, so this fixes the sequence of the names as well as the set.
    QCOMPARE(Reg().GetValueNames(),
             (std::vector<std::string>{"Welcome Message", "Goodbye Message", "Enable Security",
                                       "Maximum Users", "Idle Timeout", "Log Options", "Log File",
                                       "Log Append"}));
    for (const char* text : {"Welcome Message", "Goodbye Message", "Log File"})
      QCOMPARE(Reg().GetDataType(text), platform::REG_SZ);
    // The two switches are stored as numbers, like the real numbers beside them.
    for (const char* number :
         {"Enable Security", "Maximum Users", "Idle Timeout", "Log Options", "Log Append"})
      QCOMPARE(Reg().GetDataType(number), platform::REG_DWORD);
    // An empty text is stored as a value without bytes, not even a terminator; the value itself
    // exists, as the list of names above shows.
    QCOMPARE(Reg().GetDataSize("Log File"), 0);
    TUser anonymous = EmptyUserRecord();
    QVERIFY(LookUpUser(Reg(), "anonymous", anonymous));
    QCOMPARE(anonymous.Flags, DefaultAccountFlags);
    QCOMPARE(ListUsers(Reg()), std::vector<std::string>{"anonymous"});
  }

  // Anything wrong with a number, or a non-text value under a text name, rewrites all
  // eight values and "anonymous"; other accounts stay as they were.
  void unreadableValueRewritesDefaults_data() {
    // The text selects the branch in the test below. A row whose text matches no branch leaves the
    // custom settings readable, and the check for defaults then fails.
    QTest::addColumn<QString>("fault");
    QTest::newRow("Log Append missing") << "Log Append missing";
    QTest::newRow("Maximum Users as text") << "Maximum Users as text";
    QTest::newRow("Enable Security as binary") << "Enable Security as binary";
    QTest::newRow("Idle Timeout of two bytes") << "Idle Timeout of two bytes";
    QTest::newRow("Goodbye Message as integer") << "Goodbye Message as integer";
    QTest::newRow("Log File as binary") << "Log File as binary";
  }
  void unreadableValueRewritesDefaults() {
    QFETCH(QString, fault);
    StoreCustomSettings();
    // Taken before the load, as the state that the rewriting of the defaults must preserve.
    const std::vector<uint8_t> bob = StoredAccount("bob");
    Reg().OpenKey(SettingsKey, false);
    // Verified, because a value that was not deleted would leave nothing wrong for the load to
    // find.
    if (fault == "Log Append missing") QVERIFY(Reg().DeleteValue("Log Append"));
    // The text would convert to 7, but the type decides: the result must be the default 2.
    if (fault == "Maximum Users as text") Reg().WriteString("Maximum Users", "7");
    if (fault == "Enable Security as binary") Reg().WriteBinaryData("Enable Security", "\1", 1);
    // Written past the Registry class to get a number of the wrong size. Type 4 is REG_DWORD,
    // which takes four bytes; the two given here are 17 in little-endian order, the custom timeout
    // itself, so the length is the only thing wrong.
    if (fault == "Idle Timeout of two bytes")
      RawDatabase(file_).PutValue(SettingsPath, "Idle Timeout", 4, QByteArray("\x11\x00", 2));
    if (fault == "Goodbye Message as integer") Reg().WriteInteger("Goodbye Message", 1);
    if (fault == "Log File as binary") Reg().WriteBinaryData("Log File", "x", 1);

    LoadSettings();
    VerifyDefaultsInForce();
    // Opened again, so that the checks do not depend on which key the load left open.
    Reg().OpenKey(SettingsKey, false);
    // Eight again in every row: the deleted value is back, and the rewriting added no others.
    QCOMPARE(Reg().GetValueNames().size(), size_t(8));
    QCOMPARE(Reg().GetDataType("Maximum Users"), platform::REG_DWORD);
    QCOMPARE(Reg().ReadInteger("Maximum Users"), 2);
    QCOMPARE(Reg().ReadString("Welcome Message"), std::string(DefaultWelcomeMessage));
    TUser anonymous = EmptyUserRecord();
    QVERIFY(LookUpUser(Reg(), "anonymous", anonymous));
    // StoreCustomSettings had disabled the account, so these flags show that the record was
    // replaced.
    QCOMPARE(anonymous.Flags, DefaultAccountFlags);
    QCOMPARE(StoredAccount("bob"), bob);
  }

  // A missing text reads as empty; numbers are used as stored. Nothing is written.
  void readableSettingsLoadAsStored_data() {
    // `change` selects what the test does to the stored settings; the other columns are what
    // Server must hold after the load.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("welcome");
    QTest::addColumn<int>("idleTimeout");
    QTest::addColumn<QString>("logFile");
    QTest::newRow("as stored") << ""
                               << "Custom welcome" << 17 << "/var/log/kelvadon.log";
    QTest::newRow("Welcome Message missing") << "no welcome"
                                             << "" << 17 << "/var/log/kelvadon.log";
    QTest::newRow("Log File missing") << "no log file"
                                      << "Custom welcome" << 17 << "";
    QTest::newRow("Idle Timeout 0") << "idle 0"
                                    << "Custom welcome" << 0 << "/var/log/kelvadon.log";
    // Neither 0 nor 999 is brought into a range, unlike the ban settings further down.
    QTest::newRow("Idle Timeout 999") << "idle 999"
                                      << "Custom welcome" << 999 << "/var/log/kelvadon.log";
    QTest::newRow("expandable, terminated welcome")
        << "expandable welcome"
        << "Line 1\r\nLine 2" << 17 << "/var/log/kelvadon.log";
  }
  void readableSettingsLoadAsStored() {
    QFETCH(QString, change);
    QFETCH(QString, welcome);
    QFETCH(int, idleTimeout);
    QFETCH(QString, logFile);
    StoreCustomSettings();
    Reg().OpenKey(SettingsKey, false);
    if (change == "no welcome") Reg().DeleteValue("Welcome Message");
    if (change == "no log file") Reg().DeleteValue("Log File");
    if (change == "idle 0") Reg().WriteInteger("Idle Timeout", 0);
    if (change == "idle 999") Reg().WriteInteger("Idle Timeout", 999);
    // Type 2 is REG_EXPAND_SZ. The length is given because the terminator belongs to the data: 6 +
    // 2 + 6 characters and one zero byte make 15. The load must return the 14 characters without
    // the zero and keep the line break inside.
    if (change == "expandable welcome")
      RawDatabase(file_).PutValue(SettingsPath, "Welcome Message", 2,
                                  QByteArray("Line 1\r\nLine 2\0", 15));
    Reg().OpenKey("\\", false);  // the load must open its key itself
    // Taken after the last change made by the test, so any difference at the end comes from the
    // load.
    const QByteArray before = FileBytes(file_);

    LoadSettings();
    QCOMPARE(QString::fromStdString(Server.WelcomeMessage), welcome);
    QCOMPARE(Server.GoodbyeMessage, std::string("Custom goodbye"));
    QCOMPARE(Server.EnableSecurity, false);
    QCOMPARE(Server.MaxUsers, 9);
    QCOMPARE(Server.IdleTimeout, idleTimeout);
    QCOMPARE(Server.LogOptions, 3);
    QCOMPARE(QString::fromStdString(Server.LogFileName), logFile);
    QCOMPARE(Server.LogAppend, true);
    QCOMPARE(FileBytes(file_), before);
  }

  // The protocol settings beside the eight: stored ones are loaded, missing or wrongly
  // typed ones take their defaults, and none of them makes the load write anything.
  void protocolSettings_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("extensions");
    QTest::addColumn<QString>("ports");
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("ipv6");
    QTest::newRow("none stored") << "none" << false << ""
                                 << "" << false;
    QTest::newRow("all stored") << "all" << true << "50000-50009"
                                << "203.0.113.7" << true;
    // A wrong type here costs only the setting itself. Among the eight, the same fault makes the
    // load rewrite them all.
    QTest::newRow("wrong types") << "wrong types" << false << ""
                                 << "" << false;
  }
  void protocolSettings() {
    QFETCH(QString, stored);
    QFETCH(bool, extensions);
    QFETCH(QString, ports);
    QFETCH(QString, address);
    QFETCH(bool, ipv6);
    StoreCustomSettings();
    Reg().OpenKey(SettingsKey, false);
    if (stored == "all") {
      Reg().WriteBool("Protocol Extensions", true);
      Reg().WriteString("Passive Ports", "50000-50009");
      Reg().WriteString("Passive Address", "203.0.113.7");
      Reg().WriteBool("Listen IPv6", true);
    } else if (stored == "wrong types") {
      // Text that looks like a true switch; the expected value is still the default, false.
      Reg().WriteString("Protocol Extensions", "1");
      Reg().WriteInteger("Passive Ports", 50000);
      Reg().WriteBinaryData("Passive Address", "\x7f", 1);
      Reg().WriteBinaryData("Listen IPv6", "\1", 1);
    }
    // Starts as the opposite of the expected value, so a load that leaves the switch alone fails
    // in every row.
    Server.ProtocolExtensions = !extensions;
    Server.PassivePorts = "stale";
    const QByteArray before = FileBytes(file_);

    LoadSettings();
    QCOMPARE(Server.ProtocolExtensions, extensions);
    QCOMPARE(QString::fromStdString(Server.PassivePorts), ports);
    QCOMPARE(QString::fromStdString(Server.PassiveAddress), address);
    QCOMPARE(Server.ListenIPv6, ipv6);
    // The eight must still be the custom ones: a fault in a protocol setting must not bring their
    // defaults back.
    QCOMPARE(Server.WelcomeMessage, std::string("Custom welcome"));
    QCOMPARE(Server.MaxUsers, 9);
    QCOMPARE(FileBytes(file_), before);
  }

  void passivePortsText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("first");  // 0 = not a range
    QTest::addColumn<int>("last");
    QTest::newRow("range") << "50000-50009" << 50000 << 50009;
    // Blanks are accepted at both ends and around the dash.
    QTest::newRow("blanks") << " 2000 - 2001 " << 2000 << 2001;
    // A single port is a range whose first and last port are the same.
    QTest::newRow("one port") << "40000" << 40000 << 40000;
    QTest::newRow("empty") << "" << 0 << 0;
    // A reversed range is refused, not turned round.
    QTest::newRow("reversed") << "50009-50000" << 0 << 0;
    QTest::newRow("above 65535") << "65000-65536" << 0 << 0;
    QTest::newRow("port 0") << "0-10" << 0 << 0;
    QTest::newRow("letters") << "50000-5000x" << 0 << 0;
    QTest::newRow("two dashes") << "1-2-3" << 0 << 0;
  }
  void passivePortsText() {
    QFETCH(QString, text);
    QFETCH(int, first);
    QFETCH(int, last);
    int from = 0, to = 0;
    // Port 0 is never valid in a range, so a `first` of 0 can stand for an expected refusal.
    QCOMPARE(ParsePortRange(text.toStdString(), from, to), first != 0);
    // After a refusal the test asks nothing of `from` and `to`.
    if (first == 0) return;
    QCOMPARE(from, first);
    QCOMPARE(to, last);
  }

  void passiveAddressText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("dotted") << "203.0.113.7" << true;
    // Only the form counts: four parts, each from 0 to 255, whether or not a host could have the
    // address.
    QTest::newRow("zeros") << "0.0.0.0" << true;
    QTest::newRow("part above 255") << "203.0.113.256" << false;
    QTest::newRow("three parts") << "203.0.113" << false;
    QTest::newRow("trailing dot") << "203.0.113.7." << false;
    // Names are refused, so the setting has to hold the address itself.
    QTest::newRow("host name") << "ftp.example.org" << false;
    QTest::newRow("IPv6") << "2001:db8::1" << false;
    QTest::newRow("empty") << "" << false;
  }
  void passiveAddressText() {
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(IsDottedAddress(text.toStdString()), valid);
  }

  // Another program holds the write lock: the defaults cannot be stored, and the load
  // reports it instead of trying again.
  void refusedDefaultsThrow() {
    RawDatabase other(file_);
    // BEGIN IMMEDIATE takes SQLite's write lock at once and holds it until the ROLLBACK. The load
    // can still read, finds no settings, and fails when it tries to store the defaults.
    other.Exec("BEGIN IMMEDIATE; INSERT INTO keys (path) VALUES ('Other');");
    QVERIFY_THROWS_EXCEPTION(RegistryError, LoadSettings());
    // Still the value from init: the failed load has not put a default welcome into Server.
    QCOMPARE(Server.WelcomeMessage, std::string("stale"));
    other.Exec("ROLLBACK");
    // With the lock gone the same registry object must work again, so the failure has left nothing
    // behind that blocks a later load.
    LoadSettings();
    VerifyDefaultsInForce();
  }

  // The defaults are stored but never read back (a script's trigger throws "Log Append"
  // away): the load gives up after a few attempts.
  void settingsThatNeverReadBackThrow() {
    // Each insert succeeds and the trigger then removes the row, so the load sees no write error,
    // only a value that is missing again at the next reading. Without a limit on its attempts it
    // would never end.
    RawDatabase(file_).Exec(
        "CREATE TRIGGER drop_append AFTER INSERT ON \"values\" WHEN new.name = 'Log Append' "
        "BEGIN DELETE FROM \"values\" WHERE name = 'Log Append'; END;");
    QVERIFY_THROWS_EXCEPTION(RegistryError, LoadSettings());
  }

  // The TLS settings beside the eight: stored ones are loaded, missing or wrongly typed
  // ones take their defaults (TLS off, the session's resumption required), a "Require
  // TLS" beyond 2 reads as the strictest, and none of them makes the load write anything.
  void tlsSettings_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("require");
    QTest::addColumn<bool>("reuse");
    QTest::newRow("none stored") << "none"
                                 << ""
                                 << "" << 0 << true;
    QTest::newRow("all stored") << "all"
                                << "/etc/kelvadon/cert.pem"
                                << "/etc/kelvadon/key.pem" << 1 << false;
    QTest::newRow("Require TLS 7") << "require 7"
                                   << ""
                                   << "" << 2 << true;
    // A negative number also gives 2, the strictest, and not 0: an invalid value must not turn the
    // requirement off.
    QTest::newRow("Require TLS -1") << "require -1"
                                    << ""
                                    << "" << 2 << true;
    QTest::newRow("wrong types") << "wrong types"
                                 << ""
                                 << "" << 0 << true;
  }
  void tlsSettings() {
    QFETCH(QString, stored);
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(int, require);
    QFETCH(bool, reuse);
    StoreCustomSettings();
    Reg().OpenKey(SettingsKey, false);
    if (stored == "all") {
      Reg().WriteString("TLS Certificate", "/etc/kelvadon/cert.pem");
      Reg().WriteString("TLS Key", "/etc/kelvadon/key.pem");
      Reg().WriteInteger("Require TLS", 1);
      // Written as a plain 0, which the load must take as a switch that is off.
      Reg().WriteInteger("TLS Session Reuse", 0);
    } else if (stored.startsWith("require")) {
      // The number is the part after the blank: "require 7" stores 7 and "require -1" stores -1.
      Reg().WriteInteger("Require TLS", stored.section(' ', 1).toInt());
    } else if (stored == "wrong types") {
      Reg().WriteInteger("TLS Certificate", 1);
      Reg().WriteBinaryData("TLS Key", "k", 1);
      // Both texts name something other than the default: read as numbers they would give 2 and
      // false, where 0 and true are expected.
      Reg().WriteString("Require TLS", "2");
      Reg().WriteString("TLS Session Reuse", "0");
    }
    Server.TlsCertificate = "stale";
    // Outside 0 to 2, so it matches no row if the load leaves it as it is.
    Server.RequireTls = 5;
    Server.TlsSessionReuse = !reuse;
    const QByteArray before = FileBytes(file_);

    LoadSettings();
    QCOMPARE(QString::fromStdString(Server.TlsCertificate), certificate);
    QCOMPARE(QString::fromStdString(Server.TlsKey), key);
    QCOMPARE(Server.RequireTls, require);
    QCOMPARE(Server.TlsSessionReuse, reuse);
    QCOMPARE(Server.WelcomeMessage, std::string("Custom welcome"));
    QCOMPARE(FileBytes(file_), before);
  }

  // The limits and the transfer log beside the eight, likewise; a negative limit is none.
  void limitSettings_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<int>("download");
    QTest::addColumn<int>("upload");
    QTest::addColumn<QString>("transferLog");
    QTest::newRow("none stored") << "none" << 0 << 0 << 0 << "";
    QTest::newRow("all stored") << "all" << 4 << 1024 << 256 << "/var/log/kelvadon/xferlog";
    // Any negative limit reads as 0, the same as when none is stored.
    QTest::newRow("negative limits") << "negative" << 0 << 0 << 0 << "";
    QTest::newRow("wrong types") << "wrong types" << 0 << 0 << 0 << "";
  }
  void limitSettings() {
    QFETCH(QString, stored);
    QFETCH(int, perAddress);
    QFETCH(int, download);
    QFETCH(int, upload);
    QFETCH(QString, transferLog);
    StoreCustomSettings();
    Reg().OpenKey(SettingsKey, false);
    if (stored == "all") {
      Reg().WriteInteger("Maximum Per Address", 4);
      Reg().WriteInteger("Maximum Download Rate", 1024);
      Reg().WriteInteger("Maximum Upload Rate", 256);
      Reg().WriteString("Transfer Log", "/var/log/kelvadon/xferlog");
    } else if (stored == "negative") {
      Reg().WriteInteger("Maximum Per Address", -1);
      Reg().WriteInteger("Maximum Download Rate", -5);
      // The smallest int, written as a difference because 2147483648 does not fit in an int before
      // the minus sign applies.
      Reg().WriteInteger("Maximum Upload Rate", -2147483647 - 1);
    } else if (stored == "wrong types") {
      Reg().WriteString("Maximum Per Address", "4");
      Reg().WriteBinaryData("Maximum Download Rate", "\1", 1);
      Reg().WriteString("Maximum Upload Rate", "");
      Reg().WriteInteger("Transfer Log", 1);
    }
    // 77 appears in no row, so a limit that the load skips is noticed.
    Server.MaxPerAddress = Server.MaxDownloadRate = Server.MaxUploadRate = 77;
    Server.TransferLogName = "stale";
    const QByteArray before = FileBytes(file_);

    LoadSettings();
    QCOMPARE(Server.MaxPerAddress, perAddress);
    QCOMPARE(Server.MaxDownloadRate, download);
    QCOMPARE(Server.MaxUploadRate, upload);
    QCOMPARE(QString::fromStdString(Server.TransferLogName), transferLog);
    QCOMPARE(Server.WelcomeMessage, std::string("Custom welcome"));
    QCOMPARE(FileBytes(file_), before);
  }

  // The bans beside them: each missing or unreadable value takes its default, and a
  // number beyond its range the nearest in it.
  void banSettings_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("banned");
    QTest::addColumn<int>("afterFailures");
    QTest::addColumn<int>("minutes");
    QTest::newRow("none stored") << "none"
                                 << "" << 0 << 60;
    QTest::newRow("all stored") << "all"
                                << "192.0.2.0/24, 2001:db8::/32" << 5 << 1440;
    // Stored as -3 failures and 0 minutes, giving the lower ends 0 and 1. A stored 0 minutes is
    // out of range, not missing, so it becomes 1 and not the default 60.
    QTest::newRow("beyond the ranges") << "low"
                                       << "" << 0 << 1;
    // One above each upper end: 1000 failures become 999, and 10081 minutes become 10080, which is
    // 7 * 24 * 60, a week.
    QTest::newRow("beyond the ranges, upwards") << "high"
                                                << "" << 999 << 10080;
    QTest::newRow("wrong types") << "wrong types"
                                 << "" << 0 << 60;
  }
  void banSettings() {
    QFETCH(QString, stored);
    QFETCH(QString, banned);
    QFETCH(int, afterFailures);
    QFETCH(int, minutes);
    StoreCustomSettings();
    Reg().OpenKey(SettingsKey, false);
    if (stored == "all") {
      Reg().WriteString("Banned Addresses", "192.0.2.0/24, 2001:db8::/32");
      Reg().WriteInteger("Ban After Failures", 5);
      Reg().WriteInteger("Ban Minutes", 1440);
    } else if (stored == "low") {
      Reg().WriteInteger("Ban After Failures", -3);
      Reg().WriteInteger("Ban Minutes", 0);
    } else if (stored == "high") {
      Reg().WriteInteger("Ban After Failures", 1000);
      Reg().WriteInteger("Ban Minutes", 10081);
    } else if (stored == "wrong types") {
      Reg().WriteInteger("Banned Addresses", 7);
      Reg().WriteString("Ban After Failures", "5");
      Reg().WriteBinaryData("Ban Minutes", "\1", 1);
    }
    Server.BannedAddresses = "stale";
    // Within both ranges and expected by no row, so bringing a skipped value into range could not
    // hide it.
    Server.BanAfterFailures = Server.BanMinutes = 77;
    const QByteArray before = FileBytes(file_);

    LoadSettings();
    // The list must come back as the text that was stored, with its blank after the comma.
    QCOMPARE(QString::fromStdString(Server.BannedAddresses), banned);
    QCOMPARE(Server.BanAfterFailures, afterFailures);
    QCOMPARE(Server.BanMinutes, minutes);
    QCOMPARE(Server.WelcomeMessage, std::string("Custom welcome"));
    QCOMPARE(FileBytes(file_), before);
  }
};

// Builds a main with a QCoreApplication, so the tests need no display. The moc file included after
// it is needed because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
