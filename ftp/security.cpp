// The TLS commands and what they decide. The order on the wire is the protocol's:
//
//   AUTH TLS   ->  "234 ..." in clear text, then the TLS handshake; whatever the client
//                  sent after AUTH in clear text is dropped, so nothing typed before the
//                  handshake can pass for a command protected by it; the login starts over
//   PBSZ 0     ->  "200 PBSZ=0" (TLS is a stream: no buffer size applies)
//   PROT P|C   ->  data connections from now on TLS or clear
//
// A data connection under PROT P is TLS with the server as TLS server, whichever side
// connected, and its client must resume the session of its own control connection: a
// stranger who reaches the passive port first cannot, and gets nothing. With "TLS Session
// Reuse" 0 the resumption is not required (stock ftplib and several of rclone's
// connections offer none, or another connection's): then only the check that a data
// connection comes from the control connection's own address stands between the two.
#include "ftp/security.h"

#include "config/settings.h"
#include "config/userrecord.h"
#include "core/console.h"
#include "core/log.h"
#include "core/release.h"
#include "ftp/commands.h"
#include "ftp/controlchannel.h"
#include "ftp/datachannel.h"
#include "ftp/interpreter.h"
#include "platform/registry.h"
#include "platform/sockets.h"
#include "platform/tls.h"

