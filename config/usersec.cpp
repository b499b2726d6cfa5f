/*
 * Runs the modal dialog in which the operator edits the accounts of the settings store. Selecting
 * an entry saves the account shown before and then loads the new one, and closing with the button
 * saves too, so there is no separate save step. EditedUserName is the key to this: while it is
 * empty nothing is written, LoadUser sets it once the edits are filled, and a successful save or a
 * deletion clears it. Edits are compared with the text they were loaded with, so untouched fields
 * go back as the bytes that were read.
 */
#include "config/usersec.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScopeGuard>
#include <QShowEvent>
#include <QStyle>
#include <QVBoxLayout>
#include <QValidator>
#include <algorithm>
#include <functional>

#include "config/accountrules.h"
#include "config/settings.h"
#include "core/console.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/password.h"
#include "platform/registry.h"
#include "ui/help.h"
#include "ui/modaldialog.h"

TfrmUserSecurity* frmUserSecurity = nullptr;

namespace {

// Names and paths are stored as bytes in the local 8-bit encoding. Bytes invalid in it do not
// survive the trip through QString, which is why stored originals are kept beside the shown texts.
QString Text(const std::string& bytes) {
  return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string Bytes(const QString& text) { return text.toLocal8Bit().toStdString(); }

// Throws instead of dereferencing a null pointer. Callers make the call inside a try block, so a
// closed store is reported like any other registry failure.
platform::Registry& TheRegistry() {
  if (!Server.Registry) throw platform::RegistryError("no settings store is open");
  return *Server.Registry;
}

// An edit accepts a change only when its whole text still fits its field: nothing that
// does not fit is ever typed, pasted or cut off (a refused change leaves the edit as
// it was).
class FieldValidator : public QValidator {
 public:
  FieldValidator(std::function<bool(const QString&)> fits, QObject* parent)
      : QValidator(parent), fits_(std::move(fits)) {}
  State validate(QString& input, int&) const override {
    // Never answers Intermediate, because QLineEdit would let such a text stand while typing.
    return fits_(input) ? Acceptable : Invalid;
  }

 private:
  std::function<bool(const QString&)> fits_;
};

QGroupBox* Group(const QString& caption, QLayout* layout) {
  auto* group = new QGroupBox(caption);
  group->setLayout(layout);
  return group;
}

}  // namespace

// Eight mask characters whatever the stored password is, so the display tells nothing of its
// length. The character is the style's own, so the placeholder looks like typed text.
QString TfrmUserSecurity::PasswordPlaceholder() {
  const int mask = QApplication::style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter);
  return QString(8, QChar(mask != 0 ? char16_t(mask) : u'*'));
}

