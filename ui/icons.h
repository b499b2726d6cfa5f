// The console's pictures, drawn for this program and bundled as a Qt resource: the
// program's icon, the tool bar's icons and the splash picture.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

// Makes the bundled resources (pictures and help pages) reachable; safe to call again.
void InitConsoleResources();

// A tool bar icon or the program's icon by its name ("enable", "kelvadon", ...), drawn
// from its SVG at whatever size and scale it is asked for.
QIcon ConsoleIcon(const QString& name);

// A bundled SVG picture drawn at `size` for a screen of `scale` device pixels per pixel.
QPixmap ConsolePicture(const QString& path, const QSize& size, qreal scale);
