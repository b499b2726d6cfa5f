// The "User Security" dialog, driven as an operator would, with the accounts read back
// from the registry file afterwards.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>
#include <deque>
#include <optional>

#include "config/settings.h"
#include "config/userrecord.h"
#include "config/usersec.h"
#include "core/console.h"
#include "core/state.h"
#include "platform/password.h"
#include "platform/registry.h"
#include "support/loopback.h"
#include "support/rawdatabase.h"
#include "support/serverfixture.h"
#include "ui/main.h"

using testing::FtpClient;
using testing::ServerFixture;

namespace {

// RawDatabase takes the full key path, so this must match the place where the registry keeps the
// users key. With another spelling, PutValue would plant values the dialog does not list and
// RawValue would find nothing.
constexpr char UsersPath[] = "Software\\Tollerwyn\\Kelvadon\\Users";

// A server on line with the real frame, the dialog created as start-up creates it (a
// child of the frame, destroyed with it), and the operator's boxes answered here.
struct Desk {
  ServerFixture server;
  // Not owned here: the server's frame is the parent and destroys the dialog, so the pointer is
  // good only as long as server is.
  TfrmUserSecurity* dialog = nullptr;
  std::vector<std::string> errors;
  // Holds yes/no questions and input boxes in one list, in the order they appeared. A test that
  // counts entries has to allow for both kinds.
  std::vector<std::string> questions;
  // Each input box takes the front entry. A nullopt entry stands for Cancel, and so does an empty
  // queue, so an unexpected box cannot block a test.
  std::deque<std::optional<std::string>> lines;  // what the input box is answered
  // Given to every yes/no question until a test changes it. Tests that leave it alone therefore
  // confirm deletions and empty passwords.
  bool answer = true;
  // A failed QVERIFY in the constructor would not end the calling test, so the result is kept and
  // each test checks it before anything else.
  bool started = false;

  Desk() {
    started = server.Start();
    OperatorAnswerer answerer;
    answerer.yesNo = [this](const std::string& text) {
      questions.push_back(text);
      return answer;
    };
    answerer.error = [this](const std::string& text) { errors.push_back(text); };
    answerer.line = [this](const std::string& title, const std::string& prompt,
                           const std::string& initial) -> std::optional<std::string> {
      // Recorded as title, prompt and initial text joined by bars, for example "New FTP User|Enter
      // the new userid|" when the box starts empty.
      questions.push_back(title + "|" + prompt + "|" + initial);
      if (lines.empty()) return std::nullopt;
      const std::optional<std::string> line = lines.front();
      lines.pop_front();
      return line;
    };
    // The callbacks capture this, so the Desk must stay where it was built and must withdraw them
    // before it goes.
    SetOperatorAnswerer(answerer);
    if (!frmUserSecurity) frmUserSecurity = new TfrmUserSecurity(server.frame);
    dialog = frmUserSecurity;
  }
  // The body runs before the members are destroyed, so the callbacks are gone before the lists
  // they write to.
  ~Desk() { SetOperatorAnswerer({}); }

  // Writes the record under its own name, making the value or replacing it. With hashed false the
  // password field gets the text as it stands, which gives an account with a clear-text or an
  // empty password.
  void Store(const std::string& name, const std::string& password, uint32_t flags, char drive = 'C',
             const std::string& homeDir = "\\", bool hashed = true) {
    TUser user = EmptyUserRecord();
    SetFieldText(user.UserId, name);
    if (hashed)
      SetUserPassword(user, password);
    else
      SetFieldText(user.Password, password);
    SetFieldText(user.HomeDir, homeDir);
    user.HomeDrive = drive;
    user.Flags = flags;
    platform::Registry registry(server.registryFile);
    UpdateUser(registry, name, user);
  }
  // Opens the file anew at each call, so it sees what was really stored and not what the dialog
  // holds. Callers that dereference the result directly rely on the account being there.
  std::optional<TUser> Stored(const std::string& name) {
    platform::Registry registry(server.registryFile);
    TUser user = EmptyUserRecord();
    if (!LookUpUser(registry, name, user)) return std::nullopt;
    return user;
  }
  std::vector<std::string> StoredNames() {
    platform::Registry registry(server.registryFile);
    return ListUsers(registry);
  }
  // The stored value as SQL sees it: type and bytes in hex; empty when missing.
  std::string RawValue(const std::string& name) {
    // Goes round LookUpUser, which answers false for a malformed value as well as for a missing
    // one. Here a text value of z's reads "1:7A7A..." and only a missing one gives an empty
    // string.
    return RawDatabase(server.registryFile)
        .Query("SELECT type || ':' || hex(data) FROM \"values\" WHERE key = '" +
               std::string(UsersPath) + "' AND name = '" + name + "'");
  }

  void Show() { dialog->show(); }
  QStringList Listed() const {
    QStringList names;
    for (int row = 0; row < dialog->lstUsers->count(); ++row)
      names << dialog->lstUsers->item(row)->text();
    return names;
  }
  QString Current() const {
    const QListWidgetItem* item = dialog->lstUsers->currentItem();
    return item ? item->text() : QString();
  }
  // A mouse click on a list entry.
  bool Click(const QString& name) {
    // The match is exact and case-sensitive, so "Anonymous" and "anonymous" are different entries.
    // A missing or doubled name makes the click fail.
    const QList<QListWidgetItem*> items = dialog->lstUsers->findItems(name, Qt::MatchExactly);
    if (items.size() != 1) return false;
    // visualItemRect works in viewport coordinates, so the entry has to be scrolled into view
    // before its centre can be clicked.
    dialog->lstUsers->scrollToItem(items.first());
    const QRect place = dialog->lstUsers->visualItemRect(items.first());
    QTest::mouseClick(dialog->lstUsers->viewport(), Qt::LeftButton, {}, place.center());
    // False as well when the dialog refuses to leave the displayed account, so QVERIFY on Click
    // also proves that the move took place.
    return Current() == name;
  }
  bool FieldsEnabled() const {
    // The "Defined Users" group is left out because the list stays usable while the account's own
    // groups are disabled.
    for (QGroupBox* group : dialog->findChildren<QGroupBox*>())
      if (group->title() != "Defined Users" && !group->isEnabled()) return false;
    return true;
  }
};

// Replaces an edit's text by typing, as the operator selects all and types over it.
void Retype(QLineEdit* edit, const QString& text) {
  // Real key events are used because QLineEdit::setText emits no textEdited and skips the checks
  // made on typing. Typing nothing would leave the selected text in place, so an empty text needs
  // the Delete key.
  QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
  if (text.isEmpty())
    QTest::keyClick(edit, Qt::Key_Delete);
  else
    QTest::keyClicks(edit, text);
}

// Converts to the locale's 8-bit encoding, the form in which the tests compare names and passwords
// with the stored fields.
std::string Text(const QString& text) { return text.toLocal8Bit().toStdString(); }

}  // namespace

