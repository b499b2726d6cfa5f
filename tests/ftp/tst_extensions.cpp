// The protocol extensions over loopback: every reply with the switch off as it was,
// each command's replies with it on (arguments, errors, refusals, confinement),
// MLSD's lines, restarted transfers, EPSV ALL, the passive port range and address, and
// IPv6 clients.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QRegularExpression>
#include <QtTest>
#include <memory>
#include <set>

#include "core/log.h"
#include "core/state.h"
#include "ftp/extensions.h"
#include "ftp/interpreter.h"
#include "support/datapeers.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"
#include "ui/conn.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::RawListener;
using testing::RawSocket;
using testing::ServerFixture;
using testing::ServerLogText;

namespace {

// 2021-03-04 05:06:07 UTC, the time every file of the drive was last written.
const QDateTime Written(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC);
// The same instant as Written in the YYYYMMDDHHMMSS form that the MDTM and modify= replies use, so
// the two constants must change together.
constexpr char Stamp[] = "20210304050607";

// The rights of the account "plain". The rows that expect perm=r, perm=el and the upload and
// maintenance refusals rest on it holding just these two flags.
constexpr uint32_t DownloadOnly = AllowDownload | ShowDirectories;

// Gives a file or directory the last-write time Written.
bool SetWritten(const QString& path) {
  // The first entry is the access time and the second the last-write time. Both get whole seconds,
  // so no fraction can disturb a comparison with Stamp.
  const timespec times[2] = {{Written.toSecsSinceEpoch(), 0}, {Written.toSecsSinceEpoch(), 0}};
  return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// A failed check here marks the test as failed but returns only from this helper; the calling test
// goes on with its next statement.
void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(bytes), qint64(bytes.size()));
  file.close();
  // The time is set after the file is closed, because writing to it would move the last-write time
  // on again.
  QVERIFY(SetWritten(path));
}

// The port of a "229 ... (|||port|)" reply; 0 when it names none.
int ExtendedPort(const std::string& reply) {
  // The pattern is anchored at both ends, so an error reply or a 229 with text after the bracket
  // gives no match. "229 Entering Extended Passive Mode (|||50000|)" gives 50000.
  const QRegularExpressionMatch match =
      QRegularExpression(R"(^229 .*\(\|\|\|(\d+)\|\)$)").match(QString::fromStdString(reply));
  return match.hasMatch() ? match.captured(1).toInt() : 0;
}

// Two neighbouring ports held for this test's server; the first is 0 when none could be
// had.
struct TwoPorts {
  // The reservations last as long as this object, so a test must keep it alive while its server
  // uses the ports.
  std::unique_ptr<testing::ReservedPort> first, second;
  // Testing second is enough: TwoReservedPorts sets it after first, and the empty result it
  // returns on failure has neither.
  int Port() const { return second ? first->Port() : 0; }
};
// Takes whichever port the first reservation gets, then asks for the one above it. When that
// neighbour is not to be had, both are dropped at the end of the round and a new pair is tried, up
// to 50 times.
TwoPorts TwoReservedPorts() {
  for (int tries = 0; tries < 50; ++tries) {
    TwoPorts ports;
    ports.first = std::make_unique<testing::ReservedPort>();
    const int port = ports.first->Port();
    // Port 65535 has no neighbour, since 65536 does not fit in 16 bits. A 0 means the first
    // reservation got no port.
    if (port == 0 || port >= 65535) continue;
    ports.second = std::make_unique<testing::ReservedPort>(port + 1);
    if (ports.second->Port() == port + 1) return ports;
  }
  return {};
}

}  // namespace

