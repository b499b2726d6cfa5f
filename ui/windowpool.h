// Closed connection windows kept for the next clients. Making a connection window (its
// widgets, its system menu with the icons of its title bar, its layouts) and destroying
// it again was most of what a client cost the console; a closed window is instead
// emptied and kept, hidden and out of the frame's list of windows, and the next client
// gets it back as if it were new. A window is parked once the event that closed it has
// been handled, when it would otherwise have been destroyed, so the steps of that event
// that follow the close may still write to it; emptying it then takes all of that away.
//
// A window is parked only while the pool holds fewer windows than the server may have
// clients at once (the maximum users, never more than the slots): it never holds more
// than the windows of a full server.
#pragma once

class QMdiArea;
class TfrmConnection;

// Whether a window about to close may be parked rather than destroyed: one that a new
// window cannot be told from once emptied, with room in the pool.
bool MayPark(const TfrmConnection* window);

// The window has closed and is parked once the event being handled has ended. The
// frame's area lets go of it at once, as of a destroyed window: it leaves the area's
// list and the next window becomes the active one.
void ParkAfterEvent(TfrmConnection* window);

// A window parked from `area`, emptied and hidden, for the area to take again; nullptr
// when none is.
TfrmConnection* TakeParkedWindow(QMdiArea* area);

// How many windows are parked, and how many the pool holds at most.
int ParkedWindows();
int PoolCapacity();
