// The socket service: Windows Sockets 1.1 operations over POSIX non-blocking IPv4
// sockets, with event notification by posted messages on Qt's event loop, and the IPv6
// addresses of Windows Sockets 2 beside them: a socket made for PF_INET6_FAMILY takes
// SockAddrIn6 addresses where an IPv4 socket takes SockAddrIn ones, and serves IPv6
// only (IPv4 clients reach an IPv4 socket of their own).
//
// A socket handle is its file descriptor and is always above 0. Every failing call
// returns -1 (or INVALID_SOCKET) and sets the last error to the Windows Sockets code
// of the errno, which WSAGetLastError returns.
#pragma once

#include <QEvent>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

class QObject;

namespace platform {

class File;  // platform/filesystem.h

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

constexpr int PF_INET_FAMILY = 2;    // IPv4
constexpr int PF_INET6_FAMILY = 23;  // IPv6, under its Windows Sockets number
constexpr int STREAM_SOCKET = 1;     // the only socket type served
constexpr uint32_t ANY_ADDRESS = 0;

// Socket events, as posted in the low 16 bits of a message's event word.
constexpr long FD_READ = 1;
constexpr long FD_WRITE = 2;
constexpr long FD_OOB = 4;
constexpr long FD_ACCEPT = 8;
constexpr long FD_CONNECT = 16;
constexpr long FD_CLOSE = 32;

// Windows Sockets error codes (the ones this service produces).
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAENOTEMPTY = 10066;
constexpr int WSAEUSERS = 10068;
constexpr int WSAEDQUOT = 10069;
constexpr int WSAESTALE = 10070;
constexpr int WSAEREMOTE = 10071;
constexpr int WSAVERNOTSUPPORTED = 10092;  // returned by WSAStartup for a version below 1.1
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSANO_DATA = 11004;  // getservbyname: no such service

// Flags of send and recv.
constexpr int MSG_OUT_OF_BAND = 1;  // send: urgent byte (arrives inline at the peer)
constexpr int MSG_PEEK_ONLY = 2;    // recv: look at the data and leave it waiting

// The 16-byte IPv4 socket address: family, then port and address in network order.
struct InAddr {
  uint32_t s_addr;  // address in network byte order
};
struct SockAddrIn {
  int16_t sin_family;  // PF_INET_FAMILY
  uint16_t sin_port;   // port in network byte order
  InAddr sin_addr;     // address in network byte order
  char sin_zero[8];    // always zero
};
static_assert(sizeof(SockAddrIn) == 16);

// The 28-byte IPv6 socket address: family, port in network order, flow label, the 16
// address bytes in network order and the scope (interface) of a link-local address.
struct In6Addr {
  uint8_t Byte[16];  // the 16 bytes in network order (Windows names them u.Byte)
};
struct SockAddrIn6 {
  int16_t sin6_family;     // PF_INET6_FAMILY
  uint16_t sin6_port;      // port in network byte order
  uint32_t sin6_flowinfo;  // flow label, 0
  In6Addr sin6_addr;       // address in network byte order
  uint32_t sin6_scope_id;  // interface of a link-local address, else 0
};
static_assert(sizeof(SockAddrIn6) == 28);

// What WSAStartup reports about the socket interface.
struct WSAData {
  uint16_t wVersion;         // version in use (1.1 is 0x0101)
  uint16_t wHighVersion;     // highest version offered
  char szDescription[257];   // the implementation's description
  char szSystemStatus[129];  // its system status
};

// An entry of the services database.
struct ServEnt {
  std::string s_name;   // official service name
  int s_port;           // port in network byte order
  std::string s_proto;  // protocol name
};

// Start-ups are counted: the interface works from the first WSAStartup until the matching
// last WSACleanup, which closes every socket still open. Before that, and after it, every
// call fails with WSANOTINITIALISED. WSAStartup returns its error code (0 on success).
int WSAStartup(uint16_t versionRequested, WSAData* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int code);

// An IPv6 socket serves IPv6 only. Each call that takes an address takes the one of
// its socket's family: the other family fails with WSAEAFNOSUPPORT and changes nothing.
SOCKET socket(int family, int type, int protocol);
int bind(SOCKET s, const SockAddrIn* addr, int length);
int bind(SOCKET s, const SockAddrIn6* addr, int length);
// A random port for a listener that a bind to port 0 would place, from the ports that
// both the dynamic range of the port registry (49152 to 65535, Windows' range for such
// ports) and Linux's default range for temporary ports (32768 to 60999) hold. It may be
// taken: a bind to it then fails with WSAEADDRINUSE. The system's own choice walks its
// range in turn and, once that holds many closed connections waiting out their time
// (thousands of short data connections), takes a millisecond and more per bind; a random
// port is also one that a third party cannot guess. The range is fixed rather than read
// from /proc/sys, which the service's sandbox hides.
constexpr uint32_t FirstTemporaryPort = 49152;
constexpr uint32_t LastTemporaryPort = 60999;
int RandomTemporaryPort();
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, SockAddrIn* addr, int* length);
SOCKET accept(SOCKET s, SockAddrIn6* addr, int* length);
SOCKET accept(SOCKET s, std::nullptr_t, std::nullptr_t);  // either family, the peer not wanted
// Whether a connection waits on the listening socket `s` to be accepted; changes
// nothing, not even the last error.
bool ConnectionWaiting(SOCKET s);
// Connects a socket that has no notification request yet: the call returns when the
// peer has accepted or refused, or with WSAETIMEDOUT after the connect time-out. On a
// socket with a request (non-blocking) it fails at once with WSAEWOULDBLOCK and FD_CONNECT
// follows, with the connect's error in the high 16 bits: WSAETIMEDOUT once the connect
// time-out has passed.
int connect(SOCKET s, const SockAddrIn* addr, int length);
int connect(SOCKET s, const SockAddrIn6* addr, int length);
int getsockname(SOCKET s, SockAddrIn* addr, int* length);
int getsockname(SOCKET s, SockAddrIn6* addr, int* length);
int send(SOCKET s, const char* data, int length, int flags);
// Sends up to `length` bytes of `file` from its current position, which moves past
// them, without copying them through the caller (the system's sendfile): the count
// sent, 0 at the end of the file, or -1 with the last error: WSAEWOULDBLOCK as for
// send (and the write event follows), WSAEFAULT when the file could not be read, or
// the socket's error.
int TransmitFile(SOCKET s, File& file, int length);
int recv(SOCKET s, char* buffer, int length, int flags);
int closesocket(SOCKET s);
// Closes the socket as closesocket does, but `unsent` still goes out first: the system
// keeps the connection until those bytes have been sent, the peer has failed, or 30
// seconds have passed. Without room for them (8 MiB for all such sockets together), or
// on a socket that is not connected, they are lost and the socket closes at once.
int CloseSocketAfterSending(SOCKET s, std::string unsent);

