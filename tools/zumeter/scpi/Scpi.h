#pragma once
// scpi: the meters as SCPI instruments on raw TCP sockets (port 5025, as LXI instruments offer),
// one port a meter, for lab automation written for bench power meters (docs/scpi.md).

#include <iosfwd>
#include <string>

#include "CliFwd.h"
#include "Session.h"

namespace zumeter {

struct ScpiOptions {
  std::string listen = "127.0.0.1:5025";  // HOST:PORT of the first meter; the next ones on the ports after it
  bool allowRemote = false;               // another address than loopback: a raw SCPI socket has no authentication
  std::string configFile;                 // --config: the meters and [scpi]
  int simulateReplugAfter = -1;           // test aid: the lost simulated meter answers again at this search
};

CLI::App* addScpiCommand(CLI::App& app, ScpiOptions& o);
// Serves until Ctrl-C, SIGTERM or SIGHUP; prints one line a meter first, its VISA resource and
// device. Throws ToolError(BadArguments) for an address that is no loopback one without --allow-remote.
void runScpi(Session& s, const ScpiOptions& o, std::ostream& out);

}  // namespace zumeter
