// The kelvadon program as an operator starts it: its command line, its first start,
// its clean end on a termination signal, and the TLS certificate it makes.
#include <signal.h>
#include <sys/stat.h>

#include <QProcess>
#include <QtTest>

#include "config/settings.h"
#include "platform/registry.h"
#include "platform/tls.h"
#include "support/clientprocess.h"
#include "support/loopback.h"
#include "support/storedsettings.h"

using testing::FtpClient;
using testing::PumpUntil;

namespace {

QString ProgramPath() {
  return QString::fromLocal8Bit(qgetenv("KELVADON_BINARY_DIR")) + QStringLiteral("/kelvadon");
}

struct Run {
  int status = -1;
  QString out, err;
};

// The program's environment: a private home, no display.
QProcessEnvironment ProgramEnvironment(const QTemporaryDir& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  return env;
}

// Runs the program to its end.
Run RunProgram(const QTemporaryDir& home, const QStringList& arguments) {
  QProcess process;
  process.setProcessEnvironment(ProgramEnvironment(home));
  process.start(ProgramPath(), arguments);
  process.waitForFinished(20000);
  return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
          QString::fromLocal8Bit(process.readAllStandardError())};
}

}  // namespace

class TestProgram : public QObject {
  Q_OBJECT

 private slots:
  void badCommandLinesAreOneLineErrors_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList{"--frobnicate"};
    QTest::newRow("port not a number") << QStringList{"--port", "twenty-one"};
    QTest::newRow("port out of range") << QStringList{"--port", "70000"};
    QTest::newRow("port missing") << QStringList{"--port"};
    QTest::newRow("drive malformed") << QStringList{"--drive", "CC=/tmp"};
    QTest::newRow("drive missing directory") << QStringList{"--drive", "D=/no/such/dir"};
    QTest::newRow("stray argument") << QStringList{"serve"};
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

  void firstStartServesAndATerminationSignalEndsCleanly() {
    QTemporaryDir home;
    const int port = testing::FreePort();
    const QString registryFile = home.filePath(QStringLiteral("registry.sqlite"));
    const QString logFile = home.filePath(QStringLiteral("server.log"));
    const QString drive = home.filePath(QStringLiteral("ftp"));
    QDir().mkpath(drive);
    // An operator's settings with a server log file, written before the start.
    testing::WriteDefaultSettingsTo(registryFile.toStdString());
    testing::SetStoredSetting(registryFile.toStdString(), LogFileValue, logFile.toStdString());
    QProcess process;
    process.setProcessEnvironment(ProgramEnvironment(home));
    process.start(ProgramPath(),
                  {QStringLiteral("--port"), QString::number(port), QStringLiteral("--registry"),
                   registryFile, QStringLiteral("--drive"), QStringLiteral("C=") + drive});
    QVERIFY(process.waitForStarted());
    FtpClient client;
    QVERIFY(PumpUntil([&] { return client.Connect(port, 200); }, 15000));
    QVERIFY(client.ReadReply().rfind("220", 0) == 0);
    QVERIFY(client.Login("anonymous", "x"));

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    QCOMPARE(client.ReadReply(), std::string("421 Connection dropped - server going off-line"));
    QVERIFY(client.Control().WaitClosed());
    // The client's waits run the event loop, so the program's end may already have
    // been seen; waitForFinished would then report false.
    QVERIFY(PumpUntil([&] { return process.state() == QProcess::NotRunning; }, 15000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);

    QFile log(logFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY(text.startsWith("Tollerwyn FTP Server V2.0 started : "));
    QVERIFY(text.contains("FTP service port located as #" + QByteArray::number(port) + "\r\n"));
    QVERIFY(text.contains("127.0.0.1- anonymous logged in\r\n"));
    QVERIFY(text.endsWith("FTP Service closed successfully\r\nSockets interface deactivated\r\n"));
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

    const int port = testing::FreePort();
    const QString drive = home.filePath(QStringLiteral("ftp"));
    QDir().mkpath(drive);
    QProcess process;
    process.setProcessEnvironment(ProgramEnvironment(home));
    process.start(ProgramPath(),
                  {QStringLiteral("--headless"), QStringLiteral("--port"), QString::number(port),
                   QStringLiteral("--drive"), QStringLiteral("C=") + drive});
    QVERIFY(process.waitForStarted());
    FtpClient probe;
    QVERIFY(PumpUntil([&] { return probe.Connect(port, 200); }, 15000));
    probe.Control().Close();
    const testing::ClientRun list =
        testing::RunClient(QStringLiteral("curl"),
                           {QStringLiteral("-sS"), QStringLiteral("--ssl-reqd"),
                            QStringLiteral("--cacert"), certificate, QStringLiteral("--resolve"),
                            QStringLiteral("%1:%2:127.0.0.1").arg(host).arg(port),
                            QStringLiteral("ftp://%1:%2/").arg(host).arg(port)});
    QVERIFY2(list.exitCode == 0, qPrintable(list.output));
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    QVERIFY(PumpUntil([&] { return process.state() == QProcess::NotRunning; }, 15000));
    QCOMPARE(process.exitCode(), 0);
  }

  void aRegistryThatIsNoRegistryEndsTheStart() {
    QTemporaryDir home;
    QFile garbage(home.filePath(QStringLiteral("registry.sqlite")));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("this is not a database, and must survive");
    garbage.close();
    QProcess process;
    process.setProcessEnvironment(ProgramEnvironment(home));
    process.start(ProgramPath(), {QStringLiteral("--port"), QString::number(testing::FreePort()),
                                  QStringLiteral("--registry"), garbage.fileName(),
                                  QStringLiteral("--drive"), QStringLiteral("C=") + home.path()});
    QVERIFY(process.waitForFinished(15000));
    QVERIFY(process.exitCode() != 0);
    QVERIFY(QString::fromLocal8Bit(process.readAllStandardError()).contains(garbage.fileName()));
    QVERIFY(garbage.open(QIODevice::ReadOnly));
    QCOMPARE(garbage.readAll(), QByteArray("this is not a database, and must survive"));
  }
};

QTEST_GUILESS_MAIN(TestProgram)
#include "tst_program.moc"
