// The kelvadon program run by a test: started on any free port, which it tells on
// standard error, and ended by a signal.
#pragma once

#include <signal.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

#include "support/loopback.h"

namespace testing {

inline QString ProgramPath() {
  return QString::fromLocal8Bit(qgetenv("KELVADON_BINARY_DIR")) + QStringLiteral("/kelvadon");
}

// The test's environment with a private home: the XDG folders below `home`.
inline QProcessEnvironment PrivateHome(const QTemporaryDir& home) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
  return env;
}

// A private home on a machine without a display: no window system is named or reachable.
inline QProcessEnvironment NoDisplay(const QTemporaryDir& home) {
  QProcessEnvironment env = PrivateHome(home);
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    env.remove(QLatin1String(name));
  return env;
}

// A run of the program to its end.
struct Run {
  int status = -1;  // the exit status; -1 when it did not start, did not end in time, or crashed
  QString out, err;
};

// Runs the program with `arguments` to its end, `input` on its standard input.
inline Run RunToEnd(const QProcessEnvironment& env, const QStringList& arguments,
                    const QByteArray& input = {}) {
  QProcess process;
  process.setProcessEnvironment(env);
  process.start(ProgramPath(), arguments);
  if (!process.waitForStarted(10000)) return {};
  process.write(input);
  process.closeWriteChannel();
  if (!process.waitForFinished(20000)) return {};
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
          QString::fromLocal8Bit(process.readAllStandardOutput()),
          QString::fromLocal8Bit(process.readAllStandardError())};
}

// The program, started with `arguments` and `--port 0`: it serves on the free port that
// it tells on standard error.
class Program {
 public:
  Program(const QProcessEnvironment& env, const QStringList& arguments,
          const std::function<void()>& inChild = {}) {
    process.setProcessEnvironment(env);
    if (inChild) process.setChildProcessModifier(inChild);
    process.start(ProgramPath(),
                  QStringList{QStringLiteral("--port"), QStringLiteral("0")} + arguments);
  }
  ~Program() {
    if (process.state() != QProcess::NotRunning) {
      process.kill();
      process.waitForFinished(5000);
    }
  }
  // The port, once the program serves; 0 when it ended or told none in time.
  int Port() {
    static const QRegularExpression told(QStringLiteral("kelvadon: serving FTP on port (\\d+)\n"));
    QRegularExpressionMatch match;
    testing::PumpUntil(
        [&] {
          err += QString::fromLocal8Bit(process.readAllStandardError());
          match = told.match(err);
          return match.hasMatch() || process.state() == QProcess::NotRunning;
        },
        15000);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
  }
  // Sends the signal to the program while it runs (a process id of 0 would name the
  // test's own process group).
  void Signal(int number) {
    const qint64 pid = process.processId();
    if (pid > 0) ::kill(static_cast<pid_t>(pid), number);
  }
  // True once the program has ended of itself, with a normal exit.
  bool Ended() {
    // The client's waits run the event loop, so the end may have been seen already;
    // waitForFinished would then report false.
    return testing::PumpUntil([&] { return process.state() == QProcess::NotRunning; }, 15000) &&
           process.exitStatus() == QProcess::NormalExit;
  }
  QString StandardError() { return err += QString::fromLocal8Bit(process.readAllStandardError()); }

  QProcess process;

 private:
  QString err;
};

}  // namespace testing
