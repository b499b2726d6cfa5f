// The byte level of the control channel and the socket routines every handler uses.
// All of them act on the connection in Server.CurrentSlot where a connection matters.
#pragma once

#include <string>

#include "core/state.h"

// Receives at most 4096 bytes into the control buffer; sets LastResult to the count
// (0 after a failed receive) and CommandLine to the bytes up to the first zero byte.
void ReceiveCommandLine(SOCKET socket);

// Sends text and CR LF, going on after a partial send; counts the bytes in BytesOut.
// What a control connection's socket cannot take now waits in its ReplyBacklog, and
// later lines wait behind it, so that no reply is lost or overtaken while the
// connection lives; any other failure drops the rest of the line.
void SendReplyLine(SOCKET socket, const std::string& text);

// Beyond this many waiting bytes the connection's command input waits (the system and
// TCP flow control hold the client's further commands) until the backlog has gone.
constexpr size_t ReplyBacklogLimit = 256 * 1024;

// At a write-ready event of a control connection: sends what its backlog holds, and
// lets its commands run again once the backlog is empty.
void SendReplyBacklog(SOCKET socket);

// Sends a text of CR LF separated lines as "C-line" ... "C last".
void SendMultiLineReply(SOCKET socket, const std::string& code, const std::string& text);

// Closes the socket held in `socket` and sets it to 0; the close call's result. A control
// connection's waiting replies still go out after the close.
int ReleaseSocket(SOCKET& socket);
// The same for a data socket, which holds no replies: no search of the control
// connections.
int ReleaseDataSocket(SOCKET& socket);

// Counts one more open socket.
void CountSocket();

enum ErrorKind {
  SocketFailure = 1,          // a failed socket call: the Winsock error is appended
  OtherFailure = 2,           // the text alone
  OperatorSocketFailure = 3,  // a failed socket call the operator sees in a box
};
void ReportError(int kind, const std::string& text);

std::string SocketErrorText(int code);
std::string SocketEventName(long code);
