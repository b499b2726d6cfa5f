// The activation of new child windows, put off until the frame is next painted. Making
// a child window of the frame's area the active one deactivates every other child
// window, each of which measures its title bar again and asks for its frame to be
// redrawn: with many clients arriving at once, that was most of what a new connection
// window cost. A new window now becomes the active one before the next paint (or the
// Window menu) shows which window is active, so only the newest of a burst is
// activated, and what is drawn is the same.
#pragma once

class QMdiSubWindow;
class QWidget;

// Shows `window` in its area without making it active, and makes it the active window
// before `frame` (the area's top-level window) is next painted, unless another window
// is activated first.
void ShowAndActivateLater(QMdiSubWindow* window, QWidget* frame);

// Makes the window waiting for activation active now.
void ActivatePendingWindow();
