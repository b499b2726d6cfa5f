// The connection window lays its parts out at every size an operator or an arrangement
// gives it: from its first 523 by 220 down to its minimum, after Tile and Cascade of
// twelve windows, and at the scale factor this run was started with (CTest runs it at
// QT_SCALE_FACTOR 1, 1.5 and 2). Nothing is drawn over anything else, nothing is cut at
// its parent's edge unless the panel scrolls to it, and every text fits inside its box.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMdiArea>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QtTest>
#include <memory>
#include <vector>

#include "core/console.h"
#include "core/state.h"
#include "support/serverfixture.h"
#include "ui/conn.h"
#include "ui/fields.h"
#include "ui/logview.h"
#include "ui/main.h"

using testing::ServerFixture;

namespace {

// A part of the window, where it lies in the window's body.
struct Part {
  QWidget* widget;
  QString name;
  QRect rect;     // all of it
  QRect visible;  // what its ancestors let be seen
};

QString NameOf(QWidget* widget) {
  if (auto* value = qobject_cast<TValueLabel*>(widget))
    return QStringLiteral("value \"%1\"").arg(value->text());
  if (auto* label = qobject_cast<QLabel*>(widget))
    return QStringLiteral("label \"%1\"").arg(label->text());
  if (auto* field = qobject_cast<TStatusField*>(widget))
    return QStringLiteral("field \"%1\"").arg(field->text());
  if (auto* box = qobject_cast<QGroupBox*>(widget))
    return QStringLiteral("box \"%1\"").arg(box->title());
  return QString::fromLatin1(widget->metaObject()->className());
}

// The title of a group box, where the style draws it, in the box's coordinates.
QRect TitleRect(QGroupBox* box) {
  QStyleOptionGroupBox option;
  option.initFrom(box);
  option.text = box->title();
  option.lineWidth = 1;
  option.midLineWidth = 0;
  option.textAlignment = box->alignment();
  option.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
  if (box->isFlat()) option.features |= QStyleOptionFrame::Flat;
  return box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
}

// What is wrong with the window's layout as it stands; empty when nothing is.
QStringList LayoutFaults(TfrmConnection* window) {
  QWidget* body = window->widget();
  std::vector<QWidget*> widgets = {static_cast<QWidget*>(window->Memo1), window->Panel1,
                                   window->StatusBar1};
  for (QGroupBox* box : body->findChildren<QGroupBox*>()) widgets.push_back(box);
  for (QLabel* label : body->findChildren<QLabel*>()) widgets.push_back(label);
  for (TValueLabel* value : body->findChildren<TValueLabel*>()) widgets.push_back(value);
  for (QWidget* child : window->StatusBar1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
    widgets.push_back(child);
  std::vector<Part> parts;
  QStringList faults;
  for (QWidget* widget : widgets) {
    if (!widget->isVisibleTo(window) || widget->size().isEmpty()) continue;
    const QRect rect(widget->mapTo(body, QPoint(0, 0)), widget->size());
    QRect visible = rect;
    bool scrolls = false;
    for (QWidget* up = widget->parentWidget(); up && up != window; up = up->parentWidget()) {
      const QRect bounds(up->mapTo(body, QPoint(0, 0)), up->size());
      if (visible.isEmpty()) break;  // scrolled out of sight
      if (!bounds.contains(visible)) {
        const bool scrolled = up == window->Panel1->viewport() &&
                              (window->Panel1->verticalScrollBar()->isVisible() ||
                               window->Panel1->horizontalScrollBar()->isVisible());
        if (!scrolled)
          faults << NameOf(widget) + " is cut by " + NameOf(up) +
                        QStringLiteral(" (%1,%2 %3x%4 in %5,%6 %7x%8)")
                            .arg(visible.x())
                            .arg(visible.y())
                            .arg(visible.width())
                            .arg(visible.height())
                            .arg(bounds.x())
                            .arg(bounds.y())
                            .arg(bounds.width())
                            .arg(bounds.height());
        scrolls = scrolls || scrolled;
      }
      visible &= bounds;
    }
    Q_UNUSED(scrolls);
    parts.push_back({widget, NameOf(widget), rect, visible});
    if (auto* box = qobject_cast<QGroupBox*>(widget)) {
      const QRect title = TitleRect(box);
      if (!box->rect().contains(title) ||
          title.width() < box->fontMetrics().horizontalAdvance(box->title()))
        faults << NameOf(box) + " has no room for its title";
      parts.push_back({box, NameOf(box) + "'s title", title.translated(rect.topLeft()),
                       title.translated(rect.topLeft()) & visible});
    }
  }
  // The texts fit their boxes.
  for (const Part& part : parts) {
    QWidget* widget = part.widget;
    if (part.name.endsWith(QStringLiteral("'s title"))) continue;
    if (auto* value = qobject_cast<TValueLabel*>(widget)) {
      const FittedText shown = value->Shown();
      const QFontMetrics metrics(shown.font);
      if (metrics.horizontalAdvance(shown.text) > value->contentsRect().width() ||
          metrics.height() > value->contentsRect().height())
        faults << part.name + " does not fit its box";
      if (value->contentsRect().left() < 2 || value->contentsRect().right() > value->width() - 3)
        faults << part.name + " has no margin in its box";
    } else if (auto* label = qobject_cast<QLabel*>(widget)) {
      const QRect inside = label->contentsRect().adjusted(label->margin(), label->margin(),
                                                          -label->margin(), -label->margin());
      if (label->fontMetrics().horizontalAdvance(label->text()) > inside.width() ||
          label->fontMetrics().height() > inside.height())
        faults << part.name + " does not fit its box";
    } else if (auto* field = qobject_cast<TStatusField*>(widget)) {
      if (field->fontMetrics().horizontalAdvance(field->ShownText()) > field->width() ||
          field->fontMetrics().height() > field->height())
        faults << part.name + " does not fit its box";
    }
  }
  // Nothing lies over anything but its own parts.
  for (size_t i = 0; i < parts.size(); ++i)
    for (size_t j = i + 1; j < parts.size(); ++j) {
      const Part& a = parts[i];
      const Part& b = parts[j];
      if (a.widget == b.widget) continue;
      const bool related = a.widget->isAncestorOf(b.widget) || b.widget->isAncestorOf(a.widget);
      // A box's title lies over nothing inside the box.
      const bool titleOfParent =
          (a.name.endsWith("'s title") && a.widget->isAncestorOf(b.widget)) ||
          (b.name.endsWith("'s title") && b.widget->isAncestorOf(a.widget));
      if (related && !titleOfParent) continue;
      if (a.visible.intersects(b.visible)) faults << a.name + " overlaps " + b.name;
    }
  return faults;
}

// Runs the layouts that the changes asked for.
void Settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::processEvents();
  }
}

}  // namespace

