#include "ui/help.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/main.h"

namespace {

QString helpFolder = QString::fromLatin1(HelpFileName);
QPointer<THelpWindow> helpWindow;

// The page that holds each topic; the topic is the anchor's name in it.
struct Topic {
  const char* id;
  const char* page;
};
constexpr Topic Topics[] = {
    {"GeneralSecurity", "settings.html"},
    {"UserSecurity", "accounts.html"},
    {"LoggingOptions", "logging.html"},
};

QUrl HelpPage(const QString& page) {
  return QUrl(QStringLiteral("qrc:/%1/%2").arg(helpFolder, page));
}

// The help window, made on first use. It belongs to the window that the operator is
// working in: a modal dialog whose Help button was pressed blocks every window but its
// own, so the help then becomes the dialog's, and otherwise the frame's.
THelpWindow* Window() {
  QWidget* owner = QApplication::activeModalWidget();
  if (!owner) owner = frmMain;
  if (!helpWindow) {
    helpWindow = new THelpWindow(owner);
  } else if (helpWindow->parentWidget() != owner) {
    const QRect place = helpWindow->geometry();
    helpWindow->setParent(owner, helpWindow->windowFlags());
    helpWindow->setGeometry(place);
  }
  return helpWindow;
}

void Present(THelpWindow* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace

void SetHelpFile(const std::string& name) { helpFolder = QString::fromStdString(name); }

void ShowHelpContents() {
  THelpWindow* window = Window();
  window->Open(HelpPage(QStringLiteral("index.html")));
  Present(window);
}

void ShowHelpTopic(const std::string& topic) {
  for (const Topic& known : Topics) {
    if (topic != known.id) continue;
    THelpWindow* window = Window();
    QUrl page = HelpPage(QLatin1String(known.page));
    page.setFragment(QLatin1String(known.id));
    window->Open(page);
    Present(window);
    return;
  }
  ShowHelpContents();
}

THelpWindow* TheHelpWindow() { return helpWindow; }

THelpWindow::THelpWindow(QWidget* owner)
    : QWidget(owner, Qt::Window),
      cmdContents(new QToolButton),
      cmdBack(new QToolButton),
      cmdForward(new QToolButton),
      Browser(new QTextBrowser) {
  InitConsoleResources();
  setObjectName(QStringLiteral("frmHelp"));
  setWindowTitle(QStringLiteral("Help"));
  setWindowIcon(ConsoleIcon(QStringLiteral("help")));
  setAttribute(Qt::WA_DeleteOnClose, false);

  cmdContents->setText(QStringLiteral("&Contents"));
  cmdBack->setText(QStringLiteral("&Back"));
  cmdForward->setText(QStringLiteral("&Forward"));
  cmdBack->setEnabled(false);
  cmdForward->setEnabled(false);
  connect(cmdContents, &QToolButton::clicked, this,
          [this] { Open(HelpPage(QStringLiteral("index.html"))); });
  connect(cmdBack, &QToolButton::clicked, Browser, &QTextBrowser::backward);
  connect(cmdForward, &QToolButton::clicked, Browser, &QTextBrowser::forward);
  connect(Browser, &QTextBrowser::backwardAvailable, cmdBack, &QToolButton::setEnabled);
  connect(Browser, &QTextBrowser::forwardAvailable, cmdForward, &QToolButton::setEnabled);
  // Links to anything but the help's own pages are not followed.
  Browser->setOpenExternalLinks(false);
  Browser->setOpenLinks(true);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(cmdContents);
  buttons->addWidget(cmdBack);
  buttons->addWidget(cmdForward);
  buttons->addStretch();
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->addLayout(buttons);
  layout->addWidget(Browser, 1);
  resize(680, 560);
}

THelpWindow::~THelpWindow() = default;

void THelpWindow::Open(const QUrl& page) {
  // The same page again with another place in it moves there; setSource alone would
  // not scroll when only the place differs from what is shown.
  Browser->setSource(page);
  if (!page.fragment().isEmpty()) Browser->scrollToAnchor(page.fragment());
}
