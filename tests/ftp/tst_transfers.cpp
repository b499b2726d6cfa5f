// RETR, STOR, APPE and STOU against the whole server on loopback: block boundaries in
// both modes, the 125 path, refusals that open no data connection, ABOR in both
// directions, a client that goes away mid-download, files held by an upload, failed
// reads and writes and sends, and the byte counts of the connection window. (STOU's
// names in a crowded directory: tst_uniqueupload.cpp.)
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QtTest>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/listener.h"
#include "core/state.h"
#include "core/transferlog.h"
#include "ftp/datachannel.h"
#include "platform/sockets.h"
#include "support/datapeers.h"
#include "support/loopback.h"
#include "support/serverfixture.h"
#include "ui/conn.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::RawListener;
using testing::RawSocket;
using testing::WindowOf;

namespace {

constexpr int Deadline = 15000;
// Larger than what loopback sockets buffer, so that a download of it is still running
// when the client stops reading.
constexpr size_t BigFile = 48 * 1024 * 1024;
const std::string Password = "secret";

// Bytes that differ from block to block, so that a block sent twice or skipped shows.
std::string Pattern(size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& ch : bytes) {
    state = state * 1664525u + 1013904223u;
    ch = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::string PortArgument(int port) {
  return "PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

// The port of a PASV reply, 0 when the reply names none.
int PassivePort(FtpClient& client) {
  const std::string reply = client.Command("PASV");
  int h1, h2, h3, h4, p1, p2;
  const size_t open = reply.find('(');
  if (reply.rfind("227", 0) != 0 || open == std::string::npos ||
      std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
    return 0;
  return p1 * 256 + p2;
}

// The descriptor of this process that holds the file `path` open; -1 when none does.
int OpenDescriptorOf(const std::string& path) {
  char wanted[PATH_MAX];
  if (::realpath(path.c_str(), wanted) == nullptr) return -1;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(fds)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, size_t(n)) == wanted) found = std::atoi(entry->d_name);
  }
  ::closedir(fds);
  return found;
}

// Whether the server's socket `fd` takes no more now: a download on it waits for its
// client.
bool SocketIsFull(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 0;
}

// Waits, without running the event loop (the server must not see it yet), until the
// peer of the server's socket `fd` has closed its end; false after `timeoutMs`.
bool WaitForPeerClose(int fd, int timeoutMs) {
  QElapsedTimer waited;
  waited.start();
  do {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 1) > 0 && (p.revents & POLLRDHUP) != 0) return true;
  } while (waited.elapsed() < timeoutMs);
  return false;
}

// Waits, without running the event loop, until the server's socket `fd` is full (true)
// or has room (false); false after `timeoutMs`.
bool WaitForSocket(int fd, bool full, int timeoutMs) {
  QElapsedTimer waited;
  waited.start();
  do {
    if (SocketIsFull(fd) == full) return true;
  } while (waited.elapsed() < timeoutMs);
  return false;
}

// What waits for the client on its socket `fd` now, appended to `into`, without running
// the event loop.
void TakeWaiting(int fd, std::string& into) {
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) into.append(buffer, size_t(n));
}

// The slot that serves the n-th client logged in (slots are taken lowest first).
Connection& Slot(int n) { return Connections[n]; }

// While it holds, the events that tell the loop of ended copy blocks are kept back (the
// socket service's own events still go); let go, the loop hears of every block that has
// ended meanwhile at once. So a block's end can reach the loop as late as a test likes.
class CopyEndsHeld : public QObject {
 public:
  CopyEndsHeld() { QCoreApplication::instance()->installEventFilter(this); }
  ~CopyEndsHeld() override {
    LetGo();
    QCoreApplication::instance()->removeEventFilter(this);
  }
  void Hold() { holding_ = true; }
  bool Held() const { return held_; }
  void LetGo() {
    holding_ = false;
    if (held_ && receiver_ != nullptr) QCoreApplication::postEvent(receiver_, new QEvent(type_));
    held_ = false;
  }
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The pool's receiver is a bare object of the application's, told by an event type of
    // its own.
    if (!holding_ || event->type() < QEvent::User ||
        event->type() == platform::SocketMessage::Type() ||
        watched->parent() != QCoreApplication::instance() ||
        watched->metaObject() != &QObject::staticMetaObject)
      return false;
    receiver_ = watched;
    type_ = event->type();
    held_ = true;
    return true;
  }

 private:
  bool holding_ = false;
  bool held_ = false;
  QPointer<QObject> receiver_;
  QEvent::Type type_ = QEvent::None;
};

