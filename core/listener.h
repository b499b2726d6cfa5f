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

// The one-minute tick: counts every connection's idle minutes down.
constexpr int IdleTickMilliseconds = 60000;
void Timer1Timer();
// The timer of the tick, owned by `owner`, running from now on: the frame's Timer1, or
// the service's.
QTimer* StartIdleTimer(QObject* owner);
