#include "core/release.h"

#include "core/bans.h"
#include "core/console.h"
#include "core/log.h"
#include "core/transferlog.h"
#include "ftp/controlchannel.h"
#include "ftp/datachannel.h"
#include "ftp/ratelimit.h"
#include "ftp/transfers.h"

namespace {

// A block of the slot's copy that still runs is settled first: the release finds the
// transfer as its calls so far have left it.
Connection& Enter(int slot) {
  Server.CurrentSlot = slot;
  SettleTransferCopy(Connections[slot]);
  return Connections[slot];
}

void CloseWindow(Connection& c) {
  if (c.ConnWindow) c.ConnWindow->CloseReleased();
}

void LowerUserCount() {
  --Server.UserCount;
  TheConsole().ShowUserCount(Server.UserCount);
}

void Forget(Connection& c) {
  c.ConnWindow = nullptr;
  c.FileHandle.reset();
  c.CurrentDirHeld = {};
}

// Tells the client `reply`, then releases the slot: the three sockets, the transfer, the
// connection log, the user count, and last the window.
void ReleaseTellingClient(Connection& c, const std::string& reply) {
  SendReplyLine(c.ControlSocket, reply);
  ReleaseServerDataSocket(c);
  ReleaseAcceptedDataSocket(c);
  ReleaseSocket(c.ControlSocket);
  ReleaseTransfer(c);
  CloseConnectionLog();
  LowerUserCount();
  CloseWindow(c);
  Forget(c);
}

}  // namespace

void ReleaseTransfer(Connection& connection) {
  SettleTransferCopy(connection);
  connection.Copy.ended = false;
  // A file transfer that ends here has been cut short.
  EndTransferRecord(connection, false);
  ResetPace(connection);
  connection.AfterConnect = nullptr;
  connection.FileHandle.reset();
  connection.TransferBuffer.reset();
  connection.Search.FindClose();
  std::string().swap(connection.ListingText);  // its memory too: a batch of lines
}

void ReleaseSlotClientClosed(int slot, SOCKET socket) {
  Connection& c = Enter(slot);
  if (Server.LogOptions & LogControlMessages)
    WriteConnectionLog("Control message received " + SocketEventName(platform::FD_CLOSE) +
                       " on socket " + std::to_string(socket));
  CloseWindow(c);
  ReleaseSocket(c.ControlSocket);
  ReleaseServerDataSocket(c);
  ReleaseAcceptedDataSocket(c);
  ReleaseTransfer(c);
  CloseConnectionLog();
  c.BlockLength = 0;
  c.BlockPending = 0;
  c.TransferKind = TransferNone;
  LowerUserCount();
  Forget(c);
  CheckConnectionTable("after a release");
}

void ReleaseSlotQuit(int slot) {
  Connection& c = Enter(slot);
  SendMultiLineReply(c.ControlSocket, "221", Server.GoodbyeMessage);
  ReleaseSocket(c.ControlSocket);
  CloseWindow(c);
  c.State = LoginState::Connected;
  ReleaseServerDataSocket(c);
  ReleaseAcceptedDataSocket(c);
  ReleaseTransfer(c);
  CloseConnectionLog();
  LowerUserCount();
  Forget(c);
  CheckConnectionTable("after a release");
}

void ReleaseSlotTimedOut(int slot) {
  Connection& c = Enter(slot);
  CloseWindow(c);
  SendReplyLine(c.ControlSocket, "421 Connection timed out");
  ReleaseSocket(c.ControlSocket);
  ReleaseServerDataSocket(c);
  ReleaseAcceptedDataSocket(c);
  CloseConnectionLog();
  WriteServerLog("Timed out connection for : " + FieldText(c.User.UserId));
  ReleaseTransfer(c);
  LowerUserCount();
  Forget(c);
  CheckConnectionTable("after a release");
}

void ReleaseSlotWindowClosed(int slot) {
  Connection& c = Enter(slot);
  SendReplyLine(c.ControlSocket, "421 Connection timed out");
  ReleaseServerDataSocket(c);
  ReleaseAcceptedDataSocket(c);
  ReleaseSocket(c.ControlSocket);
  CloseConnectionLog();
  ReleaseTransfer(c);
  LowerUserCount();
  Forget(c);
  CheckConnectionTable("after a release");
}

void ReleaseSlotLoginsFailed(int slot) {
  // The last failure's log line has said why.
  ReleaseTellingClient(Enter(slot), "421 Too many failed logins - closing connection");
  CheckConnectionTable("after a release");
}

void ReleaseSlotBanned(int slot) {
  // The caller has logged why.
  ReleaseTellingClient(Enter(slot), BannedReply);
}

void ReleaseSlotOffLine(int slot) {
  ReleaseTellingClient(Enter(slot), "421 Connection dropped - server going off-line");
  CheckConnectionTable("after a release");
}
