/*
 * Runs an outside program against a server that lives in the test's own thread, and makes and
 * hashes the files they exchange. While the child runs, PumpUntil keeps the event loop turning;
 * each turn drains its output, calls the caller's hook and compares byte counts, which tells a
 * slow run from a stuck one.
 */
#include "support/clientprocess.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <algorithm>
#include <limits>

#include "core/state.h"
#include "support/loopback.h"

namespace testing {

namespace {

constexpr int StallDeadline = 15000;

// What has moved so far: every connection's byte counts.
int64_t BytesMoved() {
  int64_t moved = 0;
  for (int slot = 1; slot <= MaxSlots; ++slot)
    moved += Connections[slot].BytesIn + Connections[slot].BytesOut;
  return moved;
}

}  // namespace

ClientRun RunClient(const QString& program, const QStringList& arguments, const QByteArray& input,
                    const std::function<void()>& whileRunning) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(program, arguments);
  if (!process.waitForStarted(10000)) return {-1, program + " did not start"};
  if (!input.isEmpty()) process.write(input);
  // Gives the child end of file once the input is written; a client that reads its standard input
  // to the end would otherwise wait forever.
  process.closeWriteChannel();
  QString output;
  QElapsedTimer stalled;
  stalled.start();
  int64_t moved = BytesMoved();
  qsizetype shown = 0;
  bool ended = false;
  // The loop ends on exit or on a stall, and `ended` tells the two apart. The time limit is the
  // largest int, so a long transfer that keeps moving is not cut off.
  PumpUntil(
      [&] {
        output += QString::fromUtf8(process.readAll());
        if (whileRunning) whileRunning();
        if (process.state() == QProcess::NotRunning) return ended = true;
        const int64_t now = BytesMoved();
        // Any difference counts, so a sum that falls also restarts the stall clock.
        if (now != moved || output.size() != shown) {
          moved = now;
          shown = output.size();
          stalled.restart();
        }
        return stalled.elapsed() > StallDeadline;
      },
      std::numeric_limits<int>::max());
  if (!ended) {
    process.kill();
    process.waitForFinished(5000);
    return {-1, program + " made no progress for " + QString::number(StallDeadline / 1000) +
                    " s and was stopped:\n" + output};
  }
  // Takes what arrived after the last turn's read.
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
      // The top byte is used because the low bits of such a generator repeat after short periods.
      ch = static_cast<char>(state >> 24);
    }
    // The last block is cut to fit: 70000 bytes are written as 65536 and then 4464.
    const qint64 n = std::min<qint64>(left, block.size());
    if (file.write(block.constData(), n) != n) return false;
    left -= n;
  }
  return true;
}

}  // namespace testing
