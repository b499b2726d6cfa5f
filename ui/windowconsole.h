// The console of the desktop: the engine's lines, counters and questions go to the
// frame, its windows and Qt's message boxes.
#pragma once

#include "core/console.h"

class WindowConsole : public Console {
 public:
  ConnectionView* CreateConnectionView() override;
  void ShowUserCount(int32_t count) override;
  void ShowSocketCount(int32_t count) override;
  void ShowServerOnLine(bool online) override;
  void AddServerLogLine(const std::string& line) override;
  void RequestClose() override;
  QObject* NotifyWindow() override;
  bool AskYesNo(const std::string& text) override;
  void ShowError(const std::string& text) override;
  std::optional<std::string> AskLine(const std::string& title, const std::string& prompt,
                                     const std::string& initial) override;
};
