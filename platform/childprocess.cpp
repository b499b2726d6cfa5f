/*
 * Forks, runs the step in the child, and reduces the child's wait status to a bool.
 */
#include "platform/childprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

bool SucceedsInChildProcess(const std::function<void()>& step) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    // Returning counts as success; _exit then skips the exit handlers and unflushed stdio buffers
    // inherited from the parent.
    step();
    ::_exit(0);
  }
  int status = 0;
  pid_t ended;
  do {
    ended = ::waitpid(child, &status, 0);
  } while (ended < 0 && errno == EINTR);
  // An abort ends the child by signal, so WIFEXITED is false.
  return ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace platform
