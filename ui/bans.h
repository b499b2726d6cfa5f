// The Bans window (Security, Bans): the addresses banned after too many failed logins,
// each with its failed logins and the time its ban has left, counted down while the
// window is open, and the operator's Lift Ban for one of them.
#pragma once

#include "ui/modaldialog.h"

class QLabel;
class QPushButton;
class QTimer;
class QTreeWidget;

class TfrmBans : public TModalDialog {
  Q_OBJECT

 public:
  explicit TfrmBans(QWidget* parent = nullptr);
  ~TfrmBans() override;

  // How often the list is drawn anew while the window is open.
  static constexpr int RefreshMilliseconds = 1000;

  QTreeWidget* lstBans;  // columns: address, failed logins, time left (H:MM:SS)
  QLabel* labNote;       // what the list holds, or that it is empty
  QPushButton* cmdLift;  // "Lift Ban": enabled while a ban is selected
  QPushButton* Button1;  // Close
  QPushButton* Button3;  // Help
  QTimer* tmrRefresh;

  // The time a ban has left as the list shows it: hours, minutes and seconds, the seconds
  // rounded up ("1:00:00", "0:00:01").
  static QString TimeLeftText(qint64 milliseconds);

 public slots:
  void cmdLiftClick();
  void Button3Click();
  // Shows the bans in force now, the selection kept on its address.
  void tmrRefreshTimer();

 protected:
  void FormShow() override;
  void hideEvent(QHideEvent* event) override;
};

extern TfrmBans* frmBans;
