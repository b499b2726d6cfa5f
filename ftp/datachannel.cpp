// The data channel. PASV makes a listening socket whose accepted connection carries the
// next transfer; PORT names the address to which each transfer connects out. Every data
// socket reports its events as DataSocketMessage; the write-ready events pump listings
// and downloads, the read-ready events feed uploads, and the client's close ends
// whatever runs on the channel.
#include "ftp/datachannel.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "config/settings.h"
#include "core/console.h"
#include "core/listener.h"
#include "core/log.h"
#include "core/release.h"
#include "ftp/commands.h"
#include "ftp/controlchannel.h"
#include "ftp/extensions.h"
#include "ftp/interpreter.h"
#include "ftp/listing.h"
#include "ftp/security.h"
#include "ftp/transfers.h"
#include "ftp/transferstatus.h"

using namespace platform;

namespace {

const char* const NoDataConnection = "425 Can't open data connection.";
constexpr int LowestPortAllowed = 1024;
constexpr int HighestPortAllowed = 65535;
// The events of a passive listener, and of the connection it accepts.
constexpr long PassiveListenerEvents = FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE;

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// A text of decimal digits as a 32-bit signed number; false when it is empty or too big.
bool ToInt32(const std::string& digits, int32_t& value) {
  if (digits.empty()) return false;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

// The four decimal numbers of a dotted address text, each 0 to 255, as a host-order
// address; false for anything else. Leading zeros are decimal, never octal.
bool ParseDottedAddress(const std::string& text, uint32_t& address) {
  address = 0;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos || end == start) return false;
    int32_t number = 0;
    if (!ToInt32(text.substr(start, end - start), number) || number > 255) return false;
    address = (address << 8) | static_cast<uint32_t>(number);
    start = end + 1;
  }
  return true;
}

std::string DottedAddress(uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
         std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// Accepts a connection on the passive listener. Only the client itself may connect, and
// only once per PASV: any other connection is closed at once and the listener goes on
// waiting. A connection kept from an earlier PASV gives way to the new one, unless a
// transfer runs on it.
void AcceptDataConnection(Connection& c) {
  SockAddrIn peer{};
  SockAddrIn6 peer6{};
  const bool ipv6 = IsIPv6Client(c);
  int length = ipv6 ? sizeof(peer6) : sizeof(peer);
  const SOCKET listener = c.Data.ServerDataSocket();
  SOCKET s = ipv6 ? accept(listener, &peer6, &length) : accept(listener, &peer, &length);
  if (s == INVALID_SOCKET) {
    // Without a descriptor the listener pauses, and the connection waits for one.
    if (ReportAcceptFailure("Error accepting incoming data connection"))
      PauseAcceptEvents(listener, DataSocketMessage, PassiveListenerEvents, Server.CurrentSlot);
    Server.CurrentSlot = 0;
    return;
  }
  NoteAcceptSucceeded();
  CountSocket();
  const bool own = ipv6 ? std::memcmp(peer6.sin6_addr.Byte, c.PeerAddr6.sin6_addr.Byte, 16) == 0
                        : peer.sin_addr.s_addr == c.PeerAddr.sin_addr.s_addr;
  const bool inUse =
      c.Data.ListenerAccepted() || (c.Data.PasvAccepted() && c.TransferKind != TransferNone);
  if (!own || inUse) {
    WriteConnectionLog(
        "Refused data connection from " +
        (ipv6 ? "[" + inet_ntop(PF_INET6_FAMILY, &peer6.sin6_addr) +
                    "]:" + std::to_string(ntohs(peer6.sin6_port))
              : inet_ntoa(peer.sin_addr) + ":" + std::to_string(ntohs(peer.sin_port))));
    ReleaseDataSocket(s);
    return;
  }
  ReleaseAcceptedDataSocket(c);
  c.Data.Accepted(s);
  c.DataPeerAddr = peer;
  ResetIdleCount(c);
  if (!StartDataSecurity(c, s)) TearDownDataChannel(c);
}

// The active connect has ended (`error` 0: the connection stands): the transfer command
// that waited for it goes on, its reply goes out, and its connection's input runs again.
void ActiveConnectEnded(Connection& c, int error) {
  const int slot = Server.CurrentSlot;
  std::function<bool()> start = std::move(c.AfterConnect);
  c.AfterConnect = nullptr;
  if (!start) return;
  bool ended = false;
  if (error != 0) {
    WSASetLastError(error);
    ReportError(SocketFailure, "Error connecting to FTP client");
    ReleaseServerDataSocket(c);
    Server.Reply = NoDataConnection;
  } else if (!StartDataSecurity(c, c.Data.ServerDataSocket())) {
    ReleaseServerDataSocket(c);
    Server.Reply = NoDataConnection;
  } else {
    ended = start();
  }
  Server.CurrentSlot = slot;
  if (!ended) SendCommandReply(c.ControlSocket);
  ResumeCommandInput(slot);
}

}  // namespace

