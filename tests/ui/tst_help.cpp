// The help window: its contents from the frame, the dialogs' topics at their places,
// links that lead somewhere, and a help that works beside a modal dialog.
#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QMdiArea>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>
#include <memory>

#include "support/serverfixture.h"
#include "ui/About.h"
#include "ui/help.h"
#include "ui/main.h"
#include "ui/palette.h"

using testing::ServerFixture;

namespace {

// Where the anchor of that name lies in the document, in the document's pixels; -1
// when the document has none of that name.
qreal AnchorTop(QTextBrowser* browser, const QString& name) {
  // An anchor's name is held in the character format of the text it marks, so the walk goes
  // through each block's fragments. The result is the top of the whole block: an anchor in the
  // middle of a paragraph gives that paragraph's first line.
  QTextDocument* document = browser->document();
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it)
      if (it.fragment().charFormat().anchorNames().contains(name))
        return document->documentLayout()->blockBoundingRect(block).top();
  // No block starts above the document's top, so a negative result cannot be mistaken for a place;
  // callers test for >= 0.
  return -1;
}

// The file name leaves out folder and fragment: qrc:/Kelvadon.hlp/settings.html#Bans gives
// "settings.html". Two topics on one page look the same here, so tests that care about the place
// compare the fragment as well.
QString Page(THelpWindow* help) { return help->Browser->source().fileName(); }

// Screen coordinates, because the help window's frameGeometry() is in them too; a child's own
// geometry() is relative to its parent and could not be compared with it.
QRect GlobalRect(QWidget* widget) { return {widget->mapToGlobal(QPoint(0, 0)), widget->size()}; }

// The colour the page shown draws its first heading of `level` in.
QColor HeadingColour(QTextBrowser* browser, int level) {
  // Reads the block's own character format, not that of its fragments. Ordinary text has heading
  // level 0 and is passed over. A page without a heading of that level gives an invalid colour,
  // which isValid() tells apart from black.
  for (QTextBlock block = browser->document()->begin(); block.isValid(); block = block.next())
    if (block.blockFormat().headingLevel() == level) return block.charFormat().foreground().color();
  return {};
}

// Fusion's dark palette, as a dark desktop theme gives it.
QPalette DarkPalette() {
  // setColor without a colour group sets the active, inactive and disabled groups alike, so the
  // colours hold whether or not the window under test has the focus.
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
  dark.setColor(QPalette::WindowText, Qt::white);
  dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
  dark.setColor(QPalette::AlternateBase, QColor(0x42, 0x42, 0x42));
  dark.setColor(QPalette::Text, Qt::white);
  dark.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
  dark.setColor(QPalette::ButtonText, Qt::white);
  dark.setColor(QPalette::Highlight, QColor(0x2a, 0x82, 0xda));
  dark.setColor(QPalette::HighlightedText, Qt::white);
  dark.setColor(QPalette::Link, QColor(0x00, 0x00, 0xff));
  return dark;
}

}  // namespace

