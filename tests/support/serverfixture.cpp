/*
 * Runs the real server frame inside a test, against a temporary registry file and a temporary
 * drive C. The constructor prepares the drive mapping, the port and the operator's answers, all of
 * which live outside the fixture; Start then builds the frame, and Stop or the destructor takes
 * things down again. Accounts go straight into the registry file, while the free functions find a
 * client's slot, its window and the log text in the server's global state.
 */
#include "support/serverfixture.h"

#include <QDir>
#include <QMdiArea>

#include "config/settings.h"
#include "core/console.h"
#include "core/listener.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/filesystem.h"
#include "platform/registry.h"
#include "platform/sockets.h"
#include "support/loopback.h"
#include "support/storedsettings.h"
#include "ui/Leds.h"
#include "ui/conn.h"
#include "ui/dialogs.h"
#include "ui/logview.h"
#include "ui/main.h"
#include "ui/mainlog.h"

namespace testing {

std::string ServerLogText() { return frmMainLog->Memo1->Text().toStdString(); }

// Matches the client's local port with each slot's peer port, which is kept in network byte order
// and so goes through ntohs first. Slots count from 1, which leaves entry 0 free to mean "not
// found".
Connection& SlotOf(FtpClient& client) {
  const int port = client.Control().LocalPort();
  for (int slot = 1; slot <= MaxSlots; ++slot) {
    const Connection& c = Connections[slot];
    const uint16_t peerPort = IsIPv6Client(c) ? c.PeerAddr6.sin6_port : c.PeerAddr.sin_port;
    if (c.ControlSocket != 0 && platform::ntohs(peerPort) == port) return Connections[slot];
  }
  return Connections[0];
}

TfrmConnection* WindowOf(const Connection& connection) {
  // A new client's window comes a turn of the event loop after its welcome.
  PumpUntil([&] {
    // A null window ends the wait at once; a window of another type keeps it going until a
    // TfrmConnection has taken its place.
    return connection.ConnWindow == nullptr ||
           dynamic_cast<TfrmConnection*>(connection.ConnWindow) != nullptr;
  });
  return dynamic_cast<TfrmConnection*>(connection.ConnWindow);
}

bool WindowGone(const QPointer<TfrmConnection>& window) {
  if (window.isNull()) return true;
  const QMdiArea* area = window->mdiArea();
  // A parked window still exists, so the QPointer alone cannot tell; it must also be hidden, in no
  // slot and absent from the MDI area's list.
  return window->Parked() && !window->isVisible() && FindWindowSlot(window.data()) == 0 &&
         (area == nullptr || !area->subWindowList().contains(window.data()));
}

ServerFixture::ServerFixture() {
  registryFile = temp.filePath(QStringLiteral("registry.sqlite")).toStdString();
  driveC = temp.filePath(QStringLiteral("drive_c")).toStdString();
  QDir().mkpath(QString::fromStdString(driveC));
  platform::ClearDrives();
  platform::MapDrive('C', driveC);
  // The port is reserved first, so that the override can name a number already held for this
  // fixture.
  reserved = std::make_unique<ReservedPort>();
  port = reserved->Port();
  platform::SetServicePortOverride(port);
  OperatorAnswerer answerer;
  // The callbacks capture this, so they must be replaced before the fixture dies. The answer is
  // read after whileAsking has run, so that hook can still change it.
  answerer.yesNo = [this](const std::string& text) {
    questions.push_back(text);
    if (whileAsking) whileAsking();
    return answer;
  };
  answerer.error = [this](const std::string& text) { errors.push_back(text); };
  answerer.line = [](const std::string&, const std::string&, const std::string&) {
    return std::optional<std::string>();
  };
  SetOperatorAnswerer(answerer);
}

ServerFixture::~ServerFixture() {
  // Stop comes first, while the answerer, the port override and the drive mapping that the server
  // runs with are still in place.
  Stop();
  SetOperatorAnswerer({});
  platform::SetServicePortOverride(0);
  platform::ClearDrives();
}

bool ServerFixture::Start() {
  frame = new TfrmMain;
  std::string error;
  if (!frame->FormCreate(registryFile, error)) {
    // The frame stays set after a failure, so Stop still deletes it.
    errors.push_back(error);
    return false;
  }
  CreateDialogs(frame);
  frame->show();
  Pump(5);
  return Server.ServerActive;
}

void ServerFixture::Stop() {
  if (frame) {
    spdDisableClick(false);
    delete frame;
    // Clearing the pointer makes a second Stop, such as the destructor's after a test's own, skip
    // the frame and only reset the state.
    frame = nullptr;
    Pump(5);
  }
  ResetServerState();
}

void ServerFixture::AddAccount(const std::string& name, const std::string& password, uint32_t flags,
                               const std::string& homeDir, const std::string& logFile) {
  StoreAccount(registryFile, name, password, flags, homeDir, logFile);
}

void ServerFixture::OpenUpAnonymous() {
  AddAccount(DefaultAccountName, DefaultAnonymousPassword, NewAccountFlags | AllowAnyPass);
}

void ServerFixture::LetAnonymousUpload() {
  AddAccount(DefaultAccountName, DefaultAnonymousPassword, DefaultAccountFlags | AllowUpload);
}

std::string ServerFixture::UsersShown() const {
  return frame->LEDDigit3->ShownText() + frame->LEDDigit4->ShownText() +
         frame->LEDUserCount->ShownText();
}

std::string ServerFixture::SocketsShown() const {
  return frame->LEDDigit1->ShownText() + frame->LEDDigit2->ShownText() +
         frame->LEDSocketCount->ShownText();
}

std::string ServerFixture::DrivePath(const std::string& relative) const {
  return driveC + "/" + relative;
}

QString ServerFixture::Drive(const QString& relative) const {
  return QString::fromStdString(DrivePath(relative.toStdString()));
}

}  // namespace testing
