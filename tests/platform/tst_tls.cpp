// TLS on the socket service, against a real OpenSSL client over loopback: the handshake
// runs on the socket's events and posts none of them, then FD_WRITE; data passes both
// ways with the plain socket's results, whatever the receive size; the TLS close is told
// from a cut connection; a data connection must resume its control connection's session;
// a stalled or garbled handshake ends with FD_CLOSE; and the certificate maker and
// loader.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sockets.h"
#include "platform/tls.h"
#include "support/loopback.h"
#include "support/tlspeer.h"

using platform::FD_CLOSE;
using platform::FD_READ;
using platform::FD_WRITE;
using platform::SockAddrIn;
using platform::SOCKET;
using platform::SocketMessage;
using testing::PumpUntil;
using testing::RawSocket;
using testing::TlsPeer;
using testing::TlsSession;

namespace {

constexpr unsigned Message = 2963;
constexpr long Events = FD_READ | FD_WRITE | FD_CLOSE;

// Counts the events of each socket and hands each to `react`, as an owner would.
class Window : public QObject {
 public:
  struct Seen {
    SOCKET socket;
    long event;
    int error;
  };
  std::vector<Seen> seen;
  std::function<void(SOCKET, long)> react;

  int Count(SOCKET s, long event) const {
    int n = 0;
    for (const Seen& item : seen)
      if (item.socket == s && item.event == event) ++n;
    return n;
  }
  int Error(SOCKET s, long event) const {
    for (const Seen& item : seen)
      if (item.socket == s && item.event == event) return item.error;
    return -1;
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != SocketMessage::Type()) return QObject::event(e);
    auto* message = static_cast<SocketMessage*>(e);
    if (!message->IsLive()) return true;
    seen.push_back({message->Socket(), message->Event(), message->Error()});
    if (react) react(message->Socket(), message->Event());
    return true;
  }
};

// A server-side socket of the service, accepted and with notification to the window, and
// the test's client connected to it.
struct Connected {
  SOCKET listener = 0;
  SOCKET server = 0;
  RawSocket client;

  explicit Connected(Window& window) {
    listener = platform::socket(platform::PF_INET_FAMILY, platform::STREAM_SOCKET, 0);
    SockAddrIn addr{};
    addr.sin_family = platform::PF_INET_FAMILY;
    addr.sin_addr.s_addr = platform::inet_addr("127.0.0.1");
    int length = sizeof addr;
    if (platform::bind(listener, &addr, sizeof addr) != 0 || platform::listen(listener, 5) != 0 ||
        platform::getsockname(listener, &addr, &length) != 0)
      return;
    if (!client.Connect("127.0.0.1", platform::ntohs(addr.sin_port))) return;
    server = platform::accept(listener, nullptr, nullptr);
    if (server <= 0 || platform::WSAAsyncSelect(server, &window, Message, Events) != 0) return;
    // The plain connection's own first write event.
    if (!PumpUntil([&] { return window.Count(server, FD_WRITE) == 1; })) server = 0;
  }
  ~Connected() {
    for (SOCKET s : {server, listener})
      if (s > 0) platform::closesocket(s);
  }
  bool Ok() const { return listener > 0 && server > 0 && client.IsOpen(); }
  void Close() {
    platform::closesocket(server);
    server = 0;
  }
};

platform::TlsState StateOf(SOCKET s) {
  platform::TlsState state;
  platform::GetTlsState(s, state);
  return state;
}

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 7;
  for (char& ch : bytes) {
    state = state * 1664525u + 1013904223u;
    ch = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A TLS connection on `c`, in its own family or in `family`'s, with the client's
// handshake; true when both ends see it stand.
bool Secure(Window& window, Connected& c, TlsPeer& peer, SOCKET family = 0,
            const TlsSession& resume = {}) {
  if (platform::StartServerTls(c.server, family) != 0) return false;
  return peer.Handshake(resume) && PumpUntil([&] { return StateOf(c.server).established; }) &&
         PumpUntil([&] { return window.Count(c.server, FD_WRITE) >= 2; });
}

// Runs the loop until every event that was posted has been delivered.
void Settle() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
  }
}

// What a data connection's client offers to resume.
enum Offer { OwnSession, NoSession, OtherFamilySession };

std::string FileMode(const QString& path) {
  struct stat info {};
  if (::stat(path.toLocal8Bit().constData(), &info) != 0) return "missing";
  return std::to_string(info.st_mode & 0777);
}

}  // namespace

class TestTls : public QObject {
  Q_OBJECT

  QTemporaryDir dir_;
  QString certificate_;
  QString key_;
  std::string fingerprint_;

  std::string Path(const QString& file) const { return file.toStdString(); }

