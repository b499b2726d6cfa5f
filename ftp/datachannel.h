// The data channel of each connection: PORT, PASV, the data connection, its events,
// ABOR and the teardown.
//
// A client may only name itself as the end of a data connection: PORT accepts no
// address but the client's own (the address of its control connection) and no port
// below 1024, and a connection to a passive listener from any other address is closed
// at once. So the server can be used neither to connect to a third host nor by a third
// host to take another client's data.
#pragma once

#include <functional>

#include "core/state.h"

// The reply of a transfer that ends before its data has all gone.
inline constexpr char TransferAborted[] = "426 Connection closed; transfer aborted.";

std::string ParsePortArgument();  // the reply text
std::string EnterPassiveMode();   // the reply text
// Makes the connection's passive listener, IPv4 or IPv6, on a free port of the
// "Passive Ports" range (without one, a random free port from 49152 to 60999, or the
// system's choice); false, the failure reported, when none can be had.
bool OpenPassiveListener(Connection& c, bool ipv6);
// The port of the connection's passive listener.
int PassivePort(const Connection& c);
// Begins the connect to the address and port of the last PORT; its end comes as
// FD_CONNECT, at the latest after the connect time-out. False (the failure reported)
// when no connect could be begun.
bool OpenActiveDataConnection();
bool DataChannelOpen();
// `error`: the error half of the event word, which only FD_CONNECT looks at.
void HandleDataSocketEvent(SOCKET socket, long event, int error = 0);
// Goes on with the transfer of the slot on its data socket `socket`, as that socket's
// next write-ready (download) or read-ready (upload) event would: the pump of a transfer
// that waited for its rate limit. Nothing happens when the slot no longer runs a file
// transfer on that socket.
void ResumeDataTransfer(int slot, SOCKET socket);
// Data has moved on the connection: its idle count starts again, in the window too.
void ResetIdleCount(Connection& c);
void CloseDataChannel();
// Closes the connection's server data socket (listener or outgoing connection), or its
// accepted data connection, if it holds one (ReleaseSocket).
void ReleaseServerDataSocket(Connection& c);
void ReleaseAcceptedDataSocket(Connection& c);
// Closes the data connection of a transfer that has ended: the accepted connection and
// the listener that accepted it, or the outgoing connection. The listener of a PASV
// that came after the connection was accepted stays: it waits for the next transfer's.
void CloseTransferConnection(Connection& c);
// The end of the whole data channel, as at a new login: both sockets, the file, the
// buffer and the search go, and every flag of the channel falls. A transfer still
// running ends with it, and the client is told so. At the client's close of a data
// connection (`clientClosed`), the listener of a later PASV stays, as above.
void TearDownDataChannel(Connection& c, bool clientClosed = false);
// Starts a transfer command's data connection and then the transfer: `start` does the
// rest of the command (it sets Server.Reply, or sends its own reply and returns true).
// In passive mode `start` runs at once. In active mode the connect runs while the
// connection's command input waits, and the server goes on serving everyone else;
// `start` runs once the connection stands, and the command's reply goes out then.
// When no data connection can be had, the reply is "425 Can't open data connection."
// and `start` never runs. The command's result: true when its reply is not to be sent
// now (it has gone, or comes when the connect has ended).
bool StartDataConnection(std::function<bool()> start);

struct CommandRun;

// The data connection's commands (rows of ftp/commands.cpp); each sets Server.Reply.
// PORT and PASV are refused to an IPv6 client and after EPSV ALL.
void CommandPORT(CommandRun& run);
void CommandPASV(CommandRun& run);
void CommandABOR(CommandRun& run);
