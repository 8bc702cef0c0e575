#pragma once
// serve: one process that holds the meters and serves their page, a JSON API, a live stream of
// readings and Prometheus metrics over HTTP (docs/serve.md).

#include <iosfwd>
#include <string>

#include "CliFwd.h"
#include "Session.h"
#include "mqtt/Mqtt.h"

namespace zumeter {

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";  // HOST:PORT; port 0 takes a free one
  std::string listenSource = "--listen";  // where `listen` came from, for its error
  std::string configFile;                 // --config
  std::string tokenFile;                  // the token's file; else ZUMETER_TOKEN
  bool allowSet = false;                  // PUT of wavelength, reference and relative mode
  double intervalMs = 500;                // between ticks
  int simulateReplugAfter = -1;           // test aid: the simulator answers again at this search
  MqttOptions mqtt;                       // each reading and the link state on a broker
};

// Adds the serve command and its options to `app`.
CLI::App* addServeCommand(CLI::App& app, ServeOptions& o);
// Serves until Ctrl-C, SIGTERM or SIGHUP; prints the address it listens on as its first line.
// Throws ToolError: BadArguments for an address that is no loopback one and has no token; at the
// end, as watch does, when a message for the broker was dropped or not delivered.
void runServe(Session& s, const ServeOptions& o, std::ostream& out);

}  // namespace zumeter
