// Where the console's own windows appear.
#pragma once

class QWidget;

// Moves a window, its frame included, to the middle of its screen.
void CentreOnScreen(QWidget* window);