void ReleaseServerDataSocket(Connection& c) {
  SOCKET socket = c.Data.TakeServerDataSocket();
  ReleaseDataSocket(socket);
}

void ReleaseAcceptedDataSocket(Connection& c) {
  SOCKET socket = c.Data.TakeAcceptedDataSocket();
  ReleaseDataSocket(socket);
}

void ResetIdleCount(Connection& c) {
  c.IdleMinutes = Server.IdleTimeout;
  if (c.ConnWindow) c.ConnWindow->SetTimeOut(Server.IdleTimeout);
}

void CloseTransferConnection(Connection& c) {
  const bool keepListener = c.Data.HasLaterListener();
  ReleaseAcceptedDataSocket(c);
  if (!keepListener) ReleaseServerDataSocket(c);
}

void TearDownDataChannel(Connection& c, bool clientClosed) {
  SettleTransferCopy(c);
  const bool running = c.TransferKind != TransferNone;
  const bool keepListener = clientClosed && c.Data.HasLaterListener();
  if (keepListener)
    CloseTransferConnection(c);
  else
    CloseDataChannel();
  ReleaseTransfer(c);
  c.BlockLength = 0;
  c.BlockPending = 0;
  if (!keepListener) c.Data.EnterActive();  // a kept listener waits for the next transfer
  c.TransferKind = TransferNone;
  if (running) {
    ShowTransferEnded(c, TransferOutcome::Aborted);
    SendReplyLine(c.ControlSocket, TransferAborted);
  }
}

std::string ParsePortArgument() {
  Connection* c = CurrentConnection();
  if (c == nullptr) return "500 Error";
  const std::string& line = Server.CommandLine;
  size_t i = 4;
  while (i < line.size() && !IsDigit(line[i])) ++i;

  int commas = 0;
  std::string address, p1, p2;
  for (; i < line.size(); ++i) {
    const char ch = line[i];
    if (ch == ',') {
      ++commas;
      if (commas <= 3) address += '.';
    } else if (IsDigit(ch)) {
      if (commas < 4)
        address += ch;
      else if (commas == 4)
        p1 += ch;
      else if (commas == 5)
        p2 += ch;
    } else {
      break;
    }
  }

  int32_t high = 0, low = 0;
  if (!ToInt32(p1, high) || !ToInt32(p2, low)) return "500 Error";

  // Only the client's own address, and no privileged port: the server never connects
  // to a third host on a client's word.
  const int64_t port = static_cast<int64_t>(high) * 256 + low;
  uint32_t target = 0;
  if (!ParseDottedAddress(address, target) || target != ntohl(c->PeerAddr.sin_addr.s_addr) ||
      port < LowestPortAllowed || port > HighestPortAllowed)
    return "500 PORT address not allowed";

  c->PortAddressText = DottedAddress(target);
  c->PortNumber = static_cast<int32_t>(port);
  c->Data.EnterActive();
  return commas == 5 ? "200 PORT Command Accepted" : "500 Error";
}

