// The socket service on real loopback sockets: the event contract of WSAAsyncSelect
// (each event once, re-enabled by its own call), late messages after a descriptor number
// is reused, the error codes of the common failures, and the conversions.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sockets.h"

using platform::FD_ACCEPT;
using platform::FD_CLOSE;
using platform::FD_CONNECT;
using platform::FD_READ;
using platform::FD_WRITE;
using platform::INVALID_SOCKET;
using platform::SockAddrIn;
using platform::SOCKET;
using platform::SocketMessage;

namespace {

// Handed to WSAAsyncSelect by the tests and expected back unchanged from Message() of the events
// that follow.
constexpr unsigned ControlMessage = 2962;
constexpr unsigned DataMessage = 2963;
// An upper bound in milliseconds for the QTRY macros, poll and Turn. A passing wait ends as soon
// as its condition holds, so the full five seconds are spent only on a failure.
constexpr int Deadline = 5000;

// Records every socket message it receives, with whether it was live on arrival, and
// hands it to `handle` (which acts as the server's handlers would).
class Recorder : public QObject {
 public:
  // The message is a clone, because the delivered event does not outlast its delivery.
  // `liveOnArrival` is fixed at that moment, while IsLive() on the clone is asked afresh and can
  // turn false later.
  struct Seen {
    std::unique_ptr<SocketMessage> message;
    bool liveOnArrival;
  };
  // In order of arrival, so front() is the first event and back() the newest. The messages sit
  // behind unique_ptr, so a pointer from Last() stays valid while later arrivals make the vector
  // grow.
  std::vector<Seen> seen;
  // May be empty. It runs inside the delivery, after the message has been recorded.
  std::function<void(const SocketMessage&)> handle;

  // The event is compared for equality, so pass one FD_ value and not a mask. Counting goes by
  // descriptor number alone: when a number is reused, the events of the old and the new socket add
  // up.
  int Count(SOCKET s, long event) const {
    int n = 0;
    for (const Seen& item : seen)
      if (item.message->Socket() == s && item.message->Event() == event) ++n;
    return n;
  }
  // Counts whatever event arrived for the socket, which lets a test show that nothing came besides
  // the events it expected.
  int CountFor(SOCKET s) const {
    int n = 0;
    for (const Seen& item : seen)
      if (item.message->Socket() == s) ++n;
    return n;
  }
  // Searches from the newest backwards and gives null when there is no match. The tests
  // dereference the result, so they first wait until Count() shows the event. The pointer belongs
  // to `seen` and dies with the recorder.
  const SocketMessage* Last(SOCKET s, long event) const {
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->message->Socket() == s && it->message->Event() == event) return it->message.get();
    return nullptr;
  }

 protected:
  // The type check makes the static_cast below valid; other events go on to QObject, which needs
  // them for its own work.
  bool event(QEvent* e) override {
    if (e->type() != SocketMessage::Type()) return QObject::event(e);
    auto* message = static_cast<SocketMessage*>(e);
    // Recorded before `handle` runs, so that liveness is read before the handler can close or
    // accept anything.
    seen.push_back({std::unique_ptr<SocketMessage>(message->clone()), message->IsLive()});
    if (handle) handle(*message);
    return true;
  }
};

// Runs the loop until every notifier that is enabled has fired and its message has been
// delivered: afterwards a missing event is one that was not posted.
void Settle() {
  // A single pass is not enough: a delivered message can enable a notifier or post something that
  // only the next pass picks up. No pass waits for new events, so this cannot wait for data still
  // under way; the tests use the QTRY macros for that.
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
  }
}

// One turn of the loop: a wait for events, and what they bring. A timer bounds the wait.
void Turn() {
  // Without the timer, WaitForMoreEvents would block for good when the expected event never comes.
  // The timer stops when it leaves the scope.
  QTimer bound;
  bound.start(Deadline);
  QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Port and address are stored in network order. Port 0 lets the system pick a free port at bind,
// which PortOf then reads back.
SockAddrIn Loopback(uint16_t port) {
  SockAddrIn addr{};
  addr.sin_family = platform::PF_INET_FAMILY;
  addr.sin_port = platform::htons(port);
  addr.sin_addr.s_addr = platform::inet_addr("127.0.0.1");
  return addr;
}

// Gives the port in host order, or 0 when the socket has no readable address. Loopback() takes the
// result directly and converts it again.
uint16_t PortOf(SOCKET s) {
  SockAddrIn addr{};
  int length = sizeof addr;
  if (platform::getsockname(s, &addr, &length) != 0) return 0;
  return platform::ntohs(addr.sin_port);
}

// A listening socket on a free loopback port.
SOCKET Listen(int backlog = 5) {
  // Handles count as valid only above zero, so 0 is treated as a failure here as well as
  // INVALID_SOCKET.
  SOCKET s = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
  SockAddrIn addr = Loopback(0);
  if (s <= 0 || platform::bind(s, &addr, sizeof addr) != 0 || platform::listen(s, backlog) != 0)
    return INVALID_SOCKET;
  return s;
}

// A blocking client connected to the port.
SOCKET Connect(uint16_t port) {
  // The kernel completes the handshake as long as the listener's queue has room, before anyone
  // calls accept. That is why one thread can connect here first and accept afterwards.
  SOCKET s = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
  SockAddrIn addr = Loopback(port);
  if (s <= 0 || platform::connect(s, &addr, sizeof addr) != 0) return INVALID_SOCKET;
  return s;
}

// Returns what send returned: the number of bytes taken, which can be less than the text, or
// SOCKET_ERROR. The length comes from the string, so zero bytes inside it are sent too.
int Send(SOCKET s, const std::string& text, int flags = 0) {
  return platform::send(s, text.data(), static_cast<int>(text.size()), flags);
}

// Everything a non-blocking socket has waiting (until it would block or ends).
std::string Drain(SOCKET s, std::string& collected) {
  // Appends to the caller's string, so repeated calls from a QTRY macro gather a text that arrives
  // in pieces. The result is everything collected so far, not just the part read by this call. On
  // a blocking socket the loop would hang once the data runs out.
  char buffer[256];
  int n;
  while ((n = platform::recv(s, buffer, sizeof buffer, 0)) > 0) collected.append(buffer, n);
  return collected;
}

// Asks the kernel for the descriptor's flag, so it shows the real state and not what the service
// believes.
bool IsNonBlocking(SOCKET s) { return (::fcntl(s, F_GETFL) & O_NONBLOCK) != 0; }

// Bytes that wait unread in a socket's receive queue.
int Waiting(SOCKET s) {
  // FIONREAD leaves the bytes in the queue. The -1 for a failed call can never equal an expected
  // byte count.
  int count = 0;
  return ::ioctl(s, FIONREAD, &count) == 0 ? count : -1;
}

// A connected pair on loopback: `client` connected out, `server` accepted, both blocking.
struct Pair {
  // A test that closes one of these itself must set it back to INVALID_SOCKET. Otherwise the
  // destructor would close the number a second time, perhaps after another socket has taken it.
  SOCKET listener = INVALID_SOCKET;
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  Pair() {
    // The order matters: the client needs the listener's port, and accept blocks until a
    // connection waits. After a successful Connect one already does, so accept returns at once.
    listener = Listen();
    client = Connect(PortOf(listener));
    server = platform::accept(listener, nullptr, nullptr);
  }
  ~Pair() {
    // Members that are still, or again, INVALID_SOCKET are passed over.
    for (SOCKET s : {server, client, listener})
      if (s > 0) platform::closesocket(s);
  }
  bool Ok() const { return listener > 0 && client > 0 && server > 0; }
};

// Selects the branch of failuresGiveWindowsCodes that provokes the error.
enum class Failure { PortInUse, Refused, ConnectTimeout, NotASocket, ClosedHandle, WrongFamily };

}  // namespace

