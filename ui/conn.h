// A client's connection window: its log, its two addresses, the minutes left before
// its idle time-out and its byte counts. Closing it disconnects the client.
#pragma once

#include <QMdiSubWindow>
#include <cstdint>
#include <string>

#include "core/console.h"

class QLabel;
class LogView;
class QStatusBar;

class TfrmConnection : public QMdiSubWindow, public ConnectionView {
  Q_OBJECT

 public:
  explicit TfrmConnection(QWidget* parent = nullptr);

  LogView* Memo1;
  QWidget* Panel1;  // 159 pixels wide along the right edge: the two group boxes
  QLabel* labFromAddr;
  QLabel* labToAddr;
  QLabel* labTimeOut;
  QLabel* labBytesIn;
  QLabel* labBytesOut;
  QLabel* labControlTls;  // in StatusBar1, shown once the client has turned to TLS
  QLabel* labDataTls;
  QStatusBar* StatusBar1;

  // What the engine shows in the window.
  void SetCaption(const std::string& caption) override;
  void AddLine(const std::string& line) override;
  void SetAddresses(const std::string& from, const std::string& to) override;
  void SetTimeOut(int32_t minutes) override;  // "N mins"
  void SetBytesIn(int64_t count) override;
  void SetBytesOut(int64_t count) override;
  void SetControlEncryption(const std::string& text) override;
  void SetDataEncryption(const std::string& text) override;
  // Closes the window as a release path does: its time-out reads "0 mins" first.
  void CloseReleased() override;

  std::string Caption() const;
  std::string TimeOutText() const;

 public slots:
  void Clearlog1Click();

 protected:
  void closeEvent(QCloseEvent* event) override;  // FormClose
  void showEvent(QShowEvent* event) override;

 private:
  bool released_ = false;    // a release path has closed the window
  bool panelFixed_ = false;  // the two group boxes keep the size of their first showing
};
