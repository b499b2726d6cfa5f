// The kelvadon program as an operator starts it: its command line, its first start,
// its clean end on a termination signal, its file-size limit, and the TLS certificate
// it makes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QtTest>

#include "config/settings.h"
#include "config/userrecord.h"
#include "e2e/programrun.h"
#include "platform/registry.h"
#include "platform/tls.h"
#include "support/clientprocess.h"
#include "support/loopback.h"
#include "support/storedsettings.h"

using testing::FtpClient;
using testing::Program;
using testing::PumpUntil;
using testing::Run;

namespace {

// The program's environment: a private home, the offscreen display.
QProcessEnvironment ProgramEnvironment(const QTemporaryDir& home) {
  QProcessEnvironment env = testing::PrivateHome(home);
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  return env;
}

// Runs the program to its end.
Run RunProgram(const QTemporaryDir& home, const QStringList& arguments) {
  return testing::RunToEnd(ProgramEnvironment(home), arguments);
}

// An operator's settings with a server log file, written before the start, and drive C's
// folder, in a private home.
struct ServedHome {
  QTemporaryDir home;
  const QString registryFile = home.filePath(QStringLiteral("registry.sqlite"));
  const QString logFile = home.filePath(QStringLiteral("server.log"));
  const QString drive = home.filePath(QStringLiteral("ftp"));

  ServedHome() {
    QDir().mkpath(drive);
    testing::WriteDefaultSettingsTo(registryFile.toStdString());
    testing::SetStoredSetting(registryFile.toStdString(), LogFileValue, logFile.toStdString());
  }
  void Store(const std::string& name, int32_t value) const {
    testing::SetStoredSetting(registryFile.toStdString(), name, value);
  }
  void Store(const std::string& name, const QString& text) const {
    testing::SetStoredSetting(registryFile.toStdString(), name, text.toStdString());
  }
  // The program's options that name the settings store and drive C.
  QStringList Arguments() const {
    return {QStringLiteral("--registry"), registryFile, QStringLiteral("--drive"),
            QStringLiteral("C=") + drive};
  }
  // kelvadon setting set NAME VALUE [NAME VALUE ...] on this store, meanwhile.
  Run SetSetting(const QStringList& namesAndValues) const {
    return RunProgram(home, QStringList{QStringLiteral("setting"), QStringLiteral("set")} +
                                namesAndValues +
                                QStringList{QStringLiteral("--registry"), registryFile});
  }
  Run SetSetting(const QString& name, const QString& value) const {
    return SetSetting(QStringList{name, value});
  }
  // The server log as it stands.
  QString LogText() const {
    QFile log(logFile);
    return log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : QString();
  }
  // True once the server log tells of `times` reloads of the settings.
  bool Reloaded(int times) const {
    return testing::PumpUntil(
        [&] {
          QFile log(logFile);
          return log.open(QIODevice::ReadOnly) &&
                 log.readAll().count("Settings reloaded\r\n") == times;
        },
        15000);
  }
};

}  // namespace

class TestProgram : public QObject {
  Q_OBJECT

