#include "core/state.h"

#include <QFile>

#include "core/bans.h"
#include "platform/registry.h"

std::array<Connection, MaxSlots + 1> Connections;
ServerState Server;

Connection* CurrentConnection() {
  if (Server.CurrentSlot < 1 || Server.CurrentSlot > MaxSlots) return nullptr;
  return &Connections[Server.CurrentSlot];
}

int FindControlSlot(SOCKET socket) {
  int found = 0;
  for (int slot = 1; slot <= MaxSlots; ++slot)
    if (Connections[slot].ControlSocket == socket) found = slot;
  return socket == 0 ? 0 : found;
}

int FindDataSlot(SOCKET socket, bool serverSocketOnly) {
  if (socket == 0) return 0;
  int found = 0;
  for (int slot = 1; slot <= MaxSlots; ++slot) {
    const Connection& c = Connections[slot];
    if (c.ServerDataSocket == socket || (!serverSocketOnly && c.AcceptedDataSocket == socket))
      found = slot;
  }
  return found;
}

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
  c.Serial = ++occupants;
  return c;
}

void AllocateBuffers() {
  Server.ControlBuffer.assign(ControlBufferSize, 0);
  Server.ScratchBuffer.assign(ControlBufferSize, 0);
}

void ResetServerState() {
  for (Connection& c : Connections) c = Connection{};
  Server = ServerState{};
  ForgetBans();
}
