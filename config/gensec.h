// The General Security dialog: the maximum number of concurrent users and the idle
// time-out, two edits of at most three digits.
#pragma once

#include <QString>

#include "config/settings.h"  // GeneralSecurityDigits
#include "ui/modaldialog.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

class TfrmGeneralSecurity : public TModalDialog {
  Q_OBJECT

 public:
  explicit TfrmGeneralSecurity(QWidget* parent = nullptr);
  ~TfrmGeneralSecurity() override;

  QLineEdit* edtMaxUsers;
  QLineEdit* edtTimeOut;
  QCheckBox* chkEnableSecurity;  // not visible: its state is kept as stored
  QPushButton* Button1;          // OK
  QPushButton* Button2;          // Cancel
  QPushButton* Button3;          // Help

  // The key filter of both edits: whether a typed character passes (a digit or
  // Backspace). Pasted text does not pass through it; OK refuses what it would not
  // have let through.
  static bool edtMaxUsersKeyPress(QChar key);

 public slots:
  void Button1Click();
  void Button3Click();

 protected:
  void FormShow() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // The two edits' texts as the showing filled them in.
  QString shownMaxUsers_;
  QString shownTimeOut_;
};

extern TfrmGeneralSecurity* frmGeneralSecurity;
