#include "config/options.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QVBoxLayout>

#include "config/settings.h"
#include "core/state.h"
#include "platform/registry.h"

TfrmOptions* frmOptions = nullptr;

namespace {

// The memo shows one line per line of the text, whichever line ends it was stored with;
// its text joins them with CR LF.
QString MemoText(const std::string& text) {
  return AnsiText(text).replace(QRegularExpression(QStringLiteral("\r\n|\r")),
                                QStringLiteral("\n"));
}

std::string StoredText(const QPlainTextEdit* memo) {
  return AnsiBytes(memo->toPlainText().replace(QLatin1Char('\n'), QStringLiteral("\r\n")));
}

}  // namespace

TfrmOptions::TfrmOptions(QWidget* parent)
    : TModalDialog(parent),
      PageControl1(new QTabWidget),
      TabSheet1(new QWidget),
      memWelcome(new QPlainTextEdit),
      memGoodbye(new QLineEdit),
      cmdOK(Button("cmdOK", QStringLiteral("&OK"))),
      Button1(Button("Button1", QStringLiteral("&Cancel"))) {
  setObjectName(QStringLiteral("frmOptions"));
  setWindowTitle(QStringLiteral("Options"));
  PageControl1->setObjectName(QStringLiteral("PageControl1"));
  TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
  memWelcome->setObjectName(QStringLiteral("memWelcome"));
  memGoodbye->setObjectName(QStringLiteral("memGoodbye"));

  memWelcome->setTabChangesFocus(true);
  memWelcome->setLineWrapMode(QPlainTextEdit::NoWrap);
  memGoodbye->setMaxLength(GoodbyeMessageLength);

  auto* page = new QVBoxLayout(TabSheet1);
  page->addWidget(new QLabel(QStringLiteral("Welcome Message :")));
  page->addWidget(memWelcome);
  page->addWidget(new QLabel(QStringLiteral("Goodbye Message :")));
  page->addWidget(memGoodbye);
  PageControl1->addTab(TabSheet1, QStringLiteral("Connection Messages"));

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cmdOK);
  buttons->addWidget(Button1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PageControl1);
  layout->addLayout(buttons);
  resize(480, 360);

  setTabOrder(memWelcome, memGoodbye);
  setTabOrder(memGoodbye, cmdOK);
  setTabOrder(cmdOK, Button1);

  connect(cmdOK, &QPushButton::clicked, this, &TfrmOptions::cmdOKClick);
  connect(Button1, &QPushButton::clicked, this, &TfrmOptions::reject);
}

TfrmOptions::~TfrmOptions() {
  if (frmOptions == this) frmOptions = nullptr;
}

void TfrmOptions::FormShow() {
  memWelcome->setPlainText(MemoText(Server.WelcomeMessage));
  SetLimitedText(memGoodbye, Server.GoodbyeMessage, GoodbyeMessageLength);
  PageControl1->setCurrentWidget(TabSheet1);
  memWelcome->setFocus();
}

void TfrmOptions::cmdOKClick() {
  CloseWithOk([this] {
    platform::Registry& registry = OpenSettingsKey();
    Server.WelcomeMessage = StoredText(memWelcome);
    registry.WriteString(WelcomeMessageValue, Server.WelcomeMessage);
    Server.GoodbyeMessage = AnsiBytes(memGoodbye->text());
    registry.WriteString(GoodbyeMessageValue, Server.GoodbyeMessage);
  });
}
