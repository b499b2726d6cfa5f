// The socket service over POSIX sockets. Every socket of the program is a record in one
// table, keyed by its descriptor; a notification request gives the record two
// QSocketNotifiers (readable, writable), which are enabled only while an event may be
// posted, so each event is posted once and waits for the call that re-enables it.
//
// A non-blocking connect has a timer of its own: when the connect time-out passes first,
// the attempt is dissolved and FD_CONNECT reports WSAETIMEDOUT.
//
// A connected socket whose request asks for the close but not for reading (its reading
// is paused) leaves its data to the system. The readable notifier cannot watch it (it
// would fire without end on the data waiting), so it joins the close watch instead: one
// epoll set, asking for nothing but the peer's close, a hang-up or an error, whose own
// descriptor a third notifier watches.
//
// A socket switched to TLS (StartServerTls) keeps the same events: its notifiers first
// drive the handshake, which posts nothing; once it has ended, FD_WRITE is posted as for
// a new connection, or FD_CLOSE when it failed. Afterwards send and recv go through the
// TLS channel. A channel may hold decrypted bytes that the descriptor no longer shows,
// so a receive that leaves some posts the next read event itself.
#include "platform/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/filesystem.h"
#include "platform/tlschannel.h"

// glibc may define the byte-order conversions as macros; ours are functions.
#undef htons
#undef ntohs
#undef htonl
#undef ntohl

namespace platform {
namespace {

enum class SocketState {
  Fresh,       // created, bound or not; not listening, not connected
  Listening,   // listen() succeeded
  Connecting,  // a non-blocking connect is under way
  Connected,   // connected out or accepted
};

struct CopyJob;

struct SocketRecord {
  int fd = -1;
  int family = AF_INET;  // AF_INET or AF_INET6: the addresses the socket takes
  uint64_t serial = 0;   // tells this socket from a later one with the same descriptor
  SocketState state = SocketState::Fresh;
  bool nonBlocking = false;  // set by a notification request, inherited by accept
  QPointer<QObject> window;  // where events go; null when none is requested
  unsigned message = 0;
  long mask = 0;
  bool readArmed = true;      // a read (or, when listening, an accept) event may be posted
  bool writeArmed = true;     // a write event may be posted
  bool closeSeen = false;     // the peer's close has been detected; nothing more is read
  bool closeWatched = false;  // in the close watch
  std::unique_ptr<QSocketNotifier> readable;
  std::unique_ptr<QSocketNotifier> writable;
  std::unique_ptr<TlsChannel> tls;       // TLS on this connection, once started
  std::unique_ptr<QTimer> tlsDeadline;   // ends a handshake that takes too long
  bool tlsReadWantsWrite = false;        // a TLS receive waits for room to write
  bool tlsWriteWantsRead = false;        // a TLS send waits for bytes to read
  std::unique_ptr<QTimer> connectTimer;  // runs while a non-blocking connect is under way
  // The block of a copy that uses the socket, from its start until the main thread has
  // learnt of its end: meanwhile the socket posts nothing and its notifiers are off.
  std::shared_ptr<CopyJob> copy;
};

// A connection that its owner closed while the system could not yet take its last bytes:
// those given to CloseSocketAfterSending, and on a TLS connection its last records (its
// TLS close among them). The descriptor stays open, out of the table, until they have
// gone or the linger time has passed.
struct Lingering {
  int fd = -1;
  std::unique_ptr<TlsChannel> tls;  // null on a plain connection
  std::string unsent;               // the owner's bytes still to go, before any TLS close
  std::chrono::steady_clock::time_point until;
};

struct Service {
  int startups = 0;
  uint64_t nextSerial = 1;
  std::unordered_map<int, std::unique_ptr<SocketRecord>> sockets;
  int connectTimeoutMs = 10000;
  int servicePortOverride = 0;  // 0: none; AnyFreePort: port 0
  std::string servicesFile;     // empty: the system's database
  ServEnt service;              // what getservbyname returned last
  bool postRoutineAdded = false;
  int closeWatchFd = -1;  // the epoll set of the close watch, made when first needed
  std::unique_ptr<QSocketNotifier> closeWatcher;
  int tlsHandshakeTimeoutMs = 10000;
  std::vector<Lingering> lingering;
  size_t lingeringBytes = 0;              // the owners' unsent bytes of all lingering connections
  std::unique_ptr<QTimer> lingerTimer;    // runs while a connection lingers
  std::unique_ptr<QTimer> bufferedCheck;  // offers the bytes that TLS channels hold
  uint64_t nextCopy = 1;                  // the number of the next block of a copy
  std::unordered_map<uint64_t, std::shared_ptr<CopyJob>> copies;  // blocks not yet collected
};

constexpr int DefaultConnectTimeoutMs = 10000;
constexpr int DefaultTlsHandshakeTimeoutMs = 10000;
constexpr int LingerPollMs = 20;
// How long a connection closed with bytes of its owner's still to send may linger, and
// how many such bytes all of them together may hold.
constexpr int LingerTimeoutMs = 30000;
constexpr size_t LingerBytesLimit = 8 * 1024 * 1024;
constexpr int TlsFilePieceBytes = 32768;  // a TLS download's read and send, two records
constexpr long AllEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;

Service& Svc() {
  static Service service;
  return service;
}

thread_local int lastError = 0;

// The Windows Sockets code of an errno value.
int WsaCode(int err) {
  switch (err) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    case EWOULDBLOCK:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
    case EPROTO:  // accept: the waiting connection failed before it was taken
      return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE:  // the connection is gone (the service has no shutdown of its own)
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETOOMANYREFS:
      return WSAETOOMANYREFS;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return WSAENOTEMPTY;
    case EUSERS:
      return WSAEUSERS;
    case EDQUOT:
      return WSAEDQUOT;
    case ESTALE:
      return WSAESTALE;
    case EREMOTE:
      return WSAEREMOTE;
    default:
      // Windows Sockets numbers its codes 10000 plus the BSD errno; below 35 Linux's
      // numbers are the BSD ones, so an unlisted one keeps its number (and reads as an
      // unknown error). Above that the numbers differ and could name a wrong error.
      return err > 0 && err < 35 ? 10000 + err : WSAEINVAL;
  }
}

int Fail(int code) {
  lastError = code;
  return SOCKET_ERROR;
}

int FailErrno(int err) { return Fail(WsaCode(err)); }

void StopCopy(SocketRecord& record);

// The record of a socket of this service, or null with the last error set. A block of a
// copy that uses the socket ends first: nothing else touches the socket while it runs.
SocketRecord* Find(SOCKET s) {
  if (Svc().startups == 0) {
    lastError = WSANOTINITIALISED;
    return nullptr;
  }
  auto it = Svc().sockets.find(s);
  if (it == Svc().sockets.end()) {
    lastError = WSAENOTSOCK;
    return nullptr;
  }
  if (it->second->copy) StopCopy(*it->second);
  return it->second.get();
}

// A new descriptor of 0 would read as "no socket" to the callers: move it up.
int AboveZero(int fd) {
  if (fd != 0) return fd;
  int moved = ::fcntl(0, F_DUPFD_CLOEXEC, 1);
  int err = errno;
  ::close(0);
  errno = err;
  return moved;
}

SocketRecord& AddRecord(int fd, int family) {
  auto record = std::make_unique<SocketRecord>();
  record->fd = fd;
  record->family = family;
  record->serial = Svc().nextSerial++;
  SocketRecord& result = *record;
  Svc().sockets[fd] = std::move(record);
  return result;
}

// A socket address of either family in the system's form.
struct SystemAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* Name() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* Name() { return reinterpret_cast<sockaddr*>(&storage); }
};

constexpr int SystemFamily(const SockAddrIn*) { return AF_INET; }
constexpr int SystemFamily(const SockAddrIn6*) { return AF_INET6; }

// An address the caller passes in, for a socket of `record`'s family.
bool ToSystem(const SocketRecord& record, const SockAddrIn* addr, int length, SystemAddress& out) {
  if (addr == nullptr || length < static_cast<int>(sizeof(SockAddrIn))) {
    lastError = WSAEFAULT;
    return false;
  }
  if (addr->sin_family != PF_INET_FAMILY || record.family != AF_INET) {
    lastError = WSAEAFNOSUPPORT;
    return false;
  }
  out = {};
  auto& in = reinterpret_cast<sockaddr_in&>(out.storage);
  in.sin_family = AF_INET;
  in.sin_port = addr->sin_port;
  in.sin_addr.s_addr = addr->sin_addr.s_addr;
  out.length = sizeof in;
  return true;
}

bool ToSystem(const SocketRecord& record, const SockAddrIn6* addr, int length, SystemAddress& out) {
  if (addr == nullptr || length < static_cast<int>(sizeof(SockAddrIn6))) {
    lastError = WSAEFAULT;
    return false;
  }
  if (addr->sin6_family != PF_INET6_FAMILY || record.family != AF_INET6) {
    lastError = WSAEAFNOSUPPORT;
    return false;
  }
  out = {};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out.storage);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = addr->sin6_port;
  in6.sin6_flowinfo = addr->sin6_flowinfo;
  std::memcpy(in6.sin6_addr.s6_addr, addr->sin6_addr.Byte, 16);
  in6.sin6_scope_id = addr->sin6_scope_id;
  out.length = sizeof in6;
  return true;
}

void FromSystem(const SystemAddress& in, SockAddrIn* addr, int* length) {
  if (addr == nullptr) return;
  const auto& system = reinterpret_cast<const sockaddr_in&>(in.storage);
  *addr = {};
  addr->sin_family = PF_INET_FAMILY;
  addr->sin_port = system.sin_port;
  addr->sin_addr.s_addr = system.sin_addr.s_addr;
  *length = sizeof(SockAddrIn);
}

