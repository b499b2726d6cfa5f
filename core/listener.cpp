#include "core/listener.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <cstring>
#include <vector>

#include "core/bans.h"
#include "core/console.h"
#include "core/log.h"
#include "core/release.h"
#include "ftp/controlchannel.h"
#include "ftp/datachannel.h"
#include "ftp/interpreter.h"
#include "ftp/security.h"

using namespace platform;

namespace {

// Connections waiting to be accepted. A burst of clients waits here while each one
// accepted before it gets its window. When the queue is full, Linux drops the connect
// (the client tries again a second later), and a connection that overflows it after
// its handshake is lost without a word: the client waits for a welcome that never
// comes. So the queue holds more than all the slots at once (the system caps it at
// net.core.somaxconn).
constexpr int ControlListenBacklog = 511;
// Connections taken at most in one accept event; the rest wait for the next.
constexpr int AcceptsPerEvent = 16;

// How long a listener hears of no connection after an accept that failed for want of a
// descriptor (see PauseAcceptEvents).
constexpr int AcceptRetryMilliseconds = 250;

// A listener whose accept events wait for the retry, and the request to renew then. A
// data listener is renewed only while the same occupant of its slot still holds it.
struct PausedListener {
  SOCKET socket;
  unsigned message;
  long mask;
  int slot;         // 0 for a control listener
  uint64_t serial;  // the slot's occupant
};

struct AcceptShortage {
  int failures = 0;  // accepts failed for want of descriptors since the last that succeeded
  std::vector<PausedListener> paused;
  QPointer<QTimer> retry;
};

AcceptShortage& Shortage() {
  static AcceptShortage shortage;
  return shortage;
}

bool StillListening(const PausedListener& paused) {
  if (!Server.ServerActive || paused.socket == 0) return false;
  if (paused.slot == 0)
    return paused.socket == Server.ListenSocket || paused.socket == Server.ListenSocket6;
  // The number may have gone to an outgoing data connection since (PORT), whose
  // request is not a listener's.
  const Connection& c = Connections[paused.slot];
  return c.ControlSocket != 0 && c.Serial == paused.serial && c.Data.PassiveMode() &&
         c.Data.ServerDataSocket() == paused.socket;
}

// The retry: every paused listener that still listens hears of its connections again.
void RenewAcceptEvents() {
  std::vector<PausedListener> paused;
  paused.swap(Shortage().paused);
  for (const PausedListener& listener : paused) {
    if (!StillListening(listener)) continue;
    if (WSAAsyncSelect(listener.socket, Server.NotifyWindow, listener.message, listener.mask) !=
        0) {
      Server.CurrentSlot = listener.slot;
      ReportError(SocketFailure, listener.slot == 0
                                     ? "Error setting async mode on server control socket"
                                     : "Error setting data channel async mode");
    }
  }
}

}  // namespace

bool AcceptFailedForWantOfDescriptors() {
  const int error = WSAGetLastError();
  return error == WSAEMFILE || error == WSAENOBUFS;
}

bool ReportAcceptFailure(const std::string& text) {
  if (!AcceptFailedForWantOfDescriptors()) {
    ReportError(SocketFailure, text);
    return false;
  }
  if (Shortage().failures++ == 0) {
    ReportError(SocketFailure, text);
    WriteServerLog("New connections wait until descriptors are free");
  }
  return true;
}

void NoteAcceptSucceeded() {
  AcceptShortage& shortage = Shortage();
  if (shortage.failures == 0) return;
  WriteServerLog("Accepting connections again (" + std::to_string(shortage.failures) +
                 " accepts failed for want of descriptors)");
  shortage.failures = 0;
}

