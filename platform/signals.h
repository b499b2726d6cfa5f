// The signals that an operator or the system sends the program (SIGTERM, SIGINT, SIGHUP),
// delivered on the event loop, and those that a client's doing could raise, which never
// end the process.
#pragma once

#include <functional>

namespace platform {

// Runs `handler` on the event loop, once, when the process receives SIGTERM or SIGINT.
void OnTerminationSignal(std::function<void()> handler);

// Runs `handler` on the event loop each time the process receives SIGHUP: the signal
// no longer ends the process.
void OnReloadSignal(std::function<void()> handler);

// A write past the file-size limit fails with an error instead of ending the process.
void IgnoreFileSizeSignal();

// A write to a socket or pipe whose peer has gone fails with an error (EPIPE) instead
// of ending the process. Sends carry MSG_NOSIGNAL as well, but sendfile and a plain
// write to a pipe have no such flag: this covers every call of the whole process.
void IgnoreBrokenPipeSignal();

}  // namespace platform
