/*
 * Carries the logging settings between the global Server state, the dialog's controls and the
 * registry. Categories() is the one table that pairs each box with its bit; the constructor,
 * FormShow and cmdOKClick all walk it, so layout, tab order, loading and storing stay in step.
 * Showing the dialog fills the controls from Server; OK assigns Server and writes the registry
 * from it, so both hold the same values.
 */
#include "config/logging.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "config/settings.h"
#include "core/log.h"
#include "core/state.h"
#include "platform/registry.h"
#include "ui/help.h"

TfrmLoggingOptions* frmLoggingOptions = nullptr;

namespace {

// The box has no parent yet. Adding it to the layout of a group box gives it one, so a box that is
// made here but never laid out would neither appear nor be deleted with the dialog.
QCheckBox* Box(const char* name, const QString& caption) {
  auto* box = new QCheckBox(caption);
  box->setObjectName(QString::fromLatin1(name));
  return box;
}

}  // namespace

TfrmLoggingOptions::TfrmLoggingOptions(QWidget* parent)
    : TModalDialog(parent),
      GroupBox1(new QGroupBox(QStringLiteral(" Log Types "))),
      chkIncoming(Box("chkIncoming", QStringLiteral("Incoming Commands"))),
      chkOutGoing(Box("chkOutGoing", QStringLiteral("Outgoing Responses"))),
      chkControl(Box("chkControl", QStringLiteral("Control Connections Messages"))),
      chkData(Box("chkData", QStringLiteral("Data Connection Messages"))),
      chkPuts(Box("chkPuts", QStringLiteral("File Puts"))),
      chkGets(Box("chkGets", QStringLiteral("File Gets"))),
      chkMaint(Box("chkMaint", QStringLiteral("Directory Maintenance"))),
      chkClosures(Box("chkClosures", QStringLiteral("Socket Closures"))),
      chkInfo(Box("chkInfo", QStringLiteral("Informational Messages"))),
      GroupBox2(new QGroupBox(QStringLiteral("Log File"))),
      edtLogFile(new QLineEdit),
      chkLogAppend(Box("chkLogAppend", QStringLiteral("Append data when server started"))),
      chkLogTimeStamps(
          Box("chkLogTimeStamps", QStringLiteral("Start each line of the log files with the &date "
                                                 "and time"))),
      cmdOK(Button("cmdOK", QStringLiteral("&OK"))),
      cmdCancel(Button("cmdCancel", QStringLiteral("&Cancel"))),
      Button1(Button("Button1", QStringLiteral("&Help"))) {
  setObjectName(QStringLiteral("frmLoggingOptions"));
  setWindowTitle(QStringLiteral("Logging Options"));
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
  edtLogFile->setObjectName(QStringLiteral("edtLogFile"));
  cmdOK->setDefault(true);

  auto* types = new QVBoxLayout(GroupBox1);
  QWidget* previous = nullptr;
  // The first box has no predecessor to link to. After the loop, previous holds the last box of
  // the table, from which the tab chain below goes on to the log file.
  for (const Category& category : Categories()) {
    types->addWidget(category.box);
    if (previous) setTabOrder(previous, category.box);
    previous = category.box;
  }
  auto* file = new QVBoxLayout(GroupBox2);
  file->addWidget(edtLogFile);
  file->addWidget(chkLogAppend);
  file->addWidget(chkLogTimeStamps);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(GroupBox1);
  layout->addWidget(GroupBox2);
  layout->addLayout(ButtonRow({cmdOK, cmdCancel, Button1}));
  layout->setSizeConstraint(QLayout::SetFixedSize);
  edtLogFile->setMinimumWidth(320);

  TabChain({previous, edtLogFile, chkLogAppend, chkLogTimeStamps, cmdOK, cmdCancel, Button1});

  connect(cmdOK, &QPushButton::clicked, this, &TfrmLoggingOptions::cmdOKClick);
  connect(cmdCancel, &QPushButton::clicked, this, &TfrmLoggingOptions::reject);
  connect(Button1, &QPushButton::clicked, this, &TfrmLoggingOptions::Button1Click);
}

// The global pointer is cleared only when it names this dialog, so destroying another instance
// leaves it alone.
TfrmLoggingOptions::~TfrmLoggingOptions() {
  if (frmLoggingOptions == this) frmLoggingOptions = nullptr;
}

// The order of the rows is the order on screen and in the tab chain. Each row needs a bit of its
// own, because cmdOKClick adds the bits up. A new category needs its box made in the constructor's
// initialisers as well as a row here.
std::vector<TfrmLoggingOptions::Category> TfrmLoggingOptions::Categories() const {
  return {{chkIncoming, LogIncomingCommands},
          {chkOutGoing, LogOutgoingResponses},
          {chkControl, LogControlMessages},
          {chkData, LogDataMessages},
          {chkPuts, LogFilePuts},
          {chkGets, LogFileGets},
          {chkMaint, LogDirectoryMaintenance},
          {chkClosures, LogSocketClosures},
          {chkInfo, LogInformational}};
}

void TfrmLoggingOptions::FormShow() {
  for (const Category& category : Categories())
    category.box->setChecked((Server.LogOptions & category.bit) != 0);
  edtLogFile->setText(AnsiText(Server.LogFileName));
  chkLogAppend->setChecked(Server.LogAppend);
  chkLogTimeStamps->setChecked(Server.LogTimeStamps);
  chkIncoming->setFocus();
}

void TfrmLoggingOptions::cmdOKClick() {
  CloseWithOk([this] {
    // The sum starts at zero and takes in the ticked boxes only: ticked boxes with the bits 1 and
    // 4 would give 5. Adding equals a bitwise OR here as long as no two rows share a bit.
    int32_t options = 0;
    for (const Category& category : Categories())
      if (category.box->isChecked()) options += category.bit;
    Server.LogOptions = options;
    Server.LogFileName = AnsiBytes(edtLogFile->text());
    Server.LogAppend = chkLogAppend->isChecked();
    platform::Registry& registry = OpenSettingsKey();
    registry.WriteInteger(LogOptionsValue, Server.LogOptions);
    registry.WriteString(LogFileValue, Server.LogFileName);
    registry.WriteBool(LogAppendValue, Server.LogAppend);
    Server.LogTimeStamps = chkLogTimeStamps->isChecked();
    registry.WriteBool(LogTimeStampsValue, Server.LogTimeStamps);
  });
}

void TfrmLoggingOptions::Button1Click() { ShowHelpTopic("LoggingOptions"); }
