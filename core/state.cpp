/*
 * Defines the global connection table and server state, the transitions of a data channel, and the
 * searches that turn a socket or window into a slot number. A slot begins in TakeSlot, which wipes
 * the record and makes the slot current, and it counts as free again once its control socket is 0.
 * Data sockets enter and leave a slot through DataChannel, whose transitions nearly all end in a
 * consistency check. CheckConnectionTable then compares the whole table with the user and socket
 * counts, so those counts must be settled before it is called.
 */
#include "core/state.h"

#include <QFile>
#include <algorithm>
#include <utility>
#include <vector>

#include "core/bans.h"
#include "core/checks.h"
#include "platform/registry.h"

std::array<Connection, MaxSlots + 1> Connections;
ServerState Server;

void DataChannel::PutServerSocket(SOCKET socket, bool outgoing) {
  // A socket put where another is still held would be lost without its close.
  KELVADON_CHECK(server_ == 0, "in a data channel", "a server socket is already held");
  // Leaves the check to the callers, since ready_ or the mode may still belong to the previous
  // state at this point.
  server_ = socket;
  outgoing_ = outgoing;
  listenerAccepted_ = false;
}

void DataChannel::ListenerMade(SOCKET listener) {
  PutServerSocket(listener, false);
  Check();
}

// The mode changes without touching the sockets, so an outgoing connection must be taken out
// first: Consistent() rejects one in passive mode.
void DataChannel::EnterPassive() {
  passive_ = true;
  Check();
}

void DataChannel::EnterActive() {
  passive_ = false;
  Check();
}

void DataChannel::Accepted(SOCKET connection) {
  KELVADON_CHECK(accepted_ == 0, "in a data channel", "a connection is already accepted");
  KELVADON_CHECK(HoldsListener(), "in a data channel", "an accept without a listener");
  accepted_ = connection;
  listenerAccepted_ = true;
  ready_ = false;  // until the new connection's first write-ready event
  Check();
}

// The channel must already be in active mode with no accepted connection, or the check at the end
// fails.
void DataChannel::ConnectingOut(SOCKET connection) {
  PutServerSocket(connection, true);
  ready_ = false;
  Check();
}

void DataChannel::WriteReady() {
  ready_ = true;
  Check();
}

// Needs no check, because clearing ready_ cannot break a combination: Consistent() only restricts
// it when it is true.
void DataChannel::SendWaits() { ready_ = false; }

SOCKET DataChannel::TakeServerDataSocket() {
  const SOCKET taken = std::exchange(server_, 0);
  // Readiness belongs to the data connection, not to a listener. With listener 7 and accepted
  // connection 9 ready, taking 7 leaves ready_ set for 9; taking an outgoing connection clears it.
  // This test must come before outgoing_ is reset.
  if (outgoing_) ready_ = false;
  outgoing_ = false;
  listenerAccepted_ = false;
  Check();
  return taken;
}

SOCKET DataChannel::TakeAcceptedDataSocket() {
  const SOCKET taken = std::exchange(accepted_, 0);
  // An outgoing connection keeps its readiness when this is called with nothing accepted, as a
  // release does for both sockets in turn.
  if (!HoldsOutgoing()) ready_ = false;
  listenerAccepted_ = false;
  Check();
  return taken;
}

bool DataChannel::Consistent() const {
  if (outgoing_ && (server_ == 0 || passive_ || accepted_ != 0)) return false;
  if (listenerAccepted_ && (!HoldsListener() || accepted_ == 0)) return false;
  if (ready_ && accepted_ == 0 && !HoldsOutgoing()) return false;
  // Two empty fields are fine, but one socket number in both fields would be closed twice.
  return server_ == 0 || server_ != accepted_;
}

void DataChannel::Check() const {
  KELVADON_CHECK(Consistent(), "in a data channel",
                 "server socket " + std::to_string(server_) + (outgoing_ ? " (outgoing)" : "") +
                     ", accepted " + std::to_string(accepted_) +
                     (passive_ ? ", passive" : ", active") +
                     (listenerAccepted_ ? ", listener accepted" : "") + (ready_ ? ", ready" : ""));
}

Connection* CurrentConnection() {
  if (Server.CurrentSlot < 1 || Server.CurrentSlot > MaxSlots) return nullptr;
  return &Connections[Server.CurrentSlot];
}

// A socket belongs to one slot at most (CheckConnectionTable holds to it), so the slot
// found last is tried first: the events of one connection tend to come in runs, and the
// search of the whole table costs a read of every slot.
int FindControlSlot(SOCKET socket) {
  // Free slots hold 0, so a search for 0 would otherwise return a free slot as a match.
  if (socket == 0) return 0;
  static int last = 0;
  // The remembered slot is only a hint and is compared with the table again each time, so a
  // release or a new occupant need not reset it.
  if (last != 0 && Connections[last].ControlSocket == socket) return last;
  for (int slot = 1; slot <= MaxSlots; ++slot)
    if (Connections[slot].ControlSocket == socket) return last = slot;
  return 0;
}

