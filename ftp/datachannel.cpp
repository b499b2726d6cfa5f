#include "ftp/datachannel.h"

// Still being built: these keep the interpreter's 500 reply, and data events are ignored.
void CommandPORT() {}
void CommandPASV() {}
void CommandABOR() {}
void HandleDataSocketEvent(SOCKET, long) {}
