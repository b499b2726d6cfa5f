// The connection table and the server-wide state. Both live for the whole run; every
// handler finds its connection by a linear search of the table and publishes its slot
// number in Server.CurrentSlot, on which the shared routines act.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/userrecord.h"
#include "core/checks.h"
#include "platform/filesystem.h"
#include "platform/sockets.h"

class ConnectionView;
class QObject;
class QFile;

namespace platform {
class Registry;
}

using platform::SOCKET;

constexpr int MaxSlots = 256;
constexpr unsigned ControlSocketMessage = 2962;
constexpr unsigned DataSocketMessage = 2963;
constexpr int ControlBufferSize = 32768;
constexpr int TransferBlockSize = 32767;
constexpr int MaxCommandLine = 4096;
// The events that the listening socket and every control connection report.
constexpr long ControlSocketEvents = platform::FD_READ | platform::FD_WRITE | platform::FD_ACCEPT |
                                     platform::FD_CONNECT | platform::FD_CLOSE;

// Where a connection stands in its login.
enum class LoginState : int32_t {
  Connected = 0,     // not identified
  UserAccepted = 1,  // USER named an account: its password is awaited
  LoggedIn = 2,
};

// What a transfer in progress is. The names stand on their own (TransferRetr), but no
// number passes for one.
enum class TransferKinds : int32_t {
  TransferNone = 0,
  TransferNlst = 1,
  TransferList = 2,
  TransferRetr = 3,
  TransferUpload = 4,  // STOR, APPE or STOU
  TransferMlsd = 5,
};
using enum TransferKinds;

// A listing runs: LIST, NLST or MLSD.
inline bool IsListingKind(TransferKinds kind) {
  return kind == TransferNlst || kind == TransferList || kind == TransferMlsd;
}

// The transfer log's account of the file transfer that runs (core/transferlog.h): what
// its line will say once the transfer ends.
struct TransferRecord {
  bool open = false;       // a file transfer runs whose line is still to be written
  bool upload = false;     // STOR, APPE or STOU; else RETR
  bool anonymous = false;  // the account takes any password
  std::string name;        // the file as the client names it, from the root of its view
  std::string user;        // the account
  std::chrono::steady_clock::time_point started{};
  int64_t bytes = 0;  // data bytes moved so far
};

// The pace of a transfer under a rate limit (ftp/ratelimit.h).
struct TransferPace {
  double credit = 0;                                   // bytes it may move now
  std::chrono::steady_clock::time_point creditedAt{};  // when the credit was last brought up
  std::chrono::steady_clock::time_point resumeAt{};    // when its pump goes on; {} = no wait
  SOCKET socket = 0;                                   // the data socket it goes on with
};

// The data channel of a connection, as one value: the way the next transfer's data
// connection is made (PassiveMode) and the sockets it holds. Its transitions are the
// only way to change it, and it stands only in these combinations:
//
//   - ServerDataSocket is none, a passive listener (PASV, EPSV) or an outgoing data
//     connection (a transfer's, after PORT or EPRT); an outgoing one only in active mode
//     and never beside an accepted one.
//   - AcceptedDataSocket is a connection accepted by a listener of this channel: the
//     one held now, whose one connection it is (ListenerAccepted), or one made before
//     it, whose connection waits for the next transfer or carries the running one.
//   - ListenerAccepted only while that listener and its connection are held.
//   - DataReady (a write-ready event seen) only while a data connection is held: the
//     accepted one or the outgoing one.
//
// Passive mode may stand without any socket: a passive transfer's end closes its
// connection and its listener and keeps the mode, and the next transfer waits for a
// connection that cannot come (425) until a new PASV or PORT.
class DataChannel {
 public:
  bool PassiveMode() const { return passive_; }  // PASV is in force
  SOCKET ServerDataSocket() const { return server_; }
  SOCKET AcceptedDataSocket() const { return accepted_; }
  bool PasvAccepted() const { return accepted_ != 0; }  // a passive connection is held
  bool DataReady() const { return ready_; }
  bool ListenerAccepted() const { return listenerAccepted_; }
  bool HoldsListener() const { return server_ != 0 && !outgoing_; }
  bool HoldsOutgoing() const { return server_ != 0 && outgoing_; }
  // A listener of a PASV made after the connection held was accepted: it waits for the
  // next transfer's connection.
  bool HasLaterListener() const {
    return passive_ && HoldsListener() && accepted_ != 0 && !listenerAccepted_;
  }

