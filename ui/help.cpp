#include "ui/help.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMdiArea>
#include <QPointer>
#include <QScreen>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/icons.h"
#include "ui/main.h"
#include "ui/palette.h"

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
    {"Bans", "settings.html"},
};

// The dialogs that have a topic of their own, by their class.
struct DialogTopic {
  const char* dialogClass;
  const char* topic;
};
constexpr DialogTopic DialogTopics[] = {
    {"TfrmGeneralSecurity", "GeneralSecurity"},
    {"TfrmUserSecurity", "UserSecurity"},
    {"TfrmLoggingOptions", "LoggingOptions"},
    {"TfrmBans", "Bans"},
};

// Where the help first opens: beside the frame's window area, on the right, where the
// screen has room for it there, and otherwise over the right of the area; its top level
// with the area's, below the frame's menus and tool bar.
void PlaceBesideWorkArea(QWidget* help) {
  if (!frmMain || !frmMain->isVisible()) return;
  QWidget* area = frmMain->MdiArea->viewport();
  const QRect work(area->mapToGlobal(QPoint(0, 0)), area->size());
  const QScreen* screen = frmMain->screen();
  const QRect room = screen ? screen->availableGeometry() : work;
  const QRect frame = frmMain->frameGeometry();
  QSize size = help->size();
  size.setHeight(std::min(size.height(), std::max(room.bottom() - work.top() + 1, 200)));
  size.setWidth(std::min(size.width(), room.width()));
  help->resize(size);
  int x = frame.right() + 1;
  if (x + size.width() - 1 > room.right())
    x = std::max(work.right() - size.width() + 1, room.left());
  help->move(x, work.top());
}

// F1 from anywhere in the program, as the desktop's help key.
class HelpKeys : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_F1 || key->modifiers() != Qt::NoModifier) return false;
    ShowHelpTopic(HelpTopicOf(static_cast<QWidget*>(watched)));
    return true;
  }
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
  static QPointer<THelpWindow> placed;
  if (placed != window) {
    placed = window;
    PlaceBesideWorkArea(window);
  }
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

void InstallHelpKeys(QWidget* frame) {
  QApplication::instance()->installEventFilter(new HelpKeys(frame));
}

std::string HelpTopicOf(const QWidget* widget) {
  for (const QWidget* at = widget; at != nullptr; at = at->parentWidget())
    for (const DialogTopic& known : DialogTopics)
      if (at->inherits(known.dialogClass)) return known.topic;
  return {};
}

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
  ApplyPalette();
}

void THelpWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void THelpWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange) {
    ApplyPalette();
    if (!Browser->source().isEmpty()) Browser->reload();
  }
}

void THelpWindow::ApplyPalette() {
  // The window's own palette: the browser inside it takes the new one only after this.
  const QPalette palette = this->palette();
  const QColor base = palette.color(QPalette::Base);
  const QColor text = palette.color(QPalette::Text);
  const QColor accent = palette.color(QPalette::Highlight);
  auto css = [](const QColor& color) { return color.name(); };
  const QString sheet =
      QStringLiteral(
          "h1, h2 { color: %1; } h3 { color: %2; } th { background-color: %3; color: %4; } "
          "code { color: %5; } .note { color: %6; } a { color: %7; }")
          .arg(css(ReadableOn(Mix(text, accent, 0.6), base)),
               css(ReadableOn(Mix(text, accent, 0.45), base)), css(Mix(base, accent, 0.18)),
               css(ReadableOn(text, Mix(base, accent, 0.18))),
               css(ReadableOn(Mix(text, QColor(0xa0, 0x52, 0x2d), 0.55), base)),
               css(ReadableOn(Mix(text, base, 0.3), base)),
               css(ReadableOn(palette.color(QPalette::Link), base)));
  Browser->document()->setDefaultStyleSheet(sheet);
}

THelpWindow::~THelpWindow() = default;

void THelpWindow::Open(const QUrl& page) {
  // The same page again with another place in it moves there; setSource alone would
  // not scroll when only the place differs from what is shown.
  Browser->setSource(page);
  if (!page.fragment().isEmpty()) Browser->scrollToAnchor(page.fragment());
}
