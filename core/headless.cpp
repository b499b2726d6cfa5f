#include "core/headless.h"

#include <QCoreApplication>
#include <QObject>
#include <cstdio>

#include "core/listener.h"
#include "core/log.h"

namespace {

// A connection window nobody sees: its log lines reach the server log all the same.
class HeadlessView : public QObject, public ConnectionView {
 public:
  void SetCaption(const std::string&) override {}
  void AddLine(const std::string&) override {}
  void SetAddresses(const std::string&, const std::string&) override {}
  void SetTimeOut(int32_t) override {}
  void SetBytesIn(int64_t) override {}
  void SetBytesOut(int64_t) override {}
  void CloseReleased() override { deleteLater(); }
};

}  // namespace

ConnectionView* HeadlessConsole::CreateConnectionView() { return new HeadlessView; }

void HeadlessConsole::AddServerLogLine(const std::string& line) {
  if (output_ != PrintServerLog) return;
  // One entry, one line, as in the log file: no client can make a line of its own in
  // the journal.
  const std::string text = OneLogLine(line);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void HeadlessConsole::RequestClose() {
  // As the frame's close: off line first (which asks, and is answered No while clients
  // are connected); the program ends only once the server is off line.
  if (FormCloseQuery()) QCoreApplication::quit();
}

QObject* HeadlessConsole::NotifyWindow() { return QCoreApplication::instance(); }

void HeadlessConsole::ShowError(const std::string& text) {
  std::fprintf(stderr, "kelvadon: %s\n", text.c_str());
}
