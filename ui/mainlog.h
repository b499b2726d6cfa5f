// The "Server Log" window of the console.
#pragma once

#include <QMdiSubWindow>
#include <string>

class LogView;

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
