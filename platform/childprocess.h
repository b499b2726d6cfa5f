// A step tried in a child process, so that a failure which ends the process (the
// toolkit aborts when it cannot start its window system) ends only the child.
#pragma once

#include <functional>

namespace platform {

// Runs `step` in a forked child with its standard error silenced; true when the child
// ran it and exited normally.
bool SucceedsInChildProcess(const std::function<void()>& step);

}  // namespace platform