  // The transitions. Each that takes a socket expects the field it fills to be empty.
  void ListenerMade(SOCKET listener);     // a new passive listener, not yet listening
  void EnterPassive();                    // PASV stands: the next transfer waits for the client
  void EnterActive();                     // PORT, or the end of it all: the next one connects out
  void Accepted(SOCKET connection);       // the listener held has accepted its data connection
  void ConnectingOut(SOCKET connection);  // a transfer's outgoing connection (no listener)
  void WriteReady();                      // the data connection takes writes
  void SendWaits();  // a send would block: ready again at the next write-ready event
  // Takes the socket out of the channel, for the caller to close; 0 when none is held.
  // What stood on it goes with it: the listener's accepted mark, and DataReady once no
  // data connection is left.
  SOCKET TakeServerDataSocket();
  SOCKET TakeAcceptedDataSocket();

  // Whether the channel stands in one of the combinations above.
  bool Consistent() const;

 private:
  // Puts a new listener or outgoing connection in ServerDataSocket, which must be empty.
  void PutServerSocket(SOCKET socket, bool outgoing);
  void Check() const;  // Consistent(), where the invariants are checked (core/checks.h)

  SOCKET server_ = 0;              // passive listener or outgoing data connection
  bool outgoing_ = false;          // server_ is an outgoing data connection
  SOCKET accepted_ = 0;            // data connection accepted in passive mode
  bool passive_ = false;           // PASV is in force
  bool listenerAccepted_ = false;  // the listener held has accepted its one connection
  bool ready_ = false;             // a write-ready event was seen on the data connection
};

// The copy of the running file transfer's bytes, a block at a time on a worker thread
// (ftp/transfers.h, platform/sockets.h).
struct TransferCopy {
  SOCKET socket = 0;            // the data socket of the block that runs; 0 = none runs
  uint64_t block = 0;           // that block's number
  bool download = false;        // it sends the file; else it receives an upload
  bool ended = false;           // a block has ended whose end the pump has yet to act on
  uint64_t endedBlock = 0;      // that block,
  SOCKET endedSocket = 0;       // its socket,
  platform::CopyResult result;  // and what it did
};

