// Counts the paint events of the widgets it is installed on as an event filter.
#pragma once

#include <QEvent>
#include <QObject>

namespace testing {

class PaintCounter : public QObject {
 public:
  int count = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
};

}  // namespace testing
