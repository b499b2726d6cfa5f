// Explicit FTP over TLS (RFC 4217). AUTH TLS (or AUTH SSL) turns the control connection
// to TLS after its 234 reply, PBSZ 0 and PROT P make every later data connection TLS as
// well (PROT C keeps them clear), CCC is refused, and "Require TLS" refuses USER on a
// clear control connection. A data connection's TLS must resume the control connection's
// session, so that nobody but the client itself can take a data connection. All of it
// answers only while a certificate is loaded: without one every reply is as before.
//
// The TLS itself is the socket service's (platform/sockets.h): the engine only says that
// a socket starts TLS and asks how it stands, to log "TLS 1.3, <cipher>" and to show it.
#pragma once

#include <string>
#include <vector>

#include "core/state.h"
#include "ftp/commands.h"

// Loads the certificate and key that the settings name, as the server goes on line, and
// logs the outcome; TLS is off when none is set or it cannot be used.
void LoadServerCertificate();
// Whether "TLS Certificate" and "TLS Key" texts can serve (an empty certificate: TLS
// off); `error` says why not. An empty key means that the certificate's file holds it.
bool CheckServerCertificate(const std::string& certificate, const std::string& key,
                            std::string& error);
// Whether clients may use AUTH TLS now.
bool TlsAvailable();
// The TLS commands (rows of ftp/commands.cpp): AUTH, PBSZ, PROT and CCC.
void CommandAUTH(CommandRun& run);
void CommandPBSZ(CommandRun& run);
void CommandPROT(CommandRun& run);
void CommandCCC(CommandRun& run);
// What TLS asks of a command (its row's rule) on the connection: true, with the refusal
// in Server.Reply, when the command may not run. "Require TLS" refuses USER on a clear
// control connection (the login state falls back to Connected).
bool TlsRefuses(TlsRule rule, Connection& c, const char* verb);

// A data connection that has just been made, accepted or connected out: under PROT P it
// starts TLS in the control connection's session family, and must resume its session
// while "TLS Session Reuse" is on. False when it cannot (reported).
bool StartDataSecurity(Connection& c, SOCKET socket);
// At a data connection's write event: once for each connection, logs and shows how it
// is protected.
void NoteDataSecurity(Connection& c, SOCKET socket);
// At a data connection's close event: when its TLS never stood (a failed, stalled or
// unresumed handshake), the channel is torn down and a transfer waiting for it is
// answered "425 Can't open data connection."; true when so.
bool RefuseFailedDataSecurity(Connection& c, SOCKET socket);
// False when the peer ended a TLS data connection without the TLS close, which can be a
// cut-off connection; always true for a clear one.
bool DataClosedCleanly(SOCKET socket);

// At a control connection's write or close event: once its handshake has ended, logs and
// shows whether it stands.
void NoteControlSecurity(SOCKET socket);
