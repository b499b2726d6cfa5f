// The program as a service runs it: no display, no windows, the server log on standard
// output, and every question to the operator answered No.
#include <signal.h>

#include <QProcess>
#include <QtTest>

#include "config/userrecord.h"
#include "e2e/programrun.h"
#include "support/loopback.h"
#include "support/storedsettings.h"

using testing::FtpClient;
using testing::NoDisplay;
using testing::Program;
using testing::RawSocket;

// Starts the real program as a child process in a private home without a display, and judges it by
// what FTP clients, its exit status and its two output streams show. The first test runs once for
// each way of ending up without windows: it prepares the settings and drive C, serves a download,
// has a guarded login refused, then stops the program with SIGTERM and reads its output. The
// second needs no client, as the program must end by itself when its port is taken.
class TestHeadless : public QObject {
  Q_OBJECT

 private slots:
  void servesWithoutADisplay_data() {
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<QString>("display");
    QTest::addColumn<bool>("toldWhy");
    // toldWhy is false only here: a start that asks for headless gets no explanation on standard
    // error, while the two fallback rows must.
    QTest::newRow("--headless") << QStringList{QStringLiteral("--headless")} << QString() << false;
    QTest::newRow("no display, no option") << QStringList{} << QString() << true;
    // An X display that nobody serves: the window system cannot start.
    QTest::newRow("unreachable display") << QStringList{} << QStringLiteral(":4711") << true;
  }
  void servesWithoutADisplay() {
    QFETCH(QStringList, extra);
    QFETCH(QString, display);
    QFETCH(bool, toldWhy);
    QTemporaryDir home;
    const QString registryFile = home.filePath(QStringLiteral("registry.sqlite"));
    const QString drive = home.filePath(QStringLiteral("ftp"));
    // The folder has to exist before the start, because --drive with a missing directory is a
    // command line error.
    QDir().mkpath(drive);
    testing::WriteDefaultSettingsTo(registryFile.toStdString());
    testing::StoreAccount(registryFile.toStdString(), "guarded", "secret",
                          NewAccountFlags | ManualAuth);
    QFile file(drive + QStringLiteral("/notes.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("served without a console\r\n");
    file.close();

    QProcessEnvironment env = NoDisplay(home);
    // An empty display leaves the environment as NoDisplay made it, so only the ":4711" row sets
    // DISPLAY.
    if (!display.isEmpty()) env.insert(QStringLiteral("DISPLAY"), display);
    Program program(env, QStringList{QStringLiteral("--registry"), registryFile,
                                     QStringLiteral("--drive"), QStringLiteral("C=") + drive} +
                             extra);
    const int port = program.Port();
    QVERIFY2(port > 0, qPrintable(program.StandardError()));

    FtpClient client;
    QVERIFY(client.Connect(port));
    QVERIFY(client.ReadReply().rfind("220", 0) == 0);
    QVERIFY(client.Login("anonymous", "x"));
    // The data connection is opened before RETR, which needs it to send the file.
    RawSocket data = client.OpenPassive();
    QVERIFY(data.IsOpen());
    // 125 when the server has seen the data connection yet, else 150: both start it.
    const std::string start = client.Command("RETR notes.txt");
    QVERIFY2(start.rfind("125 ", 0) == 0 || start.rfind("150 ", 0) == 0, start.c_str());
    std::string received;
    QVERIFY(data.ReadAll(received));
    QCOMPARE(received, std::string("served without a console\r\n"));
    QCOMPARE(client.ReadReply(), std::string("226 Transfer complete."));

    // The account that needs the operator's consent: nobody is there to give it.
    FtpClient guarded;
    QVERIFY(guarded.Connect(port));
    QVERIFY(guarded.ReadReply().rfind("220", 0) == 0);
    QCOMPARE(guarded.Command("USER guarded"), std::string("331 User name OK - need password."));
    // The password is the right one, so this 530 comes from the unanswered operator question and
    // not from a password check.
    QCOMPARE(guarded.Command("PASS secret"),
             std::string("530 Not Logged in - connection manually refused"));

    program.Signal(SIGTERM);
    // The first client is still logged in, so it must be told of the shutdown before its
    // connection goes.
    QCOMPARE(client.ReadReply(), std::string("421 Connection dropped - server going off-line"));
    QVERIFY(program.Ended());
    QCOMPARE(program.process.exitCode(), 0);

    // Read after the end, so that the closing lines of the log are included.
    const QString out = QString::fromLocal8Bit(program.process.readAllStandardOutput());
    const QString err = program.StandardError();
    // Without the multiline option, ^ matches only at the start of the whole output: the banner,
    // as in "[14:02:11] Tollerwyn FTP Server V2.0 started : ", must come before anything else.
    const QRegularExpression banner(
        QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\] Tollerwyn FTP Server "
                       "V2\\.0 started : "));
    QVERIFY2(banner.match(out).hasMatch(), qPrintable(out));
    QVERIFY(out.contains(QStringLiteral("] 127.0.0.1- anonymous logged in\n")));
    QVERIFY(out.contains(QStringLiteral("] 127.0.0.1- Sending file: ")));
    QVERIFY(out.contains(QStringLiteral("] Sockets interface deactivated\n")));
    // Comparing with toldWhy checks both ways: the message must be there in the fallback rows and
    // absent with --headless.
    QCOMPARE(err.contains(QStringLiteral(
                 "kelvadon: no display: serving without the console, as with --headless\n")),
             toldWhy);
  }

  // The listener lives until the test returns, so the port stays taken for the program's whole
  // run. Status 1 sets this failure apart from a bad command line, which ends with 2.
  void aPortInUseEndsTheServiceWithStatus1() {
    QTemporaryDir home;
    testing::RawListener taken;  // another program serves this port
    const int port = taken.Port();
    const testing::Run run =
        testing::RunToEnd(NoDisplay(home), {QStringLiteral("--headless"), QStringLiteral("--port"),
                                            QString::number(port), QStringLiteral("--drive"),
                                            QStringLiteral("C=") + home.path()});
    QCOMPARE(run.status, 1);
    QVERIFY(run.err.contains(QStringLiteral("Error binding server control socket")));
  }
};

// The guiless main creates no GUI application, so the test itself runs without a display too.
QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_headless.moc"
