// kelvadon account ... and kelvadon setting ...: the real program, without a display,
// editing a settings store that a real client then logs in against, every refusal with
// its exit status and its one line, the settings' round trip, and a password typed on a
// terminal that shows nothing of it.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include "config/settings.h"
#include "config/userrecord.h"
#include "e2e/programrun.h"
#include "platform/password.h"
#include "platform/registry.h"
#include "support/clientprocess.h"
#include "support/loopback.h"
#include "support/rawdatabase.h"
#include "support/storedsettings.h"

using testing::ClientRun;
using testing::FtpClient;
using testing::NoDisplay;
using testing::Program;
using testing::ProgramPath;
using testing::Run;
using testing::RunClient;

namespace {

// One command of the program to its end, without a display, `input` on its standard input.
Run Command(const QTemporaryDir& home, const QStringList& arguments, const QByteArray& input = {}) {
  // Nothing is asserted here: the caller gets the exit status and the two output streams
  // separately, so a test can demand an empty stream as well as a text.
  return testing::RunToEnd(NoDisplay(home), arguments, input);
}

// Reads the account straight from the store in the test's own process, not through the program, so
// a fault in the program's own output cannot hide a wrong record. Each call opens the store anew
// and so sees what the last command wrote.
TUser StoredAccount(const std::string& registryFile, const std::string& name) {
  platform::Registry registry(registryFile);
  TUser user = EmptyUserRecord();
  // An account that is not there comes back as an empty record named "<missing>", so a later
  // comparison of its fields fails with a readable value and the helper needs no assertion of its
  // own.
  if (!LookUpUser(registry, name, user)) SetFieldText(user.UserId, "<missing>");
  return user;
}

// A curl of `url` as `user`, its exit status (0 done, 67 login refused, 25 upload refused).
int Curl(const QString& user, const QString& url, const QStringList& extra = {}) {
  // The options in `extra` follow the URL, which curl accepts, so an upload is the same call with
  // `-T file` added. The 20 seconds bound a server that never answers: curl then ends with its own
  // timeout status, which is none of the values expected here.
  return RunClient(QStringLiteral("curl"),
                   QStringList{QStringLiteral("-sS"), QStringLiteral("--max-time"),
                               QStringLiteral("20"), QStringLiteral("-u"), user, url} +
                       extra)
      .exitCode;
}

// A terminal for the program, through Python's pty: the script answers each prompt with
// the next line it was given and prints what the terminal showed.
const char* const TypeOnTerminal = R"(
import os, pty, sys
program, answers = sys.argv[1], sys.argv[2].split(",")
pid, fd = pty.fork()
if pid == 0:
    os.execv(program, [program] + sys.argv[3:])
shown = b""
for answer in answers:
    while not shown.endswith(b": "):
        chunk = os.read(fd, 1024)
        if not chunk:
            break
        shown += chunk
    os.write(fd, answer.encode() + b"\n")
    shown += b"|"
try:
    while True:
        chunk = os.read(fd, 1024)
        if not chunk:
            break
        shown += chunk
except OSError:
    pass
status = os.waitpid(pid, 0)[1]
sys.stdout.write(shown.decode(errors="replace"))
sys.exit(os.WEXITSTATUS(status))
)";

}  // namespace

// The tests share only the three members below. The temporary directory lives as long as the
// object, while the store in it is removed before each run by init(), so no test may count on an
// account or setting that another one made. The program always runs as a separate process, and the
// store file is what connects its runs.
class TestStoreCommands : public QObject {
  Q_OBJECT

  QTemporaryDir home_;
  // Set by init(). A command that is to work on this test's store has to name it with --registry,
  // which At() does.
  QString registry_;
  QString drive_;

  // Puts the option before the command's words: At({"account", "list"}) gives `--registry FILE
  // account list`. The commands must therefore be found after an option that takes a value;
  // aCommandAfterToolkitOptions covers the option at the end.
  QStringList At(const QStringList& arguments) const {
    return QStringList{QStringLiteral("--registry"), registry_} + arguments;
  }

