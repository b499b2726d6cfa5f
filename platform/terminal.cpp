/*
 * Reads one line from the controlling terminal with its echo off, or one from standard input. The
 * hidden reading opens the terminal device itself, so it works while standard input is redirected.
 * The saved settings and the descriptor are shared with a signal handler, which can be passed
 * nothing but the signal's number, so only one hidden reading may run at a time.
 */
#include "platform/terminal.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace platform {

namespace {

// The terminal's settings while echo is off, put back when a signal ends the program
// during the reading, so that the terminal is not left without echo.
int terminal = -1;
struct termios saved {};

void RestoreAndRaise(int number) {
  ::tcsetattr(terminal, TCSAFLUSH, &saved);
  ::signal(number, SIG_DFL);
  ::raise(number);
}

void Write(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

// The order covers both endings: "abc\r\n" loses the \n first and then the \r, which is only last
// once the \n is gone.
void DropLineEnd(std::string& line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

bool ReadHiddenLine(const std::string& prompt, std::string& line) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios hidden {};
  // Saved before the handlers go in, because RestoreAndRaise puts back whatever `saved` holds.
  if (::tcgetattr(fd, &saved) != 0) {
    ::close(fd);
    return false;
  }
  terminal = fd;
  hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // ECHONL still shows the line break of the Enter key, so later output starts on a new line.
  hidden.c_lflag |= ECHONL;
  struct sigaction restore {
  }, oldInt{}, oldTerm{}, oldHup{}, oldQuit{};
  restore.sa_handler = RestoreAndRaise;
  sigemptyset(&restore.sa_mask);
  ::sigaction(SIGINT, &restore, &oldInt);
  ::sigaction(SIGTERM, &restore, &oldTerm);
  ::sigaction(SIGHUP, &restore, &oldHup);
  ::sigaction(SIGQUIT, &restore, &oldQuit);
  ::tcsetattr(fd, TCSAFLUSH, &hidden);
  Write(fd, prompt);

  line.clear();
  bool ended = false;
  for (;;) {
    char ch;
    const ssize_t got = ::read(fd, &ch, 1);
    if (got <= 0) break;
    if (ch == '\n') {
      ended = true;
      break;
    }
    line += ch;
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  terminal = -1;
  ::close(fd);
  DropLineEnd(line);
  return ended;
}

bool ReadStandardInputLine(std::string& line) {
  line.clear();
  if (!std::getline(std::cin, line) && line.empty()) return false;
  DropLineEnd(line);
  return true;
}

}  // namespace platform
