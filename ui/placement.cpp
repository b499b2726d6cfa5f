/*
 * Centres a window by its outer rectangle, borrowing the frame of another visible window while its
 * own is unknown.
 */
#include "ui/placement.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {

bool Framed(const QWidget* window) {
  return !(window->windowFlags() & Qt::FramelessWindowHint) &&
         window->windowType() != Qt::SplashScreen;
}

}  // namespace

QMargins WindowFrame(const QWidget* window) {
  const QWindow* handle = window->windowHandle();
  // A widget has no handle until its native window exists; until then the margins are null.
  return handle ? handle->frameMargins() : QMargins();
}

void CentreOnScreen(QWidget* window) {
  const QScreen* screen = window->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QMargins frame = WindowFrame(window);
  if (frame.isNull() && Framed(window)) {
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (const QWidget* other : windows) {
      if (other == window || !other->isVisible() || !Framed(other)) continue;
      frame = WindowFrame(other);
      if (!frame.isNull()) break;
    }
  }
  // With margins of 30 above and 4 elsewhere, a 400 by 300 window is centred as 408 by 334.
  QRect whole = window->geometry().marginsAdded(frame);
  whole.moveCenter(screen->geometry().center());
  window->move(whole.topLeft());  // a window's position is its frame's
}
