#include "support/clientprocess.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <algorithm>

#include "support/loopback.h"

namespace testing {

namespace {

constexpr int ClientDeadline = 180000;

}  // namespace

ClientRun RunClient(const QString& program, const QStringList& arguments, const QByteArray& input,
                    const std::function<void()>& whileRunning) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return {-1, program + " did not start"};
  if (!input.isEmpty()) process.write(input);
  process.closeWriteChannel();
  QString output;
  const bool ended = PumpUntil(
      [&] {
        output += QString::fromUtf8(process.readAll());
        if (whileRunning) whileRunning();
        return process.state() == QProcess::NotRunning;
      },
      ClientDeadline);
  if (!ended) {
    process.kill();
    process.waitForFinished(5000);
    return {-1, program + " did not finish:\n" + output};
  }
  output += QString::fromUtf8(process.readAll());
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, output};
}

QByteArray FileDigest(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<missing " + path.toUtf8() + ">";
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(&file);
  return hash.result().toHex();
}

bool WritePattern(const QString& path, qint64 size, uint32_t seed) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  QByteArray block(1 << 16, '\0');
  uint32_t state = seed;
  for (qint64 left = size; left > 0;) {
    for (char& ch : block) {
      state = state * 1664525u + 1013904223u;
      ch = static_cast<char>(state >> 24);
    }
    const qint64 n = std::min<qint64>(left, block.size());
    if (file.write(block.constData(), n) != n) return false;
    left -= n;
  }
  return true;
}

}  // namespace testing