// Each test stores its accounts first and then shows the dialog, because showing it is what reads
// the list. Leaving an account saves it, so tests click "anonymous" or press Close before they
// read the file. The fixture's registry already holds "anonymous", which gives every list an entry
// to move to.
class TestUserSecurity : public QObject {
  Q_OBJECT

 private slots:
  void showListsTheAccountsSortedAndLoadsTheFirst() {
    Desk desk;
    QVERIFY(desk.started);
    desk.Store("Zoe", "z", NewAccountFlags);
    desk.Store("bob", "b", AllowUpload | ManualAuth, 'E', "\\pub\\");
    desk.Store("Alice", "a", NewAccountFlags);
    desk.Show();
    // Sorted without regard to case. Byte order would give Alice, Zoe, anonymous, bob.
    QCOMPARE(desk.Listed(), QStringList({"Alice", "anonymous", "bob", "Zoe"}));
    QCOMPARE(desk.Current(), QString("Alice"));
    // EditedUserName names the account that the edits belong to and under which they will be
    // saved; it is empty when there is nothing to save.
    QCOMPARE(desk.dialog->EditedUserName, std::string("Alice"));
    QVERIFY(desk.Click("bob"));
    // The edit joins two fields: HomeDrive 'E', a colon, and HomeDir "\\pub\\".
    QCOMPARE(desk.dialog->edtHomeDir->text(), QString("E:\\pub\\"));
    QCOMPARE(desk.dialog->edtLogFile->text(), QString());
    QVERIFY(desk.dialog->chkUpload->isChecked());
    QVERIFY(desk.dialog->chkManualAuth->isChecked());
    QVERIFY(!desk.dialog->chkDownload->isChecked());
    QVERIFY(desk.errors.empty());
  }

