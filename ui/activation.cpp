#include "ui/activation.h"

#include <QEvent>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QTimer>

#include "ui/paintpacer.h"

namespace {

// The newest window shown and not yet activated, and the frame that paints it.
class PendingActivation : public QObject {
 public:
  void Set(QMdiSubWindow* window, QWidget* frame) {
    window_ = window;
    if (frame != frame_) {
      if (frame_) frame_->removeEventFilter(this);
      frame_ = frame;
      if (frame_) frame_->installEventFilter(this);
    }
    if (QMdiArea* area = window->mdiArea()) {
      if (area != area_) {
        if (area_) disconnect(area_, nullptr, this, nullptr);
        area_ = area;
        // An activation meanwhile (the operator's, a test's, a closing window's
        // successor) wins over the one put off.
        connect(area, &QMdiArea::subWindowActivated, this, [this](QMdiSubWindow* activated) {
          if (activated != nullptr) window_.clear();
        });
      }
    }
    // A frame that is not painted (hidden, minimised) still gets its active window.
    if (!timer_.isActive()) timer_.start(PaintIntervalMs);
  }

  void Activate() {
    timer_.stop();
    QPointer<QMdiSubWindow> window = window_;
    window_.clear();
    if (!window || !window->isVisible()) return;
    QMdiArea* area = window->mdiArea();
    if (area == nullptr) return;
    // Activating a window stacks the one that was active just under it. Had each new
    // window been activated as it came, that one would be where it is now: it goes
    // back there.
    QMdiSubWindow* previous = area->activeSubWindow();
    QMdiSubWindow* above = nullptr;
    if (previous != nullptr && previous != window) {
      const QList<QMdiSubWindow*> order = area->subWindowList(QMdiArea::StackingOrder);
      const qsizetype at = order.indexOf(previous);
      if (at >= 0 && at + 1 < order.size()) above = order[at + 1];
    }
    area->setActiveSubWindow(window);
    if (above != nullptr && above != window && previous != nullptr) previous->stackUnder(above);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == frame_ && event->type() == QEvent::UpdateRequest && window_) Activate();
    return false;
  }

  PendingActivation() {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &PendingActivation::Activate);
  }

 private:
  QPointer<QMdiSubWindow> window_;
  QPointer<QWidget> frame_;
  QPointer<QMdiArea> area_;
  QTimer timer_;
};

PendingActivation& Pending() {
  static auto* pending = new PendingActivation;
  return *pending;
}

}  // namespace

void ShowAndActivateLater(QMdiSubWindow* window, QWidget* frame) {
  // A disabled window is shown without being activated; it is enabled again at once.
  // Only the window itself is marked disabled meanwhile: what setEnabled() would do to
  // each of its parts, twice over, nobody could see. It goes on top of the others, as
  // its activation would have put it.
  const bool disabled = window->testAttribute(Qt::WA_Disabled);
  window->setAttribute(Qt::WA_Disabled, true);
  window->show();
  window->raise();
  window->setAttribute(Qt::WA_Disabled, disabled);
  Pending().Set(window, frame);
}

void ActivatePendingWindow() { Pending().Activate(); }
