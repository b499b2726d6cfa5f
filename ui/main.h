// The operator's console: a multiple-document frame with the tool bar, the menus, the
// two counters and the one-minute timer; the owner of start-up and shut-down.
#pragma once

#include <QMainWindow>
#include <string>

#include "ui/windowconsole.h"

class QMdiArea;
class QTimer;
class QToolButton;
class TLEDDigit;

class TfrmMain : public QMainWindow {
  Q_OBJECT

 public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;  // FormDestroy

  QMdiArea* MdiArea;
  QToolButton* spdEnable;
  QToolButton* spdDisable;
  // The two counters, three chained digits each, units on the right.
  TLEDDigit* LEDDigit3 = nullptr;  // users: hundreds
  TLEDDigit* LEDDigit4 = nullptr;  // users: tens
  TLEDDigit* LEDUserCount = nullptr;
  TLEDDigit* LEDDigit1 = nullptr;  // sockets: hundreds
  TLEDDigit* LEDDigit2 = nullptr;  // sockets: tens
  TLEDDigit* LEDSocketCount = nullptr;
  QTimer* Timer1;

  void ShowUserCount(int count);
  void ShowSocketCount(int count);

  // The start-up steps of the frame's creation: the message hook, the registry and
  // the settings, the buffers and the server log file. False, with the reason in
  // `error`, when the registry cannot be used.
  bool FormCreate(const std::string& registryFile, std::string& error);
  // Creates the server log window, whose first showing writes the start banner.
  void CreateServerLogWindow();

 public slots:
  void ExitItemClick();
  void Start1Click();
  void Stop1Click();

 protected:
  void showEvent(QShowEvent* event) override;    // FormShow: the first showing goes on line
  void closeEvent(QCloseEvent* event) override;  // FormCloseQuery

 private:
  bool shown_ = false;
  WindowConsole console_;  // the engine's console while the frame exists
};

extern TfrmMain* frmMain;
