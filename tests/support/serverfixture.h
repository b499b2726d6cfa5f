// A whole server for a test: a registry file and drive C in a temporary folder, the
// real frame on the offscreen platform, on line on a port that stays reserved for it,
// and the operator's boxes answered by the test.
#pragma once

#include <QPointer>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/userrecord.h"
#include "core/state.h"

class TfrmConnection;
class TfrmMain;

namespace testing {

class FtpClient;
class ReservedPort;

// The text of the server log window.
std::string ServerLogText();
// The server's slot of a client, IPv4 or IPv6 (the one whose peer is the client's end);
// Connections[0] when no slot holds it.
Connection& SlotOf(FtpClient& client);
// The connection window of a slot, as the console made it, once it has been made (the
// event loop runs until then); nullptr when the slot has none.
TfrmConnection* WindowOf(const Connection& connection);
// Whether a closed connection window has gone, as it does once the event that closed it
// has been handled: destroyed, or emptied and parked for a later client, out of the
// frame's windows and of every slot.
bool WindowGone(const QPointer<TfrmConnection>& window);

class ServerFixture {
 public:
  ServerFixture();
  ~ServerFixture();
  ServerFixture(const ServerFixture&) = delete;
  ServerFixture& operator=(const ServerFixture&) = delete;

  // Loads the settings and goes on line; false when that failed.
  bool Start();
  // Off line without a question, the frame destroyed, the state reset.
  void Stop();

  // Stores an account: the password hashed, the rest as given.
  void AddAccount(const std::string& name, const std::string& password, uint32_t flags,
                  const std::string& homeDir = "\\", const std::string& logFile = "");
  // Gives "anonymous" every right beside what the first start allows (upload, file and
  // directory maintenance, the whole drive), as an operator who serves a drop box would.
  void OpenUpAnonymous();
  // Gives "anonymous" the right to upload beside what the first start allows, and no
  // other, as an operator who takes uploads makes it.
  void LetAnonymousUpload();
  // The Users counter of the frame as its three digits show it, "012" for twelve.
  std::string UsersShown() const;
  // The Sockets counter, likewise.
  std::string SocketsShown() const;
  // A path in drive C's host directory.
  std::string DrivePath(const std::string& relative) const;
  // The same path as Qt names files.
  QString Drive(const QString& relative) const;

  QTemporaryDir temp;
  std::string registryFile;
  std::string driveC;
  // The server's port, held for it from the fixture's making to its end (also while it is
  // off line), so that no other test's socket can take it.
  std::unique_ptr<ReservedPort> reserved;
  int port = 0;
  TfrmMain* frame = nullptr;

  // The operator: every question and error box is recorded; questions get `answer`,
  // after `whileAsking` has run (as events run while a modal box is open).
  std::vector<std::string> questions;
  std::vector<std::string> errors;
  bool answer = true;
  std::function<void()> whileAsking;
};

}  // namespace testing
