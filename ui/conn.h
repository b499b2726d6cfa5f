// A client's connection window: its log, its two addresses, the minutes left before
// its idle time-out and its byte counts. Closing it disconnects the client.
#pragma once

#include <QMdiSubWindow>
#include <QScrollArea>
#include <cstdint>
#include <string>

#include "core/console.h"
#include "ui/fields.h"
#include "ui/transferstatus.h"

class LogView;
class QStatusBar;

class TfrmConnection : public QMdiSubWindow, public ConnectionView, public TransferShower {
  Q_OBJECT

 public:
  explicit TfrmConnection(QWidget* parent = nullptr);
  ~TfrmConnection() override;

  static constexpr char FirstCaption[] = "Awaiting Logon";

  LogView* Memo1;
  // 159 pixels wide along the right edge: the two group boxes, which scroll when the
  // window is too low for them.
  QScrollArea* Panel1;
  TValueLabel* labFromAddr;
  TValueLabel* labToAddr;
  TValueLabel* labTimeOut;
  TValueLabel* labBytesIn;
  TValueLabel* labBytesOut;
  QStatusBar* StatusBar1;
  TStatusField* labTransfer;    // in StatusBar1: the transfer that runs, or the last one
  TStatusField* labControlTls;  // in StatusBar1, shown once the client has turned to TLS
  TStatusField* labDataTls;

  // The window's first size; Cascade gives it back.
  QSize sizeHint() const override { return {523, 220}; }

  // What the engine shows in the window.
  void SetCaption(const std::string& caption) override;
  void AddLine(const std::string& line) override;
  void SetAddresses(const std::string& from, const std::string& to) override;
  void SetTimeOut(int32_t minutes) override;  // "N mins"
  void SetBytesIn(int64_t count) override;
  void SetBytesOut(int64_t count) override;
  void SetControlEncryption(const std::string& text) override;
  void SetDataEncryption(const std::string& text) override;
  void TransferStarted(TransferKinds kind, const std::string& name, int64_t size,
                       int64_t offset) override;
  void TransferMoved(int64_t bytes) override;
  void TransferEnded(TransferOutcome outcome, int64_t bytes) override;
  // The transfer's text in labTransfer, redrawn by the ticker of all windows.
  bool TickTransfer(TransferClock::time_point now) override;
  bool TransferRunning() const override { return transfer_.Running(); }
  double TransferRate(TransferClock::time_point now) const override;
  // The transfer that a client's view measured before the window was made, shown from
  // now on as the window's own.
  void TakeTransfer(const TransferMeter& transfer);
  // Closes the window as a release path does: its time-out reads "0 mins" first.
  void CloseReleased() override;

  std::string Caption() const;

  // Kept for the next client (ui/windowpool.h). Reusable: a window that, once emptied,
  // cannot be told from a new one: shown normally (not minimised, maximised or kept on
  // top). Empty: everything of its client goes (caption, log, values, transfer, status,
  // size) and it is parked until Reopen.
  bool Reusable() const;
  void Empty();
  void Reopen() { parked_ = false; }
  bool Parked() const { return parked_; }

 public slots:
  void Clearlog1Click();

 protected:
  void closeEvent(QCloseEvent* event) override;  // FormClose
  void showEvent(QShowEvent* event) override;

 private:
  // Qt's close of the window: destroyed, or parked for the next client.
  void Close(QCloseEvent* event);

  bool released_ = false;  // a release path has closed the window
  bool shown_ = false;     // the first showing has fixed the minimum size
  bool parked_ = false;
  int32_t timeOutShown_ = -1;  // the minutes that labTimeOut shows; -1 for none
  TransferMeter transfer_;
};
