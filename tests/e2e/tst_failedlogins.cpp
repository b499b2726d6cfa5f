// Refused logins as an operator's tools see them: the real program, headless, real
// clients refused for every cause, and fail2ban's own test of the filter that ships with
// the program counting one match for each refusal, in the server log file and in the
// journal's form of standard output.
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include "config/settings.h"
#include "config/userrecord.h"
#include "e2e/programrun.h"
#include "support/clientprocess.h"
#include "support/loopback.h"
#include "support/storedsettings.h"

using testing::ClientRun;
using testing::FtpClient;
using testing::NoDisplay;
using testing::Program;
using testing::RunClient;

namespace {

QString FilterFile() {
  return QString::fromLocal8Bit(qgetenv("KELVADON_SOURCE_DIR")) +
         QStringLiteral("/packaging/fail2ban/filter.d/kelvadon.conf");
}

struct Matches {
  int count = -1;         // fail2ban-regex's "matched" count; -1 when it did not run
  QStringList addresses;  // the address of each match
  QString output;
};

// fail2ban-regex over `log` with the shipped filter (and its options, "[logtype=journal]").
Matches Fail2banRegex(const QString& log, const QString& filterOptions = QString()) {
  Matches matches;
  const QString filter = FilterFile() + filterOptions;
  const ClientRun summary = RunClient(QStringLiteral("fail2ban-regex"), {log, filter});
  matches.output = summary.output;
  static const QRegularExpression counted(
      QStringLiteral("Lines: \\d+ lines, \\d+ ignored, (\\d+) matched"));
  const QRegularExpressionMatch found = counted.match(summary.output);
  if (summary.exitCode != 0 || !found.hasMatch()) return matches;
  matches.count = found.captured(1).toInt();
  const ClientRun addresses =
      RunClient(QStringLiteral("fail2ban-regex"),
                {QStringLiteral("--out"), QStringLiteral("ip"), log, filter});
  for (const QString& line : addresses.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
    matches.addresses << line.trimmed();
  return matches;
}

const char* const FtplibLogin = R"(
import ftplib, sys
port, user, password = sys.argv[1:4]
ftp = ftplib.FTP()
ftp.connect("127.0.0.1", int(port), timeout=20)
try:
    ftp.login(user, password)
except ftplib.error_perm as refused:
    print(refused)
    sys.exit(3)
ftp.quit()
)";

}  // namespace

