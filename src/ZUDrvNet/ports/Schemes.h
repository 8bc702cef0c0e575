#pragma once
// Device paths that name something else than a device node: a serial port on a network server
// (tcp://, rfc2217://), a capture to serve (replay:). The transports built on the port add their
// schemes here; the port looks a path up and opens it through its scheme, knowing none of them.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ZUDrvNet/ports/Transport.h"

namespace ZURS232 {

struct PathScheme {
  std::string_view prefix;  // a path that starts with it is of this scheme
  // nullptr when it cannot open the path.
  std::unique_ptr<Transport> (*open)(const std::string& path, std::int32_t baud) = nullptr;
  // False for a path of the scheme that can name nothing (tcp://host without a port); nullptr: any.
  bool (*wellFormed)(std::string_view path) = nullptr;
  bool network = false;  // on a server elsewhere: nothing on this machine to check or to hold it
};

// The scheme of `path`; nullptr for a device node.
const PathScheme* SchemeOf(std::string_view path);

// What each transport family adds. The table calls them once, when first used: a registering object
// at namespace scope would run in no set order, and a static library would drop it unreferenced.
void AddCaptureSchemes(std::vector<PathScheme>& table);  // capture/Replay.cpp
namespace net {
void AddNetworkSchemes(std::vector<PathScheme>& table);  // net/Schemes.cpp
}  // namespace net

}  // namespace ZURS232