// With serverSocketOnly set, an accepted connection does not match, only a listener or an outgoing
// connection.
int FindDataSlot(SOCKET socket, bool serverSocketOnly) {
  if (socket == 0) return 0;
  const auto holds = [socket, serverSocketOnly](int slot) {
    const DataChannel& data = Connections[slot].Data;
    return data.ServerDataSocket() == socket ||
           (!serverSocketOnly && data.AcceptedDataSocket() == socket);
  };
  static int last = 0;
  if (last != 0 && holds(last)) return last;
  for (int slot = 1; slot <= MaxSlots; ++slot)
    if (holds(slot)) return last = slot;
  return 0;
}

// A slot whose control socket is already 0 is passed over even while it still points to the
// window, so a window closing late in a release yields 0.
int FindWindowSlot(const ConnectionView* window) {
  if (window == nullptr) return 0;
  int found = 0;
  for (int slot = 1; slot <= MaxSlots; ++slot)
    if (Connections[slot].ControlSocket != 0 && Connections[slot].ConnWindow == window)
      found = slot;
  return found;
}

int FindFreeSlot() {
  for (int slot = 1; slot <= MaxSlots; ++slot)
    if (Connections[slot].ControlSocket == 0) return slot;
  return 0;
}

Connection& TakeSlot(int slot) {
  static uint64_t occupants = 0;
  Server.CurrentSlot = slot;
  Connection& c = Connections[slot];
  c = Connection{};
  // Set after the wipe, which would zero it. Counting starts at 1 and runs across all slots, so
  // when the system reuses a socket number, say 12, for a new client in the same slot,
  // Occupant::StillThere still tells serial 5 from serial 9.
  c.Serial = ++occupants;
  return c;
}

#ifdef KELVADON_CHECKS_ON
void CheckConnectionTable(const char* where) {
  std::vector<SOCKET> held;  // every socket the server holds, listeners first
  std::vector<const ConnectionView*> windows;
  auto hold = [&held](SOCKET socket) {
    if (socket != 0) held.push_back(socket);
  };
  hold(Server.ListenSocket);
  hold(Server.ListenSocket6);
  for (int slot = 1; slot <= MaxSlots; ++slot) {
    const Connection& c = Connections[slot];
    const DataChannel& data = c.Data;
    const auto at = [slot](const char* what) { return "slot " + std::to_string(slot) + what; };
    if (c.ControlSocket == 0) {
      KELVADON_CHECK(data.ServerDataSocket() == 0 && data.AcceptedDataSocket() == 0, where,
                     at(" is free but holds a data socket"));
      KELVADON_CHECK(c.ConnWindow == nullptr, where, at(" is free but holds a window"));
      KELVADON_CHECK(!c.FileHandle && !c.TransferBuffer, where,
                     at(" is free but holds a transfer's file or buffer"));
      KELVADON_CHECK(!c.Search.IsOpen(), where, at(" is free but holds a listing's search"));
      KELVADON_CHECK(!c.CurrentDirHeld.Holds(), where, at(" is free but holds a directory"));
      KELVADON_CHECK(!c.ConnLogOpen && !c.ConnLog, where,
                     at(" is free but holds its connection log"));
      // Free slots add nothing to the lists, so the counts below cover slots in use plus the
      // listeners.
      continue;
    }
    KELVADON_CHECK(c.ConnWindow != nullptr, where, at(" is in use without a window"));
    KELVADON_CHECK(data.Consistent(), where, at("'s data channel stands in no combination"));
    windows.push_back(c.ConnWindow);
    hold(c.ControlSocket);
    hold(data.ServerDataSocket());
    hold(data.AcceptedDataSocket());
  }
  KELVADON_CHECK(static_cast<size_t>(Server.UserCount) == windows.size(), where,
                 "UserCount " + std::to_string(Server.UserCount) + " but " +
                     std::to_string(windows.size()) + " slots with a window");
  std::sort(windows.begin(), windows.end());
  KELVADON_CHECK(std::adjacent_find(windows.begin(), windows.end()) == windows.end(), where,
                 "two slots share a window");
  // One IPv4 listener and two clients, one of them with a passive listener and its accepted
  // connection, make 1 + 2 + 2 = 5.
  KELVADON_CHECK(static_cast<size_t>(Server.SocketCount) == held.size(), where,
                 "SocketCount " + std::to_string(Server.SocketCount) + " but " +
                     std::to_string(held.size()) + " sockets held");
  // Sorting brings equal numbers together, so comparing neighbours finds a duplicate anywhere in
  // the table.
  std::sort(held.begin(), held.end());
  const auto twice = std::adjacent_find(held.begin(), held.end());
  KELVADON_CHECK(twice == held.end(), where, "socket " + std::to_string(*twice) + " is held twice");
}
#endif

// Sizes both buffers and fills them with zeros; EndServer empties them again.
void AllocateBuffers() {
  Server.ControlBuffer.assign(ControlBufferSize, 0);
  Server.ScratchBuffer.assign(ControlBufferSize, 0);
}

// Socket numbers are overwritten here, not closed, so they must be closed beforehand. The new
// ServerState has empty buffers, so AllocateBuffers has to run after this.
void ResetServerState() {
  for (Connection& c : Connections) c = Connection{};
  Server = ServerState{};
  ForgetBans();
}
