// The PORT argument scan: a client's address (the input's first four bytes) and a
// PORT line (the rest). Whatever the line, the reply is one of the three, and a data
// connection target is taken only when it is the client's own address on a port of
// 1024 or above.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/state.h"
#include "drivefixture.h"
#include "ftp/datachannel.h"

using fuzzing::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Server.CurrentSlot = 1;
  Connection& c = Connections[1];
  std::memcpy(&c.PeerAddr.sin_addr.s_addr, data, 4);  // network byte order
  c.PortAddressText.clear();
  c.PortNumber = 0;
  c.Data.EnterPassive();
  Server.CommandLine = "PORT" + std::string(reinterpret_cast<const char*>(data) + 4, size - 4);

  const std::string reply = ParsePortArgument();
  Check(reply == "200 PORT Command Accepted" || reply == "500 Error" ||
            reply == "500 PORT address not allowed",
        "the reply is one of the three");
  if (reply == "200 PORT Command Accepted")
    Check(!c.PortAddressText.empty(), "an accepted PORT names a target");
  if (c.PortAddressText.empty()) {
    Check(c.Data.PassiveMode() && c.PortNumber == 0, "a refused PORT changes nothing");
    return 0;
  }
  const std::string own = std::to_string(data[0]) + "." + std::to_string(data[1]) + "." +
                          std::to_string(data[2]) + "." + std::to_string(data[3]);
  Check(c.PortAddressText == own, "the target is the client's own address");
  Check(c.PortNumber >= 1024 && c.PortNumber <= 65535, "the target's port is not privileged");
  Check(!c.Data.PassiveMode(), "a PORT target ends passive mode");
  return 0;
}