// How many random ports a passive listener without a range tries before the system's
// choice.
constexpr int RandomPassivePortTries = 8;

bool OpenPassiveListener(Connection& c, bool ipv6) {
  // A transfer that runs on an outgoing connection loses it to the new listener: it ends,
  // and says so. One that runs on an accepted connection goes on, and a connection
  // accepted for the next transfer stays for it.
  if (!c.Data.PassiveMode() && c.TransferKind != TransferNone && !c.Data.PasvAccepted())
    TearDownDataChannel(c);
  ReleaseServerDataSocket(c);

  // Each port of the "Passive Ports" range in turn, starting after the one taken last,
  // until one can be bound and listened on. Without a range, a few random ports from
  // 49152 to 60999, then any free port as the system chooses it (see
  // RandomTemporaryPort: its choice slows under many short data connections).
  int first = 0, last = 0;
  const bool ranged = ParsePortRange(Server.PassivePorts, first, last);
  static int nextInRange = 0;
  const int candidates = ranged ? last - first + 1 : RandomPassivePortTries + 1;
  const char* failure = nullptr;
  for (int tried = 0; tried < candidates; ++tried) {
    const int port = ranged                           ? first + (nextInRange + tried) % candidates
                     : tried < RandomPassivePortTries ? platform::RandomTemporaryPort()
                                                      : 0;
    const SOCKET s = socket(ipv6 ? PF_INET6_FAMILY : PF_INET_FAMILY, STREAM_SOCKET, 0);
    if (s == INVALID_SOCKET) {
      ReportError(SocketFailure, "Error creating server PASV data socket");
      return false;
    }
    c.Data.ListenerMade(s);
    CountSocket();
    c.DataAddr = SockAddrIn{};
    c.DataAddr6 = SockAddrIn6{};
    int bound;
    if (ipv6) {
      c.DataAddr6.sin6_family = PF_INET6_FAMILY;
      c.DataAddr6.sin6_port = htons(static_cast<uint16_t>(port));
      bound = bind(s, &c.DataAddr6, sizeof(SockAddrIn6));
    } else {
      c.DataAddr.sin_family = PF_INET_FAMILY;
      c.DataAddr.sin_addr.s_addr = htonl(ANY_ADDRESS);
      c.DataAddr.sin_port = htons(static_cast<uint16_t>(port));
      bound = bind(s, &c.DataAddr, sizeof(SockAddrIn));
    }
    if (bound != 0)
      failure = "Error binding server PASV data socket";
    else if (listen(s, 5) != 0)
      failure = "Error listening on server PASV data socket";
    else
      failure = nullptr;
    if (failure == nullptr) {
      if (ranged) nextInRange = (port - first + 1) % candidates;
      break;
    }
    // A port of the range that another listener holds: the next one is tried. A
    // half-made listener is closed at once, so that a transfer never waits on it.
    const int error = WSAGetLastError();
    ReleaseServerDataSocket(c);
    WSASetLastError(error);
  }
  if (failure != nullptr) {
    ReportError(SocketFailure, failure);
    return false;
  }
  const SOCKET s = c.Data.ServerDataSocket();
  if (WSAAsyncSelect(s, Server.NotifyWindow, DataSocketMessage, PassiveListenerEvents) != 0) {
    ReportError(SocketFailure, "Error setting data channel async mode");
    ReleaseServerDataSocket(c);
    return false;
  }
  int length = ipv6 ? sizeof(SockAddrIn6) : sizeof(SockAddrIn);
  if ((ipv6 ? getsockname(s, &c.DataAddr6, &length) : getsockname(s, &c.DataAddr, &length)) != 0) {
    ReportError(SocketFailure, "Error retrieving data socket name");
    c.DataAddr.sin_port = 0;
    c.DataAddr6.sin6_port = 0;
  }
  c.Data.EnterPassive();
  return true;
}

