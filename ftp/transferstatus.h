// What a client's window is told of the transfer on its data connection: the start,
// the bytes as they move (at the pace at which the byte counts are redrawn) and the
// end. The transfer code makes one call for each; the view does the rest (rates, texts).
#pragma once

#include <string>

#include "core/console.h"
#include "core/state.h"

// The transfer of kind c.TransferKind starts: `path` is the local path of its file
// (empty for a listing), `size` the bytes the file holds at its end when known (-1
// otherwise), `offset` the byte it starts at. Its count c.TransferBytes starts at 0.
void ShowTransferStarted(Connection& c, const std::string& path, int64_t size, int64_t offset);
// c.TransferBytes have moved so far.
void ShowTransferMoved(const Connection& c);
// The transfer has ended so.
void ShowTransferEnded(const Connection& c, TransferOutcome outcome);
