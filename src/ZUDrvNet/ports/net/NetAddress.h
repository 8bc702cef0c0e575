#pragma once
// Device paths that name a serial port on a network server: tcp://HOST:PORT (raw bytes) and
// rfc2217://HOST:PORT (telnet with the COM-PORT-OPTION). Nothing else in the library parses them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ZURS232::net {

inline constexpr std::string_view kTcpScheme = "tcp://";
inline constexpr std::string_view kRfc2217Scheme = "rfc2217://";

enum class Scheme { RawTcp, Rfc2217 };

struct NetAddress {
  Scheme scheme;
  std::string host;  // a host name, an IPv4 address, or an IPv6 address without its brackets
  std::uint16_t port;
};

// True when `path` starts with one of the network schemes; such a path is never opened as a file.
bool isNetworkPath(std::string_view path);
// The address in `path`, or nothing when it is not exactly SCHEME://HOST:PORT with a plain host
// name or address and a port from 1 to 65535.
std::optional<NetAddress> parseNetAddress(std::string_view path);

}  // namespace ZURS232::net