 private slots:
  void badCommandLinesAreOneLineErrors_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{"--frobnicate"};
    QTest::newRow("port not a number") << QStringList{"--port", "twenty-one"};
    QTest::newRow("port out of range") << QStringList{"--port", "70000"};
    QTest::newRow("port negative") << QStringList{"--port", "-1"};
    QTest::newRow("port missing") << QStringList{"--port"};
    QTest::newRow("drive malformed") << QStringList{"--drive", "CC=/tmp"};
    QTest::newRow("drive missing directory") << QStringList{"--drive", "D=/no/such/dir"};
    QTest::newRow("stray argument") << QStringList{"serve"};
    QTest::newRow("unknown one-dash option") << QStringList{"-frobnicate"};
    QTest::newRow("toolkit option without its value") << QStringList{"-style"};
  }
  void badCommandLinesAreOneLineErrors() {
    QFETCH(QStringList, arguments);
    QTemporaryDir home;
    const Run run = RunProgram(home, arguments);
    QCOMPARE(run.status, 2);
    QVERIFY(run.err.startsWith(QStringLiteral("kelvadon: ")));
    QCOMPARE(run.err.count(QLatin1Char('\n')), 1);
  }

  void versionAndHelp() {
    QTemporaryDir home;
    const Run version = RunProgram(home, {QStringLiteral("--version")});
    QCOMPARE(version.status, 0);
    QCOMPARE(version.out, QStringLiteral("kelvadon 2.0\n"));
    const Run help = RunProgram(home, {QStringLiteral("--help")});
    QCOMPARE(help.status, 0);
    for (const char* option : {"--port", "--registry", "--drive", "--version"})
      QVERIFY2(help.out.contains(QLatin1String(option)), option);
    QVERIFY2(help.out.startsWith(QStringLiteral("Usage: kelvadon [options]")),
             qPrintable(help.out));
  }

  // The toolkit's own options, beside the program's: -platform names the window system
  // (here one that needs no display, where without it the program would serve headless),
  // -style and the others are the toolkit's business.
  void toolkitOptionsAreAccepted() {
    QTemporaryDir home;
    const QProcessEnvironment env = testing::NoDisplay(home);
    const QString drive = home.filePath(QStringLiteral("ftp"));
    QDir().mkpath(drive);
    Program program(env, {QStringLiteral("-platform"), QStringLiteral("offscreen"),
                          QStringLiteral("-style=fusion"), QStringLiteral("--reverse"),
                          QStringLiteral("--registry"), home.filePath(QStringLiteral("r.sqlite")),
                          QStringLiteral("-stylesheet"), QStringLiteral("none.qss"),
                          QStringLiteral("--drive"), QStringLiteral("C=") + drive});
    QVERIFY2(program.Port() > 0, qPrintable(program.StandardError()));
    QVERIFY2(!program.StandardError().contains(QStringLiteral("no display")),
             qPrintable(program.StandardError()));
    program.Signal(SIGTERM);
    QVERIFY(program.Ended());
    QCOMPARE(program.process.exitCode(), 0);
    const Run help = RunProgram(
        home, {QStringLiteral("-style"), QStringLiteral("fusion"), QStringLiteral("--version")});
    QCOMPARE(help.status, 0);
    QCOMPARE(help.out, QStringLiteral("kelvadon 2.0\n"));
  }

  // A first start with nothing prepared: no settings store, no drive named. The program
  // makes drive C's folder and writes the default settings and the account "anonymous"
  // itself, in the XDG folders or, without them, below the home folder.
  void theFirstStartMakesItsDriveAndSettings_data() {
    QTest::addColumn<bool>("xdg");
    QTest::newRow("XDG folders") << true;
    QTest::newRow("home folder only") << false;
  }
  void theFirstStartMakesItsDriveAndSettings() {
    QFETCH(bool, xdg);
    QTemporaryDir home;
    QProcessEnvironment env = ProgramEnvironment(home);
    env.insert(QStringLiteral("HOME"), home.path());
    if (!xdg) {
      env.remove(QStringLiteral("XDG_CONFIG_HOME"));
      env.remove(QStringLiteral("XDG_DATA_HOME"));
    }
    const QString config =
        home.filePath(xdg ? QStringLiteral("config") : QStringLiteral(".config"));
    const QString dataHome =
        home.filePath(xdg ? QStringLiteral("data") : QStringLiteral(".local/share"));
    const QString drive = dataHome + QStringLiteral("/kelvadon/drive_c");
    const QString registryFile = config + QStringLiteral("/kelvadon/registry.sqlite");
    QVERIFY(!QFileInfo::exists(config) && !QFileInfo::exists(dataHome));

    Program program(env, {});
    const int port = program.Port();
    QVERIFY2(port > 0, qPrintable(program.StandardError()));
    QVERIFY(QFileInfo(drive).isDir());
    QVERIFY(QFileInfo::exists(registryFile));
    // Drive C is that folder: a file put there is served to anonymous.
    QFile file(drive + QStringLiteral("/welcome.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("first start\r\n");
    file.close();
    FtpClient client;
    QVERIFY(client.Connect(port));
    QVERIFY(client.ReadReply().rfind("220", 0) == 0);
    QVERIFY(client.Login("anonymous", "guest@example.com"));
    testing::RawSocket data = client.OpenPassive();
    QVERIFY(data.IsOpen());
    const std::string start = client.Command("RETR welcome.txt");
    QVERIFY2(start.rfind("125 ", 0) == 0 || start.rfind("150 ", 0) == 0, start.c_str());
    std::string received;
    QVERIFY(data.ReadAll(received));
    QCOMPARE(received, std::string("first start\r\n"));
    QCOMPARE(client.ReadReply(), std::string("226 Transfer complete."));
    // It may list and download, and change nothing.
    QCOMPARE(client.Command("STOR upload.txt"), std::string("550 No access for file uploads"));
    QCOMPARE(client.Command("DELE welcome.txt"), std::string("550 No access for file maintenance"));
    QCOMPARE(client.Command("MKD made"), std::string("550 No access for directory maintenance"));
    program.Signal(SIGTERM);
    QVERIFY(program.Ended());
    QCOMPARE(program.process.exitCode(), 0);
    QVERIFY(QFileInfo::exists(drive + QStringLiteral("/welcome.txt")));
    QVERIFY(!QFileInfo::exists(drive + QStringLiteral("/upload.txt")));
    QVERIFY(!QFileInfo::exists(drive + QStringLiteral("/made")));

    platform::Registry registry(registryFile.toStdString());
    QVERIFY(registry.OpenKey(SettingsKey, false));
    QCOMPARE(registry.ReadInteger(MaximumUsersValue), 2);
    QCOMPARE(registry.ReadInteger(IdleTimeoutValue), 5);
    QCOMPARE(registry.ReadInteger(LogOptionsValue), 511);
    QVERIFY(registry.ReadBool(EnableSecurityValue));
    QCOMPARE(registry.ReadString(LogFileValue), std::string());
    QVERIFY(!registry.ReadBool(LogAppendValue));
    QCOMPARE(registry.ReadString(WelcomeMessageValue), std::string(DefaultWelcomeMessage));
    QCOMPARE(registry.ReadString(GoodbyeMessageValue), std::string(DefaultGoodbyeMessage));
    TUser anonymous{};
    QVERIFY(LookUpUser(registry, "anonymous", anonymous));
    QCOMPARE(anonymous.Flags, AllowAnyPass | HomeRoot | ShowReadOnly | ShowHidden | ShowSystem |
                                  ShowDirectories | AllowDownload);
  }

  // SIGTERM, as a desktop logging out sends it, and SIGINT, as Ctrl-C in a terminal
  // sends it, each take the server off line, telling every client, and end the program
  // with status 0, with or without its windows.
  void aTerminationSignalEndsTheProgramCleanly_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("headless");
    QTest::newRow("SIGTERM") << int(SIGTERM) << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false;
    QTest::newRow("SIGTERM, headless") << int(SIGTERM) << true;
    QTest::newRow("SIGINT, headless") << int(SIGINT) << true;
  }
  void aTerminationSignalEndsTheProgramCleanly() {
    QFETCH(int, signal);
    QFETCH(bool, headless);
    const ServedHome served;
    QStringList arguments = served.Arguments();
    if (headless) arguments << QStringLiteral("--headless");
    Program program(ProgramEnvironment(served.home), arguments);
    const int port = program.Port();
    QVERIFY2(port > 0, qPrintable(program.StandardError()));
    FtpClient client;
    QVERIFY(client.Connect(port));
    QVERIFY(client.ReadReply().rfind("220", 0) == 0);
    QVERIFY(client.Login("anonymous", "x"));

    program.Signal(signal);
    QCOMPARE(client.ReadReply(), std::string("421 Connection dropped - server going off-line"));
    QVERIFY(client.Control().WaitClosed());
    QVERIFY(program.Ended());
    QCOMPARE(program.process.exitCode(), 0);

    QFile log(served.logFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY(text.startsWith("Tollerwyn FTP Server V2.0 started : "));
    QVERIFY(text.contains("FTP service port chosen as #" + QByteArray::number(port) + "\r\n"));
    QVERIFY(text.contains("127.0.0.1- anonymous logged in\r\n"));
    QVERIFY(text.endsWith("FTP Service closed successfully\r\nSockets interface deactivated\r\n"));

    // The console run as root says once, in the log and on standard error, that it should
    // not be; the service (which systemd starts as its own user) does not.
    const QByteArray warning = "Kelvadon should not run as root: ";
    const int warnings = !headless && ::geteuid() == 0 ? 1 : 0;
    QCOMPARE(int(text.count(warning)), warnings);
    QCOMPARE(int(program.StandardError().count(QString::fromLatin1(warning))), warnings);
  }

  // SIGHUP, with the console or without, reads the settings again (a "Maximum Users" set
  // from the command line meanwhile counts from then, not before), reopens the server log
  // file that a rotation has moved away, and ends nothing: SIGTERM still ends the program.
  void aReloadSignalReadsTheSettingsAndReopensTheLog_data() {
    QTest::addColumn<bool>("headless");
    QTest::newRow("console") << false;
    QTest::newRow("headless") << true;
  }
  void aReloadSignalReadsTheSettingsAndReopensTheLog() {
    QFETCH(bool, headless);
    const ServedHome served;
    const QString& logFile = served.logFile;
    served.Store(MaximumUsersValue, 1);
    QStringList arguments = served.Arguments();
    if (headless) arguments << QStringLiteral("--headless");
    const mode_t mask = ::umask(022);
    Program program(ProgramEnvironment(served.home), arguments);
    const int port = program.Port();
    ::umask(mask);
    QVERIFY2(port > 0, qPrintable(program.StandardError()));
    FtpClient first;
    QVERIFY(first.Connect(port));
    QVERIFY(first.ReadReply().rfind("220", 0) == 0);
    const auto secondClient = [&] {
      FtpClient second;
      if (!second.Connect(port)) return std::string("no connection");
      return second.ReadReply();
    };
    const std::string full = "421 Maximum users logged on - closing connection";
    QCOMPARE(secondClient(), full);

    const Run set = served.SetSetting(QStringLiteral("Maximum Users"), QStringLiteral("3"));
    QVERIFY2(set.status == 0, qPrintable(set.err));
    QCOMPARE(secondClient(), full);  // not before the reload
    QVERIFY(QFile::rename(logFile, logFile + QStringLiteral(".1")));
    program.Signal(SIGHUP);
    QVERIFY(served.Reloaded(1));
    QCOMPARE(QFileInfo(logFile).permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                 QFileDevice::ReadUser | QFileDevice::WriteUser);
    QVERIFY(secondClient().rfind("220", 0) == 0);
    // A second reload, as the systemd unit's ExecReload makes it: still serving.
    QFile unit(QString::fromLocal8Bit(qgetenv("KELVADON_SOURCE_DIR")) +
               QStringLiteral("/packaging/kelvadon.service.in"));
    QVERIFY(unit.open(QIODevice::ReadOnly));
    QString reload;
    for (const QByteArray& line : unit.readAll().split('\n'))
      if (line.startsWith("ExecReload=")) reload = QString::fromLatin1(line.mid(11));
    QStringList words = reload.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QVERIFY2(words.size() > 1, qPrintable(reload));
    words.replaceInStrings(QStringLiteral("$MAINPID"),
                           QString::number(program.process.processId()));
    QCOMPARE(QProcess::execute(words.takeFirst(), words), 0);
    QVERIFY(served.Reloaded(2));
    QCOMPARE(first.Command("NOOP"),
             std::string("503 User must log on before issuing any other command"));

    program.Signal(SIGTERM);
    QCOMPARE(first.ReadReply(), std::string("421 Connection dropped - server going off-line"));
    QVERIFY(program.Ended());
    QCOMPARE(program.process.exitCode(), 0);
    QFile moved(logFile + QStringLiteral(".1"));
    QVERIFY(moved.open(QIODevice::ReadOnly));
    const QByteArray before = moved.readAll();
    QVERIFY(before.startsWith("Tollerwyn FTP Server V2.0 started : "));
    QVERIFY(!before.contains("Settings reloaded"));
    QFile log(logFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray after = log.readAll();
    QVERIFY(after.startsWith("Settings reloaded\r\n"));
    QVERIFY(after.endsWith("Sockets interface deactivated\r\n"));
  }

  // A reload reads the limits again and reopens the transfer log: one that was moved
  // away (rotated) is made anew, and the next transfer's line goes there.
  void aReloadReadsTheLimitsAndReopensTheTransferLog() {
    const ServedHome served;
    const QString transferLog = served.home.filePath(QStringLiteral("xferlog"));
    QFile file(served.drive + QStringLiteral("/a.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("hello") == 5);
    file.close();
    served.Store(MaximumUsersValue, 10);
    served.Store(MaximumPerAddressValue, 1);
    served.Store(TransferLogValue, transferLog);
    Program program(ProgramEnvironment(served.home), served.Arguments()
                                                         << QStringLiteral("--headless"));
    const int port = program.Port();
    QVERIFY2(port > 0, qPrintable(program.StandardError()));
    const auto fetch = [&](FtpClient& client) {
      testing::RawSocket data = client.OpenPassive();
      client.Control().Send("RETR /a.txt\r\n");
      std::string received;
      return data.ReadAll(received) && client.ReadReply().rfind("1", 0) == 0 &&
             client.ReadReply() == "226 Transfer complete." && received == "hello";
    };
    const auto lines = [](const QString& path) {
      QFile log(path);
      return log.open(QIODevice::ReadOnly) ? log.readAll().count('\n') : -1;
    };
    FtpClient first;
    QVERIFY(first.Connect(port));
    QVERIFY(first.ReadReply().rfind("220", 0) == 0);
    QVERIFY(first.Login("anonymous", "x"));
    QVERIFY(fetch(first));
    QVERIFY(PumpUntil([&] { return lines(transferLog) == 1; }));
    const auto secondClient = [&](FtpClient& second) {
      if (!second.Connect(port)) return std::string("no connection");
      return second.ReadReply();
    };
    FtpClient refused;
    QCOMPARE(secondClient(refused), std::string("421 Too many connections from your address"));

    const Run set = served.SetSetting(QStringLiteral("Maximum Per Address"), QStringLiteral("2"));
    QVERIFY2(set.status == 0, qPrintable(set.err));
    QVERIFY(QFile::rename(transferLog, transferLog + QStringLiteral(".1")));
    program.Signal(SIGHUP);
    QVERIFY(served.Reloaded(1));
    QCOMPARE(lines(transferLog), 0);  // made anew, empty
    FtpClient second;
    QVERIFY(secondClient(second).rfind("220", 0) == 0);
    QVERIFY(fetch(first));
    QVERIFY(PumpUntil([&] { return lines(transferLog) == 1; }));
    QCOMPARE(lines(transferLog + QStringLiteral(".1")), 1);

    program.Signal(SIGTERM);
    QVERIFY(program.Ended());
  }

  // A reload takes the bans: a newly listed address is refused from then on, and its
  // connection that stands is closed at once; the others are served on. A ban after
  // failed logins, turned on by the reload, closes the guesser's connections.
  void aReloadTakesTheBans() {
    const ServedHome served;
    served.Store(MaximumUsersValue, 10);
    Program program(ProgramEnvironment(served.home), served.Arguments()
                                                         << QStringLiteral("--headless"));
    const int port = program.Port();
    QVERIFY2(port > 0, qPrintable(program.StandardError()));
    const auto connect = [&](FtpClient& client, const std::string& from) {
      if (!client.Connect(port, 5000, "127.0.0.1", from)) return std::string("no connection");
      return client.ReadReply();
    };
    int reloads = 0;
    const auto reload = [&](const QStringList& settings) {
      if (served.SetSetting(settings).status != 0) return false;
      program.Signal(SIGHUP);
      return served.Reloaded(++reloads);
    };

    FtpClient kept, closed;
    QVERIFY(connect(kept, "127.0.0.1").rfind("220", 0) == 0);
    QVERIFY(kept.Login("anonymous", "x"));
    QVERIFY(connect(closed, "127.0.0.2").rfind("220", 0) == 0);
    QVERIFY(
        reload({QStringLiteral("Banned Addresses"), QStringLiteral("127.0.0.2, 2001:db8::/32")}));
    QCOMPARE(closed.ReadReply(), std::string("421 Access from your address is not allowed"));
    QVERIFY(closed.Control().WaitClosed());
    QCOMPARE(kept.Command("NOOP"), std::string("200 No operation completed successfully"));
    FtpClient refused, other;
    QCOMPARE(connect(refused, "127.0.0.2"),
             std::string("421 Access from your address is not allowed"));
    QVERIFY(connect(other, "127.0.0.3").rfind("220", 0) == 0);
    QVERIFY(
        served.LogText().contains(QStringLiteral("Banned address 127.0.0.2 - closing connection")));

    QVERIFY(reload({QStringLiteral("Ban After Failures"), QStringLiteral("2"),
                    QStringLiteral("Ban Minutes"), QStringLiteral("5")}));
    QCOMPARE(other.Command("USER nobody"),
             std::string("530 User name unrecognised - Not logged in"));
    QCOMPARE(other.Command("USER nobody"),
             std::string("530 User name unrecognised - Not logged in"));
    QCOMPARE(other.ReadReply(), std::string("421 Access from your address is not allowed"));
    FtpClient banned;
    QCOMPARE(connect(banned, "127.0.0.3"),
             std::string("421 Access from your address is not allowed"));
    QVERIFY(served.LogText().contains(
        QStringLiteral("Address 127.0.0.3 banned for 5 minutes after 2 failed logins")));
    QCOMPARE(kept.Command("NOOP"), std::string("200 No operation completed successfully"));

    program.Signal(SIGTERM);
    QVERIFY(program.Ended());
  }

  // Under a file-size limit an upload that would pass it fails with a reply, and the
  // program serves on: the write fails instead of the signal ending the process.
  void anUploadPastTheFileSizeLimitFailsAndTheServerServesOn() {
    QTemporaryDir home;
    const QString registryFile = home.filePath(QStringLiteral("registry.sqlite"));
    const QString drive = home.filePath(QStringLiteral("ftp"));
    QDir().mkpath(drive);
    testing::WriteDefaultSettingsTo(registryFile.toStdString());
    testing::StoreAccount(registryFile.toStdString(), "writer", "secret", NewAccountFlags);
    constexpr rlim_t Limit = 256 << 10;
    Program program(ProgramEnvironment(home),
                    {QStringLiteral("--headless"), QStringLiteral("--registry"), registryFile,
                     QStringLiteral("--drive"), QStringLiteral("C=") + drive},
                    [] {
                      const rlimit limit{Limit, Limit};
                      ::setrlimit(RLIMIT_FSIZE, &limit);
                    });
    const int port = program.Port();
    QVERIFY2(port > 0, qPrintable(program.StandardError()));
    FtpClient client;
    QVERIFY(client.Connect(port));
    QVERIFY(client.ReadReply().rfind("220", 0) == 0);
    QVERIFY(client.Login("writer", "secret"));
    testing::RawSocket data = client.OpenPassive();
    QVERIFY(data.IsOpen());
    const std::string start = client.Command("STOR big.bin");
    QVERIFY2(start.rfind("125 ", 0) == 0 || start.rfind("150 ", 0) == 0, start.c_str());
    data.Send(std::string(2 * Limit, 'z'));
    data.Close();
    QCOMPARE(client.ReadReply(10000), std::string("451 Error writing file"));
    QVERIFY(QFileInfo(drive + QStringLiteral("/big.bin")).size() <= qint64(Limit));
    // The server is still there, for this client and for a new one.
    QCOMPARE(client.Command("NOOP").substr(0, 3), std::string("200"));
    FtpClient next;
    QVERIFY(next.Connect(port));
    QVERIFY(next.ReadReply().rfind("220", 0) == 0);
    program.Signal(SIGTERM);
    QVERIFY(program.Ended());
    QCOMPARE(program.process.exitCode(), 0);
  }

  // --make-certificate puts a key and a certificate for this host beside the settings,
  // readable by their owner only, and names them in the settings; the server then
  // serves TLS that a client verifies against that certificate, host name included. A
  // second run changes nothing.
  void madeCertificateServesTls() {
    QTemporaryDir home;
    const QString folder = home.filePath(QStringLiteral("config/kelvadon"));
    const QString certificate = folder + QStringLiteral("/kelvadon-certificate.pem");
    const QString key = folder + QStringLiteral("/kelvadon-key.pem");
    const Run made = RunProgram(home, {QStringLiteral("--make-certificate")});
    QCOMPARE(made.status, 0);
    std::string error;
    const std::string fingerprint =
        platform::CertificateFileFingerprint(certificate.toStdString(), error);
    QVERIFY2(!fingerprint.empty(), error.c_str());
    const QString host = QString::fromStdString(platform::HostName());
    QCOMPARE(made.out, QStringLiteral("Certificate: %1\nKey: %2\nHost name: %3\nSHA-256 "
                                      "fingerprint: %4\n")
                           .arg(certificate, key, host, QString::fromStdString(fingerprint)));
    for (const QString& file : {certificate, key}) {
      struct stat info {};
      QCOMPARE(::stat(file.toLocal8Bit().constData(), &info), 0);
      QCOMPARE(info.st_mode & 0777, mode_t(0600));
    }
    const QString registryFile = folder + QStringLiteral("/registry.sqlite");
    {
      platform::Registry registry(registryFile.toStdString());
      registry.OpenKey(SettingsKey, false);
      QCOMPARE(registry.ReadString(TlsCertificateValue), certificate.toStdString());
      QCOMPARE(registry.ReadString(TlsKeyValue), key.toStdString());
    }
    const Run again = RunProgram(home, {QStringLiteral("--make-certificate")});
    QCOMPARE(again.status, 1);
    QVERIFY2(again.err.contains(QStringLiteral("set already")), qPrintable(again.err));
    QCOMPARE(platform::CertificateFileFingerprint(certificate.toStdString(), error), fingerprint);

    const QString drive = home.filePath(QStringLiteral("ftp"));
    QDir().mkpath(drive);
    Program program(
        ProgramEnvironment(home),
        {QStringLiteral("--headless"), QStringLiteral("--drive"), QStringLiteral("C=") + drive});
    const int port = program.Port();
    QVERIFY2(port > 0, qPrintable(program.StandardError()));
    const testing::ClientRun list =
        testing::RunClient(QStringLiteral("curl"),
                           {QStringLiteral("-sS"), QStringLiteral("--ssl-reqd"),
                            QStringLiteral("--cacert"), certificate, QStringLiteral("--resolve"),
                            QStringLiteral("%1:%2:127.0.0.1").arg(host).arg(port),
                            QStringLiteral("ftp://%1:%2/").arg(host).arg(port)});
    QVERIFY2(list.exitCode == 0, qPrintable(list.output));
    program.Signal(SIGTERM);
    QVERIFY(program.Ended());
    QCOMPARE(program.process.exitCode(), 0);
  }

  void aRegistryThatIsNoRegistryEndsTheStart() {
    QTemporaryDir home;
    QFile garbage(home.filePath(QStringLiteral("registry.sqlite")));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("this is not a database, and must survive");
    garbage.close();
    const Run run = RunProgram(
        home, {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--registry"),
               garbage.fileName(), QStringLiteral("--drive"), QStringLiteral("C=") + home.path()});
    QVERIFY2(run.status > 0, qPrintable(run.err));  // ended of itself, with a failure
    QVERIFY(run.err.contains(garbage.fileName()));
    QVERIFY(garbage.open(QIODevice::ReadOnly));
    QCOMPARE(garbage.readAll(), QByteArray("this is not a database, and must survive"));
  }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
