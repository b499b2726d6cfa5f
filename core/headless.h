// The console of a server that runs without windows, as a service does: the server log
// goes to standard output as well as to its file, errors to standard error, and every
// question to the operator is answered No (a login that needs the operator's consent is
// refused; SITE SHUTDOWN does nothing).
#pragma once

#include "core/console.h"

class HeadlessConsole : public Console {
 public:
  enum Output { Quiet, PrintServerLog };
  explicit HeadlessConsole(Output output) : output_(output) {}

  ConnectionView* CreateConnectionView() override;
  void ShowUserCount(int32_t) override {}
  void ShowSocketCount(int32_t) override {}
  void ShowServerOnLine(bool) override {}
  void AddServerLogLine(const std::string& line) override;
  void RequestClose() override;
  QObject* NotifyWindow() override;
  bool AskYesNo(const std::string&) override { return false; }
  void ShowError(const std::string& text) override;
  std::optional<std::string> AskLine(const std::string&, const std::string&,
                                     const std::string&) override {
    return std::nullopt;
  }

 private:
  Output output_;
};
