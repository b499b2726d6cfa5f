/*
 * A set-user-id root program counts as root, whoever started it.
 */
#include "platform/identity.h"

#include <unistd.h>

namespace platform {

bool RunsAsRoot() { return ::geteuid() == 0; }

}  // namespace platform
