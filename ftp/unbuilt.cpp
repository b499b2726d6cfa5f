// Commands whose routines are still being built keep the interpreter's 500 reply.
#include "ftp/datachannel.h"
#include "ftp/listing.h"
#include "ftp/pathcommands.h"
#include "ftp/transfers.h"

void CommandCWD() {}
void CommandCDUP() {}
void CommandPWD() {}
void CommandMKD() {}
void CommandRMD() {}
void CommandDELE() {}
void CommandRNFR() {}
void CommandRNTO() {}
void CommandSIZE() {}
void CommandPORT() {}
void CommandPASV() {}
void CommandABOR() {}
// The parameters stay unnamed because the event is dropped: nothing is accepted, read or closed on
// the socket here.
void HandleDataSocketEvent(SOCKET, long) {}
// The bool handlers return false at once, whatever their argument, with no file opened and no
// state changed.
bool CommandRETR() { return false; }
bool CommandSTOR(bool) { return false; }
bool CommandSTOU() { return false; }
bool CommandLIST(int32_t) { return false; }