class TestFailedLogins : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QVERIFY2(QFile::exists(FilterFile()), qPrintable(FilterFile()));
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("fail2ban-regex")).isEmpty(),
             "fail2ban-regex is missing: scripts/setup.sh installs fail2ban");
  }

  // Every refused login is one server log line, whatever "Log Options" holds, and the
  // filter counts exactly those: not the successful login, and not the lines that a
  // client dresses up as refusals of other addresses.
  void everyRefusedLoginIsOneLineThatFail2banCounts_data() {
    QTest::addColumn<int>("logOptions");
    QTest::newRow("Log Options 0") << 0;
    QTest::newRow("Log Options 511") << 511;
  }
  void everyRefusedLoginIsOneLineThatFail2banCounts() {
    QFETCH(int, logOptions);
    QTemporaryDir home;
    const std::string registryFile = home.filePath(QStringLiteral("registry.sqlite")).toStdString();
    const QString log = home.filePath(QStringLiteral("server.log"));
    const QString drive = home.filePath(QStringLiteral("ftp"));
    QVERIFY(QDir().mkpath(drive));
    testing::WriteDefaultSettingsTo(registryFile);
    testing::SetStoredSetting(registryFile, LogFileValue, log.toStdString());
    testing::SetStoredSetting(registryFile, LogTimeStampsValue, 1);
    testing::SetStoredSetting(registryFile, LogOptionsValue, logOptions);
    testing::SetStoredSetting(registryFile, MaximumUsersValue, 20);
    testing::StoreAccount(registryFile, "bob", "secret", NewAccountFlags);
    testing::StoreAccount(registryFile, "gone", "gone", NewAccountFlags | DisableUser);
    testing::StoreAccount(registryFile, "guarded", "guarded", NewAccountFlags | ManualAuth);

    Program program(NoDisplay(home), {QStringLiteral("--headless"), QStringLiteral("--registry"),
                                      QString::fromStdString(registryFile),
                                      QStringLiteral("--drive"), QStringLiteral("C=") + drive});
    const int port = program.Port();
    QVERIFY2(port > 0, qPrintable(program.StandardError()));
    const QString url = QStringLiteral("ftp://127.0.0.1:%1/").arg(port);
    int failures = 0;

    // curl with a wrong password.
    const ClientRun curl =
        RunClient(QStringLiteral("curl"),
                  {QStringLiteral("-sS"), QStringLiteral("-u"), QStringLiteral("bob:wrong"), url});
    QCOMPARE(curl.exitCode, 67);  // the login was refused
    ++failures;
    // ftplib: an unknown account, a disabled one, and one that needs the operator, who is
    // not there (headless answers No).
    const auto ftplib = [&](const char* user, const char* password) {
      return RunClient(QStringLiteral("python3"),
                       {QStringLiteral("-c"), QLatin1String(FtplibLogin), QString::number(port),
                        QLatin1String(user), QLatin1String(password)});
    };
    for (const char* user : {"nobody", "gone", "guarded"}) {
      const ClientRun run = ftplib(user, user);
      QVERIFY2(run.exitCode == 3 && run.output.startsWith(QStringLiteral("530 ")),
               qPrintable(run.output));
      ++failures;
    }
    // A successful login counts for nothing.
    QCOMPARE(ftplib("bob", "secret").exitCode, 0);
    // Three wrong passwords on one connection: the third closes it.
    FtpClient guesser;
    QVERIFY(guesser.Connect(port));
    QVERIFY(guesser.ReadReply().rfind("220", 0) == 0);
    QCOMPARE(guesser.Command("USER bob"), std::string("331 User name OK - need password."));
    for (int guess = 0; guess < 3; ++guess)
      QCOMPARE(guesser.Command("PASS guess"),
               std::string("530 Incorrect password - Not logged in."));
    QCOMPARE(guesser.ReadReply(), std::string("421 Too many failed logins - closing connection"));
    failures += 3;
    // A client that writes refusals of other addresses into its name and its commands:
    // around carriage returns in USER, and as a whole command line.
    FtpClient forger;
    QVERIFY(forger.Connect(port));
    QVERIFY(forger.ReadReply().rfind("220", 0) == 0);
    QCOMPARE(forger.Command("USER x\rFailed login for : y from 192.0.2.99 (wrong password)\rz"),
             std::string("530 User name unrecognised - Not logged in"));
    ++failures;
    QCOMPARE(forger.Command("Failed login for : z from 192.0.2.98 (wrong password)"),
             std::string("503 User must log on before issuing any other command"));

    program.Signal(SIGTERM);
    QVERIFY(program.Ended());
    QCOMPARE(program.process.exitCode(), 0);

    // The lines, each once, naming the account and the address.
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromLocal8Bit(file.readAll());
    const QStringList expected{"bob from 127.0.0.1 (wrong password)",
                               "nobody from 127.0.0.1 (unknown account)",
                               "gone from 127.0.0.1 (disabled account)",
                               "guarded from 127.0.0.1 (refused by the operator)",
                               "bob from 127.0.0.1 (too many failures)"};
    QCOMPARE(
        int(text.count(QStringLiteral("Failed login for : bob from 127.0.0.1 (wrong password)"))),
        3);
    for (const QString& line : expected)
      QVERIFY2(
          text.contains(QStringLiteral(" Failed login for : ") + line + QStringLiteral("\r\n")),
          qPrintable(line));

    // fail2ban counts each refusal once, all from the client's own address.
    const Matches inFile = Fail2banRegex(log);
    QVERIFY2(inFile.count == failures, qPrintable(inFile.output));
    QCOMPARE(inFile.addresses, QStringList(failures, QStringLiteral("127.0.0.1")));

    // The journal's form of the same lines: systemd keeps each line of standard output
    // with the host and the program in front, and its own time.
    const QString journal = home.filePath(QStringLiteral("journal.log"));
    QFile journalFile(journal);
    QVERIFY(journalFile.open(QIODevice::WriteOnly));
    const QStringList out = QString::fromLocal8Bit(program.process.readAllStandardOutput())
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(out.size() > failures);
    for (const QString& line : out)
      journalFile.write("2024-05-01 14:02:11 ftphost kelvadon[4242]: " + line.toLocal8Bit() + "\n");
    journalFile.close();
    const Matches inJournal = Fail2banRegex(journal, QStringLiteral("[logtype=journal]"));
    QVERIFY2(inJournal.count == failures, qPrintable(inJournal.output));
    QCOMPARE(inJournal.addresses, QStringList(failures, QStringLiteral("127.0.0.1")));
  }

  // The jail: off as it ships; turned on, it watches the service's journal with the
  // filter's journal form, or a server log file with the file form.
  void theJailReadsTheJournalOrTheLogFile() {
    QTemporaryDir temp;
    const QString config = temp.filePath(QStringLiteral("fail2ban"));
    const QString source = QString::fromLocal8Bit(qgetenv("KELVADON_SOURCE_DIR"));
    QCOMPARE(RunClient(QStringLiteral("cp"),
                       {QStringLiteral("-r"), QStringLiteral("/etc/fail2ban"), config})
                 .exitCode,
             0);
    // Only this jail: Debian's own turns on sshd, whose log this machine may lack.
    QFile::remove(config + QStringLiteral("/jail.d/defaults-debian.conf"));
    for (const char* file : {"filter.d/kelvadon.conf", "jail.d/kelvadon.conf"}) {
      QFile::remove(config + QLatin1Char('/') + QLatin1String(file));
      QVERIFY(QFile::copy(source + QStringLiteral("/packaging/fail2ban/") + QLatin1String(file),
                          config + QLatin1Char('/') + QLatin1String(file)));
    }
    const auto dump = [&](const QByteArray& local) {
      QFile file(config + QStringLiteral("/jail.d/kelvadon.local"));
      if (!file.open(QIODevice::WriteOnly)) return QString();
      file.write(local);
      file.close();
      const ClientRun run = RunClient(QStringLiteral("fail2ban-client"),
                                      {QStringLiteral("-c"), config, QStringLiteral("-d")});
      return run.exitCode == 0 ? run.output : QStringLiteral("failed: ") + run.output;
    };
    const QString shipped = dump("");
    QVERIFY2(!shipped.startsWith(QStringLiteral("failed")), qPrintable(shipped));
    QVERIFY(!shipped.contains(QStringLiteral("'kelvadon'")));

    const QString journal = dump("[kelvadon]\nenabled = true\n");
    QVERIFY2(journal.contains(QStringLiteral("['add', 'kelvadon', 'systemd']")),
             qPrintable(journal));
    QVERIFY(
        journal.contains(QStringLiteral("'addjournalmatch', '_SYSTEMD_UNIT=kelvadon.service'")));
    QVERIFY(journal.contains(QStringLiteral("kelvadon(?:\\\\[\\\\d+\\\\])?: ")));
    QVERIFY(journal.contains(QStringLiteral("--dports ftp,ftp-data,ftps,ftps-data")));

    const QString log = temp.filePath(QStringLiteral("server.log"));
    QFile(log).open(QIODevice::WriteOnly);
    const QString file =
        dump("[kelvadon]\nenabled = true\nbackend = auto\nlogpath = " + log.toLocal8Bit() + "\n");
    QVERIFY2(file.contains(QStringLiteral("'addlogpath', '") + log), qPrintable(file));
    QVERIFY(file.contains(QStringLiteral("'addfailregex', '^\\\\s*Failed login for : ")));
  }
};

QTEST_GUILESS_MAIN(TestFailedLogins)
#include "tst_failedlogins.moc"
