// Test-side loopback peers: plain POSIX sockets driven from the test's own thread,
// which keeps the server's event loop running while it waits.
#pragma once

#include <functional>
#include <string>

namespace testing {

// Runs the event loop (and pending deletions) for about `ms` milliseconds.
void Pump(int ms = 5);
// Runs the event loop until `done` holds or `timeoutMs` passes; the final value.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// A port kept for this test's own server: a socket bound to it on every address that
// never listens. It is bound while no other socket holds the port, and then lets its
// address be reused: the system chooses the port for nobody else, while the server (whose
// sockets reuse addresses) can still bind and listen there. Held until destroyed.
class ReservedPort {
 public:
  // A port that the system chooses, or `port` itself; Port() is 0 when it is taken.
  explicit ReservedPort(int port = 0);
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port where nothing listens, and nothing can while this lives: a socket
// bound to it that never listens. A connect to it is refused at once.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Moves the first line of `buffer`, without its CR LF, into `line`; false when no whole
// line waits.
bool TakeLine(std::string& buffer, std::string& line);
// A whole FTP reply, its lines joined by "\n", from the lines that `readLine` gives (it
// sets its argument false on a time-out or close); empty when none came.
std::string ReadReplyLines(const std::function<std::string(bool*)>& readLine);

class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  ~RawSocket();
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  // To an IPv4 address, or an IPv6 one ("::1"); from the local address `from` when one
  // is given (another loopback address, "127.0.0.2", is another client's).
  bool Connect(const std::string& address, int port, int timeoutMs = 5000,
               const std::string& from = "");
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Sends all of `bytes`, running the event loop while the socket cannot take more;
  // false when the socket failed or took nothing for `stallMs`.
  bool Send(const std::string& bytes, int stallMs = 5000);
  // One line without its CR LF; empty with `ok` false on a time-out or close.
  std::string ReadLine(int timeoutMs = 5000, bool* ok = nullptr);
  // Appends at least `count` bytes (or what came before the peer closed) to `data`;
  // false on a time-out.
  bool ReadAtLeast(std::string& data, size_t count, int timeoutMs = 5000);
  // Everything until the peer closes; false on a time-out.
  bool ReadAll(std::string& data, int timeoutMs = 10000);
  // True once the peer has closed (buffered bytes are kept for ReadLine).
  bool WaitClosed(int timeoutMs = 5000);
  // Bytes received and not yet taken by ReadLine.
  const std::string& Buffered() const { return buffer_; }
  void Close();
  // Closes with a reset (SO_LINGER 0): the peer's next send fails, and whatever the peer
  // had sent and this end had not read is dropped.
  void Reset();
  int LocalPort() const;

 private:
  bool Fill(int waitMs);  // false when the peer has closed
  int fd_ = -1;
  bool peerClosed_ = false;
  std::string buffer_;
};

class RawListener {
 public:
  // On a free port; the connections it accepts have a receive buffer of `receiveBuffer`
  // bytes when not 0.
  explicit RawListener(const std::string& address = "127.0.0.1", int receiveBuffer = 0);
  ~RawListener();
  int Port() const { return port_; }
  RawSocket Accept(int timeoutMs = 5000);

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An FTP client over RawSocket.
class FtpClient {
 public:
  bool Connect(int port, int timeoutMs = 5000, const std::string& address = "127.0.0.1",
               const std::string& from = "");
  // A whole reply: its lines joined by "\n" (multi-line replies included).
  std::string ReadReply(int timeoutMs = 5000);
  std::string Command(const std::string& line, int timeoutMs = 5000);
  bool Login(const std::string& user, const std::string& password);
  // PASV, then a data connection to the port it names.
  RawSocket OpenPassive();
  RawSocket& Control() { return control_; }

 private:
  RawSocket control_;
};

}  // namespace testing