void FromSystem(const SystemAddress& in, SockAddrIn6* addr, int* length) {
  if (addr == nullptr) return;
  const auto& system = reinterpret_cast<const sockaddr_in6&>(in.storage);
  *addr = {};
  addr->sin6_family = PF_INET6_FAMILY;
  addr->sin6_port = system.sin6_port;
  addr->sin6_flowinfo = system.sin6_flowinfo;
  std::memcpy(addr->sin6_addr.Byte, system.sin6_addr.s6_addr, 16);
  addr->sin6_scope_id = system.sin6_scope_id;
  *length = sizeof(SockAddrIn6);
}

// Room for the address that a call hands back, of the socket's own family.
template <typename Address>
bool AddressOutOk(const SocketRecord& record, Address* addr, int* length) {
  if (addr == nullptr) return true;
  if (length == nullptr || *length < static_cast<int>(sizeof(Address))) {
    lastError = WSAEFAULT;
    return false;
  }
  if (record.family != SystemFamily(addr)) {
    lastError = WSAEAFNOSUPPORT;
    return false;
  }
  return true;
}

// Connected sockets take urgent data inline, so a client's Telnet synch arrives in the
// byte stream, and send each reply at once: with Nagle's algorithm a short reply that
// follows another (a 226 after its 150) waits for the client's delayed acknowledgement.
void MarkConnected(SocketRecord& record) {
  int one = 1;
  ::setsockopt(record.fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  ::setsockopt(record.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  record.state = SocketState::Connected;
  record.readArmed = true;
  record.writeArmed = true;
  record.closeSeen = false;
}

// A socket's event, held while its notifier runs (see FromNotifier).
struct HeldMessage {
  QPointer<QObject> window;
  unsigned message = 0;
  int fd = -1;
  long word = 0;
  uint64_t serial = 0;
};

// While a notifier runs: its first event is held here, to be delivered once the notifier
// is done with the socket's record.
bool holdingEvents = false;
std::optional<HeldMessage> heldMessage;
int queuedMessages = 0;  // SocketMessages posted and not yet delivered or dropped
// While an event is delivered from its notifier: the connections that its handler
// accepts, whose first write event is told when the handler returns.
bool deliveringDirectly = false;
std::vector<std::pair<int, uint64_t>> freshConnections;

void Enqueue(const HeldMessage& held) {
  if (!held.window) return;
  ++queuedMessages;
  QCoreApplication::postEvent(
      held.window, new SocketMessage(held.message, held.fd, held.word, held.serial, true));
}

void Post(const SocketRecord& record, long event, int error) {
  if (!record.window || (record.mask & event) == 0) return;
  const long word = event | (static_cast<long>(error & 0xFFFF) << 16);
  const HeldMessage message{record.window, record.message, record.fd, word, record.serial};
  if (holdingEvents && !heldMessage) {
    heldMessage = message;
    return;
  }
  // A second event of the same notifier: both take their places in the queue, in order.
  if (heldMessage) Enqueue(*std::exchange(heldMessage, std::nullopt));
  Enqueue(message);
}

bool CopyEndsWaiting();
void TellCopyEndsNow();
void OfferFirstWrite(int fd, uint64_t serial);
bool DeliverHeld();

// Runs a notifier's routine with its first event held, then delivers that event; true
// when it went to the window at once.
template <typename Routine>
bool RunHolding(Routine routine) {
  holdingEvents = true;
  routine();
  holdingEvents = false;
  return DeliverHeld();
}

// The held event goes to the window at once, unless socket events or copies' ends wait
// in the queue (it is then posted behind them); true when it went at once.
bool DeliverHeld() {
  if (!heldMessage) return false;
  const HeldMessage held = *std::exchange(heldMessage, std::nullopt);
  if (!held.window) return false;
  if (queuedMessages > 0 || CopyEndsWaiting()) {
    Enqueue(held);
    return false;
  }
  const size_t accepted = freshConnections.size();
  const bool outer = std::exchange(deliveringDirectly, true);
  SocketMessage message(held.message, held.fd, held.word, held.serial, false);
  QCoreApplication::sendEvent(held.window, &message);
  deliveringDirectly = outer;
  // The connections that this handler accepted (not those of a handler around it, whose
  // nested loop ran this one).
  while (freshConnections.size() > accepted) {
    const auto [fd, serial] = freshConnections[accepted];
    freshConnections.erase(freshConnections.begin() + static_cast<std::ptrdiff_t>(accepted));
    RunHolding([fd = fd, serial = serial] { OfferFirstWrite(fd, serial); });
  }
  return true;
}

// Runs a notifier's routine (OnReadable, OnWritable, OnCloseWatch) and delivers the
// event that it posted, if only one, at once rather than through the event queue: the
// queue would cost the loop a turn (a wake-up written and read, another poll) for each
// command of each client. Only when no other socket event and no copy's end waits in the
// queue, so that events still arrive in the order they were posted; and only here, where
// the loop has called the notifier, so that a handler never runs inside a socket call of
// another handler.
//
// Two things that the next turn would tell are told as the handler returns: the first
// write event of a connection that it accepted, once the connection takes writes (see
// OfferFirstWrite), and the ends of blocks that have ended by then, such as the block of
// a small file that the handler ran on this thread, so that the client has its last
// bytes and their close together.
template <typename Routine>
void FromNotifier(Routine routine) {
  if (RunHolding(routine) && queuedMessages == 0) TellCopyEndsNow();
}

// What a TLS socket waits for: the handshake's next step, or, once it stands, the read
// event's bytes and any bytes that a send waits for.
bool TlsWantsReadable(const SocketRecord& record) {
  const TlsChannel& tls = *record.tls;
  if (tls.Handshaking()) return tls.Wants() == TlsChannel::Want::Read;
  if (tls.Failed()) return false;
  return record.tlsWriteWantsRead ||
         ((record.mask & FD_READ) != 0 && record.readArmed && !record.closeSeen);
}

bool TlsWantsWritable(const SocketRecord& record) {
  const TlsChannel& tls = *record.tls;
  if (tls.HasUnsentOutput()) return true;
  if (tls.Handshaking()) return tls.Wants() == TlsChannel::Want::Write;
  if (tls.Failed()) return false;
  return record.tlsReadWantsWrite || ((record.mask & FD_WRITE) != 0 && record.writeArmed);
}

bool WantReadable(const SocketRecord& record) {
  if (!record.window) return false;
  switch (record.state) {
    case SocketState::Listening:
      return (record.mask & FD_ACCEPT) != 0 && record.readArmed;
    case SocketState::Connected:
      if (record.tls) return TlsWantsReadable(record);
      return (record.mask & FD_READ) != 0 && record.readArmed && !record.closeSeen;
    default:
      return false;
  }
}

// A connected socket that asks for the close and not for reading is watched for the close.
bool WantCloseWatch(const SocketRecord& record) {
  if (record.tls && (record.tls->Handshaking() || record.tls->Failed())) return false;
  return record.window && record.state == SocketState::Connected &&
         (record.mask & (FD_READ | FD_CLOSE)) == FD_CLOSE && !record.closeSeen;
}

void OnCloseWatch();

void EnsurePostRoutine();

// Puts the socket into the close watch or takes it out.
void WatchClose(SocketRecord& record, bool wanted) {
  if (record.closeWatched == wanted) return;
  Service& svc = Svc();
  if (wanted && svc.closeWatchFd < 0) {
    svc.closeWatchFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (svc.closeWatchFd < 0) return;
    EnsurePostRoutine();
    svc.closeWatcher = std::make_unique<QSocketNotifier>(svc.closeWatchFd, QSocketNotifier::Read);
    QObject::connect(svc.closeWatcher.get(), &QSocketNotifier::activated, svc.closeWatcher.get(),
                     [] { FromNotifier(OnCloseWatch); });
  }
  if (svc.closeWatchFd < 0) {
    record.closeWatched = false;
    return;
  }
  epoll_event interest{};
  interest.events = EPOLLRDHUP;  // a hang-up and an error are reported without asking
  interest.data.fd = record.fd;
  const int done =
      ::epoll_ctl(svc.closeWatchFd, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, record.fd, &interest);
  record.closeWatched = wanted && done == 0;
}

bool WantWritable(const SocketRecord& record) {
  if (!record.window) return false;
  switch (record.state) {
    case SocketState::Connecting:
      return true;  // to learn how the connect ended
    case SocketState::Connected:
      if (record.tls) return TlsWantsWritable(record);
      return (record.mask & FD_WRITE) != 0 && record.writeArmed;
    default:
      return false;
  }
}

// Enables exactly the notifiers whose events may be posted now: none while a worker
// copies on the socket.
void Rearm(SocketRecord& record) {
  if (record.copy) {
    if (record.readable) record.readable->setEnabled(false);
    if (record.writable) record.writable->setEnabled(false);
    WatchClose(record, false);
    return;
  }
  if (record.readable) record.readable->setEnabled(WantReadable(record));
  if (record.writable) record.writable->setEnabled(WantWritable(record));
  WatchClose(record, WantCloseWatch(record));
}

SocketRecord* Current(int fd, uint64_t serial) {
  auto it = Svc().sockets.find(fd);
  if (it == Svc().sockets.end() || it->second->serial != serial) return nullptr;
  return it->second.get();
}

// A peek tells waiting data (read) from the peer's close (0 bytes) or reset; a close is
// therefore seen only once the data before it has been received.
void OfferReadOrClose(SocketRecord& record) {
  char byte;
  ssize_t n = ::recv(record.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    record.readArmed = false;
    Rearm(record);
    Post(record, FD_READ, 0);
  } else if (n == 0) {
    record.closeSeen = true;
    Rearm(record);
    Post(record, FD_CLOSE, 0);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    record.closeSeen = true;
    Rearm(record);
    Post(record, FD_CLOSE, WsaCode(errno));
  } else {
    Rearm(record);
  }
}

// ---- TLS on a connected socket --------------------------------------------------------

// Bytes that a TLS channel holds are offered once the event being handled has ended:
// one read event for each socket whose read is armed, however many receives left some.
void OfferBufferedInput() {
  for (auto& entry : Svc().sockets) {
    SocketRecord& record = *entry.second;
    if (record.copy || !record.tls || !record.window || record.tls->Handshaking() ||
        record.tls->Failed())
      continue;
    if ((record.mask & FD_READ) != 0 && record.readArmed && !record.closeSeen &&
        record.tls->HasBufferedInput()) {
      record.readArmed = false;
      Rearm(record);
      Post(record, FD_READ, 0);
    }
  }
}

void ScheduleBufferedInput() {
  Service& svc = Svc();
  if (!svc.bufferedCheck) {
    EnsurePostRoutine();
    svc.bufferedCheck = std::make_unique<QTimer>();
    svc.bufferedCheck->setSingleShot(true);
    QObject::connect(svc.bufferedCheck.get(), &QTimer::timeout, svc.bufferedCheck.get(),
                     [] { OfferBufferedInput(); });
  }
  if (!svc.bufferedCheck->isActive()) svc.bufferedCheck->start(0);
}

// A failed channel reports the peer's close, once: its owner then closes the socket.
void ReportTlsFailure(SocketRecord& record) {
  if (record.tlsDeadline) record.tlsDeadline->stop();
  record.tls->FlushOutput();  // the alert that tells the client why, if the system takes it
  if (record.closeSeen) {
    Rearm(record);
    return;
  }
  record.closeSeen = true;
  Rearm(record);
  Post(record, FD_CLOSE, record.tls->ErrorCode());
}

void DriveHandshake(SocketRecord& record) {
  TlsChannel& tls = *record.tls;
  tls.FlushOutput();
  if (!tls.Failed()) tls.Handshake();
  tls.FlushOutput();
  if (tls.Failed()) {
    ReportTlsFailure(record);
    return;
  }
  if (tls.Handshaking()) {
    Rearm(record);
    return;
  }
  // The connection stands: its first write event, as for a new connection, and the
  // bytes that came with the end of the handshake.
  if (record.tlsDeadline) record.tlsDeadline->stop();
  record.writeArmed = false;
  record.readArmed = true;
  if (tls.HasBufferedInput()) ScheduleBufferedInput();
  Rearm(record);
  Post(record, FD_WRITE, 0);
}

void OnTlsDeadline(int fd, uint64_t serial) {
  SocketRecord* record = Current(fd, serial);
  if (record != nullptr && record->copy) StopCopy(*record);
  if (record == nullptr || !record->tls || !record->tls->Handshaking()) return;
  record->tls->Fail(WSAETIMEDOUT, "the TLS negotiation did not end in time");
  ReportTlsFailure(*record);
}

void OnTlsReadable(SocketRecord& record) {
  TlsChannel& tls = *record.tls;
  if (tls.Handshaking()) {
    DriveHandshake(record);
    return;
  }
  if (tls.Failed()) {
    Rearm(record);
    return;
  }
  if (record.tlsWriteWantsRead) {  // a send waited for these bytes: it may go on
    record.tlsWriteWantsRead = false;
    record.writeArmed = false;
    Post(record, FD_WRITE, 0);
  }
  if ((record.mask & FD_READ) != 0 && record.readArmed && !record.closeSeen) {
    // Bytes that the channel has read ahead come before the end that the descriptor
    // may already show: the close is told once they have been received.
    if (tls.HasBufferedInput()) {
      record.readArmed = false;
      Rearm(record);
      Post(record, FD_READ, 0);
      return;
    }
    OfferReadOrClose(record);
  } else {
    Rearm(record);
  }
}

void OnTlsWritable(SocketRecord& record) {
  TlsChannel& tls = *record.tls;
  const bool flushed = tls.FlushOutput();
  if (tls.Handshaking()) {
    DriveHandshake(record);
    return;
  }
  if (tls.Failed()) {
    ReportTlsFailure(record);
    return;
  }
  if (!flushed) {
    Rearm(record);
    return;
  }
  if (record.tlsReadWantsWrite) {  // a receive waited for room to write: it may go on
    record.tlsReadWantsWrite = false;
    if ((record.mask & FD_READ) != 0 && !record.closeSeen) {
      record.readArmed = false;
      Post(record, FD_READ, 0);
    }
  }
  if ((record.mask & FD_WRITE) != 0 && record.writeArmed) {
    record.writeArmed = false;
    Post(record, FD_WRITE, 0);
  }
  Rearm(record);
}

// What a TLS receive that returned `got` leaves the socket to do: its next events, the
// peer's close after the bytes, a failure. The receive's error code when `got` is -1.
int SettleTlsReceive(SocketRecord& record, int got) {
  TlsChannel& tls = *record.tls;
  if (got > 0) {
    record.readArmed = true;
    if (tls.HasBufferedInput()) ScheduleBufferedInput();
    // The TLS close, or a failure, that came after these bytes is reported after them.
    if ((tls.PeerClosedCleanly() || tls.Failed()) && !record.closeSeen) {
      record.closeSeen = true;
      Rearm(record);
      Post(record, FD_CLOSE, tls.Failed() ? tls.ErrorCode() : 0);
      return 0;
    }
    Rearm(record);
    return 0;
  }
  if (got == 0) {
    if (tls.PeerClosedCleanly() && !record.closeSeen) {
      record.closeSeen = true;
      Rearm(record);
      Post(record, FD_CLOSE, 0);
    }
    return 0;
  }
  const int code = tls.ErrorCode();
  if (tls.Failed()) {
    ReportTlsFailure(record);
    return code;
  }
  if (tls.Wants() == TlsChannel::Want::Write)
    record.tlsReadWantsWrite = true;
  else
    record.readArmed = true;
  Rearm(record);
  return WSAEWOULDBLOCK;
}

int TlsReceive(SocketRecord& record, char* buffer, int length, int flags) {
  if ((flags & MSG_OUT_OF_BAND) != 0) return Fail(WSAEOPNOTSUPP);
  const int got = record.tls->Read(buffer, length, (flags & MSG_PEEK_ONLY) != 0);
  const int code = SettleTlsReceive(record, got);
  return got >= 0 ? got : Fail(code);
}

// What a TLS send that returned `sent` leaves the socket to do; its error code when
// `sent` is -1.
int SettleTlsSend(SocketRecord& record, int sent) {
  TlsChannel& tls = *record.tls;
  if (sent >= 0) {
    Rearm(record);  // what the system did not take waits for the writable notifier
    return 0;
  }
  const int code = tls.ErrorCode();
  if (tls.Failed()) {
    ReportTlsFailure(record);
    return code;
  }
  if (tls.Wants() == TlsChannel::Want::Read)
    record.tlsWriteWantsRead = true;
  else
    record.writeArmed = true;
  Rearm(record);
  return WSAEWOULDBLOCK;
}

int TlsSend(SocketRecord& record, const char* data, int length, int flags) {
  if ((flags & MSG_OUT_OF_BAND) != 0) return Fail(WSAEOPNOTSUPP);
  const int sent = record.tls->Write(data, length);
  const int code = SettleTlsSend(record, sent);
  return sent >= 0 ? sent : Fail(code);
}

// A file through TLS: the system cannot encrypt what sendfile hands it, so the bytes are
// read and sent through the channel, one piece at a time and only while the channel
// takes them; a piece it does not take is read again next time.
int TlsTransmitFile(SocketRecord& record, int fd, int length) {
  static std::vector<char> piece(TlsFilePieceBytes);
  int total = 0;
  while (total < length) {
    // Nothing is read while the channel cannot take it (the error is TlsSend's).
    if (TlsSend(record, piece.data(), 0, 0) < 0) return total > 0 ? total : SOCKET_ERROR;
    const size_t wanted = static_cast<size_t>(std::min(length - total, TlsFilePieceBytes));
    ssize_t got;
    do {
      got = ::read(fd, piece.data(), wanted);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return total > 0 ? total : Fail(WSAEFAULT);
    if (got == 0) return total;
    const int sent = TlsSend(record, piece.data(), static_cast<int>(got), 0);
    if (sent < got) ::lseek(fd, -static_cast<off_t>(got - std::max(sent, 0)), SEEK_CUR);
    if (sent < 0) return total > 0 ? total : SOCKET_ERROR;
    total += sent;
  }
  return total;
}

// ---- The copy of a transfer's bytes on worker threads ---------------------------------
//
// A block is a job for the pool: queued by the main thread, run by a worker, and then
// handed back. Its fields up to `stop` are set before it is queued and read-only after;
// the worker writes the rest while it runs, and the main thread reads them only once
// the pool's mutex has told it that the job is done. The socket's record, its
// notifiers and the engine's state are touched by the main thread alone: when the job
// ends, the socket is brought up to date as its last send or receive would have left
// it (SettleCopySocket), by the first of the end's event, a stop or the collection.

constexpr int SendFilePieceBytes = 1024 * 1024;  // one sendfile call of a block at most
constexpr int MostCopyThreads = 8;

struct CopyJob {
  enum class Kind { Send, Receive };
  enum class Stage { Queued, Running, Done };
  Kind kind = Kind::Send;
  uint64_t number = 0;
  SOCKET socket = 0;  // the socket's number and serial, to find its record again
  uint64_t serial = 0;
  int fd = -1;                // the socket's descriptor
  TlsChannel* tls = nullptr;  // its TLS channel, or null
  File* file = nullptr;       // main thread: the file, until the block is collected
  int fileFd = -1;            // the file's descriptor (download)
  File* writeTo = nullptr;    // upload: where the bytes go; null: counted only
  char* buffer = nullptr;     // upload
  int capacity = 0;
  int64_t limit = 0;
  bool disconnectAtEnd = false;  // download: the file's end ends the sending
  CopyEnded ended;
  std::atomic<bool> stop{false};                // the main thread wants the block to end now
  std::chrono::steady_clock::time_point until;  // the block ends by then (set as it runs)
  Stage stage = Stage::Queued;                  // under the pool's mutex
  // Written by the worker.
  CopyResult result;
  bool called = false;      // a send or receive was made
  int lastCall = 0;         // the result of the last one
  bool wouldBlock = false;  // it failed because the socket would block
  bool settled = false;     // main thread: the socket has been brought up to date
};

}  // namespace

// What a block uses of a file.
namespace detail {
struct FileAccess {
  static int Descriptor(const File& file) { return file.fd_; }
  static std::function<void()>& StopCopy(File& file) { return file.stopCopy_; }
};
}  // namespace detail

namespace {

// Whether the block ends before its next call: the main thread has asked it to, or its
// time is up (which its result then tells).
bool Stopping(CopyJob& job) {
  if (job.stop.load(std::memory_order_relaxed)) return true;
  if (std::chrono::steady_clock::now() < job.until) return false;
  job.result.timeUp = true;
  return true;
}

void SetCork(int fd, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// A download's block on a plain socket: sendfile from the file's position.
void SendPlain(CopyJob& job) {
  CopyResult& r = job.result;
  // A block that may reach the file's end holds its last bytes back (the cork) until it
  // knows: at the end the shutdown sends them with the end of sending, in one segment
  // that the client takes in one wake-up; a block that ends before the file lets them go.
  bool shutDown = false;
  if (job.disconnectAtEnd) SetCork(job.fd, true);
  const auto release = qScopeGuard([&job, &shutDown] {
    if (job.disconnectAtEnd && !shutDown) SetCork(job.fd, false);
  });
  while (r.moved < job.limit) {
    if (Stopping(job)) break;
    const auto piece =
        static_cast<size_t>(std::min<int64_t>(job.limit - r.moved, SendFilePieceBytes));
    ssize_t sent;
    do {
      sent = ::sendfile(job.fd, job.fileFd, nullptr, piece);
    } while (sent < 0 && errno == EINTR);
    job.called = true;
    if (sent > 0) {
      r.moved += sent;
      continue;
    }
    if (sent == 0) {
      r.last = 0;
      if (job.disconnectAtEnd) shutDown = ::shutdown(job.fd, SHUT_WR) == 0;
      return;
    }
    const int err = errno;
    r.last = -1;
    switch (err) {
      case EAGAIN:
        job.wouldBlock = true;
        r.error = WSAEWOULDBLOCK;
        break;
      case EIO:  // the file's side: it cannot be read (or not this way)
      case EINVAL:
      case EBADF:
      case EOVERFLOW:
      case ESPIPE:
        r.error = WSAEFAULT;
        break;
      default:
        r.error = WsaCode(err);
    }
    return;
  }
  r.stopped = true;
}

// The error of a TLS call that returned -1 on the worker.
int TlsCallError(const TlsChannel& tls) { return tls.Failed() ? tls.ErrorCode() : WSAEWOULDBLOCK; }

// A download's block through TLS: the file is read and sent through the channel a piece
// at a time, as TlsTransmitFile does.
void SendThroughTls(CopyJob& job) {
  thread_local std::vector<char> piece(TlsFilePieceBytes);
  TlsChannel& tls = *job.tls;
  CopyResult& r = job.result;
  while (r.moved < job.limit) {
    if (Stopping(job)) break;
    // Nothing is read while the channel cannot take it.
    job.called = true;
    job.lastCall = tls.Write(piece.data(), 0);
    if (job.lastCall < 0) {
      r.last = -1;
      r.error = TlsCallError(tls);
      return;
    }
    const auto wanted =
        static_cast<size_t>(std::min<int64_t>(job.limit - r.moved, TlsFilePieceBytes));
    ssize_t got;
    do {
      got = ::read(job.fileFd, piece.data(), wanted);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      r.last = got < 0 ? -1 : 0;
      r.error = got < 0 ? WSAEFAULT : 0;
      return;
    }
    const int sent = tls.Write(piece.data(), static_cast<int>(got));
    job.lastCall = sent;
    if (sent < got) ::lseek(job.fileFd, -static_cast<off_t>(got - std::max(sent, 0)), SEEK_CUR);
    if (sent < 0) {
      r.last = -1;
      r.error = TlsCallError(tls);
      return;
    }
    r.moved += sent;
  }
  r.stopped = true;
}

// An upload's block: receives into the buffer, and writes each full buffer and what it
// holds at the end. After a failed write nothing more is written: later bytes would land
// at the wrong place.
void Receive(CopyJob& job) {
  CopyResult& r = job.result;
  int gathered = 0;
  auto write = [&job, &r, &gathered] {
    if (gathered > 0 && job.writeTo != nullptr && !r.writeFailed &&
        job.writeTo->Write(job.buffer, gathered) != gathered)
      r.writeFailed = true;
    gathered = 0;
  };
  r.stopped = true;
  while (r.moved < job.limit) {
    if (Stopping(job)) break;
    const int room =
        static_cast<int>(std::min<int64_t>(job.capacity - gathered, job.limit - r.moved));
    int got;
    int error = 0;
    if (job.tls) {
      got = job.tls->Read(job.buffer + gathered, room, false);
      if (got < 0) error = TlsCallError(*job.tls);
    } else {
      ssize_t n;
      do {
        n = ::recv(job.fd, job.buffer + gathered, static_cast<size_t>(room), 0);
      } while (n < 0 && errno == EINTR);
      got = static_cast<int>(n);
      if (n < 0) error = WsaCode(errno);
    }
    job.called = true;
    job.lastCall = got;
    if (got <= 0) {
      r.stopped = false;
      r.last = got < 0 ? -1 : 0;
      r.error = error;
      break;
    }
    r.moved += got;
    gathered += got;
    if (gathered == job.capacity) write();
    // The peer's TLS close, or a failure, after these bytes: the socket tells it.
    if (job.tls && (job.tls->PeerClosedCleanly() || job.tls->Failed())) {
      r.stopped = false;
      r.last = 0;
      break;
    }
  }
  write();
}

void RunCopy(CopyJob& job) {
  job.until = std::chrono::steady_clock::now() + CopyBlockTime;
  if (job.kind == CopyJob::Kind::Receive)
    Receive(job);
  else if (job.tls)
    SendThroughTls(job);
  else
    SendPlain(job);
}

void DrainCopyEnds();

// Receives the pool's word that blocks have ended, on the main thread.
class CopyEndReceiver : public QObject {
 public:
  explicit CopyEndReceiver(QObject* parent) : QObject(parent) {}
  ~CopyEndReceiver() override;
  static QEvent::Type Type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
  }
  bool event(QEvent* event) override {
    if (event->type() != Type()) return QObject::event(event);
    DrainCopyEnds();
    return true;
  }
};

// The workers. They start when first needed, up to CopyThreads(), and live until the
// program ends. A block queued while every worker is busy waits for one.
class CopyPool {
 public:
  ~CopyPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quitting_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  void Queue(const std::shared_ptr<CopyJob>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    Hear();
    queue_.push_back(job);
    if (static_cast<int>(queue_.size()) > idle_ &&
        static_cast<int>(threads_.size()) < CopyThreads())
      threads_.emplace_back([this] { Work(); });
    work_.notify_one();
  }

  // Runs the block here and now, on the main thread; its end is told as a worker's is.
  void RunHere(const std::shared_ptr<CopyJob>& job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Hear();
      job->stage = CopyJob::Stage::Running;
    }
    RunCopy(*job);
    std::lock_guard<std::mutex> lock(mutex_);
    Finish(job);
  }

  // Asks the block to end at once and waits until it has: a block still queued never runs.
  void Stop(CopyJob& job) {
    job.stop.store(true, std::memory_order_relaxed);
    std::unique_lock<std::mutex> lock(mutex_);
    if (job.stage == CopyJob::Stage::Queued) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (it->get() == &job) {
          std::shared_ptr<CopyJob> taken = *it;
          queue_.erase(it);
          taken->result.stopped = true;
          Finish(taken);
          return;
        }
    }
    done_.wait(lock, [&job] { return job.stage == CopyJob::Stage::Done; });
  }

  // The blocks that have ended since the last call, in the order they ended; the word
  // for the next ones is made ready.
  std::vector<std::shared_ptr<CopyJob>> TakeEnded() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (word_ == nullptr) word_ = new QEvent(CopyEndReceiver::Type());
    return std::exchange(ended_, {});
  }

  // Whether blocks have ended that the main thread has not yet taken.
  bool EndsWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !ended_.empty();
  }

  // On the main thread: the event that tells of ended blocks, if any have ended, is
  // delivered now rather than in its turn in the queue (it goes through the
  // application's event filters as in its turn).
  void TellEndsNow() {
    QPointer<QObject> receiver;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_.empty()) return;
      receiver = receiver_;
    }
    if (receiver) QCoreApplication::sendPostedEvents(receiver, CopyEndReceiver::Type());
  }

  void ReceiverGone(CopyEndReceiver* receiver) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (receiver_ != receiver) return;
    receiver_ = nullptr;
    delete std::exchange(word_, nullptr);
  }

 private:
  // Under the mutex, on the main thread: what tells it of ended blocks is ready.
  void Hear() {
    if (word_ == nullptr) word_ = new QEvent(CopyEndReceiver::Type());
    if (receiver_ == nullptr) {
      receiver_ = new CopyEndReceiver(QCoreApplication::instance());
      // Blocks that ended while there was none to hear of them.
      if (!ended_.empty()) QCoreApplication::postEvent(receiver_, std::exchange(word_, nullptr));
    }
  }

  // Under the mutex: the job is done, and the main thread hears of it.
  void Finish(const std::shared_ptr<CopyJob>& job) {
    job->stage = CopyJob::Stage::Done;
    ended_.push_back(job);
    // One word for all the blocks that end before the main thread takes them. It is made
    // on the main thread, which alone reads it, and handed over through the event queue.
    if (ended_.size() == 1 && receiver_ != nullptr && word_ != nullptr)
      QCoreApplication::postEvent(receiver_, std::exchange(word_, nullptr));
    done_.notify_all();
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ++idle_;
      work_.wait(lock, [this] { return quitting_ || !queue_.empty(); });
      --idle_;
      if (quitting_) break;
      std::shared_ptr<CopyJob> job = std::move(queue_.front());
      queue_.pop_front();
      job->stage = CopyJob::Stage::Running;
      lock.unlock();
      RunCopy(*job);
      lock.lock();
      Finish(job);
    }
    lock.unlock();
    TlsChannel::ThreadEnd();
  }

  std::mutex mutex_;
  std::condition_variable work_;  // a block waits, or the workers are to end
  std::condition_variable done_;  // a block has ended
  std::deque<std::shared_ptr<CopyJob>> queue_;
  std::vector<std::shared_ptr<CopyJob>> ended_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool quitting_ = false;
  CopyEndReceiver* receiver_ = nullptr;  // lives on the main thread
  QEvent* word_ = nullptr;               // the next event that tells it of ended blocks, once made
};