class TestLayout : public QObject {
  Q_OBJECT

  std::unique_ptr<ServerFixture> server;
  std::vector<TfrmConnection*> windows;

  // Twelve windows, with the widest values they usually show, a transfer running and the
  // control connection turned to TLS; one of them with IPv6 addresses, which are too
  // wide for the boxes and must shrink.
  void MakeWindows() {
    for (int i = 0; i < 12; ++i) {
      ConnectionView* view = TheConsole().CreateConnectionView();
      const bool ipv6 = i == 11;
      view->SetAddresses(ipv6 ? "2001:db8:85a3:1234:5678:8a2e:370:7334" : "255.255.255.255",
                         ipv6 ? "fe80::1ff:fe23:4567:890a" : "192.168.100.200");
      view->SetTimeOut(999);
      view->SetBytesIn(9999999999);
      view->SetBytesOut(1234567890123);
      view->SetCaption("anonymous 12:34:56");
      view->SetControlEncryption("TLS 1.3, TLS_AES_256_GCM_SHA384");
      view->SetDataEncryption("TLS 1.3, TLS_AES_256_GCM_SHA384");
      view->TransferStarted(TransferRetr, "a-file-with-a-rather-long-name.iso", 40000000000, 0);
      view->TransferMoved(12300000000);
    }
    // The windows come a turn of the event loop later, with all that their views were told.
    QTRY_COMPARE(server->frame->MdiArea->findChildren<TfrmConnection*>().size(), qsizetype(12));
    for (QMdiSubWindow* window : server->frame->MdiArea->subWindowList(QMdiArea::CreationOrder))
      if (auto* connection = qobject_cast<TfrmConnection*>(window)) {
        connection->TickTransfer(TransferClock::now());
        windows.push_back(connection);
      }
    QCOMPARE(windows.size(), size_t(12));
    Settle();
  }