TfrmUserSecurity::TfrmUserSecurity(QWidget* parent)
    : QDialog(parent),
      lstUsers(new QListWidget),
      cmdNew(new QPushButton(QStringLiteral("&New"))),
      cmdDelete(new QPushButton(QStringLiteral("&Delete"))),
      edtPassword(new QLineEdit),
      chkAllowAnyPass(new QCheckBox(QStringLiteral("Allow any password"))),
      chkDisableUser(new QCheckBox(QStringLiteral("Disable User"))),
      chkManualAuth(new QCheckBox(QStringLiteral("Manual Auth Required"))),
      edtHomeDir(new QLineEdit),
      chkHomeRoot(new QCheckBox(QStringLiteral("Home directory is root"))),
      edtLogFile(new QLineEdit),
      chkAppendLog(new QCheckBox(QStringLiteral("Append log file for each connection"))),
      chkReadOnly(new QCheckBox(QStringLiteral("Read Only"))),
      chkHidden(new QCheckBox(QStringLiteral("Hidden"))),
      chkSystem(new QCheckBox(QStringLiteral("System"))),
      chkDirectories(new QCheckBox(QStringLiteral("Directories"))),
      chkUpload(new QCheckBox(QStringLiteral("Upload"))),
      chkDownload(new QCheckBox(QStringLiteral("Download"))),
      chkFileMaint(new QCheckBox(QStringLiteral("File Maint"))),
      chkDirMaint(new QCheckBox(QStringLiteral("Dir Maint"))),
      cmdOK(new QPushButton(QStringLiteral("&Close"))),
      Button1(new QPushButton(QStringLiteral("&Help"))),
      EditedUser(EmptyUserRecord()) {
  setWindowTitle(QStringLiteral("User Security"));
  setModal(true);

  edtPassword->setEchoMode(QLineEdit::Password);
  // The check goes through the member function, since what counts toward the limit depends on
  // whether the placeholder is still shown.
  edtPassword->setValidator(
      new FieldValidator([this](const QString& text) { return PasswordFits(text); }, edtPassword));
  edtHomeDir->setValidator(new FieldValidator(HomeDirFits, edtHomeDir));
  edtLogFile->setValidator(new FieldValidator(LogFileFits, edtLogFile));
  edtPassword->setToolTip(QStringLiteral("At most %1 characters").arg(MaxPassword));
  edtHomeDir->setToolTip(
      QStringLiteral("Drive, colon and directory: at most %1 characters after the drive")
          .arg(MaxHomeDir));
  edtLogFile->setToolTip(QStringLiteral("At most %1 characters").arg(MaxLogFile));

  auto* users = new QVBoxLayout;
  users->addWidget(lstUsers);
  auto* userButtons = new QHBoxLayout;
  userButtons->addWidget(cmdNew);
  userButtons->addWidget(cmdDelete);
  users->addLayout(userButtons);

  auto* password = new QVBoxLayout;
  password->addWidget(edtPassword);
  password->addWidget(chkAllowAnyPass);
  password->addWidget(chkDisableUser);
  password->addWidget(chkManualAuth);
  auto* home = new QVBoxLayout;
  home->addWidget(edtHomeDir);
  home->addWidget(chkHomeRoot);
  auto* log = new QVBoxLayout;
  log->addWidget(edtLogFile);
  log->addWidget(chkAppendLog);
  auto* visible = new QGridLayout;
  visible->addWidget(chkReadOnly, 0, 0);
  visible->addWidget(chkHidden, 0, 1);
  visible->addWidget(chkSystem, 1, 0);
  visible->addWidget(chkDirectories, 1, 1);
  auto* permissions = new QGridLayout;
  permissions->addWidget(chkUpload, 0, 0);
  permissions->addWidget(chkDownload, 0, 1);
  permissions->addWidget(chkFileMaint, 1, 0);
  permissions->addWidget(chkDirMaint, 1, 1);

  fields_[0] = Group(QStringLiteral("Password"), password);
  fields_[1] = Group(QStringLiteral("Home Directory"), home);
  fields_[2] = Group(QStringLiteral("Log File"), log);
  fields_[3] = Group(QStringLiteral("Visible File Types"), visible);
  fields_[4] = Group(QStringLiteral("Permissions"), permissions);
  auto* right = new QVBoxLayout;
  right->addWidget(fields_[0]);
  right->addWidget(fields_[1]);
  right->addWidget(fields_[2]);
  auto* types = new QHBoxLayout;
  types->addWidget(fields_[3]);
  types->addWidget(fields_[4]);
  right->addLayout(types);

  auto* body = new QHBoxLayout;
  body->addWidget(Group(QStringLiteral("Defined Users"), users));
  body->addLayout(right, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(body);
  layout->addLayout(ButtonRow({cmdOK, Button1}));
  cmdOK->setDefault(true);

  // Follows the current row rather than mouse clicks, so moving with the keyboard saves and loads
  // as well.
  connect(lstUsers, &QListWidget::currentRowChanged, this, &TfrmUserSecurity::lstUsersClick);
  connect(cmdNew, &QPushButton::clicked, this, &TfrmUserSecurity::cmdNewClick);
  connect(cmdDelete, &QPushButton::clicked, this, &TfrmUserSecurity::cmdDeleteClick);
  connect(cmdOK, &QPushButton::clicked, this, &TfrmUserSecurity::cmdOKClick);
  connect(Button1, &QPushButton::clicked, this, &TfrmUserSecurity::Button1Click);
  // textEdited is emitted for the operator's changes but not for setText, so filling the edit from
  // code does not count as typing a password.
  connect(edtPassword, &QLineEdit::textEdited, this, &TfrmUserSecurity::PasswordEdited);
  ShowNoAccount(false);
}

TfrmUserSecurity::~TfrmUserSecurity() {
  // Hidden while still whole: hiding moves the focus, and the edits' checks call back.
  hide();
  // Another dialog may have taken the global pointer by now, and that one must stay reachable.
  if (frmUserSecurity == this) frmUserSecurity = nullptr;
}

void TfrmUserSecurity::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window restored by the window system is not a new showing.
  if (!event->spontaneous()) FormShow();
}

