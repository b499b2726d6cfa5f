/*
 * Carries the bytes of control connections both ways: it receives raw input into
 * Server.CommandLine, sends replies and closes sockets, and it words socket errors and events for
 * the logs. Input and output share Server.ControlBuffer. Replies go through SendReplyLine; what
 * the system will not take waits in the connection's ReplyBacklog, which SendReplyBacklog empties
 * when called for the socket. Too long a backlog pauses command input until the backlog is gone.
 */
#include "ftp/controlchannel.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/console.h"
#include "core/log.h"
#include "ftp/interpreter.h"

// A failed receive leaves what an orderly close by the client leaves: LastResult 0 and an empty
// CommandLine. Callers that test LastResult cannot tell the two apart.
void ReceiveCommandLine(SOCKET socket) {
  if (Server.ControlBuffer.size() < static_cast<size_t>(ControlBufferSize)) AllocateBuffers();
  char* buffer = Server.ControlBuffer.data();
  Server.LastResult = platform::recv(socket, buffer, MaxCommandLine, 0);
  if (Server.LastResult < 0) {
    Server.LastResult = 0;
    Server.CommandLine.clear();
    return;
  }
  // recv adds no terminator. This write needs the buffer to hold at least MaxCommandLine + 1
  // bytes, as a full read puts the zero at index MaxCommandLine.
  buffer[Server.LastResult] = 0;
  // The text stops at the first zero byte while LastResult keeps the full count: five bytes "NO",
  // 0, "OP" give "NO" and 5. It is a copy because replies overwrite the same buffer.
  Server.CommandLine.assign(buffer, strnlen(buffer, Server.LastResult));
}

namespace {

// The slot whose control connection `socket` is; 0 for a socket that no slot holds
// (a client turned away without one).
int ControlSlotOf(SOCKET socket) {
  // The current connection is tried first, which saves the search when a reply goes to the client
  // being served.
  if (const Connection* c = CurrentConnection(); c && c->ControlSocket == socket)
    return Server.CurrentSlot;
  return FindControlSlot(socket);
}

// Counts for the current connection, whichever socket was written, so Server.CurrentSlot has to be
// right before a send.
void CountBytesOut(int sent) {
  if (Connection* c = CurrentConnection()) {
    c->BytesOut += sent;
    if (c->ConnWindow) c->ConnWindow->SetBytesOut(c->BytesOut);
  }
}

// Sends `bytes` from `from` on, staged through the control buffer in pieces, until all
// have gone, the system takes no more (would block) or the send fails; how many went.
size_t SendStaged(SOCKET socket, const std::string& bytes, size_t from, bool& wouldBlock) {
  if (Server.ControlBuffer.size() < static_cast<size_t>(ControlBufferSize)) AllocateBuffers();
  // One byte stays free for the zero written after each piece. With a buffer of 1025 bytes, 2500
  // bytes go as 1024, 1024 and 452.
  const size_t piece = Server.ControlBuffer.size() - 1;
  size_t sent = from;
  wouldBlock = false;
  while (sent < bytes.size()) {
    const size_t length = std::min(piece, bytes.size() - sent);
    std::memcpy(Server.ControlBuffer.data(), bytes.data() + sent, length);
    Server.ControlBuffer[length] = 0;
    Server.LastResult =
        platform::send(socket, Server.ControlBuffer.data(), static_cast<int>(length), 0);
    if (Server.LastResult < 0) {
      // The error code is read at once, before another socket call can replace it.
      wouldBlock = platform::WSAGetLastError() == platform::WSAEWOULDBLOCK;
      break;
    }
    CountBytesOut(Server.LastResult);
    // send may take less than it was offered; the next round starts at the first byte not taken.
    sent += static_cast<size_t>(Server.LastResult);
  }
  return sent - from;
}

// Over its bound, the backlog stops the connection's command input until it has gone.
void BoundBacklog(int slot) {
  Connection& c = Connections[slot];
  // A backlog of exactly ReplyBacklogLimit does not pause yet. The flag keeps a connection already
  // paused from being paused again with each further reply.
  if (c.BacklogPaused || c.ReplyBacklog.size() <= ReplyBacklogLimit) return;
  c.BacklogPaused = true;
  // The caller may be serving another slot, so the current one is put back whatever the pause does
  // to it.
  const int current = Server.CurrentSlot;
  PauseCommandInput(slot);
  Server.CurrentSlot = current;
}

}  // namespace

