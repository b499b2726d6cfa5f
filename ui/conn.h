// A client's connection window: its log, its two addresses, the minutes left before
// its idle time-out and its byte counts. Closing it disconnects the client.
#pragma once

#include <QMdiSubWindow>
#include <cstdint>
#include <string>

class QLabel;
class LogView;
class QStatusBar;

class TfrmConnection : public QMdiSubWindow {
  Q_OBJECT

 public:
  explicit TfrmConnection(QWidget* parent = nullptr);

  LogView* Memo1;
  QLabel* labFromAddr;
  QLabel* labToAddr;
  QLabel* labTimeOut;
  QLabel* labBytesIn;
  QLabel* labBytesOut;
  QStatusBar* StatusBar1;

  void SetCaption(const std::string& caption);
  std::string Caption() const;
  void AddLine(const std::string& line);
  void SetTimeOut(int32_t minutes);  // "N mins"
  std::string TimeOutText() const;
  void SetBytesIn(int64_t count);
  void SetBytesOut(int64_t count);
  // Closes the window as a release path does: its time-out already reads "0 mins".
  void CloseReleased();

 public slots:
  void Clearlog1Click();

 protected:
  void closeEvent(QCloseEvent* event) override;  // FormClose

 private:
  bool released_ = false;  // a release path has closed the window
};
