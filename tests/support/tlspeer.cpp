/*
 * Drives OpenSSL as a client on a non-blocking socket, from the same thread that runs the server's
 * events. Each operation retries inside PumpUntil, so the server can answer between attempts.
 * Reads go through Fill into one shared buffer, from which lines or blocks are taken, and ended_
 * records that the connection is over. TlsFtpClient begins on a plain socket and hands it to a
 * TlsPeer once AUTH is accepted.
 */
#include "support/tlspeer.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/datapeers.h"

namespace testing {

namespace {

// One client context for every peer, so that a session from one connection can be
// offered on another. It verifies nothing: the tests check the server's behaviour, not
// its certificate (the real clients do that).
SSL_CTX* ClientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_CLIENT);
    return made;
  }();
  return ctx;
}

}  // namespace

// Non-blocking mode is essential: a blocking read would stop the thread that must also run the
// server. A socket that is not open leaves ssl_ null, which Handshake and Fill report as failure.
TlsPeer::TlsPeer(RawSocket socket) : socket_(std::move(socket)) {
  if (!socket_.IsOpen()) return;
  ::fcntl(socket_.Fd(), F_SETFL, ::fcntl(socket_.Fd(), F_GETFL) | O_NONBLOCK);
  ssl_ = SSL_new(ClientContext());
  SSL_set_fd(ssl_, socket_.Fd());
  SSL_set_connect_state(ssl_);
}

// SSL_free accepts null, and SSL_set_fd leaves the descriptor's ownership with socket_.
TlsPeer::~TlsPeer() { SSL_free(ssl_); }

bool TlsPeer::Handshake(const TlsSession& resume, int timeoutMs) {
  if (ssl_ == nullptr) return false;
  // OpenSSL takes the session to resume only before the handshake starts.
  if (resume) SSL_set_session(ssl_, resume.get());
  bool done = false;
  PumpUntil(
      [&] {
        // SSL_get_error also looks at the thread's error queue, so an old entry there could make a
        // mere wait look like a failure.
        ERR_clear_error();
        const int result = SSL_do_handshake(ssl_);
        if (result == 1) return done = true;
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
        ended_ = true;
        // True here only ends the wait; done stays false and carries the failure.
        return true;
      },
      timeoutMs);
  ERR_clear_error();
  return done;
}

bool TlsPeer::Reused() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

std::string TlsPeer::Protocol() const { return ssl_ != nullptr ? SSL_get_version(ssl_) : ""; }

TlsSession TlsPeer::Session() const {
  if (ssl_ == nullptr) return {};
  // The get1 call adds a reference, which the shared_ptr gives back through SSL_SESSION_free, so
  // the session can outlive this peer.
  SSL_SESSION* session = SSL_get1_session(ssl_);
  if (session == nullptr) return {};
  return TlsSession(session, SSL_SESSION_free);
}

bool TlsPeer::Send(const std::string& bytes, int timeoutMs) {
  size_t sent = 0;
  PumpUntil(
      [&] {
        if (ended_ || sent >= bytes.size()) return true;
        ERR_clear_error();
        // OpenSSL wants an interrupted write repeated with the same buffer and length. That holds
        // because sent moves only after a success.
        const int n = SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n > 0) {
          sent += static_cast<size_t>(n);
          return sent >= bytes.size();
        }
        const int error = SSL_get_error(ssl_, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return false;
        ended_ = true;
        return true;
      },
      timeoutMs);
  ERR_clear_error();
  return sent >= bytes.size();
}

// True means that the connection is still open, not that bytes arrived. One call takes at most
// 16384 bytes.
bool TlsPeer::Fill() {
  if (ended_ || ssl_ == nullptr) return false;
  char chunk[16384];
  ERR_clear_error();
  const int n = SSL_read(ssl_, chunk, sizeof chunk);
  if (n > 0) {
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  const int error = SSL_get_error(ssl_, n);
  ERR_clear_error();
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    Pump(1);
    return true;
  }
  // Only the peer's TLS close gives ZERO_RETURN; a bare socket close or an error leaves clean_
  // false.
  clean_ = error == SSL_ERROR_ZERO_RETURN;
  ended_ = true;
  return false;
}