// QTest stores column values in a QVariant, which needs the type declared. The macro must stand at
// global scope, hence outside the unnamed namespace.
Q_DECLARE_METATYPE(Failure)

class TestSockets : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this before the other slots. The one start-up made here stays in force for all of
  // them.
  void initTestCase() {
    platform::WSAData data{};
    QCOMPARE(platform::WSAStartup(0x0101, &data), 0);
  }
  // Succeeds only if the tests left the start-up count above zero, so a test that changes the
  // count must restore it.
  void cleanupTestCase() { QCOMPARE(platform::WSACleanup(), 0); }

  // The count goes 1 to 2 with the nested start, stays 2 at the refused one, falls to 1 and then 0
  // with the clean-ups, and returns to 1 at the end.
  void startupIsCounted() {
    platform::WSAData data{};
    QCOMPARE(platform::WSAStartup(0x0101, &data), 0);  // nested: two start-ups now
    QCOMPARE(data.wVersion, 0x0101);
    QCOMPARE(data.wHighVersion, 0x0101);
    QVERIFY(std::strlen(data.szDescription) > 0);
    QCOMPARE(std::string(data.szSystemStatus), std::string("Running"));
    // A refused start must not be counted. If it were, the two clean-ups below would leave one
    // start-up over and the socket call after them would succeed.
    QCOMPARE(platform::WSAStartup(0x0001, &data), platform::WSAVERNOTSUPPORTED);

    QCOMPARE(platform::WSACleanup(), 0);
    SOCKET s = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
    QVERIFY(s > 0);  // still started once
    QCOMPARE(platform::closesocket(s), 0);

    // This gives up the fixture's own start-up, so from here until the last line every service
    // call is expected to fail.
    QCOMPARE(platform::WSACleanup(), 0);
    QCOMPARE(platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0),
             INVALID_SOCKET);
    QCOMPARE(platform::WSAGetLastError(), platform::WSANOTINITIALISED);
    // A clean-up without a matching start is an error and must not push the count below zero; the
    // single start at the end has to be enough again.
    QCOMPARE(platform::WSACleanup(), platform::SOCKET_ERROR);
    QCOMPARE(platform::WSAGetLastError(), platform::WSANOTINITIALISED);

    QCOMPARE(platform::WSAStartup(0x0101, &data), 0);  // back to the fixture's one
  }

  // Each row is one run of the test function. A descriptor that is no socket and a socket handle
  // already closed are expected to give the same code.
  void failuresGiveWindowsCodes_data() {
    QTest::addColumn<Failure>("failure");
    QTest::addColumn<int>("code");
    QTest::newRow("port already in use") << Failure::PortInUse << platform::WSAEADDRINUSE;
    QTest::newRow("connect refused") << Failure::Refused << platform::WSAECONNREFUSED;
    QTest::newRow("connect timed out") << Failure::ConnectTimeout << platform::WSAETIMEDOUT;
    QTest::newRow("handle not a socket") << Failure::NotASocket << platform::WSAENOTSOCK;
    QTest::newRow("handle already closed") << Failure::ClosedHandle << platform::WSAENOTSOCK;
    QTest::newRow("family not IPv4") << Failure::WrongFamily << platform::WSAEAFNOSUPPORT;
  }
  void failuresGiveWindowsCodes() {
    QFETCH(Failure, failure);
    QFETCH(int, code);
    // Collects the sockets so that they can be closed in one place after the error has been read.
    // `keep` passes its argument through, failures included, so it can wrap a call in the middle
    // of an expression.
    std::vector<SOCKET> open;
    auto keep = [&open](SOCKET s) {
      if (s > 0) open.push_back(s);
      return s;
    };
    auto fresh = [&keep] {
      return keep(platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0));
    };
    int rc = 0;
    switch (failure) {
      case Failure::PortInUse: {
        // The listener stays open while the second bind is tried; its port is what makes that bind
        // fail.
        SOCKET first = keep(Listen());
        QVERIFY(first > 0);
        SockAddrIn same = Loopback(PortOf(first));
        rc = platform::bind(fresh(), &same, sizeof same);
        break;
      }
      case Failure::Refused: {
        // A bound socket that does not listen holds the port and answers with a reset.
        SOCKET holder = fresh();
        SockAddrIn any = Loopback(0);
        QCOMPARE(platform::bind(holder, &any, sizeof any), 0);
        SockAddrIn target = Loopback(PortOf(holder));
        rc = platform::connect(fresh(), &target, sizeof target);
        break;
      }
      case Failure::ConnectTimeout: {
        // With its backlog full the listener drops further connection requests unanswered.
        SOCKET full = keep(Listen(0));
        QVERIFY(full > 0);
        // On Linux a backlog of 0 still admits one waiting connection. This client takes that
        // place, and since nobody accepts it, the queue stays full for the next attempt.
        QVERIFY(keep(Connect(PortOf(full))) > 0);
        // Shortens the wait for this one connect. The setting is shared by all connects, so it
        // goes back to 0 directly after the call, before a failing check can leave the function.
        platform::SetConnectTimeout(300);
        SOCKET late = fresh();
        SockAddrIn target = Loopback(PortOf(full));
        rc = platform::connect(late, &target, sizeof target);
        platform::SetConnectTimeout(0);
        // A connect with a time limit must not change the mode the caller sees: the socket was
        // blocking before and has to be blocking after the failure too.
        QVERIFY2(!IsNonBlocking(late), "the connect left the socket non-blocking");
        break;
      }
      case Failure::NotASocket: {
        // An open descriptor that is valid for the kernel but is not a socket.
        int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(file > 0);
        rc = platform::closesocket(file);
        // F_GETFD works only on an open descriptor, so success proves that the refused closesocket
        // left the file alone. The test then closes it itself.
        QVERIFY2(::fcntl(file, F_GETFD) >= 0, "closesocket closed a descriptor it does not own");
        ::close(file);
        break;
      }
      case Failure::ClosedHandle: {
        SOCKET s = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
        QCOMPARE(platform::closesocket(s), 0);
        // Nothing is opened between the two closes, so the number cannot have been given to
        // another socket in the meantime.
        rc = platform::closesocket(s);
        break;
      }
      case Failure::WrongFamily: {
        SockAddrIn addr = Loopback(0);
        // The address keeps its right length, which leaves the family as the only reason for the
        // refusal.
        addr.sin_family = 23;
        rc = platform::bind(fresh(), &addr, sizeof addr);
        break;
      }
    }
    // Read before the clean-up below, because those calls go through the same service and could
    // replace the last error.
    int last = platform::WSAGetLastError();
    for (SOCKET s : open) platform::closesocket(s);
    QCOMPARE(rc, platform::SOCKET_ERROR);
    QCOMPARE(last, code);
  }

  void acceptEventRearmedByAccept() {
    Recorder window;
    SOCKET listener = Listen();
    QVERIFY(listener > 0);
    // The request comes before the clients connect, but the loop does not run until both are in
    // the queue. The first event therefore stands for two waiting connections.
    QCOMPARE(platform::WSAAsyncSelect(listener, &window, ControlMessage, 59), 0);
    SOCKET first = Connect(PortOf(listener));
    SOCKET second = Connect(PortOf(listener));
    QVERIFY(first > 0 && second > 0);

    QTRY_COMPARE_WITH_TIMEOUT(window.Count(listener, FD_ACCEPT), 1, Deadline);
    Settle();
    // Counts events of all kinds, so a stray read or write event on the listener would show here.
    QCOMPARE(window.CountFor(listener), 1);  // two wait, one event; no read or write events
    const SocketMessage* event = window.Last(listener, FD_ACCEPT);
    QCOMPARE(event->Message(), ControlMessage);
    QCOMPARE(event->Error(), 0);

    SockAddrIn peer{};
    int length = sizeof peer;
    // Accepting re-enables the event. The second client still waits, so a second event must follow
    // without any new connection.
    SOCKET a = platform::accept(listener, &peer, &length);
    QVERIFY(a > 0);
    // The length goes in as the room available and comes back as the size of the address written.
    QCOMPARE(length, int(sizeof peer));
    QCOMPARE(platform::inet_ntoa(peer.sin_addr), std::string("127.0.0.1"));
    // Connections are accepted in the order they came, so the peer of `a` is the first client. Its
    // port arrives in network order.
    QCOMPARE(platform::ntohs(peer.sin_port), PortOf(first));
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(listener, FD_ACCEPT), 2, Deadline);

    SOCKET b = platform::accept(listener, nullptr, nullptr);
    QVERIFY(b > 0);
    Settle();
    QCOMPARE(window.Count(listener, FD_ACCEPT), 2);  // nothing waits any more
    // The event request made the listener non-blocking, so an accept on the empty queue fails at
    // once. On a blocking listener this line would hang.
    QCOMPARE(platform::accept(listener, nullptr, nullptr), INVALID_SOCKET);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);

    for (SOCKET s : {a, b, first, second, listener}) QCOMPARE(platform::closesocket(s), 0);
  }

  // The request is made on the listener, and the counts are those expected on the socket it
  // accepts: one event for each of read and write that the mask contains.
  void acceptedSocketInheritsRequest_data() {
    QTest::addColumn<long>("mask");
    QTest::addColumn<int>("reads");
    QTest::addColumn<int>("writes");
    QTest::newRow("read, write, accept, close") << 43L << 1 << 1;
    QTest::newRow("accept and read") << (FD_ACCEPT | FD_READ) << 1 << 0;
    QTest::newRow("accept and write") << (FD_ACCEPT | FD_WRITE) << 0 << 1;
  }
  void acceptedSocketInheritsRequest() {
    QFETCH(long, mask);
    QFETCH(int, reads);
    QFETCH(int, writes);
    Recorder window;
    SOCKET listener = Listen();
    // The accepted socket never gets a request of its own in this test; whatever it reports comes
    // from this one.
    QCOMPARE(platform::WSAAsyncSelect(listener, &window, DataMessage, mask), 0);
    SOCKET client = Connect(PortOf(listener));
    QVERIFY(client > 0);
    // Sent before the accept, so data is already waiting when the accepted socket starts to
    // report. This is what the expected read event stands for.
    QCOMPARE(Send(client, "hi"), 2);
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(listener, FD_ACCEPT), 1, Deadline);

    SOCKET accepted = platform::accept(listener, nullptr, nullptr);
    QVERIFY(accepted > 0);
    QVERIFY(IsNonBlocking(accepted));
    // The first row waits for 1 + 1 = 2 events, the others for one. Settle then gives a surplus
    // event the chance to show before the exact counts.
    QTRY_COMPARE_WITH_TIMEOUT(window.CountFor(accepted), reads + writes, Deadline);
    Settle();
    QCOMPARE(window.Count(accepted, FD_READ), reads);
    QCOMPARE(window.Count(accepted, FD_WRITE), writes);
    QCOMPARE(window.CountFor(accepted), reads + writes);
    // The message number is inherited along with the mask and the window.
    for (const auto& item : window.seen) QCOMPARE(item.message->Message(), DataMessage);

    for (SOCKET s : {accepted, client, listener}) QCOMPARE(platform::closesocket(s), 0);
  }

  // A connection accepted by the handler of its accept event already takes writes: its
  // first write event comes in the same turn of the loop, not after another wait, and a
  // connection that asks for no write event has none.
  void firstWriteComesWithTheAccept_data() {
    QTest::addColumn<long>("mask");
    QTest::addColumn<int>("writes");
    QTest::newRow("accept, read, write, close") << 43L << 1;
    QTest::newRow("accept and read") << (FD_ACCEPT | FD_READ) << 0;
  }
  void firstWriteComesWithTheAccept() {
    QFETCH(long, mask);
    QFETCH(int, writes);
    Recorder window;
    SOCKET listener = Listen();
    SOCKET accepted = INVALID_SOCKET;
    // Accepts during the delivery of the accept event, as a server's handler would. The new handle
    // goes into `accepted`, which also ends the loop below.
    window.handle = [&](const SocketMessage& message) {
      if (message.Socket() == listener && message.Event() == FD_ACCEPT)
        accepted = platform::accept(listener, nullptr, nullptr);
    };
    QCOMPARE(platform::WSAAsyncSelect(listener, &window, DataMessage, mask), 0);
    SOCKET client = Connect(PortOf(listener));
    QVERIFY(client > 0);
    // A turn may bring something other than the connection, so several are allowed, up to 100. The
    // loop stops right after the turn in which the handler accepted.
    for (int turns = 0; accepted == INVALID_SOCKET && turns < 100; ++turns) Turn();
    QVERIFY(accepted > 0);
    // Checked with no Settle or QTRY in between: either would run the loop further and hide a
    // write event that came a turn late.
    QCOMPARE(window.Count(accepted, FD_WRITE), writes);
    Settle();
    QCOMPARE(window.Count(accepted, FD_WRITE), writes);  // once
    for (SOCKET s : {accepted, client, listener}) QCOMPARE(platform::closesocket(s), 0);
  }

  void readEventRearmedByRecv() {
    // Declared before the pair, so it is destroyed after it: the sockets are closed while their
    // window still exists. The other tests with a Pair keep the same order.
    Recorder window;
    Pair pair;
    QVERIFY(pair.Ok());
    QCOMPARE(platform::WSAAsyncSelect(pair.server, &window, ControlMessage, FD_READ | FD_CLOSE), 0);
    Settle();
    // The Pair connects and sends nothing, so neither a read nor a close event has a cause.
    QCOMPARE(window.CountFor(pair.server), 0);  // nothing waits yet

    QCOMPARE(Send(pair.client, "abcdef"), 6);
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_READ), 1, Deadline);
    Settle();
    QCOMPARE(window.Count(pair.server, FD_READ), 1);  // data still waits, but no recv yet

    char buffer[16];
    // Takes 2 of the 6 bytes. The receive re-arms the event, and the 4 bytes left over cause it
    // again although nothing new was sent.
    QCOMPARE(platform::recv(pair.server, buffer, 2, 0), 2);  // leaves data: a new event
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_READ), 2, Deadline);
    // The buffer is larger than the rest, so this empties the queue. The event is armed again but
    // has no cause until more data comes.
    QCOMPARE(platform::recv(pair.server, buffer, sizeof buffer, 0), 4);
    QCOMPARE(std::string(buffer, 4), std::string("cdef"));
    Settle();
    QCOMPARE(window.Count(pair.server, FD_READ), 2);  // all taken: no event

    QCOMPARE(Send(pair.client, "more"), 4);  // new data after a drained socket
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_READ), 3, Deadline);
    QCOMPARE(window.Count(pair.server, FD_CLOSE), 0);
  }

  // An event reaches the window in the turn of the loop whose wait saw it, not a turn
  // later through the event queue.
  void anEventArrivesInTheTurnThatSawIt() {
    Recorder window;
    Pair pair;
    QVERIFY(pair.Ok());
    QCOMPARE(platform::WSAAsyncSelect(pair.server, &window, ControlMessage, FD_READ), 0);
    // Clears away anything the request itself set off, so that the single turn below can only
    // bring the arrival of the bytes.
    Settle();
    QCOMPARE(Send(pair.client, "NOOP\r\n"), 6);
    // Asks the kernel directly and so leaves the event loop untouched. Without this wait the turn
    // could start before the bytes had arrived, and the test would depend on timing.
    pollfd arrived{pair.server, POLLIN, 0};
    QCOMPARE(::poll(&arrived, 1, Deadline), 1);  // the bytes wait, unseen by the loop
    QCOMPARE(window.CountFor(pair.server), 0);
    // Exactly one turn. A notifier that only posted the message for later would leave the count at
    // 0.
    Turn();
    QCOMPARE(window.Count(pair.server, FD_READ), 1);
  }

  // An empty tail means the client closes without having sent anything. The error column is what
  // the close event must carry.
  void closeFollowsWaitingData_data() {
    QTest::addColumn<std::string>("tail");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<int>("error");
    QTest::newRow("close after data") << std::string("QUIT\r\n") << false << 0;
    QTest::newRow("close with nothing waiting") << std::string() << false << 0;
    QTest::newRow("reset") << std::string() << true << platform::WSAECONNRESET;
  }
  void closeFollowsWaitingData() {
    QFETCH(std::string, tail);
    QFETCH(bool, reset);
    QFETCH(int, error);
    Recorder window;
    Pair pair;
    QVERIFY(pair.Ok());
    QCOMPARE(platform::WSAAsyncSelect(pair.server, &window, ControlMessage, 59), 0);
    // Gets the first write event out of the way before the peer closes, so that what follows comes
    // from the data and the close.
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_WRITE), 1, Deadline);
    if (!tail.empty()) QCOMPARE(Send(pair.client, tail), int(tail.size()));
    if (reset) {
      linger abort{1, 0};  // close with a reset in place of the orderly close
      QCOMPARE(::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    QCOMPARE(platform::closesocket(pair.client), 0);
    // The handle is closed already; this keeps the pair's destructor from closing it again.
    pair.client = INVALID_SOCKET;

    if (!tail.empty()) {
      QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_READ), 1, Deadline);
      Settle();
      // The peer has closed, but the close event is held back while unread data waits. A server
      // that stops at the close event would otherwise lose the last command.
      QCOMPARE(window.Count(pair.server, FD_CLOSE), 0);  // the data has not been taken yet
      // Larger than the tail, 22 bytes for the 6 of the first row, so a result equal to the tail
      // shows that nothing else was waiting. The receive is also what lets the close event follow.
      std::vector<char> buffer(tail.size() + 16);
      QCOMPARE(platform::recv(pair.server, buffer.data(), int(buffer.size()), 0), int(tail.size()));
    }
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_CLOSE), 1, Deadline);
    // Tells an orderly end, 0, from a reset, which carries its code in the event.
    QCOMPARE(window.Last(pair.server, FD_CLOSE)->Error(), error);
    char byte;
    // The result does not matter, only that the call brings no second close event and no read
    // event.
    platform::recv(pair.server, &byte, 1, 0);  // a receive after the close re-arms nothing
    Settle();
    QCOMPARE(window.Count(pair.server, FD_CLOSE), 1);
    QCOMPARE(window.Count(pair.server, FD_READ), tail.empty() ? 0 : 1);
  }

  // A request without the read leaves waiting data to the system; the peer's close or
  // reset is posted all the same, at once. A new request with the read offers the data.
  void pausedReadingStillSeesTheClose_data() {
    QTest::addColumn<int>("end");  // 0 the read is requested again, 1 close, 2 reset
    QTest::addColumn<int>("error");
    QTest::newRow("resumed") << 0 << 0;
    QTest::newRow("close") << 1 << 0;
    QTest::newRow("reset") << 2 << platform::WSAECONNRESET;
  }
  void pausedReadingStillSeesTheClose() {
    QFETCH(int, end);
    QFETCH(int, error);
    Recorder window;
    Pair pair;
    QVERIFY(pair.Ok());
    // The same request as in the other tests, less the read. No event announces the data in this
    // state.
    QCOMPARE(platform::WSAAsyncSelect(pair.server, &window, ControlMessage, 59 & ~FD_READ), 0);
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_WRITE), 1, Deadline);
    QCOMPARE(Send(pair.client, "waiting"), 7);
    if (end == 0) {
      // Polls the queue because no read event will tell of the arrival. All 7 bytes must be there
      // before the new request, so that its read event comes from data that was waiting
      // beforehand.
      QTRY_VERIFY_WITH_TIMEOUT(Waiting(pair.server) == 7, Deadline);
      // Replaces the earlier request on the same socket.
      QCOMPARE(platform::WSAAsyncSelect(pair.server, &window, ControlMessage, 59), 0);
      QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_READ), 1, Deadline);
      char buffer[16];
      QCOMPARE(platform::recv(pair.server, buffer, sizeof buffer, 0), 7);
      QCOMPARE(window.Count(pair.server, FD_CLOSE), 0);
      return;
    }
    if (end == 2) {
      linger abort{1, 0};
      QCOMPARE(::setsockopt(pair.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    // Unlike in closeFollowsWaitingData, the 7 bytes are still unread here. Without the read in
    // the request there is no read event to go first, so the close must not wait for them.
    QCOMPARE(platform::closesocket(pair.client), 0);
    pair.client = INVALID_SOCKET;
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.server, FD_CLOSE), 1, Deadline);
    QCOMPARE(window.Last(pair.server, FD_CLOSE)->Error(), error);
    QCOMPARE(window.Count(pair.server, FD_READ), 0);
    if (end == 1) {  // the data is still there for a receive
      char buffer[16];
      QCOMPARE(platform::recv(pair.server, buffer, sizeof buffer, 0), 7);
    }
  }

  void writeEventAgainOnlyAfterWouldBlock() {
    Recorder window;
    Pair pair;
    QVERIFY(pair.Ok());
    // The active data socket's order: a blocking connect, then the request.
    QCOMPARE(platform::WSAAsyncSelect(pair.client, &window, DataMessage, 35), 0);
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.client, FD_WRITE), 1, Deadline);
    // One byte is certain to fit in the empty connection, so this send never meets a full buffer.
    QCOMPARE(Send(pair.client, "x"), 1);
    Settle();
    QCOMPARE(window.Count(pair.client, FD_WRITE), 1);  // a send that went out re-arms nothing

    // Fill the connection while the peer reads nothing, until a send would block.
    std::string block(65536, 'z');
    // Starts at 1 for the "x" already sent, since the peer will receive that byte as well.
    long long total = 1;
    int sent = 0;
    // A send may take only part of the block, so the actual count is added. The bound on the
    // rounds keeps the loop finite if a send never blocks; `sent` would then be positive and the
    // next check would fail.
    for (int i = 0; i < 100000 && (sent = Send(pair.client, block)) > 0; ++i) total += sent;
    QCOMPARE(sent, platform::SOCKET_ERROR);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
    Settle();
    // The failed send has armed the write event, but there is no room yet, so none may come.
    QCOMPARE(window.Count(pair.client, FD_WRITE), 1);  // still full

    std::vector<char> buffer(1 << 16);
    // The server end is blocking, so each receive waits for bytes still under way. Stopping at
    // exactly `total` is needed: one receive more would wait for data that never comes.
    for (long long got = 0; got < total;) {
      int n = platform::recv(pair.server, buffer.data(), int(buffer.size()), 0);
      QVERIFY(n > 0);
      got += n;
    }
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(pair.client, FD_WRITE), 2, Deadline);
    Settle();
    QCOMPARE(window.Count(pair.client, FD_WRITE), 2);
    // Equals the number of write events, so no other kind of event came on this socket.
    QCOMPARE(window.CountFor(pair.client), 2);
  }

  // The three ends of a connect: taken by a listener, refused by a port that does not listen, and
  // left without an answer.
  void nonBlockingConnectReportsItsEnd_data() {
    QTest::addColumn<bool>("listening");
    QTest::addColumn<bool>("full");  // the listener's queue is full: SYNs go unanswered
    QTest::addColumn<int>("error");
    QTest::newRow("accepted") << true << false << 0;
    QTest::newRow("refused") << false << false << platform::WSAECONNREFUSED;
    QTest::newRow("timed out") << true << true << platform::WSAETIMEDOUT;
  }
  void nonBlockingConnectReportsItsEnd() {
    QFETCH(bool, listening);
    QFETCH(bool, full);
    QFETCH(int, error);
    Recorder window;
    // Either a listener, with a backlog of 0 when its queue is to be full, or a plain socket. The
    // plain one is bound below but never listens, so its port is held and refuses connections.
    SOCKET target = listening
                        ? Listen(full ? 0 : 5)
                        : platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
    SockAddrIn any = Loopback(0);
    if (!listening) QCOMPARE(platform::bind(target, &any, sizeof any), 0);
    // Takes the only place in the queue, so the connection request of `s` gets no answer.
    SOCKET queued = full ? Connect(PortOf(target)) : INVALID_SOCKET;
    platform::SetConnectTimeout(full ? 300 : 0);
    SOCKET s = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
    // The request comes before the connect and makes the socket non-blocking. The connect
    // therefore returns at once with WSAEWOULDBLOCK and its outcome arrives as an event.
    QCOMPARE(platform::WSAAsyncSelect(s, &window, DataMessage, FD_CONNECT | FD_WRITE), 0);
    SockAddrIn addr = Loopback(PortOf(target));
    QCOMPARE(platform::connect(s, &addr, sizeof addr), platform::SOCKET_ERROR);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);

    QTRY_COMPARE_WITH_TIMEOUT(window.Count(s, FD_CONNECT), 1, Deadline);
    // Restored only after the result has arrived, so the short limit covers the whole attempt.
    platform::SetConnectTimeout(0);
    QCOMPARE(window.Last(s, FD_CONNECT)->Error(), error);
    const bool connected = error == 0;
    if (connected) QTRY_COMPARE_WITH_TIMEOUT(window.Count(s, FD_WRITE), 1, Deadline);
    Settle();
    QCOMPARE(window.Count(s, FD_CONNECT), 1);
    // A failed connect reports its end once and must not be followed by a write event.
    QCOMPARE(window.Count(s, FD_WRITE), connected ? 1 : 0);
    // On success the connect event has to come ahead of the write event, as a handler expects to
    // learn of the connection before it sends.
    QCOMPARE(window.seen.front().message->Event(), FD_CONNECT);
    for (SOCKET open : {s, target, queued})
      if (open != INVALID_SOCKET) QCOMPARE(platform::closesocket(open), 0);
  }

  void windowGoneEndsNotification() {
    Pair pair;
    QVERIFY(pair.Ok());
    // On the heap, so that it can be destroyed while the pair and its notification request are
    // still in place.
    auto* window = new Recorder;
    QCOMPARE(platform::WSAAsyncSelect(pair.server, window, ControlMessage, 59), 0);
    QTRY_COMPARE_WITH_TIMEOUT(window->Count(pair.server, FD_WRITE), 1, Deadline);
    delete window;  // a post to it now would be a use after free (the sanitizer's find)
    // The data and the close after it would each be a reason for an event, had the window still
    // been there.
    QCOMPARE(Send(pair.client, "late"), 4);
    QCOMPARE(platform::closesocket(pair.client), 0);
    pair.client = INVALID_SOCKET;
    Settle();
    char buffer[8];
    // The socket itself goes on working without its window. A receive normally re-arms the read
    // event, so the loop runs once more afterwards to show that this, too, reaches for no window.
    QCOMPARE(platform::recv(pair.server, buffer, sizeof buffer, 0), 4);
    Settle();
  }

  void lateMessageIsNotLive() {
    Recorder window;
    SOCKET listener = Listen();
    QCOMPARE(platform::WSAAsyncSelect(listener, &window, ControlMessage, FD_ACCEPT), 0);
    SOCKET client = Connect(PortOf(listener));
    QVERIFY(client > 0);
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(listener, FD_ACCEPT), 1, Deadline);
    // Kept through the rest of the test and asked again after each step. It stays valid when later
    // messages are recorded.
    const SocketMessage* old = window.Last(listener, FD_ACCEPT);
    QVERIFY(window.seen.back().liveOnArrival);
    QVERIFY(old->IsLive());

    QCOMPARE(platform::closesocket(listener), 0);
    QVERIFY(!old->IsLive());

    // Linux gives the next socket the lowest free number: the one just closed.
    SOCKET reused = Listen();
    // The rest of the test depends on the number being the same; with a different one it would
    // prove nothing about reuse.
    QCOMPARE(reused, listener);
    // Opening a socket with the same number must not bring the old message back to life, nor may
    // the new request below. Liveness thus depends on more than the descriptor number.
    QVERIFY(!old->IsLive());
    QCOMPARE(platform::WSAAsyncSelect(reused, &window, ControlMessage, FD_ACCEPT), 0);
    SOCKET other = Connect(PortOf(reused));
    // The expected count is 2 because both sockets share the number: one event from the closed
    // listener and one from the new one.
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(reused, FD_ACCEPT), 2, Deadline);
    QVERIFY(window.seen.back().message->IsLive());
    QVERIFY(!old->IsLive());
    for (SOCKET s : {other, client, reused}) QCOMPARE(platform::closesocket(s), 0);
  }

  void handlesStayAboveZero() {
    // Saves standard input on a number from 3 up, so that the copy cannot take the place the test
    // is about to free.
    int savedInput = ::fcntl(0, F_DUPFD_CLOEXEC, 3);  // -1 when standard input is closed
    ::close(0);
    // With 0 free, the kernel would give that number to the next descriptor. The service must
    // return a higher one, since the callers take 0 for a failure.
    SOCKET s = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
    // F_GETFD fails on a number that is not open. This shows that the service did not keep
    // descriptor 0 occupied while moving the socket up.
    bool zeroFreeAfterSocket = ::fcntl(0, F_GETFD) < 0;
    SOCKET listener = Listen();
    SOCKET client = Connect(PortOf(listener));
    ::close(0);  // free again, should Listen or Connect have taken it
    SOCKET accepted = platform::accept(listener, nullptr, nullptr);
    bool zeroFreeAfterAccept = ::fcntl(0, F_GETFD) < 0;
    // Checked for both ways a socket comes into being, by socket and by accept, so that neither
    // leaks into a started program.
    bool closeOnExec =
        (::fcntl(accepted, F_GETFD) & FD_CLOEXEC) != 0 && (::fcntl(s, F_GETFD) & FD_CLOEXEC) != 0;
    // Standard input is restored before the checks, because a failing QVERIFY leaves the function
    // at once. The results were stored in variables for the same reason.
    if (savedInput >= 0) {
      ::dup2(savedInput, 0);
      ::close(savedInput);
    }
    QVERIFY(s > 0);
    QVERIFY(zeroFreeAfterSocket);
    QVERIFY(accepted > 0);
    QVERIFY(zeroFreeAfterAccept);
    QVERIFY(closeOnExec);
    for (SOCKET open : {s, listener, client, accepted}) QCOMPARE(platform::closesocket(open), 0);
  }

  void urgentByteArrivesInline() {
    Recorder window;
    Pair pair;
    QVERIFY(pair.Ok());
    // The request makes the server end non-blocking, which Drain needs to stop when the queue is
    // empty. The events themselves are not checked here.
    QCOMPARE(platform::WSAAsyncSelect(pair.server, &window, ControlMessage, FD_READ), 0);
    QCOMPARE(Send(pair.client, "ab"), 2);
    // TCP normally takes an urgent byte out of the stream. The service has to keep it inline, so
    // that it is read in its place behind "ab".
    QCOMPARE(Send(pair.client, "\xF2", platform::MSG_OUT_OF_BAND), 1);  // Telnet data mark
    std::string got;
    QTRY_COMPARE_WITH_TIMEOUT(Drain(pair.server, got), std::string("ab\xF2"), Deadline);
  }

  void sendToClosedPeerFailsWithoutSignal() {
    std::signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test program
    Pair pair;
    QVERIFY(pair.Ok());
    QCOMPARE(platform::closesocket(pair.server), 0);
    pair.server = INVALID_SOCKET;
    // The first sends may still be taken; the peer's reset then fails the next one.
    QTRY_VERIFY_WITH_TIMEOUT(Send(pair.client, "data") == platform::SOCKET_ERROR, Deadline);
    // The failing send ended the wait above, and no other service call came between, so this is
    // its error.
    QCOMPARE(platform::WSAGetLastError(), platform::WSAECONNRESET);
    // The system reports a broken pipe with a different code than a reset; the caller must see
    // WSAECONNRESET for both.
    for (int i = 0; i < 3; ++i) {  // later sends meet the broken pipe
      QCOMPARE(Send(pair.client, "data"), platform::SOCKET_ERROR);
      QCOMPARE(platform::WSAGetLastError(), platform::WSAECONNRESET);
    }
  }

  // An override between the limits wins even for a name the database lacks. 0 means none, and
  // 70000 is no possible port, so it is ignored and the database's 21 stands.
  void servicesDatabase_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("override");
    QTest::addColumn<int>("port");  // host order; -1 = no entry
    QTest::newRow("ftp from the database") << QByteArray("ftp") << 0 << 21;
    QTest::newRow("ftp overridden") << QByteArray("ftp") << 2121 << 2121;
    QTest::newRow("unknown service") << QByteArray("kelvadon-no-such") << 0 << -1;
    QTest::newRow("unknown service overridden") << QByteArray("kelvadon-no-such") << 2121 << 2121;
    QTest::newRow("override out of range") << QByteArray("ftp") << 70000 << 21;
  }
  void servicesDatabase() {
    QFETCH(QByteArray, name);
    QFETCH(int, override);
    QFETCH(int, port);
    QFile services(QStringLiteral("/etc/services"));
    // The expected 21 comes from the system's own file, so without that entry the test is skipped
    // rather than failed.
    if (!services.open(QIODevice::ReadOnly) ||
        !QString::fromLatin1(services.readAll())
             .contains(QRegularExpression(QStringLiteral("(?m)^ftp\\s+21/tcp"))))
      QSKIP("this system's services database has no ftp entry");

    // A setting for the whole process. It is taken back after the lookup and before the first
    // check, so that a failing row cannot pass it on to the next.
    platform::SetServicePortOverride(override);
    const platform::ServEnt* entry = platform::getservbyname(name.constData(), "tcp");
    int last = platform::WSAGetLastError();
    platform::SetServicePortOverride(0);
    if (port < 0) {
      QVERIFY(entry == nullptr);
      QCOMPARE(last, platform::WSANO_DATA);
      return;
    }
    QVERIFY(entry != nullptr);
    // The entry holds the port in network order; it is cut to 16 bits before the conversion.
    QCOMPARE(platform::ntohs(static_cast<uint16_t>(entry->s_port)), port);
    QCOMPARE(entry->s_name, name.toStdString());
    QCOMPARE(entry->s_proto, std::string("tcp"));
  }

  // Malformed texts have an empty byte column, which the test function takes as its sign to expect
  // the error value.
  void dottedAddresses_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("bytes");  // in network order; empty = malformed
    // The explicit length of 4 is needed because the address contains zero bytes, at which a plain
    // C string would end.
    QTest::newRow("loopback") << QByteArray("127.0.0.1") << QByteArray("\x7F\x00\x00\x01", 4);
    QTest::newRow("private") << QByteArray("10.1.2.3") << QByteArray("\x0A\x01\x02\x03", 4);
    QTest::newRow("high bytes") << QByteArray("192.168.254.253")
                                << QByteArray("\xC0\xA8\xFE\xFD", 4);
    QTest::newRow("part above 255") << QByteArray("1.2.3.256") << QByteArray();
    QTest::newRow("letters") << QByteArray("ftp.example") << QByteArray();
    QTest::newRow("empty") << QByteArray("") << QByteArray();
  }
  void dottedAddresses() {
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, bytes);
    uint32_t address = platform::inet_addr(text.constData());
    if (bytes.isEmpty()) {
      QCOMPARE(address, 0xFFFFFFFFu);
      return;
    }
    // Compares the bytes as they lie in memory. This proves network order whatever the byte order
    // of the host, which comparing integers would not.
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(&address), 4), bytes);
    QCOMPARE(platform::inet_ntoa(platform::InAddr{address}), text.toStdString());
    // In memory the bytes must be 12 34, high byte first, and ntohs must give 0x1234 back.
    uint16_t port = platform::htons(0x1234);
    QCOMPARE(QByteArray(reinterpret_cast<const char*>(&port), 2), QByteArray("\x12\x34"));
    QCOMPARE(platform::ntohs(port), 0x1234);
  }

  // IPv6 sockets: events, addresses back in both directions, and only IPv6: an IPv4
  // socket may hold the same port at the same time.
  void ipv6Loopback() {
    platform::SockAddrIn6 local{};
    local.sin6_family = platform::PF_INET6_FAMILY;
    QCOMPARE(platform::inet_pton(platform::PF_INET6_FAMILY, "::1", &local.sin6_addr), 1);
    SOCKET listener = platform::socket(platform::PF_INET6_FAMILY, platform::STREAM_SOCKET, 0);
    QVERIFY(listener > 0);
    // The port is still 0 from the initialisation, so the system chooses one, and getsockname
    // below reads it.
    QCOMPARE(platform::bind(listener, &local, sizeof local), 0);
    QCOMPARE(platform::listen(listener, 5), 0);
    platform::SockAddrIn6 bound{};
    int length = sizeof bound;
    QCOMPARE(platform::getsockname(listener, &bound, &length), 0);
    QCOMPARE(length, int(sizeof bound));
    const uint16_t port = platform::ntohs(bound.sin6_port);
    QVERIFY(port > 0);

    SOCKET v4 = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
    // The address stays zero, which stands for any IPv4 address; only the port is copied from the
    // IPv6 listener.
    SockAddrIn samePort{};
    samePort.sin_family = platform::PF_INET_FAMILY;
    samePort.sin_port = platform::htons(port);
    QCOMPARE(platform::bind(v4, &samePort, sizeof samePort), 0);

    Recorder window;
    // The read is of no use to the listener itself. It is there for the accepted socket, which
    // inherits the request and reports the data further down.
    QCOMPARE(platform::WSAAsyncSelect(listener, &window, ControlMessage, FD_ACCEPT | FD_READ), 0);
    SOCKET client = platform::socket(platform::PF_INET6_FAMILY, platform::STREAM_SOCKET, 0);
    QCOMPARE(platform::connect(client, &bound, sizeof bound), 0);
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(listener, FD_ACCEPT), 1, Deadline);

    platform::SockAddrIn6 peer{};
    // Set anew before each call, because the call writes the size it used into it.
    length = sizeof peer;
    SOCKET server = platform::accept(listener, &peer, &length);
    QVERIFY(server > 0);
    QCOMPARE(peer.sin6_family, int16_t(platform::PF_INET6_FAMILY));
    QCOMPARE(platform::inet_ntop(platform::PF_INET6_FAMILY, &peer.sin6_addr), std::string("::1"));
    platform::SockAddrIn6 clientEnd{};
    length = sizeof clientEnd;
    QCOMPARE(platform::getsockname(client, &clientEnd, &length), 0);
    // Both values are in network order, so they are compared without a conversion.
    QCOMPARE(peer.sin6_port, clientEnd.sin6_port);

    QCOMPARE(Send(client, "over six"), 8);
    QTRY_COMPARE_WITH_TIMEOUT(window.Count(server, FD_READ), 1, Deadline);
    std::string got;
    // Works because the accepted socket inherited the non-blocking mode; Drain would otherwise
    // wait for more.
    QCOMPARE(Drain(server, got), std::string("over six"));
    for (SOCKET s : {server, client, v4, listener}) QCOMPARE(platform::closesocket(s), 0);
  }

  // A call with the other family's address fails before it acts: the waiting
  // connection is still there for the right call.
  void familiesDoNotMix() {
    SOCKET v4 = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
    SOCKET v6 = platform::socket(platform::PF_INET6_FAMILY, platform::STREAM_SOCKET, 0);
    QVERIFY(v4 > 0 && v6 > 0);
    platform::SockAddrIn6 any6{};
    any6.sin6_family = platform::PF_INET6_FAMILY;
    SockAddrIn any4 = Loopback(0);
    // The lengths fit the addresses passed, so only the mismatch of families can be the reason.
    // Both directions of bind are tried, then a connect.
    QCOMPARE(platform::bind(v4, &any6, sizeof any6), platform::SOCKET_ERROR);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEAFNOSUPPORT);
    QCOMPARE(platform::bind(v6, &any4, sizeof any4), platform::SOCKET_ERROR);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEAFNOSUPPORT);
    QCOMPARE(platform::connect(v6, &any4, sizeof any4), platform::SOCKET_ERROR);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEAFNOSUPPORT);
    // The family is right this time and the length one byte short, which is a different error:
    // WSAEFAULT.
    QCOMPARE(platform::bind(v6, &any6, sizeof any6 - 1), platform::SOCKET_ERROR);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEFAULT);

    SOCKET listener = Listen();
    SOCKET client = Connect(PortOf(listener));
    QVERIFY(client > 0);
    platform::SockAddrIn6 wrong{};
    int length = sizeof wrong;
    // Must be refused before the connection is taken from the queue. This listener is blocking, so
    // if the connection were lost here, the correct accept below would hang.
    QCOMPARE(platform::accept(listener, &wrong, &length), INVALID_SOCKET);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEAFNOSUPPORT);
    QCOMPARE(platform::getsockname(listener, &wrong, &length), platform::SOCKET_ERROR);
    SockAddrIn right{};
    length = sizeof right;
    SOCKET server = platform::accept(listener, &right, &length);
    QVERIFY(server > 0);
    for (SOCKET s : {server, client, listener, v6, v4}) QCOMPARE(platform::closesocket(s), 0);
  }

  // `shown` differs from `text` where the input is not in its shortest form. In the long row 0DB8
  // loses its zero and capitals, and the two zero groups become "::".
  void addressTexts_data() {
    QTest::addColumn<int>("family");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");  // as written back; empty = not an address
    const int v4 = platform::PF_INET_FAMILY, v6 = platform::PF_INET6_FAMILY;
    QTest::newRow("v6 loopback") << v6 << QByteArray("::1") << QByteArray("::1");
    QTest::newRow("v6 long form") << v6 << QByteArray("2001:0DB8:0:0:8:800:200C:417A")
                                  << QByteArray("2001:db8::8:800:200c:417a");
    QTest::newRow("v4 mapped") << v6 << QByteArray("::ffff:10.0.0.5")
                               << QByteArray("::ffff:10.0.0.5");
    // Two gaps leave open how many zero groups belong to each, so the text names no single
    // address.
    QTest::newRow("v6 two gaps") << v6 << QByteArray("1::2::3") << QByteArray();
    QTest::newRow("v4 text as v6") << v6 << QByteArray("10.0.0.5") << QByteArray();
    QTest::newRow("v4") << v4 << QByteArray("10.0.0.5") << QByteArray("10.0.0.5");
    QTest::newRow("v6 text as v4") << v4 << QByteArray("::1") << QByteArray();
  }
  void addressTexts() {
    QFETCH(int, family);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    platform::In6Addr address{};  // room for either family
    // Gives 1 for a valid text and 0 for a malformed one. The text is turned back only after a 1,
    // since otherwise `address` holds nothing from it.
    const int read = platform::inet_pton(family, text.constData(), &address);
    QCOMPARE(read, shown.isEmpty() ? 0 : 1);
    if (read == 1) QCOMPARE(platform::inet_ntop(family, &address), shown.toStdString());
  }

  // Ports for a listener that may take any are drawn at random from the temporary
  // range: the draw spreads over it rather than walking it.
  void temporaryPortsAreDrawnAtRandom() {
    const int draws = 1000;
    // Holds each port once, so its size is the number of distinct draws. About 960 are expected,
    // and the bound of 900 leaves room for chance.
    QSet<int> drawn;
    for (int i = 0; i < draws; ++i) {
      const int port = platform::RandomTemporaryPort();
      QVERIFY2(port >= static_cast<int>(platform::FirstTemporaryPort) &&
                   port <= static_cast<int>(platform::LastTemporaryPort),
               qPrintable(QString::number(port)));
      drawn.insert(port);
    }
    // 1000 draws from 11 848 ports repeat about 40 of them.
    QVERIFY2(drawn.size() > draws * 9 / 10, qPrintable(QString::number(drawn.size())));
  }

  void openFileLimitRaisedToHard() {
    rlimit limit{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Half of the hard limit must be a real number that is large enough to keep working with.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max < 64) QSKIP("no usable hard limit");
    rlimit lowered = limit;
    // Lowers only the soft limit, for example from 4096 to 2048 under a hard limit of 4096. The
    // hard limit stays as it was, because a process without privileges could not raise it again.
    lowered.rlim_cur = limit.rlim_max / 2;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    platform::RaiseOpenFileLimit();
    // Read again from the system, so the check sees the limit in force and not the values set
    // above.
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    QCOMPARE(limit.rlim_cur, limit.rlim_max);
  }
};

// Creates a QCoreApplication, which supplies the event loop the notifications need without
// requiring a display.
QTEST_GUILESS_MAIN(TestSockets)
#include "tst_sockets.moc"
