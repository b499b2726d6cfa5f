// The data channel of each connection: PORT, PASV, the data connection, its events,
// ABOR and the teardown.
//
// A client may only name itself as the end of a data connection: PORT accepts no
// address but the client's own (the address of its control connection) and no port
// below 1024, and a connection to a passive listener from any other address is closed
// at once. So the server can be used neither to connect to a third host nor by a third
// host to take another client's data.
#pragma once

#include "core/state.h"

std::string ParsePortArgument();  // the reply text
std::string EnterPassiveMode();   // the reply text
// Connects out to the address and port of the last PORT, waiting at most the connect
// time-out; false (the failure reported) when no connection was made.
bool OpenActiveDataConnection();
bool DataChannelOpen();
void HandleDataSocketEvent(SOCKET socket, long event);
void CloseDataChannel();
// The end of the whole data channel, as at the client's close or a new login: both
// sockets, the file, the buffer and the search go, and every flag of the channel falls.
void TearDownDataChannel(Connection& c);
// Starts a transfer command's data connection: connects out unless passive mode is in
// force. False when no data connection can be had: the reply is then "425 ...".
bool StartDataConnection();

// Each sets Server.Reply.
void CommandPORT();
void CommandPASV();
void CommandABOR();