// One client's connection. A slot is in use while ControlSocket is not 0.
struct Connection {
  std::string CurrentDir;            // the client's current FTP directory, "/" ... "/"
  std::string RenameFrom;            // local path named by the last RNFR
  std::string LastCommand;           // verb of the previous command, upper case
  std::string PeerAddressText;       // the client's address, dotted
  TUser User{};                      // the account named by USER
  SOCKET ControlSocket = 0;          // the control connection; 0 = slot free
  platform::SockAddrIn LocalAddr{};  // the server's end of the control connection
  platform::SockAddrIn PeerAddr{};   // the client's end of the control connection
  DataChannel Data;                  // the data channel: its mode and its two sockets
  TransferKinds TransferKind = TransferNone;
  std::unique_ptr<std::vector<char>> TransferBuffer;  // block buffer of a file transfer
  int32_t BlockPending = 0;                           // bytes of the current block not yet sent
  int32_t IdleMinutes = 0;                            // minutes left before the idle time-out
  ConnectionView* ConnWindow = nullptr;               // the client's window
  std::shared_ptr<QFile> ConnLog;  // the per-user log file (shared by one account)
  bool ConnLogOpen = false;
  int64_t BytesIn = 0;                         // bytes received, control and data together
  int64_t BytesOut = 0;                        // bytes sent, control and data together
  int32_t BlockLength = 0;                     // bytes placed in TransferBuffer by the last read
  platform::SockAddrIn DataAddr{};             // passive: own bound address; active: target
  platform::SockAddrIn DataPeerAddr{};         // client end of an accepted passive connection
  std::unique_ptr<platform::File> FileHandle;  // the file of a download or upload
  std::string PortAddressText;                 // dotted address taken from PORT
  int32_t PortNumber = 0;                      // port taken from PORT
  platform::DirSearch Search;                  // the search of a running listing
  platform::FindData SearchEntry;              // its current entry
  LoginState State = LoginState::Connected;
  std::string ListingText;    // listing text not yet sent
  bool UploadFailed = false;  // a write or the close of the upload's file failed
  std::chrono::steady_clock::time_point BytesInShownAt{};   // when labBytesIn was last drawn
  std::chrono::steady_clock::time_point BytesOutShownAt{};  // when a download last drew labBytesOut
  std::string PendingInput;         // received lines not yet run, and an unfinished one
  bool DiscardingLongLine = false;  // a too-long line is being skipped to its end
  int32_t InputPauses = 0;          // reasons the command input waits; 0: it runs
  bool TurnPending = false;         // received lines wait for their next turn
  bool ReadDeferred = false;        // a read was left to the system while they waited
  bool CloseDeferred = false;       // the client closed while they waited
  uint64_t Serial = 0;              // tells successive occupants of the slot apart (TakeSlot)
  // An IPv6 client: both ends of its control connection (family 0 for an IPv4 client,
  // whose ends are PeerAddr and LocalAddr), and its data channel's address (passive:
  // the listener's own; active: the target that EPRT named).
  platform::SockAddrIn6 PeerAddr6{};
  platform::SockAddrIn6 LocalAddr6{};
  platform::SockAddrIn6 DataAddr6{};
  int64_t RestartOffset = 0;  // REST: the byte at which the next RETR, STOR or APPE starts
  bool EpsvAll = false;       // EPSV ALL: no other command may set up a data connection
  uint32_t MlstFactsOff = 0;  // the facts OPTS MLST left out of MLST and MLSD
  // TLS (ftp/security.h): AUTH TLS turned the control connection to TLS; PBSZ came after
  // it; PROT P makes every data connection TLS; what is still to be logged of each.
  bool ControlTls = false;
  bool ProtectionSizeSet = false;
  bool ProtectData = false;
  bool ControlTlsNoted = false;
  bool DataTlsPending = false;
  std::string ReplyBacklog;            // reply bytes the system could not take yet, in order
  bool BacklogPaused = false;          // the backlog is over its bound: the command input waits
  std::function<bool()> AfterConnect;  // the rest of a transfer command whose connect runs
  int32_t FailedLogins = 0;            // wrong passwords given on this connection
  int64_t TransferBytes = 0;           // data bytes the running transfer has moved so far
  TransferRecord Logged;               // the running file transfer, for the transfer log
  TransferPace Pace;                   // the running file transfer's pace under a rate limit
  TransferCopy Copy;                   // the running file transfer's copy on a worker
  // The current directory, held open so that paths beneath it are resolved from there
  // (HoldCurrentDirectory).
  platform::HeldDirectory CurrentDirHeld;
};

// Whether the client came over IPv6.
inline bool IsIPv6Client(const Connection& c) {
  return c.PeerAddr6.sin6_family == platform::PF_INET6_FAMILY;
}