// Posts each event of the mask, as message `message`, to `window` (see SocketMessage);
// makes the socket non-blocking. A mask of 0 cancels notification. Each event is posted
// once and then waits for its re-enabling call:
//   FD_READ    data waits; again after the next recv
//   FD_WRITE   connected or accepted (or the request made on a connected socket); again
//              after a send that failed with WSAEWOULDBLOCK
//   FD_ACCEPT  a connection waits on a listening socket; again after the next accept
//   FD_CONNECT a non-blocking connect has ended (its error in the high 16 bits)
//   FD_CLOSE   the peer has closed or reset (error in the high 16 bits), once, and only
//              after the data still waiting has been received; but on a connected socket
//              whose mask has FD_CLOSE without FD_READ (its reading paused), as soon as
//              the peer closes, whatever data still waits: that data is left unoffered
// A mask without FD_READ offers no data: it stays with the system, which holds the peer
// back by flow control once its buffers are full; a later request with FD_READ offers it.
// A socket accepted from a listener inherits its window, message and mask. FD_OOB is
// never posted: urgent bytes arrive inline in the data.
int WSAAsyncSelect(SOCKET s, QObject* window, unsigned message, long mask);

// The services database ("/etc/services"); a port override replaces the port it gives.
const ServEnt* getservbyname(const char* name, const char* protocol);
// A port for every service: 1 to 65535, or AnyFreePort (port 0: a bind then takes any
// free port, which getsockname tells); anything else = use the database.
constexpr int AnyFreePort = -1;
void SetServicePortOverride(int port);
// Reads the services from this file, in the format of /etc/services, in place of the
// system's database; an empty name goes back to the system's.
void SetServicesFile(const std::string& path);

uint16_t htons(uint16_t value);
uint16_t ntohs(uint16_t value);
uint32_t htonl(uint32_t value);
uint32_t ntohl(uint32_t value);
std::string inet_ntoa(InAddr address);
uint32_t inet_addr(const char* dotted);  // INADDR_NONE (0xFFFFFFFF) when malformed
// The text of an InAddr (PF_INET_FAMILY) or In6Addr (PF_INET6_FAMILY): "10.0.0.5",
// "2001:db8::1"; empty for another family.
std::string inet_ntop(int family, const void* address);
// The text back into an InAddr or In6Addr: 1 when it was read, 0 when the text is not
// an address of the family, -1 (WSAEAFNOSUPPORT) for another family.
int inet_pton(int family, const char* text, void* address);

// How long an outgoing connect may wait; 10 seconds unless changed (0 or less restores it).
void SetConnectTimeout(int milliseconds);

// Raises the process's open-file limit to its hard limit.
void RaiseOpenFileLimit();

// ---- TLS on a connected socket (the certificate: platform/tls.h) ----
// Starts the server side of TLS on a connected socket that has a notification request.
// With `sessionOf` 0 the socket begins a session family of its own (a control
// connection); otherwise it joins the family of `sessionOf`, a TLS socket whose handshake
// has succeeded (a data connection), whose session its client may resume and, with
// `mustResume`, must.
// From then on the handshake runs on the socket's own events and posts none of them; when
// it has succeeded, FD_WRITE is posted as for a new connection. A handshake that fails,
// that does not resume when it must, or that has not ended within the TLS time-out,
// posts FD_CLOSE with its error instead. Afterwards send and recv carry the data through
// TLS with the results they have on a plain socket (WSAEWOULDBLOCK, 0 after the peer's
// TLS close; FD_OOB and peeks as before) and closesocket sends the TLS close first.
int StartServerTls(SOCKET s, SOCKET sessionOf, bool mustResume = true);

