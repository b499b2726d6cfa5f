// The Options dialog: the welcome and goodbye messages, on the page "Connection
// Messages" of its page control, and the protocol settings on the page "Protocol"
// (the extensions' switch, the passive ports and address, IPv6).
#pragma once

#include "ui/modaldialog.h"

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

// The goodbye message's limit on what the operator types.
constexpr int GoodbyeMessageLength = 150;

class TfrmOptions : public TModalDialog {
  Q_OBJECT

 public:
  explicit TfrmOptions(QWidget* parent = nullptr);
  ~TfrmOptions() override;

  QTabWidget* PageControl1;
  QWidget* TabSheet1;          // "Connection Messages"
  QPlainTextEdit* memWelcome;  // lines separated by CR LF in WelcomeMessage
  QLineEdit* memGoodbye;
  QWidget* TabSheet2;  // "Protocol"
  QCheckBox* chkExtensions;
  QLineEdit* edtPassivePorts;
  QLineEdit* edtPassiveAddress;
  QCheckBox* chkListenIPv6;
  QPushButton* cmdOK;
  QPushButton* Button1;  // Cancel

 public slots:
  void cmdOKClick();

 protected:
  void FormShow() override;
};

extern TfrmOptions* frmOptions;
