/*
 * Registers the bundled Qt resource once and builds icons and pictures from its SVG files; both
 * builders register it first, so callers need no start-up order.
 */
#include "ui/icons.h"

#include <QPainter>
#include <QSvgRenderer>

void InitConsoleResources() {
  static bool done = false;
  if (done) return;
  done = true;
  // The console is a static library: its resource file is registered by hand.
  Q_INIT_RESOURCE(kelvadon);
}

QIcon ConsoleIcon(const QString& name) {
  InitConsoleResources();
  return QIcon(QStringLiteral(":/icons/%1.svg").arg(name));
}

QPixmap ConsolePicture(const QString& path, const QSize& size, qreal scale) {
  InitConsoleResources();
  QPixmap picture(size * scale);
  picture.setDevicePixelRatio(scale);
  picture.fill(Qt::transparent);
  QSvgRenderer renderer(path);
  QPainter painter(&picture);
  // Painting uses logical units here: 100 by 50 at scale 2 fills 200 by 100 device pixels.
  renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
  return picture;
}