void PauseAcceptEvents(SOCKET listener, unsigned message, long mask, int slot) {
  AcceptShortage& shortage = Shortage();
  const uint64_t serial = slot == 0 ? 0 : Connections[slot].Serial;
  WSAAsyncSelect(listener, Server.NotifyWindow, message, 0);
  // An entry of the same number is of this listener, or of one closed since whose number
  // it took: either way this request is the one to make again.
  std::erase_if(shortage.paused,
                [listener](const PausedListener& paused) { return paused.socket == listener; });
  shortage.paused.push_back({listener, message, mask, slot, serial});
  if (!shortage.retry) {
    shortage.retry = new QTimer(QCoreApplication::instance());
    shortage.retry->setSingleShot(true);
    QObject::connect(shortage.retry, &QTimer::timeout, shortage.retry, [] { RenewAcceptEvents(); });
  }
  if (!shortage.retry->isActive()) shortage.retry->start(AcceptRetryMilliseconds);
}

bool StartListening() {
  if (WSAStartup(0x0101, &Server.SocketInterface) != 0) {
    ReportError(OperatorSocketFailure, "Error initialising Winsock API");
    return false;
  }
  WriteServerLog("Initialised Sockets Interface :");
  WriteServerLog(std::string("    ") + Server.SocketInterface.szDescription);
  WriteServerLog(std::string("    ") + Server.SocketInterface.szSystemStatus);

  Server.FtpService = getservbyname("ftp", "tcp");
  if (Server.FtpService == nullptr) {
    ReportError(OperatorSocketFailure, "Error locating FTP service port");
    return false;
  }
  WriteServerLog("FTP service port located as #" +
                 std::to_string(ntohs(static_cast<uint16_t>(Server.FtpService->s_port))));

  const SOCKET s = socket(PF_INET_FAMILY, STREAM_SOCKET, 0);
  if (s == INVALID_SOCKET) {
    ReportError(OperatorSocketFailure, "Error creating server control socket");
    return false;
  }
  Server.ListenSocket = s;
  WriteServerLog("Server control socket number is #" + std::to_string(s));
  CountSocket();

  Server.ListenAddr = SockAddrIn{};
  Server.ListenAddr.sin_family = PF_INET_FAMILY;
  Server.ListenAddr.sin_addr.s_addr = htonl(ANY_ADDRESS);
  Server.ListenAddr.sin_port = static_cast<uint16_t>(Server.FtpService->s_port);
  if (bind(Server.ListenSocket, &Server.ListenAddr, sizeof(SockAddrIn)) != 0) {
    ReportError(OperatorSocketFailure, "Error binding server control socket");
    return false;
  }
  WriteServerLog("Bind of server control socket successful");
  if (Server.ListenAddr.sin_port == 0) {
    // Any free port was asked for: the one the system chose is told, and kept for the
    // IPv6 listener.
    SockAddrIn bound{};
    int length = sizeof bound;
    if (getsockname(Server.ListenSocket, &bound, &length) == 0)
      Server.ListenAddr.sin_port = bound.sin_port;
    WriteServerLog("FTP service port chosen as #" + std::to_string(ListeningPort()));
  }

  if (listen(Server.ListenSocket, ControlListenBacklog) != 0) {
    ReportError(OperatorSocketFailure, "Error listening on server control socket");
    return false;
  }
  WriteServerLog("Listening for incoming connections");
  LoadServerCertificate();
  return true;
}

namespace {

// The IPv6 listener beside the IPv4 one, on the same port. The server stays on line
// without it when it cannot be had (a machine without IPv6): the failure is logged.
void StartListeningIPv6() {
  const SOCKET s = socket(PF_INET6_FAMILY, STREAM_SOCKET, 0);
  if (s == INVALID_SOCKET) {
    ReportError(SocketFailure, "Error creating server IPv6 control socket");
    return;
  }
  Server.ListenSocket6 = s;
  CountSocket();
  SockAddrIn6 any{};
  any.sin6_family = PF_INET6_FAMILY;
  any.sin6_port = Server.ListenAddr.sin_port;
  const char* failure = nullptr;
  if (bind(s, &any, sizeof any) != 0)
    failure = "Error binding server IPv6 control socket";
  else if (listen(s, ControlListenBacklog) != 0)
    failure = "Error listening on server IPv6 control socket";
  else if (WSAAsyncSelect(s, Server.NotifyWindow, ControlSocketMessage,
                          FD_READ | FD_WRITE | FD_ACCEPT | FD_CONNECT | FD_CLOSE) != 0)
    failure = "Error setting async mode on server IPv6 control socket";
  if (failure != nullptr) {
    ReportError(SocketFailure, failure);
    ReleaseSocket(Server.ListenSocket6);
    return;
  }
  WriteServerLog("Listening for incoming IPv6 connections");
}

}  // namespace

