// The copy of a transfer's bytes on the worker threads (platform/sockets.h), on real
// loopback sockets and files: blocks that send a file and receive one, byte for byte,
// ending as the socket's calls would and leaving the socket's events as those calls
// would; a block that runs while its socket or its file is closed, or while it is
// collected; and more blocks at once than there are workers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/filesystem.h"
#include "platform/sockets.h"

using platform::CopyResult;
using platform::FD_CLOSE;
using platform::FD_READ;
using platform::FD_WRITE;
using platform::File;
using platform::SockAddrIn;
using platform::SOCKET;
using platform::SocketMessage;

namespace {

constexpr unsigned DataMessage = 2963;
constexpr int Deadline = 10000;

// Counts the socket messages it receives, by socket and event, and hands each live one
// to `handle` (which acts as the server's handlers would).
class Recorder : public QObject {
 public:
  std::map<std::pair<SOCKET, long>, int> counts;
  std::function<void(SOCKET, long)> handle;
  int Count(SOCKET s, long event) const {
    auto it = counts.find({s, event});
    return it == counts.end() ? 0 : it->second;
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != SocketMessage::Type()) return QObject::event(e);
    const auto* message = static_cast<SocketMessage*>(e);
    if (!message->IsLive()) return true;
    ++counts[{message->Socket(), message->Event()}];
    if (handle) handle(message->Socket(), message->Event());
    return true;
  }
};

// The ends of the blocks, as the main thread hears of them.
struct Ends {
  std::map<uint64_t, int> count;  // how often each block's end was heard
  bool offMainThread = false;     // one was heard on another thread
  platform::CopyEnded Callback() {
    return [this](uint64_t block) {
      ++count[block];
      if (QThread::currentThread() != QCoreApplication::instance()->thread()) offMainThread = true;
    };
  }
  bool Heard(uint64_t block) const { return count.count(block) != 0; }
};

SockAddrIn Loopback(uint16_t port) {
  SockAddrIn addr{};
  addr.sin_family = platform::PF_INET_FAMILY;
  addr.sin_port = platform::htons(port);
  addr.sin_addr.s_addr = platform::inet_addr("127.0.0.1");
  return addr;
}

// A server socket of the service with a notification request, accepted from a listener
// of the service, and its peer: a plain socket of the test, blocking.
struct Pair {
  SOCKET listener = 0;
  SOCKET server = 0;
  int peer = -1;
  explicit Pair(QObject* window, int peerReceiveBuffer = 0) {
    listener = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
    SockAddrIn addr = Loopback(0);
    int length = sizeof addr;
    if (platform::bind(listener, &addr, sizeof addr) != 0 || platform::listen(listener, 5) != 0 ||
        platform::getsockname(listener, &addr, &length) != 0)
      return;
    peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (peerReceiveBuffer > 0)
      ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &peerReceiveBuffer, sizeof peerReceiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = addr.sin_port;
    to.sin_addr.s_addr = addr.sin_addr.s_addr;
    if (::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
    server = platform::accept(listener, nullptr, nullptr);
    if (server > 0)
      platform::WSAAsyncSelect(server, window, DataMessage, FD_READ | FD_WRITE | FD_CLOSE);
  }
  ~Pair() {
    if (peer >= 0) ::close(peer);
    for (SOCKET s : {server, listener})
      if (s > 0) platform::closesocket(s);
  }
  bool Ok() const { return server > 0 && peer >= 0; }
};

// What waits for the peer now, appended to `into`; false once the server's end has closed.
bool TakeWaiting(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      continue;
    }
    return n != 0;
  }
}

// Exactly `count` bytes more for the peer, waiting for them; false on a time-out.
bool ReadExactly(int fd, size_t count, std::string& into) {
  char buffer[65536];
  while (count > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, Deadline) != 1) return false;
    const ssize_t n = ::recv(fd, buffer, std::min(count, sizeof buffer), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) continue;
    into.append(buffer, static_cast<size_t>(n));
    count -= static_cast<size_t>(n);
  }
  return true;
}