void TfrmUserSecurity::FormShow() {
  std::vector<std::string> names;
  try {
    names = ListUsers(TheRegistry());
  } catch (const std::exception& failure) {
    ShowErrorBox(std::string("The accounts cannot be listed:\r\n") + failure.what());
  }
  // An empty list, also after a failed listing, selects row -1, which LoadUser shows as no
  // account.
  FillList(names, names.empty() ? -1 : 0);
  // FillList blocks the list's signals, so the load is started by hand. An account still held from
  // an earlier showing is saved first.
  lstUsersClick();
}

void TfrmUserSecurity::lstUsersClick() {
  if (!SaveUser()) {
    // The account stays displayed, and so does its entry.
    SetCurrentRowQuietly(RowOf(EditedUserName));
    return;
  }
  LoadUser(lstUsers->currentRow());
}

void TfrmUserSecurity::SaveBeforeTheEnd(bool attended) {
  // A save whose question is open finishes by itself once it is answered.
  if (saving_) return;
  SaveUser(attended);
}

bool TfrmUserSecurity::SaveUser(bool attended) {
  // No account is held, which counts as success so that callers go on to load or close.
  if (EditedUserName.empty()) return true;
  // Message boxes opened below run their own event loop, in which SaveBeforeTheEnd can be called.
  // The guard resets the mark on each way out, exceptions included.
  saving_ = true;
  const auto done = qScopeGuard([this] { saving_ = false; });
  TUser user = EditedUser;
  // Rebuilt from the check boxes alone, so a bit without a box in FlagBoxes is not carried over
  // from the stored record.
  user.Flags = 0;
  for (const auto& [box, bit] : FlagBoxes())
    if (box->isChecked()) user.Flags |= bit;

  // An edit the operator left as Load filled it writes back the bytes that were read.
  const std::string homeText =
      edtHomeDir->text() == shownHomeDir_ ? storedHomeDir_ : Bytes(edtHomeDir->text());
  // "D:\pub" sets the drive to D. A text whose second character is no colon keeps the drive of the
  // stored record.
  if (homeText.size() >= 2 && homeText[1] == ':') user.HomeDrive = homeText[0];
  std::string homeDir = StoredHomeDir(homeText);
  // SetFieldText would cut a longer directory and so name a different one. The stored directory is
  // kept instead.
  if (homeDir.size() > size_t(MaxHomeDir)) homeDir = FieldText(EditedUser.HomeDir);
  SetFieldText(user.HomeDir, homeDir);
  if (edtLogFile->text() != shownLogFile_) SetFieldText(user.LogFile, Bytes(edtLogFile->text()));

  // A stored password is emptied only when the operator says so: one stray key on the
  // placeholder would otherwise open the account to an empty PASS. An account that
  // takes any password loses nothing by it.
  const std::string stored = FieldText(EditedUser.Password);
  // The question comes last, so it is asked only when a stored password would really be emptied.
  // Unattended there is nobody to ask, and the stored password is kept. KeepStoredPassword also
  // clears passwordTyped_, which steers the code below into its untouched branch.
  if (passwordTyped_ && edtPassword->text().isEmpty() && !stored.empty() &&
      !chkAllowAnyPass->isChecked() &&
      (!attended || !AskYesNo("Save user " + EditedUserName +
                              " with an empty password? Anyone could log in as " + EditedUserName +
                              " with an empty password.")))
    KeepStoredPassword();

  try {
    // A typed password is stored as its hash; an untouched placeholder keeps the stored
    // field, but an older record's clear text is hashed now.
    if (passwordTyped_) {
      const std::string typed = Bytes(edtPassword->text());
      // An empty password is stored as an empty field, not as the hash of an empty text, because
      // LoadUser takes a zero first byte to mean that no password is set.
      if (typed.empty())
        SetFieldText(user.Password, "");
      else
        SetUserPassword(user, typed);
    } else {
      // A field that is already a hash must be left alone: hashing it again would make the hash
      // text itself the password.
      if (!stored.empty() && !platform::IsPasswordHash(stored)) SetUserPassword(user, stored);
    }
    UpdateUser(TheRegistry(), EditedUserName, user);
  } catch (const std::exception& failure) {
    const std::string report =
        "User " + EditedUserName + " could not be saved:\r\n" + failure.what();
    // An unattended save must not wait on a message box, so its failure goes to the server log.
    if (attended)
      ShowErrorBox(report);
    else
      WriteServerLog(report);
    // EditedUserName is still set, so the edits stay on screen and the next save tries them again.
    return false;
  }
  EditedUser = user;
  edtHomeDir->setText(Text(homeDir));
  shownHomeDir_ = edtHomeDir->text();
  storedHomeDir_ = homeDir;
  // Marks the account as saved. Further calls to SaveUser return at once until LoadUser fills in
  // an account again.
  EditedUserName.clear();
  return true;
}

