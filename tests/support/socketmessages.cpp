/*
 * Watches and steers socket messages through event filters on the application object, which see an
 * event before its receiver does. Both filters match on message type, socket and event; one keeps
 * a copy and swallows the original, the other only counts. The remaining functions create a
 * shortage of descriptors around one delivery.
 */
#include "support/socketmessages.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>

namespace testing {

HoldBack::HoldBack(platform::SOCKET socket, long event) : socket_(socket), event_(event) {
  QCoreApplication::instance()->installEventFilter(this);
}

HoldBack::~HoldBack() { Stop(); }

void HoldBack::Stop() { QCoreApplication::instance()->removeEventFilter(this); }

bool HoldBack::eventFilter(QObject*, QEvent* event) {
  // The held message doubles as the flag: while it is set, later matches pass, and a test that
  // moves it out arms the filter again unless Stop has been called.
  if (held || event->type() != platform::SocketMessage::Type()) return false;
  auto* message = static_cast<platform::SocketMessage*>(event);
  if (message->Socket() != socket_ || message->Event() != event_) return false;
  // Qt deletes a posted event after its delivery, filtered or not, so a clone is kept.
  held.reset(message->clone());
  return true;
}

EventCounter::EventCounter(platform::SOCKET socket, long event) : socket_(socket), event_(event) {
  QCoreApplication::instance()->installEventFilter(this);
}

EventCounter::~EventCounter() { QCoreApplication::instance()->removeEventFilter(this); }

bool EventCounter::eventFilter(QObject*, QEvent* event) {
  if (event->type() != platform::SocketMessage::Type()) return false;
  const auto* message = static_cast<platform::SocketMessage*>(event);
  if (message->Socket() == socket_ && message->Event() == event_) ++count;
  return false;
}

int LowestFreeDescriptor() {
  // POSIX dup returns the lowest free number, and closing it frees it again.
  const int probe = ::dup(0);
  ::close(probe);
  return probe;
}

bool DeliverWithoutDescriptors(QObject* receiver, QEvent* message, int turns) {
  rlimit saved{};
  if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) return false;
  rlimit tight = saved;
  // The limit is one above the highest number allowed. If 0 to 11 are taken, the probe gives 12,
  // and under a limit of 12 a new descriptor fails.
  tight.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor());
  if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return false;
  QCoreApplication::sendEvent(receiver, message);
  for (int turn = 0; turn < turns; ++turn) QCoreApplication::processEvents();
  return ::setrlimit(RLIMIT_NOFILE, &saved) == 0;
}

}  // namespace testing
