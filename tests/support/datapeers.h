// Test-side peers of the data channel: connections from a chosen loopback address,
// listeners that never accept, and the numbers of PASV and PORT.
#pragma once

#include <string>

#include "support/loopback.h"

namespace testing {

// A connection from `from` (a 127.x.y.z address) to 127.0.0.1:`port`, non-blocking once
// made; a receive buffer of `receiveBuffer` bytes when not 0. Closed when it failed.
RawSocket ConnectFrom(const std::string& from, int port, int receiveBuffer = 0);

// The port that a "227 ... (h1,h2,h3,h4,p1,p2)" reply names; 0 when it names none.
int PassivePort(const std::string& reply);

// "PORT 127,0,0,1,p1,p2" for a port on the loopback address.
std::string PortCommand(int port);

// The data channel of the next transfer: passive, PASV and a connection to the port it
// names, in `data`; active, a PORT naming `listener`, to which the server connects once
// the transfer starts. False when the connection failed or PORT was refused.
template <typename Client>
bool OpenDataChannel(Client& client, bool passive, RawListener& listener, RawSocket& data) {
  if (!passive) return client.Command(PortCommand(listener.Port())) == "200 PORT Command Accepted";
  data = client.OpenPassive();
  return data.IsOpen();
}

// Waits, without running the event loop, until the reset that the peer of the server's
// socket `fd` sent has arrived there: the server has seen no event of it yet, and its next
// send on the socket fails. False after `timeoutMs`.
bool WaitForPeerReset(int fd, int timeoutMs = 5000);

// A loopback listener that never accepts and whose queue is full: a connect to it
// waits until it gives up.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int Port() const { return port_; }
  // From now on connects are taken: the queue grows, and a connect that waits gets through
  // at its next try (the system retries about a second after the first).
  void Open();

 private:
  int fd_ = -1;
  int port_ = 0;
  RawSocket queued_[2];
};

}  // namespace testing