int PassivePort(const Connection& c) {
  return ntohs(IsIPv6Client(c) ? c.DataAddr6.sin6_port : c.DataAddr.sin_port);
}

std::string EnterPassiveMode() {
  Connection* c = CurrentConnection();
  if (c == nullptr || !OpenPassiveListener(*c, false)) return {};
  // Behind a NAT router the client must be told the router's outside address.
  uint32_t local = ntohl(c->LocalAddr.sin_addr.s_addr);
  if (IsDottedAddress(Server.PassiveAddress))
    local = ntohl(inet_addr(Server.PassiveAddress.c_str()));
  const int port = PassivePort(*c);
  return "227 Entering PASV Mode (" + std::to_string(local >> 24) + "," +
         std::to_string((local >> 16) & 0xFF) + "," + std::to_string((local >> 8) & 0xFF) + "," +
         std::to_string(local & 0xFF) + "," + std::to_string(port / 256) + "," +
         std::to_string(port % 256) + ")";
}

bool OpenActiveDataConnection() {
  Connection* c = CurrentConnection();
  if (c == nullptr) return false;
  // A transfer still running loses its connection to this one: it ends, and says so.
  if (c->TransferKind != TransferNone) TearDownDataChannel(*c);
  ReleaseServerDataSocket(*c);
  // A connection left from an earlier PASV would otherwise receive this transfer's data.
  ReleaseAcceptedDataSocket(*c);

  // An IPv6 client's target is the one its EPRT named, in IPv6.
  const bool ipv6 = IsIPv6Client(*c);
  const SOCKET s = socket(ipv6 ? PF_INET6_FAMILY : PF_INET_FAMILY, STREAM_SOCKET, 0);
  if (s == INVALID_SOCKET)
    ReportError(SocketFailure, "Error creating local data socket");
  else
    CountSocket();
  if (s != INVALID_SOCKET) c->Data.ConnectingOut(s);

  c->DataAddr = SockAddrIn{};
  c->DataAddr.sin_family = PF_INET_FAMILY;
  c->DataAddr.sin_addr.s_addr = inet_addr(c->PortAddressText.c_str());
  c->DataAddr.sin_port = htons(static_cast<uint16_t>(c->PortNumber));
  c->DataAddr6 = SockAddrIn6{};
  c->DataAddr6.sin6_family = PF_INET6_FAMILY;
  c->DataAddr6.sin6_port = c->DataAddr.sin_port;
  if (ipv6) inet_pton(PF_INET6_FAMILY, c->PortAddressText.c_str(), &c->DataAddr6.sin6_addr);

  const SOCKET outgoing = c->Data.ServerDataSocket();
  if (outgoing == 0) return false;  // the create failure has been reported
  if (c->PortAddressText.empty()) {
    WSASetLastError(WSAEDESTADDRREQ);  // no PORT was given
    ReportError(SocketFailure, "Error connecting to FTP client");
    ReleaseServerDataSocket(*c);
    return false;
  }
  // The request comes first, so that the connect does not block: its end is FD_CONNECT.
  if (WSAAsyncSelect(outgoing, Server.NotifyWindow, DataSocketMessage,
                     FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    ReportError(SocketFailure, "Error setting data channel async mode");
    ReleaseServerDataSocket(*c);
    return false;
  }
  const int started = ipv6 ? connect(outgoing, &c->DataAddr6, sizeof(SockAddrIn6))
                           : connect(outgoing, &c->DataAddr, sizeof(SockAddrIn));
  if (started != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
    ReportError(SocketFailure, "Error connecting to FTP client");
    ReleaseServerDataSocket(*c);
    return false;
  }
  return true;
}

bool DataChannelOpen() {
  const Connection* c = CurrentConnection();
  return c != nullptr && c->Data.DataReady() && c->Data.PasvAccepted();
}

bool StartDataConnection(std::function<bool()> start) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return false;
  if (c->Data.PassiveMode()) {
    // The listener waits for the client, or the client has already connected.
    if (c->Data.ServerDataSocket() != 0 || c->Data.AcceptedDataSocket() != 0) return start();
    Server.Reply = NoDataConnection;
    return false;
  }
  if (!OpenActiveDataConnection()) {
    Server.Reply = NoDataConnection;
    return false;
  }
  // The command's later input waits for the connect, so its replies keep their order.
  c->AfterConnect = std::move(start);
  PauseCommandInput(Server.CurrentSlot);
  return true;
}