  // Load ticks exactly the box of each bit; Save stores exactly the ticked boxes.
  void eachBoxIsItsFlag() {
    Desk desk;
    QVERIFY(desk.started);
    TfrmUserSecurity* d = desk.dialog;
    const std::pair<QCheckBox*, uint32_t> boxes[] = {
        {d->chkAllowAnyPass, AllowAnyPass},   {d->chkDisableUser, DisableUser},
        {d->chkHomeRoot, HomeRoot},           {d->chkReadOnly, ShowReadOnly},
        {d->chkHidden, ShowHidden},           {d->chkSystem, ShowSystem},
        {d->chkDirectories, ShowDirectories}, {d->chkUpload, AllowUpload},
        {d->chkDownload, AllowDownload},      {d->chkFileMaint, AllowFileMaint},
        {d->chkDirMaint, AllowDirMaint},      {d->chkAppendLog, AppendLog},
        {d->chkManualAuth, ManualAuth}};
    for (const auto& [box, bit] : boxes) {
      const QByteArray label = box->text().toLatin1();
      desk.Store("bob", "b", bit);
      // The account was changed behind the dialog's back, so it is closed and shown again to read
      // it. Showing first saves whatever was left displayed; each round ends on "anonymous", so
      // that save cannot overwrite the "bob" just stored.
      desk.dialog->close();
      desk.Show();
      QVERIFY(desk.Click("bob"));
      for (const auto& [other, otherBit] : boxes)
        QVERIFY2(other->isChecked() == (other == box), label.constData());
      // Untick it, tick nothing else, and move away by keyboard.
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
      QVERIFY2(!box->isChecked(), label.constData());
      // "bob" is the second entry, so one step up lands on "anonymous" and saves "bob" on the way.
      QTest::keyClick(d->lstUsers, Qt::Key_Up);
      QCOMPARE(desk.Current(), QString("anonymous"));
      QVERIFY2(desk.Stored("bob")->Flags == 0, label.constData());
      QVERIFY(desk.Click("bob"));
      // The point 4 pixels from the left hits the box itself, whereas the centre of a wide widget
      // may lie beyond the label, where a click does nothing.
      QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));
      QTest::keyClick(d->lstUsers, Qt::Key_Up);
      QVERIFY2(desk.Stored("bob")->Flags == bit, label.constData());
    }
  }

  void homeDirectoryTakesItsDrive_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("drive");
    QTest::addColumn<QString>("directory");
    // A letter and colon set HomeDrive and the remainder becomes HomeDir, which gets a closing
    // backslash if it has none. With nothing after the colon, the directory is the root "\\".
    QTest::newRow("a drive alone") << "D:"
                                   << "D"
                                   << "\\";
    // The drive E comes from the stored account. No leading backslash is added, so "ftp" is stored
    // as "ftp\\".
    QTest::newRow("no drive keeps the drive") << "ftp"
                                              << "E"
                                              << "ftp\\";
    QTest::newRow("drive and path") << "D:\\pub"
                                    << "D"
                                    << "\\pub\\";
    QTest::newRow("closing backslash kept once") << "F:\\a\\b\\"
                                                 << "F"
                                                 << "\\a\\b\\";
    // Emptying the edit does not empty the fields: the drive stays E and the directory becomes the
    // root.
    QTest::newRow("emptied") << ""
                             << "E"
                             << "\\";
  }
  void homeDirectoryTakesItsDrive() {
    QFETCH(QString, typed);
    QFETCH(QString, drive);
    QFETCH(QString, directory);
    Desk desk;
    QVERIFY(desk.started);
    desk.Store("bob", "b", NewAccountFlags, 'E', "\\old\\");
    desk.Show();
    QVERIFY(desk.Click("bob"));
    QCOMPARE(desk.dialog->edtHomeDir->text(), QString("E:\\old\\"));
    Retype(desk.dialog->edtHomeDir, typed);
    QVERIFY(desk.Click("anonymous"));
    const TUser bob = *desk.Stored("bob");
    QCOMPARE(QString(QChar(bob.HomeDrive)), drive);
    QCOMPARE(QString::fromStdString(FieldText(bob.HomeDir)), directory);
    QVERIFY(desk.Click("bob"));
    // Loading shows the normalized form and not what was typed: "ftp" comes back as "E:ftp\\".
    QCOMPARE(desk.dialog->edtHomeDir->text(), drive + ":" + directory);
  }

  // Bytes that are no text of the locale (an older file's code page) survive a visit:
  // the record is saved under its own name, and untouched edits write back what was read.
  void anUntouchedAccountKeepsItsBytes() {
    Desk desk;
    QVERIFY(desk.started);
    // A lone 0xe9 byte is not valid UTF-8, so under a UTF-8 locale the name cannot be rebuilt from
    // the text in the list.
    const std::string name = "caf\xe9";
    desk.Store(name, "b", NewAccountFlags, 'C', "\\d\xe9j\xe0\\");
    {
      platform::Registry registry(desk.server.registryFile);
      TUser user = *desk.Stored(name);
      SetFieldText(user.LogFile, "/tmp/\xe9t\xe9.log");
      UpdateUser(registry, name, user);
    }
    const std::vector<uint8_t> before = EncodeUserRecord(*desk.Stored(name));
    desk.Show();
    QCOMPARE(desk.Listed().size(), 2);
    // The entry is clicked by whatever text the list shows for it, since the test cannot predict
    // how the odd byte is displayed. It sorts after "anonymous".
    QVERIFY(desk.Click(desk.Listed().at(1)));
    // The raw bytes are kept apart from the displayed text; this is what lets the save find the
    // right value.
    QCOMPARE(desk.dialog->EditedUserName, name);
    QVERIFY(desk.Click("anonymous"));
    // Saving under a name converted back from the list would add a third account.
    QCOMPARE(desk.StoredNames().size(), size_t(2));
    QVERIFY(EncodeUserRecord(*desk.Stored(name)) == before);
  }

  // The edit never holds the stored field; only what the operator types is hashed.
  void passwordIsAPlaceholderUntilTyped_data() {
    QTest::addColumn<QString>("stored");  // "hash", "clear" or "none"
    QTest::addColumn<QString>("action");  // "none", "replace", "append", "backspace"
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("logsIn");  // the password that the stored field accepts
    QTest::addColumn<bool>("sameBytes");  // the stored field kept byte for byte
    QTest::newRow("untouched hash") << "hash"
                                    << "none"
                                    << ""
                                    << "old" << true;
    // Merely visiting an account with a clear-text password upgrades it: the save hashes "old", so
    // the bytes change while the login stays the same.
    QTest::newRow("older clear text gets hashed") << "clear"
                                                  << "none"
                                                  << ""
                                                  << "old" << false;
    // An empty password stays an empty field; it is not replaced by the hash of an empty text.
    QTest::newRow("no password") << "none"
                                 << "none"
                                 << ""
                                 << "" << true;
    QTest::newRow("typed over the selection") << "hash"
                                              << "replace"
                                              << "n3w pass"
                                              << "n3w pass" << false;
    // The first typed character removes the placeholder, so the new password is "n3w" and not the
    // placeholder with "n3w" behind it.
    QTest::newRow("typed after the placeholder") << "hash"
                                                 << "append"
                                                 << "n3w"
                                                 << "n3w" << false;
    // One Backspace clears the whole edit. Taking off a single character would leave a piece of
    // the placeholder to be hashed as a password.
    QTest::newRow("a deletion empties it") << "hash"
                                           << "backspace"
                                           << ""
                                           << "" << false;
    QTest::newRow("typed into an empty edit") << "none"
                                              << "append"
                                              << "n3w"
                                              << "n3w" << false;
    QTest::newRow("typed over a clear text") << "clear"
                                             << "replace"
                                             << "n3w"
                                             << "n3w" << false;
  }
  void passwordIsAPlaceholderUntilTyped() {
    QFETCH(QString, stored);
    QFETCH(QString, action);
    QFETCH(QString, typed);
    QFETCH(QString, logsIn);
    QFETCH(bool, sameBytes);
    Desk desk;
    QVERIFY(desk.started);
    desk.Store("bob", stored == "none" ? "" : "old", NewAccountFlags, 'C', "\\", stored == "hash");
    const std::string before = FieldText(desk.Stored("bob")->Password);
    desk.Show();
    QVERIFY(desk.Click("bob"));
    QLineEdit* edit = desk.dialog->edtPassword;
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QCOMPARE(edit->text(), stored == "none" ? QString() : TfrmUserSecurity::PasswordPlaceholder());
    // The stored password has three letters but eight marks are shown: the placeholder's length is
    // fixed and tells nothing about the real one.
    QCOMPARE(edit->displayText().size(), stored == "none" ? 0 : 8);
    if (action == "replace") {
      Retype(edit, typed);
    } else if (action == "append") {
      QTest::keyClick(edit, Qt::Key_End);
      QTest::keyClicks(edit, typed);
    } else if (action == "backspace") {
      QTest::keyClick(edit, Qt::Key_End);
      QTest::keyClick(edit, Qt::Key_Backspace);
    }
    if (action != "none") QCOMPARE(edit->text(), typed);
    // Leaving the account saves it. In the deletion row this raises the empty-password question,
    // which the default answer Yes lets through.
    QVERIFY(desk.Click("anonymous"));
    const std::string after = FieldText(desk.Stored("bob")->Password);
    // An untouched hash must come back byte for byte; hashing the placeholder or the hash itself
    // would lock the user out.
    QCOMPARE(after == before, sameBytes);
    if (logsIn.isEmpty()) {
      QCOMPARE(after, std::string());
    } else {
      QVERIFY(platform::IsPasswordHash(after));
      QVERIFY(platform::VerifyPassword(Text(logsIn), after));
      if (logsIn != "old") QVERIFY(!platform::VerifyPassword("old", after));
    }
  }

  // A Backspace on the placeholder empties the edit; whichever way the operator then
  // moves on, the stored password is emptied only after a Yes. An account that takes
  // any password is not asked about.
  void anEmptiedPasswordAsksFirst_data() {
    QTest::addColumn<QString>("way");  // how the operator moves away from the account
    QTest::addColumn<bool>("anyPassword");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("emptied");
    // Gives six rows, No and Yes for each way of leaving. Both ask, and only Yes empties the
    // password.
    for (const char* way : {"another account", "Close", "New"}) {
      QTest::addRow("%s, No", way) << way << false << false << true << false;
      QTest::addRow("%s, Yes", way) << way << false << true << true << true;
    }
    // The answer would be No here, yet the password is emptied. That proves that no question was
    // put.
    QTest::newRow("any password") << "another account" << true << false << false << true;
  }
  void anEmptiedPasswordAsksFirst() {
    QFETCH(QString, way);
    QFETCH(bool, anyPassword);
    QFETCH(bool, yes);
    QFETCH(bool, asked);
    QFETCH(bool, emptied);
    Desk desk;
    QVERIFY(desk.started);
    desk.Store("bob", "old", NewAccountFlags);
    const std::string before = FieldText(desk.Stored("bob")->Password);
    desk.Show();
    QVERIFY(desk.Click("bob"));
    QLineEdit* edit = desk.dialog->edtPassword;
    QTest::keyClick(edit, Qt::Key_End);
    QTest::keyClick(edit, Qt::Key_Backspace);
    QCOMPARE(edit->text(), QString());
    if (anyPassword) desk.dialog->chkAllowAnyPass->click();
    Retype(desk.dialog->edtLogFile, "/tmp/bob.log");  // saved whatever the answer
    desk.answer = yes;
    if (way == "another account") {
      QVERIFY(desk.Click("anonymous"));
    } else if (way == "Close") {
      QTest::mouseClick(desk.dialog->cmdOK, Qt::LeftButton);
      QVERIFY(!desk.dialog->isVisible());
    } else {
      // Answers the input box for the new name. The name is unused, so no reset question joins the
      // list of questions.
      desk.lines.push_back(std::string("carol"));
      QTest::mouseClick(desk.dialog->cmdNew, Qt::LeftButton);
      QCOMPARE(desk.Current(), QString("carol"));
    }
    const std::string question =
        "Save user bob with an empty password? Anyone could log in as bob with an empty "
        "password.";
    // Counts this exact text and not the size of the list, because New adds its input box to the
    // same list.
    QCOMPARE(std::count(desk.questions.begin(), desk.questions.end(), question), asked ? 1 : 0);
    const TUser bob = *desk.Stored("bob");
    // No protects the password alone; the log file checked next is saved with either answer.
    QCOMPARE(FieldText(bob.Password), emptied ? std::string() : before);
    QCOMPARE(FieldText(bob.LogFile), std::string("/tmp/bob.log"));
    QCOMPARE(bool(bob.Flags & AllowAnyPass), anyPassword);
    // Shown again, the account shows what is stored.
    if (!desk.dialog->isVisible()) desk.Show();
    QVERIFY(desk.Click("bob"));
    // After a No the edit shows the placeholder again and not the emptied text, so the refused
    // change is not still pending.
    QCOMPARE(edit->text(), emptied ? QString() : TfrmUserSecurity::PasswordPlaceholder());
    QVERIFY(desk.Click("anonymous"));
    // A second visit without typing must keep what the first one stored, whether that is the hash
    // or the empty field.
    QCOMPARE(FieldText(desk.Stored("bob")->Password), emptied ? std::string() : before);
    QVERIFY(desk.errors.empty());
  }

  // An edit refuses a change that would not fit its field, and never cuts one.
  void editsRefuseWhatTheirFieldsCannotHold_data() {
    QTest::addColumn<QString>("field");  // "password", "home", "log"
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("kept");  // the edit's text afterwards
    // The lengths sit at the limits: 50 for a password, 254 for a directory still lacking its
    // closing backslash, and 255 for a log file.
    const QString p50(50, 'p'), h254(254, 'h'), l255(255, 'l');
    QTest::newRow("password: the 51st character") << "password" << p50 + "x"
                                                  << "" << p50;
    // "ab" and 50 more characters would make 52. The paste is refused as a whole, whereas
    // QLineEdit's maxLength would have cut it to fit.
    QTest::newRow("password: a paste too long") << "password"
                                                << "ab" << p50 << "ab";
    // The drive and colon go to another field and do not count. 254 letters and the backslash make
    // 255, which is full, so the x is refused.
    QTest::newRow("home: 255 after the drive") << "home"
                                               << "C:" + h254 + "\\x"
                                               << ""
                                               << "C:" + h254 + "\\";
    // The save will add a backslash, so room for it is kept back: 254 letters are accepted, and
    // the 255th would need 256 characters.
    QTest::newRow("home: the closing backslash counts") << "home"
                                                        << "D:" + h254 + "hh"
                                                        << ""
                                                        << "D:" + h254;
    QTest::newRow("home: without a drive") << "home" << h254 + "hh"
                                           << "" << h254;
    // One backslash is there already and the paste brings 256 characters, 257 in all against a
    // limit of 255.
    QTest::newRow("home: a paste too long") << "home"
                                            << "C:\\"
                                            << "\\" + l255 << "C:\\";
    QTest::newRow("log: the 256th character") << "log" << l255 + "x"
                                              << "" << l255;
    QTest::newRow("log: a paste too long") << "log"
                                           << "/tmp/a" << l255 << "/tmp/a";
  }
  void editsRefuseWhatTheirFieldsCannotHold() {
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, pasted);
    QFETCH(QString, kept);
    Desk desk;
    QVERIFY(desk.started);
    // Stored without a password, so the edit starts empty and holds no placeholder.
    desk.Store("bob", "", NewAccountFlags);
    desk.Show();
    QVERIFY(desk.Click("bob"));
    QLineEdit* edit = field == "password" ? desk.dialog->edtPassword
                      : field == "home"   ? desk.dialog->edtHomeDir
                                          : desk.dialog->edtLogFile;
    Retype(edit, typed);
    if (!pasted.isEmpty()) {
      QApplication::clipboard()->setText(pasted);
      // End drops any selection and puts the cursor last, so the paste is added to the typed text
      // instead of replacing it.
      QTest::keyClick(edit, Qt::Key_End);
      QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    }
    QCOMPARE(edit->text(), kept);
    QVERIFY(desk.Click("anonymous"));
    const TUser bob = *desk.Stored("bob");
    if (field == "password") {
      QVERIFY(platform::VerifyPassword(Text(kept), FieldText(bob.Password)));
    } else if (field == "home") {
      // Works out the expected field from the edit: a colon in second place means that two
      // characters go to the drive. "D:" with 254 letters gives 254 letters and a backslash,
      // exactly 255.
      const QString directory = kept.mid(1, 1) == ":" ? kept.mid(2) : kept;
      QCOMPARE(QString::fromStdString(FieldText(bob.HomeDir)),
               directory.endsWith('\\') ? directory : directory + "\\");
    } else {
      QCOMPARE(QString::fromStdString(FieldText(bob.LogFile)), kept);
    }
  }

  // There are two ways to close. The window's own button hides the dialog and keeps the account
  // pending, with EditedUserName still set, until the next showing saves it. The Close button
  // saves first and clears the name.
  void closeButtonLeavesTheEditsToTheNextShow() {
    Desk desk;
    QVERIFY(desk.started);
    desk.Store("bob", "b", NewAccountFlags);
    desk.Show();
    QVERIFY(desk.Click("bob"));
    QTest::keyClicks(desk.dialog->edtLogFile, "/tmp/bob.log");
    desk.dialog->close();  // the window's close button
    QVERIFY(!desk.dialog->isVisible());
    QCOMPARE(FieldText(desk.Stored("bob")->LogFile), std::string());
    QCOMPARE(desk.dialog->EditedUserName, std::string("bob"));
    desk.Show();
    QCOMPARE(FieldText(desk.Stored("bob")->LogFile), std::string("/tmp/bob.log"));
    // Showing the dialog saves the pending account, reads the list again and starts at its first
    // entry, not at the one last displayed.
    QCOMPARE(desk.Current(), QString("anonymous"));
    QCOMPARE(desk.dialog->EditedUserName, std::string("anonymous"));

    // "&Close" saves at once.
    QVERIFY(desk.Click("bob"));
    desk.dialog->chkUpload->click();
    QTest::mouseClick(desk.dialog->cmdOK, Qt::LeftButton);
    QVERIFY(!desk.dialog->isVisible());
    QCOMPARE(desk.Stored("bob")->Flags, NewAccountFlags & ~AllowUpload);
    QCOMPARE(desk.dialog->EditedUserName, std::string());
  }

  // Edits that the close button left to the next showing are saved when the program
  // ends first, however it ends; a termination signal asks nothing and keeps a stored
  // password that was emptied. An account still displayed is saved too.
  void editsLeftForTheNextShowingAreSavedAtTheEnd_data() {
    QTest::addColumn<QString>("end");  // "Exit", "close button", "signal"
    QTest::addColumn<bool>("leftOpen");
    QTest::addColumn<bool>("emptyPassword");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("emptied");
    // The answer is set to Yes though none is expected; the asked column states whether a question
    // may appear at all.
    QTest::newRow("Exit") << "Exit" << false << false << true << false << false;
    QTest::newRow("the frame's close button")
        << "close button" << false << false << true << false << false;
    QTest::newRow("termination signal") << "signal" << false << false << true << false << false;
    // The only row in which the dialog is still on screen at the end, so the save cannot depend on
    // its having been closed.
    QTest::newRow("signal, dialog open") << "signal" << true << false << true << false << false;
    QTest::newRow("Exit, emptied password, No")
        << "Exit" << false << true << false << true << false;
    QTest::newRow("Exit, emptied password, Yes") << "Exit" << false << true << true << true << true;
    // A Yes is waiting but must not be fetched: with nobody there to ask, the old password stays
    // and the other edits are saved.
    QTest::newRow("signal, emptied password")
        << "signal" << false << true << true << false << false;
  }
  void editsLeftForTheNextShowingAreSavedAtTheEnd() {
    QFETCH(QString, end);
    QFETCH(bool, leftOpen);
    QFETCH(bool, emptyPassword);
    QFETCH(bool, yes);
    QFETCH(bool, asked);
    QFETCH(bool, emptied);
    Desk desk;
    QVERIFY(desk.started);
    desk.Store("bob", "old", NewAccountFlags);
    const std::string before = FieldText(desk.Stored("bob")->Password);
    desk.Show();
    QVERIFY(desk.Click("bob"));
    Retype(desk.dialog->edtLogFile, "/tmp/bob.log");
    if (emptyPassword) Retype(desk.dialog->edtPassword, "");
    if (!leftOpen) {
      // Escape hides the dialog as the window's close button does, without saving; the check of
      // the empty log file below confirms it.
      QTest::keyClick(desk.dialog, Qt::Key_Escape);
      QVERIFY(!desk.dialog->isVisible());
    }
    QCOMPARE(FieldText(desk.Stored("bob")->LogFile), std::string());
    desk.answer = yes;
    TfrmMain* frame = desk.server.frame;
    if (end == "Exit")
      frame->ExitItem->trigger();
    else if (end == "close button")
      frame->close();
    else
      frame->EndUnattended();
    QVERIFY(!frame->isVisible());
    QVERIFY(!Server.ServerActive);
    const TUser bob = *desk.Stored("bob");
    QCOMPARE(FieldText(bob.LogFile), std::string("/tmp/bob.log"));
    QCOMPARE(FieldText(bob.Password), emptied ? std::string() : before);
    // No input box is opened in this test, so the size of the list is the number of yes/no
    // questions.
    QCOMPARE(desk.questions.size(), size_t(asked ? 1 : 0));
    // Clearing the name marks the edits as saved, so a later step of the shutdown has nothing left
    // to write.
    QCOMPARE(desk.dialog->EditedUserName, std::string());
    QVERIFY(desk.errors.empty());
  }

  void newWritesTheTemplateAfterSavingTheDisplayed() {
    Desk desk;
    QVERIFY(desk.started);
    desk.Store("bob", "b", NewAccountFlags);
    desk.Show();
    QVERIFY(desk.Click("bob"));
    Retype(desk.dialog->edtHomeDir, "D:");
    desk.lines.push_back(std::string("carol"));
    QTest::mouseClick(desk.dialog->cmdNew, Qt::LeftButton);
    // The input box is the first box to appear, so saving "bob" raised no question before it.
    QCOMPARE(desk.questions.front(), std::string("New FTP User|Enter the new userid|"));
    // The drive typed for "bob" has to be stored before the edits are filled with the new account,
    // or it would be lost.
    QCOMPARE(desk.Stored("bob")->HomeDrive, 'D');
    QCOMPARE(desk.Listed(), QStringList({"anonymous", "bob", "carol"}));
    QCOMPARE(desk.Current(), QString("carol"));
    QCOMPARE(desk.dialog->EditedUserName, std::string("carol"));
    const TUser carol = *desk.Stored("carol");
    QCOMPARE(FieldText(carol.UserId), std::string("carol"));
    QCOMPARE(carol.Flags, NewAccountFlags);
    QCOMPARE(carol.HomeDrive, 'C');
    QCOMPARE(FieldText(carol.HomeDir), std::string("\\"));
    QCOMPARE(FieldText(carol.LogFile), std::string());
    QVERIFY(platform::IsPasswordHash(FieldText(carol.Password)));
    QVERIFY(platform::VerifyPassword("carol", FieldText(carol.Password)));
    QCOMPARE(desk.dialog->edtHomeDir->text(), QString("C:\\"));
    // The edit shows the placeholder although the initial password is simply the account's name.
    QCOMPARE(desk.dialog->edtPassword->text(), TfrmUserSecurity::PasswordPlaceholder());
    QVERIFY(desk.dialog->cmdDelete->isEnabled());
    QVERIFY(desk.errors.empty());
  }

  void newWithAnExistingName_data() {
    QTest::addColumn<QString>("account");  // the stored account besides "anonymous"
    // This account gets settings unlike the template's, AllowDownload and E:\\pub\\, so a reset
    // can be told from an account left alone.
    QTest::addColumn<QString>("displayed");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<bool>("reset");  // the account ends as the new-account template
    // The displayed account's save follows the reset and overwrites it.
    QTest::newRow("displayed, yes") << "bob"
                                    << "bob"
                                    << "bob" << true << false;
    QTest::newRow("displayed, no") << "bob"
                                   << "bob"
                                   << "bob" << false << false;
    QTest::newRow("another, yes") << "bob"
                                  << "anonymous"
                                  << "bob" << true << true;
    // The account keeps its stored name "bob", but the reset takes the password from what was
    // typed, so "BOB" is what logs in afterwards.
    QTest::newRow("another in capitals, yes") << "bob"
                                              << "anonymous"
                                              << "BOB" << true << true;
    QTest::newRow("another, no") << "bob"
                                 << "anonymous"
                                 << "bob" << false << false;
    // Folding ASCII letters alone would take the capital form for a new name and store a second
    // account beside the first.
    QTest::newRow("capitals beyond ASCII, yes") << QString::fromUtf8("j\u00f6rg") << "anonymous"
                                                << QString::fromUtf8("J\u00d6RG") << true << true;
    QTest::newRow("capitals beyond ASCII, no") << QString::fromUtf8("j\u00f6rg") << "anonymous"
                                               << QString::fromUtf8("J\u00d6RG") << false << false;
  }
  void newWithAnExistingName() {
    QFETCH(QString, account);
    QFETCH(QString, displayed);
    QFETCH(QString, typed);
    QFETCH(bool, yes);
    QFETCH(bool, reset);
    Desk desk;
    QVERIFY(desk.started);
    const std::string name = Text(account);
    desk.Store(name, "b", AllowDownload, 'E', "\\pub\\");
    desk.Show();
    QVERIFY(desk.Click(displayed));
    desk.answer = yes;
    desk.lines.push_back(Text(typed));
    QTest::mouseClick(desk.dialog->cmdNew, Qt::LeftButton);
    // The question shows the stored spelling and not the typed one, so the operator sees which
    // account would be reset.
    QCOMPARE(desk.questions.back(),
             "User " + name + " already exists - reset it to a new account?");
    QCOMPARE(desk.Listed(), QStringList({"anonymous", account}));
    // Exactly two names remain: neither answer may leave a second value whose name differs only in
    // case.
    QCOMPARE(desk.StoredNames(), (std::vector<std::string>{DefaultAccountName, name}));
    QCOMPARE(desk.Current(), account);
    const TUser stored = *desk.Stored(name);
    if (reset) {
      QCOMPARE(stored.Flags, NewAccountFlags);
      QCOMPARE(FieldText(stored.HomeDir), std::string("\\"));
      QVERIFY(platform::VerifyPassword(Text(typed), FieldText(stored.Password)));
      QCOMPARE(desk.dialog->edtHomeDir->text(), QString("C:\\"));
    } else {
      QCOMPARE(stored.Flags, AllowDownload);
      QCOMPARE(FieldText(stored.HomeDir), std::string("\\pub\\"));
      QVERIFY(platform::VerifyPassword("b", FieldText(stored.Password)));
      QCOMPARE(desk.dialog->edtHomeDir->text(), QString("E:\\pub\\"));
    }
  }

  void newRefusesANameThatCannotBeAnAccount_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QString>("refusal");  // part of the error box; empty = accepted
    QTest::newRow("cancel") << "" << true << "";
    QTest::newRow("empty") << "" << false << "the name was empty";
    // The limit is 50 because the 51-byte name field needs its last byte for the terminator. New
    // refuses a longer name, where SetFieldText would cut it.
    QTest::newRow("51 characters") << QString(51, 'n') << false << "at most 50";
    QTest::newRow("50 characters") << QString(50, 'n') << false << "";
    QTest::newRow("backslash") << "dom\\bob" << false << "backslash";
    QTest::newRow("tab") << "bo\tb" << false << "control character";
    // A line end inside a name would split any line of text that the name is written into.
    QTest::newRow("line end") << "bob\r\nDELE x" << false << "control character";
  }
  void newRefusesANameThatCannotBeAnAccount() {
    QFETCH(QString, name);
    QFETCH(bool, cancel);
    QFETCH(QString, refusal);
    Desk desk;
    QVERIFY(desk.started);
    desk.Show();
    // Taken after the showing, so that only what New does is compared.
    const QByteArray before = FileBytes(desk.server.registryFile);
    // Cancel is a nullopt entry and differs from an empty text: the first ends quietly, the second
    // brings an error box.
    desk.lines.push_back(cancel ? std::nullopt : std::optional<std::string>(Text(name)));
    QTest::mouseClick(desk.dialog->cmdNew, Qt::LeftButton);
    if (cancel || !refusal.isEmpty()) {
      if (cancel)
        QVERIFY(desk.errors.empty());
      else
        QVERIFY2(desk.errors.size() == 1 && desk.errors[0].find(Text(refusal)) != std::string::npos,
                 desk.errors.empty() ? "no error box" : desk.errors[0].c_str());
      // The whole file is compared, so a refused name must not cause a write to other values or
      // keys either.
      QCOMPARE(FileBytes(desk.server.registryFile), before);
      QCOMPARE(desk.Listed(), QStringList({"anonymous"}));
      QCOMPARE(desk.dialog->EditedUserName, std::string("anonymous"));
    } else {
      QVERIFY(desk.errors.empty());
      QVERIFY(desk.Stored(Text(name)).has_value());
      QCOMPARE(desk.Current(), name);
    }
  }

  void deleteIsRefusedForAnonymousOnly_data() {
    QTest::addColumn<QString>("stored");  // the default account's value renamed to this
    QTest::addColumn<QString>("other");   // a second account ("" for none)
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("deletable");
    QTest::newRow("anonymous") << "anonymous"
                               << ""
                               << "anonymous" << false;
    // The protection goes by exact spelling although look-ups ignore case, so an account stored as
    // "Anonymous" can be deleted.
    QTest::newRow("differing in case") << "Anonymous"
                                       << ""
                                       << "Anonymous" << true;
    QTest::newRow("Anonymous2") << "anonymous"
                                << "Anonymous2"
                                << "Anonymous2" << true;
  }
  void deleteIsRefusedForAnonymousOnly() {
    QFETCH(QString, stored);
    QFETCH(QString, other);
    QFETCH(QString, shown);
    QFETCH(bool, deletable);
    Desk desk;
    QVERIFY(desk.started);
    // The value is renamed directly in the table, which changes its name and leaves the record
    // inside as it was.
    RawDatabase(desk.server.registryFile)
        .Exec("UPDATE \"values\" SET name = '" + Text(stored) + "' WHERE name = 'anonymous'");
    if (!other.isEmpty()) desk.Store(Text(other), "x", NewAccountFlags);
    desk.Show();
    QVERIFY(desk.Click(shown));
    QCOMPARE(desk.dialog->cmdDelete->isEnabled(), deletable);
    // Clicked in every row: a disabled button ignores the click, so for "anonymous" nothing may be
    // asked or deleted.
    QTest::mouseClick(desk.dialog->cmdDelete, Qt::LeftButton);
    QCOMPARE(desk.Stored(Text(shown)).has_value(), !deletable);
    QCOMPARE(desk.Listed().contains(shown), !deletable);
    if (deletable)
      QCOMPARE(desk.questions.back(), "Are you sure that you want to delete user " + Text(shown));
    else
      QVERIFY(desk.questions.empty());
  }

  void deleteSelectsThePrecedingEntry_data() {
    QTest::addColumn<QStringList>("others");  // besides "anonymous"
    QTest::addColumn<QString>("deleted");
    QTest::addColumn<QString>("selected");  // "" = none
    QTest::newRow("the only other account") << QStringList{"bob"} << "bob"
                                            << "anonymous";
    // The first entry has none before it, so the one that moves up into its place is selected:
    // aaron goes and "anonymous" follows.
    QTest::newRow("the first entry") << QStringList{"aaron", "bob"} << "aaron"
                                     << "anonymous";
    QTest::newRow("a middle entry") << QStringList{"bob", "carl", "dan"} << "carl"
                                    << "bob";
    QTest::newRow("the last entry") << QStringList{"bob", "carl"} << "carl"
                                    << "bob";
    // The minus sign is a mark for the test body, which removes the default account so that the
    // deletion leaves an empty list.
    QTest::newRow("the only entry") << QStringList{"Anonymous2", "-anonymous"} << "Anonymous2"
                                    << "";
  }
  void deleteSelectsThePrecedingEntry() {
    QFETCH(QStringList, others);
    QFETCH(QString, deleted);
    QFETCH(QString, selected);
    Desk desk;
    QVERIFY(desk.started);
    for (const QString& name : others) {
      if (name == "-anonymous")
        RawDatabase(desk.server.registryFile)
            .Exec("DELETE FROM \"values\" WHERE name = 'anonymous'");
      else
        desk.Store(Text(name), "x", NewAccountFlags);
    }
    desk.Show();
    QVERIFY(desk.Click(deleted));
    // Leaves an unsaved edit on the account about to go. If the deletion did not drop it, the save
    // on the next move would write the account back.
    Retype(desk.dialog->edtLogFile, "/tmp/edited.log");
    QTest::mouseClick(desk.dialog->cmdDelete, Qt::LeftButton);
    QVERIFY(!desk.Listed().contains(deleted));
    QCOMPARE(desk.Current(), selected);
    QCOMPARE(desk.dialog->EditedUserName, Text(selected));
    // With no account left to display, the groups are disabled; otherwise text could be typed that
    // belongs to no account.
    QCOMPARE(desk.FieldsEnabled(), !selected.isEmpty());
    if (selected.isEmpty()) QVERIFY(!desk.dialog->cmdDelete->isEnabled());
    // Moving on and closing never brings the deleted account back.
    if (!selected.isEmpty() && desk.Listed().size() > 1)
      QTest::keyClick(desk.dialog->lstUsers, Qt::Key_Down);
    QTest::mouseClick(desk.dialog->cmdOK, Qt::LeftButton);
    desk.Show();
    QVERIFY(!desk.Listed().contains(deleted));
    QVERIFY(!desk.Stored(Text(deleted)).has_value());
    // Looks at the raw value too, since LookUpUser would also answer false for a damaged
    // remainder.
    QCOMPARE(desk.RawValue(Text(deleted)), std::string());
    QVERIFY(desk.errors.empty());
  }

  // A value that is no account is shown disabled, named in an error box, and never
  // written over; it can still be deleted.
  void anUnreadableValueIsNeverWrittenOver_data() {
    QTest::addColumn<int>("type");
    // The two binary sizes lie one byte either side of 624, and the text value has the right size,
    // so its type alone must be enough to refuse it.
    QTest::addColumn<int>("size");  // -1: the value vanishes after the list was read
    QTest::addColumn<QString>("problem");
    QTest::newRow("text value") << 1 << 624 << "not a 624-byte binary value";
    QTest::newRow("short binary") << 3 << 623 << "not a 624-byte binary value";
    QTest::newRow("long binary") << 3 << 625 << "not a 624-byte binary value";
    QTest::newRow("vanished") << 3 << -1 << "disappeared";
  }
  void anUnreadableValueIsNeverWrittenOver() {
    QFETCH(int, type);
    QFETCH(int, size);
    QFETCH(QString, problem);
    Desk desk;
    QVERIFY(desk.started);
    QByteArray data(size < 0 ? 624 : size, 'z');
    // The vanishing value starts as a proper record and is removed only after the list has been
    // read. The encoded vector is a temporary that lives to the end of the statement, by which
    // time QByteArray has copied it.
    if (size < 0)
      data = QByteArray(
          reinterpret_cast<const char*>(EncodeUserRecord(NewAccountRecord("zed")).data()), 624);
    RawDatabase(desk.server.registryFile).PutValue(UsersPath, "zed", type, data);
    desk.Show();
    if (size < 0)
      RawDatabase(desk.server.registryFile).Exec("DELETE FROM \"values\" WHERE name = 'zed'");
    // Empty in the row where the value vanished, so the comparison further down also proves that
    // no save brings it back.
    const std::string before = desk.RawValue("zed");
    QVERIFY(desk.Click("zed"));
    QCOMPARE(desk.errors.size(), size_t(1));
    QVERIFY2(desk.errors[0].rfind("User zed cannot be edited: ", 0) == 0, desk.errors[0].c_str());
    QVERIFY2(desk.errors[0].find(Text(problem)) != std::string::npos, desk.errors[0].c_str());
    QVERIFY(!desk.FieldsEnabled());
    // The empty name is what keeps the value from being overwritten: leaving or closing then finds
    // no account to save.
    QCOMPARE(desk.dialog->EditedUserName, std::string());
    QCOMPARE(desk.dialog->edtHomeDir->text(), QString());
    QVERIFY(desk.Click("anonymous"));
    // A visit to a readable account must enable the groups again; the disabled state may not
    // stick.
    QVERIFY(desk.FieldsEnabled());
    QVERIFY(desk.Click("zed"));
    QTest::mouseClick(desk.dialog->cmdOK, Qt::LeftButton);
    QCOMPARE(desk.RawValue("zed"), before);
    // The vanished name is still listed, because closing does not read the list again; the next
    // showing drops it.
    QCOMPARE(desk.Listed(), QStringList({"anonymous", "zed"}));

    desk.Show();
    if (size < 0) {
      QCOMPARE(desk.Listed(), QStringList({"anonymous"}));
      return;
    }
    QVERIFY(desk.Click("zed"));
    QVERIFY(desk.dialog->cmdDelete->isEnabled());
    QTest::mouseClick(desk.dialog->cmdDelete, Qt::LeftButton);
    QCOMPARE(desk.RawValue("zed"), std::string());
    QCOMPARE(desk.Listed(), QStringList({"anonymous"}));
    // The selection moves to the entry before the deleted one, as it does for a proper account.
    QCOMPARE(desk.Current(), QString("anonymous"));
  }

  // A registry that refuses the save loses nothing: the account stays displayed with
  // its edits, and the next move saves them.
  void aRefusedSaveKeepsTheAccountDisplayed() {
    Desk desk;
    QVERIFY(desk.started);
    desk.Store("bob", "b", NewAccountFlags);
    desk.Show();
    QVERIFY(desk.Click("bob"));
    Retype(desk.dialog->edtLogFile, "/tmp/kept.log");
    {
      RawDatabase holder(desk.server.registryFile);
      // The exclusive transaction of this second connection locks the file, so the dialog's save
      // fails while the lock is held.
      holder.Exec("BEGIN EXCLUSIVE");
      // The key would move to "anonymous". The save on leaving fails, so the dialog has to put the
      // selection back on "bob".
      QTest::keyClick(desk.dialog->lstUsers, Qt::Key_Up);
      QCOMPARE(desk.errors.size(), size_t(1));
      QVERIFY2(desk.errors[0].rfind("User bob could not be saved:", 0) == 0,
               desk.errors[0].c_str());
      QCOMPARE(desk.Current(), QString("bob"));
      QCOMPARE(desk.dialog->EditedUserName, std::string("bob"));
      QCOMPARE(desk.dialog->edtLogFile->text(), QString("/tmp/kept.log"));
      QTest::mouseClick(desk.dialog->cmdOK, Qt::LeftButton);
      QCOMPARE(desk.errors.size(), size_t(2));
      // Close stays open after a failed save, as hiding the dialog would suggest that the edits
      // were stored.
      QVERIFY(desk.dialog->isVisible());
      // Frees the file, so that the next Close can save the same edits without any retyping.
      holder.Exec("ROLLBACK");
    }
    QTest::mouseClick(desk.dialog->cmdOK, Qt::LeftButton);
    QVERIFY(!desk.dialog->isVisible());
    QCOMPARE(FieldText(desk.Stored("bob")->LogFile), std::string("/tmp/kept.log"));
  }

  // The account made in the dialog, with the password typed there, is what a client
  // logs in with; the password it had before no longer works.
  void aClientLogsInWithTheAccountMadeHere() {
    Desk desk;
    QVERIFY(desk.started);
    // Two clients are connected at once at the end of the test, so the limit must allow more than
    // one.
    Server.MaxUsers = 10;
    desk.Show();
    desk.lines.push_back(std::string("dave"));
    QTest::mouseClick(desk.dialog->cmdNew, Qt::LeftButton);
    QCOMPARE(desk.Current(), QString("dave"));
    {
      // The block ends this connection before the password changes, so the later logins are new
      // ones.
      FtpClient client;
      QVERIFY(client.Connect(desk.server.port));
      // Takes the greeting off the line; left there, it would be read as the answer to the first
      // command.
      client.ReadReply();
      QVERIFY(client.Login("dave", "dave"));  // a new account's password is its name
    }
    Retype(desk.dialog->edtPassword, "Tr1cky pass");
    // The save alone must be enough: the running server is not restarted, and the next login
    // already needs the new password.
    QTest::mouseClick(desk.dialog->cmdOK, Qt::LeftButton);
    FtpClient client;
    QVERIFY(client.Connect(desk.server.port));
    client.ReadReply();
    QVERIFY(client.Login("dave", "Tr1cky pass"));
    QVERIFY(client.Command("PWD").rfind("257", 0) == 0);
    FtpClient old;
    QVERIFY(old.Connect(desk.server.port));
    old.ReadReply();
    // 331 asks for a password, so the name is accepted here and the refusal can only come from the
    // PASS that follows.
    QCOMPARE(old.Command("USER dave").substr(0, 3), std::string("331"));
    QCOMPARE(old.Command("PASS dave"), std::string("530 Incorrect password - Not logged in."));
  }
};

QTEST_MAIN(TestUserSecurity)
#include "tst_usersec.moc"