void SendReplyLine(SOCKET socket, const std::string& text) {
  const std::string line = text + "\r\n";
  const int slot = ControlSlotOf(socket);
  // Behind replies that still wait, a line waits too: replies go out in order.
  if (slot != 0 && !Connections[slot].ReplyBacklog.empty()) {
    Connections[slot].ReplyBacklog += line;
    BoundBacklog(slot);
    return;
  }
  bool wouldBlock = false;
  const size_t sent = SendStaged(socket, line, 0, wouldBlock);
  // What the system cannot take now goes at the next write-ready event; after any other
  // failure the rest of the line is dropped.
  if (wouldBlock && slot != 0) {
    // Only the unsent tail is kept: if 3 of the 8 bytes of "200 OK" and its CR LF went, the
    // remaining 5 wait.
    Connections[slot].ReplyBacklog.append(line, sent, std::string::npos);
    BoundBacklog(slot);
  }
}

void SendReplyBacklog(SOCKET socket) {
  const int slot = FindControlSlot(socket);
  if (slot == 0) return;
  // Set before sending, so that the bytes are counted for this connection; it stays set on return.
  Server.CurrentSlot = slot;
  Connection& c = Connections[slot];
  if (!c.ReplyBacklog.empty()) {
    bool wouldBlock = false;
    const size_t sent = SendStaged(socket, c.ReplyBacklog, 0, wouldBlock);
    if (wouldBlock)
      c.ReplyBacklog.erase(0, sent);
    else
      c.ReplyBacklog.clear();  // all gone, or the connection has failed
  }
  // Input resumes only at an empty backlog, not as soon as it drops below the limit. The flag is
  // cleared first, so that replies made while resuming can pause the input anew.
  if (c.ReplyBacklog.empty() && c.BacklogPaused) {
    c.BacklogPaused = false;
    ResumeCommandInput(slot);
  }
}

// Each CR LF in the text ends a line sent with "code-"; what follows the last one goes with "code
// ", which tells the client the reply is over. Code 211 with "a", CR LF, "b" gives "211-a" and
// "211 b"; text ending in CR LF gives a last line without words.
void SendMultiLineReply(SOCKET socket, const std::string& code, const std::string& text) {
  std::string rest = text;
  for (size_t end = rest.find("\r\n"); end != std::string::npos; end = rest.find("\r\n")) {
    SendReplyLine(socket, code + "-" + rest.substr(0, end));
    rest.erase(0, end + 2);
  }
  SendReplyLine(socket, code + " " + rest);
}

namespace {

// Zero means no socket is held. The caller's variable becomes 0 even when the close fails, so a
// second release does nothing.
int CloseHeldSocket(SOCKET& socket, bool mayBeControl) {
  int result = 0;
  if (socket > 0) {
    // A control connection's replies that still wait go out after the close.
    std::string unsent;
    if (const int slot = mayBeControl ? FindControlSlot(socket) : 0) {
      unsent = std::move(Connections[slot].ReplyBacklog);
      // A moved-from string has no guaranteed content, so it is emptied explicitly; the slot must
      // not keep replies of a closed connection.
      Connections[slot].ReplyBacklog.clear();
      Connections[slot].BacklogPaused = false;
    }
    result = unsent.empty() ? platform::closesocket(socket)
                            : platform::CloseSocketAfterSending(socket, std::move(unsent));
    if (result != 0) {
      WriteConnectionLog("Error closing socket " + std::to_string(socket) +
                         " rc : " + std::to_string(result));
    } else {
      if (Server.LogOptions & LogSocketClosures)
        WriteConnectionLog("Closed socket " + std::to_string(socket));
      // Lowered only after a successful close, and never below zero.
      if (Server.SocketCount > 0) --Server.SocketCount;
      TheConsole().ShowSocketCount(Server.SocketCount);
    }
  }
  socket = 0;
  return result;
}

}  // namespace