void CloseDataChannel() {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  SettleTransferCopy(*c);
  ReleaseAcceptedDataSocket(*c);
  ReleaseServerDataSocket(*c);
}

void HandleDataSocketEvent(SOCKET socket, long event, int error) {
  const bool known = event == FD_ACCEPT || event == FD_CONNECT || event == FD_WRITE ||
                     event == FD_READ || event == FD_CLOSE;
  Server.CurrentSlot = known ? FindDataSlot(socket, event == FD_ACCEPT || event == FD_CONNECT) : 0;
  if (Server.CurrentSlot == 0) return;
  Connection& c = Connections[Server.CurrentSlot];
  SettleTransferCopy(c);
  if (Server.LogOptions & LogDataMessages)
    WriteConnectionLog("Data message received " + SocketEventName(event) + " on socket " +
                       std::to_string(socket));

  switch (event) {
    case FD_ACCEPT:
      AcceptDataConnection(c);
      break;
    case FD_CONNECT:
      ActiveConnectEnded(c, error);
      break;
    case FD_WRITE:
      NoteDataSecurity(c, socket);
      ResetIdleCount(c);
      c.Data.WriteReady();
      if (IsListingKind(c.TransferKind)) SendListing(socket);
      if (c.TransferKind == TransferRetr)
        SendFileBlocks(c.Data.PassiveMode() ? c.Data.AcceptedDataSocket()
                                            : c.Data.ServerDataSocket());
      break;
    case FD_READ:
      ResetIdleCount(c);
      ReceiveUploadData(socket);
      break;
    case FD_CLOSE:
      if (RefuseFailedDataSecurity(c, socket)) break;
      if (c.TransferKind == TransferUpload) CompleteUpload();
      TearDownDataChannel(c, true);
      break;
  }
}

void ResumeDataTransfer(int slot, SOCKET socket) {
  if (slot < 1 || slot > MaxSlots) return;
  Connection& c = Connections[slot];
  if (c.ControlSocket == 0 || socket == 0 ||
      (socket != c.Data.AcceptedDataSocket() && socket != c.Data.ServerDataSocket()))
    return;
  Server.CurrentSlot = slot;
  ResetIdleCount(c);
  if (c.TransferKind == TransferRetr && c.Data.DataReady())
    SendFileBlocks(socket);
  else if (c.TransferKind == TransferUpload)
    ReceiveUploadData(socket);
}

void CommandPORT(CommandRun& run) {
  if (RefusesOlderDataCommand(run.Record(), true)) return;
  Server.Reply = ParsePortArgument();
}

void CommandPASV(CommandRun& run) {
  if (RefusesOlderDataCommand(run.Record(), false)) return;
  Server.Reply = EnterPassiveMode();
  if (Server.Reply.empty()) Server.Reply = "425 Can't open passive connection.";
}

void CommandABOR(CommandRun&) {
  Connection* c = CurrentConnection();
  if (c == nullptr) return;
  SettleTransferCopy(*c);
  Server.Reply = "226 Abort Successful";
  WriteInformationalLog("Aborted transfer process");
  // The transfer ends by its own path at its next event: a listing finds no further
  // entry, a download no further block, an upload nowhere to write.
  if (IsListingKind(c->TransferKind))
    EndListingSearch();
  else
    c->FileHandle.reset();
}
