// The two logs: the server log (its window and file) and each connection's log (its
// window, copied to the server log with the client's address and to the account's
// log file).
#pragma once

#include <QMdiSubWindow>
#include <string>

class LogView;

// Log categories of Server.LogOptions.
constexpr int LogIncomingCommands = 1;
constexpr int LogOutgoingResponses = 2;
constexpr int LogControlMessages = 4;
constexpr int LogDataMessages = 8;
constexpr int LogFilePuts = 16;
constexpr int LogFileGets = 32;
constexpr int LogDirectoryMaintenance = 64;
constexpr int LogSocketClosures = 128;
constexpr int LogInformational = 256;

// The lines a log window keeps; its file keeps everything.
constexpr int LogWindowLines = 10000;

// The "Server Log" window: one read-only text area with "&Clear log".
class TfrmMainLog : public QMdiSubWindow {
  Q_OBJECT

 public:
  explicit TfrmMainLog(QWidget* parent = nullptr);
  LogView* Memo1;
  void AddLine(const std::string& line);

 public slots:
  void Clearlog1Click();

 protected:
  void closeEvent(QCloseEvent* event) override;  // closing minimises
  void showEvent(QShowEvent* event) override;    // the first showing writes the banner

 private:
  bool shown_ = false;
};

extern TfrmMainLog* frmMainLog;

// Time of day and date as the log lines show them.
std::string LongTimeText();
std::string LongDateText();

void WriteServerLog(const std::string& text);
void WriteConnectionLog(const std::string& text);
// Writes to the connection log when Informational Messages are selected.
void WriteInformationalLog(const std::string& text);
void OpenServerLog();
void CloseServerLog();
void OpenConnectionLog();
void CloseConnectionLog();

// The host file that a log file name names: a drive path ("C:\logs\a.log") goes
// through the drives; any other name is a host path.
std::string LogFileHostPath(const std::string& name);

// The start banner's text.
std::string StartBanner();
