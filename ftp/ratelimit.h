// Rate limits of file transfers: "Maximum Download Rate" and "Maximum Upload Rate", in
// KiB/s for each data connection, plain or TLS. A limited transfer earns credit at its
// rate, up to two slices of it (a slice is a twentieth of a second's worth, at least
// 1 KiB), and moves no more than its credit. Once less than a slice is left its pump
// stops, without waiting in a call and without asking the socket for an event, and one
// timer for all connections resumes it when a slice has been earned. The event loop
// serves every other connection meanwhile, and an unlimited transfer never waits here.
#pragma once

#include <cstdint>

#include "core/state.h"

// The pump's step "how many bytes may this block move now, and when may the next go":
// how many of `wanted` bytes the transfer of `c` may move now at `kibPerSecond` (0 or
// less: no limit, all of them). 0 when it must wait: its pump then goes on with `socket`
// (ResumeDataTransfer, ftp/datachannel.h) once a slice may go.
int64_t PacedBytesSlow(Connection& c, int32_t kibPerSecond, int64_t wanted, SOCKET socket);
inline int64_t PacedBytes(Connection& c, int32_t kibPerSecond, int64_t wanted, SOCKET socket) {
  return kibPerSecond <= 0 ? wanted : PacedBytesSlow(c, kibPerSecond, wanted, socket);
}
// The transfer moved `bytes` of what PacedBytes allowed.
inline void PacedMoved(Connection& c, int32_t kibPerSecond, int64_t bytes) {
  if (kibPerSecond > 0 && bytes > 0) c.Pace.credit -= static_cast<double>(bytes);
}
// A transfer starts or ends: its pace starts afresh (two slices may go at once) and a
// wait of its pump is dropped.
void ResetPace(Connection& c);
