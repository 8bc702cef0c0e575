#pragma once
// Serial ports on a network server (ser2net, a serial-to-Ethernet box): raw TCP and RFC 2217
// behind the one Transport interface. RS232 opens them for device paths with a network
// scheme (NetAddress.h); the layers above cannot tell them from a local port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ZUDrvNet/ports/Transport.h"
#include "ZUDrvNet/ports/net/NetAddress.h"

namespace ZURS232::net {

// How long opening may take: name lookup, connecting and, for RFC 2217, the server's answer to
// the port settings. A refused connection fails at once.
inline constexpr std::chrono::milliseconds kOpenTimeout{3000};
// A write that the server does not take within this long counts as a time-out.
inline constexpr std::chrono::milliseconds kWriteTimeout{2000};
// The first purge waits this long for the server's answer, to learn whether it answers purges.
inline constexpr std::chrono::milliseconds kPurgeAnswerWait{500};

struct NetTimeouts {
  std::chrono::milliseconds open = kOpenTimeout;
  std::chrono::milliseconds write = kWriteTimeout;
  std::chrono::milliseconds purgeAnswer = kPurgeAnswerWait;
};

// One network port, before and after it opens. Whatever a server sends, every call ends by its
// time-out and the port keeps a bounded number of bytes.
class NetPort : public Transport {
 public:
  // Connects and, for RFC 2217, sets the far port to `baud` 8N1; false when that fails or does
  // not finish within the open time-out.
  virtual bool open(std::int32_t baud) = 0;
  // What the port's own buffers take up, in bytes.
  [[nodiscard]] virtual std::size_t heldBytes() const = 0;
};

std::unique_ptr<NetPort> makeNetworkPort(const NetAddress& address, const NetTimeouts& timeouts = {});

// Opens a network device path at `baud`; nullptr for a path that does not parse, a server that
// cannot be reached or refuses, and an RFC 2217 server that will not set the port up.
std::unique_ptr<Transport> openNetworkPort(const std::string& path, std::int32_t baud);

}  // namespace ZURS232::net
