// Termination signals (SIGTERM, SIGINT) delivered on the event loop.
#pragma once

#include <functional>

namespace platform {

// Runs `handler` on the event loop, once, when the process receives SIGTERM or SIGINT.
void OnTerminationSignal(std::function<void()> handler);

}  // namespace platform
