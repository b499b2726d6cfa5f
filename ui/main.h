// The operator's console: a multiple-document frame with the tool bar, the menus, the
// status bar, the two counters and the one-minute timer; the owner of start-up and
// shut-down.
#pragma once

#include <QMainWindow>
#include <string>

#include "ui/windowconsole.h"

class QAction;
class QMdiArea;
class QMenu;
class QTimer;
class QToolBar;
class QToolButton;
class TLEDDigit;
class TStatusField;

// The program's title: the name under which the desktop shows the program (its desktop
// entry, kelvadon.desktop) and the caption of its message boxes. It is no part of the
// windows' titles, which are their captions alone.
constexpr char ProgramTitle[] = "Tollerwyn Kelvadon Server";

// Start-up's first step: the program's title and help file, and how the desktop finds
// its entry and icon. The application is given no display name, which the window system
// would append to the title of every window.
void SetProgramTitle();

class TfrmMain : public QMainWindow {
  Q_OBJECT

 public:
  explicit TfrmMain(QWidget* parent = nullptr);
  ~TfrmMain() override;  // FormDestroy

  QMdiArea* MdiArea;

  // The tool bar, 33 pixels high, left to right.
  QToolBar* ToolBar1;
  QToolButton* spdEnable;     // "Enable Server"; down while on line
  QToolButton* spdDisable;    // "Disable Server"; down while off line
  QToolButton* SpeedButton2;  // "General Security"
  QToolButton* SpeedButton1;  // "User Security"
  QToolButton* spdLogging;    // "Logging Options"
  QToolButton* spdHelp;       // "Help"
  // The two counters, three chained digits each, units on the right.
  TLEDDigit* LEDDigit3 = nullptr;  // users: hundreds
  TLEDDigit* LEDDigit4 = nullptr;  // users: tens
  TLEDDigit* LEDUserCount = nullptr;
  TLEDDigit* LEDDigit1 = nullptr;  // sockets: hundreds
  TLEDDigit* LEDDigit2 = nullptr;  // sockets: tens
  TLEDDigit* LEDSocketCount = nullptr;

  // The menu bar's items.
  QAction* ExitItem;
  QAction* Start1;
  QAction* Stop1;
  QAction* Logging1;  // an item of the bar itself
  QAction* General1;
  QAction* Users1;
  QAction* Bans1;  // the addresses banned after failed logins
  QAction* Options1;
  QMenu* Window1;  // its items, then one entry per open child window
  QAction* Cascade1;
  QAction* Tile1;
  QAction* ArrangeIcons1;
  QAction* HelpTopics1;
  QAction* About1;

  QTimer* Timer1;

  // Permanent fields of the status bar, right of the hints: "On line - port 21" or
  // "Off line", and the rate of all transfers together.
  TStatusField* labServerState;
  TStatusField* labTotalRate;

  // The server went on line or off line: the pair of buttons and labServerState say so.
  void ShowServerOnLine(bool online);
  void ShowUserCount(int count);
  void ShowSocketCount(int count);

  // The start-up steps of the frame's creation: the splash, the help file, the hint
  // handler and the message hook, the registry and the settings, the buffers and the
  // server log file. False, with the reason in `error`, when the registry cannot be used.
  bool FormCreate(const std::string& registryFile, std::string& error);
  // Creates the server log window, whose first showing writes the start banner.
  void CreateServerLogWindow();
  // A termination signal: the frame closes as "E&xit" closes it, taking the server off
  // line and saving what the accounts dialog holds, without asking anyone anything.
  void EndUnattended();

 public slots:
  void ExitItemClick();
  void Start1Click();
  void Stop1Click();
  void Logging1Click();
  void spdLoggingClick();
  void General1Click();
  void SpeedButton2Click();
  void Users1Click();
  void SpeedButton1Click();
  void Bans1Click();
  void Options1Click();
  void Cascade1Click();
  void Tile1Click();
  void ArrangeIcons1Click();
  void HelpTopics1Click();
  void spdHelpClick();
  void About1Click();
  // The application's hint changed: the status bar shows it (empty: nothing).
  void ShowHint(const QString& hint);

 protected:
  bool event(QEvent* event) override;            // hints on their way to the status bar
  void showEvent(QShowEvent* event) override;    // FormShow: the first showing goes on line
  void closeEvent(QCloseEvent* event) override;  // FormCloseQuery
  QMenu* createPopupMenu() override;             // the tool bar cannot be hidden

 private:
  void CreateToolBar();
  void CreateMenus();
  void AddCounterPanels();
  void UpdateWindowMenu();  // lists the open child windows below the Window menu's items

  bool shown_ = false;
  bool unattended_ = false;  // the close comes from a termination signal
  WindowConsole console_;    // the engine's console while the frame exists
};

extern TfrmMain* frmMain;