void spdEnableClick() {
  if (Server.ServerActive) return;
  Server.CurrentSlot = 0;
  Server.NotifyWindow = TheConsole().NotifyWindow();
  Server.ServerActive = StartListening();
  if (!Server.ServerActive) {
    ReleaseSocket(Server.ListenSocket);
    TheConsole().ShowServerOnLine(false);
    return;
  }
  if (WSAAsyncSelect(Server.ListenSocket, Server.NotifyWindow, ControlSocketMessage,
                     ControlSocketEvents) != 0) {
    ReportError(OperatorSocketFailure, "Error setting async mode on server control socket");
    return;
  }
  WriteServerLog("Started asynchronous operations");
  if (Server.ListenIPv6) StartListeningIPv6();
  TheConsole().ShowServerOnLine(true);
}

void spdDisableClick(bool ask) {
  if (!Server.ServerActive) return;
  if (Server.UserCount > 0 && ask) {
    const bool yes =
        AskYesNo("Taking the server off-line will disconnect " + std::to_string(Server.UserCount) +
                 " user(s)\r\n\r\nDo you wish to continue?");
    if (!yes) {
      TheConsole().ShowServerOnLine(true);
      return;
    }
  }
  // The slots in use now, after the question: the nested loop may have changed them.
  for (int slot = 1; slot <= MaxSlots; ++slot)
    if (Connections[slot].ControlSocket != 0) ReleaseSlotOffLine(slot);

  Server.CurrentSlot = 0;
  ReleaseSocket(Server.ListenSocket6);
  if (ReleaseSocket(Server.ListenSocket) != 0) {
    ReportError(SocketFailure, "Error closing server control socket");
  } else {
    Server.ServerActive = false;
    WriteServerLog("FTP Service closed successfully");
    if (WSACleanup() == 0)
      WriteServerLog("Sockets interface deactivated");
    else
      WriteServerLog("Unabled to deactivate the sockets interface");
  }
  TheConsole().ShowServerOnLine(false);
  QCoreApplication::processEvents();
}

bool FormCloseQuery() {
  spdDisableClick();
  return !Server.ServerActive;
}

bool AppMessage(QEvent* event) {
  if (event->type() != SocketMessage::Type()) return false;
  const auto* message = static_cast<const SocketMessage*>(event);
  if (!message->IsLive()) return true;  // its socket is gone; the number may be reused
  if (message->Message() == ControlSocketMessage)
    HandleControlSocketEvent(message->Socket(), message->Event());
  else if (message->Message() == DataSocketMessage)
    HandleDataSocketEvent(message->Socket(), message->Event(), message->Error());
  CheckConnectionTable("after a socket event");
  return true;
}

namespace {

class AppMessageFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject*, QEvent* event) override { return AppMessage(event); }
};

// Accepts a client for whom no slot is free and turns it away at once; false when the
// accept failed.
bool RefuseWithoutSlot(SOCKET listener) {
  Server.CurrentSlot = 0;
  SOCKET s = accept(listener, nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    if (ReportAcceptFailure("Error accepting incoming control connection"))
      PauseAcceptEvents(listener, ControlSocketMessage, ControlSocketEvents, 0);
    return false;
  }
  NoteAcceptSucceeded();
  CountSocket();
  SendReplyLine(s, "421 Maximum users logged on - closing connection");
  ReleaseSocket(s);
  return true;
}