void TfrmUserSecurity::LoadUser(int row) {
  // Cleared before the fields change, so that nothing can save one account's half-loaded fields
  // under another's name.
  EditedUserName.clear();
  unreadableName_.clear();
  if (row < 0) {
    ShowNoAccount(false);
    return;
  }
  const std::string name = EntryName(row);
  TUser user = EmptyUserRecord();
  std::string problem;
  try {
    platform::Registry& registry = TheRegistry();
    // LookUpUser gives false both for a missing value and for one of the wrong kind. ValueExists
    // tells them apart for the message.
    if (!LookUpUser(registry, name, user))
      problem = registry.ValueExists(name) ? "its record is not a 624-byte binary value"
                                           : "its record has disappeared from the settings store";
  } catch (const std::exception& failure) {
    problem = std::string("its record cannot be read: ") + failure.what();
  }
  if (!problem.empty()) {
    // Shown, never written: the entry stays, its fields cannot be edited.
    unreadableName_ = name;
    ShowNoAccount(true);
    cmdDelete->setEnabled(name != DefaultAccountName);
    ShowErrorBox("User " + name + " cannot be edited: " + problem + ".");
    return;
  }

  EditedUser = user;
  const bool hasPassword = user.Password[0] != 0;
  // The stored field is a hash or an older clear text, and neither is put in the edit. The
  // placeholder merely shows that a password exists.
  edtPassword->setText(hasPassword ? PasswordPlaceholder() : QString());
  placeholderShown_ = hasPassword;
  passwordTyped_ = false;
  // Drive 'C' with directory "\pub" is shown as "C:\pub". A zero drive byte adds no prefix.
  storedHomeDir_ = user.HomeDrive != 0 ? std::string(1, user.HomeDrive) + ":" : std::string();
  storedHomeDir_ += FieldText(user.HomeDir);
  edtHomeDir->setText(Text(storedHomeDir_));
  // Read back from the edit, so that SaveUser compares with exactly what the edit held after
  // loading.
  shownHomeDir_ = edtHomeDir->text();
  edtLogFile->setText(Text(FieldText(user.LogFile)));
  shownLogFile_ = edtLogFile->text();
  EditedUserName = name;
  cmdDelete->setEnabled(name != DefaultAccountName);
  for (const auto& [box, bit] : FlagBoxes()) box->setChecked(user.Flags & bit);
  for (QGroupBox* group : fields_) group->setEnabled(true);
}

