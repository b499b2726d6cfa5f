// The kelvadon program run by a test: started on any free port, which it tells on
// standard error, and ended by a signal.
#pragma once

#include <signal.h>

#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <functional>

#include "support/loopback.h"

namespace testing {

inline QString ProgramPath() {
  return QString::fromLocal8Bit(qgetenv("KELVADON_BINARY_DIR")) + QStringLiteral("/kelvadon");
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
