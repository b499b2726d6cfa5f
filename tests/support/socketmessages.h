// The socket messages of the server's loop as a test sees them: one held back, those of
// one socket counted, and a message delivered while no descriptor can be had.
#pragma once

#include <QObject>
#include <memory>

#include "platform/sockets.h"

namespace testing {

// Holds back the first message of one event of one socket, as a queue that has not
// reached it yet; Stop lets every later message through.
class HoldBack : public QObject {
 public:
  HoldBack(platform::SOCKET socket, long event);
  ~HoldBack() override;
  void Stop();
  std::unique_ptr<platform::SocketMessage> held;

 protected:
  bool eventFilter(QObject*, QEvent* event) override;

 private:
  platform::SOCKET socket_;
  long event_;
};

// Counts the messages of one event of one socket, and lets them through.
class EventCounter : public QObject {
 public:
  EventCounter(platform::SOCKET socket, long event);
  ~EventCounter() override;
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override;

 private:
  platform::SOCKET socket_;
  long event_;
};

// The lowest descriptor that is free now; no new one can be had below a limit of it.
int LowestFreeDescriptor();

// Lowers the open-file limit so that no descriptor can be had, sends `message` to
// `receiver`, runs `turns` more turns of the loop, and restores the limit. False when
// the limit could not be changed.
bool DeliverWithoutDescriptors(QObject* receiver, QEvent* message, int turns);

}  // namespace testing
