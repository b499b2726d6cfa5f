// Termination signals (SIGTERM, SIGINT) delivered on the event loop.
#pragma once

#include <functional>

namespace platform {

// Runs `handler` on the event loop, once, when the process receives SIGTERM or SIGINT.
void OnTerminationSignal(std::function<void()> handler);

// A write past the file-size limit fails with an error instead of ending the process.
void IgnoreFileSizeSignal();

}  // namespace platform
