// The three settings dialogs, driven as the operator drives them: keys typed where the
// focus is, clicks on the boxes and buttons, while the dialog runs modally as the
// frame's menu shows it. What they leave behind is read in the server state, in the
// registry file and in the replies of the next clients.
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>
#include <algorithm>
#include <functional>
#include <map>

#include "config/gensec.h"
#include "config/logging.h"
#include "config/options.h"
#include "config/settings.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/registry.h"
#include "platform/tls.h"
#include "support/loopback.h"
#include "support/rawdatabase.h"
#include "support/serverfixture.h"
#include "support/storedsettings.h"
#include "ui/main.h"

using testing::ServerFixture;

namespace {

const QStringList AllValues = {WelcomeMessageValue, GoodbyeMessageValue, EnableSecurityValue,
                               MaximumUsersValue,   IdleTimeoutValue,    LogOptionsValue,
                               LogFileValue,        LogAppendValue};

QWidget* Focused() { return QApplication::focusWidget(); }

void Type(const QString& text) { QTest::keyClicks(Focused(), text); }

// A key where the focus is. An accelerator (Alt+letter) presses its button the way a
// click looks: down, and released a moment later; the press waits for the release.
void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* window = Focused()->window();
  QTest::keyClick(Focused(), key, modifiers);
  if (modifiers & Qt::AltModifier) {
    const auto buttons = window->findChildren<QPushButton*>();
    QVERIFY(QTest::qWaitFor([&] {
      return std::none_of(buttons.begin(), buttons.end(),
                          [](QPushButton* button) { return button->isDown(); });
    }));
  }
}

// Replaces the text of the edit that has the focus, as the operator does: select all,
// then type (an empty text: select all and Backspace).
void Retype(const QString& text) {
  Press(Qt::Key_A, Qt::ControlModifier);
  if (text.isEmpty())
    Press(Qt::Key_Backspace);
  else
    Type(text);
}

// A click on a button, or on a check box's square.
void Click(QWidget* widget) {
  QPoint at = widget->rect().center();
  if (auto* box = qobject_cast<QCheckBox*>(widget)) {
    QStyleOptionButton option;
    option.initFrom(box);
    at = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).center();
  }
  QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at);
}

// Shows `dialog` modally, as the frame's menu does; `operate` plays the operator while
// the dialog's own event loop runs. The dialog's result; -1 when the operator left it
// open (it is then cancelled, so that nothing can hang), -2 when it never became the
// active window.
int RunModal(QDialog* dialog, const std::function<void()>& operate) {
  bool leftOpen = false;
  bool active = false;
  QTimer::singleShot(0, dialog, [&] {
    // A window manager activates the new modal window; the offscreen platform keeps the
    // frame active until asked.
    dialog->activateWindow();
    active = QTest::qWaitFor([&] { return QApplication::activeWindow() == dialog; }) &&
             Focused() != nullptr;
    if (active) operate();
    if (dialog->isVisible()) {
      leftOpen = true;
      dialog->reject();
    }
  });
  const int result = dialog->exec();
  if (!active) return -2;
  return leftOpen ? -1 : result;
}

// A setting as text, in the server state and in the registry file.
std::string StateText(const QString& value) {
  if (value == WelcomeMessageValue) return Server.WelcomeMessage;
  if (value == GoodbyeMessageValue) return Server.GoodbyeMessage;
  if (value == EnableSecurityValue) return std::to_string(Server.EnableSecurity);
  if (value == MaximumUsersValue) return std::to_string(Server.MaxUsers);
  if (value == IdleTimeoutValue) return std::to_string(Server.IdleTimeout);
  if (value == LogOptionsValue) return std::to_string(Server.LogOptions);
  if (value == LogFileValue) return Server.LogFileName;
  if (value == LogAppendValue) return std::to_string(Server.LogAppend);
  return "<no such setting>";
}

std::string StoredText(const std::string& registryFile, const QString& value) {
  platform::Registry registry(registryFile);
  registry.OpenKey(SettingsKey, false);
  const std::string name = value.toStdString();
  if (registry.GetDataType(name) == platform::REG_DWORD)
    return std::to_string(registry.ReadInteger(name));
  return registry.ReadString(name);
}

std::map<QString, std::string> StateSnapshot() {
  std::map<QString, std::string> texts;
  for (const QString& value : AllValues) texts[value] = StateText(value);
  return texts;
}

std::map<QString, std::string> StoredSnapshot(const std::string& registryFile) {
  std::map<QString, std::string> texts;
  for (const QString& value : AllValues) texts[value] = StoredText(registryFile, value);
  return texts;
}

// Makes the registry refuse every write of one value, as a store that has run out of
// room or that another program guards would.
void RefuseWrites(const std::string& registryFile, const QString& value) {
  RawDatabase raw(registryFile);
  for (const char* event : {"INSERT", "UPDATE"})
    raw.Exec(QStringLiteral("CREATE TRIGGER refuse_%1 BEFORE %1 ON \"values\" WHEN NEW.name = "
                            "'%2' BEGIN SELECT RAISE(ABORT, 'the store refuses it'); END")
                 .arg(QLatin1String(event), value)
                 .toStdString());
}

// What the operator enters in each dialog in the tests below, and the texts it stands
// for in the state and in the registry.
const std::map<QString, std::string> Entered = {
    {WelcomeMessageValue, "Hello\r\nthere"},
    {GoodbyeMessageValue, "Bye now"},
    {EnableSecurityValue, "1"},
    {MaximumUsersValue, "9"},
    {IdleTimeoutValue, "42"},
    {LogOptionsValue, "510"},  // all but Incoming Commands
    {LogFileValue, "C:\\logs\\new.log"},
    {LogAppendValue, "1"},
};

QDialog* DialogNamed(const QString& name) {
  if (name == "options") return frmOptions;
  if (name == "gensec") return frmGeneralSecurity;
  return frmLoggingOptions;
}

