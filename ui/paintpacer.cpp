#include "ui/paintpacer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QWidget>

namespace {

// Lets a window's update request through when its last paint is PaintIntervalMs old;
// an earlier one waits, and one request made for it when that time has come.
class PaintPacer : public QObject {
 public:
  explicit PaintPacer(QWidget* window) : QObject(window), window_(window) {
    clock_.start();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] {
      QCoreApplication::postEvent(window_, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    });
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_ || event->type() != QEvent::UpdateRequest) return false;
    const qint64 since = clock_.elapsed() - lastPaint_;
    if (since >= PaintIntervalMs) {
      lastPaint_ = clock_.elapsed();
      return false;
    }
    // Until the request is let through, the window asks for no other: the one made when
    // the time has come paints everything that changed meanwhile.
    if (!timer_.isActive()) timer_.start(static_cast<int>(PaintIntervalMs - since));
    return true;
  }

 private:
  QWidget* window_;
  QElapsedTimer clock_;
  qint64 lastPaint_ = -PaintIntervalMs;
  QTimer timer_;
};

}  // namespace

void PacePainting(QWidget* window) { new PaintPacer(window); }
