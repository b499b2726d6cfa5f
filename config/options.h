// The Options dialog: the welcome and goodbye messages, on the page "Connection
// Messages" of its page control, and the protocol settings on the page "Protocol"
// (the extensions' switch, the passive ports and address, IPv6, and FTP over TLS: the
// certificate and key files, with the certificate's fingerprint, "Require TLS" and "TLS
// Session Reuse"), and the limits, the transfer log and the bans on the page "Limits".
#pragma once

#include <string>

#include "config/settings.h"  // GoodbyeMessageLength
#include "ui/modaldialog.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace platform {
class Registry;
}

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
  QLineEdit* edtTlsCertificate;
  QLineEdit* edtTlsKey;
  QComboBox* cboRequireTls;  // the index is the "Require TLS" value
  QCheckBox* chkTlsSessionReuse;
  QLabel* labFingerprint;         // the certificate's SHA-256 fingerprint, or why there is none
  QWidget* TabSheet3;             // "Limits"
  QSpinBox* spnMaxPerAddress;     // "Maximum Per Address"; 0 shows as "No limit"
  QSpinBox* spnMaxDownloadRate;   // "Maximum Download Rate", KiB/s
  QSpinBox* spnMaxUploadRate;     // "Maximum Upload Rate", KiB/s
  QLineEdit* edtTransferLog;      // "Transfer Log"
  QLineEdit* edtBannedAddresses;  // "Banned Addresses"
  QSpinBox* spnBanAfterFailures;  // "Ban After Failures"; 0 shows as "Never"
  QSpinBox* spnBanMinutes;        // "Ban Minutes"
  QPushButton* cmdOK;
  QPushButton* Button1;  // Cancel

 public slots:
  void cmdOKClick();
  void edtTlsCertificateChange();

 protected:
  void FormShow() override;

 private:
  // A text that cannot be stored: its message, and the dialog stays open with the field
  // shown on its page and focused, and `part` of its text selected (all of it when empty
  // or not found).
  void RefuseField(QLineEdit* field, const std::string& error, const QString& part = QString());
  // The page "Limits": made, shown and stored on its own.
  void MakeLimitsPage();
  void ShowLimits();
  void StoreLimits(platform::Registry& registry);
};

extern TfrmOptions* frmOptions;
