#include "ftp/listing.h"

// Still being built: this keeps the interpreter's 500 reply.
bool CommandLIST(int32_t) { return false; }
