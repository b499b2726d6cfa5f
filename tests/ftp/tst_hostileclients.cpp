// Clients that try to stall or confuse the server, each beside an innocent client whose
// NOOP must be answered while the attack runs: a reader too slow for its replies, PORT
// targets that never answer the connect, password guessing, and hundreds of commands
// sent at once from far down a directory tree.
#include <poll.h>
#include <sys/socket.h>

#include <QElapsedTimer>
#include <QtTest>
#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/state.h"
#include "ftp/interpreter.h"
#include "platform/password.h"
#include "platform/sockets.h"
#include "support/datapeers.h"
#include "support/deeptree.h"
#include "support/loopback.h"
#include "support/serverfixture.h"

using testing::FtpClient;
using testing::PumpUntil;
using testing::RawSocket;
using testing::ServerFixture;
using testing::SlotOf;

namespace {

const std::string Noop = "200 No operation completed successfully";
// The replies the server holds for a client that does not read them, at most, before it
// stops taking the client's commands.
constexpr size_t ReplyBacklogBound = 256 * 1024;

// HELP's reply as it goes on the wire.
std::string HelpReply() {
  std::string wire;
  std::string rest = HelpText;
  for (size_t end = rest.find("\r\n"); end != std::string::npos; end = rest.find("\r\n")) {
    wire += "214-" + rest.substr(0, end) + "\r\n";
    rest.erase(0, end + 2);
  }
  return wire + "214 " + rest + "\r\n";
}

// Everything until the peer closes, as long as no piece takes more than a few seconds;
// false when the peer went silent without closing.
bool ReadToClose(RawSocket& socket, std::string& data) {
  for (;;) {
    const size_t had = data.size();
    if (socket.ReadAll(data, 5000)) return true;
    if (data.size() == had) return false;
  }
}

// Bytes that wait to be read on a socket, without taking them.
size_t WaitingBytes(int fd) {
  static char peek[1 << 16];
  const ssize_t n = ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? size_t(n) : 0;
}

// Runs one pass of the event loop at a time until `done` holds; false after a few seconds.
bool StepUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 10000) return false;
    QCoreApplication::processEvents();
  }
  return true;
}

// Where two texts first differ, for a failure message.
std::string FirstDifference(const std::string& got, const std::string& wanted) {
  size_t at = 0;
  while (at < got.size() && at < wanted.size() && got[at] == wanted[at]) ++at;
  return "first difference at byte " + std::to_string(at) + " of " + std::to_string(wanted.size()) +
         " (received " + std::to_string(got.size()) + ")";
}

// An innocent client on a thread of its own, over a connection already logged in: it
// sends NOOP after NOOP and times each answer, while the test's thread runs the server,
// so that any time the server's loop is held shows in an answer's time.
class InnocentOnItsThread {
 public:
  explicit InnocentOnItsThread(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~InnocentOnItsThread() {
    stop_ = true;
    thread_.join();
  }
  // Stops it, running the server until its last NOOP has been answered.
  void Stop() {
    stop_ = true;
    PumpUntil([this] { return done_.load(); }, 10000);
  }
  int Answered() const { return answered_; }
  bool Failed() const { return failed_; }
  long long SlowestMs() const { return slowestMs_; }

 private:
  void Run() {
    while (!stop_ && !failed_) {
      QElapsedTimer took;
      took.start();
      failed_ = !AnsweredNoop();
      slowestMs_ = std::max<long long>(slowestMs_, took.elapsed());
      if (!failed_) ++answered_;
    }
    done_ = true;
  }
  // One NOOP and its whole reply line.
  bool AnsweredNoop() {
    const std::string command = "NOOP\r\n";
    if (::send(fd_, command.data(), command.size(), MSG_NOSIGNAL) != ssize_t(command.size()))
      return false;
    std::string line;
    while (line.find("\r\n") == std::string::npos) {
      pollfd readable{fd_, POLLIN, 0};
      if (::poll(&readable, 1, 10000) != 1) return false;
      char chunk[256];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      line.append(chunk, size_t(n));
    }
    return line == ::Noop + "\r\n";
  }

  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int> answered_{0};
  std::atomic<long long> slowestMs_{0};
  std::thread thread_;
};

}  // namespace