// Runs the loop until every notifier that is enabled has fired and its message has been
// delivered: afterwards a missing event is one that was not posted.
// Reads the peer's end as fast as it can, on a thread of its own, counting the bytes,
// until the connection ends; Join waits for that. However the test ends, the thread is
// stopped and joined.
class FastReader {
 public:
  explicit FastReader(int fd)
      : fd_(fd), thread_([this] {
          std::vector<char> buffer(1 << 20);
          ssize_t n;
          while ((n = ::recv(fd_, buffer.data(), buffer.size(), 0)) > 0) {
            got += n;
            started = true;
          }
        }) {}
  ~FastReader() {
    if (!thread_.joinable()) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  FastReader(const FastReader&) = delete;
  FastReader& operator=(const FastReader&) = delete;
  void Join() { thread_.join(); }

  std::atomic<int64_t> got{0};
  std::atomic<bool> started{false};

 private:
  int fd_;
  std::thread thread_;
};

void Settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
  }
}

// Bytes that differ all along, so that a byte sent twice or skipped shows.
std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& ch : bytes) {
    state = state * 1664525u + 1013904223u;
    ch = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace

class TestCopies : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;

  std::string HostPath(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = HostPath(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      return {};
    ::close(fd);
    return "C:\\" + name;
  }
  std::string Read(const std::string& name) const {
    std::string bytes;
    const int fd = ::open(HostPath(name).c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[65536];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(n));
    if (fd >= 0) ::close(fd);
    return bytes;
  }

 private slots:
  void initTestCase() {
    QVERIFY(dir_.isValid());
    platform::MapDrive('C', dir_.path().toStdString());
    platform::WSAData data{};
    QCOMPARE(platform::WSAStartup(0x0101, &data), 0);
  }
  void cleanupTestCase() {
    QCOMPARE(platform::WSACleanup(), 0);
    platform::ClearDrives();
  }

  // A file goes out a block at a time to a peer that reads only once the socket is
  // full: each block ends at its limit, when the socket would block (and then, only after
  // the peer has read, the write event comes, as after a send that would block) or at
  // the file's end. The peer has the whole file, in order; every end is heard once, on the main
  // thread; no event comes while a block runs.
  void sendingBlocks() {
    const std::string content = Pattern(9 * 1024 * 1024 + 123, 1);
    const std::string path = Write("send.bin", content);
    std::unique_ptr<File> file = File::Open(path, File::Mode::ReadShared);
    QVERIFY(file);
    Recorder window;
    Pair pair(&window, 64 * 1024);  // a small window: the server's socket fills soon
    QVERIFY(pair.Ok());
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_WRITE), 1, Deadline);
    Ends ends;
    std::string received;
    int64_t moved = 0;
    bool atLimit = false, wouldBlock = false, atEnd = false;
    for (int blocks = 0; !atEnd; ++blocks) {
      QVERIFY(blocks < 1000);
      const int64_t limit = 1024 * 1024 + 7;
      const int writesBefore = window.Count(pair.server, FD_WRITE);
      const uint64_t block = platform::StartSendingFile(pair.server, *file, limit, ends.Callback());
      QVERIFY(block != 0);
      QTRY_VERIFY_WITH_TIMEOUT(ends.Heard(block), Deadline);
      CopyResult r;
      QVERIFY(platform::CollectCopy(block, r));
      QVERIFY(!platform::CollectCopy(block, r));  // once
      QCOMPARE(window.Count(pair.server, FD_WRITE), writesBefore);
      moved += r.moved;
      QVERIFY(r.moved <= limit);
      if (r.stopped) {
        // At its limit, unless its time ran out first (its worker held up that long).
        atLimit = atLimit || !r.timeUp;
        if (!r.timeUp) QCOMPARE(r.moved, limit);
      } else if (r.last == 0) {
        atEnd = true;
      } else {
        QCOMPARE(r.last, -1);
        QCOMPARE(r.error, platform::WSAEWOULDBLOCK);
        wouldBlock = true;
        Settle();
        QCOMPARE(window.Count(pair.server, FD_WRITE), writesBefore);  // still full
        QVERIFY(TakeWaiting(pair.peer, received));
        QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_WRITE), writesBefore + 1, Deadline);
      }
    }
    QVERIFY(atLimit && wouldBlock);
    QCOMPARE(moved, int64_t(content.size()));
    platform::closesocket(std::exchange(pair.server, 0));
    while (TakeWaiting(pair.peer, received)) {
      pollfd p{pair.peer, POLLIN, 0};
      ::poll(&p, 1, Deadline);
    }
    QVERIFY(received == content);
    QVERIFY(!ends.offMainThread);
    for (const auto& [block, heard] : ends.count) QCOMPARE(heard, 1);
  }

  // A block small enough to run on the main thread, started by the handler of a socket
  // event: its end is heard as that handler returns, in the same turn of the loop, so that
  // what the end does (a download closes its connection) follows the last bytes at once.
  void aSmallBlockEndsInTheTurnThatStartedIt() {
    const std::string content = Pattern(1024, 3);
    std::unique_ptr<File> file = File::Open(Write("small.bin", content), File::Mode::ReadShared);
    QVERIFY(file);
    Recorder window;
    Ends ends;
    uint64_t block = 0;
    window.handle = [&](SOCKET s, long event) {
      if (event == FD_WRITE && block == 0)
        block = platform::StartSendingFile(s, *file, 1024 * 1024, ends.Callback());
    };
    Pair pair(&window);
    QVERIFY(pair.Ok());
    QTimer bound;
    bound.start(Deadline);
    for (int turns = 0; block == 0 && turns < 100; ++turns)
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    QVERIFY(block != 0);
    QVERIFY(ends.Heard(block));
    CopyResult r;
    QVERIFY(platform::CollectCopy(block, r));
    QCOMPARE(r.moved, int64_t(content.size()));
    std::string received;
    QVERIFY(ReadExactly(pair.peer, content.size(), received));
    QVERIFY(received == content);
  }

  // A block asked to disconnect at the file's end ends the sending there, as TransmitFile's
  // TF_DISCONNECT does: the peer has the end of the data while the socket is still open.
  // Without it, the end waits for the owner's close. Such a block holds its last bytes
  // back only until it knows whether it has reached the end: after every block of a small
  // file nothing waits unsent in the socket.
  void theFileEndEndsTheSendingWhenAsked_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("disconnect");
    const int whole = 64 * 1024 * 1024;
    QTest::newRow("small, on the main thread") << 1000 << whole << true;
    QTest::newRow("large, on a worker") << 3 * 1024 * 1024 << whole << true;
    QTest::newRow("in blocks short of the end") << 3000 << 1000 << true;
    QTest::newRow("not asked") << 1000 << whole << false;
  }
  void theFileEndEndsTheSendingWhenAsked() {
    QFETCH(int, size);
    QFETCH(int, limit);
    QFETCH(bool, disconnect);
    const std::string content = Pattern(size_t(size), 5);
    std::unique_ptr<File> file = File::Open(Write("end.bin", content), File::Mode::ReadShared);
    QVERIFY(file);
    Recorder window;
    Pair pair(&window);
    QVERIFY(pair.Ok());
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_WRITE), 1, Deadline);
    Ends ends;
    std::string received;
    // The peer reads as the blocks go, until the file's end or until they stop.
    for (bool atEnd = false; !atEnd;) {
      const uint64_t block =
          platform::StartSendingFile(pair.server, *file, limit, ends.Callback(), disconnect);
      QVERIFY(block != 0);
      QTRY_VERIFY_WITH_TIMEOUT((TakeWaiting(pair.peer, received), ends.Heard(block)), Deadline);
      CopyResult r;
      QVERIFY(platform::CollectCopy(block, r));
      if (size <= 64 * 1024) {  // the peer's window takes it all: only a cork holds bytes
        int unsent = -1;
        QCOMPARE(::ioctl(pair.server, SIOCOUTQNSD, &unsent), 0);
        QCOMPARE(unsent, 0);
      }
      atEnd = r.last == 0 && !r.stopped;
      if (!atEnd && !r.stopped)  // it would have blocked: a write event follows
        QTRY_VERIFY_WITH_TIMEOUT(
            (TakeWaiting(pair.peer, received), window.Count(pair.server, FD_WRITE) > 1), Deadline);
    }
    QVERIFY(ReadExactly(pair.peer, content.size() - received.size(), received));
    QVERIFY(received == content);
    if (disconnect) {
      pollfd p{pair.peer, POLLIN, 0};
      QCOMPARE(::poll(&p, 1, Deadline), 1);
    }
    // The server's socket stays open: only a disconnect at the end can have ended the data.
    QCOMPARE(!TakeWaiting(pair.peer, received), disconnect);
  }

  // An upload's blocks: what the peer sends is written to the file in full buffers and
  // at each block's end; a block ends at its limit, when nothing more waits (the read
  // event then comes with the next bytes, as after a receive), or at the peer's close.
  // Without a file the bytes are only counted.
  void receivingBlocks_data() {
    QTest::addColumn<bool>("toFile");
    QTest::newRow("into a file") << true;
    QTest::newRow("counted only") << false;
  }
  void receivingBlocks() {
    QFETCH(bool, toFile);
    const std::string content = Pattern(3 * 1024 * 1024 + 5, 2);
    Write("received.bin", "");
    std::unique_ptr<File> file = File::Open("C:\\received.bin", File::Mode::CreateExclusive);
    QVERIFY(file);
    Recorder window;
    Pair pair(&window);
    QVERIFY(pair.Ok());
    std::vector<char> buffer(64 * 1024 + 3);
    Ends ends;
    size_t sent = 0;
    int64_t moved = 0;
    bool atLimit = false, nothingWaits = false, closed = false, waitsForMore = true;
    while (!closed) {
      // Once nothing waits, the peer sends its next piece, and closes after the last; the
      // read event comes with it, as after a receive.
      if (waitsForMore) {
        const int reads = window.Count(pair.server, FD_READ);
        const size_t piece = std::min<size_t>(content.size() - sent, 700 * 1024);
        QCOMPARE(::send(pair.peer, content.data() + sent, piece, MSG_NOSIGNAL), ssize_t(piece));
        sent += piece;
        if (sent == content.size()) ::shutdown(pair.peer, SHUT_WR);
        QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_READ), reads + 1, Deadline);
      }
      const uint64_t block =
          platform::StartReceivingFile(pair.server, toFile ? file.get() : nullptr, buffer.data(),
                                       int(buffer.size()), 512 * 1024, ends.Callback());
      QVERIFY(block != 0);
      QTRY_VERIFY_WITH_TIMEOUT(ends.Heard(block), Deadline);
      CopyResult r;
      QVERIFY(platform::CollectCopy(block, r));
      QVERIFY(!r.writeFailed);
      moved += r.moved;
      waitsForMore = false;
      if (r.stopped) {
        // At its limit; a block that found little waiting ran on the main thread, to
        // the lower limit of such blocks. One whose time ran out first (its worker held
        // up that long) moved less.
        atLimit = atLimit || !r.timeUp;
        QVERIFY2(r.timeUp || r.moved == 512 * 1024 || r.moved == platform::CopyHereBytes,
                 std::to_string(r.moved).c_str());
      } else if (r.last == 0) {
        closed = true;
      } else {
        QCOMPARE(r.error, platform::WSAEWOULDBLOCK);
        nothingWaits = waitsForMore = true;
      }
    }
    QVERIFY(atLimit && nothingWaits);
    QCOMPARE(moved, int64_t(content.size()));
    QVERIFY(file->Close());
    QVERIFY(Read("received.bin") == (toFile ? content : std::string()));
  }

  // A block that may still run when its socket is closed, its file is closed, or it is
  // collected (the peer reads as fast as it can): it stops at once, and what it did is
  // exact, the peer has exactly its bytes; its end is still heard, once. The socket's number,
  // reused at once by the next socket, gets nothing of the old block's.
  void stoppedWhileRunning_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("socket closed") << "socket";
    QTest::newRow("file closed") << "file";
    QTest::newRow("collected") << "collect";
  }
  void stoppedWhileRunning() {
    QFETCH(QString, how);
    // A large file of zeros, read as fast as the disk cache gives it.
    const std::string path = Write("stop.bin", "");
    QCOMPARE(::truncate(HostPath("stop.bin").c_str(), off_t(1) << 32), 0);
    std::unique_ptr<File> file = File::Open(path, File::Mode::ReadShared);
    QVERIFY(file);
    Recorder window;
    Pair pair(&window);
    QVERIFY(pair.Ok());
    // The peer reads as fast as it can: the block sends without end until stopped.
    FastReader reader(pair.peer);
    Ends ends;
    const uint64_t block =
        platform::StartSendingFile(pair.server, *file, int64_t(1) << 32, ends.Callback());
    QVERIFY(block != 0);
    QElapsedTimer waited;
    waited.start();
    while (!reader.started && waited.elapsed() < Deadline) QThread::msleep(1);
    QVERIFY(reader.started);
    const SOCKET number = pair.server;
    CopyResult r;
    if (how == "socket") {
      QCOMPARE(platform::closesocket(std::exchange(pair.server, 0)), 0);
    } else if (how == "file") {
      QVERIFY(file->Close());
    } else {
      QVERIFY(platform::CollectCopy(block, r));
    }
    if (how != "collect") QVERIFY(platform::CollectCopy(block, r));
    QVERIFY(r.stopped || r.error == platform::WSAEWOULDBLOCK);
    QVERIFY(r.moved > 0 && r.moved < (int64_t(1) << 32));
    if (pair.server > 0) QCOMPARE(platform::closesocket(std::exchange(pair.server, 0)), 0);
    reader.Join();
    QCOMPARE(reader.got.load(), r.moved);
    // The next socket takes the number: the old block's end says nothing to it.
    SOCKET next = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
    if (how == "socket") QCOMPARE(next, number);
    QTRY_VERIFY_WITH_TIMEOUT(ends.Heard(block), Deadline);
    Settle();
    QCOMPARE(ends.count[block], 1);
    QCOMPARE(
        window.Count(next, FD_WRITE) + window.Count(next, FD_READ) + window.Count(next, FD_CLOSE),
        0);
    QCOMPARE(platform::closesocket(next), 0);
  }

  // A block whose limit lies far ahead ends by itself once it has run for CopyBlockTime,
  // so that the main thread counts a fast transfer's bytes often. (While the peer lags,
  // a block ends because the socket would block; the next starts at the write event,
  // until one ends by its time.) The peer has exactly the bytes the blocks moved.
  void aBlockEndsWhenItsTimeIsUp() {
    const std::string path = Write("long.bin", "");
    QCOMPARE(::truncate(HostPath("long.bin").c_str(), off_t(1) << 34), 0);  // 16 GiB of zeros
    std::unique_ptr<File> file = File::Open(path, File::Mode::ReadShared);
    QVERIFY(file);
    Recorder window;
    Pair pair(&window);
    QVERIFY(pair.Ok());
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_WRITE), 1, Deadline);
    FastReader reader(pair.peer);
    Ends ends;
    int64_t moved = 0;
    for (int blocks = 0;; ++blocks) {
      QVERIFY(blocks < 1000);
      const int writes = window.Count(pair.server, FD_WRITE);
      const uint64_t block =
          platform::StartSendingFile(pair.server, *file, int64_t(1) << 34, ends.Callback());
      QVERIFY(block != 0);
      QTRY_VERIFY_WITH_TIMEOUT(ends.Heard(block), Deadline);
      CopyResult r;
      QVERIFY(platform::CollectCopy(block, r));
      moved += r.moved;
      if (r.timeUp) {
        QVERIFY(r.stopped);
        break;
      }
      QCOMPARE(r.error, platform::WSAEWOULDBLOCK);
      Settle();
      QTRY_VERIFY_WITH_TIMEOUT(window.Count(pair.server, FD_WRITE) > writes, Deadline);
    }
    QVERIFY(moved > 0 && moved < (int64_t(1) << 34));
    QCOMPARE(platform::closesocket(std::exchange(pair.server, 0)), 0);
    reader.Join();
    QCOMPARE(reader.got.load(), moved);
  }

  // More blocks at once than there are workers: those that wait for a worker run in
  // turn, one collected while it still waits never runs, and each ends exactly.
  void moreBlocksThanWorkers() {
    const std::string content = Pattern(2 * 1024 * 1024, 3);
    const std::string path = Write("many.bin", content);
    const int count = platform::CopyThreads() * 3;
    Recorder window;
    std::vector<std::unique_ptr<Pair>> pairs;
    std::vector<std::unique_ptr<File>> files;
    std::vector<uint64_t> blocks;
    Ends ends;
    for (int i = 0; i < count; ++i) {
      pairs.push_back(std::make_unique<Pair>(&window));
      QVERIFY(pairs.back()->Ok());
      files.push_back(File::Open(path, File::Mode::ReadShared));
      QVERIFY(files.back());
    }
    for (int i = 0; i < count; ++i) {
      blocks.push_back(platform::StartSendingFile(pairs[i]->server, *files[i],
                                                  int64_t(content.size()), ends.Callback()));
      QVERIFY(blocks.back() != 0);
    }
    CopyResult last;
    QVERIFY(platform::CollectCopy(blocks.back(), last));  // most likely still waiting
    for (int i = 0; i < count; ++i) {
      QTRY_VERIFY_WITH_TIMEOUT(ends.Heard(blocks[i]), Deadline);
      CopyResult r = last;
      if (i + 1 < count) QVERIFY(platform::CollectCopy(blocks[i], r));
      std::string received;
      QVERIFY(ReadExactly(pairs[i]->peer, size_t(r.moved), received));
      QVERIFY(TakeWaiting(pairs[i]->peer, received));
      QCOMPARE(int64_t(received.size()), r.moved);
      QVERIFY(content.compare(0, received.size(), received) == 0);
      QVERIFY(r.stopped || r.error == platform::WSAEWOULDBLOCK);
    }
  }
};

QTEST_GUILESS_MAIN(TestCopies)
#include "tst_copies.moc"