 private slots:
  // Qt Test calls this before each test function and again before each data row, so each row of
  // the tables below starts without a store file.
  void init() {
    QVERIFY(home_.isValid());
    registry_ = home_.filePath(QStringLiteral("registry.sqlite"));
    // The result is not checked because on the first run there is no file to remove. The next
    // command given this path has to start from nothing, which is why a fresh store is expected to
    // list just "anonymous".
    QFile::remove(registry_);
    drive_ = home_.filePath(QStringLiteral("ftp"));
    // The directory outlives a single test, and mkpath also succeeds when the path already exists,
    // so repeating this for each row does no harm.
    QVERIFY(QDir().mkpath(drive_ + QStringLiteral("/pub")));
  }

  // An account made from the command line serves a real client at once, and a running
  // server sees each later change at the account's next login.
  void anAddedAccountLogsInAndChangesCountAtTheNextLogin() {
    // The password goes in with a line end that must not become part of it: the check below
    // verifies "Open-Sesame-1" without the newline.
    const Run added =
        Command(home_,
                At({"account", "add", "bob", "--password-stdin", "--allow", "download,upload",
                    "--deny", "file-maint,dir-maint", "--home", "C:\\pub", "--home-is-root"}),
                "Open-Sesame-1\n");
    QVERIFY2(added.status == 0, qPrintable(added.err));
    // Joining the two streams lets one comparison show that both are empty: a successful add
    // prints nothing.
    QCOMPARE(added.out + added.err, QString());
    const TUser bob = StoredAccount(registry_.toStdString(), "bob");
    // An exact comparison, so one bit too many fails as well. The four Show flags were never asked
    // for on the command line and come with a new account; upload and download come from --allow,
    // HomeRoot from --home-is-root.
    QCOMPARE(bob.Flags, ShowReadOnly | ShowHidden | ShowSystem | ShowDirectories | AllowUpload |
                            AllowDownload | HomeRoot);
    // The one argument C:\pub is stored in two fields: the letter in HomeDrive, the rest in
    // HomeDir with a backslash added at its end.
    QCOMPARE(FieldText(bob.HomeDir), std::string("\\pub\\"));
    QCOMPARE(bob.HomeDrive, 'C');
    QVERIFY(platform::IsPasswordHash(FieldText(bob.Password)));
    QVERIFY(platform::VerifyPassword("Open-Sesame-1", FieldText(bob.Password)));
    // The raw bytes of the file are searched too, since checking the Password field alone would
    // miss a plain copy left elsewhere in the store.
    QFile store(registry_);
    QVERIFY(store.open(QIODevice::ReadOnly));
    QVERIFY(!store.readAll().contains("Open-Sesame-1"));

    // The server runs on the same store file that the commands go on editing. Its --drive maps the
    // letter C to a directory of this test, so the account's C:\pub is the `pub` directory that
    // init() made.
    Program program(NoDisplay(home_),
                    {QStringLiteral("--headless"), QStringLiteral("--registry"), registry_,
                     QStringLiteral("--drive"), QStringLiteral("C=") + drive_});
    // The port is learned from the running program, so the test needs no fixed one. Without a
    // positive port there is no URL to build, and the server's own error text is then the failure
    // message.
    const int port = program.Port();
    QVERIFY2(port > 0, qPrintable(program.StandardError()));
    const QString url = QStringLiteral("ftp://127.0.0.1:%1/").arg(port);
    const QString local = home_.filePath(QStringLiteral("local.txt"));
    QFile file(local);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("uploaded from the command line's account\n");
    file.close();
    QCOMPARE(Curl(QStringLiteral("bob:Open-Sesame-1"), url + QStringLiteral("one.txt"),
                  {QStringLiteral("-T"), local}),
             0);
    QVERIFY(QFile::exists(drive_ + QStringLiteral("/pub/one.txt")));  // its home is its root

    // Changed while the server runs: the next login has no upload, then a new password.
    QCOMPARE(Command(home_, At({"account", "set", "BOB", "--deny", "upload"})).status, 0);
    // The status tells two failures apart: 25 means the login still worked and just the upload was
    // refused, where 67 would mean that changing the permissions had damaged the password.
    QCOMPARE(Curl(QStringLiteral("bob:Open-Sesame-1"), url + QStringLiteral("two.txt"),
                  {QStringLiteral("-T"), local}),
             25);  // the upload refused
    // The input ends in CR LF here, where the add above ended in LF. The login with "Second-2"
    // below succeeds only if both characters were taken off.
    QCOMPARE(
        Command(home_, At({"account", "passwd", "bob", "--password-stdin"}), "Second-2\r\n").status,
        0);
    QCOMPARE(Curl(QStringLiteral("bob:Open-Sesame-1"), url), 67);  // the login refused
    // The URL ends in a slash, so curl asks for a directory listing: 0 means that the login and
    // the listing both worked, without the upload permission.
    QCOMPARE(Curl(QStringLiteral("bob:Second-2"), url), 0);

    // The two stored fields are shown joined again, with the backslash that was added when the
    // home was stored.
    const Run shown = Command(home_, At({"account", "show", "bob"}));
    QCOMPARE(shown.status, 0);
    QVERIFY2(shown.out.contains(QStringLiteral("Home directory: C:\\pub\\\n")),
             qPrintable(shown.out));
    QVERIFY(shown.out.contains(QStringLiteral("Home directory is root: yes\n")));
    // Upload has moved to the denied list while download and the four show boxes stayed as they
    // were, so `set` changes only the permissions it is given.
    QVERIFY(shown.out.contains(
        QStringLiteral("Allowed: download,read-only,hidden,system,directories\n")));
    QVERIFY(shown.out.contains(QStringLiteral("Denied: upload,file-maint,dir-maint\n")));
    // Neither the password nor its stored form may be printed. The record is read again because
    // `passwd` has replaced the hash that `bob` was loaded with.
    QVERIFY(!shown.out.contains(QStringLiteral("Second-2")) &&
            !shown.out.contains(QString::fromStdString(
                FieldText(StoredAccount(registry_.toStdString(), "bob").Password))));
    const Run listed = Command(home_, At({"account", "list"}));
    // No test added "anonymous"; it comes with a new store, and the refusals below expect that it
    // cannot be deleted.
    QCOMPARE(listed.out, QStringLiteral("anonymous\nbob\n"));

    QCOMPARE(Command(home_, At({"account", "delete", "Bob"})).status, 0);
    // The server is still running, so a deletion, like the other changes, takes effect at the next
    // login without a restart.
    QCOMPARE(Curl(QStringLiteral("bob:Second-2"), url), 67);
    program.Signal(SIGTERM);
    QVERIFY(program.Ended());
  }