// The dotted (or IPv6) text of a client's address.
std::string ClientAddressText(const Connection& c) {
  return IsIPv6Client(c) ? inet_ntop(PF_INET6_FAMILY, &c.PeerAddr6.sin6_addr)
                         : inet_ntoa(c.PeerAddr.sin_addr);
}

bool SameClientAddress(const Connection& a, const Connection& b) {
  if (IsIPv6Client(a) != IsIPv6Client(b)) return false;
  return IsIPv6Client(a) ? std::memcmp(a.PeerAddr6.sin6_addr.Byte, b.PeerAddr6.sin6_addr.Byte,
                                       sizeof a.PeerAddr6.sin6_addr.Byte) == 0
                         : a.PeerAddr.sin_addr.s_addr == b.PeerAddr.sin_addr.s_addr;
}

// The checks of a new client by its address, before it gets a window: the reply that
// turns it away (its refusal logged), or empty when it may be served. A banned address
// is turned away first. Connections count from their accept on, logged in or not.
std::string RefusalByAddress(int slot) {
  const Connection& c = Connections[slot];
  if (IsBanned(AddressOf(c))) {
    WriteServerLog("Banned address " + ClientAddressText(c) + " - closing connection");
    return BannedReply;
  }
  if (Server.MaxPerAddress > 0) {
    int others = 0;
    for (int other = 1; other <= MaxSlots; ++other)
      if (other != slot && Connections[other].ControlSocket != 0 &&
          SameClientAddress(Connections[other], c))
        ++others;
    if (others >= Server.MaxPerAddress) {
      WriteServerLog("Too many connections from " + ClientAddressText(c) + " - closing connection");
      return "421 Too many connections from your address";
    }
  }
  return {};
}

// Accepts a control connection into the slot, with both of its ends in the addresses
// of its family; the other family's stay empty.
SOCKET AcceptControlConnection(SOCKET listener, Connection& c) {
  SOCKET s;
  if (listener == Server.ListenSocket6) {
    int length = sizeof(SockAddrIn6);
    s = accept(listener, &c.PeerAddr6, &length);
    length = sizeof(SockAddrIn6);
    if (s != INVALID_SOCKET) Server.LastResult = getsockname(s, &c.LocalAddr6, &length);
  } else {
    int length = sizeof(SockAddrIn);
    s = accept(listener, &c.PeerAddr, &length);
    length = sizeof(SockAddrIn);
    if (s != INVALID_SOCKET) Server.LastResult = getsockname(s, &c.LocalAddr, &length);
  }
  return s;
}

// Takes one waiting client; false when the accept itself failed.
bool AcceptClient(SOCKET listener) {
  if (Server.LogOptions & LogControlMessages)
    WriteServerLog("New Connection -  Control message received " + SocketEventName(FD_ACCEPT) +
                   " on socket " + std::to_string(listener));
  const int slot = FindFreeSlot();
  if (slot == 0) return RefuseWithoutSlot(listener);
  // The new client starts with nothing of the slot's last occupant: no transfer, no data
  // channel, no login, no counts. A failed accept leaves the slot free.
  Connection& c = TakeSlot(slot);
  const SOCKET s = AcceptControlConnection(listener, c);
  if (s == INVALID_SOCKET) {
    c.ControlSocket = 0;
    if (ReportAcceptFailure("Error accepting incoming control connection"))
      PauseAcceptEvents(listener, ControlSocketMessage, ControlSocketEvents, 0);
    return false;
  }
  NoteAcceptSucceeded();
  c.ControlSocket = s;
  c.IdleMinutes = Server.IdleTimeout;
  CountSocket();

  // A client refused for its address gets no window and keeps no slot.
  if (const std::string refusal = RefusalByAddress(slot); !refusal.empty()) {
    SendReplyLine(c.ControlSocket, refusal);
    ReleaseSocket(c.ControlSocket);
    return true;
  }
  if (Server.UserCount >= Server.MaxUsers) {
    SendReplyLine(c.ControlSocket, "421 Maximum users logged on - closing connection");
    ReleaseSocket(c.ControlSocket);
    return true;
  }

  c.ConnWindow = TheConsole().CreateConnectionView();
  c.PeerAddressText = ClientAddressText(c);
  c.ConnWindow->SetAddresses(c.PeerAddressText,
                             IsIPv6Client(c) ? inet_ntop(PF_INET6_FAMILY, &c.LocalAddr6.sin6_addr)
                                             : inet_ntoa(c.LocalAddr.sin_addr));
  c.ConnWindow->SetTimeOut(c.IdleMinutes);
  SendMultiLineReply(c.ControlSocket, "220", Server.WelcomeMessage);
  ++Server.UserCount;
  TheConsole().ShowUserCount(Server.UserCount);
  return true;
}

}  // namespace