CopyPool& Pool() {
  static CopyPool pool;
  return pool;
}

CopyEndReceiver::~CopyEndReceiver() { Pool().ReceiverGone(this); }

bool CopyEndsWaiting() { return Pool().EndsWaiting(); }

void TellCopyEndsNow() { Pool().TellEndsNow(); }

// Brings the block's socket up to date, once, as its last send or receive would have left
// it; its notifiers run again.
void SettleCopySocket(CopyJob& job) {
  if (job.settled) return;
  job.settled = true;
  SocketRecord* record = Current(job.socket, job.serial);
  if (record == nullptr || record->copy.get() != &job) return;
  const std::shared_ptr<CopyJob> keep = std::move(record->copy);
  if (job.called && record->tls) {
    if (job.kind == CopyJob::Kind::Send)
      SettleTlsSend(*record, job.lastCall);
    else
      SettleTlsReceive(*record, job.lastCall);
  } else if (job.called) {
    if (job.kind == CopyJob::Kind::Receive) record->readArmed = true;  // as after a recv
    if (job.wouldBlock) record->writeArmed = true;  // the next write event says when
  }
  Rearm(*record);
}

// Stops the block, waits for it, and brings its socket up to date; it waits to be
// collected.
void StopJob(CopyJob& job) {
  Pool().Stop(job);
  SettleCopySocket(job);
}