 private slots:
  void initTestCase() {
    platform::WSAData data{};
    QCOMPARE(platform::WSAStartup(0x0101, &data), 0);
    QVERIFY(dir_.isValid());
    certificate_ = dir_.filePath("cert.pem");
    key_ = dir_.filePath("key.pem");
    std::string error;
    QVERIFY2(platform::MakeSelfSignedCertificate(Path(certificate_), Path(key_), "test.example",
                                                 fingerprint_, error),
             error.c_str());
    QVERIFY2(platform::LoadTlsCredentials(Path(certificate_), Path(key_), error), error.c_str());
  }
  void cleanupTestCase() {
    platform::ClearTlsCredentials();
    QCOMPARE(platform::WSACleanup(), 0);
  }
  void cleanup() { platform::SetTlsTimeout(0); }

  // The made pair: owner-only files, an ECDSA P-256 key, a self-signed certificate for
  // the host name that lasts ten years, and the fingerprint of what was written.
  void madeCertificate() {
    QCOMPARE(FileMode(certificate_), std::to_string(0600));
    QCOMPARE(FileMode(key_), std::to_string(0600));
    QCOMPARE(fingerprint_.size(), size_t(95));
    std::string error;
    QCOMPARE(platform::CertificateFileFingerprint(Path(certificate_), error), fingerprint_);
    QCOMPARE(platform::TlsCertificateFingerprint(), fingerprint_);

    QFile file(certificate_);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray pem = file.readAll();
    QVERIFY(!pem.contains("PRIVATE KEY"));
    BIO* in = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    QVERIFY(cert != nullptr);
    const auto freeCert = qScopeGuard([cert] { X509_free(cert); });
    QCOMPARE(X509_check_host(cert, "test.example", 0, 0, nullptr), 1);
    QCOMPARE(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    QCOMPARE(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
    char group[64] = {};
    size_t length = 0;
    QVERIFY(EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1);
    QCOMPARE(std::string(group), std::string("prime256v1"));
    int days = 0, seconds = 0;
    QVERIFY(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
    QCOMPARE(days, 3650);
    QCOMPARE(X509_verify(cert, key), 1);
  }

  void credentialsRefused_data() {
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("reason");
    QTest::newRow("no certificate file") << "missing.pem"
                                         << "key.pem"
                                         << "cannot read";
    QTest::newRow("not PEM") << "garbage.pem"
                             << "key.pem"
                             << "no PEM certificate";
    QTest::newRow("no key file") << "cert.pem"
                                 << "missing.pem"
                                 << "cannot read";
    QTest::newRow("key of another certificate") << "cert.pem"
                                                << "other-key.pem"
                                                << "belong";
    QTest::newRow("key with a passphrase") << "cert.pem"
                                           << "locked-key.pem"
                                           << "passphrase";
  }
  // A refused pair leaves the one in use.
  void credentialsRefused() {
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, reason);
    QFile garbage(dir_.filePath("garbage.pem"));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("not a certificate\n");
    garbage.close();
    std::string fingerprint, error;
    if (!QFile::exists(dir_.filePath("other-key.pem")))
      QVERIFY(platform::MakeSelfSignedCertificate(Path(dir_.filePath("other-cert.pem")),
                                                  Path(dir_.filePath("other-key.pem")), "other",
                                                  fingerprint, error));
    if (!QFile::exists(dir_.filePath("locked-key.pem"))) {
      BIO* in = BIO_new_file(Path(key_).c_str(), "r");
      EVP_PKEY* pkey = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
      BIO_free(in);
      QVERIFY(pkey != nullptr);
      BIO* out = BIO_new_file(Path(dir_.filePath("locked-key.pem")).c_str(), "w");
      QCOMPARE(PEM_write_bio_PKCS8PrivateKey(out, pkey, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                                             const_cast<char*>("secret")),
               1);
      BIO_free(out);
      EVP_PKEY_free(pkey);
    }
    QVERIFY(!platform::LoadTlsCredentials(Path(dir_.filePath(certificate)),
                                          Path(dir_.filePath(key)), error));
    QVERIFY2(QString::fromStdString(error).contains(reason), error.c_str());
    QCOMPARE(platform::TlsCertificateFingerprint(), fingerprint_);
  }

  // The handshake posts nothing until it stands; then the first write event, and data
  // both ways: received in pieces smaller than a record, and sent until it would block.
  void dataPassesBothWays() {
    Window window;
    Connected c(window);
    QVERIFY(c.Ok());
    QCOMPARE(platform::StartServerTls(c.server, 0), 0);
    QVERIFY(StateOf(c.server).negotiating);
    TlsPeer peer(std::move(c.client));
    QVERIFY(peer.Handshake());
    QVERIFY(PumpUntil([&] { return window.Count(c.server, FD_WRITE) == 2; }));
    QCOMPARE(window.Count(c.server, FD_READ), 0);
    const platform::TlsState state = StateOf(c.server);
    QVERIFY(state.established && !state.failed);
    QCOMPARE(state.protocol, std::string("TLS 1.3"));
    QVERIFY(!state.cipher.empty());

    // Upward: one receive of 1000 bytes per read event.
    std::string received;
    window.react = [&](SOCKET s, long event) {
      if (s != c.server || event != FD_READ) return;
      char buffer[1000];
      const int n = platform::recv(s, buffer, sizeof buffer, 0);
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
    };
    const std::string up = Pattern(300000);
    QVERIFY(peer.Send(up));
    QVERIFY(PumpUntil([&] { return received.size() >= up.size(); }));
    QVERIFY(received == up);

    // Downward, while the client does not read: sent until it would block, which needs
    // all the room the system has, and then closed at once. What the system had not
    // taken yet still arrives, and the TLS close after it.
    std::string down;
    const std::string chunk = Pattern(32767);
    for (;;) {
      const int n = platform::send(c.server, chunk.data(), static_cast<int>(chunk.size()), 0);
      if (n < 0) break;
      down.append(chunk, 0, static_cast<size_t>(n));
    }
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEWOULDBLOCK);
    c.Close();
    std::string got;
    bool clean = false;
    QVERIFY(peer.ReadAll(got, &clean));
    QCOMPARE(got.size(), down.size());
    QVERIFY(got == down);
    QVERIFY(clean);
  }

  // A peer that sends and closes at once, to a reader that takes a little at each read
  // event: the close is told only after the last byte, also those that the channel read
  // ahead of the reader and holds while the system already shows the end.
  void theCloseComesAfterTheLastByte() {
    Window window;
    Connected c(window);
    QVERIFY(c.Ok());
    TlsPeer peer(std::move(c.client));
    QVERIFY(Secure(window, c, peer));
    std::string received;
    size_t receivedAtClose = 0;
    window.react = [&](SOCKET s, long event) {
      if (s != c.server) return;
      if (event == FD_CLOSE) receivedAtClose = received.size();
      if (event != FD_READ) return;
      char buffer[1000];
      const int n = platform::recv(s, buffer, sizeof buffer, 0);
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
    };
    const std::string up = Pattern(300000);
    QVERIFY(peer.Send(up));
    peer.CloseCleanly();
    QVERIFY(PumpUntil([&] { return window.Count(c.server, FD_CLOSE) == 1; }, 20000));
    QCOMPARE(receivedAtClose, up.size());
    QVERIFY(received == up);
  }

  void peerCloseIsToldApart_data() {
    QTest::addColumn<bool>("cleanly");
    QTest::newRow("with the TLS close") << true;
    QTest::newRow("cut off") << false;
  }
  void peerCloseIsToldApart() {
    QFETCH(bool, cleanly);
    Window window;
    Connected c(window);
    QVERIFY(c.Ok());
    TlsPeer peer(std::move(c.client));
    QVERIFY(Secure(window, c, peer));
    std::string received;
    window.react = [&](SOCKET s, long event) {
      if (s != c.server || event != FD_READ) return;
      char buffer[4096];
      const int n = platform::recv(s, buffer, sizeof buffer, 0);
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
    };
    QVERIFY(peer.Send("last words"));
    QVERIFY(PumpUntil([&] { return received == "last words"; }));
    if (cleanly)
      peer.CloseCleanly();
    else
      peer.CloseAbruptly();
    QVERIFY(PumpUntil([&] { return window.Count(c.server, FD_CLOSE) == 1; }));
    QCOMPARE(StateOf(c.server).closedCleanly, cleanly);
    char buffer[16];
    if (cleanly) QCOMPARE(platform::recv(c.server, buffer, sizeof buffer, 0), 0);
    Settle();
    QCOMPARE(window.Count(c.server, FD_CLOSE), 1);
  }

  void dataMustResume_data() {
    QTest::addColumn<int>("offer");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("the control connection's session") << int(OwnSession) << true;
    QTest::newRow("no session") << int(NoSession) << false;
    QTest::newRow("another client's session") << int(OtherFamilySession) << false;
  }
  void dataMustResume() {
    QFETCH(int, offer);
    QFETCH(bool, accepted);
    Window window;
    // Two control connections, each in its own family; their clients read a line, so
    // that the server's session tickets have come.
    Connected control(window), other(window);
    QVERIFY(control.Ok() && other.Ok());
    TlsPeer controlPeer(std::move(control.client)), otherPeer(std::move(other.client));
    QVERIFY(Secure(window, control, controlPeer));
    QVERIFY(Secure(window, other, otherPeer));
    const std::vector<std::pair<SOCKET, TlsPeer*>> both = {{control.server, &controlPeer},
                                                           {other.server, &otherPeer}};
    for (const auto& [s, peer] : both) {
      QCOMPARE(platform::send(s, "ready\r\n", 7, 0), 7);
      QCOMPARE(peer->ReadLine(), std::string("ready"));
    }

    Connected data(window);
    QVERIFY(data.Ok());
    QCOMPARE(platform::StartServerTls(data.server, control.server), 0);
    TlsPeer dataPeer(std::move(data.client));
    const TlsSession session = offer == OwnSession           ? controlPeer.Session()
                               : offer == OtherFamilySession ? otherPeer.Session()
                                                             : TlsSession();
    dataPeer.Handshake(session);
    QVERIFY(PumpUntil([&] {
      return window.Count(data.server, FD_WRITE) + window.Count(data.server, FD_CLOSE) > 1;
    }));
    const platform::TlsState state = StateOf(data.server);
    QCOMPARE(state.established && !state.failed, accepted);
    QCOMPARE(window.Count(data.server, FD_WRITE), accepted ? 2 : 1);
    QCOMPARE(window.Count(data.server, FD_CLOSE), accepted ? 0 : 1);
    if (accepted) {
      QVERIFY(dataPeer.Reused());
      QCOMPARE(platform::send(data.server, "data", 4, 0), 4);
      QCOMPARE(window.Count(data.server, FD_READ), 0);
    } else {
      QVERIFY2(QString::fromStdString(state.failure).contains("resume"), state.failure.c_str());
      QCOMPARE(window.Error(data.server, FD_CLOSE), platform::WSAECONNABORTED);
    }
  }

  void handshakeThatStallsOrIsGarbage_data() {
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("error");
    QTest::newRow("nothing") << QByteArray() << platform::WSAETIMEDOUT;
    QTest::newRow("half a hello") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)
                                  << platform::WSAETIMEDOUT;
    QTest::newRow("a plain command")
        << QByteArray("USER anonymous\r\n") << platform::WSAECONNABORTED;
  }
  // A handshake that stalls is ended by the time-out, garbage at once; either way the
  // socket reports its close with the error and passes nothing more.
  void handshakeThatStallsOrIsGarbage() {
    QFETCH(QByteArray, sent);
    QFETCH(int, error);
    platform::SetTlsTimeout(300);
    Window window;
    Connected c(window);
    QVERIFY(c.Ok());
    QCOMPARE(platform::StartServerTls(c.server, 0), 0);
    if (!sent.isEmpty()) c.client.Send(sent.toStdString());
    QVERIFY(PumpUntil([&] { return window.Count(c.server, FD_CLOSE) == 1; }));
    QCOMPARE(window.Error(c.server, FD_CLOSE), error);
    QCOMPARE(window.Count(c.server, FD_WRITE), 1);
    QCOMPARE(window.Count(c.server, FD_READ), 0);
    const platform::TlsState state = StateOf(c.server);
    QVERIFY(state.failed && !state.established);
    QVERIFY(!state.failure.empty());
    char buffer[16];
    QCOMPARE(platform::recv(c.server, buffer, sizeof buffer, 0), platform::SOCKET_ERROR);
    QCOMPARE(platform::send(c.server, "x", 1, 0), platform::SOCKET_ERROR);
    c.Close();
    QVERIFY(c.client.WaitClosed());
  }

  void startRefused() {
    Window window;
    Connected c(window);
    QVERIFY(c.Ok());
    // A listener, a socket that is not TLS as the family, and no certificate at all.
    QCOMPARE(platform::StartServerTls(c.listener, 0), platform::SOCKET_ERROR);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEINVAL);
    QCOMPARE(platform::StartServerTls(c.server, c.listener), platform::SOCKET_ERROR);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEINVAL);
    platform::ClearTlsCredentials();
    QCOMPARE(platform::StartServerTls(c.server, 0), platform::SOCKET_ERROR);
    QCOMPARE(platform::WSAGetLastError(), platform::WSAEINVAL);
    platform::TlsState state;
    QVERIFY(!platform::GetTlsState(c.server, state));
    std::string error;
    QVERIFY(platform::LoadTlsCredentials(Path(certificate_), Path(key_), error));
    // The socket is still plain and works as one.
    QCOMPARE(platform::send(c.server, "plain\r\n", 7, 0), 7);
    QCOMPARE(c.client.ReadLine(), std::string("plain"));
  }
};

QTEST_MAIN(TestTls)
#include "tst_tls.moc"
