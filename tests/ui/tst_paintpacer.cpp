// The paced painting of the frame: a burst of changes is drawn, the last one included,
// though the window lets at most one paint through per interval.
#include <QLabel>
#include <QVBoxLayout>
#include <QtTest>

#include "ui/paintpacer.h"

namespace {

// Records the text a label showed at each of its paints.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QLabel* label) : label_(label) { label->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted << label_->text();
    return false;
  }
  QStringList painted;

 private:
  QLabel* label_;
};

}  // namespace

class TestPaintPacer : public QObject {
  Q_OBJECT

 private slots:
  void everyBurstEndsPaintedWithItsLastChange() {
    QWidget window;
    auto* label = new QLabel(QStringLiteral("0"));
    (new QVBoxLayout(&window))->addWidget(label);
    PacePainting(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    PaintWatch watch(label);
    for (int round = 1; round <= 3; ++round) {
      // Changes far faster than the interval: the last one is drawn.
      for (int i = 1; i <= 50; ++i) {
        label->setText(QString::number(round * 100 + i));
        QCoreApplication::processEvents();
      }
      const QString last = QString::number(round * 100 + 50);
      QTRY_VERIFY_WITH_TIMEOUT(!watch.painted.isEmpty() && watch.painted.last() == last, 2000);
    }
  }
};

QTEST_MAIN(TestPaintPacer)
#include "tst_paintpacer.moc"