void StopCopy(SocketRecord& record) {
  const std::shared_ptr<CopyJob> job = record.copy;
  StopJob(*job);
}

// The file of the block is being closed: the block stops first, and is collected later
// without the file.
void StopCopyOfFile(uint64_t number) {
  auto it = Svc().copies.find(number);
  if (it == Svc().copies.end()) return;
  const std::shared_ptr<CopyJob> job = it->second;
  StopJob(*job);
  job->file = nullptr;
}

void ForgetFile(CopyJob& job) {
  if (job.file != nullptr) detail::FileAccess::StopCopy(*job.file) = nullptr;
  job.file = nullptr;
}

// Every block is stopped and forgotten: the sockets go.
void AbandonCopies() {
  auto copies = std::move(Svc().copies);
  Svc().copies.clear();
  for (auto& entry : copies) {
    StopJob(*entry.second);
    ForgetFile(*entry.second);
  }
}

void DrainCopyEnds() {
  for (const std::shared_ptr<CopyJob>& job : Pool().TakeEnded()) {
    SettleCopySocket(*job);
    if (job->ended) job->ended(job->number);
  }
}

// Whether the block has little to move (at most CopyHereBytes): what is left of the file,
// or what waits on the socket. Such a block runs at once on the main thread, since handing
// it to a worker and back would cost more than the copy (a small file, the tail of a
// large one, a short upload).
bool Little(const CopyJob& job) {
  if (job.kind == CopyJob::Kind::Send) {
    struct stat st;
    const off_t at = ::lseek(job.fileFd, 0, SEEK_CUR);
    return at >= 0 && ::fstat(job.fileFd, &st) == 0 && st.st_size - at <= CopyHereBytes;
  }
  int waiting = 0;
  return ::ioctl(job.fd, FIONREAD, &waiting) == 0 && waiting <= CopyHereBytes;
}

