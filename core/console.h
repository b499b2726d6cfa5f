// What the engine tells the operator's console and what it asks of the operator. The
// engine speaks to exactly one console: the windows of the desktop (ui/) or, for a
// service, the headless console. Until one is installed a silent console stands in,
// which shows nothing and answers every question with No.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QObject;
enum class TransferKinds : int32_t;  // core/state.h

// How a transfer on the data connection ended.
enum class TransferOutcome {
  Completed,  // every byte went, and the client was told so
  Aborted,    // the data connection closed or was replaced first
  Failed,     // the file could not be read or written
};

// A client's connection window as the engine sees it.
class ConnectionView {
 public:
  virtual ~ConnectionView() = default;

  virtual void SetCaption(const std::string& caption) = 0;
  // One line of the connection log, shown as given (its time is already in front).
  virtual void AddLine(const std::string& line) = 0;
  // The client's address (labFromAddr) and the server's end (labToAddr).
  virtual void SetAddresses(const std::string& from, const std::string& to) = 0;
  virtual void SetTimeOut(int32_t minutes) = 0;  // shown as "N mins"
  virtual void SetBytesIn(int64_t count) = 0;
  virtual void SetBytesOut(int64_t count) = 0;
  // A release path closes the view: its time-out reads "0 mins", nobody is asked, and
  // it goes away once the event being handled has ended, so that later steps of that
  // event may still write to it.
  virtual void CloseReleased() = 0;
  // How the control connection and the latest data connection are protected, once the
  // client has turned to TLS: "TLS 1.3, TLS_AES_256_GCM_SHA384" or "clear text". A view
  // that does not show it need not say so.
  virtual void SetControlEncryption(const std::string&) {}
  virtual void SetDataEncryption(const std::string&) {}
  // What runs on the data connection, for a view that shows it. A transfer starts:
  // `kind` is one of TransferKinds (core/state.h), `name` the file's name (empty for a
  // listing), `size` the bytes the file will hold at the end (-1: not known), `offset`
  // the byte at which it starts (REST). Its bytes advance: `bytes` moved so far,
  // told at most every few hundredths of a second. It ends, `bytes` moved in all.
  virtual void TransferStarted(TransferKinds /*kind*/, const std::string& /*name*/,
                               int64_t /*size*/, int64_t /*offset*/) {}
  virtual void TransferMoved(int64_t /*bytes*/) {}
  virtual void TransferEnded(TransferOutcome /*outcome*/, int64_t /*bytes*/) {}
};

class Console {
 public:
  virtual ~Console() = default;

  // A new connection window, shown at once; never nullptr.
  virtual ConnectionView* CreateConnectionView() = 0;
  virtual void ShowUserCount(int32_t count) = 0;
  virtual void ShowSocketCount(int32_t count) = 0;
  // Puts spdEnable (on line) or spdDisable (off line) down.
  virtual void ShowServerOnLine(bool online) = 0;
  // One line of the server log window, shown as given ("[" time "] " text).
  virtual void AddServerLogLine(const std::string& line) = 0;
  // Asks the frame to close as "E&xit" does; the close itself takes the server off line.
  virtual void RequestClose() = 0;
  // The object to which socket events are posted.
  virtual QObject* NotifyWindow() = 0;

  // The operator's boxes. Each is modal: events go on being handled while it waits.
  virtual bool AskYesNo(const std::string& text) = 0;  // true = Yes
  virtual void ShowError(const std::string& text) = 0;
  virtual std::optional<std::string> AskLine(const std::string& title, const std::string& prompt,
                                             const std::string& initial) = 0;  // nullopt = Cancel
};

// The console in use; SetConsole(nullptr) puts the silent one back.
Console& TheConsole();
void SetConsole(Console* console);

// The operator's boxes as the engine asks them: through the console, unless a test has
// installed answerers that reply in place of the operator (and may run events while
// they "wait", as the nested loop of a modal box would).
bool AskYesNo(const std::string& text);
void ShowErrorBox(const std::string& text);
std::optional<std::string> AskLine(const std::string& title, const std::string& prompt,
                                   const std::string& initial);

struct OperatorAnswerer {
  std::function<bool(const std::string& text)> yesNo;
  std::function<void(const std::string& text)> error;
  std::function<std::optional<std::string>(const std::string& title, const std::string& prompt,
                                           const std::string& initial)>
      line;
};
// Installs the answerers; an empty set restores the console's own boxes.
void SetOperatorAnswerer(OperatorAnswerer answerer);