class TestHostileClients : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;
  std::unique_ptr<FtpClient> innocent;

  std::unique_ptr<FtpClient> LoggedIn(int receiveBuffer = 0) {
    auto c = std::make_unique<FtpClient>();
    c->Control() = testing::ConnectFrom("127.0.0.1", server->port, receiveBuffer);
    if (!c->Control().IsOpen() || c->ReadReply().rfind("220", 0) != 0 ||
        !c->Login("anonymous", "x"))
      return nullptr;
    return c;
  }

  // The innocent client's NOOP, answered while the attack goes on; its time is shown.
  void InnocentNoopIsAnswered() {
    QElapsedTimer took;
    took.start();
    QCOMPARE(innocent->Command("NOOP"), Noop);
    qInfo("the innocent NOOP was answered in %lld ms", static_cast<long long>(took.elapsed()));
  }

 private slots:
  void init() {
    server = std::make_unique<ServerFixture>();
    server->AddAccount("alice", "Secret-1", NewAccountFlags);
    QVERIFY(server->Start());
    Server.MaxUsers = MaxSlots;
    innocent = LoggedIn();
    QVERIFY(innocent);
  }
  void cleanup() {
    platform::SetConnectTimeout(0);
    innocent.reset();
    server.reset();
  }

  // Clients name PORT targets that never answer the connect and ask for listings, with
  // a NOOP behind. The connects wait side by side, without holding the server: the
  // innocent client is answered before any of them has given up, and each attacker
  // then gets its 425 at the connect time-out, before its NOOP's reply.
  void connectsThatNeverAnswerHoldNobody() {
    testing::FullListener silent;
    constexpr int ConnectTimeoutMs = 3000;
    platform::SetConnectTimeout(ConnectTimeoutMs);
    std::vector<std::unique_ptr<FtpClient>> attackers;
    for (int i = 0; i < 3; ++i) {
      attackers.push_back(LoggedIn());
      QVERIFY(attackers.back());
      QCOMPARE(attackers.back()->Command(testing::PortCommand(silent.Port())),
               std::string("200 PORT Command Accepted"));
    }
    for (auto& attacker : attackers) attacker->Control().Send("NLST\r\nNOOP\r\n");
    // Every attacker's connect is under way at the same time, its NOOP waiting behind it.
    QVERIFY(PumpUntil([&] {
      for (auto& attacker : attackers) {
        const Connection& c = SlotOf(*attacker);
        if (c.Data.ServerDataSocket() == 0 || c.InputPauses == 0) return false;
      }
      return true;
    }));
    InnocentNoopIsAnswered();
    for (auto& attacker : attackers) {
      char byte;
      QCOMPARE(::recv(attacker->Control().Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), ssize_t(-1));
    }
    for (auto& attacker : attackers) {
      QCOMPARE(attacker->ReadReply(2 * ConnectTimeoutMs),
               std::string("425 Can't open data connection."));
      QCOMPARE(attacker->ReadReply(), Noop);
    }
    QVERIFY(testing::ServerLogText().find("(Winsock Error 10060 : Connection timed out)") !=
            std::string::npos);
  }

  // Many connections guess passwords, each with a flood of wrong PASS lines. Every
  // connection gets its three refusals, each after the delay, and is closed; the
  // passwords are checked off the server's loop, so the innocent client's NOOPs are
  // answered meanwhile, each sooner than the delay of a refusal (one second). There are
  // as many connections as would hold the loop for 2.5 seconds with their first guesses
  // alone if the passwords were checked on it.
  void passwordGuessingHoldsNobody() {
    QElapsedTimer hashing;
    hashing.start();
    QVERIFY(!platform::VerifyPassword("guess", platform::HashPassword("Secret-1")));
    const int oneCheckMs = std::max<int>(1, int(hashing.elapsed() / 2));
    const int Attackers = std::clamp(2500 / oneCheckMs + 1, 10, MaxSlots - 10);
    qInfo("%d guessing connections (a password check takes about %d ms)", Attackers, oneCheckMs);
    std::vector<std::unique_ptr<FtpClient>> attackers;
    for (int i = 0; i < Attackers; ++i) {
      attackers.push_back(std::make_unique<FtpClient>());
      QVERIFY(attackers.back()->Connect(server->port));
      QVERIFY(attackers.back()->ReadReply().rfind("220", 0) == 0);
      QCOMPARE(attackers.back()->Command("USER alice"),
               std::string("331 User name OK - need password."));
    }
    // The innocent's input is read after the attackers' own.
    QCOMPARE(innocent->Command("NOOP"), Noop);
    std::string guesses;
    for (int i = 0; i < 10; ++i) guesses += "PASS guess" + std::to_string(i) + "\r\n";
    for (auto& attacker : attackers) attacker->Control().Send(guesses);
    InnocentOnItsThread other(innocent->Control().Fd());
    QVERIFY(PumpUntil([] { return Server.UserCount == 1; }, 20000));
    other.Stop();
    QVERIFY(!other.Failed());
    QVERIFY(other.Answered() > 0);
    qInfo("%d innocent NOOPs answered, the slowest in %lld ms", other.Answered(),
          other.SlowestMs());
    QVERIFY2(other.SlowestMs() < 1000, qPrintable(QString::number(other.SlowestMs()) + " ms"));

    const std::string wrong = "530 Incorrect password - Not logged in.\r\n";
    const std::string closing =
        wrong + wrong + wrong + "421 Too many failed logins - closing connection\r\n";
    for (auto& attacker : attackers) {
      std::string received;
      QVERIFY(attacker->Control().ReadAll(received));
      QCOMPARE(received, closing);
    }
  }

  // A client five hundred directories down sends hundreds of SIZE lines at once, and the
  // innocent client a NOOP once the server has taken them. They run a few at a time,
  // each turn after what other connections brought meanwhile: the NOOP is answered
  // before the last of them; and every one of them is answered, in order. A client that
  // closes its sending side behind its lines still gets all their replies.
  void pipelinedLinesTakeTurns_data() {
    QTest::addColumn<bool>("halfClose");
    QTest::newRow("stays") << false;
    QTest::newRow("closes its sending side behind them") << true;
  }
  void pipelinedLinesTakeTurns() {
    QFETCH(bool, halfClose);
    constexpr int Depth = 500, Lines = 200;
    std::vector<std::string> names{"deep"};
    names.resize(Depth + 1, "d");
    const testing::DeepDirectory deep(server->driveC, names);
    QVERIFY(deep.IsOpen());
    std::string lines, wanted;
    for (int i = 1; i <= Lines; ++i) {
      QVERIFY(deep.Write("f" + std::to_string(i), std::string(size_t(i), 'x')));
      lines += "SIZE f" + std::to_string(i) + "\r\n";
      wanted += "200 " + std::to_string(i) + "\r\n";
    }
    auto client = LoggedIn();
    QVERIFY(client);
    std::string where = "CWD /deep";
    for (int i = 0; i < Depth; ++i) where += "/d";
    QCOMPARE(client->Command(where), std::string("250 CWD Successful"));

    const Connection& slot = SlotOf(*client);
    const int64_t before = slot.BytesIn;
    QVERIFY(client->Control().Send(lines));
    if (halfClose) QCOMPARE(::shutdown(client->Control().Fd(), SHUT_WR), 0);
    QVERIFY(StepUntil([&] { return slot.BytesIn > before; }));
    QVERIFY(innocent->Control().Send("NOOP\r\n"));
    const int fd = client->Control().Fd();
    QVERIFY(StepUntil([&] { return WaitingBytes(innocent->Control().Fd()) > 0; }));
    QVERIFY2(WaitingBytes(fd) < wanted.size(),
             "the innocent NOOP was answered only after every line of the other client");
    QCOMPARE(innocent->ReadReply(), Noop);

    std::string received;
    if (halfClose) {
      QVERIFY(ReadToClose(client->Control(), received));
      QVERIFY(PumpUntil([] { return Server.UserCount == 1; }));
    } else {
      QVERIFY(client->Control().ReadAtLeast(received, wanted.size()));
    }
    QVERIFY2(received == wanted, FirstDifference(received, wanted).c_str());
    if (!halfClose) QCOMPARE(client->Command("NOOP"), Noop);
    InnocentNoopIsAnswered();
  }

  // A client sends many HELP commands and does not read. Its replies wait in the
  // server, which stops taking its commands while too many wait (so that what it holds
  // for the client stays bounded however much the client sends), and every reply then
  // reaches it in order, up to the goodbye of its QUIT; meanwhile the innocent client is
  // served. A client that resets instead loses the rest of its replies, and nothing else.
  void aSlowReaderGetsEveryReplyInOrder_data() {
    QTest::addColumn<int>("helps");
    QTest::addColumn<bool>("reset");    // the reader resets its connection instead of reading
    QTest::addColumn<bool>("bounded");  // its replies fill the backlog to its bound
    QTest::newRow("20000 replies") << 20000 << false << true;
    QTest::newRow("QUIT while replies wait") << 400 << false << false;
    QTest::newRow("reset while replies wait") << 20000 << true << true;
  }
  void aSlowReaderGetsEveryReplyInOrder() {
    QFETCH(int, helps);
    QFETCH(bool, reset);
    QFETCH(bool, bounded);
    auto reader = LoggedIn(4096);
    QVERIFY(reader);
    Connection& slot = SlotOf(*reader);
    // Small buffers on both ends: the system holds only a few KiB of the replies.
    const int sendBuffer = 8192;
    QCOMPARE(
        ::setsockopt(slot.ControlSocket, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    const int64_t loginBytes = slot.BytesIn;
    std::string commands;
    for (int i = 0; i < helps; ++i) commands += "HELP\r\n";
    commands += "QUIT\r\n";
    reader->Control().Send(commands);
    // The server has answered a whole receive of HELPs: far more than the system holds.
    QVERIFY(PumpUntil([&] {
      return slot.BytesIn >= loginBytes + std::min<int64_t>(MaxCommandLine, commands.size());
    }));
    if (bounded) {
      // Its command input stops once the backlog passes its bound, in the middle of a
      // reply at the latest; the rest of its commands are left to the system.
      QVERIFY(PumpUntil([&] { return slot.BacklogPaused && slot.InputPauses > 0; }));
      QVERIFY2(slot.ReplyBacklog.size() <= ReplyBacklogBound + HelpReply().size(),
               qPrintable(QString::number(slot.ReplyBacklog.size())));
      QVERIFY(slot.BytesIn < loginBytes + int64_t(commands.size()));
    }
    InnocentNoopIsAnswered();

    if (reset) {
      const linger abort{1, 0};
      QCOMPARE(::setsockopt(reader->Control().Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort),
               0);
      reader->Control().Close();
      QVERIFY(PumpUntil([] { return Server.UserCount == 1; }));
      InnocentNoopIsAnswered();
      return;
    }
    std::string wanted;
    for (int i = 0; i < helps; ++i) wanted += HelpReply();
    wanted += "221 Goodbye - thank you for using the Kelvadon FTP server\r\n";
    std::string received;
    QVERIFY(ReadToClose(reader->Control(), received));
    QVERIFY2(received == wanted, FirstDifference(received, wanted).c_str());
    InnocentNoopIsAnswered();
  }
};

QTEST_MAIN(TestHostileClients)
#include "tst_hostileclients.moc"
