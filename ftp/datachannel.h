// The data channel of each connection: PORT, PASV, the data connection, its events,
// ABOR and the teardown.
#pragma once

#include "core/state.h"

std::string ParsePortArgument();  // the reply text
std::string EnterPassiveMode();   // the reply text
void OpenActiveDataConnection();
bool DataChannelOpen();
void HandleDataSocketEvent(SOCKET socket, long event);
void CloseDataChannel();
// Starts a transfer command's data connection: connects out unless passive mode is in
// force. False when no data connection can be had: the reply is then "425 ...".
bool StartDataConnection();

// Each sets Server.Reply.
void CommandPORT();
void CommandPASV();
void CommandABOR();
