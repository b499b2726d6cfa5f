// The "User Security" dialog: the sorted list of accounts on the left, the fields of
// the displayed account on the right. There is no Cancel: the displayed account is
// saved to the registry whenever the operator moves away from it (another account,
// New, Close). Leaving by the window's close button saves nothing then; the next
// showing saves the edits before it loads the first account, and so does the end of the
// program if it comes first.
#pragma once

#include <QDialog>
#include <QString>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "config/userrecord.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QPushButton;

class TfrmUserSecurity : public QDialog {
  Q_OBJECT

 public:
  explicit TfrmUserSecurity(QWidget* parent = nullptr);
  ~TfrmUserSecurity() override;

  // "Defined Users"
  QListWidget* lstUsers;  // the account names, sorted
  QPushButton* cmdNew;
  QPushButton* cmdDelete;
  // "Password": edtPassword is masked; it shows a placeholder of eight mask characters
  // for a stored password and never holds the stored field itself.
  QLineEdit* edtPassword;
  QCheckBox* chkAllowAnyPass;
  QCheckBox* chkDisableUser;
  QCheckBox* chkManualAuth;
  // "Home Directory": the drive, ":" and the directory
  QLineEdit* edtHomeDir;
  QCheckBox* chkHomeRoot;
  // "Log File"
  QLineEdit* edtLogFile;
  QCheckBox* chkAppendLog;
  // "Visible File Types"
  QCheckBox* chkReadOnly;
  QCheckBox* chkHidden;
  QCheckBox* chkSystem;
  QCheckBox* chkDirectories;
  // "Permissions"
  QCheckBox* chkUpload;
  QCheckBox* chkDownload;
  QCheckBox* chkFileMaint;
  QCheckBox* chkDirMaint;
  QPushButton* cmdOK;    // "&Close": saves, then closes
  QPushButton* Button1;  // "&Help"

  // The editing copy of the displayed account and its list entry ("" when no account
  // is being edited). Both persist between showings.
  TUser EditedUser;
  std::string EditedUserName;

  // The text that stands in the password edit for a stored password.
  static QString PasswordPlaceholder();

  // The program ends: the account still being edited (left by the window's close button,
  // or displayed) is saved now, as the next showing would have saved it. Unattended (a
  // termination signal), nobody is asked: an emptied password keeps the stored one, and
  // a refused save is written to the server log.
  void SaveBeforeTheEnd(bool attended);

 public slots:
  void FormShow();       // fills the list and selects its first entry
  void lstUsersClick();  // Select: saves the displayed account, loads the selected one
  void cmdNewClick();
  void cmdDeleteClick();
  void cmdOKClick();
  void Button1Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Writes the controls under EditedUserName and clears it; false (with an error box,
  // and the account still displayed) when the registry refused. Unattended, no box.
  bool SaveUser(bool attended = true);
  // Displays the entry of `row` (none when -1).
  void LoadUser(int row);
  void ShowNoAccount(bool unreadable);
  // The thirteen check boxes, each with its flag.
  std::array<std::pair<QCheckBox*, uint32_t>, 13> FlagBoxes() const;
  void FillList(const std::vector<std::string>& names, int select);
  int RowOf(const std::string& name) const;  // exact; -1 when not listed
  std::string EntryName(int row) const;
  void SetCurrentRowQuietly(int row);
  void PasswordEdited();
  // The placeholder again: the stored password stays as it is.
  void KeepStoredPassword();
  bool PasswordFits(const QString& text) const;
  QString TypedOverPlaceholder(const QString& text) const;

  // The entry displayed whose value could not be read ("" when none): shown with its
  // fields disabled, never written; Delete may still remove it.
  std::string unreadableName_;
  bool placeholderShown_ = false;  // edtPassword holds PasswordPlaceholder()
  bool passwordTyped_ = false;     // the operator has edited edtPassword since Load
  bool saving_ = false;            // a save is under way (its question may be open)
  // What Load put in the two text edits, and the stored bytes it showed, so that an
  // untouched edit writes back exactly what was read.
  QString shownHomeDir_;
  std::string storedHomeDir_;
  QString shownLogFile_;
  QGroupBox* fields_[5];  // the groups of the account's fields
};

extern TfrmUserSecurity* frmUserSecurity;