// Fills in `dialog` with the values of Entered.
void Enter(const QString& dialog) {
  if (dialog == "options") {
    Retype("Hello");
    Press(Qt::Key_Return);
    Type("there");
    Press(Qt::Key_Tab);
    Retype("Bye now");
  } else if (dialog == "gensec") {
    Retype("9");
    Press(Qt::Key_Tab);
    Retype("42");
  } else {
    Click(frmLoggingOptions->chkIncoming);
    Click(frmLoggingOptions->edtLogFile);
    Retype("C:\\logs\\new.log");
    Click(frmLoggingOptions->chkLogAppend);
  }
}

QPushButton* OkOf(const QString& dialog) {
  if (dialog == "options") return frmOptions->cmdOK;
  if (dialog == "gensec") return frmGeneralSecurity->Button1;
  return frmLoggingOptions->cmdOK;
}

// The object names along the focus chain, from the focused widget on.
QStringList FocusChain(int steps) {
  QStringList names{Focused()->objectName()};
  for (int i = 1; i < steps; ++i) {
    Press(Qt::Key_Tab);
    names << Focused()->objectName();
  }
  return names;
}

QString FileText(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("<missing>");
  return QString::fromLocal8Bit(file.readAll());
}

}  // namespace

class TestSettingsDialogs : public QObject {
  Q_OBJECT

 private slots:
  void startUpMakesEachDialogOnce() {
    ServerFixture server;
    QVERIFY(server.Start());
    QVERIFY(frmOptions && frmGeneralSecurity && frmLoggingOptions);
    for (QDialog* dialog :
         {static_cast<QDialog*>(frmOptions), static_cast<QDialog*>(frmGeneralSecurity),
          static_cast<QDialog*>(frmLoggingOptions)})
      QCOMPARE(dialog->parentWidget(), static_cast<QWidget*>(server.frame));
    QCOMPARE(frmOptions->windowTitle(), QStringLiteral("Options"));
    QCOMPARE(frmOptions->PageControl1->tabText(0), QStringLiteral("Connection Messages"));
    QCOMPARE(frmGeneralSecurity->windowTitle(), QStringLiteral("General Security Options"));
    QCOMPARE(frmLoggingOptions->windowTitle(), QStringLiteral("Logging Options"));
    server.Stop();
    QVERIFY(!frmOptions && !frmGeneralSecurity && !frmLoggingOptions);
  }

