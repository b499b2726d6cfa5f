// The command interpreter and the login over real loopback connections: the dispatch
// order, the login states, command framing and the operator's questions.
#include <sys/socket.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/log.h"
#include "core/state.h"
#include "platform/registry.h"
#include "support/clientprocess.h"
#include "support/loopback.h"
#include "support/rawdatabase.h"
#include "support/serverfixture.h"
#include "ui/conn.h"
#include "ui/logview.h"
#include "ui/main.h"
#include "ui/mainlog.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::ServerFixture;
using testing::WindowGone;
using testing::WindowOf;

class TestInterpreter : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;
  std::unique_ptr<FtpClient> client;

  // A connected client whose greeting has been read.
  std::unique_ptr<FtpClient> Connect() {
    auto c = std::make_unique<FtpClient>();
    if (!c->Connect(server->port)) return nullptr;
    c->ReadReply();
    return c;
  }
  std::string Say(const std::string& line) { return client->Command(line); }

 private slots:
  void init() {
    server = std::make_unique<ServerFixture>();
    server->AddAccount("alice", "Secret-1", NewAccountFlags);
    server->AddAccount("frozen", "x", NewAccountFlags | DisableUser);
    server->AddAccount("guarded", "pw", NewAccountFlags | ManualAuth);
    QVERIFY(server->Start());
    Server.MaxUsers = 10;
    client = Connect();
    QVERIFY(client);
  }
  void cleanup() {
    client.reset();
    server.reset();
  }

  void beforeLoginOnlyTheLoginCommandsAnswer_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    const QString gate = "503 User must log on before issuing any other command";
    QTest::newRow("NOOP") << "NOOP" << gate;
    QTest::newRow("MODE S") << "MODE S" << gate;
    QTest::newRow("unknown verb") << "XYZ" << gate;
    QTest::newRow("PWD") << "PWD" << gate;
    QTest::newRow("bare line") << "" << gate;
    QTest::newRow("PASS first") << "PASS x"
                                << "503 Bad Sequence - Need UserID First";
    QTest::newRow("unknown user") << "USER nobody"
                                  << "530 User name unrecognised - Not logged in";
    QTest::newRow("disabled user") << "USER frozen"
                                   << "530 User name disabled - Not logged in";
    QTest::newRow("REIN") << "REIN"
                          << "220-Welcome to the Kelvadon FTP server\n220 Please log in "
                             "with your user name and password";
  }
  void beforeLoginOnlyTheLoginCommandsAnswer() {
    QFETCH(QString, command);
    QFETCH(QString, reply);
    QCOMPARE(QString::fromStdString(Say(command.toStdString())), reply);
  }

  void afterLoginTheCommandsAnswer_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    QTest::newRow("NOOP") << "NOOP"
                          << "200 No operation completed successfully";
    QTest::newRow("MODE s") << "MODE s"
                            << "200 Working in stream mode.";
    QTest::newRow("MODE B") << "MODE B"
                            << "504 Only stream mode is supported.";
    QTest::newRow("TYPE I") << "TYPE I"
                            << "200 Type Successful";
    QTest::newRow("SYST") << "SYST"
                          << "215 MSDOS A N (Kelvadon by Tollerwyn International)";
    QTest::newRow("STAT") << "STAT"
                          << "211 Tollerwyn FTP server 32-bit V2.0";
    QTest::newRow("ALLO") << "ALLO 100"
                          << "202 Command not implemented, superfluous at this site.";
    QTest::newRow("REST") << "REST 5"
                          << "502 Command not implemented.";
    QTest::newRow("ACCT") << "ACCT x"
                          << "202 Command not implemented, superfluous at this site.";
    QTest::newRow("SITE other") << "SITE shutdown"
                                << "202 Command not implemented, superfluous at this site.";
    QTest::newRow("verb and argument") << "XYZ arg"
                                       << "500 XYZ  Command not recognised";
    QTest::newRow("three-letter verb alone") << "XYZ"
                                             << "500 XYZ Command not recognised";
    QTest::newRow("listed but not built") << "SMNT x"
                                          << "500 SMNT Command not recognised";
    // The three-letter verbs go by their first three letters, whatever follows them.
    QTest::newRow("three letters in lower case") << "pwd"
                                                 << "257 \"/\" is current directory.";
    QTest::newRow("four letters beginning with PWD") << "PWDX"
                                                     << "257 \"/\" is current directory.";
    QTest::newRow("X alias") << "XPWD"
                             << "257 \"/\" is current directory.";
    QTest::newRow("a verb that ends in PWD") << "XXPWD"
                                             << "500 XXPW Command not recognised";
    QTest::newRow("bare line") << ""
                               << "500  Command not recognised";
    QTest::newRow("PASS again") << "PASS x"
                                << "503 Bad Sequence - Need UserID First";
  }
  void afterLoginTheCommandsAnswer() {
    QFETCH(QString, command);
    QFETCH(QString, reply);
    QVERIFY(client->Login("anonymous", "guest@"));
    QCOMPARE(QString::fromStdString(Say(command.toStdString())), reply);
  }

  void loginStates() {
    // Names compare without case; the caption shows the name as typed.
    QCOMPARE(Say("user ALICE"), std::string("331 User name OK - need password."));
    QCOMPARE(Connections[1].State, LoginState::UserAccepted);
    QVERIFY(WindowOf(Connections[1])->Caption().rfind("ALICE ", 0) == 0);
    QCOMPARE(Say("PASS secret-1"), std::string("530 Incorrect password - Not logged in."));
    QCOMPARE(Connections[1].State, LoginState::UserAccepted);
    QCOMPARE(Say("PASS Secret-1"), std::string("230 User logged in OK - Proceed"));
    QCOMPARE(Connections[1].State, LoginState::LoggedIn);
    QCOMPARE(Connections[1].CurrentDir, std::string("/"));
    // USER while logged in falls back; REIN goes back to the start.
    QCOMPARE(Say("USER anonymous"), std::string("331 User name OK - need password."));
    QCOMPARE(Connections[1].State, LoginState::UserAccepted);
    QCOMPARE(Say("PASS"), std::string("230 User logged in OK - Proceed"));
    Say("REIN");
    QCOMPARE(Connections[1].State, LoginState::Connected);
    QCOMPARE(Say("LIST"), std::string("503 User must log on before issuing any other command"));
    QCOMPARE(Say("USER nobody"), std::string("530 User name unrecognised - Not logged in"));
    QCOMPARE(Connections[1].State, LoginState::Connected);
  }

  // A wrong password is answered only after a second, with the connection's later
  // commands waiting; the third on a connection is answered and the connection closed,
  // whatever follows it, and a new USER starts no new count.
  void wrongPasswordsAreSlowAndFew_data() {
    QTest::addColumn<QStringList>("lines");    // sent one by one, each reply awaited
    QTest::addColumn<QStringList>("replies");  // their replies (codes, or whole texts)
    QTest::addColumn<bool>("closed");
    const QString wrong = "530 Incorrect password - Not logged in.";
    const QString tooMany = "421 Too many failed logins - closing connection";
    QTest::newRow("three wrong") << QStringList{"PASS a", "PASS b", "PASS c"}
                                 << QStringList{wrong, wrong, wrong + "\n" + tooMany} << true;
    QTest::newRow("three wrong in one write")
        << QStringList{"PASS a\r\nPASS b\r\nPASS c\r\nPASS Secret-1\r\nNOOP"}
        << QStringList{wrong + "\n" + wrong + "\n" + wrong + "\n" + tooMany} << true;
    QTest::newRow("the right one after two")
        << QStringList{"PASS a", "PASS b", "PASS Secret-1", "NOOP"}
        << QStringList{wrong, wrong, "230", "200"} << false;
    QTest::newRow("USER again counts on")
        << QStringList{"PASS a", "USER alice", "PASS b", "USER alice", "PASS c"}
        << QStringList{wrong, "331", wrong, "331", wrong + "\n" + tooMany} << true;
    QTest::newRow("later commands wait")
        << QStringList{"PASS a\r\nNOOP"} << QStringList{wrong + "\n503"} << false;
  }
  void wrongPasswordsAreSlowAndFew() {
    QFETCH(QStringList, lines);
    QFETCH(QStringList, replies);
    QFETCH(bool, closed);
    QCOMPARE(Say("USER alice"), std::string("331 User name OK - need password."));
    for (int i = 0; i < lines.size(); ++i) {
      const std::string line = lines[i].toStdString();
      const QStringList wanted = replies[i].split('\n');
      QElapsedTimer took;
      took.start();
      client->Control().Send(line + "\r\n");
      for (const QString& reply : wanted) {
        const QString got = QString::fromStdString(client->ReadReply());
        QVERIFY2(got.startsWith(reply), qPrintable(got + " instead of " + reply));
      }
      // A refusal never comes before its second has passed.
      if (wanted.first().startsWith("530"))
        QVERIFY2(took.elapsed() >= 950, qPrintable(QString::number(took.elapsed()) + " ms"));
    }
    if (closed) {
      QVERIFY(client->Control().WaitClosed());
      QCOMPARE(Server.UserCount, 0);
    } else {  // still served: the next command is answered
      const std::string next = Say("NOOP");
      QVERIFY2(next.rfind("200 ", 0) == 0 || next.rfind("503 ", 0) == 0, next.c_str());
    }
  }

  void anOlderClearTextPasswordStillLogsIn() {
    platform::Registry registry(server->registryFile);
    TUser user = NewAccountRecord("carol");
    SetFieldText(user.Password, "plain");
    UpdateUser(registry, "carol", user);
    QVERIFY(!client->Login("carol", "Plain"));
    QCOMPARE(Say("PASS plain"), std::string("230 User logged in OK - Proceed"));
  }

  // Letters beyond ASCII compare without case as well; the log names the stored account.
  void namesBeyondAsciiCompareWithoutCase() {
    server->AddAccount("j\xc3\xb6rg", "pw", NewAccountFlags);
    QCOMPARE(Say("USER J\xc3\x96RG"), std::string("331 User name OK - need password."));
    QCOMPARE(Say("PASS pw"), std::string("230 User logged in OK - Proceed"));
    QVERIFY(frmMainLog->Memo1->Text().contains(QString::fromUtf8("j\u00f6rg logged in")));
    QCOMPARE(Say("USER JORG"), std::string("530 User name unrecognised - Not logged in"));
  }

  void aValueThatIsNoAccountIsUnknown() {
    platform::Registry registry(server->registryFile);
    registry.OpenKey("\\Software\\Tollerwyn\\Kelvadon\\Users", true);
    registry.WriteString("mallory", "not a record");
    QCOMPARE(Say("USER mallory"), std::string("530 User name unrecognised - Not logged in"));
  }

  void aRegistryThatCannotBeReadRefusesTheLogin() {
    RawDatabase other(server->registryFile);
    other.Exec("BEGIN EXCLUSIVE");  // another program holds the file
    QCOMPARE(Say("USER alice"), std::string("530 User name unrecognised - Not logged in"));
    QVERIFY(frmMainLog->Memo1->Text().contains("Error reading user account"));
    other.Exec("ROLLBACK");
    QCOMPARE(Say("USER alice"), std::string("331 User name OK - need password."));
  }

  void helpHasItsNineLines() {
    const std::string help = Say("HELP");
    QCOMPARE(help,
             std::string("214-Server Running Kelvadon software\n214-\n214-Server commands are :\n"
                         "214-\n"
                         "214-ABOR,*ACCT,*ALLO, APPE, CDUP,  CWD, DELE, HELP, LIST,  MKD, MODE\n"
                         "214-NLST, NOOP, PASS, PASV, PORT,  PWD, QUIT, REIN,*REST, RETR,  RMD\n"
                         "214-RNFR, RNTO, SITE,*SMNT, SYST, STAT, STOR, STOU, STRU, TYPE, USER\n"
                         "214-\n214 Commands marked with a * are unimplmented"));
    QCOMPARE(Connections[1].LastCommand, std::string("HELP"));
  }

  void quitSaysGoodbyeAndFreesTheSlot() {
    QPointer<TfrmConnection> window = WindowOf(Connections[1]);
    QCOMPARE(Say("QUIT"), std::string("221 Goodbye - thank you for using the Kelvadon FTP server"));
    QVERIFY(client->Control().WaitClosed());
    QCOMPARE(Connections[1].ControlSocket, 0);
    QCOMPARE(Server.UserCount, 0);
    QTRY_VERIFY(WindowGone(window));
    QVERIFY(server->questions.empty());
  }

  void telnetPrefixesAreStripped() {
    QVERIFY(client->Login("anonymous", "x"));
    QCOMPARE(Say("\xff\xf4\xff\xf2NOOP"), std::string("200 No operation completed successfully"));
    // A Telnet pair before the line end leaves a bare line: a command with an empty verb,
    // which counts as activity.
    Connections[1].IdleMinutes = 1;
    QCOMPARE(Say("\xff\xf4"), std::string("500  Command not recognised"));
    QCOMPARE(Connections[1].IdleMinutes, Server.IdleTimeout);
  }

  void pipelinedAndPiecewiseLinesAreFramed_data() {
    QTest::addColumn<int>("piece");
    QTest::newRow("one write") << 0;
    QTest::newRow("one byte per write") << 1;
  }
  void pipelinedAndPiecewiseLinesAreFramed() {
    QFETCH(int, piece);
    const std::string bytes = "USER anonymous\r\nPASS x\r\nPWD\r\n";
    if (piece == 0) {
      client->Control().Send(bytes);
    } else {
      // Each byte is received on its own before the next is sent.
      for (size_t at = 0; at < bytes.size(); ++at) {
        client->Control().Send(bytes.substr(at, 1));
        QVERIFY(PumpUntil([&] { return Connections[1].BytesIn == int64_t(at + 1); }));
      }
    }
    QCOMPARE(client->ReadReply(), std::string("331 User name OK - need password."));
    QCOMPARE(client->ReadReply(), std::string("230 User logged in OK - Proceed"));
    QCOMPARE(client->ReadReply().substr(0, 3), std::string("257"));
    QCOMPARE(Connections[1].BytesIn, int64_t(bytes.size()));
  }

  // A zero byte ends a line's text: what follows it up to the line end is dropped, and a
  // line that begins with one is no command. A line that began with Telnet pairs keeps at
  // most 999 bytes once they are gone: here its CR LF and the name's last two bytes go,
  // and what stays names the account. Each line's first reply is checked.
  void lineTextEndsAtZeroByteAndTelnetLimit_data() {
    QTest::addColumn<std::string>("bytes");
    QTest::addColumn<std::string>("reply");
    const std::string known = "331 User name OK - need password.";
    const std::string name(992, 'n');  // with "USER " and CR LF a line of 999 bytes
    const std::string beyond(300, 'z');
    const auto bytes = []<size_t N>(const char(&text)[N]) { return std::string(text, N - 1); };
    QTest::newRow("zero byte in the argument") << bytes("USER alice\0junk\r\n") << known;
    QTest::newRow("zero byte first") << bytes("\0USER alice\r\nUSER frozen\r\n")
                                     << std::string("530 User name disabled - Not logged in");
    QTest::newRow("Telnet line of 999 bytes") << "\xff\xf4USER " + name + "\r\n" << known;
    QTest::newRow("Telnet line beyond 999 bytes") << "\xff\xf4USER " + name + beyond + "\r\n"
                                                  << known;
    QTest::newRow("two Telnet pairs, beyond 999 bytes")
        << "\xff\xf4\xff\xf2USER " + name + beyond + "\r\n"
        << known;
  }
  void lineTextEndsAtZeroByteAndTelnetLimit() {
    QFETCH(std::string, bytes);
    QFETCH(std::string, reply);
    server->AddAccount(std::string(992, 'n'), "pw", NewAccountFlags);
    client->Control().Send(bytes);
    QCOMPARE(client->ReadReply(), reply);
  }

  // An account's log file named on a drive is written in that drive's directory, never
  // under the name as it stands.
  void accountLogFileOnADrive_data() {
    QTest::addColumn<std::string>("name");
    QTest::addColumn<QString>("file");  // in drive C's directory
    QTest::newRow("backslashes") << std::string("C:\\logs\\a.log") << "logs/a.log";
    QTest::newRow("lower-case drive, slashes") << std::string("c:/logs/b.log") << "logs/b.log";
  }
  void accountLogFileOnADrive() {
    QFETCH(std::string, name);
    QFETCH(QString, file);
    QVERIFY(QDir(QString::fromStdString(server->driveC)).mkpath(QStringLiteral("logs")));
    server->AddAccount("logger", "pw", NewAccountFlags, "\\", name);
    Server.LogOptions = LogIncomingCommands | LogInformational;
    QVERIFY(client->Login("logger", "pw"));
    QCOMPARE(Say("NOOP"), std::string("200 No operation completed successfully"));
    QFile log(QDir(QString::fromStdString(server->driveC)).filePath(file));
    QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
    QCOMPARE(log.readAll(), QByteArray("logger logged in\r\nNOOP\r\n"));
    QVERIFY(!QFile::exists(QString::fromStdString(name)));
  }

  void aBareLineFeedEndsALineWithoutEatingTheArgument() {
    client->Control().Send("USER alice\nPASS Secret-1\n");
    QCOMPARE(client->ReadReply(), std::string("331 User name OK - need password."));
    QCOMPARE(client->ReadReply(), std::string("230 User logged in OK - Proceed"));
  }

  // An over-long line gets one refusal however long it grows and however it arrives, and
  // the commands after it are answered in step.
  void anOverlongLineIsRefusedOnceAndSkipped_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("piece");  // bytes per write; 0: the whole line in one write
    QTest::newRow("5000 bytes, its end later") << 5000 << 4500;
    QTest::newRow("5000 bytes at once") << 5000 << 0;
    QTest::newRow("64 KiB at once") << 65536 << 0;
    QTest::newRow("64 KiB in pieces") << 65536 << 3000;
    QTest::newRow("1 MiB at once") << (1 << 20) << 0;
  }
  void anOverlongLineIsRefusedOnceAndSkipped() {
    QFETCH(int, length);
    QFETCH(int, piece);
    QVERIFY(client->Login("anonymous", "x"));
    const std::string line = "NOOP " + std::string(size_t(length), 'a') + "\r\n";
    const size_t step = piece == 0 ? line.size() : size_t(piece);
    // Each piece is received before the next is sent.
    const int64_t before = Connections[1].BytesIn;
    for (size_t at = 0; at < line.size(); at += step) {
      client->Control().Send(line.substr(at, step));
      const int64_t received = int64_t(std::min(line.size(), at + step));
      QVERIFY(PumpUntil([&] { return Connections[1].BytesIn - before == received; }));
    }
    client->Control().Send("NOOP\r\nSYST\r\n");
    QCOMPARE(client->ReadReply(), std::string("500 Command line too long"));
    QCOMPARE(client->ReadReply(), std::string("200 No operation completed successfully"));
    QCOMPARE(client->ReadReply(),
             std::string("215 MSDOS A N (Kelvadon by Tollerwyn International)"));
    QCOMPARE(Say("USER anonymous"), std::string("331 User name OK - need password."));
    QVERIFY(Connections[1].PendingInput.empty());
  }

  void thePasswordIsMaskedInTheLog() {
    QVERIFY(client->Login("alice", "Secret-1"));
    const std::string window = WindowOf(Connections[1])->Memo1->Text().toStdString();
    const std::string log = frmMainLog->Memo1->Text().toStdString();
    for (const std::string& text : {window, log}) {
      QVERIFY(text.find("USER alice") != std::string::npos);
      QVERIFY(text.find("PASS ********") != std::string::npos);
      QVERIFY(text.find("Secret-1") == std::string::npos);
      QVERIFY(text.find("alice logged in") != std::string::npos);
    }
    QVERIFY(log.find("127.0.0.1- 230 User logged in OK - Proceed") != std::string::npos);
  }

  void manualAuthorisation_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes") << true;
    QTest::newRow("No") << false;
  }
  void manualAuthorisation() {
    QFETCH(bool, yes);
    server->answer = yes;
    // Another client is served while the operator is being asked.
    auto other = Connect();
    std::string otherReply;
    server->whileAsking = [&] { otherReply = other->Command("USER alice"); };
    Say("USER guarded");
    const std::string reply = Say("PASS pw");
    QCOMPARE(server->questions.size(), size_t(1));
    QCOMPARE(server->questions[0],
             std::string("User : guarded\r\n\r\nis attempting to connect to the FTP server.\r\n"
                         "Do you authorize the connection ?"));
    QCOMPARE(otherReply, std::string("331 User name OK - need password."));
    if (yes) {
      QCOMPARE(reply, std::string("230 User logged in OK - Proceed"));
      QCOMPARE(Connections[1].State, LoginState::LoggedIn);
    } else {
      QCOMPARE(reply, std::string("530 Not Logged in - connection manually refused"));
      QCOMPARE(Connections[1].State, LoginState::Connected);
    }
  }

  // A client that floods while its login waits for the operator, after its password was
  // checked or for an account that takes any password. The server receives nothing from
  // it meanwhile: the system holds the flood and the client's sends stop. After the answer
  // every line runs, in order and byte for byte, and the connection goes on.
  void floodWhileTheOperatorIsAskedLosesNothing_data() {
    QTest::addColumn<uint32_t>("flags");
    QTest::newRow("password checked") << uint32_t(NewAccountFlags | ManualAuth);
    QTest::newRow("any password") << uint32_t(NewAccountFlags | ManualAuth | AllowAnyPass);
  }
  void floodWhileTheOperatorIsAskedLosesNothing() {
    QFETCH(uint32_t, flags);
    const std::string logFile = server->temp.filePath(QStringLiteral("flood.log")).toStdString();
    server->AddAccount("flooder", "pw", flags, "\\", logFile);
    const int sendBuffer = 16384;  // the client's sends stop early
    QCOMPARE(
        ::setsockopt(client->Control().Fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer),
        0);
    // Far more than the system buffers while nobody receives.
    std::vector<std::string> lines;
    std::string flood;
    for (int i = 0; i < 256; ++i) {
      char verb[8];
      std::snprintf(verb, sizeof verb, "X%03d ", i);
      std::string line = verb;
      while (line.size() < 4000) line += static_cast<char>('a' + (line.size() * 7 + i) % 26);
      lines.push_back(line);
      flood += line + "\r\n";
    }
    flood += "SYST\r\n";
    // Sends what the system takes now, without waiting; the number of bytes.
    size_t sent = 0;
    const auto sendWhatGoes = [&] {
      const size_t start = sent;
      while (sent < flood.size()) {
        const ssize_t n = ::send(client->Control().Fd(), flood.data() + sent, flood.size() - sent,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      return sent - start;
    };
    auto other = Connect();
    QVERIFY(other);
    bool heldBack = false;
    int64_t bytesIn = -1;
    server->whileAsking = [&] {
      const int64_t before = Connections[1].BytesIn;
      // Each round sends what the system takes and lets the server run (another client's
      // command is answered): a round in which nothing more went shows that the server
      // took nothing.
      while (sent < flood.size() && !heldBack) {
        heldBack = sendWhatGoes() == 0;
        QCOMPARE(other->Command("NOOP").substr(0, 3), std::string("503"));
      }
      bytesIn = Connections[1].BytesIn - before;
    };
    Say("USER flooder");
    QCOMPARE(Say("PASS pw"), std::string("230 User logged in OK - Proceed"));
    QVERIFY2(heldBack, "the server went on receiving while the operator was asked");
    QCOMPARE(bytesIn, int64_t(0));

    QVERIFY(PumpUntil([&] { return sendWhatGoes(), sent == flood.size(); }));
    for (const std::string& line : lines)
      QCOMPARE(client->ReadReply(), "500 " + line.substr(0, 4) + " Command not recognised");
    QCOMPARE(client->ReadReply(),
             std::string("215 MSDOS A N (Kelvadon by Tollerwyn International)"));
    QFile log(QString::fromStdString(logFile));
    QVERIFY(log.open(QIODevice::ReadOnly));
    std::vector<std::string> logged;
    for (const QByteArray& entry : log.readAll().split('\n'))
      if (entry.startsWith('X')) logged.push_back(entry.chopped(1).toStdString());  // its CR
    QVERIFY(logged == lines);
    const std::string login = "USER flooder\r\nPASS pw\r\n";
    QCOMPARE(Connections[1].BytesIn, int64_t(login.size() + flood.size()));
  }

  // The client closes while the operator is asked, also with lines it sent after PASS
  // still unread: the close is seen at once, and the late answer logs nobody in.
  void aClientGoneDuringAuthorisationIsNotLoggedIn_data() {
    QTest::addColumn<std::string>("unread");
    QTest::newRow("nothing unread") << std::string();
    QTest::newRow("lines unread") << std::string("NOOP\r\nSYST\r\n");
  }
  void aClientGoneDuringAuthorisationIsNotLoggedIn() {
    QFETCH(std::string, unread);
    server->whileAsking = [&] {
      if (!unread.empty()) client->Control().Send(unread);
      client->Control().Close();
      QVERIFY(PumpUntil([] { return Server.UserCount == 0; }));
    };
    Say("USER guarded");
    client->Control().Send("PASS pw\r\n");
    QTRY_COMPARE(server->questions.size(), size_t(1));
    QCOMPARE(Server.UserCount, 0);
    // A new client takes the slot, and is not logged in by the answer that came late.
    auto next = Connect();
    QTRY_COMPARE(Server.UserCount, 1);
    QCOMPARE(Connections[1].State, LoginState::Connected);
    QCOMPARE(next->Command("NOOP").substr(0, 3), std::string("503"));
  }

  void siteShutdown_data() {
    QTest::addColumn<bool>("yes");
    QTest::newRow("Yes") << true;
    QTest::newRow("No") << false;
  }
  void siteShutdown() {
    QFETCH(bool, yes);
    QVERIFY(client->Login("anonymous", "x"));
    server->answer = yes;
    const std::string reply = Say("SITE SHUTDOWN");
    QCOMPARE(server->questions.size(), size_t(1));
    QVERIFY(server->questions[0].find("disconnect 1 user(s)") != std::string::npos);
    if (yes) {
      QCOMPARE(reply, std::string("421 Connection dropped - server going off-line"));
      QVERIFY(client->Control().WaitClosed());
      QVERIFY(!Server.ServerActive);
      QVERIFY(!server->frame->isVisible());
    } else {
      QCOMPARE(reply, std::string("202 Command not implemented, superfluous at this site."));
      QVERIFY(Server.ServerActive);
      QCOMPARE(Connections[1].LastCommand, std::string("SITE"));
    }
  }

  void realClientsLogIn() {
    const QString script =
        QStringLiteral(
            "import ftplib,sys\n"
            "f=ftplib.FTP()\n"
            "f.connect('127.0.0.1',%1)\n"
            "print(f.login('anonymous','me@example.org'))\n"
            "f.quit()\n"
            "f=ftplib.FTP()\n"
            "f.connect('127.0.0.1',%1)\n"
            "print(f.login('alice','Secret-1'))\n"
            "f.quit()\n"
            "f=ftplib.FTP()\n"
            "f.connect('127.0.0.1',%1)\n"
            "try:\n  f.login('alice','wrong')\nexcept ftplib.error_perm as e:\n  print(e)\n")
            .arg(server->port);
    client.reset();
    QProcess python;
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script});
    QVERIFY(PumpUntil([&] { return python.state() == QProcess::NotRunning; }, 20000));
    const QString out = QString::fromUtf8(python.readAllStandardOutput());
    QCOMPARE(out, QStringLiteral("230 User logged in OK - Proceed\n"
                                 "230 User logged in OK - Proceed\n"
                                 "530 Incorrect password - Not logged in.\n"));

    // curl logs in and lists, or is refused: its exit code 67 is "login denied".
    const auto curl = [this](const QString& user) {
      const testing::ClientRun run = testing::RunClient(
          QStringLiteral("curl"),
          {QStringLiteral("-sS"), QStringLiteral("--max-time"), QStringLiteral("20"),
           QStringLiteral("-u"), user, QStringLiteral("ftp://127.0.0.1:%1/").arg(server->port)});
      return run.exitCode;  // -1 when curl did not end by itself
    };
    QCOMPARE(curl(QStringLiteral("anonymous:anything")), 0);
    QCOMPARE(curl(QStringLiteral("alice:Secret-1")), 0);
    QCOMPARE(curl(QStringLiteral("alice:secret-1")), 67);
  }
};

QTEST_MAIN(TestInterpreter)
#include "tst_interpreter.moc"