void InstallAppMessage() {
  static AppMessageFilter* filter = nullptr;
  if (filter == nullptr) {
    filter = new AppMessageFilter(QCoreApplication::instance());
    QCoreApplication::instance()->installEventFilter(filter);
  }
}

void HandleControlSocketEvent(SOCKET socket, long event) {
  switch (event) {
    case FD_ACCEPT:
      // Each connection that waits is taken as its own accept event would take it, up to
      // a bound per event: a burst of clients is not accepted one per pass of the loop.
      // A failed accept ends the event (the connection, if it still waits, raises the
      // next one), so that one failure is reported once.
      for (int accepted = 1; accepted <= AcceptsPerEvent; ++accepted) {
        if (!AcceptClient(socket)) break;
        // The server may have gone off line meanwhile, closing the listener.
        if (socket != Server.ListenSocket && socket != Server.ListenSocket6) break;
        if (!ConnectionWaiting(socket)) break;
      }
      break;
    case FD_READ: {
      // A connection whose command input waits leaves its data to the system until then.
      const int slot = FindControlSlot(socket);
      if (slot != 0 && DeferRead(slot)) break;
      ReceiveCommandLine(socket);
      if (Server.LastResult > 0) InterpretCommand(socket);
      break;
    }
    case FD_WRITE:
      NoteControlSecurity(socket);  // a TLS handshake has ended
      // Room again on a control connection: the replies that waited for it go.
      SendReplyBacklog(socket);
      break;
    case FD_CLOSE: {
      NoteControlSecurity(socket);
      Server.CurrentSlot = FindControlSlot(socket);
      if (Server.CurrentSlot == 0) return;
      if (DeferClose(Server.CurrentSlot)) return;
      ReleaseSlotClientClosed(Server.CurrentSlot, socket);
      break;
    }
    default:
      break;
  }
}

int ListeningPort() { return Server.ListenSocket != 0 ? ntohs(Server.ListenAddr.sin_port) : 0; }

QTimer* StartIdleTimer(QObject* owner) {
  auto* timer = new QTimer(owner);
  timer->setObjectName(QStringLiteral("Timer1"));
  timer->setInterval(IdleTickMilliseconds);
  QObject::connect(timer, &QTimer::timeout, timer, [] { Timer1Timer(); });
  timer->start();
  return timer;
}

void Timer1Timer() {
  ExpireBans();  // the server log tells when an automatic ban ends, within the minute
  for (int slot = 1; slot <= MaxSlots; ++slot) {
    Connection& c = Connections[slot];
    if (c.ControlSocket == 0) continue;
    --c.IdleMinutes;
    if (c.ConnWindow) c.ConnWindow->SetTimeOut(c.IdleMinutes);
    if (c.IdleMinutes == 0) ReleaseSlotTimedOut(slot);
  }
  CheckConnectionTable("after the idle tick");
}