// The one table that loading, saving and clearing share. A new flag needs its box here, or saving
// an account would drop the bit.
std::array<std::pair<QCheckBox*, uint32_t>, 13> TfrmUserSecurity::FlagBoxes() const {
  return {{{chkAllowAnyPass, AllowAnyPass},
           {chkDisableUser, DisableUser},
           {chkHomeRoot, HomeRoot},
           {chkReadOnly, ShowReadOnly},
           {chkHidden, ShowHidden},
           {chkSystem, ShowSystem},
           {chkDirectories, ShowDirectories},
           {chkUpload, AllowUpload},
           {chkDownload, AllowDownload},
           {chkFileMaint, AllowFileMaint},
           {chkDirMaint, AllowDirMaint},
           {chkAppendLog, AppendLog},
           {chkManualAuth, ManualAuth}}};
}

// Leaves deletion possible for an unreadable record, since removing it is the one thing the dialog
// can still do with it. LoadUser then takes that back for the default account.
void TfrmUserSecurity::ShowNoAccount(bool unreadable) {
  edtPassword->clear();
  edtHomeDir->clear();
  edtLogFile->clear();
  placeholderShown_ = passwordTyped_ = false;
  shownHomeDir_.clear();
  storedHomeDir_.clear();
  shownLogFile_.clear();
  for (const auto& [box, bit] : FlagBoxes()) box->setChecked(false);
  for (QGroupBox* group : fields_) group->setEnabled(false);
  cmdDelete->setEnabled(unreadable);
}

void TfrmUserSecurity::cmdNewClick() {
  const std::optional<std::string> answer =
      AskLine("New FTP User", "Enter the new userid", std::string());
  if (!answer) return;
  const std::string& name = *answer;
  const std::string refusal = RefusalOfName(name);
  if (!refusal.empty()) {
    ShowErrorBox(refusal);
    return;
  }
  std::vector<std::string> names;
  try {
    names = ListUsers(TheRegistry());
    // Names are matched by the registry's own rule rather than byte for byte, and the question
    // then shows the stored spelling.
    const auto existing = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      return platform::SameValueName(n, name);
    });
    // An existing account is reset only when the operator says so.
    const bool reset =
        existing == names.end() ||
        AskYesNo("User " + *existing + " already exists - reset it to a new account?");
    if (reset) CreateUser(TheRegistry(), name);
    // Listed again because the spelling in the store decides which entry is selected, and it can
    // differ from the one typed.
    names = ListUsers(TheRegistry());
  } catch (const std::exception& failure) {
    ShowErrorBox("User " + name + " could not be made:\r\n" + failure.what());
    return;
  }
  const auto entry = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
    return platform::SameValueName(n, name);
  });
  FillList(names, -1);
  // RowOf needs the stored bytes, so it gets the name found in the list and not the operator's
  // answer.
  SetCurrentRowQuietly(entry == names.end() ? -1 : RowOf(*entry));
  lstUsersClick();
}

void TfrmUserSecurity::cmdDeleteClick() {
  // LoadUser sets at most one of the two names. An unreadable account is never held for saving but
  // can be deleted through the second.
  const std::string name = !EditedUserName.empty() ? EditedUserName : unreadableName_;
  if (name.empty() || name == DefaultAccountName) return;
  if (!AskYesNo("Are you sure that you want to delete user " + name)) return;
  try {
    DeleteUser(TheRegistry(), name);
  } catch (const std::exception& failure) {
    ShowErrorBox("User " + name + " could not be deleted:\r\n" + failure.what());
    return;
  }
  // Cleared before anything else runs, so that the deleted account is not saved again.
  EditedUserName.clear();
  unreadableName_.clear();
  const int row = RowOf(name);
  if (row >= 0) {
    // Taking out the current item moves the selection, and the signal would start a load in the
    // middle of the deletion. takeItem also hands the item over to the caller, hence the delete.
    const QSignalBlocker quiet(lstUsers);
    delete lstUsers->takeItem(row);
  }
  // The entry above is selected next: deleting row 3 selects row 2. Deleting row 0 selects the new
  // first entry, or none when the list is now empty.
  const int select = row > 0 ? row - 1 : (lstUsers->count() > 0 ? 0 : -1);
  SetCurrentRowQuietly(select);
  LoadUser(select);
}