  static QString Describe(TfrmConnection* window, const QStringList& faults) {
    return QStringLiteral("at %1x%2 (scale %3): %4")
        .arg(window->width())
        .arg(window->height())
        .arg(qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1")))
        .arg(faults.join(QStringLiteral("; ")));
  }

 private slots:
  void init() {
    server = std::make_unique<ServerFixture>();
    QVERIFY(server->Start());
    server->frame->showMaximized();
    MakeWindows();
  }
  void cleanup() {
    windows.clear();
    server.reset();
  }

  void fromTheFirstSizeDownToTheMinimum() {
    TfrmConnection* window = windows.front();
    QCOMPARE(window->size(), QSize(523, 220));
    // At its first size the panel shows both boxes whole, without scrolling.
    QVERIFY(!window->Panel1->verticalScrollBar()->isVisible());
    QVERIFY(!window->Panel1->horizontalScrollBar()->isVisible());
    QCOMPARE(window->Panel1->width(), 159);
    for (TfrmConnection* each : windows) {
      const QStringList faults = LayoutFaults(each);
      QVERIFY2(faults.isEmpty(), qPrintable(Describe(each, faults)));
    }
    const QSize smallest = window->minimumSize();
    QVERIFY(smallest.width() > 159 && smallest.width() < 523);
    QVERIFY(smallest.height() > 0 && smallest.height() < 220);
    for (TfrmConnection* each : {windows.front(), windows.back()})
      for (int width : {523, 460, 400, 330, 260, 200, 0})
        for (int height : {220, 190, 160, 130, 100, 0}) {
          each->resize(width, height);
          Settle();
          QVERIFY(each->width() >= smallest.width() && each->height() >= smallest.height());
          const QStringList faults = LayoutFaults(each);
          QVERIFY2(faults.isEmpty(), qPrintable(Describe(each, faults)));
        }
    // Every usual value shows whole at the first size; the IPv6 address only shrunk.
    windows.front()->resize(523, 220);
    windows.back()->resize(523, 220);
    Settle();
    for (TValueLabel* value : windows.front()->findChildren<TValueLabel*>())
      QCOMPARE(value->Shown().text, value->text());
    const FittedText ipv6 = windows.back()->labFromAddr->Shown();
    QVERIFY(ipv6.font.pointSize() < windows.back()->labFromAddr->font().pointSize());

    // The frame's own fields show their texts whole.
    server->frame->labTotalRate->setText(QStringLiteral("12 transfers, 123 MiB/s"));
    Settle();
    for (TStatusField* field : {server->frame->labServerState, server->frame->labTotalRate}) {
      QVERIFY(field->text().startsWith(QStringLiteral("On line - port ")) ||
              field == server->frame->labTotalRate);
      QCOMPARE(field->ShownText(), field->text());
    }
  }

  void afterTileAndCascade() {
    server->frame->Tile1->trigger();
    Settle();
    for (TfrmConnection* window : windows) {
      const QStringList faults = LayoutFaults(window);
      QVERIFY2(faults.isEmpty(), qPrintable(Describe(window, faults)));
    }
    server->frame->Cascade1->trigger();
    Settle();
    for (TfrmConnection* window : windows) {
      QCOMPARE(window->size(), QSize(523, 220));  // Cascade gives the first size back
      const QStringList faults = LayoutFaults(window);
      QVERIFY2(faults.isEmpty(), qPrintable(Describe(window, faults)));
    }
  }
};

QTEST_MAIN(TestLayout)
#include "tst_layout.moc"
