// TLS with OpenSSL: the server's certificate and key, the TLS context of each session
// family, and the channel that carries one connection. The channel reads and writes its
// descriptor through a transport of its own (a BIO over send and recv), so that a write
// never raises SIGPIPE and never waits: what the descriptor cannot take stays in the
// channel's outbox until the socket service flushes it at the next write-ready moment.
//
// Every context allows TLS 1.2 and 1.3 only, with the library's default ciphers, no
// compression and no renegotiation. The key is held in memory only and never logged.
#include "platform/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/sockets.h"
#include "platform/tlschannel.h"

namespace platform {
namespace {

// A session stays resumable while its family lives; a week is the longest that a TLS 1.3
// ticket may be used.
constexpr long SessionLifetimeSeconds = 7 * 24 * 3600;
// The most that one Write takes: two TLS records' worth, so the outbox stays small.
constexpr int MostPerWrite = 32768;
constexpr int CertificateDays = 3650;
constexpr size_t ReadBufferBytes = 65536;

struct Credentials {
  X509* certificate = nullptr;
  STACK_OF(X509) * chain = nullptr;
  EVP_PKEY* key = nullptr;

  void Free() {
    X509_free(certificate);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
    certificate = nullptr;
    chain = nullptr;
    key = nullptr;
  }
};

Credentials& InUse() {
  static Credentials credentials;
  return credentials;
}

// Never asks for a passphrase: an encrypted key fails to load.
int NoPassphrase(char*, int, int, void*) { return 0; }

// The reason of the library's last failure, as its error queue has it.
std::string LibraryReason(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

std::string Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return {};
  static const char hex[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// A server context with the given identity; null when the library refuses it.
SSL_CTX* NewServerContext(X509* certificate, EVP_PKEY* key, STACK_OF(X509) * chain) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  // Reading ahead takes several records from the system in one receive; the buffers of
  // an idle connection are given back.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, ReadBufferBytes);
  static const unsigned char context[] = "kelvadon";
  SSL_CTX_set_session_id_context(ctx, context, sizeof context - 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_timeout(ctx, SessionLifetimeSeconds);
  if (SSL_CTX_use_cert_and_key(ctx, certificate, key, chain, 1) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// ---- the channel's transport over its descriptor ------------------------------------

TlsChannel* ChannelOf(BIO* bio) { return static_cast<TlsChannel*>(BIO_get_data(bio)); }

int TransportWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  return ChannelOf(bio)->Output(data, length);
}

int TransportRead(BIO* bio, char* buffer, int length) {
  BIO_clear_retry_flags(bio);
  const int got = ChannelOf(bio)->Input(buffer, length);
  if (got < 0 && !ChannelOf(bio)->AtEnd()) BIO_set_retry_read(bio);
  return got;
}

long TransportControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return ChannelOf(bio)->AtEnd() ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* TransportMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kelvadon socket");
    BIO_meth_set_write(m, TransportWrite);
    BIO_meth_set_read(m, TransportRead);
    BIO_meth_set_ctrl(m, TransportControl);
    return m;
  }();
  return method;
}

// ---- files ----------------------------------------------------------------------------

// Replaces `path` with `bytes`, readable by the owner only: a temporary file beside it
// is written whole and then renamed over it.
bool WriteOwnerOnlyFile(const std::string& path, const std::string& bytes, std::string& error) {
  std::string temporary = path + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());  // made with mode 0600
  if (fd < 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  const bool ok = written == bytes.size() && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 &&
                  ::fsync(fd) == 0 && ::close(fd) == 0 && ::rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(name.data());
  }
  return ok;
}

std::string MemoryText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

bool AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

}  // namespace

// ---- credentials ----------------------------------------------------------------------

namespace {

// Reads a certificate file and its key file into `loaded`, checked as LoadTlsCredentials
// says; false with `error`, and `loaded` empty, when they cannot serve.
bool ReadCredentials(const std::string& certificateFile, const std::string& keyFile,
                     Credentials& loaded, std::string& error) {
  ERR_clear_error();
  auto fail = [&](const std::string& text) {
    loaded.Free();
    ERR_clear_error();
    error = text;
    return false;
  };
  BIO* in = BIO_new_file(certificateFile.c_str(), "r");
  if (in == nullptr) return fail("cannot read " + certificateFile + ": " + std::strerror(errno));
  loaded.certificate = PEM_read_bio_X509(in, nullptr, NoPassphrase, nullptr);
  loaded.chain = sk_X509_new_null();
  while (loaded.certificate != nullptr) {
    X509* next = PEM_read_bio_X509(in, nullptr, NoPassphrase, nullptr);
    if (next == nullptr) break;
    sk_X509_push(loaded.chain, next);
  }
  BIO_free(in);
  if (loaded.certificate == nullptr) return fail("no PEM certificate in " + certificateFile);

  in = BIO_new_file(keyFile.c_str(), "r");
  if (in == nullptr) return fail("cannot read " + keyFile + ": " + std::strerror(errno));
  loaded.key = PEM_read_bio_PrivateKey(in, nullptr, NoPassphrase, nullptr);
  BIO_free(in);
  if (loaded.key == nullptr)
    return fail("no usable PEM key in " + keyFile + " (a key with a passphrase cannot be used)");
  if (X509_check_private_key(loaded.certificate, loaded.key) != 1)
    return fail("the key in " + keyFile + " does not belong to the certificate");
  SSL_CTX* probe = NewServerContext(loaded.certificate, loaded.key, loaded.chain);
  if (probe == nullptr)
    return fail("the TLS library refuses the certificate: " + LibraryReason("unknown reason"));
  SSL_CTX_free(probe);
  ERR_clear_error();
  return true;
}

}  // namespace

bool LoadTlsCredentials(const std::string& certificateFile, const std::string& keyFile,
                        std::string& error) {
  Credentials loaded;
  if (!ReadCredentials(certificateFile, keyFile, loaded, error)) return false;
  InUse().Free();
  InUse() = loaded;
  return true;
}

bool CheckTlsCredentials(const std::string& certificateFile, const std::string& keyFile,
                         std::string& error) {
  Credentials loaded;
  const bool usable = ReadCredentials(certificateFile, keyFile, loaded, error);
  loaded.Free();
  return usable;
}

void ClearTlsCredentials() { InUse().Free(); }

bool TlsCredentialsLoaded() { return InUse().certificate != nullptr; }

std::string TlsCertificateFingerprint() {
  return InUse().certificate != nullptr ? Fingerprint(InUse().certificate) : std::string();
}

std::string CertificateFileFingerprint(const std::string& certificateFile, std::string& error) {
  BIO* in = BIO_new_file(certificateFile.c_str(), "r");
  if (in == nullptr) {
    error = "cannot read " + certificateFile + ": " + std::strerror(errno);
    return {};
  }
  X509* certificate = PEM_read_bio_X509(in, nullptr, NoPassphrase, nullptr);
  BIO_free(in);
  ERR_clear_error();
  if (certificate == nullptr) {
    error = "no PEM certificate in " + certificateFile;
    return {};
  }
  std::string text = Fingerprint(certificate);
  X509_free(certificate);
  return text;
}

bool MakeSelfSignedCertificate(const std::string& certificateFile, const std::string& keyFile,
                               const std::string& hostName, std::string& fingerprint,
                               std::string& error) {
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  BIGNUM* serial = BN_new();
  BIO* keyText = BIO_new(BIO_s_mem());
  BIO* certificateText = BIO_new(BIO_s_mem());
  bool made = key != nullptr && certificate != nullptr && serial != nullptr && keyText != nullptr &&
              certificateText != nullptr;
  // A positive random serial number of up to 159 bits.
  made = made && BN_rand(serial, 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
         BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
  std::time_t now = std::time(nullptr);
  made = made && X509_set_version(certificate, 2) == 1 &&
         X509_time_adj_ex(X509_getm_notBefore(certificate), 0, 0, &now) != nullptr &&
         X509_time_adj_ex(X509_getm_notAfter(certificate), CertificateDays, 0, &now) != nullptr &&
         X509_set_pubkey(certificate, key) == 1;
  if (made) {
    X509_NAME* name = X509_get_subject_name(certificate);
    made = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(hostName.c_str()), -1,
                                      -1, 0) == 1 &&
           X509_set_issuer_name(certificate, name) == 1;
  }
  made = made && AddExtension(certificate, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExtension(certificate, NID_key_usage, "critical,digitalSignature") &&
         AddExtension(certificate, NID_ext_key_usage, "serverAuth") &&
         AddExtension(certificate, NID_subject_alt_name, "DNS:" + hostName) &&
         AddExtension(certificate, NID_subject_key_identifier, "hash") &&
         X509_sign(certificate, key, EVP_sha256()) > 0 &&
         PEM_write_bio_PrivateKey(keyText, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
         PEM_write_bio_X509(certificateText, certificate) == 1;
  if (!made) error = "cannot make the certificate: " + LibraryReason("unknown reason");
  made = made && WriteOwnerOnlyFile(keyFile, MemoryText(keyText), error) &&
         WriteOwnerOnlyFile(certificateFile, MemoryText(certificateText), error);
  if (made) fingerprint = Fingerprint(certificate);
  BIO_free(certificateText);
  BIO_free(keyText);
  BN_free(serial);
  X509_free(certificate);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return made;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// ---- the channel ----------------------------------------------------------------------

struct TlsChannel::Family {
  explicit Family(SSL_CTX* context) : ctx(context) {}
  ~Family() { SSL_CTX_free(ctx); }
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  SSL_CTX* ctx;
};

TlsChannel::TlsChannel(int fd, std::shared_ptr<Family> family, bool mustResume)
    : fd_(fd), family_(std::move(family)), mustResume_(mustResume) {}

TlsChannel::~TlsChannel() { SSL_free(ssl_); }

void TlsChannel::ThreadEnd() { OPENSSL_thread_stop(); }

std::unique_ptr<TlsChannel> TlsChannel::Accept(int fd, const TlsChannel* sessionOf, bool mustResume,
                                               int& error) {
  ERR_clear_error();
  std::shared_ptr<Family> family;
  if (sessionOf != nullptr) {
    family = sessionOf->family_;
  } else {
    const Credentials& credentials = InUse();
    if (credentials.certificate == nullptr) {
      error = WSAEINVAL;
      return nullptr;
    }
    SSL_CTX* ctx = NewServerContext(credentials.certificate, credentials.key, credentials.chain);
    if (ctx == nullptr) {
      ERR_clear_error();
      error = WSAENOBUFS;
      return nullptr;
    }
    family = std::make_shared<Family>(ctx);
  }
  std::unique_ptr<TlsChannel> channel(
      new TlsChannel(fd, family, sessionOf != nullptr && mustResume));
  SSL* ssl = SSL_new(family->ctx);
  BIO* transport = ssl != nullptr ? BIO_new(TransportMethod()) : nullptr;
  if (transport == nullptr) {
    SSL_free(ssl);
    ERR_clear_error();
    error = WSAENOBUFS;
    return nullptr;
  }
  BIO_set_data(transport, channel.get());
  BIO_set_init(transport, 1);
  SSL_set_bio(ssl, transport, transport);
  SSL_set_accept_state(ssl);
  // A data connection resumes its control connection's session and needs no tickets of
  // its own. Sent, they would wait unread at an uploading client, whose close then
  // resets the connection and can lose its TLS close.
  if (sessionOf != nullptr) SSL_set_num_tickets(ssl, 0);
  channel->ssl_ = ssl;
  return channel;
}

bool TlsChannel::Handshake() {
  if (!Handshaking()) return true;
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    if (mustResume_ && SSL_session_reused(ssl_) != 1) {
      Fail(WSAECONNABORTED,
           "the data connection did not resume the TLS session of its control connection");
      return true;
    }
    established_ = true;
    want_ = Want::Nothing;
    return true;
  }
  FailFromLibrary(result, true);
  return failed_;
}

void TlsChannel::FailFromLibrary(int result, bool reading) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      want_ = Want::Read;
      error_ = WSAEWOULDBLOCK;
      ERR_clear_error();
      return;
    case SSL_ERROR_WANT_WRITE:
      want_ = Want::Write;
      error_ = WSAEWOULDBLOCK;
      ERR_clear_error();
      return;
    default:
      break;
  }
  if (socketErrno_ != 0 && socketErrno_ != EPIPE && socketErrno_ != ECONNRESET) {
    Fail(WSAECONNRESET, std::string("the connection failed: ") + std::strerror(socketErrno_));
  } else if (peerEof_ || socketErrno_ != 0) {
    Fail(WSAECONNRESET, Handshaking() ? "the client left during the TLS negotiation"
                                      : "the connection ended without the TLS close");
  } else {
    Fail(WSAECONNABORTED, LibraryReason(reading ? "TLS failure" : "TLS write failure"));
  }
  ERR_clear_error();
}

void TlsChannel::Fail(int code, const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  error_ = code;
  reason_ = reason;
  want_ = Want::Nothing;
}

int TlsChannel::Read(char* buffer, int length, bool peek) {
  if (failed_) return -1;
  if (!established_) {
    error_ = WSAEWOULDBLOCK;
    return -1;
  }
  if (cleanClose_ || length == 0) return 0;
  // A record holds at most 16 KiB: as recv does, a read takes what has come, up to
  // `length`, from as many records as are there.
  int total = 0;
  while (total < length) {
    ERR_clear_error();
    const int got =
        peek ? SSL_peek(ssl_, buffer, length) : SSL_read(ssl_, buffer + total, length - total);
    if (got > 0) {
      total += got;
      want_ = Want::Nothing;
      if (peek) break;
      continue;
    }
    if (SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN) {
      cleanClose_ = true;
      want_ = Want::Nothing;
      ERR_clear_error();
    } else {
      // What stops the reading is told at the next read, after the bytes already read.
      FailFromLibrary(got, true);
      if (total == 0 && !failed_) return -1;
    }
    break;
  }
  if (total == 0 && failed_) return -1;
  return total;
}

int TlsChannel::Write(const char* data, int length) {
  if (failed_) return -1;
  if (!established_ || !FlushOutput()) {
    if (failed_) return -1;
    error_ = WSAEWOULDBLOCK;
    want_ = Want::Write;
    return -1;
  }
  if (length == 0) return 0;
  ERR_clear_error();
  const int sent = SSL_write(ssl_, data, std::min(length, MostPerWrite));
  if (sent > 0) {
    want_ = Want::Nothing;
    FlushOutput();  // what the system does not take now waits in the outbox
    return sent;
  }
  FailFromLibrary(sent, false);
  return -1;
}

bool TlsChannel::HasBufferedInput() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

bool TlsChannel::FlushOutput() {
  while (HasUnsentOutput()) {
    const ssize_t sent = ::send(fd_, outbox_.data() + outboxStart_, outbox_.size() - outboxStart_,
                                MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      outboxStart_ += static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // The peer is gone: what waits can never be delivered.
    socketErrno_ = sent < 0 ? errno : EPIPE;
    Fail(WSAECONNRESET, std::string("the connection failed: ") + std::strerror(socketErrno_));
    break;
  }
  outbox_.clear();
  outboxStart_ = 0;
  return true;
}

void TlsChannel::Shutdown() {
  if (!established_ || failed_ || shutdownSent_) return;
  shutdownSent_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

std::string TlsChannel::Protocol() const {
  if (ssl_ == nullptr || !established_) return {};
  std::string version = SSL_get_version(ssl_);  // "TLSv1.3"
  if (version.rfind("TLSv", 0) == 0) version = "TLS " + version.substr(4);
  return version;
}

std::string TlsChannel::Cipher() const {
  const SSL_CIPHER* cipher = ssl_ != nullptr ? SSL_get_current_cipher(ssl_) : nullptr;
  if (cipher == nullptr) return {};
  const char* name = SSL_CIPHER_standard_name(cipher);
  return name != nullptr ? name : SSL_CIPHER_get_name(cipher);
}

int TlsChannel::Output(const char* data, int length) {
  if (socketErrno_ != 0) return -1;
  // Gathered, and sent as one when the library's call has ended (FlushOutput): the two
  // records of a large write, or a handshake's messages, go out in one send.
  if (outboxStart_ > 0 && outboxStart_ == outbox_.size()) {
    outbox_.clear();
    outboxStart_ = 0;
  }
  outbox_.append(data, static_cast<size_t>(length));
  return length;
}

int TlsChannel::Input(char* buffer, int length) {
  if (peerEof_) return 0;
  ssize_t n;
  do {
    n = ::recv(fd_, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    peerEof_ = true;
    return 0;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    socketErrno_ = errno;
    peerEof_ = true;
  }
  return -1;
}

}  // namespace platform
