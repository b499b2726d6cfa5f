// The console of the desktop: the engine's lines, counters and questions go to the
// frame, its windows and Qt's message boxes.
#pragma once

#include "core/console.h"

class WindowConsole : public Console {
 public:
  // A new client's view. Its window is made at a later turn of the event loop, after
  // the events already waiting; while many clients keep the thread busy, windows are
  // made a few at a time, between their events, which go first. Until then the view
  // keeps what the engine tells it, and the window shows all of it from the start. A
  // view that the engine closes first never gets a window.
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

// Makes every window still waiting to be made, now: for what lists the frame's windows
// (the Window menu).
void MakeWaitingWindows();
// How many views wait for their window.
int WaitingWindows();
