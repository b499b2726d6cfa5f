/*
 * Relays a transfer's start, progress and end to the connection's window, if it has one; the byte
 * count comes from the connection, and a start zeroes it even without a window.
 */
#include "ftp/transferstatus.h"

namespace {

// The last segment of a local path, whichever separator it uses.
std::string FileNameOf(const std::string& path) {
  // In C:\pub/a.txt the last separator is at 6, giving a.txt; a trailing separator gives an empty
  // name.
  const size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace

void ShowTransferStarted(Connection& c, const std::string& path, int64_t size, int64_t offset) {
  c.TransferBytes = 0;
  if (c.ConnWindow) c.ConnWindow->TransferStarted(c.TransferKind, FileNameOf(path), size, offset);
}

void ShowTransferMoved(const Connection& c) {
  if (c.ConnWindow) c.ConnWindow->TransferMoved(c.TransferBytes);
}

void ShowTransferEnded(const Connection& c, TransferOutcome outcome) {
  if (c.ConnWindow) c.ConnWindow->TransferEnded(outcome, c.TransferBytes);
}
