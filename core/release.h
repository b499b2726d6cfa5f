// The ways a slot is released. Each closes the three sockets, the transfer and the
// connection log, lowers the user count, closes the window without a question and
// forgets it; they differ in what the client is told, what is logged, and order.
#pragma once

#include "core/state.h"

void ReleaseSlotClientClosed(int slot, SOCKET socket);  // the client closed its control connection
void ReleaseSlotQuit(int slot);                         // QUIT
void ReleaseSlotTimedOut(int slot);                     // the idle time-out
void ReleaseSlotWindowClosed(int slot);                 // the operator closed the window
void ReleaseSlotOffLine(int slot);                      // the server goes off line
void ReleaseSlotLoginsFailed(int slot);                 // too many wrong passwords
void ReleaseSlotBanned(int slot);                       // its address is banned (core/bans.h)

// Closes the transfer file, ends a listing's search and releases the block buffer; a
// file transfer still running is logged as incomplete and its wait for a rate limit
// dropped.
void ReleaseTransfer(Connection& connection);
