// Going on and off line, the listening socket, and the routing of every socket event.
#pragma once

#include "core/state.h"

class QEvent;
class QObject;
class QTimer;

bool StartListening();
// The port that the listening socket is bound to; 0 while there is none.
int ListeningPort();
void spdEnableClick();
// Takes the server off line; with `ask`, the operator confirms first when clients
// are connected.
void spdDisableClick(bool ask = true);
// The main window's close request: true when it may close.
bool FormCloseQuery();

// Sees every event of the application's loop: socket messages go to their handlers;
// a message of a socket closed since it was posted is dropped.
bool AppMessage(QEvent* event);
void InstallAppMessage();

void HandleControlSocketEvent(SOCKET socket, long event);

// A failed accept leaves its connection waiting. When it failed for want of a descriptor
// (or of memory: WSAEMFILE, WSAENOBUFS) the next accept event would come at once and fail
// again, so the listener would spin and report at every turn of the loop until
// descriptors are free. Such a listener is paused instead: PauseAcceptEvents cancels its
// notification, and a quarter of a second later its request `message`, `mask` is made
// again (for a data listener, `slot` is its connection's, and only while the same
// occupant of the slot still holds it), and the waiting connections are taken then. The
// clients wait in the listen queue meanwhile and are served once descriptors are free.
//
// Whether the last accept failed for want of a descriptor or of memory.
bool AcceptFailedForWantOfDescriptors();
// Reports a failed accept with `text`: every failure, but of a run of failures for want
// of descriptors only the first, and then that new connections wait. True for a failure
// for want of descriptors, whose listener is to be paused.
bool ReportAcceptFailure(const std::string& text);
// An accept has succeeded: the end of a run of failures is logged.
void NoteAcceptSucceeded();
void PauseAcceptEvents(SOCKET listener, unsigned message, long mask, int slot);

// The one-minute tick: counts every connection's idle minutes down.
constexpr int IdleTickMilliseconds = 60000;
void Timer1Timer();
// The timer of the tick, owned by `owner`, running from now on: the frame's Timer1, or
// the service's.
QTimer* StartIdleTimer(QObject* owner);