  // OK copies the controls into the server state and writes them in order; a write that
  // the registry refuses ends the steps there, with the error box.
  void okWritesInOrderUntilAWriteFails_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QStringList>("newInState");
    QTest::addColumn<QStringList>("newInRegistry");
    const QStringList options{WelcomeMessageValue, GoodbyeMessageValue};
    const QStringList gensec{MaximumUsersValue, IdleTimeoutValue};
    const QStringList logging{LogOptionsValue, LogFileValue, LogAppendValue};
    QTest::newRow("options") << "options"
                             << "" << options << options;
    QTest::newRow("options, welcome refused")
        << "options" << WelcomeMessageValue << QStringList{WelcomeMessageValue} << QStringList{};
    QTest::newRow("options, goodbye refused")
        << "options" << GoodbyeMessageValue << options << QStringList{WelcomeMessageValue};
    QTest::newRow("general security") << "gensec"
                                      << "" << gensec << gensec;
    QTest::newRow("general security, maximum refused")
        << "gensec" << MaximumUsersValue << gensec << QStringList{};
    QTest::newRow("general security, time-out refused")
        << "gensec" << IdleTimeoutValue << gensec << QStringList{MaximumUsersValue};
    QTest::newRow("logging") << "logging"
                             << "" << logging << logging;
    QTest::newRow("logging, options refused")
        << "logging" << LogOptionsValue << logging << QStringList{};
    QTest::newRow("logging, file refused")
        << "logging" << LogFileValue << logging << QStringList{LogOptionsValue};
  }
  void okWritesInOrderUntilAWriteFails() {
    QFETCH(QString, dialog);
    QFETCH(QString, refused);
    QFETCH(QStringList, newInState);
    QFETCH(QStringList, newInRegistry);
    ServerFixture server;
    QVERIFY(server.Start());
    if (!refused.isEmpty()) RefuseWrites(server.registryFile, refused);
    const auto stateBefore = StateSnapshot();
    const auto storedBefore = StoredSnapshot(server.registryFile);

    QCOMPARE(RunModal(DialogNamed(dialog),
                      [&] {
                        Enter(dialog);
                        Click(OkOf(dialog));
                      }),
             int(QDialog::Accepted));

    if (refused.isEmpty()) {
      QCOMPARE(server.errors, std::vector<std::string>{});
    } else {
      QCOMPARE(server.errors.size(), size_t(1));
      QVERIFY2(server.errors[0].find('"' + refused.toStdString() + '"') != std::string::npos,
               server.errors[0].c_str());
    }
    for (const QString& value : AllValues) {
      QCOMPARE(StateText(value),
               newInState.contains(value) ? Entered.at(value) : stateBefore.at(value));
      QCOMPARE(StoredText(server.registryFile, value),
               newInRegistry.contains(value) ? Entered.at(value) : storedBefore.at(value));
    }
  }

  // Each way out but OK leaves the state and the registry as they were, and the next
  // showing loads the stored values again.
  void everyOtherWayOutChangesNothing_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("way");
    for (const char* dialog : {"options", "gensec", "logging"})
      for (const char* way : {"cancel button", "Alt+C", "Esc", "close button"})
        QTest::addRow("%s, %s", dialog, way) << dialog << way;
  }
  void everyOtherWayOutChangesNothing() {
    QFETCH(QString, dialog);
    QFETCH(QString, way);
    ServerFixture server;
    QVERIFY(server.Start());
    const auto stateBefore = StateSnapshot();
    const QByteArray fileBefore = FileBytes(server.registryFile);
    QDialog* shown = DialogNamed(dialog);
    const auto cancelButton = [&] {
      if (dialog == "options") return frmOptions->Button1;
      if (dialog == "gensec") return frmGeneralSecurity->Button2;
      return frmLoggingOptions->cmdCancel;
    };

    QCOMPARE(RunModal(shown,
                      [&] {
                        Enter(dialog);
                        if (way == "cancel button")
                          Click(cancelButton());
                        else if (way == "Alt+C")
                          Press(Qt::Key_C, Qt::AltModifier);
                        else if (way == "Esc")
                          Press(Qt::Key_Escape);
                        else
                          shown->close();
                      }),
             int(QDialog::Rejected));
    QCOMPARE(StateSnapshot(), stateBefore);
    QCOMPARE(FileBytes(server.registryFile), fileBefore);

    // The controls show the stored values again, not what was entered.
    QCOMPARE(RunModal(shown, [&] { Click(OkOf(dialog)); }), int(QDialog::Accepted));
    QCOMPARE(StateSnapshot(), stateBefore);
    QCOMPARE(StoredSnapshot(server.registryFile), stateBefore);
  }

  // The keys of each dialog: Tab goes from top to bottom, Alt+O is OK, and Enter presses
  // OK only in Logging Options, where OK is the default button.
  void keys_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QStringList>("tabOrder");
    QTest::addColumn<bool>("enterPressesOk");
    QTest::newRow("options") << "options"
                             << QStringList{"memWelcome", "memGoodbye", "cmdOK", "Button1"}
                             << false;
    QTest::newRow("gensec") << "gensec"
                            << QStringList{"edtMaxUsers", "edtTimeOut", "Button1", "Button2",
                                           "Button3"}
                            << false;
    QTest::newRow("logging") << "logging"
                             << QStringList{"chkIncoming", "chkOutGoing",  "chkControl",
                                            "chkData",     "chkPuts",      "chkGets",
                                            "chkMaint",    "chkClosures",  "chkInfo",
                                            "edtLogFile",  "chkLogAppend", "chkLogTimeStamps",
                                            "cmdOK",       "cmdCancel",    "Button1"}
                             << true;
  }
  void keys() {
    QFETCH(QString, dialog);
    QFETCH(QStringList, tabOrder);
    QFETCH(bool, enterPressesOk);
    ServerFixture server;
    QVERIFY(server.Start());
    QDialog* shown = DialogNamed(dialog);

    QStringList chain;
    QCOMPARE(
        RunModal(shown,
                 [&] {
                   shown->activateWindow();
                   QVERIFY(QTest::qWaitFor([&] { return QApplication::activeWindow() == shown; }));
                   chain = FocusChain(static_cast<int>(tabOrder.size()));
                 }),
        -1);
    QCOMPARE(chain, tabOrder);

    // Enter in the first edit or box; then Enter on the focused Cancel button.
    int result = RunModal(shown, [&] { Press(Qt::Key_Return); });
    QCOMPARE(result, enterPressesOk ? int(QDialog::Accepted) : -1);
    result = RunModal(shown, [&] {
      for (int i = 0; i < 20 && Focused() != OkOf(dialog); ++i) Press(Qt::Key_Tab);
      Press(Qt::Key_Tab);  // to Cancel
      Press(Qt::Key_Return);
    });
    QCOMPARE(result, int(QDialog::Rejected));

    const auto stateBefore = StateSnapshot();
    QCOMPARE(RunModal(shown,
                      [&] {
                        Enter(dialog);
                        Press(Qt::Key_O, Qt::AltModifier);
                      }),
             int(QDialog::Accepted));
    QVERIFY(StateSnapshot() != stateBefore);
  }

  // The two edits take digits and Backspace only, three at most; empty edits stand for
  // one user and five minutes; the hidden security box is written back as it was.
  void generalSecurityTakesTheNumbersAsTyped_data() {
    QTest::addColumn<QString>("maxUsersKeys");
    QTest::addColumn<QString>("timeOutKeys");
    QTest::addColumn<bool>("enableSecurity");
    QTest::addColumn<int>("maxUsers");
    QTest::addColumn<int>("timeOut");
    QTest::newRow("both empty") << ""
                                << "" << true << 1 << 5;
    QTest::newRow("0 and 999") << "0"
                               << "999" << false << 0 << 999;
    QTest::newRow("letters and signs are not typed") << "1a-2"
                                                     << "x+5 " << true << 12 << 5;
    QTest::newRow("three digits at most") << "1234"
                                          << "00077" << false << 123 << 0;
    QTest::newRow("Backspace") << "12\b3"
                               << "4\b\b6" << true << 13 << 6;
  }
  void generalSecurityTakesTheNumbersAsTyped() {
    QFETCH(QString, maxUsersKeys);
    QFETCH(QString, timeOutKeys);
    QFETCH(bool, enableSecurity);
    QFETCH(int, maxUsers);
    QFETCH(int, timeOut);
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    testing::SetStoredSetting(server.registryFile, EnableSecurityValue, enableSecurity ? 1 : 0);
    QVERIFY(server.Start());

    const auto typeInto = [](const QString& keys) {
      Retype("");
      for (const QChar key : keys)
        if (key == QLatin1Char('\b'))
          Press(Qt::Key_Backspace);
        else
          Type(key);
    };
    QCOMPARE(RunModal(frmGeneralSecurity,
                      [&] {
                        typeInto(maxUsersKeys);
                        Press(Qt::Key_Tab);
                        typeInto(timeOutKeys);
                        Click(frmGeneralSecurity->Button1);
                      }),
             int(QDialog::Accepted));
    QCOMPARE(Server.MaxUsers, maxUsers);
    QCOMPARE(Server.IdleTimeout, timeOut);
    QCOMPARE(Server.EnableSecurity, enableSecurity);
    QCOMPARE(StoredText(server.registryFile, MaximumUsersValue), std::to_string(maxUsers));
    QCOMPARE(StoredText(server.registryFile, IdleTimeoutValue), std::to_string(timeOut));
    QCOMPARE(StoredText(server.registryFile, EnableSecurityValue), std::to_string(enableSecurity));

    QString shownMax, shownTimeOut;
    bool boxHidden = false, boxState = !enableSecurity;
    RunModal(frmGeneralSecurity, [&] {
      shownMax = frmGeneralSecurity->edtMaxUsers->text();
      shownTimeOut = frmGeneralSecurity->edtTimeOut->text();
      boxHidden = !frmGeneralSecurity->chkEnableSecurity->isVisible();
      boxState = frmGeneralSecurity->chkEnableSecurity->isChecked();
      Press(Qt::Key_Escape);
    });
    QCOMPARE(shownMax, QString::number(maxUsers));
    QCOMPARE(shownTimeOut, QString::number(timeOut));
    QVERIFY(boxHidden);
    QCOMPARE(boxState, enableSecurity);
  }

  // A text pasted past the key filter obeys the rule of typing: anything but a whole
  // number of at most three digits gets the conversion's error message, the dialog
  // closes, what was assigned before stays, nothing is written. A stored value longer
  // than three digits, left as shown, is written back.
  void generalSecurityPastedTextThatIsNoNumber_data() {
    QTest::addColumn<int>("storedMax");
    QTest::addColumn<QString>("maxUsersPaste");  // "": the edit is left as shown
    QTest::addColumn<QString>("timeOutPaste");
    QTest::addColumn<int>("maxUsers");
    QTest::addColumn<int>("timeOut");
    QTest::addColumn<std::string>("error");
    QTest::newRow("letter in the maximum")
        << 2 << "1x"
        << "7" << 2 << 5 << std::string("'1x' is not a valid integer value");
    QTest::newRow("blank in the time-out")
        << 2 << "8"
        << " 3" << 8 << 5 << std::string("' 3' is not a valid integer value");
    QTest::newRow("minus sign in the maximum")
        << 2 << "-1"
        << "7" << 2 << 5 << std::string("'-1' is not a valid integer value");
    QTest::newRow("plus sign in the time-out")
        << 2 << "8"
        << "+4" << 8 << 5 << std::string("'+4' is not a valid integer value");
    QTest::newRow("digits of another script")
        << 2 << QString::fromUtf8("\u0661\u0662") << "7" << 2 << 5
        << std::string("'\xd9\xa1\xd9\xa2' is not a valid integer value");
    QTest::newRow("whole numbers") << 2 << "7"
                                   << "12" << 7 << 12 << std::string();
    QTest::newRow("a longer stored number, untouched") << 1500 << ""
                                                       << "12" << 1500 << 12 << std::string();
    QTest::newRow("a longer number pasted over it")
        << 1500 << "9999"
        << "12" << 1500 << 5 << std::string("'9999' is not a valid integer value");
  }
  void generalSecurityPastedTextThatIsNoNumber() {
    QFETCH(int, storedMax);
    QFETCH(QString, maxUsersPaste);
    QFETCH(QString, timeOutPaste);
    QFETCH(int, maxUsers);
    QFETCH(int, timeOut);
    QFETCH(std::string, error);
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    testing::SetStoredSetting(server.registryFile, MaximumUsersValue, storedMax);
    QVERIFY(server.Start());
    const QByteArray fileBefore = FileBytes(server.registryFile);

    const auto paste = [](const QString& text) {
      if (text.isEmpty()) return;
      QApplication::clipboard()->setText(text);
      Press(Qt::Key_A, Qt::ControlModifier);
      Press(Qt::Key_V, Qt::ControlModifier);
    };
    QString pastedMax;
    QCOMPARE(RunModal(frmGeneralSecurity,
                      [&] {
                        paste(maxUsersPaste);
                        pastedMax = frmGeneralSecurity->edtMaxUsers->text();
                        Press(Qt::Key_Tab);
                        paste(timeOutPaste);
                        Click(frmGeneralSecurity->Button1);
                      }),
             int(QDialog::Accepted));
    QCOMPARE(pastedMax, maxUsersPaste.isEmpty() ? QString::number(storedMax) : maxUsersPaste);
    QCOMPARE(Server.MaxUsers, maxUsers);
    QCOMPARE(Server.IdleTimeout, timeOut);
    if (error.empty()) {
      QCOMPARE(server.errors, std::vector<std::string>{});
      QCOMPARE(StoredText(server.registryFile, MaximumUsersValue), std::to_string(maxUsers));
      QCOMPARE(StoredText(server.registryFile, IdleTimeoutValue), std::to_string(timeOut));
    } else {
      QCOMPARE(server.errors, std::vector<std::string>{error});
      QCOMPARE(FileBytes(server.registryFile), fileBefore);
    }
  }

  // A welcome of several lines is stored with CR LF between them; the goodbye takes 150
  // characters as typed, and a longer stored one is written back whole.
  void optionsMessages() {
    ServerFixture server;
    QVERIFY(server.Start());
    QCOMPARE(RunModal(frmOptions,
                      [&] {
                        Press(Qt::Key_Tab);
                        Retype(QString(160, 'b'));
                        Click(frmOptions->cmdOK);
                      }),
             int(QDialog::Accepted));
    QCOMPARE(Server.GoodbyeMessage, std::string(150, 'b'));
    QCOMPARE(StoredText(server.registryFile, GoodbyeMessageValue), std::string(150, 'b'));

    // Texts stored by a script: lines ended by LF or CR alone, a goodbye beyond the limit.
    server.Stop();
    const std::string longGoodbye(200, 'g');
    testing::SetStoredSetting(server.registryFile, WelcomeMessageValue, "one\nlone\rends");
    testing::SetStoredSetting(server.registryFile, GoodbyeMessageValue, longGoodbye);
    QVERIFY(server.Start());
    QStringList shownLines;
    QCOMPARE(RunModal(frmOptions,
                      [&] {
                        shownLines = frmOptions->memWelcome->toPlainText().split('\n');
                        Click(frmOptions->cmdOK);
                      }),
             int(QDialog::Accepted));
    QCOMPARE(shownLines, (QStringList{"one", "lone", "ends"}));
    QCOMPARE(Server.WelcomeMessage, std::string("one\r\nlone\r\nends"));
    QCOMPARE(StoredText(server.registryFile, WelcomeMessageValue), Server.WelcomeMessage);
    QCOMPARE(StoredText(server.registryFile, GoodbyeMessageValue), longGoodbye);
  }

  // The Protocol page shows the four protocol settings, and OK stores them after the
  // messages. The page is checked first: a text that is no port range, or no IPv4
  // address, keeps the dialog open on its field with its message, and nothing at all is
  // assigned or written. The extensions answer the next command; IPv6 listens from the
  // next time the server goes on line.
  // The page Limits shows what is stored and counts from OK: the next client is held to
  // the limit per address, and the transfer log is open at once.
  void optionsLimitsPage() {
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    testing::SetStoredSetting(server.registryFile, MaximumPerAddressValue, 3);
    QVERIFY(QDir().mkpath(server.Drive("pub")));
    QFile file(server.Drive("pub/a.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("12345") == 5);
    file.close();
    QVERIFY(server.Start());
    Server.MaxUsers = 10;
    const std::string logPath = server.temp.filePath("transfers.log").toStdString();
    QString shownPerAddress, shownDownload, shownLog;
    QCOMPARE(RunModal(frmOptions,
                      [&] {
                        Press(Qt::Key_Tab, Qt::ControlModifier);
                        Press(Qt::Key_Tab, Qt::ControlModifier);
                        shownPerAddress = frmOptions->spnMaxPerAddress->text();
                        shownDownload = frmOptions->spnMaxDownloadRate->text();
                        shownLog = frmOptions->edtTransferLog->text();
                        Click(frmOptions->spnMaxPerAddress);
                        Retype("2");
                        Press(Qt::Key_Tab);
                        Retype("1024");
                        Press(Qt::Key_Tab);
                        Retype("512");
                        Press(Qt::Key_Tab);
                        Retype(QString::fromStdString(logPath));
                        Click(frmOptions->cmdOK);
                      }),
             int(QDialog::Accepted));
    QCOMPARE(shownPerAddress, QStringLiteral("3"));
    QCOMPARE(shownDownload, QStringLiteral("No limit"));
    QCOMPARE(shownLog, QString());
    QCOMPARE(server.errors, std::vector<std::string>{});
    QCOMPARE(Server.MaxPerAddress, 2);
    QCOMPARE(Server.MaxDownloadRate, 1024);
    QCOMPARE(Server.MaxUploadRate, 512);
    QCOMPARE(Server.TransferLogName, logPath);
    QCOMPARE(StoredText(server.registryFile, MaximumPerAddressValue), std::string("2"));
    QCOMPARE(StoredText(server.registryFile, MaximumDownloadRateValue), std::string("1024"));
    QCOMPARE(StoredText(server.registryFile, MaximumUploadRateValue), std::string("512"));
    QCOMPARE(StoredText(server.registryFile, TransferLogValue), logPath);

    testing::FtpClient a, b, c;
    QVERIFY(a.Connect(server.port) && b.Connect(server.port) && c.Connect(server.port));
    QVERIFY(a.ReadReply().rfind("220", 0) == 0);
    QVERIFY(b.ReadReply().rfind("220", 0) == 0);
    QCOMPARE(c.ReadReply(), std::string("421 Too many connections from your address"));
    QVERIFY(a.Login("anonymous", "x"));
    testing::RawSocket data = a.OpenPassive();
    a.Control().Send("RETR /pub/a.txt\r\n");
    std::string received;
    QVERIFY(data.ReadAll(received));
    QCOMPARE(received, std::string("12345"));
    QVERIFY(a.ReadReply().rfind("1", 0) == 0);
    QCOMPARE(a.ReadReply(), std::string("226 Transfer complete."));
    QVERIFY(QTest::qWaitFor([&] { return FileText(logPath).contains(" /pub/a.txt "); }));
  }

  // The bans on the page Limits: shown as stored; a list with an entry that is no
  // address keeps the dialog open on the page with that entry selected, and nothing is
  // stored; a list that reads is stored with the numbers, and the client already
  // connected from a newly listed address is closed at once.
  void optionsBansOnTheLimitsPage() {
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    testing::SetStoredSetting(server.registryFile, BannedAddressesValue, "192.0.2.1");
    testing::SetStoredSetting(server.registryFile, BanMinutesValue, 30);
    QVERIFY(server.Start());
    Server.MaxUsers = 10;
    testing::FtpClient listed, other;
    QVERIFY(listed.Connect(server.port, 5000, "127.0.0.1", "127.0.0.2"));
    QVERIFY(listed.ReadReply().rfind("220", 0) == 0);
    QVERIFY(other.Connect(server.port));
    QVERIFY(other.ReadReply().rfind("220", 0) == 0);
    const QByteArray fileBefore = FileBytes(server.registryFile);
    QString shownList, shownFailures, shownMinutes, selected;
    bool open = false, onLimits = false, unchanged = false;
    QCOMPARE(RunModal(frmOptions,
                      [&] {
                        Press(Qt::Key_Tab, Qt::ControlModifier);
                        Press(Qt::Key_Tab, Qt::ControlModifier);
                        shownList = frmOptions->edtBannedAddresses->text();
                        shownFailures = frmOptions->spnBanAfterFailures->text();
                        shownMinutes = frmOptions->spnBanMinutes->text();
                        Click(frmOptions->edtBannedAddresses);
                        Retype("127.0.0.2, 10.0.0.300, ::1");
                        Press(Qt::Key_Tab);
                        Retype("3");
                        Press(Qt::Key_Tab, Qt::ControlModifier);  // away from the page
                        Click(frmOptions->cmdOK);
                        open = frmOptions->isVisible();
                        onLimits =
                            frmOptions->PageControl1->currentWidget() == frmOptions->TabSheet3;
                        selected = frmOptions->edtBannedAddresses->selectedText();
                        unchanged = FileBytes(server.registryFile) == fileBefore &&
                                    Server.BannedAddresses == "192.0.2.1" &&
                                    Server.BanAfterFailures == 0;
                        if (Focused() != frmOptions->edtBannedAddresses) return;
                        Retype("127.0.0.2/32, 2001:db8::/32");
                        Press(Qt::Key_Tab);
                        Press(Qt::Key_Tab);
                        Retype("90");
                        Click(frmOptions->cmdOK);
                      }),
             int(QDialog::Accepted));
    QCOMPARE(shownList, QStringLiteral("192.0.2.1"));
    QCOMPARE(shownFailures, QStringLiteral("Never"));
    QCOMPARE(shownMinutes, QStringLiteral("30 minutes"));
    QVERIFY(open && onLimits && unchanged);
    QCOMPARE(selected, QStringLiteral("10.0.0.300"));
    QCOMPARE(server.errors,
             std::vector<std::string>{"'10.0.0.300' is not an address or prefix (such as "
                                      "192.0.2.7, 192.0.2.0/24 or 2001:db8::/32)"});

    QCOMPARE(Server.BannedAddresses, std::string("127.0.0.2/32, 2001:db8::/32"));
    QCOMPARE(Server.BanAfterFailures, 3);
    QCOMPARE(Server.BanMinutes, 90);
    QCOMPARE(StoredText(server.registryFile, BannedAddressesValue),
             std::string("127.0.0.2/32, 2001:db8::/32"));
    QCOMPARE(StoredText(server.registryFile, BanAfterFailuresValue), std::string("3"));
    QCOMPARE(StoredText(server.registryFile, BanMinutesValue), std::string("90"));
    QCOMPARE(listed.ReadReply(), std::string("421 Access from your address is not allowed"));
    QVERIFY(listed.Control().WaitClosed());
    QCOMPARE(other.Command("USER anonymous"), std::string("331 User name OK - need password."));
    QCOMPARE(Server.UserCount, 1);
    testing::FtpClient again;
    QVERIFY(again.Connect(server.port, 5000, "127.0.0.1", "127.0.0.2"));
    QCOMPARE(again.ReadReply(), std::string("421 Access from your address is not allowed"));
  }

  void optionsProtocolPage_data() {
    QTest::addColumn<QString>("ports");
    QTest::addColumn<QString>("address");
    QTest::addColumn<std::string>("error");
    QTest::addColumn<QString>("field");  // the edit that the refusal shows
    QTest::newRow("range and address") << "50000-50009"
                                       << "203.0.113.7" << std::string() << "";
    QTest::newRow("both empty") << ""
                                << "" << std::string() << "";
    QTest::newRow("reversed range")
        << "50009-50000"
        << "203.0.113.7" << std::string("'50009-50000' is not a valid port range")
        << "edtPassivePorts";
    QTest::newRow("port beyond 65535")
        << "50000-70000"
        << "" << std::string("'50000-70000' is not a valid port range") << "edtPassivePorts";
    QTest::newRow("negative port")
        << "-1"
        << "" << std::string("'-1' is not a valid port range") << "edtPassivePorts";
    QTest::newRow("host name for the address")
        << "50000-50009"
        << "nat.example.org" << std::string("'nat.example.org' is not a valid IPv4 address")
        << "edtPassiveAddress";
  }
  void optionsProtocolPage() {
    QFETCH(QString, ports);
    QFETCH(QString, address);
    QFETCH(std::string, error);
    QFETCH(QString, field);
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    testing::SetStoredSetting(server.registryFile, PassivePortsValue, "40000-40001");
    QVERIFY(server.Start());
    const auto stateBefore = StateSnapshot();
    const QByteArray fileBefore = FileBytes(server.registryFile);
    QString shownPorts, focusedAfter;
    bool shownExtensions = true, openAfter = false, onProtocolPage = false;
    const int result = RunModal(frmOptions, [&] {
      Retype("Changed welcome");
      Press(Qt::Key_Tab, Qt::ControlModifier);  // to the next page
      shownPorts = frmOptions->edtPassivePorts->text();
      shownExtensions = frmOptions->chkExtensions->isChecked();
      Click(frmOptions->chkExtensions);
      Click(frmOptions->edtPassivePorts);
      Retype(ports);
      Press(Qt::Key_Tab);
      Retype(address);
      Click(frmOptions->chkListenIPv6);
      Press(Qt::Key_Tab, Qt::ControlModifier);  // back to the messages
      Click(frmOptions->cmdOK);
      openAfter = frmOptions->isVisible();
      onProtocolPage = frmOptions->PageControl1->currentWidget() == frmOptions->TabSheet2;
      focusedAfter = Focused() ? Focused()->objectName() : QString();
    });
    QCOMPARE(shownPorts, QStringLiteral("40000-40001"));
    QVERIFY(!shownExtensions);
    if (!error.empty()) {
      QCOMPARE(result, -1);  // left open on the field
      QVERIFY(openAfter);
      QVERIFY(onProtocolPage);
      QCOMPARE(focusedAfter, field);
      QCOMPARE(server.errors, std::vector<std::string>{error});
      QCOMPARE(StateSnapshot(), stateBefore);
      QCOMPARE(Server.PassivePorts, std::string("40000-40001"));
      QVERIFY(!Server.ProtocolExtensions);
      QVERIFY(!Server.ListenIPv6);
      QCOMPARE(FileBytes(server.registryFile), fileBefore);
      return;
    }
    QCOMPARE(result, int(QDialog::Accepted));
    QCOMPARE(Server.WelcomeMessage, std::string("Changed welcome"));
    QVERIFY(Server.ProtocolExtensions);
    QCOMPARE(StoredText(server.registryFile, ProtocolExtensionsValue), std::string("1"));
    QCOMPARE(server.errors, std::vector<std::string>{});
    QCOMPARE(QString::fromStdString(Server.PassivePorts), ports);
    QCOMPARE(QString::fromStdString(StoredText(server.registryFile, PassivePortsValue)), ports);
    QCOMPARE(QString::fromStdString(Server.PassiveAddress), address);
    QCOMPARE(QString::fromStdString(StoredText(server.registryFile, PassiveAddressValue)), address);
    QVERIFY(Server.ListenIPv6);
    QCOMPARE(StoredText(server.registryFile, ListenIPv6Value), std::string("1"));

    testing::FtpClient client;
    QVERIFY(client.Connect(server.port));
    QVERIFY(client.ReadReply().rfind("220", 0) == 0);
    QVERIFY(client.Command("FEAT").rfind("211-Extensions supported:", 0) == 0);
    QCOMPARE(Server.ListenSocket6, 0);
    client.Control().Close();
    server.Stop();
    QVERIFY(server.Start());
    QVERIFY(Server.ListenSocket6 > 0);
  }

  // The Protocol page's TLS rows: the certificate's fingerprint shown as its file is
  // named, and OK storing the two files and "Require TLS" once the pair proves usable;
  // the next client finds TLS in force. A pair that cannot serve changes nothing of TLS.
  void optionsTlsSettings_data() {
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("problem");  // part of the refusal; empty: usable
    QTest::addColumn<QString>("field");    // the edit that the refusal shows
    QTest::newRow("certificate and key") << "cert.pem"
                                         << "key.pem"
                                         << ""
                                         << "";
    QTest::newRow("key of another certificate") << "cert.pem"
                                                << "other-key.pem"
                                                << "does not belong"
                                                << "edtTlsKey";
    QTest::newRow("no such certificate") << "missing.pem"
                                         << "key.pem"
                                         << "cannot be used"
                                         << "edtTlsCertificate";
    QTest::newRow("no certificate") << ""
                                    << ""
                                    << ""
                                    << "";
  }
  void optionsTlsSettings() {
    QFETCH(QString, certificate);
    QFETCH(QString, key);
    QFETCH(QString, problem);
    QFETCH(QString, field);
    const bool usable = problem.isEmpty();
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    std::string fingerprint, other, error;
    const auto path = [&server](const QString& name) {
      return name.isEmpty() ? QString() : server.temp.filePath(name);
    };
    QVERIFY(platform::MakeSelfSignedCertificate(path("cert.pem").toStdString(),
                                                path("key.pem").toStdString(), "kelvadon.test",
                                                fingerprint, error));
    QVERIFY(platform::MakeSelfSignedCertificate(path("other.pem").toStdString(),
                                                path("other-key.pem").toStdString(), "other", other,
                                                error));
    QVERIFY(server.Start());
    const QByteArray fileBefore = FileBytes(server.registryFile);
    QString shown, shownBefore, focusedAfter;
    bool openAfter = false;
    QCOMPARE(RunModal(frmOptions,
                      [&] {
                        Press(Qt::Key_Tab, Qt::ControlModifier);  // to the next page
                        shownBefore = frmOptions->labFingerprint->text();
                        Click(frmOptions->edtTlsCertificate);
                        Retype(path(certificate));
                        shown = frmOptions->labFingerprint->text();
                        Press(Qt::Key_Tab);
                        Retype(path(key));
                        Press(Qt::Key_Tab);
                        Press(Qt::Key_Down);  // "For accounts with a password"
                        Click(frmOptions->cmdOK);
                        openAfter = frmOptions->isVisible();
                        focusedAfter = Focused() ? Focused()->objectName() : QString();
                      }),
             usable ? int(QDialog::Accepted) : -1);
    QCOMPARE(shownBefore, QStringLiteral("FTP over TLS is off"));
    const QString half = QString::fromStdString(fingerprint.substr(0, 48));
    if (certificate == "cert.pem")
      QVERIFY2(shown.startsWith("SHA-256 fingerprint:\n" + half + "\n"), qPrintable(shown));
    if (!usable) {
      QCOMPARE(server.errors.size(), size_t(1));
      QVERIFY2(server.errors[0].find(problem.toStdString()) != std::string::npos,
               server.errors[0].c_str());
      QCOMPARE(openAfter, true);  // on the field to blame
      QCOMPARE(focusedAfter, field);
      QCOMPARE(Server.TlsCertificate, std::string());
      QCOMPARE(Server.RequireTls, 0);
      QVERIFY(!platform::TlsCredentialsLoaded());
      QCOMPARE(FileBytes(server.registryFile), fileBefore);
      return;
    }
    QCOMPARE(server.errors, std::vector<std::string>{});
    QCOMPARE(QString::fromStdString(Server.TlsCertificate), path(certificate));
    QCOMPARE(QString::fromStdString(StoredText(server.registryFile, TlsCertificateValue)),
             path(certificate));
    QCOMPARE(QString::fromStdString(StoredText(server.registryFile, TlsKeyValue)), path(key));
    QCOMPARE(Server.RequireTls, 1);
    QCOMPARE(StoredText(server.registryFile, RequireTlsValue), std::string("1"));
    QCOMPARE(platform::TlsCredentialsLoaded(), !certificate.isEmpty());
    if (!certificate.isEmpty()) QCOMPARE(platform::TlsCertificateFingerprint(), fingerprint);

    testing::FtpClient client;
    QVERIFY(client.Connect(server.port));
    QVERIFY(client.ReadReply().rfind("220", 0) == 0);
    QCOMPARE(client.Command("FEAT").rfind("211-Extensions supported:\n AUTH TLS", 0) == 0,
             !certificate.isEmpty());
    server.Stop();
    platform::ClearTlsCredentials();
  }

  // "TLS Session Reuse" on the Protocol page: the box shows the stored value (ticked when
  // none is stored), and OK stores the box and sets it in force.
  void optionsTlsSessionReuse() {
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    QVERIFY(server.Start());
    QVERIFY(Server.TlsSessionReuse);
    for (const bool reuse : {false, true}) {
      bool shown = reuse;
      QCOMPARE(RunModal(frmOptions,
                        [&] {
                          Press(Qt::Key_Tab, Qt::ControlModifier);  // to the next page
                          shown = frmOptions->chkTlsSessionReuse->isChecked();
                          Click(frmOptions->chkTlsSessionReuse);
                          Click(frmOptions->cmdOK);
                        }),
               int(QDialog::Accepted));
      QCOMPARE(server.errors, std::vector<std::string>{});
      QCOMPARE(shown, !reuse);
      QCOMPARE(Server.TlsSessionReuse, reuse);
      QCOMPARE(StoredText(server.registryFile, TlsSessionReuseValue),
               std::string(reuse ? "1" : "0"));
    }
  }

  // Each box stands for its bit; unticking all stores 0. The log file named takes
  // effect at the next start: until then the lines go on to the file in use.
  void loggingBoxesAndTheirBits_data() {
    QTest::addColumn<QStringList>("clicked");
    QTest::addColumn<int>("stored");
    const QStringList boxes{"chkIncoming", "chkOutGoing", "chkControl",  "chkData", "chkPuts",
                            "chkGets",     "chkMaint",    "chkClosures", "chkInfo"};
    for (int i = 0; i < boxes.size(); ++i)
      QTest::addRow("%s unticked", qPrintable(boxes[i])) << QStringList{boxes[i]} << 511 - (1 << i);
    QTest::newRow("all unticked") << boxes << 0;
  }
  void loggingBoxesAndTheirBits() {
    QFETCH(QStringList, clicked);
    QFETCH(int, stored);
    ServerFixture server;
    QVERIFY(server.Start());
    QCOMPARE(RunModal(frmLoggingOptions,
                      [&] {
                        for (const QString& name : clicked)
                          Click(frmLoggingOptions->findChild<QCheckBox*>(name));
                        Click(frmLoggingOptions->cmdOK);
                      }),
             int(QDialog::Accepted));
    QCOMPARE(Server.LogOptions, stored);
    QCOMPARE(StoredText(server.registryFile, LogOptionsValue), std::to_string(stored));

    // Shown again: the boxes of the stored bits are ticked, the others not.
    QStringList ticked;
    RunModal(frmLoggingOptions, [&] {
      for (QCheckBox* box : frmLoggingOptions->GroupBox1->findChildren<QCheckBox*>())
        if (box->isChecked()) ticked << box->objectName();
      Press(Qt::Key_Escape);
    });
    for (const QString& name : clicked) QVERIFY(!ticked.contains(name));
    QCOMPARE(ticked.size(), 9 - clicked.size());
  }

  void loggingFileActsAtTheNextStart() {
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    const std::string oldLog = server.temp.filePath("old.log").toStdString();
    const std::string newLog = server.temp.filePath("new.log").toStdString();
    testing::SetStoredSetting(server.registryFile, LogFileValue, oldLog);
    QVERIFY(server.Start());
    QCOMPARE(RunModal(frmLoggingOptions,
                      [&] {
                        Click(frmLoggingOptions->edtLogFile);
                        Retype(QString::fromStdString(newLog));
                        Click(frmLoggingOptions->cmdOK);
                      }),
             int(QDialog::Accepted));
    QCOMPARE(StoredText(server.registryFile, LogFileValue), newLog);
    const qint64 logged = QFileInfo(QString::fromStdString(oldLog)).size();
    testing::FtpClient client;
    QVERIFY(client.Connect(server.port));
    QVERIFY(testing::PumpUntil(
        [&] { return QFileInfo(QString::fromStdString(oldLog)).size() > logged; }));
    QVERIFY(!QFile::exists(QString::fromStdString(newLog)));

    server.Stop();
    QVERIFY(server.Start());
    QVERIFY(FileText(newLog).startsWith("Tollerwyn FTP Server V2.0 started"));
  }

  // "Log Time Stamps": ticked and OK, the next line of the log file starts with the date
  // and time; unticked, the next one does not.
  void loggingTimeStampsActAtOnce() {
    ServerFixture server;
    testing::WriteDefaultSettingsTo(server.registryFile);
    const std::string log = server.temp.filePath("server.log").toStdString();
    testing::SetStoredSetting(server.registryFile, LogFileValue, log);
    QVERIFY(server.Start());
    const QRegularExpression stamped(
        QStringLiteral("\r\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (stamped|plain)\r\n"));
    for (const bool tick : {true, false}) {
      QCOMPARE(RunModal(frmLoggingOptions,
                        [&] {
                          QCOMPARE(frmLoggingOptions->chkLogTimeStamps->isChecked(), !tick);
                          Click(frmLoggingOptions->chkLogTimeStamps);
                          Click(frmLoggingOptions->cmdOK);
                        }),
               int(QDialog::Accepted));
      QCOMPARE(Server.LogTimeStamps, tick);
      QCOMPARE(StoredText(server.registryFile, LogTimeStampsValue), std::string(tick ? "1" : "0"));
      WriteServerLog(tick ? "stamped" : "plain");
    }
    const QString text = FileText(log);
    QCOMPARE(int(text.count(stamped)), 1);
    QVERIFY(stamped.match(text).captured(1) == QStringLiteral("stamped"));
    QVERIFY(text.endsWith(QStringLiteral("\r\nplain\r\n")));
  }

  // After OK the next clients meet the new settings: a real FTP client reads the new
  // welcome of three lines, a client beyond the new maximum is refused, and QUIT gets
  // the new goodbye. A client already connected counts its idle time from the new
  // time-out at its next command.
  void nextClientsMeetTheNewSettings() {
    ServerFixture server;
    QVERIFY(server.Start());
    testing::FtpClient early;
    QVERIFY(early.Connect(server.port));
    QVERIFY(early.ReadReply().rfind("220", 0) == 0);

    QCOMPARE(RunModal(frmOptions,
                      [&] {
                        Retype("First line");
                        Press(Qt::Key_Return);
                        Type("Second line");
                        Press(Qt::Key_Return);
                        Type("Third line");
                        Press(Qt::Key_Tab);
                        Retype("See you");
                        Press(Qt::Key_O, Qt::AltModifier);
                      }),
             int(QDialog::Accepted));
    QCOMPARE(RunModal(frmGeneralSecurity,
                      [&] {
                        Retype("2");
                        Press(Qt::Key_Tab);
                        Retype("17");
                        Click(frmGeneralSecurity->Button1);
                      }),
             int(QDialog::Accepted));
    early.Command("NOOP");
    QCOMPARE(testing::SlotOf(early).IdleMinutes, 17);

    // With the early client and this one, the maximum of two is reached.
    const QString script = QStringLiteral(
                               "import ftplib\n"
                               "first = ftplib.FTP()\n"
                               "print(first.connect('127.0.0.1', %1))\n"
                               "try:\n"
                               "    ftplib.FTP().connect('127.0.0.1', %1)\n"
                               "except ftplib.all_errors as refused:\n"
                               "    print('refused:', refused)\n"
                               "print(first.quit())\n")
                               .arg(server.port);
    QProcess python;
    python.setProcessChannelMode(QProcess::MergedChannels);
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), script});
    QVERIFY(testing::PumpUntil([&] { return python.state() == QProcess::NotRunning; }, 20000));
    const QString output = QString::fromUtf8(python.readAll());
    QCOMPARE(output, QStringLiteral("220-First line\n220-Second line\n220 Third line\n"
                                    "refused: 421 Maximum users logged on - closing connection\n"
                                    "221 See you\n"));
  }
};

QTEST_MAIN(TestSettingsDialogs)
#include "tst_settingsdialogs.moc"
