#include "ftp/transfers.h"

// Still being built: these keep the interpreter's 500 reply.
bool CommandRETR() { return false; }
bool CommandSTOR(bool) { return false; }
bool CommandSTOU() { return false; }
