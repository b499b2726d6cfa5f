// Going on and off line, the listening socket, and the routing of every socket event.
#pragma once

#include "core/state.h"

class QEvent;

bool StartListening();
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
