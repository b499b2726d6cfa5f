// Test-side TLS clients: OpenSSL over a loopback socket, driven from the test's own thread
// while the server's events run (as RawSocket is), and an FTP client that switches its
// control connection to TLS with AUTH TLS.
#pragma once

#include <memory>
#include <string>

#include "support/loopback.h"

struct ssl_st;
struct ssl_session_st;

namespace testing {

using TlsSession = std::shared_ptr<ssl_session_st>;

class TlsPeer {
 public:
  explicit TlsPeer(RawSocket socket);  // a connected socket; nothing is sent yet
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  // The client's handshake, offering `resume` when given; false when it failed or did not
  // end in time.
  bool Handshake(const TlsSession& resume = {}, int timeoutMs = 5000);
  bool Reused() const;
  std::string Protocol() const;  // "TLSv1.3"
  // The session to offer on a later connection (after something has been read, so that a
  // TLS 1.3 server's tickets have arrived).
  TlsSession Session() const;

  // Sends all of `bytes`; false when the connection failed.
  bool Send(const std::string& bytes, int timeoutMs = 5000);
  // One line without its CR LF; empty with `ok` false on a time-out or close.
  std::string ReadLine(int timeoutMs = 5000, bool* ok = nullptr);
  // Appends at least `count` bytes (or what came before the peer closed) to `data`;
  // false on a time-out.
  bool ReadAtLeast(std::string& data, size_t count, int timeoutMs = 5000);
  // Everything until the peer closes; `clean` tells whether it ended with the TLS close.
  // False on a time-out.
  bool ReadAll(std::string& data, bool* clean = nullptr, int timeoutMs = 10000);
  // True once the peer has closed the connection or the TLS session.
  bool WaitClosed(int timeoutMs = 5000);
  // The TLS close, then the socket's.
  void CloseCleanly();
  // The socket's close alone, as a client that is cut off.
  void CloseAbruptly();
  RawSocket& Socket() { return socket_; }

 private:
  // One attempt to read into the buffer: false once the connection has ended.
  bool Fill();
  RawSocket socket_;
  ssl_st* ssl_ = nullptr;
  std::string buffer_;
  bool ended_ = false;
  bool clean_ = false;
};

// An FTP client whose control connection turns to TLS at Secure().
class TlsFtpClient {
 public:
  bool Connect(int port, int timeoutMs = 5000);
  // Sends AUTH with `mechanism` and, on 234, makes the handshake. The reply to AUTH.
  std::string Secure(const std::string& mechanism = "TLS");
  bool Secured() const { return tls_ != nullptr; }
  std::string ReadReply(int timeoutMs = 5000);
  std::string Command(const std::string& line, int timeoutMs = 5000);
  bool Login(const std::string& user, const std::string& password);
  // PASV and a plain connection to the port it names.
  RawSocket OpenPassive();
  TlsSession Session() const { return tls_ ? tls_->Session() : TlsSession(); }
  RawSocket& Control() { return tls_ ? tls_->Socket() : control_; }
  TlsPeer* Tls() { return tls_.get(); }

 private:
  std::string ReadLine(int timeoutMs, bool* ok);
  RawSocket control_;
  std::unique_ptr<TlsPeer> tls_;
};

}  // namespace testing
