// Who the program runs as.
#pragma once

namespace platform {

// The process runs with the super-user's rights (effective user id 0).
bool RunsAsRoot();

}  // namespace platform
