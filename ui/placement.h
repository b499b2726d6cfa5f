// Where the console's own windows appear.
#pragma once

#include <QMargins>

class QWidget;

// The frame that the window system has put around a window, as far as it has told it:
// none before it has (a window manager tells it once the window is on the screen), and
// none for a window without a frame.
QMargins WindowFrame(const QWidget* window);

// Moves a window, its frame included, to the middle of its screen. A frame that the
// window system has not told yet is taken to be that of another framed window of the
// program, so that the window is placed as it will look.
void CentreOnScreen(QWidget* window);
