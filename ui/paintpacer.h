// Paces the painting of a window: its widgets are drawn at most every PaintIntervalMs.
// The engine changes labels, captions and logs at the rate of socket events, thousands
// of times a second with many clients; each change asks for a paint, and one paint per
// pass of the event loop would cost more than serving the clients. What a paint shows
// is the same, only drawn a few hundredths of a second later.
#pragma once

class QWidget;

constexpr int PaintIntervalMs = 40;

// From now on `window` (a top-level widget) is painted at most every PaintIntervalMs.
void PacePainting(QWidget* window);