// Qt Test runs init() and cleanup() around each test function and each of its data rows, so every
// row gets a server and frame of its own.
class TestHelp : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;

 private slots:
  void init() {
    // A check that fails here keeps the test function from running, which is why the tests use
    // server->frame without testing it first.
    server = std::make_unique<ServerFixture>();
    QVERIFY(server->Start());
  }
  // The old fixture has to go before the next init(): an assignment there builds the new one first
  // and destroys the old one afterwards, so two would exist at once.
  void cleanup() { server.reset(); }

  void contentsOpenFromTheToolBarAndTheMenu() {
    QTest::mouseClick(server->frame->spdHelp, Qt::LeftButton);
    THelpWindow* help = TheHelpWindow();
    QVERIFY(help);
    QVERIFY(help->isVisible());
    QCOMPARE(Page(help), QStringLiteral("index.html"));
    // The qrc scheme shows that the page comes from the resources built into the program, not from
    // a file on disk.
    QCOMPARE(help->Browser->source().scheme(), QStringLiteral("qrc"));
    QVERIFY(help->Browser->toPlainText().contains(QStringLiteral("Contents")));

    // Leaves the contents page first; otherwise the check after the menu item would pass on the
    // page still open from the tool bar's click.
    ShowHelpTopic("UserSecurity");
    QCOMPARE(Page(help), QStringLiteral("accounts.html"));
    server->frame->HelpTopics1->trigger();
    QCOMPARE(TheHelpWindow(), help);  // one help window
    QCOMPARE(Page(help), QStringLiteral("index.html"));
  }

  // Two topics share settings.html, so for these the page name proves little, and the fragment and
  // scroll position tell them apart.
  void topicsOpenAtTheirPlaces_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("page");
    QTest::newRow("General Security") << "GeneralSecurity"
                                      << "settings.html";
    QTest::newRow("User Security") << "UserSecurity"
                                   << "accounts.html";
    QTest::newRow("Logging Options") << "LoggingOptions"
                                     << "logging.html";
    QTest::newRow("Bans") << "Bans"
                          << "settings.html";
  }
  void topicsOpenAtTheirPlaces() {
    QFETCH(QString, topic);
    QFETCH(QString, page);
    ShowHelpContents();
    THelpWindow* help = TheHelpWindow();
    // The scroll range depends on the size the view is laid out at, so the window must be on the
    // screen before positions are compared.
    QVERIFY(QTest::qWaitForWindowExposed(help));
    ShowHelpTopic(topic.toStdString());
    QCOMPARE(Page(help), page);
    QCOMPARE(help->Browser->source().fragment(), topic);
    const qreal top = AnchorTop(help->Browser, topic);
    QVERIFY2(top >= 0, "the page has no anchor of the topic's name");
    // The view starts at the anchor, or as far down as the page goes.
    QScrollBar* scroll = help->Browser->verticalScrollBar();
    // With a scroll maximum of 300, an anchor at 120.7 is expected at 120, and one at 450 at 300.
    // A page that fits the view has a maximum of 0, so 0 is expected wherever the anchor lies.
    const int expected = std::min(scroll->maximum(), static_cast<int>(top));
    QVERIFY2(std::abs(scroll->value() - expected) <= 2,
             qPrintable(QStringLiteral("at %1, anchor at %2").arg(scroll->value()).arg(top)));

    // Opening the contents and then the topic again lands there again.
    ShowHelpContents();
    QCOMPARE(scroll->value(), 0);
    ShowHelpTopic(topic.toStdString());
    QVERIFY(std::abs(scroll->value() - expected) <= 2);
  }

  // F1 in the frame opens the contents, beside the frame's window area rather than over
  // its tool bar; Esc closes the help.
  void helpKeysOpenAndCloseTheHelp() {
    TfrmMain* frame = server->frame;
    frame->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(frame));
    // The key goes to a widget inside the frame, as when the focus is there. The frame was made
    // active first because Qt matches a window's shortcuts only while that window is active.
    QTest::keyClick(frame->MdiArea, Qt::Key_F1);
    THelpWindow* help = TheHelpWindow();
    QVERIFY(help && help->isVisible());
    QCOMPARE(Page(help), QStringLiteral("index.html"));
    const QRect work = GlobalRect(frame->MdiArea->viewport());
    QVERIFY(!help->frameGeometry().intersects(GlobalRect(frame->ToolBar1)));
    QVERIFY(!help->frameGeometry().intersects(GlobalRect(frame->menuBar())));
    QCOMPARE(help->frameGeometry().top(), work.top());
    QTest::keyClick(help->Browser, Qt::Key_Escape);
    QVERIFY(!help->isVisible());
    // F1 over the tool bar too: the frame has no topic of its own.
    QTest::keyClick(frame->ToolBar1, Qt::Key_F1);
    // The same pointer is used after the close, so Esc must hide the window without deleting it,
    // and F1 must show that very window again.
    QVERIFY(help->isVisible());
    QTest::keyClick(help, Qt::Key_Escape);
    QVERIFY(!help->isVisible());
  }

  void helpKeyOpensTheDialogsTopics_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("topic");
    QTest::newRow("General Security") << "General1"
                                      << "settings.html"
                                      << "GeneralSecurity";
    QTest::newRow("User Security") << "Users1"
                                   << "accounts.html"
                                   << "UserSecurity";
    QTest::newRow("Logging Options") << "Logging1"
                                     << "logging.html"
                                     << "LoggingOptions";
    QTest::newRow("Bans") << "Bans1"
                          << "settings.html"
                          << "Bans";
    // The empty topic is compared with the address's fragment: the contents page opens with none.
    QTest::newRow("Options, without a topic") << "Options1"
                                              << "index.html"
                                              << "";
  }
  void helpKeyOpensTheDialogsTopics() {
    QFETCH(QString, item);
    QFETCH(QString, page);
    QFETCH(QString, topic);
    QString shownPage, shownPlace;
    bool closedByEsc = false;
    // The timer is set before the trigger because a modal dialog runs its own event loop and
    // trigger() returns only when it has closed. The timer fires inside that loop, while the
    // locals captured by reference are still alive.
    QTimer::singleShot(0, this, [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      // A failed QVERIFY returns from the lambda at once. Without this guard the dialog would stay
      // open and its loop would never hand control back to the test. The guard is set before the
      // null check, so it tests the pointer itself.
      const auto closeAtEnd = qScopeGuard([dialog] {
        if (dialog) dialog->close();
      });
      QVERIFY(dialog);
      // A dialog in which no widget has taken the focus reports null; the key then goes to the
      // dialog itself.
      QWidget* focus = dialog->focusWidget() ? dialog->focusWidget() : dialog;
      QTest::keyClick(focus, Qt::Key_F1);
      THelpWindow* window = TheHelpWindow();
      QVERIFY(window && window->isVisible());
      shownPage = Page(window);
      shownPlace = window->Browser->source().fragment();
      // Esc in the help closes the help, not the dialog under it.
      QTest::keyClick(window->Browser, Qt::Key_Escape);
      // Taken before the guard closes the dialog, so a dialog no longer visible here was closed by
      // the Esc.
      closedByEsc = !window->isVisible() && dialog->isVisible();
    });
    server->frame->findChild<QAction*>(item)->trigger();
    QCOMPARE(shownPage, page);
    QCOMPARE(shownPlace, topic);
    QVERIFY(closedByEsc);
  }

  // The help's headings, tables and code, and the about box's blue name, read in a
  // dark palette as in a light one.
  void coloursFollowThePalette() {
    const QPalette light = QApplication::palette();
    ShowHelpTopic("GeneralSecurity");
    QTextBrowser* browser = TheHelpWindow()->Browser;
    const QColor lightHeading = HeadingColour(browser, 1);
    QVERIFY(lightHeading.isValid());
    QVERIFY(Contrast(lightHeading, browser->palette().color(QPalette::Base)) >= 4.5);
    QCOMPARE(AboutBox->ProductName->palette().color(QPalette::WindowText), QColor(Qt::blue));

    // The palette belongs to the whole application and would carry over into later tests if a
    // failed check returned early.
    const auto restore = qScopeGuard([light] { QApplication::setPalette(light); });
    QApplication::setPalette(DarkPalette());
    // Lets work queued by the palette change run before any colour is read.
    QCoreApplication::processEvents();
    const QColor base = browser->palette().color(QPalette::Base);
    // Shows that the dark palette has reached the browser; without that the contrasts below would
    // be measured against the light background.
    QCOMPARE(base, QColor(0x2a, 0x2a, 0x2a));
    for (int level : {1, 2}) {
      const QColor heading = HeadingColour(browser, level);
      QVERIFY2(Contrast(heading, base) >= 4.5, qPrintable(heading.name()));
      QVERIFY(heading != lightHeading);
    }
    const QColor name = AboutBox->ProductName->palette().color(QPalette::WindowText);
    QVERIFY2(Contrast(name, AboutBox->palette().color(QPalette::Window)) >= 4.5,
             qPrintable(name.name()));
    QVERIFY(name.blue() > name.red() && name.blue() > name.green());  // still a blue

    // Back in the light palette, the colours are the light ones again.
    QApplication::setPalette(light);
    QCoreApplication::processEvents();
    QCOMPARE(HeadingColour(browser, 1), lightHeading);
    QCOMPARE(AboutBox->ProductName->palette().color(QPalette::WindowText), QColor(Qt::blue));
  }

  void anUnknownTopicOpensTheContents() {
    ShowHelpTopic("NoSuchTopic");
    QCOMPARE(Page(TheHelpWindow()), QStringLiteral("index.html"));
  }

  void everyLinkLeadsToAPageAndPlaceThatExist() {
    // Same resources, two spellings: QDir and QFile take ":/", while QUrl takes "qrc:/".
    const QDir folder(QStringLiteral(":/Kelvadon.hlp"));
    const QStringList pages = folder.entryList({QStringLiteral("*.html")});
    QVERIFY(pages.contains(QStringLiteral("index.html")));
    ShowHelpContents();
    QTextBrowser* browser = TheHelpWindow()->Browser;
    int links = 0;
    for (const QString& page : pages) {
      browser->setSource(QUrl(QStringLiteral("qrc:/Kelvadon.hlp/") + page));
      QVERIFY2(!browser->document()->isEmpty(), qPrintable(page));
      // The targets are gathered before they are followed. A link whose text changes format midway
      // spans several fragments and is listed once for each.
      QStringList targets;
      QTextDocument* document = browser->document();
      for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
          if (const QString href = it.fragment().charFormat().anchorHref(); !href.isEmpty())
            targets << href;
      for (const QString& target : targets) {
        ++links;
        // On index.html, "settings.html#Bans" would become qrc:/Kelvadon.hlp/settings.html#Bans,
        // while a bare "#Bans" would stay on index.html. A link to the web keeps its own scheme
        // and fails the next check.
        const QUrl url = browser->source().resolved(QUrl(target));
        QVERIFY2(url.scheme() == QLatin1String("qrc"), qPrintable(page + ": " + target));
        QVERIFY2(QFile::exists(QLatin1Char(':') + url.path()), qPrintable(page + ": " + target));
        if (url.hasFragment()) {
          // A second browser opens the target, because the first one's source is the base against
          // which the page's remaining links are resolved.
          QTextBrowser other;
          other.setSource(url);
          QVERIFY2(AnchorTop(&other, url.fragment()) >= 0, qPrintable(page + ": " + target));
        }
      }
    }
    // Keeps the test from passing on nothing, should the walk find no links to check.
    QVERIFY(links > 10);
  }

  void dialogsHelpButtonsOpenTheirTopicsBesideTheDialog_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("topic");
    QTest::newRow("General Security") << "General1"
                                      << "Button3"
                                      << "GeneralSecurity";
    QTest::newRow("User Security") << "Users1"
                                   << "Button1"
                                   << "UserSecurity";
    QTest::newRow("Logging Options") << "Logging1"
                                     << "Button1"
                                     << "LoggingOptions";
    QTest::newRow("Bans") << "Bans1"
                          << "Button3"
                          << "Bans";
  }
  void dialogsHelpButtonsOpenTheirTopicsBesideTheDialog() {
    QFETCH(QString, item);
    QFETCH(QString, topic);
    // The dialog runs modally and blocks every other window; the help that its Help
    // button opens must still take the operator's clicks.
    QString page, place, afterClick;
    QTimer::singleShot(0, this, [&] {
      QWidget* dialog = QApplication::activeModalWidget();
      const auto closeAtEnd = qScopeGuard([dialog] {
        if (dialog) dialog->close();
      });
      QVERIFY(dialog);
      QPushButton* help = nullptr;
      // The button is found by its caption, mnemonic included.
      for (QPushButton* candidate : dialog->findChildren<QPushButton*>())
        if (candidate->text() == QStringLiteral("&Help")) help = candidate;
      QVERIFY(help);
      QTest::mouseClick(help, Qt::LeftButton);
      THelpWindow* window = TheHelpWindow();
      QVERIFY(window && QTest::qWaitForWindowExposed(window));
      page = Page(window);
      place = window->Browser->source().fragment();
      // A click as the window system delivers it, which a blocked window would not get.
      const QPoint contents =
          window->cmdContents->mapTo(window, window->cmdContents->rect().center());
      // The overload for a QWidget would hand the event straight to the button and succeed even in
      // a blocked window; this one passes through Qt's modality check.
      QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, contents);
      // If the page never changes, this returns from the lambda with afterClick still empty; the
      // guard closes the dialog and the check after the trigger fails too.
      QTRY_COMPARE(Page(window), QStringLiteral("index.html"));
      afterClick = Page(window);
    });
    server->frame->findChild<QAction*>(item)->trigger();
    QCOMPARE(place, topic);
    QVERIFY(!page.isEmpty());
    QCOMPARE(afterClick, QStringLiteral("index.html"));
    // The dialog gone, the help belongs to the frame again at its next opening.
    ShowHelpContents();
    QCOMPARE(TheHelpWindow()->parentWidget(), server->frame);
  }
};

// The macro supplies main() with the QApplication that widgets need. The moc file is included
// because the Q_OBJECT class is defined in this source file, and its meta-object code needs that
// definition.
QTEST_MAIN(TestHelp)
#include "tst_help.moc"