std::string TlsPeer::ReadLine(int timeoutMs, bool* ok) {
  std::string line;
  bool found = false;
  // The buffer is tried before the socket, so lines received before a close can still be read
  // after it.
  PumpUntil([&] { return (found = TakeLine(buffer_, line)) || !Fill(); }, timeoutMs);
  if (ok) *ok = found;
  return line;
}

bool TlsPeer::ReadAtLeast(std::string& data, size_t count, int timeoutMs) {
  // With count 10 and a peer that closes after 4 bytes, this is true and data gains 4. Bytes
  // beyond count are handed over too, since the whole buffer is.
  const bool enough = PumpUntil([&] { return buffer_.size() >= count || !Fill(); }, timeoutMs);
  data += buffer_;
  buffer_.clear();
  return enough;
}

bool TlsPeer::ReadAll(std::string& data, bool* clean, int timeoutMs) {
  const bool closed = PumpUntil([&] { return !Fill(); }, timeoutMs);
  data += buffer_;
  buffer_.clear();
  if (clean) *clean = clean_;
  return closed;
}

bool TlsPeer::WaitClosed(int timeoutMs) {
  // Whatever arrives during the wait stays in the buffer for a later read.
  return PumpUntil([&] { return !Fill(); }, timeoutMs);
}

void TlsPeer::CloseCleanly() {
  // After a fatal error SSL_shutdown must not be called, so an ended connection only closes its
  // socket.
  if (ssl_ != nullptr && !ended_) {
    // What the server sent unasked (its session tickets) is taken first: a socket closed
    // with bytes unread resets the connection, and the system may drop the TLS close.
    char chunk[16384];
    ERR_clear_error();
    while (SSL_read(ssl_, chunk, sizeof chunk) > 0) {
    }
    ERR_clear_error();
    SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  socket_.Close();
  ended_ = true;
}

void TlsPeer::CloseAbruptly() {
  socket_.Close();
  ended_ = true;
}

bool TlsFtpClient::Connect(int port, int timeoutMs) {
  // Dropping the old peer sends the following commands over the plain socket again.
  tls_.reset();
  return control_.Connect("127.0.0.1", port, timeoutMs);
}

std::string TlsFtpClient::ReadLine(int timeoutMs, bool* ok) {
  return tls_ ? tls_->ReadLine(timeoutMs, ok) : control_.ReadLine(timeoutMs, ok);
}

std::string TlsFtpClient::ReadReply(int timeoutMs) {
  return ReadReplyLines([&](bool* ok) { return ReadLine(timeoutMs, ok); });
}

std::string TlsFtpClient::Command(const std::string& line, int timeoutMs) {
  if (tls_)
    tls_->Send(line + "\r\n");
  else
    control_.Send(line + "\r\n");
  return ReadReply(timeoutMs);
}

std::string TlsFtpClient::Secure(const std::string& mechanism) {
  const std::string reply = Command("AUTH " + mechanism);
  // rfind with position 0 tests only the start of the reply.
  if (reply.rfind("234", 0) != 0) return reply;
  // The socket moves into the peer; from here a set tls_ routes commands, replies and Control()
  // through it.
  tls_ = std::make_unique<TlsPeer>(std::move(control_));
  // A failed handshake still returns the 234 reply, so callers check Secured(). The plain socket
  // has been given away by then, and going on takes a new Connect.
  if (!tls_->Handshake()) tls_.reset();
  return reply;
}

bool TlsFtpClient::Login(const std::string& user, const std::string& password) {
  // A password must be asked for: a server that answers USER with 230 at once counts as a failed
  // login.
  if (Command("USER " + user).rfind("331", 0) != 0) return false;
  return Command("PASS " + password).rfind("230", 0) == 0;
}

RawSocket TlsFtpClient::OpenPassive() {
  RawSocket data;
  const int port = PassivePort(Command("PASV"));
  // Port 0 means that no port was found in the reply, and the socket is returned unconnected.
  if (port != 0) data.Connect("127.0.0.1", port);
  return data;
}

}  // namespace testing
