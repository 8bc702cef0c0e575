// The network schemes, as the port's scheme table takes them.

#include "ZUDrvNet/ports/Schemes.h"

#include "ZUDrvNet/ports/net/NetAddress.h"
#include "ZUDrvNet/ports/net/NetSerial.h"

namespace ZURS232::net {

void AddNetworkSchemes(std::vector<PathScheme>& table) {
  constexpr auto wellFormed = [](std::string_view path) { return parseNetAddress(path).has_value(); };
  table.push_back({kTcpScheme, &openNetworkPort, wellFormed, true});
  table.push_back({kRfc2217Scheme, &openNetworkPort, wellFormed, true});
}

}  // namespace ZURS232::net