namespace {

const char* const NoDataConnection = "425 Can't open data connection.";
const char* const TlsRequired = "530 TLS required - use AUTH TLS";
const char* const ClearText = "clear text";

// The file that holds the key: the certificate's own when no other is named.
std::string KeyFile(const std::string& certificate, const std::string& key) {
  return key.empty() ? certificate : key;
}

// "TLS 1.3, TLS_AES_256_GCM_SHA384"
std::string Describe(const platform::TlsState& state) {
  return state.protocol + ", " + state.cipher;
}

// Whether the account that USER names may log in over a clear control connection.
bool MayLogInClear(const std::string& name) {
  if (Server.RequireTls == TlsAllowed) return true;
  if (Server.RequireTls != TlsRequiredButAnyPass) return false;
  TUser record{};
  try {
    return Server.Registry && LookUpUser(*Server.Registry, name, record) &&
           (record.Flags & AllowAnyPass) != 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void CommandAUTH(CommandRun& run) {
  Connection& c = run.Record();
  const SOCKET socket = run.Socket();
  const std::string mechanism = UpperCase(CommandArgument());
  if (mechanism != "TLS" && mechanism != "SSL" && mechanism != "TLS-C") {
    Server.Reply = "504 Unknown security mechanism - use AUTH TLS";
    return;
  }
  Server.Reply = "234 AUTH " + mechanism + " OK - starting TLS negotiation";
  SendReplyLine(socket, Server.Reply);
  if (Server.LogOptions & LogOutgoingResponses) WriteConnectionLog(Server.Reply);
  run.ended = true;
  // Lines that came with AUTH in clear text are no commands of the TLS session.
  c.PendingInput.clear();
  c.DiscardingLongLine = false;
  if (platform::StartServerTls(socket, 0) != 0) {
    ReportError(SocketFailure, "Error starting TLS on control socket");
    ReleaseSlotClientClosed(Server.CurrentSlot, socket);
    return;
  }
  c.ControlTls = true;
  c.ControlTlsNoted = false;
  c.ProtectionSizeSet = false;
  c.ProtectData = false;
  c.State = LoginState::Connected;  // the login, if any, was made in clear text: it is given again
  WriteInformationalLog("TLS negotiation started on the control connection");
}

void CommandPBSZ(CommandRun& run) {
  Connection& c = run.Record();
  if (!IsDigits(CommandArgument())) {
    Server.Reply = "501 PBSZ needs a decimal number";
  } else {
    c.ProtectionSizeSet = true;
    Server.Reply = "200 PBSZ=0";
  }
}

void CommandPROT(CommandRun& run) {
  Connection& c = run.Record();
  const std::string level = UpperCase(CommandArgument());
  if (!c.ProtectionSizeSet) {
    Server.Reply = "503 PROT needs PBSZ first";
  } else if (level == "P" || level == "C") {
    c.ProtectData = level == "P";
    Server.Reply =
        c.ProtectData ? "200 Protection level set to Private" : "200 Protection level set to Clear";
  } else if (level == "S" || level == "E") {
    Server.Reply = "536 Only the protection levels C and P are supported";
  } else {
    Server.Reply = "504 Unknown protection level";
  }
}

void CommandCCC(CommandRun&) { Server.Reply = "534 The control connection stays protected"; }

bool TlsRefuses(TlsRule rule, Connection& c, const char* verb) {
  switch (rule) {
    case TlsRule::None:
      return false;
    case TlsRule::ClearLoginAllowed:
      if (c.ControlTls || MayLogInClear(CommandArgument())) return false;
      Server.Reply = TlsRequired;
      c.State = LoginState::Connected;
      return true;
    case TlsRule::NeedsTls:
      if (c.ControlTls) return false;
      Server.Reply = std::string("503 ") + verb + " needs AUTH TLS first";
      return true;
    case TlsRule::BeforeTls:
      if (!c.ControlTls) return false;
      Server.Reply = "503 TLS is already in use";
      return true;
  }
  return false;
}

void LoadServerCertificate() {
  if (Server.TlsCertificate.empty()) {
    platform::ClearTlsCredentials();
  } else {
    std::string error;
    if (platform::LoadTlsCredentials(Server.TlsCertificate,
                                     KeyFile(Server.TlsCertificate, Server.TlsKey), error)) {
      WriteServerLog("TLS certificate " + Server.TlsCertificate + " in use, SHA-256 fingerprint " +
                     platform::TlsCertificateFingerprint());
    } else {
      platform::ClearTlsCredentials();
      WriteServerLog("TLS is off: " + error);
    }
  }
  if (Server.RequireTls != TlsAllowed && !platform::TlsCredentialsLoaded())
    WriteServerLog("Require TLS is set but TLS is off: logins that need TLS are refused");
}

bool CheckServerCertificate(const std::string& certificate, const std::string& key,
                            std::string& error) {
  if (certificate.empty()) return true;
  if (platform::CheckTlsCredentials(certificate, KeyFile(certificate, key), error)) return true;
  error = "The TLS certificate cannot be used: " + error;
  return false;
}

bool TlsAvailable() { return platform::TlsCredentialsLoaded(); }

bool StartDataSecurity(Connection& c, SOCKET socket) {
  c.DataTlsPending = c.ControlTls;
  if (!c.ProtectData) return true;
  if (platform::StartServerTls(socket, c.ControlSocket, Server.TlsSessionReuse) == 0) return true;
  ReportError(SocketFailure, "Error starting TLS on data connection");
  c.DataTlsPending = false;
  return false;
}

void NoteDataSecurity(Connection& c, SOCKET socket) {
  if (!c.DataTlsPending) return;
  c.DataTlsPending = false;
  platform::TlsState state;
  const bool tls = platform::GetTlsState(socket, state) && state.established;
  if (tls) WriteInformationalLog("Data connection encrypted: " + Describe(state));
  if (c.ConnWindow) c.ConnWindow->SetDataEncryption(tls ? Describe(state) : ClearText);
}

bool RefuseFailedDataSecurity(Connection& c, SOCKET socket) {
  platform::TlsState state;
  if (!platform::GetTlsState(socket, state) || state.established) return false;
  WriteConnectionLog("TLS negotiation failed on the data connection: " + state.failure);
  // The transfer never began: it ends with the reply of a data connection not had.
  const bool waiting = c.TransferKind != TransferNone;
  c.TransferKind = TransferNone;
  TearDownDataChannel(c, true);
  if (waiting) {
    SendReplyLine(c.ControlSocket, NoDataConnection);
    if (Server.LogOptions & LogOutgoingResponses) WriteConnectionLog(NoDataConnection);
  }
  return true;
}

bool DataClosedCleanly(SOCKET socket) {
  platform::TlsState state;
  return !platform::GetTlsState(socket, state) || state.closedCleanly;
}

void NoteControlSecurity(SOCKET socket) {
  const int slot = FindControlSlot(socket);
  if (slot == 0) return;
  Connection& c = Connections[slot];
  platform::TlsState state;
  if (!c.ControlTls || c.ControlTlsNoted || !platform::GetTlsState(socket, state) ||
      state.negotiating)
    return;
  c.ControlTlsNoted = true;
  Server.CurrentSlot = slot;
  if (state.established) {
    WriteInformationalLog("Control connection encrypted: " + Describe(state));
    if (c.ConnWindow) {
      c.ConnWindow->SetControlEncryption(Describe(state));
      c.ConnWindow->SetDataEncryption(ClearText);
    }
  } else {
    WriteConnectionLog("TLS negotiation failed on the control connection: " + state.failure);
  }
}