void TfrmUserSecurity::cmdOKClick() {
  // A failed save keeps the dialog open with the operator's edits in it.
  if (SaveUser()) accept();
}

void TfrmUserSecurity::Button1Click() { ShowHelpTopic("UserSecurity"); }

void TfrmUserSecurity::FillList(const std::vector<std::string>& names, int select) {
  std::vector<std::string> sorted = names;
  // Case is ignored first, and the bytes break ties to give names differing only in case a fixed
  // order: "Bob" comes before "bob".
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    const int order = Text(a).compare(Text(b), Qt::CaseInsensitive);
    return order != 0 ? order < 0 : a < b;
  });
  const QSignalBlocker quiet(lstUsers);
  lstUsers->clear();
  for (const std::string& name : sorted) {
    auto* item = new QListWidgetItem(Text(name), lstUsers);
    // The stored name, byte for byte: the text shown may not convert back to it.
    item->setData(Qt::UserRole, QByteArray(name.data(), qsizetype(name.size())));
  }
  // The row counts in the sorted order, not in the order of the names passed in, and -1 selects
  // nothing.
  lstUsers->setCurrentRow(select);
}

// Compares the stored bytes exactly, so names differing in case are different entries here. An
// empty name, meaning no account, matches no row.
int TfrmUserSecurity::RowOf(const std::string& name) const {
  if (name.empty()) return -1;
  for (int row = 0; row < lstUsers->count(); ++row)
    if (EntryName(row) == name) return row;
  return -1;
}

std::string TfrmUserSecurity::EntryName(int row) const {
  // Qt gives a null item for a row out of range, which becomes an empty name.
  const QListWidgetItem* item = lstUsers->item(row);
  return item ? item->data(Qt::UserRole).toByteArray().toStdString() : std::string();
}

// For selections made by code. With signals on, each would run lstUsersClick and with it another
// save and load.
void TfrmUserSecurity::SetCurrentRowQuietly(int row) {
  const QSignalBlocker quiet(lstUsers);
  lstUsers->setCurrentRow(row);
}

void TfrmUserSecurity::KeepStoredPassword() {
  edtPassword->setText(PasswordPlaceholder());
  placeholderShown_ = true;
  passwordTyped_ = false;
}

// The first change of the placeholder replaces it with what the operator typed or
// pasted: any deletion leaves the edit empty, and no mask character of the
// placeholder ever becomes part of a password.
void TfrmUserSecurity::PasswordEdited() {
  passwordTyped_ = true;
  if (!placeholderShown_) return;
  placeholderShown_ = false;
  // The replacement text is set by code and emits no textEdited, so this slot is not entered
  // again.
  edtPassword->setText(TypedOverPlaceholder(edtPassword->text()));
}

// Strips what is left of the placeholder from both ends. With eight masks, typing x after the
// third gives a prefix of 3 and a suffix of 5, leaving "x". Deleting one mask gives a prefix of 7
// and leaves nothing.
QString TfrmUserSecurity::TypedOverPlaceholder(const QString& text) const {
  const QString placeholder = PasswordPlaceholder();
  qsizetype prefix = 0;
  while (prefix < placeholder.size() && prefix < text.size() &&
         text.at(prefix) == placeholder.at(prefix))
    ++prefix;
  qsizetype suffix = 0;
  // Both limits subtract the prefix, so no character is counted twice. A mask character typed into
  // the placeholder makes nine: the prefix takes 8, the suffix 0, and the typed one remains.
  while (suffix < placeholder.size() - prefix && suffix < text.size() - prefix &&
         text.at(text.size() - 1 - suffix) == placeholder.at(placeholder.size() - 1 - suffix))
    ++suffix;
  return text.mid(prefix, text.size() - prefix - suffix);
}

bool TfrmUserSecurity::PasswordFits(const QString& text) const {
  // The validator runs before PasswordEdited, while the edit still holds placeholder characters,
  // so only the operator's part is measured. The leading :: picks the free function; without it
  // the call would recurse.
  return ::PasswordFits(placeholderShown_ ? TypedOverPlaceholder(text) : text);
}