// The server-wide values.
struct ServerState {
  // Settings in force.
  std::string WelcomeMessage;
  std::string GoodbyeMessage;
  bool EnableSecurity = true;
  int32_t MaxUsers = 2;
  int32_t IdleTimeout = 5;
  int32_t LogOptions = 511;
  std::string LogFileName;
  bool LogAppend = false;
  bool LogTimeStamps = false;       // every log file line starts with the date and time
  bool ProtocolExtensions = false;  // FEAT, EPSV, EPRT, MLSD, REST ... are answered
  std::string PassivePorts;         // "first-last" for PASV and EPSV; empty = any port
  std::string PassiveAddress;       // the IPv4 address PASV names; empty = the local one
  bool ListenIPv6 = false;          // clients are also accepted over IPv6
  std::string TlsCertificate;       // PEM file of the server's certificate; empty = no TLS
  std::string TlsKey;               // PEM file of its key; empty = in the certificate's file
  int32_t RequireTls = 0;           // 0 allowed, 1 required but for AllowAnyPass accounts, 2 by all
  bool TlsSessionReuse = true;      // a PROT P data connection must resume its control's session
  int32_t MaxPerAddress = 0;        // connections one client address may hold; 0 = no limit
  int32_t MaxDownloadRate = 0;      // KiB/s of each download's data connection; 0 = no limit
  int32_t MaxUploadRate = 0;        // KiB/s of each upload's data connection; 0 = no limit
  std::string TransferLogName;      // the transfer log file; empty = none
  std::string BannedAddresses;      // addresses and prefixes always refused (core/bans.h)
  int32_t BanAfterFailures = 0;     // failed logins in ten minutes that ban an address; 0 = never
  int32_t BanMinutes = 60;          // how long an automatic ban lasts

  SOCKET ListenSocket = 0;
  SOCKET ListenSocket6 = 0;  // the IPv6 listener on the same port ("Listen IPv6")
  platform::SockAddrIn ListenAddr{};
  const platform::ServEnt* FtpService = nullptr;
  platform::WSAData SocketInterface{};
  QObject* NotifyWindow = nullptr;  // the console's window, to which socket events are posted
  bool ServerActive = false;
  int CurrentSlot = 0;
  int32_t LastResult = 0;
  int32_t UserCount = 0;
  int32_t SocketCount = 0;

  std::unique_ptr<QFile> ServerLog;
  bool ServerLogOpen = false;
  std::unique_ptr<QFile> TransferLog;  // open while TransferLogName names a file it could open
  std::unique_ptr<platform::Registry> Registry;

  std::string CommandLine;
  std::string Reply;
  std::vector<char> ControlBuffer;  // ControlBufferSize bytes once allocated
  std::vector<char> ScratchBuffer;  // ControlBufferSize bytes once allocated
};

// Slots 1 to 256; element 0 is never used.
extern std::array<Connection, MaxSlots + 1> Connections;
extern ServerState Server;

// The connection in Server.CurrentSlot, or nullptr when it is 0.
Connection* CurrentConnection();

// One occupant of a slot, told apart from those before and after it in the same slot:
// what a command that waits (for the operator, a password check, a delay) keeps, to go on
// only if its connection is still there.
struct Occupant {
  int slot;
  SOCKET socket;
  uint64_t serial;
  bool StillThere() const {
    const Connection& c = Connections[slot];
    return c.ControlSocket == socket && c.Serial == serial;
  }
};

// Searches (each over slots 1 to 256, keeping the last match).
int FindControlSlot(SOCKET socket);
int FindDataSlot(SOCKET socket, bool serverSocketOnly);
int FindWindowSlot(const ConnectionView* window);
int FindFreeSlot();  // the lowest free slot, 0 when all are in use

// Takes the free slot `slot` for a new client: the record starts as every record does at
// program start (every field zero, false, empty or none), whatever its last occupant and
// the release that freed it left there, with a serial of its own. CurrentSlot := slot.
Connection& TakeSlot(int slot);

// Checks the invariants of the connection table where they must hold: after each
// event's handling and after each release (`where` says which), in the builds that
// make checks (core/checks.h); the release build leaves the call out.
//   - A free slot holds no socket, no window, no file, no block buffer, no listing
//     search, no held directory and no open connection log.
//   - A slot in use has a window, and UserCount equals the slots with a window.
//   - A slot's data sockets belong to it: no socket is held twice, by this slot or any
//     other, as a control connection, a data socket or a listener; and its data channel
//     stands in one of its combinations.
//   - No two slots share a window.
//   - SocketCount equals the sockets the server holds open.
#ifdef KELVADON_CHECKS_ON
void CheckConnectionTable(const char* where);
#else
inline void CheckConnectionTable(const char*) {}
#endif

// Allocates the two buffers of the server state.
void AllocateBuffers();
// Puts every slot and the server state back to their start values, and forgets the
// automatic bans (tests, start-up).
void ResetServerState();
