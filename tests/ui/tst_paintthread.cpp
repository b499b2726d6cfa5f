// Painting stays on the thread that paints: tall widgets, whose fills Qt would hand to a
// pool of threads and wait for, are drawn without starting any thread, and drawn whole.
#include <QDir>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QtTest>

namespace {

int ThreadsOfThisProcess() {
  return static_cast<int>(
      QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// How many colours an image holds, up to `most`.
int ColoursIn(const QImage& image, int most) {
  QSet<QRgb> seen;
  for (int y = 0; y < image.height() && seen.size() < most; ++y)
    for (int x = 0; x < image.width() && seen.size() < most; ++x) seen.insert(image.pixel(x, y));
  return static_cast<int>(seen.size());
}

}  // namespace

class TestPaintThread : public QObject {
  Q_OBJECT

 private slots:
  void tallWidgetsArePaintedHere() {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* group = new QGroupBox(QStringLiteral("Group"));
    auto* log = new QPlainTextEdit;
    log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    for (int i = 0; i < 200; ++i) log->appendPlainText(QStringLiteral("line %1").arg(i));
    (new QVBoxLayout(group))->addWidget(log);
    layout->addWidget(group);
    window.resize(480, 720);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const int before = ThreadsOfThisProcess();
    QImage painted;
    for (int i = 0; i < 5; ++i) painted = window.grab().toImage();
    QCOMPARE(ThreadsOfThisProcess(), before);
    // Drawn whole: the frame, the text, the scroll bar's shades.
    QCOMPARE(painted.size(), window.size() * window.devicePixelRatio());
    QVERIFY(ColoursIn(painted, 8) >= 8);
  }
};

QTEST_MAIN(TestPaintThread)
#include "tst_paintthread.moc"
