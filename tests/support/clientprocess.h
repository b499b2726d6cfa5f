// Real FTP clients (curl, lftp, wget, Python) run as processes while the test's thread
// serves them, and the files they move, compared by checksum.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>

namespace testing {

struct ClientRun {
  int exitCode = -1;  // -1 when it did not start, was stopped, or crashed
  QString output;     // standard output and standard error together
};

// Runs a client to its end while the server's events are handled; `input` goes to its
// standard input, `whileRunning` is called at every turn of the loop. A client that makes
// no progress for 15 seconds (no output, no byte moved on any connection) is stopped.
ClientRun RunClient(const QString& program, const QStringList& arguments,
                    const QByteArray& input = {}, const std::function<void()>& whileRunning = {});

// The SHA-256 of a file in hex, or a text naming the file when it cannot be read.
QByteArray FileDigest(const QString& path);

// A file of `size` bytes that differ from block to block (seeded).
bool WritePattern(const QString& path, qint64 size, uint32_t seed);

}  // namespace testing
