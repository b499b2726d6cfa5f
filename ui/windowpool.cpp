#include "ui/windowpool.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QMdiArea>
#include <QPointer>
#include <algorithm>
#include <vector>

#include "core/state.h"
#include "ui/conn.h"

namespace {

struct Pool {
  std::vector<QPointer<TfrmConnection>> parked;
  int waiting = 0;  // closed, and parked once their event has ended
};

Pool& ThePool() {
  static Pool pool;
  return pool;
}

void Park(TfrmConnection* window) {
  // A window that a slot still holds would show that client's next lines in another's
  // window; it goes as it always went.
  if (FindWindowSlot(window) != 0 || window->isVisible()) {
    window->deleteLater();
    return;
  }
  window->Empty();
  ThePool().parked.emplace_back(window);
}

// Parks its window when its own deletion is delivered: a deletion asked for during an
// event is delivered once that event has been handled (and, asked for in a modal box's
// loop, once control is back in that loop), exactly when the window's own deletion
// would have been. A window destroyed first takes its ticket with it.
class ParkTicket : public QObject {
 public:
  explicit ParkTicket(TfrmConnection* window) : QObject(window), window_(window) {
    ++ThePool().waiting;
  }
  ~ParkTicket() override { --ThePool().waiting; }

  bool event(QEvent* event) override {
    if (event->type() == QEvent::DeferredDelete) Park(window_);
    return QObject::event(event);
  }

 private:
  TfrmConnection* window_;
};

}  // namespace

int PoolCapacity() { return std::clamp(Server.MaxUsers, 0, MaxSlots); }

int ParkedWindows() {
  Pool& pool = ThePool();
  std::erase_if(pool.parked, [](const QPointer<TfrmConnection>& window) { return !window; });
  return static_cast<int>(pool.parked.size());
}

bool MayPark(const TfrmConnection* window) {
  return window->Reusable() && window->mdiArea() != nullptr &&
         ParkedWindows() + ThePool().waiting < PoolCapacity();
}

void ParkAfterEvent(TfrmConnection* window) {
  // What the area does when a closing window is to be destroyed: it forgets the window
  // and activates the next one. It also forgets its signals and its watch on it, which
  // a destroyed window takes with it.
  if (QMdiArea* area = window->mdiArea()) {
    QChildEvent removed(QEvent::ChildRemoved, window);
    QCoreApplication::sendEvent(window->parentWidget(), &removed);
    QObject::disconnect(window, nullptr, area, nullptr);
    window->removeEventFilter(area);
  }
  (new ParkTicket(window))->deleteLater();
}

TfrmConnection* TakeParkedWindow(QMdiArea* area) {
  Pool& pool = ThePool();
  while (!pool.parked.empty()) {
    QPointer<TfrmConnection> window = pool.parked.back();
    pool.parked.pop_back();
    if (!window) continue;
    if (window->parentWidget() != area->viewport()) {
      window->deleteLater();  // parked from another frame's area
      continue;
    }
    window->Reopen();
    return window;
  }
  return nullptr;
}