struct TlsState {
  bool negotiating = false;    // the handshake runs
  bool established = false;    // the handshake has succeeded
  bool failed = false;         // the handshake or, later, the connection has failed
  bool closedCleanly = false;  // the peer's TLS close has arrived
  std::string protocol;        // "TLS 1.3", once established
  std::string cipher;          // "TLS_AES_256_GCM_SHA384"
  std::string failure;         // why it failed, in words; never key material
};
// False when the socket is not one of this service's or does not speak TLS.
bool GetTlsState(SOCKET s, TlsState& state);

// How long a handshake may take, and a closed TLS connection may linger to send its
// last bytes; 10 seconds unless changed (0 or less restores it).
void SetTlsTimeout(int milliseconds);

// ---- The copy of a transfer's bytes on worker threads ----
// A file transfer's bytes go between its data socket and its file one block at a time,
// each block on one of a few worker threads that all transfers share, while the main
// thread goes on with its events. A block runs until the socket would block, the file
// or the connection ends, a call fails, or `limit` bytes have moved; then `ended` (with
// the block's number) runs on the main thread, from its event loop, whether or not the
// block has been collected by then. From its start until the main thread learns of its
// end, the block alone uses the socket, its TLS channel and the file: the socket posts
// no events, and every call on the socket (closesocket among them), as well as the
// file's Close, first stops the block (it ends after the system call in hand) and waits
// for it. Afterwards the socket's events are as after the block's last send or recv.
// A block with little to move (at most CopyHereBytes left of the file, or waiting on
// the socket) runs at once on the main thread instead, its limit lowered to that size;
// its end is told in the same way.
inline constexpr int64_t CopyHereBytes = 64 * 1024;
// A block also ends after CopyBlockTime, however much its limit still allows, so that the
// main thread counts a fast transfer's bytes (the console's figures, the idle count) a
// few times a second even when its socket never waits.
inline constexpr std::chrono::milliseconds CopyBlockTime{50};
struct CopyResult {
  int64_t moved = 0;         // bytes sent, or received (and written, unless writeFailed)
  int last = 0;              // how it ended: 0 at the file's end (download) or the peer's
                             // close (upload), -1 on a failure (error)
  int error = 0;             // with -1: WSAEWOULDBLOCK, WSAEFAULT (download: the file could
                             // not be read), or the socket's error
  bool stopped = false;      // it reached its limit or was stopped: nothing else ended it
  bool timeUp = false;       // with stopped: it ran for CopyBlockTime, short of its limit
  bool writeFailed = false;  // upload: a write to the file failed; nothing was written after
};
using CopyEnded = std::function<void(uint64_t block)>;
// A download's block: up to `limit` bytes of `file`, from its position, to the socket, as
// TransmitFile sends them. With `disconnectAtEnd` (TransmitFile's TF_DISCONNECT), a block
// that reaches the file's end also ends the sending on a plain connection, so that the
// peer learns of the end with the last bytes, not when the owner closes the socket later.
// The block's number (never 0), or 0 with the last error.
uint64_t StartSendingFile(SOCKET s, File& file, int64_t limit, CopyEnded ended,
                          bool disconnectAtEnd = false);
// An upload's block: receives up to `limit` bytes, as recv does, into `buffer` of
// `capacity` bytes; each full buffer, and what it holds at the block's end, is written to
// `file`. With no file the bytes are only counted.
uint64_t StartReceivingFile(SOCKET s, File* file, char* buffer, int capacity, int64_t limit,
                            CopyEnded ended);
// What the block did: it is stopped if it still runs, and waited for. False when it has
// been collected before (each block is collected once) or never was.
bool CollectCopy(uint64_t block, CopyResult& result);
// How many worker threads copy at most.
int CopyThreads();

// A socket event for the notify window: delivered at once from the loop when no other
// waits before it, else posted behind those that do (`queued`).
class SocketMessage : public QEvent {
 public:
  SocketMessage(unsigned message, SOCKET socket, long eventWord, uint64_t registration,
                bool queued);
  SocketMessage(const SocketMessage& other);  // a copy is never counted as queued
  SocketMessage& operator=(const SocketMessage&) = delete;
  ~SocketMessage() override;
  static QEvent::Type Type();
  SocketMessage* clone() const override { return new SocketMessage(*this); }

  unsigned Message() const { return message_; }
  SOCKET Socket() const { return socket_; }
  long Event() const { return eventWord_ & 0xFFFF; }
  int Error() const { return static_cast<int>((eventWord_ >> 16) & 0xFFFF); }
  // False once the socket it was posted for has been closed, even if a new socket
  // has since received the same descriptor number.
  bool IsLive() const;

 private:
  unsigned message_;
  SOCKET socket_;
  long eventWord_;
  uint64_t registration_;
  bool queued_;  // counted among the posted events still waiting in the queue
};

}  // namespace platform
