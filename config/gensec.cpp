#include "config/gensec.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <string>

#include "config/settings.h"
#include "core/state.h"
#include "platform/registry.h"
#include "ui/help.h"

TfrmGeneralSecurity* frmGeneralSecurity = nullptr;

namespace {

// The number in one of the two edits. A text the operator changed must be one that the
// key filter would have let through, a whole number of at most three digits, however it
// got there: a pasted sign, blank or letter, or a longer number, is refused with the
// conversion's message. A text left as it was shown is the stored value, written back.
int32_t EditNumber(const QLineEdit* edit, const QString& shown) {
  const std::string text = AnsiBytes(edit->text());
  if (edit->text() != shown) {
    const bool typeable =
        !text.empty() && text.size() <= size_t(GeneralSecurityDigits) &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!typeable) throw ConversionError("'" + text + "' is not a valid integer value");
  }
  return StrToInt(text);
}

}  // namespace

TfrmGeneralSecurity::TfrmGeneralSecurity(QWidget* parent)
    : TModalDialog(parent),
      edtMaxUsers(new QLineEdit),
      edtTimeOut(new QLineEdit),
      chkEnableSecurity(new QCheckBox(QStringLiteral("Enable Security System"))),
      Button1(Button("Button1", QStringLiteral("&OK"))),
      Button2(Button("Button2", QStringLiteral("&Cancel"))),
      Button3(Button("Button3", QStringLiteral("&Help"))) {
  setObjectName(QStringLiteral("frmGeneralSecurity"));
  setWindowTitle(QStringLiteral("General Security Options"));
  edtMaxUsers->setObjectName(QStringLiteral("edtMaxUsers"));
  edtTimeOut->setObjectName(QStringLiteral("edtTimeOut"));
  chkEnableSecurity->setObjectName(QStringLiteral("chkEnableSecurity"));

  for (QLineEdit* edit : {edtMaxUsers, edtTimeOut}) {
    edit->setMaxLength(GeneralSecurityDigits);
    edit->installEventFilter(this);
  }
  chkEnableSecurity->setVisible(false);

  auto* fields = new QFormLayout;
  fields->addRow(QStringLiteral("Maximum Concurrent Users :"), edtMaxUsers);
  fields->addRow(QStringLiteral("Idle Connection Timeout (minutes)"), edtTimeOut);
  fields->addRow(chkEnableSecurity);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(ButtonRow({Button1, Button2, Button3}));
  layout->setSizeConstraint(QLayout::SetFixedSize);

  TabChain({edtMaxUsers, edtTimeOut, chkEnableSecurity, Button1, Button2, Button3});

  connect(Button1, &QPushButton::clicked, this, &TfrmGeneralSecurity::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TfrmGeneralSecurity::reject);
  connect(Button3, &QPushButton::clicked, this, &TfrmGeneralSecurity::Button3Click);
}

TfrmGeneralSecurity::~TfrmGeneralSecurity() {
  if (frmGeneralSecurity == this) frmGeneralSecurity = nullptr;
}

bool TfrmGeneralSecurity::edtMaxUsersKeyPress(QChar key) {
  return (key >= QLatin1Char('0') && key <= QLatin1Char('9')) || key == QLatin1Char('\b');
}

bool TfrmGeneralSecurity::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == edtMaxUsers || watched == edtTimeOut) && event->type() == QEvent::KeyPress) {
    // Keys that type no character (arrows, Delete) and the short-cuts with Ctrl (paste
    // among them) are not characters to filter.
    const auto* press = static_cast<QKeyEvent*>(event);
    if (press->modifiers() & Qt::ControlModifier) return false;
    for (const QChar key : press->text())
      if (key.isPrint() && !edtMaxUsersKeyPress(key)) return true;
  }
  return TModalDialog::eventFilter(watched, event);
}

void TfrmGeneralSecurity::FormShow() {
  chkEnableSecurity->setChecked(Server.EnableSecurity);
  SetLimitedText(edtMaxUsers, std::to_string(Server.MaxUsers), GeneralSecurityDigits);
  SetLimitedText(edtTimeOut, std::to_string(Server.IdleTimeout), GeneralSecurityDigits);
  shownMaxUsers_ = edtMaxUsers->text();
  shownTimeOut_ = edtTimeOut->text();
  edtMaxUsers->setFocus();
}

void TfrmGeneralSecurity::Button1Click() {
  CloseWithOk([this] {
    if (edtMaxUsers->text().isEmpty()) edtMaxUsers->setText(QStringLiteral("1"));
    if (edtTimeOut->text().isEmpty()) edtTimeOut->setText(QStringLiteral("5"));
    Server.EnableSecurity = chkEnableSecurity->isChecked();
    Server.MaxUsers = EditNumber(edtMaxUsers, shownMaxUsers_);
    Server.IdleTimeout = EditNumber(edtTimeOut, shownTimeOut_);
    platform::Registry& registry = OpenSettingsKey();
    registry.WriteBool(EnableSecurityValue, Server.EnableSecurity);
    registry.WriteInteger(MaximumUsersValue, Server.MaxUsers);
    registry.WriteInteger(IdleTimeoutValue, Server.IdleTimeout);
  });
}

void TfrmGeneralSecurity::Button3Click() { ShowHelpTopic("GeneralSecurity"); }
