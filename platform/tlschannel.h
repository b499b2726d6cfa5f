// One server-side TLS connection over a connected non-blocking descriptor, for the
// socket service only. It never waits: a read that needs more bytes than the descriptor
// holds says so (Want::Read), and what the descriptor cannot take at once waits in the
// channel's own outbox until FlushOutput, so a Write either takes its bytes or none.
//
// Connections share a session family: a control connection starts one, and a data
// connection of the same client joins it and must resume its session. Each family has
// its own TLS context, so its session cache and ticket keys are its own: a client can
// resume nobody's session but its own.
#pragma once

#include <memory>
#include <string>

namespace platform {

class TlsChannel {
 public:
  enum class Want { Nothing, Read, Write };

  // A channel on `fd`: a family of its own, or the family of `sessionOf`, whose session
  // its client may resume and, with `mustResume`, must. Null, with a Windows Sockets code,
  // when no certificate is loaded or the library refuses.
  static std::unique_ptr<TlsChannel> Accept(int fd, const TlsChannel* sessionOf, bool mustResume,
                                            int& error);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // One step of the handshake; true once it has ended, established or failed.
  bool Handshake();
  bool Handshaking() const { return !established_ && !failed_; }
  bool Established() const { return established_; }  // the handshake has succeeded
  bool Failed() const { return failed_; }            // nothing more can pass
  // What the handshake, or the last Read or Write that could not go on, waits for.
  Want Wants() const { return want_; }

  // As recv: the count, 0 once the peer's TLS close has come, or -1 with ErrorCode():
  // WSAEWOULDBLOCK (see Wants), WSAECONNRESET when the connection ended without the TLS
  // close, WSAECONNABORTED after a protocol failure.
  int Read(char* buffer, int length, bool peek);
  // As send: the count (all of `length` or a part), or -1 as Read.
  int Write(const char* data, int length);
  // Decrypted or received bytes that wait inside the channel, not in the descriptor.
  bool HasBufferedInput() const;
  bool HasUnsentOutput() const { return outboxStart_ < outbox_.size(); }
  // Sends what waits in the outbox; false while some of it still waits.
  bool FlushOutput();
  // Queues the TLS close (once, on an established channel).
  void Shutdown();
  void Fail(int code, const std::string& reason);

  int ErrorCode() const { return error_; }
  bool PeerClosedCleanly() const { return cleanClose_; }
  std::string Protocol() const;  // "TLS 1.3"
  std::string Cipher() const;    // "TLS_AES_256_GCM_SHA384"
  const std::string& FailureReason() const { return reason_; }

  // A thread that has used channels ends: the library's state for it goes.
  static void ThreadEnd();

  // The socket side, for the channel's transport.
  int Output(const char* data, int length);
  int Input(char* buffer, int length);
  bool AtEnd() const { return peerEof_; }

 private:
  struct Family;
  TlsChannel(int fd, std::shared_ptr<Family> family, bool mustResume);
  void FailFromLibrary(int result, bool reading);

  int fd_;
  std::shared_ptr<Family> family_;
  bool mustResume_;
  struct ssl_st* ssl_ = nullptr;
  bool established_ = false;
  bool failed_ = false;
  bool cleanClose_ = false;
  bool peerEof_ = false;
  bool shutdownSent_ = false;
  Want want_ = Want::Read;
  int error_ = 0;
  int socketErrno_ = 0;
  std::string reason_;
  std::string outbox_;
  size_t outboxStart_ = 0;
};

}  // namespace platform
