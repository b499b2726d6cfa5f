/*
 * Turns Unix signals into ordinary callbacks on the Qt event loop. The signal handler only writes
 * a byte to a socket pair; a notifier reads it and runs the stored callback outside signal
 * context. Registration needs an existing QCoreApplication, which owns the notifier.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

namespace platform {

namespace {

// The handler writes the signal's number into the pipe; the event loop reads it there.
int signalPipe[2] = {-1, -1};

std::function<void()>& TerminationHandler() {
  static std::function<void()> handler;
  return handler;
}

std::function<void()>& ReloadHandler() {
  static std::function<void()> handler;
  return handler;
}

void NoteSignal(int number) {
  const char byte = static_cast<char>(number);
  // The write end is non-blocking, so a full buffer drops the byte instead of hanging the handler.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Each signal as the event loop reads it. The termination handler runs once; a reload
// may follow a reload.
void Deliver(char number) {
  if (number == SIGHUP) {
    if (ReloadHandler()) ReloadHandler()();
    return;
  }
  std::function<void()> handler = std::move(TerminationHandler());
  // A moved-from std::function has an unspecified state; clearing it makes a second SIGTERM or
  // SIGINT do nothing.
  TerminationHandler() = nullptr;
  if (handler) handler();
}

bool WatchSignals() {
  if (signalPipe[0] >= 0) return true;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return false;
  ::fcntl(signalPipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  auto* notifier =
      new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
    char numbers[64];
    const ssize_t got = ::read(signalPipe[0], numbers, sizeof numbers);
    // A failed read gives -1, so nothing is delivered.
    for (ssize_t i = 0; i < got; ++i) Deliver(numbers[i]);
  });
  return true;
}

void Catch(int number) {
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(number, &action, nullptr);
}

}  // namespace

void OnTerminationSignal(std::function<void()> handler) {
  // Without the socket pair the signal keeps its previous disposition.
  if (!WatchSignals()) return;
  TerminationHandler() = std::move(handler);
  Catch(SIGTERM);
  Catch(SIGINT);
}

void OnReloadSignal(std::function<void()> handler) {
  if (!WatchSignals()) return;
  ReloadHandler() = std::move(handler);
  Catch(SIGHUP);
}

// A write beyond the file size limit then fails with EFBIG instead of ending the process.
void IgnoreFileSizeSignal() { ::signal(SIGXFSZ, SIG_IGN); }

void IgnoreBrokenPipeSignal() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