// How much of `bytes` the client's socket `fd` takes without waiting.
size_t SendWhatFits(int fd, const std::string& bytes) {
  size_t sent = 0;
  ssize_t n;
  while (sent < bytes.size() && (n = ::send(fd, bytes.data() + sent, bytes.size() - sent,
                                            MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
    sent += size_t(n);
  return sent;
}

}  // namespace

class TestTransfers : public QObject {
  Q_OBJECT

  std::unique_ptr<testing::ServerFixture> f_;

  void WriteDrive(const std::string& relative, const std::string& bytes) {
    QFile file(QString::fromStdString(f_->DrivePath(relative)));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes.data(), static_cast<qint64>(bytes.size())),
             static_cast<qint64>(bytes.size()));
  }
  std::string ReadDrive(const std::string& relative) {
    QFile file(QString::fromStdString(f_->DrivePath(relative)));
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll().toStdString();
  }
  bool DriveHas(const std::string& relative) {
    return QFile::exists(QString::fromStdString(f_->DrivePath(relative)));
  }
  // A client logged in as `user`.
  bool Open(FtpClient& client, const std::string& user = "full") {
    return client.Connect(f_->port) && client.ReadReply().rfind("220", 0) == 0 &&
           client.Login(user, Password);
  }
  // The data channel for the next transfer: passive, PASV and a connection to its port
  // (write-ready when `ready`); active, PORT naming `listener`.
  bool Arm(FtpClient& client, bool passive, RawListener& listener, RawSocket& data,
           bool ready = false) {
    if (!passive)
      return client.Command(PortArgument(listener.Port())) == "200 PORT Command Accepted";
    data = client.OpenPassive();
    return data.IsOpen() &&
           (!ready || PumpUntil([] { return Slot(1).Data.DataReady(); }, Deadline));
  }

  // The transfer log goes to a file of the test's, whose path this is.
  QString LogTransfersToFile() {
    const QString path = f_->temp.filePath(QStringLiteral("xferlog"));
    Server.TransferLogName = path.toStdString();
    OpenTransferLog();
    return path;
  }
  // The transfer log's lines, each split into its fields.
  static QList<QStringList> LoggedTransfers(const QString& path) {
    QList<QStringList> lines;
    QFile log(path);
    if (!log.open(QIODevice::ReadOnly)) return lines;
    for (const QString& line : QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts))
      lines.push_back(line.split(' ', Qt::SkipEmptyParts));
    return lines;
  }
  // The download of `c` on the passive connection `data` waits for its client with no
  // block running; the client takes what waits (into `received`) and the socket's write
  // event is handled here: a block starts, and runs while the loop does not. `ends`, if
  // given, holds the block ends from then on.
  bool StartBlockOfWaitingDownload(Connection& c, RawSocket& data, std::string& received,
                                   CopyEndsHeld* ends = nullptr) {
    if (!PumpUntil([&] { return c.Copy.socket == 0 && SocketIsFull(c.Data.AcceptedDataSocket()); },
                   Deadline))
      return false;
    QElapsedTimer waited;
    waited.start();
    while (SocketIsFull(c.Data.AcceptedDataSocket())) {
      TakeWaiting(data.Fd(), received);
      if (waited.elapsed() >= Deadline) return false;
    }
    if (ends != nullptr) ends->Hold();
    HandleDataSocketEvent(c.Data.AcceptedDataSocket(), platform::FD_WRITE);
    return c.Copy.socket != 0;
  }

 private slots:
  void init() {
    f_ = std::make_unique<testing::ServerFixture>();
    const uint32_t all = NewAccountFlags;
    f_->AddAccount("full", Password, all);
    f_->AddAccount("nodown", Password, all & ~AllowDownload);
    f_->AddAccount("noup", Password, all & ~AllowUpload);
    f_->AddAccount("confined", Password, all | HomeRoot, "\\home\\");
    QVERIFY(QDir().mkpath(f_->Drive("home/pub")));
    QVERIFY(QDir().mkpath(f_->Drive("pub")));
    QVERIFY(f_->Start());
    Server.MaxUsers = 4;
  }
  void cleanup() { f_.reset(); }

  // Every size around the block of 32767 bytes, in both modes: 150, the file byte for
  // byte, 226, and the data counted in BytesOut and in the window.
  void download_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("passive");
    for (const int size : {0, 1, 32766, 32767, 32768, 65534, 65535, 300000}) {
      QTest::addRow("passive %d", size) << size << true;
      QTest::addRow("active %d", size) << size << false;
    }
  }
  void download() {
    QFETCH(int, size);
    QFETCH(bool, passive);
    const std::string content = Pattern(static_cast<size_t>(size));
    WriteDrive("pub/file.bin", content);
    FtpClient client;
    QVERIFY(Open(client));
    RawListener listener;
    RawSocket data;
    int port = 0;
    if (passive) {
      port = PassivePort(client);
      QVERIFY(port > 0);
    } else {
      QCOMPARE(client.Command(PortArgument(listener.Port())),
               std::string("200 PORT Command Accepted"));
    }
    const int64_t outBefore = Slot(1).BytesOut;
    // In passive mode RETR goes first, so that the data connection is not yet open
    // and the 150 path is taken.
    QCOMPARE(client.Command("RETR /pub/file.bin"), std::string("150 File follows"));
    data = passive ? RawSocket() : listener.Accept();
    if (passive) QVERIFY(data.Connect("127.0.0.1", port));
    QVERIFY(data.IsOpen());
    std::string received;
    QVERIFY(data.ReadAll(received, Deadline));
    QCOMPARE(received.size(), content.size());
    QVERIFY(received == content);
    QCOMPARE(client.ReadReply(Deadline), std::string("226 Transfer complete."));
    const int64_t replies = std::string("150 File follows\r\n226 Transfer complete.\r\n").size();
    QCOMPARE(Slot(1).BytesOut - outBefore, size + replies);
    QCOMPARE(WindowOf(Slot(1))->labBytesOut->text().toLongLong(), Slot(1).BytesOut);
    QCOMPARE(Slot(1).TransferKind, TransferNone);
    QVERIFY(!Slot(1).FileHandle && !Slot(1).TransferBuffer);
    QCOMPARE(Slot(1).Data.ServerDataSocket(), 0);
    QCOMPARE(Slot(1).Data.AcceptedDataSocket(), 0);
  }

  // A passive connection that stands and is write-ready: 125 at once, never 150.
  void downloadOnOpenChannel() {
    const std::string content = Pattern(100000, 7);
    WriteDrive("pub/file.bin", content);
    FtpClient client;
    QVERIFY(Open(client));
    RawSocket data = client.OpenPassive();
    QVERIFY(data.IsOpen());
    QVERIFY(PumpUntil([] { return Slot(1).Data.DataReady() && Slot(1).Data.PasvAccepted(); },
                      Deadline));
    QCOMPARE(client.Command("RETR /pub/file.bin"),
             std::string("125 Data connection already open - starting transfer."));
    std::string received;
    QVERIFY(data.ReadAll(received, Deadline));
    QVERIFY(received == content);
    QCOMPARE(client.ReadReply(Deadline), std::string("226 Transfer complete."));
    QCOMPARE(client.Command("NOOP"), std::string("200 No operation completed successfully"));
  }

  // Refusals come before any data connection: the client's listener sees none, and the
  // disk is as it was.
  void refusals_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("reply");
    QTest::newRow("RETR without download right") << "nodown"
                                                 << "RETR /pub/here.txt"
                                                 << "550 No access for file downloads";
    QTest::newRow("STOR without upload right") << "noup"
                                               << "STOR /pub/new.txt"
                                               << "550 No access for file uploads";
    QTest::newRow("APPE without upload right") << "noup"
                                               << "APPE /pub/here.txt"
                                               << "550 No access for file uploads";
    QTest::newRow("STOU without upload right") << "noup"
                                               << "STOU"
                                               << "550 No access for file uploads";
    QTest::newRow("RETR missing file") << "full"
                                       << "RETR /pub/none.txt"
                                       << "501 File does not exist";
    QTest::newRow("RETR a directory") << "full"
                                      << "RETR /pub"
                                      << "501 File does not exist";
    QTest::newRow("RETR above a confined home") << "confined"
                                                << "RETR ../pub/here.txt"
                                                << "501 File does not exist";
    QTest::newRow("STOR above a confined home") << "confined"
                                                << "STOR ../pub/new.txt"
                                                << "550 No access to that path";
    QTest::newRow("APPE above a confined home") << "confined"
                                                << "APPE ../pub/here.txt"
                                                << "550 No access to that path";
  }
  void refusals() {
    QFETCH(QString, user);
    QFETCH(QString, command);
    QFETCH(QString, reply);
    WriteDrive("pub/here.txt", "kept");
    FtpClient client;
    QVERIFY(Open(client, user.toStdString()));
    RawListener listener;
    QCOMPARE(client.Command(PortArgument(listener.Port())),
             std::string("200 PORT Command Accepted"));
    QCOMPARE(QString::fromStdString(client.Command(command.toStdString())), reply);
    // A connect made for the command would stand before the command's reply, and surely
    // before the next one's: none waits to be accepted.
    QCOMPARE(client.Command("NOOP"), std::string("200 No operation completed successfully"));
    QVERIFY(!listener.Accept(0).IsOpen());
    QCOMPARE(ReadDrive("pub/here.txt"), std::string("kept"));
    QVERIFY(!DriveHas("pub/new.txt"));
    QCOMPARE(QDir(QString::fromStdString(f_->DrivePath("pub"))).entryList(QDir::Files).size(), 1);
    QCOMPARE(Slot(1).TransferKind, TransferNone);
  }

  // An active connect that nobody answers: 425, and an upload leaves the disk alone.
  void activeConnectRefused_data() {
    QTest::addColumn<QString>("command");
    QTest::newRow("RETR") << "RETR /pub/here.txt";
    QTest::newRow("STOR") << "STOR /pub/new.txt";
    QTest::newRow("APPE") << "APPE /pub/here.txt";
    QTest::newRow("STOU") << "STOU";
  }
  void activeConnectRefused() {
    QFETCH(QString, command);
    WriteDrive("pub/here.txt", "kept");
    FtpClient client;
    QVERIFY(Open(client));
    QCOMPARE(client.Command("CWD /pub"), std::string("250 CWD Successful"));
    testing::ClosedPort nobody;
    QCOMPARE(client.Command(PortArgument(nobody.Port())), std::string("200 PORT Command Accepted"));
    QCOMPARE(client.Command(command.toStdString(), Deadline),
             std::string("425 Can't open data connection."));
    QCOMPARE(ReadDrive("pub/here.txt"), std::string("kept"));
    QCOMPARE(QDir(QString::fromStdString(f_->DrivePath("pub"))).entryList(QDir::Files).size(), 1);
    QVERIFY(!Slot(1).FileHandle);
    QCOMPARE(Slot(1).TransferKind, TransferNone);
  }

  // STOR creates or replaces, APPE creates or adds to the end; the data is counted.
  void upload_data() {
    QTest::addColumn<QString>("verb");
    QTest::addColumn<bool>("exists");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("passive");
    for (const bool passive : {true, false}) {
      const char* mode = passive ? "passive" : "active";
      for (const int size : {0, 1, 32767, 32768, 200001})
        QTest::addRow("STOR new %d %s", size, mode) << "STOR" << false << size << passive;
      QTest::addRow("STOR replaces %s", mode) << "STOR" << true << 5 << passive;
      QTest::addRow("APPE creates %s", mode) << "APPE" << false << 40000 << passive;
      QTest::addRow("APPE adds %s", mode) << "APPE" << true << 40000 << passive;
    }
  }
  void upload() {
    QFETCH(QString, verb);
    QFETCH(bool, exists);
    QFETCH(int, size);
    QFETCH(bool, passive);
    const std::string old = Pattern(70000, 3);
    if (exists) WriteDrive("pub/up.bin", old);
    const std::string content = Pattern(static_cast<size_t>(size), 5);
    FtpClient client;
    QVERIFY(Open(client));
    RawListener listener;
    RawSocket data;
    QVERIFY(Arm(client, passive, listener, data));
    const int64_t inBefore = Slot(1).BytesIn;
    const std::string command = verb.toStdString() + " /pub/up.bin";
    QCOMPARE(client.Command(command), std::string("150 Ready for transfer"));
    if (!passive) data = listener.Accept();
    QVERIFY(data.IsOpen());
    data.Send(content);
    data.Close();
    QCOMPARE(client.ReadReply(Deadline), std::string("226 Transfer complete."));
    const std::string expected = verb == "APPE" && exists ? old + content : content;
    const std::string stored = ReadDrive("pub/up.bin");
    QCOMPARE(stored.size(), expected.size());
    QVERIFY(stored == expected);
    QCOMPARE(Slot(1).BytesIn - inBefore, int64_t(size + command.size() + 2));
    QCOMPARE(WindowOf(Slot(1))->labBytesIn->text().toLongLong(), Slot(1).BytesIn);
    QVERIFY(!Slot(1).FileHandle && !Slot(1).TransferBuffer);
    QCOMPARE(Slot(1).TransferKind, TransferNone);
  }

  // ABOR during a download: 226 Abort Successful first, then the transfer's own 226;
  // the client has a prefix of the file, and the file is closed.
  void abortDownload() {
    const std::string content = Pattern(BigFile, 9);
    WriteDrive("pub/big.bin", content);
    FtpClient client;
    QVERIFY(Open(client));
    RawSocket data = client.OpenPassive();
    QVERIFY(data.IsOpen());
    QVERIFY(PumpUntil([] { return Slot(1).Data.DataReady(); }, Deadline));
    QVERIFY(client.Command("RETR /pub/big.bin").rfind("125", 0) == 0);
    // The client reads nothing, so the server soon waits for the socket.
    QVERIFY(PumpUntil([] { return Slot(1).BytesOut > 100000; }, Deadline));
    QCOMPARE(client.Command("ABOR"), std::string("226 Abort Successful"));
    QVERIFY(!Slot(1).FileHandle);
    std::string received;
    QVERIFY(data.ReadAll(received, Deadline));
    QVERIFY(received.size() < content.size());
    QVERIFY(content.compare(0, received.size(), received) == 0);
    QCOMPARE(client.ReadReply(Deadline), std::string("226 Transfer complete."));
    QVERIFY(!Slot(1).TransferBuffer);
    QCOMPARE(Slot(1).TransferKind, TransferNone);
    // Nothing holds the file any more.
    QCOMPARE(client.Command("DELE /pub/big.bin"), std::string("250 File deleted."));
  }

  // ABOR during an upload: what came before it is stored, what comes after is dropped,
  // and the close still ends with 226.
  void abortUpload() {
    FtpClient client;
    QVERIFY(Open(client));
    RawSocket data = client.OpenPassive();
    QVERIFY(data.IsOpen());
    QCOMPARE(client.Command("STOR /pub/cut.bin"), std::string("150 Ready for transfer"));
    const std::string first = Pattern(50000, 11);
    data.Send(first);
    QVERIFY(PumpUntil([&] { return ReadDrive("pub/cut.bin").size() == first.size(); }, Deadline));
    QCOMPARE(client.Command("ABOR"), std::string("226 Abort Successful"));
    data.Send(Pattern(50000, 12));
    data.Close();
    QCOMPARE(client.ReadReply(Deadline), std::string("226 Transfer complete."));
    QVERIFY(ReadDrive("pub/cut.bin") == first);
    QVERIFY(!Slot(1).FileHandle && !Slot(1).TransferBuffer);
  }

  // The client closes its data connection in the middle of a download: the file and the
  // buffer are released, 426 says that the file is not complete, and the server goes on.
  void clientClosesMidDownload() {
    WriteDrive("pub/big.bin", Pattern(BigFile, 13));
    FtpClient client;
    QVERIFY(Open(client));
    RawSocket data = client.OpenPassive();
    QVERIFY(data.IsOpen());
    QVERIFY(PumpUntil([] { return Slot(1).Data.DataReady(); }, Deadline));
    QVERIFY(client.Command("RETR /pub/big.bin").rfind("125", 0) == 0);
    QVERIFY(PumpUntil([] { return Slot(1).BytesOut > 100000; }, Deadline));
    data.Close();
    QVERIFY(PumpUntil([] { return Slot(1).TransferKind == TransferNone; }, Deadline));
    QVERIFY(!Slot(1).FileHandle && !Slot(1).TransferBuffer);
    QCOMPARE(Slot(1).Data.ServerDataSocket(), 0);
    QCOMPARE(Slot(1).Data.AcceptedDataSocket(), 0);
    // Whether the close or a failed send is seen first, the download ends with one 426.
    QCOMPARE(client.ReadReply(Deadline), std::string("426 Connection closed; transfer aborted."));
    QCOMPARE(client.Command("NOOP"), std::string("200 No operation completed successfully"));
    QCOMPARE(client.Command("DELE /pub/big.bin"), std::string("250 File deleted."));
  }

  // The client resets the data connection while a download waits for the socket, and the
  // server's next send on it fails before any event has told it of the reset (the
  // write-ready event is handed to the server at once): the download ends with exactly
  // 426, once, everything is released, and the session goes on. A client that closed its
  // end first and then reset leaves the server's socket half closed, where the system's
  // sendfile fails with EPIPE and raises SIGPIPE: the process ignores it, or the test dies.
  void failedSendEndsTheDownload_data() {
    QTest::addColumn<bool>("passive");
    QTest::addColumn<bool>("closedFirst");
    QTest::newRow("passive, reset") << true << false;
    QTest::newRow("active, reset") << false << false;
    QTest::newRow("passive, closed then reset") << true << true;
    QTest::newRow("active, closed then reset") << false << true;
  }
  void failedSendEndsTheDownload() {
    QFETCH(bool, passive);
    QFETCH(bool, closedFirst);
    WriteDrive("pub/big.bin", Pattern(BigFile / 3, 37));
    FtpClient client;
    QVERIFY(Open(client));
    // Small receive buffers: the server's socket is soon full.
    RawListener listener("127.0.0.1", 4096);
    RawSocket data;
    if (passive) {
      data = testing::ConnectFrom("127.0.0.1", PassivePort(client), 4096);
      QVERIFY(PumpUntil([] { return Slot(1).Data.PasvAccepted() && Slot(1).Data.DataReady(); },
                        Deadline));
    } else {
      QCOMPARE(client.Command(PortArgument(listener.Port())),
               std::string("200 PORT Command Accepted"));
    }
    QCOMPARE(client.Command("RETR /pub/big.bin").substr(0, 3),
             std::string(passive ? "125" : "150"));
    if (!passive) data = listener.Accept();
    QVERIFY(data.IsOpen());
    const Connection& c = Slot(1);
    const SOCKET socket = passive ? c.Data.AcceptedDataSocket() : c.Data.ServerDataSocket();
    QVERIFY(PumpUntil([&] { return c.TransferKind == TransferRetr && SocketIsFull(socket); },
                      Deadline));
    if (closedFirst) {
      QCOMPARE(::shutdown(data.Fd(), SHUT_WR), 0);
      QVERIFY(WaitForPeerClose(socket, Deadline));
    }
    data.Reset();
    QVERIFY(testing::WaitForPeerReset(socket));
    HandleDataSocketEvent(socket, platform::FD_WRITE);
    QCOMPARE(client.ReadReply(Deadline), std::string("426 Connection closed; transfer aborted."));
    QVERIFY(testing::ServerLogText().find("Error Writing To Server On Data Socket") !=
            std::string::npos);
    QCOMPARE(client.Command("NOOP"), std::string("200 No operation completed successfully"));
    QCOMPARE(c.TransferKind, TransferNone);
    QVERIFY(!c.FileHandle && c.Data.ServerDataSocket() == 0 && c.Data.AcceptedDataSocket() == 0);
    QCOMPARE(client.Command("DELE /pub/big.bin"), std::string("250 File deleted."));
  }

  // The download's file can no longer be read (its descriptor is made write-only under
  // it), at its first block or after some: 451, never 226; the client has a prefix of the
  // file, the data connection closes, and the session goes on.
  void readFailureEndsTheDownload_data() {
    QTest::addColumn<bool>("started");  // some blocks have gone before the failure
    QTest::newRow("first block") << false;
    QTest::newRow("after some blocks") << true;
  }
  void readFailureEndsTheDownload() {
    QFETCH(bool, started);
    const std::string content = Pattern(BigFile / 3, 41);
    WriteDrive("pub/file.bin", content);
    FtpClient client;
    QVERIFY(Open(client));
    const int port = PassivePort(client);
    QVERIFY(port > 0);
    const Connection& c = Slot(1);
    RawSocket data;
    if (started) {
      data = testing::ConnectFrom("127.0.0.1", port, 4096);
      QVERIFY(PumpUntil([&] { return c.Data.PasvAccepted() && c.Data.DataReady(); }, Deadline));
      QCOMPARE(client.Command("RETR /pub/file.bin").substr(0, 3), std::string("125"));
      QVERIFY(PumpUntil(
          [&] {
            return c.TransferKind == TransferRetr && SocketIsFull(c.Data.AcceptedDataSocket());
          },
          Deadline));
    } else {
      QCOMPARE(client.Command("RETR /pub/file.bin"), std::string("150 File follows"));
    }
    const std::string path = f_->DrivePath("pub/file.bin");
    const int held = OpenDescriptorOf(path);
    QVERIFY(held >= 0);
    const int writeOnly = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    QVERIFY(writeOnly >= 0);
    QCOMPARE(::dup2(writeOnly, held), held);
    ::close(writeOnly);
    if (!started) QVERIFY(data.Connect("127.0.0.1", port));
    std::string received;
    QVERIFY(data.ReadAll(received, Deadline));
    QCOMPARE(client.ReadReply(Deadline), std::string("451 Error reading input file"));
    QVERIFY(received.size() < content.size() && content.compare(0, received.size(), received) == 0);
    QVERIFY(started ? !received.empty() : received.empty());
    QVERIFY(testing::ServerLogText().find("Error reading input file") != std::string::npos);
    QCOMPARE(client.Command("NOOP"), std::string("200 No operation completed successfully"));
    QCOMPARE(c.TransferKind, TransferNone);
    QVERIFY(!c.FileHandle && c.Data.ServerDataSocket() == 0 && c.Data.AcceptedDataSocket() == 0);
    QCOMPARE(OpenDescriptorOf(path), -1);
  }

  // The slot is released while a block of its download's copy has moved bytes and its
  // end's event has not been handled yet: the release counts them first, so the transfer
  // log's line says exactly what went out.
  void releaseCountsTheRunningBlock_data() {
    QTest::addColumn<QString>("release");
    QTest::newRow("idle time-out") << "timed out";
    QTest::newRow("window closed by the operator") << "window closed";
    QTest::newRow("server off line") << "off line";
  }
  void releaseCountsTheRunningBlock() {
    QFETCH(QString, release);
    const QString logPath = LogTransfersToFile();
    WriteDrive("pub/big.bin", Pattern(BigFile / 3, 43));
    FtpClient client;
    QVERIFY(Open(client));
    const int port = PassivePort(client);
    QVERIFY(port > 0);
    Connection& c = Slot(1);
    RawSocket data = testing::ConnectFrom("127.0.0.1", port, 4096);
    QVERIFY(PumpUntil([&] { return c.Data.PasvAccepted() && c.Data.DataReady(); }, Deadline));
    QCOMPARE(client.Command("RETR /pub/big.bin").substr(0, 3), std::string("125"));
    std::string received;
    QVERIFY(StartBlockOfWaitingDownload(c, data, received));
    // The block fills the socket again while the loop does not run.
    QVERIFY(WaitForSocket(c.Data.AcceptedDataSocket(), true, Deadline));
    if (release == "timed out") {
      c.IdleMinutes = 1;
      Timer1Timer();
    } else if (release == "window closed") {
      f_->answer = true;
      WindowOf(c)->close();
    } else {
      spdDisableClick(false);
    }
    QCOMPARE(c.ControlSocket, 0);
    QVERIFY(data.ReadAll(received, Deadline));
    const QList<QStringList> lines = LoggedTransfers(logPath);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0][7].toLongLong(), qint64(received.size()));
    QCOMPARE(lines[0].last(), QStringLiteral("i"));
  }

  // The slot is released while a block of its transfer runs on a worker, and the end's
  // event reaches the loop only once the slot's next occupant has a download of its own
  // running, on a data socket that may well have the same number: the release stops the
  // block before it frees the file and the buffer (the sanitizers see a late use), the
  // old end touches nothing of the new client's, whose file arrives whole, and each
  // transfer's log line says exactly what it moved.
  void releasedWhileABlockRuns_data() {
    QTest::addColumn<bool>("download");
    QTest::addColumn<QString>("release");
    for (const bool download : {true, false}) {
      const char* kind = download ? "download" : "upload";
      QTest::addRow("%s, client gone", kind) << download << "client gone";
      QTest::addRow("%s, idle time-out", kind) << download << "timed out";
    }
  }
  void releasedWhileABlockRuns() {
    QFETCH(bool, download);
    QFETCH(QString, release);
    const QString logPath = LogTransfersToFile();
    const std::string big = Pattern(BigFile / 3, 47);
    if (download) WriteDrive("pub/big.bin", big);
    const std::string next = Pattern(300000, 48);
    WriteDrive("pub/next.bin", next);
    CopyEndsHeld ends;
    Connection& c = Slot(1);

    auto first = std::make_unique<FtpClient>();
    QVERIFY(Open(*first));
    const uint64_t firstOccupant = c.Serial;
    RawSocket data = first->OpenPassive();
    QVERIFY(data.IsOpen());
    QVERIFY(PumpUntil([&] { return c.Data.DataReady(); }, Deadline));
    std::string got;  // what the first client's data connection carried
    if (download) {
      QVERIFY(first->Command("RETR /pub/big.bin").rfind("125", 0) == 0);
      QVERIFY(StartBlockOfWaitingDownload(c, data, got, &ends));
    } else {
      QCOMPARE(first->Command("STOR /pub/up.bin"), std::string("150 Ready for transfer"));
      QVERIFY(PumpUntil([&] { return c.TransferKind == TransferUpload; }, Deadline));
      ends.Hold();
      // More waits on the socket than a block takes on the main thread.
      const std::string bytes = Pattern(4 * 1024 * 1024, 49);
      got = bytes.substr(0, SendWhatFits(data.Fd(), bytes));
      QVERIFY(got.size() > 1024 * 1024);
      HandleDataSocketEvent(c.Data.AcceptedDataSocket(), platform::FD_READ);
      QVERIFY(c.Copy.socket != 0);
    }
    if (release == "timed out") {
      c.IdleMinutes = 1;
      Timer1Timer();
    } else {
      first->Control().Close();
      QVERIFY(PumpUntil([&] { return c.ControlSocket == 0; }, Deadline));
    }
    QCOMPARE(c.ControlSocket, 0);
    // The release closed the data connection.
    if (download) QVERIFY(data.ReadAll(got, Deadline));
    first.reset();

    // The next client takes the slot and downloads; its blocks' ends are held too.
    FtpClient second;
    QVERIFY(Open(second));
    QVERIFY(c.Serial != firstOccupant);
    RawSocket nextData = second.OpenPassive();
    QVERIFY(nextData.IsOpen());
    QVERIFY(PumpUntil([&] { return c.Data.DataReady(); }, Deadline));
    QVERIFY(second.Command("RETR /pub/next.bin").rfind("125", 0) == 0);
    QVERIFY(PumpUntil([&] { return ends.Held() && c.Copy.socket != 0; }, Deadline));
    ends.LetGo();
    std::string received;
    QVERIFY(nextData.ReadAll(received, Deadline));
    QCOMPARE(received.size(), next.size());
    QVERIFY(received == next);
    QCOMPARE(second.ReadReply(Deadline), std::string("226 Transfer complete."));
    QVERIFY(PumpUntil([&] { return c.TransferKind == TransferNone; }, Deadline));
    QCOMPARE(WindowOf(c)->labBytesOut->text().toLongLong(), c.BytesOut);

    // The cut transfer's line counts what the client got, or what the file kept of what
    // the client sent.
    const std::string stored = download ? got : ReadDrive("pub/up.bin");
    QVERIFY(got.compare(0, stored.size(), stored) == 0);
    const QList<QStringList> lines = LoggedTransfers(logPath);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0][7].toLongLong(), qint64(stored.size()));
    QCOMPARE(lines[0].last(), QStringLiteral("i"));
    QCOMPARE(lines[1][7].toLongLong(), qint64(next.size()));
    QCOMPARE(lines[1].last(), QStringLiteral("c"));
  }

  // A file held by an upload can be neither read nor deleted by another client; once
  // the upload is complete it can.
  void heldByUpload() {
    FtpClient writer, reader;
    QVERIFY(Open(writer));
    QVERIFY(Open(reader));
    RawSocket upload = writer.OpenPassive();
    QVERIFY(upload.IsOpen());
    QCOMPARE(writer.Command("STOR /pub/held.bin"), std::string("150 Ready for transfer"));
    upload.Send("part one ");
    QVERIFY(PumpUntil([&] { return ReadDrive("pub/held.bin") == "part one "; }, Deadline));

    RawListener listener;
    QCOMPARE(reader.Command(PortArgument(listener.Port())),
             std::string("200 PORT Command Accepted"));
    QCOMPARE(reader.Command("RETR /pub/held.bin"), std::string("550 File could not be opened"));
    QCOMPARE(reader.Command("NOOP"), std::string("200 No operation completed successfully"));
    QVERIFY(!listener.Accept(0).IsOpen());
    QVERIFY(reader.Command("DELE /pub/held.bin").rfind("5", 0) == 0);
    RawSocket second = reader.OpenPassive();
    QCOMPARE(reader.Command("STOR /pub/held.bin"), std::string("550 File could not be created"));
    QVERIFY(second.WaitClosed(Deadline));

    upload.Send("part two");
    upload.Close();
    QCOMPARE(writer.ReadReply(Deadline), std::string("226 Transfer complete."));
    RawSocket data = reader.OpenPassive();
    QVERIFY(data.IsOpen());
    QVERIFY(PumpUntil([] { return Slot(2).Data.DataReady(); }, Deadline));
    QVERIFY(reader.Command("RETR /pub/held.bin").rfind("125", 0) == 0);
    std::string received;
    QVERIFY(data.ReadAll(received, Deadline));
    QCOMPARE(received, std::string("part one part two"));
    QCOMPARE(reader.ReadReply(Deadline), std::string("226 Transfer complete."));
  }

  // An upload file that cannot be created: 550 in place of 150, the data connection
  // closed, nothing on the disk.
  void cannotCreate_data() {
    QTest::addColumn<QString>("path");
    QTest::newRow("missing directory") << "/pub/none/x.bin";
    QTest::newRow("a directory") << "/pub";
    QTest::newRow("forbidden name") << "/pub/a*b";
  }
  void cannotCreate() {
    QFETCH(QString, path);
    FtpClient client;
    QVERIFY(Open(client));
    RawSocket data = client.OpenPassive();
    QVERIFY(data.IsOpen());
    QCOMPARE(client.Command("STOR " + path.toStdString()),
             std::string("550 File could not be created"));
    QVERIFY(data.WaitClosed(Deadline));
    QVERIFY(!DriveHas("pub/none"));
    QCOMPARE(QDir(QString::fromStdString(f_->DrivePath("pub"))).entryList(QDir::Files).size(), 0);
    QCOMPARE(Slot(1).TransferKind, TransferNone);
    QCOMPARE(client.Command("NOOP"), std::string("200 No operation completed successfully"));
  }

  // A write that fails (here past the process's file-size limit) ends the upload with
  // 451, not 226, and the server goes on. The server's start-up keeps the limit's signal
  // from ending the process.
  void writeFailure() {
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 100000;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    FtpClient client;
    const bool opened = Open(client);
    RawSocket data = client.OpenPassive();
    const std::string started = client.Command("STOR /pub/toolarge.bin");
    data.Send(Pattern(300000, 17));
    data.Close();
    const std::string completion = client.ReadReply(Deadline);
    setrlimit(RLIMIT_FSIZE, &saved);
    QVERIFY(opened);
    QCOMPARE(started, std::string("150 Ready for transfer"));
    QCOMPARE(completion, std::string("451 Error writing file"));
    QVERIFY(!Slot(1).FileHandle && !Slot(1).TransferBuffer);
    QCOMPARE(client.Command("NOOP"), std::string("200 No operation completed successfully"));
  }

  // A slow download and an upload on two connections move at once: the upload
  // completes while the download still waits for its reader.
  void interleaved() {
    const std::string big = Pattern(BigFile, 19);
    WriteDrive("pub/big.bin", big);
    FtpClient down, up;
    QVERIFY(Open(down));
    QVERIFY(Open(up));
    RawSocket downData = down.OpenPassive();
    QVERIFY(PumpUntil([] { return Slot(1).Data.DataReady(); }, Deadline));
    QVERIFY(down.Command("RETR /pub/big.bin").rfind("125", 0) == 0);
    QVERIFY(PumpUntil([] { return Slot(1).BytesOut > 100000; }, Deadline));

    RawSocket upData = up.OpenPassive();
    QCOMPARE(up.Command("STOR /pub/small.bin"), std::string("150 Ready for transfer"));
    const std::string small = Pattern(500000, 23);
    upData.Send(small);
    upData.Close();
    QCOMPARE(up.ReadReply(Deadline), std::string("226 Transfer complete."));
    QCOMPARE(Slot(1).TransferKind, TransferRetr);
    QVERIFY(ReadDrive("pub/small.bin") == small);

    std::string received;
    QVERIFY(downData.ReadAll(received, Deadline));
    QVERIFY(received == big);
    QCOMPARE(down.ReadReply(Deadline), std::string("226 Transfer complete."));
  }

  // A new transfer command replaces a running one: the old file is released when the
  // new one is opened. In passive mode the new file follows on the data connection that
  // stands; in active mode the new connection replaces the old one, and the transfer
  // that loses it ends with 426.
  void transferReplacesTransfer_data() {
    QTest::addColumn<bool>("passive");
    QTest::newRow("passive") << true;
    QTest::newRow("active") << false;
  }
  void transferReplacesTransfer() {
    QFETCH(bool, passive);
    const std::string first = Pattern(BigFile, 29);
    WriteDrive("pub/a.bin", first);
    WriteDrive("pub/b.bin", "second");
    FtpClient client;
    QVERIFY(Open(client));
    RawListener listener;
    RawSocket data;
    QVERIFY(Arm(client, passive, listener, data, true));
    const std::string start = client.Command("RETR /pub/a.bin");
    QCOMPARE(start.substr(0, 3), std::string(passive ? "125" : "150"));
    if (!passive) data = listener.Accept();
    QVERIFY(PumpUntil([] { return Slot(1).BytesOut > 100000; }, Deadline));
    std::string received;
    if (passive) {
      QVERIFY(client.Command("RETR /pub/b.bin").rfind("125", 0) == 0);
    } else {
      QCOMPARE(client.Command("RETR /pub/b.bin"),
               std::string("426 Connection closed; transfer aborted."));
      QCOMPARE(client.ReadReply(), std::string("150 File follows"));
      QVERIFY(data.ReadAll(received, Deadline));
      QVERIFY(received.size() < first.size() && first.compare(0, received.size(), received) == 0);
      received.clear();
      data = listener.Accept();
      QVERIFY(data.ReadAll(received, Deadline));
      QCOMPARE(received, std::string("second"));
      QCOMPARE(client.ReadReply(Deadline), std::string("226 Transfer complete."));
    }
    QCOMPARE(client.Command("DELE /pub/a.bin"), std::string("250 File deleted."));
    if (passive) {
      QVERIFY(data.ReadAll(received, Deadline));
      QVERIFY(received.size() > 6 && received.size() < first.size());
      QCOMPARE(received.substr(received.size() - 6), std::string("second"));
      QVERIFY(first.compare(0, received.size() - 6, received, 0, received.size() - 6) == 0);
      QCOMPARE(client.ReadReply(Deadline), std::string("226 Transfer complete."));
    }
  }

  // PASV while a transfer runs. One on a passive connection goes on and completes: every
  // byte, then 226; the new listener then serves the next transfer. One on an outgoing
  // connection loses it to the new listener: it ends at once with 426, before the 227.
  void pasvDuringATransfer_data() {
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("passive");
    QTest::newRow("STOR, passive") << true << true;
    QTest::newRow("STOR, active") << true << false;
    QTest::newRow("RETR, passive") << false << true;
    QTest::newRow("RETR, active") << false << false;
  }
  void pasvDuringATransfer() {
    QFETCH(bool, upload);
    QFETCH(bool, passive);
    // The client reads nothing until after PASV: loopback buffers hold only a few MiB.
    const std::string big = Pattern(BigFile / 3, 31);
    if (!upload) WriteDrive("pub/big.bin", big);
    FtpClient client;
    QVERIFY(Open(client));
    RawListener listener;
    RawSocket data;
    QVERIFY(Arm(client, passive, listener, data, true));
    const std::string start = client.Command(upload ? "STOR /pub/up.bin" : "RETR /pub/big.bin");
    QCOMPARE(start.substr(0, 3), std::string(upload || !passive ? "150" : "125"));
    if (!passive) data = listener.Accept();
    QVERIFY(data.IsOpen());
    if (upload) {
      data.Send("part1");
      QVERIFY(PumpUntil([&] { return ReadDrive("pub/up.bin") == "part1"; }, Deadline));
    }
    // Still running: an upload until its client closes, a download of a file larger than
    // what loopback sockets buffer.
    QCOMPARE(Slot(1).TransferKind, upload ? TransferUpload : TransferRetr);

    const std::string aborted = "426 Connection closed; transfer aborted.";
    client.Control().Send("PASV\r\n");
    if (!passive) QCOMPARE(client.ReadReply(Deadline), aborted);
    const int port = testing::PassivePort(client.ReadReply(Deadline));
    QVERIFY(port != 0);
    std::string received;
    if (upload && passive) {
      data.Send("part2");
      data.Close();
    } else if (upload) {
      QVERIFY(data.WaitClosed(Deadline));
    } else {
      QVERIFY(data.ReadAll(received, Deadline));
    }
    if (passive) QCOMPARE(client.ReadReply(Deadline), std::string("226 Transfer complete."));
    if (upload) {
      QCOMPARE(ReadDrive("pub/up.bin"), std::string(passive ? "part1part2" : "part1"));
    } else if (passive) {
      QVERIFY(received == big);
    } else {
      QVERIFY(received.size() < big.size() && big.compare(0, received.size(), received) == 0);
    }
    QCOMPARE(Slot(1).TransferKind, TransferNone);
    QVERIFY(!Slot(1).FileHandle && !Slot(1).TransferBuffer);
    QCOMPARE(client.Command("NOOP"), std::string("200 No operation completed successfully"));
    if (passive) {
      RawSocket next;
      QVERIFY(next.Connect("127.0.0.1", port));
      QVERIFY(PumpUntil([] { return Slot(1).Data.PasvAccepted() && Slot(1).Data.DataReady(); },
                        Deadline));
      QVERIFY(client.Command("NLST /pub").rfind("125", 0) == 0);
      std::string listed;
      QVERIFY(next.ReadAll(listed, Deadline));
      QCOMPARE(listed, std::string(upload ? ".\r\n..\r\nup.bin\r\n" : ".\r\n..\r\nbig.bin\r\n"));
      QCOMPARE(client.ReadReply(Deadline), std::string("226 Listing complete."));
    }
  }
};

QTEST_MAIN(TestTransfers)
#include "tst_transfers.moc"