uint64_t StartCopy(SOCKET s, const std::shared_ptr<CopyJob>& job) {
  SocketRecord* record = Find(s);
  if (record == nullptr) return 0;
  if (record->state != SocketState::Connected) {
    lastError = WSAENOTCONN;
    return 0;
  }
  if (job->limit <= 0 || (job->kind == CopyJob::Kind::Receive && job->capacity <= 0)) {
    lastError = WSAEINVAL;
    return 0;
  }
  job->socket = s;
  job->serial = record->serial;
  job->fd = record->fd;
  job->tls = record->tls.get();
  job->number = Svc().nextCopy++;
  Svc().copies[job->number] = job;
  if (job->file != nullptr)
    detail::FileAccess::StopCopy(*job->file) = [number = job->number] { StopCopyOfFile(number); };
  record->copy = job;
  Rearm(*record);
  if (Little(*job)) {
    // What comes meanwhile waits for a worker's block.
    job->limit = std::min(job->limit, CopyHereBytes);
    Pool().RunHere(job);
  } else {
    Pool().Queue(job);
  }
  return job->number;
}

// Sends what a lingering connection still holds: the owner's bytes, then its TLS close;
// true once it is done with (all has gone, or nothing more can).
bool SendLingering(Lingering& item) {
  while (!item.unsent.empty()) {
    ssize_t sent;
    if (item.tls) {
      if (!item.tls->FlushOutput() || item.tls->Failed()) return item.tls->Failed();
      sent = item.tls->Write(item.unsent.data(), static_cast<int>(item.unsent.size()));
    } else {
      do {
        sent = ::send(item.fd, item.unsent.data(), item.unsent.size(), MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
    }
    if (sent < 0) {
      const bool wouldBlock = item.tls ? item.tls->ErrorCode() == WSAEWOULDBLOCK
                                       : (errno == EAGAIN || errno == EWOULDBLOCK);
      return !wouldBlock;
    }
    item.unsent.erase(0, static_cast<size_t>(sent));
    Svc().lingeringBytes -= static_cast<size_t>(sent);
  }
  if (!item.tls) return true;
  item.tls->Shutdown();  // once: later calls do nothing
  return item.tls->FlushOutput() || item.tls->Failed();
}

void EndLingering(Lingering& item) {
  Svc().lingeringBytes -= item.unsent.size();
  item.unsent.clear();
  item.tls.reset();
  ::close(item.fd);
}

// Sends what lingering connections still hold, and closes those that are done or whose
// time is up.
void FlushLingering() {
  const auto now = std::chrono::steady_clock::now();
  auto& lingering = Svc().lingering;
  for (size_t i = 0; i < lingering.size();) {
    Lingering& item = lingering[i];
    if (SendLingering(item) || now >= item.until) {
      EndLingering(item);
      lingering.erase(lingering.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  if (lingering.empty() && Svc().lingerTimer) Svc().lingerTimer->stop();
}

// Keeps a closed connection's descriptor until what it holds has gone, and then closes it.
void Linger(int fd, std::unique_ptr<TlsChannel> tls, std::string unsent) {
  Service& svc = Svc();
  svc.lingeringBytes += unsent.size();
  const int timeoutMs = unsent.empty() ? svc.tlsHandshakeTimeoutMs : LingerTimeoutMs;
  svc.lingering.push_back(
      {fd, std::move(tls), std::move(unsent),
       std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)});
  if (SendLingering(svc.lingering.back())) {
    EndLingering(svc.lingering.back());
    svc.lingering.pop_back();
    return;
  }
  if (!svc.lingerTimer) {
    EnsurePostRoutine();
    svc.lingerTimer = std::make_unique<QTimer>();
    QObject::connect(svc.lingerTimer.get(), &QTimer::timeout, svc.lingerTimer.get(),
                     [] { FlushLingering(); });
  }
  if (!svc.lingerTimer->isActive()) svc.lingerTimer->start(LingerPollMs);
}

void CloseLingering() {
  for (Lingering& item : Svc().lingering) EndLingering(item);
  Svc().lingering.clear();
}

void OnReadable(int fd, uint64_t serial) {
  SocketRecord* record = Current(fd, serial);
  if (record == nullptr || record->copy) return;
  if (!record->window) {  // the window has gone: nothing more to post
    Rearm(*record);
    return;
  }
  if (record->state == SocketState::Listening) {
    record->readArmed = false;
    Rearm(*record);
    Post(*record, FD_ACCEPT, 0);
    return;
  }
  if (record->state != SocketState::Connected) {
    Rearm(*record);
    return;
  }
  if (record->tls) {
    OnTlsReadable(*record);
    return;
  }
  OfferReadOrClose(*record);
}

void OnWritable(int fd, uint64_t serial) {
  SocketRecord* record = Current(fd, serial);
  if (record == nullptr || record->copy) return;
  if (!record->window) {  // the window has gone: nothing more to post
    Rearm(*record);
    return;
  }
  if (record->state == SocketState::Connecting) {
    record->connectTimer.reset();
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    if (err == 0) {
      MarkConnected(*record);  // the first write event follows from the writable notifier
    } else {
      record->state = SocketState::Fresh;
    }
    Rearm(*record);
    Post(*record, FD_CONNECT, WsaCode(err));
    return;
  }
  if (record->state == SocketState::Connected && record->tls) {
    OnTlsWritable(*record);
    return;
  }
  if (record->state == SocketState::Connected) {
    record->writeArmed = false;
    Rearm(*record);
    Post(*record, FD_WRITE, 0);
    return;
  }
  Rearm(*record);
}

// The connect time-out of a non-blocking connect has passed: the attempt is dissolved,
// so the socket is unconnected again, and its end is reported as a time-out.
void OnConnectTimeout(int fd, uint64_t serial) {
  SocketRecord* record = Current(fd, serial);
  if (record == nullptr || record->state != SocketState::Connecting) return;
  record->connectTimer.release()->deleteLater();  // its own signal is being handled
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  ::connect(fd, &unspecified, sizeof unspecified);
  record->state = SocketState::Fresh;
  Rearm(*record);
  Post(*record, FD_CONNECT, WSAETIMEDOUT);
}

// A connection just accepted with the write event asked for: the event is told now if
// the socket takes writes (as a new plain connection does), which is what the next poll
// would report. A TLS connection's first write event waits for its handshake as before.
void OfferFirstWrite(int fd, uint64_t serial) {
  SocketRecord* record = Current(fd, serial);
  if (record == nullptr || record->copy || record->tls || record->state != SocketState::Connected ||
      !WantWritable(*record))
    return;
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0) return;
  OnWritable(fd, serial);
}

// The peer of a socket in the close watch has closed, hung up or failed: the close is
// posted once, whatever data still waits, and the socket leaves the watch.
void OnCloseWatch() {
  epoll_event events[16];
  const int count = ::epoll_wait(Svc().closeWatchFd, events, 16, 0);
  for (int i = 0; i < count; ++i) {
    auto it = Svc().sockets.find(events[i].data.fd);
    if (it == Svc().sockets.end() || !it->second->closeWatched || it->second->copy) continue;
    SocketRecord& record = *it->second;
    int err = 0;
    if (events[i].events & EPOLLERR) {
      socklen_t size = sizeof err;
      if (::getsockopt(record.fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
    }
    record.closeSeen = true;
    Rearm(record);
    Post(record, FD_CLOSE, WsaCode(err));
  }
}

void DropNotifiers(SocketRecord& record) {
  record.readable.reset();
  record.writable.reset();
  record.tlsDeadline.reset();
  record.connectTimer.reset();
  WatchClose(record, false);
}

// The notifiers and timers must go before the application's event dispatcher does.
void DropAllNotifiers() {
  AbandonCopies();
  for (auto& entry : Svc().sockets) DropNotifiers(*entry.second);
  CloseLingering();
  Svc().lingerTimer.reset();
  Svc().bufferedCheck.reset();
  Svc().closeWatcher.reset();
  if (Svc().closeWatchFd >= 0) ::close(Svc().closeWatchFd);
  Svc().closeWatchFd = -1;
  Svc().postRoutineAdded = false;
}

void EnsurePostRoutine() {
  if (!Svc().postRoutineAdded) {
    qAddPostRoutine(DropAllNotifiers);
    Svc().postRoutineAdded = true;
  }
}

void MakeNotifiers(SocketRecord& record) {
  EnsurePostRoutine();
  int fd = record.fd;
  uint64_t serial = record.serial;
  if (!record.readable) {
    record.readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    record.readable->setEnabled(false);
    QObject::connect(record.readable.get(), &QSocketNotifier::activated, record.readable.get(),
                     [fd, serial] { FromNotifier([fd, serial] { OnReadable(fd, serial); }); });
  }
  // A listening socket is never watched for writes (a passive listener is made for each
  // transfer).
  if (!record.writable && record.state != SocketState::Listening) {
    record.writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    record.writable->setEnabled(false);
    QObject::connect(record.writable.get(), &QSocketNotifier::activated, record.writable.get(),
                     [fd, serial] { FromNotifier([fd, serial] { OnWritable(fd, serial); }); });
  }
}

bool SetNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Waits for a non-blocking connect to end: 0, or the Windows Sockets code of its failure.
// On time-out the attempt is dissolved, so the socket is unconnected again.
int AwaitConnect(int fd, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd waiting{fd, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left > 0 ? left : 0));
    if (ready > 0) {
      int err = 0;
      socklen_t size = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
      return WsaCode(err);
    }
    if (ready == 0) {
      sockaddr unspecified{};
      unspecified.sa_family = AF_UNSPEC;
      ::connect(fd, &unspecified, sizeof unspecified);
      return WSAETIMEDOUT;
    }
    if (errno != EINTR) return WsaCode(errno);
  }
}

void CloseRecord(std::unique_ptr<SocketRecord> record) {
  DropNotifiers(*record);
  ::close(record->fd);
}

}  // namespace

int WSAStartup(uint16_t versionRequested, WSAData* data) {
  if (data == nullptr) return WSAEFAULT;
  int major = versionRequested & 0xFF;
  int minor = versionRequested >> 8;
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  *data = {};
  data->wVersion = 0x0101;
  data->wHighVersion = 0x0101;
  std::strncpy(data->szDescription, "Kelvadon sockets on Linux", sizeof data->szDescription - 1);
  std::strncpy(data->szSystemStatus, "Running", sizeof data->szSystemStatus - 1);
  ++Svc().startups;
  return 0;
}

int WSACleanup() {
  if (Svc().startups == 0) return Fail(WSANOTINITIALISED);
  if (--Svc().startups == 0) {
    AbandonCopies();
    auto sockets = std::move(Svc().sockets);
    Svc().sockets.clear();
    for (auto& entry : sockets) CloseRecord(std::move(entry.second));
    CloseLingering();
  }
  return 0;
}

int WSAGetLastError() { return lastError; }

void WSASetLastError(int code) { lastError = code; }

SOCKET socket(int family, int type, int protocol) {
  if (Svc().startups == 0) return Fail(WSANOTINITIALISED);
  if (family != PF_INET_FAMILY && family != PF_INET6_FAMILY) return Fail(WSAEAFNOSUPPORT);
  if (type != STREAM_SOCKET) return Fail(WSAESOCKTNOSUPPORT);
  if (protocol != 0 && protocol != IPPROTO_TCP) return Fail(WSAEPROTONOSUPPORT);
  const int systemFamily = family == PF_INET6_FAMILY ? AF_INET6 : AF_INET;
  int fd = AboveZero(::socket(systemFamily, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd < 0) return FailErrno(errno);
  if (systemFamily == AF_INET6) {
    // IPv6 only: an IPv4 client is served by an IPv4 socket, with its own address.
    int one = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      const int err = errno;
      ::close(fd);
      return FailErrno(err);
    }
  }
  return AddRecord(fd, systemFamily).fd;
}

namespace {

template <typename Address>
int BindAs(SOCKET s, const Address* addr, int length) {
  SocketRecord* record = Find(s);
  SystemAddress target;
  if (record == nullptr || !ToSystem(*record, addr, length, target)) return SOCKET_ERROR;
  int one = 1;
  ::setsockopt(record->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(record->fd, target.Name(), target.length) != 0) return FailErrno(errno);
  return 0;
}

}  // namespace

int bind(SOCKET s, const SockAddrIn* addr, int length) { return BindAs(s, addr, length); }
int bind(SOCKET s, const SockAddrIn6* addr, int length) { return BindAs(s, addr, length); }

int RandomTemporaryPort() {
  return FirstTemporaryPort +
         static_cast<int>(::arc4random_uniform(LastTemporaryPort - FirstTemporaryPort + 1));
}

int listen(SOCKET s, int backlog) {
  SocketRecord* record = Find(s);
  if (record == nullptr) return SOCKET_ERROR;
  if (::listen(record->fd, backlog) != 0) return FailErrno(errno);
  record->state = SocketState::Listening;
  record->readArmed = true;
  Rearm(*record);
  return 0;
}

bool ConnectionWaiting(SOCKET s) {
  if (Svc().startups == 0) return false;
  auto it = Svc().sockets.find(s);
  if (it == Svc().sockets.end() || it->second->state != SocketState::Listening) return false;
  pollfd waiting{it->second->fd, POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0;
}

namespace {

template <typename Address>
SOCKET AcceptAs(SOCKET s, Address* addr, int* length) {
  SocketRecord* listener = Find(s);
  if (listener == nullptr || !AddressOutOk(*listener, addr, length)) return INVALID_SOCKET;
  SystemAddress peer;
  peer.length = sizeof peer.storage;
  int flags = SOCK_CLOEXEC | (listener->nonBlocking ? SOCK_NONBLOCK : 0);
  int fd;
  do {
    fd = ::accept4(listener->fd, peer.Name(), &peer.length, flags);
  } while (fd < 0 && errno == EINTR);
  int err = errno;
  listener->readArmed = true;  // each accept re-enables the accept event
  Rearm(*listener);
  if (fd < 0) return FailErrno(err);
  fd = AboveZero(fd);
  if (fd < 0) return FailErrno(errno);

  SocketRecord& record = AddRecord(fd, listener->family);
  MarkConnected(record);
  record.nonBlocking = listener->nonBlocking;
  record.window = listener->window;
  record.message = listener->message;
  record.mask = listener->mask;
  if (record.window && record.mask != 0) {
    MakeNotifiers(record);
    Rearm(record);
    if (deliveringDirectly && (record.mask & FD_WRITE) != 0)
      freshConnections.emplace_back(fd, record.serial);
  }
  FromSystem(peer, addr, length);
  return fd;
}

template <typename Address>
int ConnectAs(SOCKET s, const Address* addr, int length) {
  SocketRecord* record = Find(s);
  SystemAddress target;
  if (record == nullptr || !ToSystem(*record, addr, length, target)) return SOCKET_ERROR;

  if (record->nonBlocking) {
    if (::connect(record->fd, target.Name(), target.length) == 0) {
      MarkConnected(*record);
      Rearm(*record);
      Post(*record, FD_CONNECT, 0);
      return 0;
    }
    int err = errno;
    if (err != EINPROGRESS) return FailErrno(err);
    record->state = SocketState::Connecting;
    const int fd = record->fd;
    const uint64_t serial = record->serial;
    record->connectTimer = std::make_unique<QTimer>();
    record->connectTimer->setSingleShot(true);
    QObject::connect(record->connectTimer.get(), &QTimer::timeout, record->connectTimer.get(),
                     [fd, serial] { OnConnectTimeout(fd, serial); });
    record->connectTimer->start(Svc().connectTimeoutMs);
    Rearm(*record);
    return Fail(WSAEWOULDBLOCK);
  }

  if (!SetNonBlocking(record->fd, true)) return FailErrno(errno);
  int code = 0;
  if (::connect(record->fd, target.Name(), target.length) != 0) {
    code = errno == EINPROGRESS ? AwaitConnect(record->fd, Svc().connectTimeoutMs) : WsaCode(errno);
  }
  SetNonBlocking(record->fd, false);
  if (code != 0) return Fail(code);
  MarkConnected(*record);
  return 0;
}

template <typename Address>
int GetSockNameAs(SOCKET s, Address* addr, int* length) {
  SocketRecord* record = Find(s);
  if (record == nullptr) return SOCKET_ERROR;
  if (addr == nullptr) return Fail(WSAEFAULT);
  if (!AddressOutOk(*record, addr, length)) return SOCKET_ERROR;
  SystemAddress local;
  local.length = sizeof local.storage;
  if (::getsockname(record->fd, local.Name(), &local.length) != 0) return FailErrno(errno);
  FromSystem(local, addr, length);
  return 0;
}

}  // namespace

SOCKET accept(SOCKET s, SockAddrIn* addr, int* length) { return AcceptAs(s, addr, length); }
SOCKET accept(SOCKET s, SockAddrIn6* addr, int* length) { return AcceptAs(s, addr, length); }
SOCKET accept(SOCKET s, std::nullptr_t, std::nullptr_t) {
  return AcceptAs(s, static_cast<SockAddrIn*>(nullptr), nullptr);
}
int connect(SOCKET s, const SockAddrIn* addr, int length) { return ConnectAs(s, addr, length); }
int connect(SOCKET s, const SockAddrIn6* addr, int length) { return ConnectAs(s, addr, length); }
int getsockname(SOCKET s, SockAddrIn* addr, int* length) { return GetSockNameAs(s, addr, length); }
int getsockname(SOCKET s, SockAddrIn6* addr, int* length) { return GetSockNameAs(s, addr, length); }

int send(SOCKET s, const char* data, int length, int flags) {
  SocketRecord* record = Find(s);
  if (record == nullptr) return SOCKET_ERROR;
  if (length < 0) return Fail(WSAEINVAL);
  if (data == nullptr && length > 0) return Fail(WSAEFAULT);
  if ((flags & ~MSG_OUT_OF_BAND) != 0) return Fail(WSAEOPNOTSUPP);
  if (record->tls) return TlsSend(*record, data, length, flags);
  int sysFlags = MSG_NOSIGNAL | ((flags & MSG_OUT_OF_BAND) ? MSG_OOB : 0);
  ssize_t sent;
  do {
    sent = ::send(record->fd, data, static_cast<size_t>(length), sysFlags);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return static_cast<int>(sent);
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    record->writeArmed = true;  // the next write event says when to try again
    Rearm(*record);
  }
  if (err == EPIPE && record->state != SocketState::Connected) return Fail(WSAENOTCONN);
  return FailErrno(err);
}

int TransmitFile(SOCKET s, File& file, int length) {
  SocketRecord* record = Find(s);
  if (record == nullptr) return SOCKET_ERROR;
  if (length < 0) return Fail(WSAEINVAL);
  if (record->tls) return TlsTransmitFile(*record, file.fd_, length);
  ssize_t sent;
  do {
    sent = ::sendfile(record->fd, file.fd_, nullptr, static_cast<size_t>(length));
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return static_cast<int>(sent);
  const int err = errno;
  switch (err) {
    case EAGAIN:
      record->writeArmed = true;  // the next write event says when to try again
      Rearm(*record);
      return Fail(WSAEWOULDBLOCK);
    case EIO:  // the file's side: it cannot be read (or not this way)
    case EINVAL:
    case EBADF:
    case EOVERFLOW:
    case ESPIPE:
      return Fail(WSAEFAULT);
    default:
      if (err == EPIPE && record->state != SocketState::Connected) return Fail(WSAENOTCONN);
      return FailErrno(err);
  }
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  SocketRecord* record = Find(s);
  if (record == nullptr) return SOCKET_ERROR;
  if (length < 0) return Fail(WSAEINVAL);
  if (buffer == nullptr && length > 0) return Fail(WSAEFAULT);
  if ((flags & ~(MSG_OUT_OF_BAND | MSG_PEEK_ONLY)) != 0) return Fail(WSAEOPNOTSUPP);
  if (record->tls) return TlsReceive(*record, buffer, length, flags);
  int sysFlags =
      ((flags & MSG_OUT_OF_BAND) ? MSG_OOB : 0) | ((flags & MSG_PEEK_ONLY) ? MSG_PEEK : 0);
  ssize_t got;
  do {
    got = ::recv(record->fd, buffer, static_cast<size_t>(length), sysFlags);
  } while (got < 0 && errno == EINTR);
  int err = errno;
  record->readArmed = true;  // each receive re-enables the read event
  Rearm(*record);
  if (got < 0) return FailErrno(err);
  return static_cast<int>(got);
}

int closesocket(SOCKET s) { return CloseSocketAfterSending(s, {}); }

int CloseSocketAfterSending(SOCKET s, std::string unsent) {
  if (Find(s) == nullptr) return SOCKET_ERROR;
  auto it = Svc().sockets.find(s);
  std::unique_ptr<SocketRecord> record = std::move(it->second);
  Svc().sockets.erase(it);
  DropNotifiers(*record);
  // A failed TLS connection passes nothing more, and one that had TLS never passes a
  // byte outside it.
  if (record->tls && record->tls->Failed()) {
    record->tls.reset();
    unsent.clear();
  }
  if (record->state != SocketState::Connected ||
      Svc().lingeringBytes + unsent.size() > LingerBytesLimit)
    unsent.clear();
  // The owner's last bytes, and the TLS close after them: what the system cannot take
  // yet lingers.
  if ((record->tls || !unsent.empty()) && SetNonBlocking(record->fd, true)) {
    Linger(record->fd, std::move(record->tls), std::move(unsent));
    return 0;
  }
  // Linux releases the descriptor even when close reports an interruption.
  if (::close(record->fd) != 0 && errno != EINTR) return FailErrno(errno);
  return 0;
}

int WSAAsyncSelect(SOCKET s, QObject* window, unsigned message, long mask) {
  SocketRecord* record = Find(s);
  if (record == nullptr) return SOCKET_ERROR;
  if ((mask & ~AllEvents) != 0 || (mask != 0 && window == nullptr)) return Fail(WSAEINVAL);
  if (!SetNonBlocking(record->fd, true)) return FailErrno(errno);
  record->nonBlocking = true;
  record->message = message;
  record->mask = mask;
  if (mask == 0) {
    record->window = nullptr;
    DropNotifiers(*record);
    return 0;
  }
  record->window = window;
  // A new request looks at the socket afresh: waiting data, room to write, a waiting
  // connection or the peer's close are each posted once more.
  record->readArmed = true;
  record->writeArmed = true;
  record->closeSeen = false;
  MakeNotifiers(*record);
  Rearm(*record);
  if (record->tls && record->tls->Established() && !record->tls->Failed()) {
    if (record->tls->HasBufferedInput()) ScheduleBufferedInput();
    if (record->tls->PeerClosedCleanly()) {  // no descriptor event will tell it again
      record->closeSeen = true;
      Rearm(*record);
      Post(*record, FD_CLOSE, 0);
    }
  }
  return 0;
}

namespace {

// The entry for `name` (or one of its aliases) over `protocol` in a file of the format of
// /etc/services: "name port/protocol aliases... # comment".
bool FindServiceInFile(const std::string& path, const char* name, const char* protocol,
                       ServEnt& entry) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return false;
  while (!file.atEnd()) {
    QByteArray line = file.readLine();
    if (const qsizetype hash = line.indexOf('#'); hash >= 0) line.truncate(hash);
    const QList<QByteArray> words = line.simplified().split(' ');
    if (words.size() < 2) continue;
    const qsizetype slash = words[1].indexOf('/');
    if (slash <= 0) continue;
    bool ok = false;
    const int port = words[1].left(slash).toInt(&ok);
    if (!ok || port < 0 || port > 65535) continue;
    const QByteArray proto = words[1].mid(slash + 1);
    if (protocol != nullptr && proto != protocol) continue;
    bool named = words[0] == name;  // the official name, then the aliases
    for (qsizetype alias = 2; alias < words.size() && !named; ++alias) named = words[alias] == name;
    if (!named) continue;
    entry.s_name = words[0].toStdString();
    entry.s_port = htons(static_cast<uint16_t>(port));
    entry.s_proto = proto.toStdString();
    return true;
  }
  return false;
}

}  // namespace

const ServEnt* getservbyname(const char* name, const char* protocol) {
  if (Svc().startups == 0) {
    lastError = WSANOTINITIALISED;
    return nullptr;
  }
  if (name == nullptr) {
    lastError = WSAEFAULT;
    return nullptr;
  }
  ServEnt found;
  bool known = false;
  if (!Svc().servicesFile.empty()) {
    known = FindServiceInFile(Svc().servicesFile, name, protocol, found);
  } else if (const servent* entry = ::getservbyname(name, protocol)) {
    known = true;
    found.s_name = entry->s_name;
    found.s_port = entry->s_port;
    found.s_proto = entry->s_proto;
  }
  ServEnt& result = Svc().service;
  if (Svc().servicePortOverride != 0) {
    const int port = Svc().servicePortOverride == AnyFreePort ? 0 : Svc().servicePortOverride;
    result.s_name = known ? found.s_name : name;
    result.s_port = htons(static_cast<uint16_t>(port));
    result.s_proto = known ? found.s_proto : (protocol != nullptr ? protocol : "tcp");
    return &result;
  }
  if (!known) {
    lastError = WSANO_DATA;
    return nullptr;
  }
  result = found;
  return &result;
}

void SetServicePortOverride(int port) {
  Svc().servicePortOverride = (port >= 1 && port <= 65535) || port == AnyFreePort ? port : 0;
}

void SetServicesFile(const std::string& path) { Svc().servicesFile = path; }

uint16_t htons(uint16_t value) { return qToBigEndian(value); }
uint16_t ntohs(uint16_t value) { return qFromBigEndian(value); }
uint32_t htonl(uint32_t value) { return qToBigEndian(value); }
uint32_t ntohl(uint32_t value) { return qFromBigEndian(value); }

std::string inet_ntoa(InAddr address) {
  uint32_t host = ntohl(address.s_addr);
  return std::to_string(host >> 24) + '.' + std::to_string((host >> 16) & 0xFF) + '.' +
         std::to_string((host >> 8) & 0xFF) + '.' + std::to_string(host & 0xFF);
}

uint32_t inet_addr(const char* dotted) {
  if (dotted == nullptr) return INADDR_NONE;
  return ::inet_addr(dotted);
}

std::string inet_ntop(int family, const void* address) {
  if (address == nullptr || (family != PF_INET_FAMILY && family != PF_INET6_FAMILY)) return {};
  char text[INET6_ADDRSTRLEN];
  if (::inet_ntop(family == PF_INET6_FAMILY ? AF_INET6 : AF_INET, address, text, sizeof text) ==
      nullptr)
    return {};
  return text;
}

int inet_pton(int family, const char* text, void* address) {
  if (family != PF_INET_FAMILY && family != PF_INET6_FAMILY) return Fail(WSAEAFNOSUPPORT);
  if (text == nullptr || address == nullptr) return 0;
  return ::inet_pton(family == PF_INET6_FAMILY ? AF_INET6 : AF_INET, text, address) == 1 ? 1 : 0;
}

void SetConnectTimeout(int milliseconds) {
  Svc().connectTimeoutMs = milliseconds > 0 ? milliseconds : DefaultConnectTimeoutMs;
}

int StartServerTls(SOCKET s, SOCKET sessionOf, bool mustResume) {
  SocketRecord* record = Find(s);
  if (record == nullptr) return SOCKET_ERROR;
  if (record->state != SocketState::Connected || record->tls || !record->window)
    return Fail(WSAEINVAL);
  const TlsChannel* family = nullptr;
  if (sessionOf != 0) {
    SocketRecord* control = Find(sessionOf);
    if (control == nullptr) return SOCKET_ERROR;
    if (!control->tls || !control->tls->Established()) return Fail(WSAEINVAL);
    family = control->tls.get();
  }
  int code = 0;
  std::unique_ptr<TlsChannel> channel = TlsChannel::Accept(record->fd, family, mustResume, code);
  if (!channel) return Fail(code);
  record->tls = std::move(channel);
  record->tlsReadWantsWrite = false;
  record->tlsWriteWantsRead = false;
  record->writeArmed = false;  // posted when the handshake has ended
  record->readArmed = true;
  EnsurePostRoutine();
  record->tlsDeadline = std::make_unique<QTimer>();
  record->tlsDeadline->setSingleShot(true);
  const int fd = record->fd;
  const uint64_t serial = record->serial;
  QObject::connect(record->tlsDeadline.get(), &QTimer::timeout, record->tlsDeadline.get(),
                   [fd, serial] { OnTlsDeadline(fd, serial); });
  record->tlsDeadline->start(Svc().tlsHandshakeTimeoutMs);
  DriveHandshake(*record);  // the client's first message may be waiting already
  return 0;
}

bool GetTlsState(SOCKET s, TlsState& state) {
  state = TlsState{};
  auto it = Svc().sockets.find(s);
  if (it == Svc().sockets.end() || !it->second->tls) return false;
  if (it->second->copy) StopCopy(*it->second);
  const TlsChannel& tls = *it->second->tls;
  state.negotiating = tls.Handshaking();
  state.established = tls.Established();
  state.failed = tls.Failed();
  state.closedCleanly = tls.PeerClosedCleanly();
  state.protocol = tls.Protocol();
  state.cipher = tls.Cipher();
  state.failure = tls.FailureReason();
  return true;
}

void SetTlsTimeout(int milliseconds) {
  Svc().tlsHandshakeTimeoutMs = milliseconds > 0 ? milliseconds : DefaultTlsHandshakeTimeoutMs;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0 || limit.rlim_max != RLIM_INFINITY) return;
  // An unlimited hard limit still stops at the kernel's ceiling for descriptors.
  QFile ceiling(QStringLiteral("/proc/sys/fs/nr_open"));
  if (!ceiling.open(QIODevice::ReadOnly)) return;
  bool ok = false;
  rlim_t most = ceiling.readAll().trimmed().toULongLong(&ok);
  if (!ok || most <= limit.rlim_cur) return;
  raised.rlim_cur = most;
  ::setrlimit(RLIMIT_NOFILE, &raised);
}

uint64_t StartSendingFile(SOCKET s, File& file, int64_t limit, CopyEnded ended,
                          bool disconnectAtEnd) {
  auto job = std::make_shared<CopyJob>();
  job->kind = CopyJob::Kind::Send;
  job->file = &file;
  job->fileFd = detail::FileAccess::Descriptor(file);
  job->limit = limit;
  job->disconnectAtEnd = disconnectAtEnd;
  job->ended = std::move(ended);
  if (job->fileFd < 0) {
    lastError = WSAEFAULT;
    return 0;
  }
  return StartCopy(s, job);
}

uint64_t StartReceivingFile(SOCKET s, File* file, char* buffer, int capacity, int64_t limit,
                            CopyEnded ended) {
  auto job = std::make_shared<CopyJob>();
  job->kind = CopyJob::Kind::Receive;
  job->file = file;
  job->writeTo = file;
  job->buffer = buffer;
  job->capacity = buffer != nullptr ? capacity : 0;
  job->limit = limit;
  job->ended = std::move(ended);
  return StartCopy(s, job);
}

bool CollectCopy(uint64_t block, CopyResult& result) {
  auto it = Svc().copies.find(block);
  if (it == Svc().copies.end()) return false;
  const std::shared_ptr<CopyJob> job = std::move(it->second);
  Svc().copies.erase(it);
  StopJob(*job);
  ForgetFile(*job);
  result = job->result;
  return true;
}

int CopyThreads() {
  static const int threads = [] {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    const int cpus = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 2;
    return std::clamp(cpus, 2, MostCopyThreads);
  }();
  return threads;
}

SocketMessage::SocketMessage(unsigned message, SOCKET socket, long eventWord, uint64_t registration,
                             bool queued)
    : QEvent(Type()),
      message_(message),
      socket_(socket),
      eventWord_(eventWord),
      registration_(registration),
      queued_(queued) {}

SocketMessage::SocketMessage(const SocketMessage& other)
    : QEvent(other),
      message_(other.message_),
      socket_(other.socket_),
      eventWord_(other.eventWord_),
      registration_(other.registration_),
      queued_(false) {}

SocketMessage::~SocketMessage() {
  if (queued_) --queuedMessages;
}

QEvent::Type SocketMessage::Type() {
  static const int type = QEvent::registerEventType();
  return static_cast<QEvent::Type>(type);
}

bool SocketMessage::IsLive() const {
  auto it = Svc().sockets.find(socket_);
  return it != Svc().sockets.end() && it->second->serial == registration_;
}

}  // namespace platform
