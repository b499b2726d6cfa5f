/*
 * Lets one thread be both client and server: sockets here are mostly non-blocking, and whenever
 * one has to wait, PumpUntil runs the Qt event loop so that the server can answer. RawSocket
 * gathers received bytes in a buffer through Fill, and its read methods take lines or blocks from
 * there. FtpClient builds commands and replies on top of that, one reply read for each command
 * sent.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QThread>
#include <cerrno>
#include <cstring>

namespace testing {

void Pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  // The body runs before the time is checked, so even Pump(0) handles events once.
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // processEvents alone can leave deleteLater objects alive, as their deletion waits for an
    // outer event loop to regain control.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (timer.elapsed() < ms) QThread::msleep(1);
  } while (timer.elapsed() < ms);
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // Asks once more, because the last Pump may have brought the awaited change just as time ran
    // out.
    if (timer.elapsed() > timeoutMs) return done();
    Pump(2);
  }
  return true;
}

namespace {

// A socket bound to `port` of `address` (0: one the system chooses) while no other socket
// holds it; with `reuse`, it then lets later sockets that reuse addresses bind there too.
// -1, and `port` 0, when the port is taken.
int BoundSocket(uint32_t address, bool reuse, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof(addr);
  const int one = 1;
  // The order matters: bind runs without SO_REUSEADDR, so it fails if another socket has the port,
  // and only afterwards is sharing allowed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
      (reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)) {
    ::close(fd);
    port = 0;
    return -1;
  }
  // Replaces a requested 0 with the port the system chose.
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

ReservedPort::ReservedPort(int port) : port_(port) { fd_ = BoundSocket(INADDR_ANY, true, port_); }

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// Without address reuse, a later bind to this port fails for as long as the descriptor is open.
ClosedPort::ClosedPort() { fd_ = BoundSocket(INADDR_LOOPBACK, false, port_); }

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

// With "220 ok\r\n331" in the buffer, the line becomes "220 ok" and "331" stays until its own line
// end arrives. Without a line end neither string is changed.
bool TakeLine(std::string& buffer, std::string& line) {
  const size_t end = buffer.find("\r\n");
  if (end == std::string::npos) return false;
  line = buffer.substr(0, end);
  buffer.erase(0, end + 2);
  return true;
}

RawSocket::~RawSocket() { Close(); }

RawSocket::RawSocket(RawSocket&& other) noexcept
    : fd_(other.fd_), peerClosed_(other.peerClosed_), buffer_(std::move(other.buffer_)) {
  // Leaves the source without a descriptor, so its destructor cannot close the one that moved
  // here.
  other.fd_ = -1;
}

RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    peerClosed_ = other.peerClosed_;
    buffer_ = std::move(other.buffer_);
    other.fd_ = -1;
  }
  return *this;
}

namespace {

// The socket address of an IPv4 or (with a colon in it) IPv6 address text and a port.
socklen_t AddressOf(const std::string& address, int port, sockaddr_storage& storage) {
  // Cleared first, so that fields not set below, such as the IPv6 scope, are zero.
  storage = {};
  if (address.find(':') != std::string::npos) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr);
    return sizeof in6;
  }
  auto& in = reinterpret_cast<sockaddr_in&>(storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
  // The size differs by family, and bind and connect need the one that matches.
  return sizeof in;
}

}  // namespace

bool RawSocket::Connect(const std::string& address, int port, int timeoutMs,
                        const std::string& from) {
  Close();
  sockaddr_storage addr;
  const socklen_t size = AddressOf(address, port, addr);
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    sockaddr_storage local;
    const socklen_t localSize = AddressOf(from, 0, local);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), localSize) != 0) {
      Close();
      return false;
    }
  }
  // A non-blocking connect may succeed at once; otherwise EINPROGRESS means that the handshake is
  // still under way.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0) return true;
  if (errno != EINPROGRESS) {
    Close();
    return false;
  }
  bool connected = false;
  PumpUntil(
      [&] {
        pollfd p{fd_, POLLOUT, 0};
        // The socket becomes ready when the attempt ends, whether it worked or not; SO_ERROR then
        // tells which, with 0 for success.
        if (::poll(&p, 1, 0) <= 0) return false;
        int error = 0;
        socklen_t length = sizeof(error);
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        connected = error == 0;
        return true;
      },
      timeoutMs);
  if (!connected) Close();
  return connected;
}

bool RawSocket::Send(const std::string& bytes, int stallMs) {
  size_t sent = 0;
  QElapsedTimer stalled;
  stalled.start();
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; the default is a SIGPIPE
    // that would end the test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      // The limit is on time without progress, so a large send may take longer than `stallMs` in
      // total.
      stalled.restart();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalled.elapsed() < stallMs) {
      Pump(1);
    } else {
      return false;
    }
  }
  return sent == bytes.size();
}

// A true result means that reading may go on, not that bytes arrived: with nothing waiting it
// pumps the event loop and still returns true. The callers therefore loop until they have enough
// or this returns false.
bool RawSocket::Fill(int waitMs) {
  if (fd_ < 0 || peerClosed_) return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  if (n > 0) {
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  // A receive of 0 bytes is the peer's orderly close; an error such as a reset is treated as the
  // end too. The flag makes later calls return false without touching the socket.
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    peerClosed_ = true;
    return false;
  }
  Pump(waitMs);
  return true;
}

std::string RawSocket::ReadLine(int timeoutMs, bool* ok) {
  std::string line;
  bool found = false;
  // The buffer is tried before the socket, so lines that came together in one receive are handed
  // out one by one, even after the peer has closed.
  PumpUntil([&] { return (found = TakeLine(buffer_, line)) || !Fill(1); }, timeoutMs);
  if (ok) *ok = found;
  return line;
}

bool RawSocket::ReadAtLeast(std::string& data, size_t count, int timeoutMs) {
  // Also true when the peer closed early, so the caller has to check the size of `data`. All
  // buffered bytes are handed over, which can be more than `count`, and bytes already in `data` do
  // not count towards it.
  const bool enough = PumpUntil([&] { return buffer_.size() >= count || !Fill(0); }, timeoutMs);
  data += buffer_;
  buffer_.clear();
  return enough;
}

bool RawSocket::ReadAll(std::string& data, int timeoutMs) {
  const bool closed = PumpUntil([&] { return !Fill(0); }, timeoutMs);
  data += buffer_;
  buffer_.clear();
  return closed;
}

bool RawSocket::WaitClosed(int timeoutMs) {
  return PumpUntil([&] { return !Fill(1); }, timeoutMs);
}

void RawSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Lets the object connect again. The buffer is kept, so lines received before the close can
  // still be read.
  peerClosed_ = false;
}

void RawSocket::Reset() {
  if (fd_ >= 0) {
    // Lingering switched on with a time of 0 makes close discard unsent bytes and send a reset in
    // place of the normal FIN.
    const linger abortive{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  Close();
}

namespace {

// The port of a socket of either family (it stands at the same place in both).
int PortOf(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

}  // namespace

int RawSocket::LocalPort() const { return PortOf(fd_); }

RawListener::RawListener(const std::string& address, int receiveBuffer) {
  sockaddr_storage addr;
  const socklen_t size = AddressOf(address, 0, addr);
  fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0)  // set before listening, so that the window is sized to it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size);
  ::listen(fd_, 16);
  port_ = PortOf(fd_);
}

RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

// The listener is non-blocking, so each try returns at once and the server can run in between. On
// a time-out -1 is passed on, which gives a socket that is not open.
RawSocket RawListener::Accept(int timeoutMs) {
  int accepted = -1;
  PumpUntil(
      [&] {
        accepted = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        return accepted >= 0;
      },
      timeoutMs);
  return RawSocket(accepted);
}

// The server's greeting is left unread; take it with ReadReply before the first Command, which
// would otherwise return it as its own reply.
bool FtpClient::Connect(int port, int timeoutMs, const std::string& address,
                        const std::string& from) {
  return control_.Connect(address, port, timeoutMs, from);
}

std::string ReadReplyLines(const std::function<std::string(bool*)>& readLine) {
  bool ok = false;
  std::string first = readLine(&ok);
  if (!ok) return {};
  std::string reply = first;
  if (first.size() >= 4 && first[3] == '-') {
    // A reply opening with "211-" ends at the first line that starts with "211 "; lines between
    // them, even ones starting with "211-", are only appended. If reading fails midway, the lines
    // so far are returned.
    const std::string end = first.substr(0, 3) + " ";
    for (;;) {
      const std::string line = readLine(&ok);
      if (!ok) break;
      reply += "\n" + line;
      if (line.compare(0, 4, end) == 0) break;
    }
  }
  return reply;
}

// The time-out applies to each line, so a reply of several lines may take longer.
std::string FtpClient::ReadReply(int timeoutMs) {
  return ReadReplyLines([&](bool* ok) { return control_.ReadLine(timeoutMs, ok); });
}

std::string FtpClient::Command(const std::string& line, int timeoutMs) {
  control_.Send(line + "\r\n");
  return ReadReply(timeoutMs);
}

bool FtpClient::Login(const std::string& user, const std::string& password) {
  // rfind with position 0 only tests the start of the reply. The server has to ask for a password:
  // a 230 straight after USER counts as failure.
  if (Command("USER " + user).rfind("331", 0) != 0) return false;
  return Command("PASS " + password).rfind("230", 0) == 0;
}

RawSocket FtpClient::OpenPassive() {
  const std::string reply = Command("PASV");
  const size_t open = reply.find('(');
  int h1, h2, h3, h4, p1, p2;
  RawSocket data;
  if (open == std::string::npos ||
      std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
    return data;
  data.Connect("127.0.0.1", p1 * 256 + p2);
  return data;
}

}  // namespace testing
