/*
 * Plays the far end of a data connection with plain sockets, and converts between a port and the
 * two numbers that PASV and PORT carry. Most of it leaves the event loop alone, so a test decides
 * when the server notices something; here only the FullListener constructor pumps, while it waits
 * for its queue to fill.
 */
#include "support/datapeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <cstdio>

namespace testing {

RawSocket ConnectFrom(const std::string& from, int port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return RawSocket();
  // Must come before the connect, because the window scale is settled in the handshake.
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // The port stays 0, so the system picks the source port and only the address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback connect to a listening socket completes in the kernel, without its accept.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return RawSocket();
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return RawSocket(fd);
}

int PassivePort(const std::string& reply) {
  const size_t open = reply.find('(');
  int h1, h2, h3, h4, p1, p2;
  if (open == std::string::npos ||
      std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
    return 0;
  // The high byte comes first: "(127,0,0,1,195,80)" gives 195 * 256 + 80 = 50000, and PortCommand
  // splits 50000 back into 195 and 80.
  return p1 * 256 + p2;
}

std::string PortCommand(int port) {
  return "PORT 127,0,0,1," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

bool WaitForPeerReset(int fd, int timeoutMs) {
  QElapsedTimer waited;
  waited.start();
  do {
    pollfd p{fd, POLLIN, 0};
    // poll reports POLLERR and POLLHUP without being asked for them; bytes that merely wait to be
    // read do not end the wait.
    if (::poll(&p, 1, 1) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) return true;
  } while (waited.elapsed() < timeoutMs);
  return false;
}

FullListener::FullListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // A backlog of 0 queues one connection; the SYN of any further one is dropped.
  ::listen(fd_, 0);
  // Reads back the port the system chose; the connects below then use the same `addr` as their
  // target.
  socklen_t length = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
  port_ = ntohs(addr.sin_port);
  // The first connect takes the only place in the queue and the second stays pending. Both are
  // non-blocking, or the second would hold up the constructor.
  for (RawSocket& queued : queued_) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued = RawSocket(s);
  }
  // The queue is full once the first handshake has completed.
  PumpUntil([this] {
    pollfd p{queued_[0].Fd(), POLLOUT, 0};
    return ::poll(&p, 1, 0) > 0;
  });
}

// Calling listen again on a listening socket only changes its backlog.
void FullListener::Open() { ::listen(fd_, 16); }

FullListener::~FullListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace testing