// Qt Test runs the slots in the order they are declared. The tests share one server, until the
// last two replace it with fixtures of their own that have other files and accounts; a test that
// needs the drive built in initTestCase must therefore stand before them.
class TestExtensions : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;
  // The session that Say and OverEpsv talk through. A test sets it first, and cleanup closes it.
  std::unique_ptr<FtpClient> client;

  // Connects, takes the greeting and logs in. The result is null when any of the three fails, so
  // callers check it before sending a command.
  std::unique_ptr<FtpClient> LoggedIn(const std::string& user = "user",
                                      const std::string& address = "127.0.0.1") {
    auto c = std::make_unique<FtpClient>();
    // Calling rfind with position 0 tests for a prefix. The greeting has to be read here, or it
    // would be taken for the reply to the first login command.
    if (!c->Connect(server->port, 5000, address) || c->ReadReply().rfind("220", 0) != 0 ||
        !c->Login(user, "pw"))
      return nullptr;
    return c;
  }
  // Uses the member client without a check, so it must not be called before a test has logged in
  // or connected.
  std::string Say(const std::string& line) { return client->Command(line); }

  // EPSV, a data connection to its port, and the command's whole transfer: its replies
  // and (for a listing or download) the bytes that came.
  bool OverEpsv(const std::string& command, std::string& data, std::string& replies,
                const std::string& host = "127.0.0.1") {
    // The host has to be of the same family as the control connection, which is why the IPv6 test
    // passes "::1". The data connection is made before the command is sent, so the transfer finds
    // its peer there.
    const int port = ExtendedPort(Say("EPSV"));
    RawSocket channel;
    if (port == 0 || !channel.Connect(host, port)) return false;
    replies = Say(command);
    // A refused command returns false with its reply left in replies. No second reply is awaited
    // then, since one follows only a transfer that has begun.
    if (replies.rfind("150", 0) != 0 && replies.rfind("125", 0) != 0) return false;
    // Callers clear data themselves between transfers; this helper does not. Reading runs until
    // the server closes the channel, and only then is the closing reply fetched.
    if (!channel.ReadAll(data)) return false;
    // The two replies are joined by a line feed, as in "150 File follows\n226 Transfer complete."
    replies += "\n" + client->ReadReply();
    return true;
  }

 private slots:
  void initTestCase() {
    server = std::make_unique<ServerFixture>();
    QVERIFY(QDir().mkpath(server->Drive("sub")));
    QVERIFY(QDir().mkpath(server->Drive("home/in")));
    // The lengths matter to later rows: a.txt has 5 bytes, sub/b.txt 10 and home/inside.txt 2, and
    // the SIZE, MLST and REST tests expect these numbers.
    WriteFile(server->Drive("a.txt"), "hello");
    WriteFile(server->Drive(".hidden"), "h");
    WriteFile(server->Drive("sub/b.txt"), "0123456789");
    WriteFile(server->Drive("home/inside.txt"), "in");
    // Directories are stamped after all files are written, because creating an entry changes the
    // last-write time of the directory that holds it. The empty name stands for the root of the
    // drive.
    for (const char* directory : {"sub", "home/in", "home", ""})
      QVERIFY(SetWritten(server->Drive(directory)));
    server->AddAccount("user", "pw", NewAccountFlags, "\\");
    server->AddAccount("plain", "pw", DownloadOnly, "\\");
    server->AddAccount("jail", "pw", NewAccountFlags | HomeRoot, "\\home\\");
    QVERIFY(server->Start());
    // The limit must leave room for several sessions at once: passivePortRange keeps three logged
    // in.
    Server.MaxUsers = 10;
  }
  void cleanupTestCase() { server.reset(); }
  // Runs before each test function and each data row, so a test may change these settings without
  // putting them back.
  void init() {
    Server.ProtocolExtensions = true;
    Server.PassivePorts.clear();
    Server.PassiveAddress.clear();
  }
  void cleanup() {
    // Waits until the server itself has seen the session end. Otherwise the next row could start
    // while the old connection still counts as a user.
    client.reset();
    QVERIFY(PumpUntil([] { return Server.UserCount == 0; }));
  }

  // With the switch off the new commands are unknown and the old ones answer as always.
  void switchOffRepliesAsBefore_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    // The reply names the verb without its argument, so "MDTM a.txt" must give "500 MDTM Command
    // not recognised".
    for (const char* verb : {"FEAT", "OPTS", "EPSV", "EPRT", "MDTM", "MLST", "MLSD"})
      QTest::addRow("%s", verb) << QString(verb) + " a.txt"
                                << QString("500 %1 Command not recognised").arg(verb);
    // REST stands apart from the loop because it answers 502 and not 500 with the switch off.
    QTest::newRow("REST") << "REST 5"
                          << "502 Command not implemented.";
    // With the switch off SIZE answers with code 200, and with 0 for a directory;
    // commandsWithSwitchOn expects 213 and a 550 for the same two commands.
    QTest::newRow("SIZE") << "SIZE a.txt"
                          << "200 5";
    QTest::newRow("SIZE of a directory") << "SIZE sub"
                                         << "200 0";
    // Gives each line of HelpText the prefix it has in the reply: "A\r\nB" becomes "214-A\n214-B",
    // and the test function then changes the last prefix.
    QTest::newRow("HELP") << "HELP" << QString(HelpText).replace("\r\n", "\n214-").prepend("214-");
  }
  void switchOffRepliesAsBefore() {
    QFETCH(QString, command);
    QFETCH(QString, reply);
    // Undoes what init has set, before the session begins, so login and command both run with the
    // switch off.
    Server.ProtocolExtensions = false;
    client = LoggedIn();
    QVERIFY(client);
    // The last line of a multi-line reply carries a blank after its code.
    const int last = reply.lastIndexOf("\n214-");
    // Replaces the five characters "\n214-" by "\n214 ". Replies of one line have no match, give
    // -1 and stay as they are.
    if (last >= 0) reply.replace(last, 5, "\n214 ");
    QCOMPARE(QString::fromStdString(Say(command.toStdString())), reply);
  }

  // One reply per row with the switch on; a reply that begins with "~" is a pattern.
  void commandsWithSwitchOn_data() {
    QTest::addColumn<QString>("user");  // "" = not logged in
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    // Lines between the first and last begin with a blank and carry no code. A star after a fact
    // of MLST marks it as one that is sent by default.
    const QString features =
        "211-Extensions supported:\n EPRT\n EPSV\n MDTM\n MLST type*;size*;modify*;perm*;\n"
        " REST STREAM\n SIZE\n UTF8\n211 End";
    const QString gate = "530 User must log on before issuing any other command";
    // FEAT and OPTS are answered before login, while MLST and REST meet the login check, whatever
    // their arguments are.
    QTest::newRow("FEAT before login") << ""
                                       << "FEAT" << features;
    QTest::newRow("OPTS before login") << ""
                                       << "OPTS UTF8 ON"
                                       << "200 UTF8 set to on";
    QTest::newRow("MLST before login") << ""
                                       << "MLST a.txt" << gate;
    QTest::newRow("REST before login") << ""
                                       << "REST 5" << gate;
    QTest::newRow("FEAT") << "user"
                          << "FEAT" << features;
    // The option name is given in small letters here, so the row also shows that its case does not
    // matter.
    QTest::newRow("OPTS UTF8 off") << "user"
                                   << "OPTS utf8 off"
                                   << "504 UTF8 cannot be switched off";
    QTest::newRow("OPTS UTF8 alone") << "user"
                                     << "OPTS UTF8"
                                     << "501 Option not understood";
    QTest::newRow("OPTS of another command") << "user"
                                             << "OPTS RETR x"
                                             << "501 Option not understood";
    // Fact names are matched without regard to case, the unknown "colour" is dropped without an
    // error, and the reply lists the rest in the server's order: size;TYPE; comes back as
    // type;size;.
    QTest::newRow("OPTS MLST") << "user"
                               << "OPTS MLST size;TYPE;colour;"
                               << "200 MLST OPTS type;size;";
    // An empty list is valid and turns every fact off, unlike OPTS UTF8 without an argument, which
    // is an error.
    QTest::newRow("OPTS MLST no facts") << "user"
                                        << "OPTS MLST"
                                        << "200 MLST OPTS";
    QTest::newRow("MDTM") << "user"
                          << "MDTM a.txt" << QString("213 ") + Stamp;
    QTest::newRow("MDTM in a directory") << "user"
                                         << "MDTM /sub/b.txt" << QString("213 ") + Stamp;
    QTest::newRow("MDTM missing") << "user"
                                  << "MDTM none.txt"
                                  << "550 File not found";
    QTest::newRow("MDTM directory") << "user"
                                    << "MDTM sub"
                                    << "550 File not found";
    // The file does exist on the drive, one level above this account's home. The reply is the same
    // as for a missing file, so it does not tell the account that something is there.
    QTest::newRow("MDTM outside the home") << "jail"
                                           << "MDTM ../a.txt"
                                           << "550 File not found";
    QTest::newRow("SIZE") << "user"
                          << "SIZE sub/b.txt"
                          << "213 10";
    QTest::newRow("SIZE confined") << "jail"
                                   << "SIZE /inside.txt"
                                   << "213 2";
    QTest::newRow("SIZE directory") << "user"
                                    << "SIZE sub"
                                    << "550 File not found";
    // Patterns are not expanded, although a.txt would match this one.
    QTest::newRow("SIZE pattern") << "user"
                                  << "SIZE *.txt"
                                  << "550 File not found";
    QTest::newRow("SIZE outside the home") << "jail"
                                           << "SIZE ../a.txt"
                                           << "550 File not found";
    // The letters of perm stand for append, delete, rename, retrieve and store. The name after the
    // blank is the argument as it was sent.
    QTest::newRow("MLST file") << "user"
                               << "MLST a.txt"
                               << QString(
                                      "250-Listing a.txt\n type=file;size=5;modify=%1;"
                                      "perm=adfrw; a.txt\n250 End")
                                      .arg(Stamp);
    // Without an argument MLST describes the current directory, which is shown as "/" and not as
    // \home\. A directory has no size fact.
    QTest::newRow("MLST current directory")
        << "jail"
        << "MLST"
        << QString("250-Listing /\n type=dir;modify=%1;perm=cdeflmp; /\n250 End").arg(Stamp);
    // With downloading and viewing only, a directory keeps just e (enter) and l (list) of its
    // rights.
    QTest::newRow("MLST, download only")
        << "plain"
        << "MLST sub"
        << QString("250-Listing sub\n type=dir;modify=%1;perm=el; sub\n250 End").arg(Stamp);
    // initTestCase creates .hidden, so this 550 comes from the account's rights and not from a
    // missing file.
    QTest::newRow("MLST hidden from the account") << "plain"
                                                  << "MLST .hidden"
                                                  << "550 File not found";
    QTest::newRow("MLST outside the home") << "jail"
                                           << "MLST ../a.txt"
                                           << "550 File not found";
    // The path exists but is a file, so it gets a code of its own; a missing directory gets 550.
    QTest::newRow("MLSD of a file") << "user"
                                    << "MLSD a.txt"
                                    << "501 Not a directory";
    QTest::newRow("MLSD missing") << "user"
                                  << "MLSD nothing"
                                  << "550 Directory not found";
    QTest::newRow("MLSD outside the home") << "jail"
                                           << "MLSD .."
                                           << "550 Directory not found";
    QTest::newRow("REST") << "user"
                          << "REST 100"
                          << "350 Restarting at 100. Send STOR or RETR to resume.";
    // The offset is larger than 4294967296, the size of the 32-bit range. Held in 32 bits it would
    // come back as 705032704.
    QTest::newRow("REST above 4 GiB") << "user"
                                      << "REST 5000000000"
                                      << "350 Restarting at 5000000000. Send STOR or RETR to "
                                         "resume.";
    QTest::newRow("REST negative") << "user"
                                   << "REST -1"
                                   << "501 Error in REST argument";
    QTest::newRow("REST letters") << "user"
                                  << "REST 1k"
                                  << "501 Error in REST argument";
    QTest::newRow("REST empty") << "user"
                                << "REST"
                                << "501 Error in REST argument";
    // Twenty nines exceed even the 64-bit maximum 18446744073709551615, so the number must be
    // refused and not wrapped to a smaller offset.
    QTest::newRow("REST too large") << "user"
                                    << "REST 99999999999999999999"
                                    << "501 Error in REST argument";
    // The port differs from run to run, so the reply is matched as a pattern.
    QTest::newRow("EPSV") << "user"
                          << "EPSV"
                          << R"(~^229 Entering Extended Passive Mode \(\|\|\|\d+\|\)$)";
    QTest::newRow("EPSV 1") << "user"
                            << "EPSV 1"
                            << R"(~^229 .*\(\|\|\|\d+\|\)$)";
    // The client came over IPv4, so only protocol 1 can serve it. The number in brackets tells it
    // which one to ask for; an IPv6 client is told 2.
    QTest::newRow("EPSV 2") << "user"
                            << "EPSV 2"
                            << "522 Network protocol not supported, use (1)";
    QTest::newRow("EPSV 3") << "user"
                            << "EPSV 3"
                            << "522 Network protocol not supported, use (1)";
    QTest::newRow("EPSV word") << "user"
                               << "EPSV any"
                               << "501 Error in EPSV argument";
    QTest::newRow("EPSV ALL") << "user"
                              << "EPSV all"
                              << "200 EPSV ALL Command Accepted";
    QTest::newRow("EPRT") << "user"
                          << "EPRT |1|127.0.0.1|2000|"
                          << "200 EPRT Command Accepted";
    // The first character of the argument is the delimiter, so any row may choose its own. The
    // port is the highest valid one, and the next above it is refused below.
    QTest::newRow("EPRT other delimiter") << "user"
                                          << "EPRT !1!127.0.0.1!65535!"
                                          << "200 EPRT Command Accepted";
    // The address is well formed but is not the one the client connects from, so the server will
    // not open a data connection to it.
    QTest::newRow("EPRT another host") << "user"
                                       << "EPRT |1|10.0.0.5|2000|"
                                       << "500 EPRT address not allowed";
    QTest::newRow("EPRT low port") << "user"
                                   << "EPRT |1|127.0.0.1|80|"
                                   << "500 EPRT address not allowed";
    // A number beyond 16 bits counts as a port that is not allowed (500), not as a malformed
    // argument (501).
    QTest::newRow("EPRT port above 65535") << "user"
                                           << "EPRT |1|127.0.0.1|65536|"
                                           << "500 EPRT address not allowed";
    QTest::newRow("EPRT IPv6 from IPv4") << "user"
                                         << "EPRT |2|::1|2000|"
                                         << "522 Network protocol not supported, use (1)";
    // The address "x" is not valid either, yet the reply is 522 and not 501: the protocol is
    // judged before the address.
    QTest::newRow("EPRT unknown protocol") << "user"
                                           << "EPRT |3|x|2000|"
                                           << "522 Network protocol not supported, use (1)";
    // The closing delimiter is required, even though all three fields can be read without it.
    QTest::newRow("EPRT unclosed") << "user"
                                   << "EPRT |1|127.0.0.1|2000"
                                   << "501 Error in EPRT argument";
    QTest::newRow("EPRT short address") << "user"
                                        << "EPRT |1|127.0.0|2000|"
                                        << "501 Error in EPRT argument";
    QTest::newRow("EPRT port letters") << "user"
                                       << "EPRT |1|127.0.0.1|20x0|"
                                       << "501 Error in EPRT argument";
    QTest::newRow("EPRT extra field") << "user"
                                      << "EPRT |1|127.0.0.1|2000|x|"
                                      << "501 Error in EPRT argument";
    // The commands built, from the command table: no SMNT or STRU, which have no handler.
    QTest::newRow("HELP")
        << "user"
        << "HELP"
        << "214-Server Running Kelvadon software\n214-\n214-Server commands are :\n"
           "214-\n"
           "214-ABOR,*ACCT,*ALLO, APPE, CDUP,  CWD, DELE, EPRT, EPSV, FEAT, HELP\n"
           "214-LIST, MDTM,  MKD, MLSD, MLST, MODE, NLST, NOOP, OPTS, PASS, PASV\n"
           "214-PORT,  PWD, QUIT, REIN, REST, RETR,  RMD, RNFR, RNTO, SITE, SIZE\n"
           "214-STAT, STOR, STOU, SYST, TYPE, USER\n"
           "214-\n214 Commands marked with a * are unimplemented";
    QTest::newRow("unknown verb") << "user"
                                  << "XYZW"
                                  << "500 XYZW Command not recognised";
  }
  void commandsWithSwitchOn() {
    QFETCH(QString, user);
    QFETCH(QString, command);
    QFETCH(QString, reply);
    // Rows without a user connect only. The greeting is read and dropped, so that Say returns the
    // reply to the row's own command.
    if (user.isEmpty()) {
      client = std::make_unique<FtpClient>();
      QVERIFY(client->Connect(server->port));
      client->ReadReply();
    } else {
      client = LoggedIn(user.toStdString());
    }
    QVERIFY(client);
    const QString got = QString::fromStdString(Say(command.toStdString()));
    if (reply.startsWith('~'))
      QVERIFY2(QRegularExpression(reply.mid(1)).match(got).hasMatch(), qPrintable(got));
    else
      QCOMPARE(got, reply);
  }

  // The replies whose code RFC 959 does not allow for their command: with the switch on
  // they carry the code that RFC 959 gives, with the same text; off, their own.
  void rfcCodesWithSwitchOn_data() {
    QTest::addColumn<QString>("user");        // "" = not logged in
    QTest::addColumn<QStringList>("before");  // commands sent first
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("off");
    QTest::addColumn<QString>("on");
    // The test function runs each row twice, so the directory is made anew in "before" each time;
    // the first RMD has removed it.
    QTest::newRow("RMD") << "user" << QStringList{"MKD gone"} << "RMD gone"
                         << "200 Directory removed"
                         << "250 Directory removed";
    QTest::newRow("XRMD") << "user" << QStringList{"XMKD gone"} << "XRMD gone"
                          << "200 Directory removed"
                          << "250 Directory removed";
    QTest::newRow("RMD of a missing directory") << "user" << QStringList{} << "RMD missing"
                                                << "450 Directory could not be removed"
                                                << "550 Directory could not be removed";
    QTest::newRow("MKD of a directory that exists") << "user" << QStringList{} << "MKD sub"
                                                    << "450 Directory could not be created"
                                                    << "550 Directory could not be created";
    QTest::newRow("CDUP") << "user" << QStringList{"CWD /sub"} << "CDUP"
                          << "250 CDUP Successful"
                          << "200 CDUP Successful";
    QTest::newRow("CDUP at the root") << "user" << QStringList{"CWD /"} << "CDUP"
                                      << "250 Already at root"
                                      << "200 Already at root";
    QTest::newRow("CWD before the login")
        << "" << QStringList{} << "CWD /"
        << "503 User must log on before issuing any other command"
        << "530 User must log on before issuing any other command";
    QTest::newRow("STOR without the permission") << "plain" << QStringList{} << "STOR x.txt"
                                                 << "550 No access for file uploads"
                                                 << "553 No access for file uploads";
    QTest::newRow("STOU without the permission") << "plain" << QStringList{} << "STOU"
                                                 << "550 No access for file uploads"
                                                 << "553 No access for file uploads";
    QTest::newRow("STOR outside the home") << "jail" << QStringList{} << "STOR ../x.txt"
                                           << "550 No access to that path"
                                           << "553 No access to that path";
    // APPE is refused for the same reason as STOR above but keeps 550 in both columns, so the
    // change of code must depend on the command and not just on the reply text.
    QTest::newRow("APPE without the permission")  // RFC 959 allows APPE its 550
        << "plain" << QStringList{} << "APPE x.txt"
        << "550 No access for file uploads"
        << "550 No access for file uploads";
    QTest::newRow("RNTO without the permission") << "plain" << QStringList{} << "RNTO x.txt"
                                                 << "550 No access for file maintenance"
                                                 << "553 No access for file maintenance";
    QTest::newRow("RNFR without the permission")  // RFC 959 allows RNFR its 550
        << "plain" << QStringList{} << "RNFR a.txt"
        << "550 No access for file maintenance"
        << "550 No access for file maintenance";
  }
  void rfcCodesWithSwitchOn() {
    QFETCH(QString, user);
    QFETCH(QStringList, before);
    QFETCH(QString, command);
    QFETCH(QString, off);
    QFETCH(QString, on);
    // Each round works in a new session, so nothing the first left behind, such as the current
    // directory, reaches the second. The new session is opened before the assignment closes the
    // old one.
    for (const bool extensions : {false, true}) {
      Server.ProtocolExtensions = extensions;
      if (user.isEmpty()) {
        client = std::make_unique<FtpClient>();
        QVERIFY(client->Connect(server->port));
        client->ReadReply();
      } else {
        client = LoggedIn(user.toStdString());
      }
      QVERIFY(client);
      // Replies to the preparing commands are not checked; if one fails, the comparison below
      // shows it.
      for (const QString& line : before) Say(line.toStdString());
      QCOMPARE(QString::fromStdString(Say(command.toStdString())), extensions ? on : off);
    }
  }

  // After EPSV ALL only EPSV sets up a data connection, until the next login.
  void epsvAllRefusesTheOtherDataCommands() {
    client = LoggedIn();
    QVERIFY(client);
    QCOMPARE(Say("EPSV ALL"), std::string("200 EPSV ALL Command Accepted"));
    const std::string refused = "503 Only EPSV may open a data connection after EPSV ALL";
    QCOMPARE(Say("PASV"), refused);
    QCOMPARE(Say(testing::PortCommand(2000)), refused);
    QCOMPARE(Say("EPRT |1|127.0.0.1|2000|"), refused);
    QVERIFY(ExtendedPort(Say("EPSV")) > 0);
    // Logging in again on the same connection lifts the restriction, and the PORT that was refused
    // above is accepted.
    QVERIFY(client->Login("user", "pw"));
    QCOMPARE(Say(testing::PortCommand(2000)), std::string("200 PORT Command Accepted"));
  }

  // MLSD streams the facts of each entry the account may see, with the lines and the
  // log of a listing; OPTS MLST narrows the facts.
  void mlsdLines() {
    client = LoggedIn("plain");
    QVERIFY(client);
    std::string data, replies;
    // Without an argument the current directory is listed, here the root. Its .hidden is left out
    // for this account, and the root has no cdir or pdir line.
    QVERIFY(OverEpsv("MLSD", data, replies));
    QCOMPARE(replies, std::string("150 Directory List Follows\n226 Listing complete."));
    const QString modify = QString("modify=%1;").arg(Stamp);
    QCOMPARE(QString::fromStdString(data), QString("type=file;size=5;%1perm=r; a.txt\r\n"
                                                   "type=dir;%1perm=el; home\r\n"
                                                   "type=dir;%1perm=el; sub\r\n")
                                               .arg(modify));
    QVERIFY(ServerLogText().find("Sending directory listing") != std::string::npos);
    QVERIFY(ServerLogText().find("Directory listing complete") != std::string::npos);

    // The choice of facts lasts for the session, so both listings that follow carry type alone.
    // Below the root the directory itself and its parent come first.
    QCOMPARE(Say("OPTS MLST type;"), std::string("200 MLST OPTS type;"));
    data.clear();
    QVERIFY(OverEpsv("MLSD sub", data, replies));
    QCOMPARE(data, std::string("type=cdir; .\r\ntype=pdir; ..\r\ntype=file; b.txt\r\n"));

    // Over a passive connection that already stands, the listing starts at once.
    const int port = testing::PassivePort(Say("PASV"));
    RawSocket channel;
    QVERIFY(channel.Connect("127.0.0.1", port));
    Connection& slot = testing::SlotOf(*client);
    // The client's connect can finish before the server has accepted it. Without this wait the
    // reply could be 150 instead of 125.
    QVERIFY(PumpUntil([&slot] { return slot.Data.DataReady() && slot.Data.PasvAccepted(); }));
    QCOMPARE(Say("MLSD /sub"),
             std::string("125 Data connection already open - starting transfer."));
    data.clear();
    QVERIFY(channel.ReadAll(data));
    QCOMPARE(client->ReadReply(), std::string("226 Listing complete."));
    QCOMPARE(data, std::string("type=cdir; .\r\ntype=pdir; ..\r\ntype=file; b.txt\r\n"));
  }

  // REST moves the start of the next RETR, STOR or APPE; anything else that moves data
  // forgets it.
  void restartedTransfers() {
    client = LoggedIn();
    QVERIFY(client);
    std::string data, replies;
    QCOMPARE(Say("REST 4"), std::string("350 Restarting at 4. Send STOR or RETR to resume."));
    // The EPSV sent between REST and RETR leaves the offset in force. Of the ten bytes, numbers 4
    // to 9 arrive.
    QVERIFY(OverEpsv("RETR sub/b.txt", data, replies));
    QCOMPARE(data, std::string("456789"));
    QCOMPARE(replies, std::string("150 File follows\n226 Transfer complete."));
    QVERIFY(ServerLogText().find("Restarting at byte 4") != std::string::npos);
    data.clear();
    QVERIFY(OverEpsv("RETR sub/b.txt", data, replies));  // used once
    QCOMPARE(data, std::string("0123456789"));

    // An offset equal to the length is allowed and gives an empty, successful transfer; 11 is the
    // first one refused for this file.
    QCOMPARE(Say("REST 10"), std::string("350 Restarting at 10. Send STOR or RETR to resume."));
    data.clear();
    QVERIFY(OverEpsv("RETR sub/b.txt", data, replies));  // at the end: nothing left
    QCOMPARE(data, std::string());
    Say("REST 11");
    // No data connection is prepared here: the offset is refused at once, and no second reply
    // follows.
    QCOMPARE(Say("RETR sub/b.txt"), std::string("554 Restart offset beyond end of file"));
    Say("REST 5000000000");
    QCOMPARE(Say("RETR sub/b.txt"), std::string("554 Restart offset beyond end of file"));

    // A listing between REST and RETR takes the offset with it.
    Say("REST 4");
    QVERIFY(OverEpsv("NLST", data, replies));
    data.clear();
    // Had the offset of 4 survived the listing, only "o" would arrive.
    QVERIFY(OverEpsv("RETR a.txt", data, replies));
    QCOMPARE(data, std::string("hello"));

    // STOR and APPE keep the bytes before the offset and write from there.
    for (const char* verb : {"STOR", "APPE"}) {
      // Written anew for each verb, because the round before has left "0123abc" in it.
      WriteFile(server->Drive("up.bin"), "0123456789");
      Say("REST 4");
      const int port = ExtendedPort(Say("EPSV"));
      RawSocket channel;
      QVERIFY(channel.Connect("127.0.0.1", port));
      QCOMPARE(Say(std::string(verb) + " up.bin"), std::string("150 Ready for transfer"));
      channel.Send("abc");
      // Closing the data connection marks the end of the upload; the 226 comes only after it.
      channel.Close();
      QCOMPARE(client->ReadReply(), std::string("226 Transfer complete."));
      QFile stored(server->Drive("up.bin"));
      QVERIFY(stored.open(QIODevice::ReadOnly));
      // Four old bytes and three new ones make seven: the old tail "789" is cut off and not kept
      // behind the new bytes.
      QCOMPARE(stored.readAll(), QByteArray("0123abc"));
    }
    Say("REST 8");
    QCOMPARE(Say("STOR a.txt"), std::string("554 Restart offset beyond end of file"));
    // A file that does not exist counts as empty, so even offset 1 lies beyond its end. The
    // refusal must also leave no empty file behind.
    Say("REST 1");
    QCOMPARE(Say("STOR new.bin"), std::string("554 Restart offset beyond end of file"));
    QVERIFY(!QFile::exists(server->Drive("new.bin")));
  }

  // A range of two ports serves two passive listeners at once; a third client is told
  // so, and is served as soon as one is free again.
  void passivePortRange() {
    // Kept until the end of the test, so that the two ports stay reserved while the server uses
    // them.
    const TwoPorts held = TwoReservedPorts();
    const int first = held.Port();
    QVERIFY(first > 0);
    // Both ends belong to the range: "40000-40001" offers two ports.
    Server.PassivePorts = std::to_string(first) + "-" + std::to_string(first + 1);
    std::vector<std::unique_ptr<FtpClient>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(LoggedIn());
      QVERIFY(clients.back());
    }
    const int one = testing::PassivePort(clients[0]->Command("PASV"));
    const int two = ExtendedPort(clients[1]->Command("EPSV"));
    // Compared as sets because either client may get either port; equality also proves that the
    // two ports differ.
    QCOMPARE(std::set<int>({one, two}), std::set<int>({first, first + 1}));
    QCOMPARE(clients[2]->Command("PASV"), std::string("425 Can't open passive connection."));
    QCOMPARE(clients[2]->Command("EPSV"), std::string("425 Can't open passive connection."));
    QVERIFY(ServerLogText().find("Error binding server PASV data socket") != std::string::npos);

    // The first client's listing ends its listener; its port serves the third.
    RawSocket channel;
    QVERIFY(channel.Connect("127.0.0.1", one));
    // PASV alone does not free the port. The listing has to run to its 226 before the third client
    // tries again.
    QVERIFY(clients[0]->Command("NLST").rfind("150", 0) == 0);
    std::string data;
    QVERIFY(channel.ReadAll(data));
    QCOMPARE(clients[0]->ReadReply(), std::string("226 Listing complete."));
    // The second client's listener still holds the other port, so only the one just freed can be
    // given out.
    QCOMPARE(testing::PassivePort(clients[2]->Command("PASV")), one);
  }

  // PASV names the outside address of a NAT router when one is set; the listener still
  // takes the client's connection on every local address.
  void passiveAddress_data() {
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("named");
    QTest::newRow("set") << "203.0.113.7"
                         << "203,0,113,7";
    QTest::newRow("empty") << ""
                           << "127,0,0,1";
    // A host name is not looked up; the reply falls back to the local address, as with an empty
    // setting.
    QTest::newRow("not an address") << "nat.example.org"
                                    << "127,0,0,1";
  }
  void passiveAddress() {
    QFETCH(QString, setting);
    QFETCH(QString, named);
    Server.PassiveAddress = setting.toStdString();
    client = LoggedIn();
    QVERIFY(client);
    const std::string reply = Say("PASV");
    // PASV writes an address with commas. The comma after it makes sure the last number is
    // complete, so 7 cannot match the start of 70.
    QVERIFY2(QString::fromStdString(reply).startsWith("227 Entering PASV Mode (" + named + ","),
             reply.c_str());
    RawSocket channel;
    // The connection goes to the loopback address and not to the one named, taking only the port
    // from the reply.
    QVERIFY(channel.Connect("127.0.0.1", testing::PassivePort(reply)));
    QVERIFY(Say("NLST a.txt").rfind("150", 0) == 0);
    std::string data;
    QVERIFY(channel.ReadAll(data));
    QCOMPARE(data, std::string("a.txt\r\n"));
  }

  // Without "Listen IPv6" nothing listens on IPv6.
  void noIpv6ListenerByDefault() {
    // A value of 0 means that there is no IPv6 listener.
    QCOMPARE(Server.ListenSocket6, 0);
    FtpClient v6;
    QVERIFY(!v6.Connect(server->port, 2000, "::1"));
  }

  // An IPv6 listener that cannot be had (the port is taken on IPv6) is logged, and the
  // server serves IPv4 all the same.
  void ipv6ListenerFailureLeavesIpv4() {
    // The old fixture is destroyed before the new one is built, so the two do not exist at the
    // same time.
    server.reset();
    server = std::make_unique<ServerFixture>();
    // Occupies the server's port on IPv6 before the server starts. IPV6_V6ONLY keeps the socket
    // off the IPv4 side; without it the server's IPv4 listener could fail to bind too.
    const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 taken{};
    taken.sin6_family = AF_INET6;
    taken.sin6_port = htons(static_cast<uint16_t>(server->port));
    QCOMPARE(::bind(holder, reinterpret_cast<sockaddr*>(&taken), sizeof taken), 0);
    QCOMPARE(::listen(holder, 1), 0);
    // The defaults are written first and the single value set over them, both before Start, so
    // that the server starts with them.
    testing::WriteDefaultSettingsTo(server->registryFile);
    testing::SetStoredSetting(server->registryFile, "Listen IPv6", 1);
    server->AddAccount("user", "pw", NewAccountFlags, "\\");
    // The result is kept until the holder is closed, since a failing QVERIFY returns from the test
    // at once and would leave the socket open.
    const bool started = server->Start();
    ::close(holder);
    QVERIFY(started);
    QCOMPARE(Server.ListenSocket6, 0);
    const std::string log = ServerLogText();
    const size_t report = log.find("Error binding server IPv6 control socket");
    QVERIFY2(report != std::string::npos, log.c_str());
    // The search starts at the report found above, so an address-in-use message logged earlier
    // cannot satisfy it. The log gives the Winsock number 10048 on this platform as well.
    QVERIFY(log.find("(Winsock Error 10048 : Address already in use)", report) !=
            std::string::npos);
    QVERIFY(server->errors.empty());
    client = LoggedIn();
    QVERIFY(client);
  }

  // An IPv6 client: its addresses in its window and the logs, PORT and PASV turned away,
  // EPSV and EPRT (even with the switch off) carrying its data, and IPv4 served beside it.
  void ipv6Client() {
    server.reset();
    server = std::make_unique<ServerFixture>();
    // The new fixture's drive needs its own a.txt, and the later NLST expects it to be the only
    // name listed.
    WriteFile(server->Drive("a.txt"), "hello");
    testing::WriteDefaultSettingsTo(server->registryFile);
    testing::SetStoredSetting(server->registryFile, "Listen IPv6", 1);
    server->AddAccount("user", "pw", NewAccountFlags, "\\");
    QVERIFY(server->Start());
    Server.MaxUsers = 10;
    QVERIFY(Server.ListenSocket6 > 0);
    // init had turned the switch on; starting from the stored defaults has turned it off. The
    // replies below depend on that.
    QVERIFY(!Server.ProtocolExtensions);

    client = LoggedIn("user", "::1");
    QVERIFY(client);
    Connection& slot = testing::SlotOf(*client);
    QVERIFY(IsIPv6Client(slot));
    TfrmConnection* window = testing::WindowOf(slot);
    QVERIFY(window);
    QCOMPARE(window->labFromAddr->text(), QString("::1"));
    QCOMPARE(window->labToAddr->text(), QString("::1"));
    QVERIFY(ServerLogText().find("::1- user logged in") != std::string::npos);

    // The port is 7 * 256 + 208 = 2000, which an IPv4 client may use. PORT can only name an IPv4
    // address, so it can never match this client.
    QCOMPARE(Say("PORT 127,0,0,1,7,208"), std::string("500 PORT address not allowed"));
    QCOMPARE(Say("PASV"), std::string("425 Can't open passive connection."));
    // Shows that the switch is still off for this session: FEAT is unknown, while EPSV and EPRT
    // are answered.
    QCOMPARE(Say("FEAT"), std::string("500 FEAT Command not recognised"));
    QCOMPARE(Say("EPSV 1"), std::string("522 Network protocol not supported, use (2)"));
    QCOMPARE(Say("EPRT |1|127.0.0.1|2000|"),
             std::string("522 Network protocol not supported, use (2)"));
    // The family is right but the host is not: the client comes from ::1.
    QCOMPARE(Say("EPRT |2|::2|2000|"), std::string("500 EPRT address not allowed"));

    std::string data, replies;
    QVERIFY(OverEpsv("NLST", data, replies, "::1"));
    QCOMPARE(data, std::string("a.txt\r\n"));

    // The listener must exist before EPRT, which names its port. Here the server makes the
    // connection, and it waits at the listener until Accept takes it.
    RawListener target("::1");
    QCOMPARE(Say("EPRT |2|::1|" + std::to_string(target.Port()) + "|"),
             std::string("200 EPRT Command Accepted"));
    QCOMPARE(Say("RETR a.txt"), std::string("150 File follows"));
    RawSocket active = target.Accept();
    QVERIFY(active.IsOpen());
    data.clear();
    QVERIFY(active.ReadAll(data));
    QCOMPARE(data, std::string("hello"));
    QCOMPARE(client->ReadReply(), std::string("226 Transfer complete."));

    // Opened while the IPv6 session is still logged in, to show that the server handles both
    // families at the same time.
    auto v4 = LoggedIn("user", "127.0.0.1");
    QVERIFY(v4);
    QCOMPARE(testing::SlotOf(*v4).PeerAddressText, std::string("127.0.0.1"));
    QVERIFY(testing::PassivePort(v4->Command("PASV")) > 0);
  }
};

// Supplies main and the application object that the connection windows need. The .moc include
// after it is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestExtensions)
#include "tst_extensions.moc"