  // Each refusal: its exit status, one line on standard error saying why, and the store
  // exactly as it was.
  void refusalsAndUsageErrors_data() {
    // Status 2 stands for a command line that makes no sense in itself, 1 for one that is
    // understood but refused because of a value, the store or the missing terminal. `why` is a
    // part of the message, not the whole of it.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("why");
    // An acceptable password, so that a row using it must be refused for another reason. Rows
    // whose command reads no password carry it too, where it has no effect.
    const QByteArray pw = "Passw0rd\n";
    // Usage errors.
    QTest::newRow("account, no command") << QStringList{"account"} << pw << 2 << "needs a command";
    QTest::newRow("account, unknown command")
        << QStringList{"account", "rename", "bob"} << pw << 2 << "no command 'rename'";
    QTest::newRow("list with a name")
        << QStringList{"account", "list", "bob"} << pw << 2 << "takes no name";
    QTest::newRow("show without a name")
        << QStringList{"account", "show"} << pw << 2 << "needs one NAME";
    QTest::newRow("unknown option")
        << QStringList{"account", "add", "eve", "--admin"} << pw << 2 << "Unknown option 'admin'";
    QTest::newRow("unknown permission")
        << QStringList{"account", "add", "eve", "--allow", "upload,root"} << pw << 2
        << "not 'root'";
    QTest::newRow("allowed and denied")
        << QStringList{"account", "set", "bob", "--allow", "upload", "--deny", "upload"} << pw << 2
        << "the same box";
    QTest::newRow("contradicting switches")
        << QStringList{"account", "set", "bob", "--disable", "--enable"} << pw << 2 << "contradict";
    QTest::newRow("nothing to set")
        << QStringList{"account", "set", "bob"} << pw << 2 << "needs something to change";
    QTest::newRow("an option the command does not take")
        << QStringList{"account", "delete", "bob", "--home", "C:\\"} << pw << 2
        << "'delete' takes no --home";
    QTest::newRow("setting, no command") << QStringList{"setting"} << pw << 2 << "needs a command";
    // A name that does not exist is a usage error with status 2, while a bad value for a known
    // name, as in the rows made by `setting` below, is a refusal with status 1.
    QTest::newRow("setting, unknown name") << QStringList{"setting", "get", "Maximum Usres"} << pw
                                           << 2 << "no setting 'Maximum Usres'";
    QTest::newRow("setting set without a value")
        << QStringList{"setting", "set", "Maximum Users"} << pw << 2 << "NAME VALUE pairs";
    // Refusals.
    QTest::newRow("add an existing name")
        << QStringList{"account", "add", "BOB", "--password-stdin"} << pw << 1
        << "User bob already exists";
    QTest::newRow("add an empty name")
        << QStringList{"account", "add", "", "--password-stdin"} << pw << 1 << "needs a user name";
    QTest::newRow("add a name with a backslash")
        << QStringList{"account", "add", "dom\\eve", "--password-stdin"} << pw << 1
        << "cannot hold a control character or a backslash";
    QTest::newRow("add a name of 51 bytes")
        << QStringList{"account", "add", QString(51, QLatin1Char('e')), "--password-stdin"} << pw
        << 1 << "too long";
    // The line is there but holds nothing once its end is taken off, so this differs from having
    // no input at all.
    QTest::newRow("add with an empty password")
        << QStringList{"account", "add", "eve", "--password-stdin"} << QByteArray("\n") << 1
        << "empty password is refused";
    // One byte over the 50 that the message names, and without a line end: the password then stops
    // where the input stops.
    QTest::newRow("add with a password of 51 bytes")
        << QStringList{"account", "add", "eve", "--password-stdin"} << QByteArray(51, 'p') << 1
        << "holds at most 50 bytes";
    // Without --password-stdin the password is asked for on a terminal, as
    // aTypedPasswordIsNeverShown does. Here there is none, and the message has to name the option
    // that helps.
    QTest::newRow("add with no terminal for the password")
        << QStringList{"account", "add", "eve"} << QByteArray() << 1 << "--password-stdin";
    QTest::newRow("show an unknown account")
        << QStringList{"account", "show", "eve"} << pw << 1 << "There is no account eve";
    QTest::newRow("passwd of an unknown account")
        << QStringList{"account", "passwd", "eve", "--password-stdin"} << pw << 1
        << "There is no account eve";
    QTest::newRow("delete anonymous")
        << QStringList{"account", "delete", "anonymous"} << pw << 1 << "cannot be deleted";
    QTest::newRow("a home directory too long")
        << QStringList{"account", "set", "bob", "--home", "C:\\" + QString(256, QLatin1Char('d'))}
        << pw << 1 << "does not fit";
    // The letter is one character but two bytes in UTF-8, and HomeDrive holds a single char, so
    // this drive must be refused and not cut to half a letter.
    QTest::newRow("a drive that is not one byte")
        << QStringList{"account", "set", "bob", "--home", QStringLiteral("\u00e9:\\pub")} << pw << 1
        << "does not fit";
    QTest::newRow("a log file name too long")
        << QStringList{"account", "set", "bob", "--log-file", QString(256, QLatin1Char('l'))} << pw
        << 1 << "too long";
    // Makes the common row: one name, one value, status 1. Rows that need other arguments, such as
    // a "--" or a second pair, are written out in full.
    const auto setting = [&](const char* row, const QString& name, const QString& value,
                             const char* why) {
      QTest::newRow(row) << QStringList{"setting", "set", name, value} << pw << 1 << why;
    };
    setting("Maximum Users of 4 digits", "Maximum Users", "1000", "from 0 to 999");
    // The "--" ends the options, so that -1 arrives as a value and meets the range check. Without
    // it, a word with a leading dash would be read as an option.
    QTest::newRow("Maximum Users negative")
        << QStringList{"setting", "set", "Maximum Users", "--", "-1"} << pw << 1 << "from 0 to 999";
    setting("Idle Timeout not a number", "idle timeout", "5m", "from 0 to 999");
    // Nine option bits give 0 to 511 (2^9 - 1); 512 is the tenth bit alone. The round trip below
    // stores 256, the highest of the nine.
    setting("Log Options beyond the nine", "Log Options", "512", "from 0 to 511");
    setting("Enable Security not 0 or 1", "Enable Security", "yes", "0 or 1");
    setting("Goodbye of 151 characters", "Goodbye Message", QString(151, QLatin1Char('g')),
            "at most 150 characters");
    setting("Goodbye of two lines", "Goodbye Message", "Bye\nnow", "one line");
    // Both numbers are valid ports; only their order is wrong, so checking each one by itself
    // would let this pass.
    setting("Passive Ports backwards", "Passive Ports", "50099-50000", "first-last");
    setting("Passive Address not dotted", "Passive Address", "203.0.113", "IPv4 address");
    setting("Require TLS beyond 2", "Require TLS", "3", "from 0 to 2");
    setting("Maximum Per Address beyond the slots", "Maximum Per Address", "257", "to 256");
    setting("Maximum Download Rate not a number", "Maximum Download Rate", "1M", "to 4194304");
    // 4194304 is 4 x 1024 x 1024, that is 4 GiB counted in KiB. This is one more, and the round
    // trip below stores the limit itself.
    setting("Maximum Upload Rate beyond 4 GiB/s", "Maximum Upload Rate", "4194305", "to 4194304");
    // The entries on either side are valid. One bad entry refuses the whole list, and the message
    // quotes just that entry (300 does not fit in a byte).
    setting("Banned Addresses with a bad entry", "Banned Addresses",
            "192.0.2.0/24, 192.0.2.300, 2001:db8::/32",
            "'192.0.2.300' is not an address or prefix");
    // An IPv6 address has 128 bits, so 129 is the first prefix length that cannot be.
    setting("Banned Addresses with a prefix too long", "Banned Addresses", "2001:db8::/129",
            "'2001:db8::/129' is not an address or prefix");
    setting("Banned Addresses of two lines", "Banned Addresses", "192.0.2.1\n192.0.2.2",
            "one line");
    setting("Ban After Failures beyond 999", "Ban After Failures", "1000", "from 0 (never) to 999");
    // Zero is refused here but allowed for Ban After Failures, where it means never.
    setting("Ban Minutes 0", "Ban Minutes", "0", "from 1 to 10080");
    // A week is 7 x 24 x 60 = 10080 minutes, which the round trip below accepts.
    setting("Ban Minutes beyond a week", "Ban Minutes", "10081", "from 1 to 10080");
    setting("TLS Certificate missing", "TLS Certificate", "/no/such/cert.pem",
            "The TLS certificate cannot be used");
    // The first pair is valid and the second is not. As the store must stay byte for byte the
    // same, the 9 may not be left behind: a command stores all of its pairs or none.
    QTest::newRow("one refused value stores none of the others")
        << QStringList{"setting", "set", "Maximum Users", "9", "Idle Timeout", "1000"} << pw << 1
        << "\"Idle Timeout\" cannot be '1000'";
  }
  // Runs one row: adds bob, so that rows naming him have an account to work on, then runs the
  // row's command and compares message and store.
  void refusalsAndUsageErrors() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, input);
    QFETCH(int, status);
    QFETCH(QString, why);
    QCOMPARE(
        Command(home_, At({"account", "add", "bob", "--password-stdin"}), "Bobs-Pass\n").status, 0);
    // Taken after bob is added and before the command under test. Comparing the whole file catches
    // changes that reading single accounts or settings would miss.
    const QByteArray before = FileBytes(registry_.toStdString());

    const Run run = Command(home_, At(arguments), input);
    QCOMPARE(run.status, status);
    // One newline in the whole text, with the program's name at its start, means exactly one line,
    // so a usage text or a library's warning printed beside it fails the row.
    QVERIFY2(run.err.startsWith(QStringLiteral("kelvadon: ")) && run.err.count('\n') == 1 &&
                 run.err.contains(why),
             qPrintable(run.err));
    QCOMPARE(run.out, QString());
    QVERIFY(FileBytes(registry_.toStdString()) == before);
  }

  // A store that is no registry, or that cannot be made, is a refusal too.
  void aStoreThatCannotBeUsedIsARefusal() {
    // init() has removed the store, so this text file takes its place under the same path.
    QFile text(registry_);
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("not a database, but somebody's notes\n");
    text.close();
    // A command that only reads is enough: the refusal must come from opening the store, not from
    // a failed write.
    const Run run = Command(home_, At({"setting", "list"}));
    QCOMPARE(run.status, 1);
    QVERIFY2(run.err.startsWith(QStringLiteral("kelvadon: The settings store ")) &&
                 run.err.count('\n') == 1,
             qPrintable(run.err));
    // The file may be somebody's own, so the program must neither replace it with a new store nor
    // add to it.
    QCOMPARE(FileBytes(registry_.toStdString()),
             QByteArray("not a database, but somebody's notes\n"));
  }

  // What set stores, get gives back, in the form the server reads: numbers as numbers,
  // the welcome message's lines with CR LF, texts trimmed where the dialog trims them.
  void settingsRoundTrip_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("got");
    // Kept apart from `got` because the two can differ: the welcome message is stored with CR LF
    // but printed with LF.
    QTest::addColumn<QByteArray>("stored");  // as the server's registry reads it
    QTest::newRow("Maximum Users") << "maximum users"
                                   << "7"
                                   << "7" << QByteArray("7");
    QTest::newRow("Idle Timeout 0") << "Idle Timeout"
                                    << "0"
                                    << "0" << QByteArray("0");
    QTest::newRow("Log Options") << "Log Options"
                                 << "256"
                                 << "256" << QByteArray("256");
    QTest::newRow("Log Time Stamps") << "Log Time Stamps"
                                     << "1"
                                     << "1" << QByteArray("1");
    QTest::newRow("Welcome of two lines") << "Welcome Message"
                                          << "Hello\nthere"
                                          << "Hello\nthere" << QByteArray("Hello\r\nthere");
    QTest::newRow("Goodbye of 150 characters")
        << "Goodbye Message" << QString(150, 'g') << QString(150, 'g') << QByteArray(150, 'g');
    QTest::newRow("Log File") << "Log File"
                              << "/var/log/kelvadon/server.log"
                              << "/var/log/kelvadon/server.log"
                              << QByteArray("/var/log/kelvadon/server.log");
    // An empty value is accepted and read back as an empty text; `get` still prints its line end.
    QTest::newRow("Log File emptied") << "Log File"
                                      << ""
                                      << "" << QByteArray();
    QTest::newRow("Passive Ports trimmed") << "Passive Ports"
                                           << " 50000-50099 "
                                           << "50000-50099" << QByteArray("50000-50099");
    QTest::newRow("Passive Address") << "Passive Address"
                                     << "203.0.113.7"
                                     << "203.0.113.7" << QByteArray("203.0.113.7");
    QTest::newRow("Require TLS") << "Require TLS"
                                 << "2"
                                 << "2" << QByteArray("2");
    QTest::newRow("TLS Session Reuse") << "TLS Session Reuse"
                                       << "0"
                                       << "0" << QByteArray("0");
    QTest::newRow("Maximum Per Address") << "Maximum Per Address"
                                         << "3"
                                         << "3" << QByteArray("3");
    QTest::newRow("Maximum Download Rate") << "Maximum Download Rate"
                                           << "4194304"
                                           << "4194304" << QByteArray("4194304");
    // Only the spaces around the whole value go; the one after the comma stays.
    QTest::newRow("Banned Addresses trimmed")
        << "Banned Addresses"
        << " 192.0.2.0/24, 2001:db8::/32 "
        << "192.0.2.0/24, 2001:db8::/32" << QByteArray("192.0.2.0/24, 2001:db8::/32");
    QTest::newRow("Ban After Failures") << "Ban After Failures"
                                        << "5"
                                        << "5" << QByteArray("5");
    QTest::newRow("Ban Minutes") << "Ban Minutes"
                                 << "10080"
                                 << "10080" << QByteArray("10080");
    QTest::newRow("Transfer Log trimmed")
        << "Transfer Log"
        << " /var/log/kelvadon/xferlog "
        << "/var/log/kelvadon/xferlog" << QByteArray("/var/log/kelvadon/xferlog");
  }
  // Follows one value through four steps: `set` stores it, `get` prints it, the registry is read
  // directly, and `list` runs on the result. The direct read matters because `set` and `get` could
  // share a mistake that cancels out between them.
  void settingsRoundTrip() {
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, got);
    QFETCH(QByteArray, stored);
    const Run set = Command(home_, At({"setting", "set", name, value}));
    QVERIFY2(set.status == 0, qPrintable(set.err));
    // Asked for in capitals whatever the row's spelling, so each row also shows that setting names
    // ignore case.
    const Run get = Command(home_, At({"setting", "get", name.toUpper()}));
    QCOMPARE(get.status, 0);
    QCOMPARE(get.out, got + QLatin1Char('\n'));

    platform::Registry registry(registry_.toStdString());
    registry.OpenKey(SettingsKey, false);
    const std::string value_name = name.toStdString();
    // The stored type decides how the value is read: numbers are kept as REG_DWORD, the rest as
    // text. Turning both into bytes lets one `stored` column serve for either kind.
    const QByteArray read = registry.GetDataType(value_name) == platform::REG_DWORD
                                ? QByteArray::number(registry.ReadInteger(value_name))
                                : QByteArray::fromStdString(registry.ReadString(value_name));
    QCOMPARE(read, stored);
    const Run list = Command(home_, At({"setting", "list"}));
    // A lower limit, not an exact count, so a new setting does not break this test.
    QVERIFY(list.out.count('\n') >= 16);
  }

  // A certificate and its key in separate files are set together, checked as a pair.
  void tlsCertificateAndKeyTogether() {
    // The certificate and the key go into two files, so the certificate's file does not hold its
    // key.
    const std::string certificate = home_.filePath(QStringLiteral("c.pem")).toStdString();
    const std::string key = home_.filePath(QStringLiteral("k.pem")).toStdString();
    std::string error;
    QVERIFY2(testing::MakeTestCertificate(certificate, key, error), error.c_str());
    const QString c = QString::fromStdString(certificate), k = QString::fromStdString(key);
    // Its key alone is not in the certificate's file; the pair serves.
    QCOMPARE(Command(home_, At({"setting", "set", "TLS Certificate", c})).status, 1);
    // Both names go in one command because the certificate is checked together with its key: the
    // same certificate by itself was refused just above. Setting them in two commands, certificate
    // first, would therefore fail.
    const Run pair = Command(home_, At({"setting", "set", "TLS Certificate", c, "TLS Key", k}));
    QVERIFY2(pair.status == 0, qPrintable(pair.err));
    QCOMPARE(Command(home_, At({"setting", "get", "TLS Key"})).out, k + QLatin1Char('\n'));
  }

  // A password typed on a terminal: asked twice, never shown; two that differ change
  // nothing.
  void aTypedPasswordIsNeverShown_data() {
    // The answers are split at commas by the script, so a password in these rows cannot contain
    // one.
    QTest::addColumn<QString>("answers");
    QTest::addColumn<int>("status");
    QTest::newRow("the same twice") << "Typed-Secret-9,Typed-Secret-9" << 0;
    QTest::newRow("two that differ") << "Typed-Secret-9,Typed-Secret-8" << 1;
  }
  // The script puts a "|" into the text as it sends each answer. That marks where the typing
  // happened, and it also makes the script wait for the next prompt, since the text no longer ends
  // in ": ". An echo by the terminal would follow the mark and be found by the search for
  // "Typed-Secret".
  void aTypedPasswordIsNeverShown() {
    QFETCH(QString, answers);
    QFETCH(int, status);
    QCOMPARE(
        Command(home_, At({"account", "add", "bob", "--password-stdin"}), "Bobs-Pass\n").status, 0);
    QProcess python;
    python.setProcessEnvironment(NoDisplay(home_));
    // With both channels in one text, an error from Python itself shows up in the failure messages
    // below.
    python.setProcessChannelMode(QProcess::MergedChannels);
    // After `-c` and the script come the program, the answers, and then the program's own
    // arguments, in the order in which the script reads them. It runs the program on the new
    // terminal and passes its exit status on as its own.
    python.start(
        QStringLiteral("python3"),
        QStringList{QStringLiteral("-c"), QLatin1String(TypeOnTerminal), ProgramPath(), answers} +
            At({"account", "passwd", "bob"}));
    QVERIFY(python.waitForFinished(20000));
    const QString shown = QString::fromLocal8Bit(python.readAll());
    QCOMPARE(python.exitCode(), status);
    QVERIFY2(shown.startsWith(QStringLiteral("Password for bob: |")), qPrintable(shown));
    // The second prompt must come in both rows, so a mismatch is reported only after the second
    // answer.
    QVERIFY2(shown.contains(QStringLiteral("Again: |")), qPrintable(shown));
    QVERIFY2(!shown.contains(QStringLiteral("Typed-Secret")), qPrintable(shown));
    const std::string stored = FieldText(StoredAccount(registry_.toStdString(), "bob").Password);
    // Exactly one of the two passwords may work: the typed one after status 0, the old one after
    // the mismatch. Checking both catches a change that was refused but still stored.
    QCOMPARE(platform::VerifyPassword("Typed-Secret-9", stored), status == 0);
    QCOMPARE(platform::VerifyPassword("Bobs-Pass", stored), status != 0);
  }

  // Qt's options, wherever they stand, are set aside before the command is looked for.
  void aCommandAfterToolkitOptions_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("out");
    // The word "fusion" belongs to -style; if only the option itself were set aside, "fusion"
    // would be taken for the command.
    QTest::newRow("-style fusion first")
        << QStringList{"-style", "fusion", "account", "list"} << "anonymous\n";
    // Three forms in one row: a value after an equals sign, an option without a value, and one
    // whose value is the next word. The 2 is what a new store holds for Maximum Users.
    QTest::newRow("-platform=, -reverse and -display before a setting")
        << QStringList{"--platform=offscreen", "-reverse", "-display", ":9", "setting", "get",
                       "Maximum Users"}
        << "2\n";
    QTest::newRow("-style after the command's name")
        << QStringList{"account", "show", "anonymous", "-style", "fusion"}
        << "Account: anonymous\n";
  }
  void aCommandAfterToolkitOptions() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, out);
    // Here --registry comes last, unlike in At(), so that the toolkit's options can stand at the
    // very front.
    const Run run =
        Command(home_, arguments + QStringList{QStringLiteral("--registry"), registry_});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    // Only the beginning is compared, because `account show` prints further lines after the name.
    QVERIFY2(run.out.startsWith(out), qPrintable(run.out));
    QCOMPARE(run.err, QString());
  }

  // The commands' help, which the manual page follows.
  void helpTellsTheCommands() {
    // Help is asked for without At(): it has to work with no store named.
    const Run main = Command(home_, {"--help"});
    QCOMPARE(main.status, 0);
    QVERIFY(main.out.contains(QStringLiteral("kelvadon account list | show NAME | add NAME")));
    QVERIFY(main.out.contains(QStringLiteral("kelvadon setting list | get NAME | set NAME VALUE")));
    const Run account = Command(home_, {"account", "--help"});
    QCOMPARE(account.status, 0);
    // The second argument of QVERIFY2 is the option itself, so a failure says which one the help
    // lacks.
    for (const char* option : {"--allow LIST", "--deny LIST", "--home DIR", "--home-is-root",
                               "--password-stdin", "--registry FILE", "file-maint"})
      QVERIFY2(account.out.contains(QLatin1String(option)), option);
    const Run setting = Command(home_, {"setting", "--help"});
    QCOMPARE(setting.status, 0);
    for (const char* name : {"Maximum Users", "Log Time Stamps", "Require TLS"})
      QVERIFY2(setting.out.contains(QLatin1String(name)), name);
  }
};

// The guiless main makes only a QCoreApplication, so the test itself needs no display either.
QTEST_GUILESS_MAIN(TestStoreCommands)
#include "tst_storecommands.moc"
