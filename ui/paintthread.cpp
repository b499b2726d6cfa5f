// Qt's painting runs on the thread that paints.
//
// Qt 6.4's raster engine hands any fill of 96 rows or more (a scroll bar, a group box, a
// window's background) in pieces to QThreadPool::globalInstance(), and waits until the
// pool's threads have painted them. Waking those threads and waiting for them costs far
// more than the fill: here a Fusion scroll bar took 290 µs to repaint instead of 38, a
// group box 530 µs instead of 156, while the console's thread, which serves every client
// too, stood still. Qt's painting and image code take a missing pool as "paint here" (it
// tests for one at each use, since the pool is gone while the application closes), so
// the program has none. Its own pools (the password checks, the copies) are pools of
// their own, and QtCore binds its calls of this function inside itself: the definition
// below is the one that the libraries reaching it through the dynamic linker, QtGui,
// find first.
#include <QThreadPool>

QThreadPool* QThreadPool::globalInstance() { return nullptr; }
