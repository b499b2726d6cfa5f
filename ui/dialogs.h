// The windows that the program creates once at start-up, after the frame's creation,
// and keeps for the whole run.
#pragma once

class TfrmMain;

// Creates, in this order and owned by the frame: the about box, the Options dialog, the
// General Security dialog, the server log window (whose first showing writes the start
// banner), the User Security dialog and the Logging Options dialog, and last the Bans
// window. A window that exists already is kept.
void CreateDialogs(TfrmMain* frame);