int ReleaseSocket(SOCKET& socket) { return CloseHeldSocket(socket, true); }

// Skips the control slot lookup, so no reply backlog is touched.
int ReleaseDataSocket(SOCKET& socket) { return CloseHeldSocket(socket, false); }

// Raises the count that a successful release lowers.
void CountSocket() {
  ++Server.SocketCount;
  TheConsole().ShowSocketCount(Server.SocketCount);
}

void ReportError(int kind, const std::string& text) {
  std::string report = text;
  if (kind == SocketFailure || kind == OperatorSocketFailure) {
    // This is the code of the latest socket call, so a failure has to be reported before another
    // such call is made.
    const int code = platform::WSAGetLastError();
    report += "\r\n(Winsock Error " + std::to_string(code) + " : " + SocketErrorText(code) + ")";
  }
  if (Connection* c = CurrentConnection(); c && c->ConnWindow)
    c->ConnWindow->AddLine("### " + report);
  if (kind == OperatorSocketFailure) ShowErrorBox(report);
  WriteServerLog(report);
}

std::string SocketErrorText(int code) {
  static const std::map<int, const char*> texts = {
      {10004, "Interrupted system call"},
      {10009, "Bad file number"},
      {10013, "Permission denied"},
      {10014, "Bad address"},
      {10022, "Invalid argument"},
      {10024, "Too many open files"},
      {10035, "Operation would block"},
      {10036, "Operation now in progress"},
      {10037, "Operation already in progress"},
      {10038, "Socket operation on non-socket"},
      {10039, "Destination address required"},
      {10040, "Message too long"},
      {10041, "Protocol wrong type for socket"},
      {10042, "Protocol not available"},
      {10043, "Protocol not supported"},
      {10044, "Socket type not supported"},
      {10045, "Operation not supported on socket"},
      {10046, "Protocol family not supported"},
      {10047, "Address family not supported by protocol family"},
      {10048, "Address already in use"},
      {10049, "Can't assign requested address"},
      {10050, "Network is down"},
      {10051, "Network is unreachable"},
      {10052, "Network dropped connection on reset"},
      {10053, "Software caused connection abort"},
      {10054, "Connection reset by peer"},
      {10055, "No buffer space available"},
      {10056, "Socket is already connected"},
      {10057, "Socket is not connected"},
      {10058, "Can't send after socket shutdown"},
      {10059, "Too many references: can't splice"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {10062, "Too many levels of symbolic links"},
      {10063, "File name too long"},
      {10064, "Host is down"},
      {10065, "No route to host"},
      {10066, "Directory not empty"},
      {10067, "Too many processes"},
      {10068, "Too many users"},
      {10069, "Disc quota exceeded"},
      {10070, "Stale NFS file handle"},
      {10071, "Too many levels of remote in path"},
      {10091, "Network sub-system is unusable"},
      {10092, "WinSock DLL cannot support this application"},
      {10093, "WinSock not initialized"},
      {11001, "Host not found"},
      {11002, "Non-authoritative host not found"},
      {11003, "Non-recoverable error"},
      {11004, "No Data"},
  };
  // The map is built once, at the first call; a code without an entry still gets a text.
  const auto found = texts.find(code);
  return found == texts.end() ? "Unknown Error!" : found->second;
}

// Compares the whole value, so several events joined in one code give an empty name.
std::string SocketEventName(long code) {
  switch (code) {
    case platform::FD_READ:
      return "FD_READ";
    case platform::FD_WRITE:
      return "FD_WRITE";
    case platform::FD_ACCEPT:
      return "FD_ACCEPT";
    case platform::FD_CONNECT:
      return "FD_CONNECT";
    case platform::FD_CLOSE:
      return "FD_CLOSE";
    default:
      return "";
  }
}
