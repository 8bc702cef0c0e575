// serve: the server's start and stop, and the command. Server.h says how the work is shared out.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "Access.h"
#include "Arguments.h"
#include "Commands.h"
#include "Exit.h"
#include "Server.h"
#include "Signals.h"
#include "ZUDrvNet/platform/Clock.h"

namespace zumeter {

namespace serve {

namespace {

constexpr auto kFirstTickWait = std::chrono::seconds(5);

// A meter that may answer later: not one whose device is missing or refuses us.
bool searchable(Exit status) {
  return status == Exit::NoMeter || status == Exit::LinkLost || status == Exit::CommFailure;
}

}  // namespace

void Server::assignKeys() {
  std::vector<MeterLabel> labels;
  for (const auto& c : channels_) labels.push_back(c->label);
  const auto keys = meterKeys(labels);
  for (std::size_t i = 0; i < keys.size(); ++i) channels_[i]->key = keys[i];
}

void Server::start(std::ostream& out) {
  const Address at = parseListen(o_.listen, o_.listenSource);
  token_ = readToken(o_);
  if (!isLoopback(at.host) && token_.empty())
    throw fail::badArguments("serve listens on " + at.host + ", which is not loopback, and has no token",
                             "give --token-file FILE or ZUMETER_TOKEN, or listen on 127.0.0.1");
  listenHost_ = at.host;
  cookie_ = randomHex(32);

  start_ = std::chrono::steady_clock::now();
  // A meter that does not answer yet is searched for as one that was lost, so that a service up
  // before its meter, or one meter of several switched off, serves what is there.
  for (std::size_t i = 0; i < s_.meterCount(); ++i) {
    auto c = std::make_unique<Channel>();
    c->index = i;
    c->label = s_.label(i);
    try {
      s_.connect(i);
      identify(*c);
    } catch (const ToolError& e) {
      if (!searchable(e.status())) throw;
      reportLine(e.what() + std::string("; serve goes on searching for it"));
      c->link = Link::Searching;
    }
    channels_.push_back(std::move(c));
  }
  assignKeys();
  fanout_.eventsPerTick(channels_.size());

  http_ = std::make_unique<HttpServer>([this](const Request& req) { return dispatch(req); });
  const std::string bindHost = at.host == "localhost" ? "127.0.0.1" : at.host;
  const int port = http_->listen(bindHost, at.port);
  // After the bind, so that a port in use tells the broker nothing; before the address line, which
  // says that serve is up.
  std::vector<MqttFeed::Meter> meters;
  for (const auto& c : channels_) meters.push_back({c->key, c->serialNumber, c->link == Link::Found});
  mqtt_ = std::make_unique<MqttFeed>(o_.mqtt, meters);
  cookieName_ = "zumeter_session_" + std::to_string(port);
  for (auto& c : channels_) {
    if (c->link == Link::Found) c->watch = std::make_unique<zudrv::Watch>(s_.meter(c->index), interval());
    c->pump = std::thread([this, ch = c.get()] { pump(*ch); });
  }
  http_->start();
  // The reading is the latest tick's: the address line, which says that serve is up, waits for
  // each meter's first, a while.
  const auto until = zudrv::platform::now() + std::min<zudrv::platform::Millis>(2 * interval(), kFirstTickWait);
  const auto ticked = [this] {
    return std::all_of(channels_.begin(), channels_.end(), [](const auto& c) {
      std::lock_guard lock(c->m);
      return !c->lastTick.is_null() || c->link != Link::Found;
    });
  };
  while (!ticked() && zudrv::platform::now() < until) zudrv::platform::sleepFor(zudrv::platform::Millis(5));
  const std::string shownHost = bindHost.find(':') != std::string::npos ? "[" + bindHost + "]" : bindHost;
  out << "http://" << shownHost << ":" << port << "/" << std::endl;
}

void Server::stop() {
  if (stopping_.exchange(true)) return;
  fanout_.closeAll();
  if (http_) http_->stop();
  for (auto& c : channels_) {
    if (c->pump.joinable()) c->pump.join();
    if (c->watch) c->watch->stop();
    c->watch.reset();
  }
  // A meter still searched for ends as lost; the others as stopped.
  if (mqtt_) mqtt_->finish([this](std::size_t i) { return channels_[i]->link != Link::Found; });
}
}  // namespace serve

using serve::kPumpWait;
using serve::Server;

// The options are bound to o by reference, so it must still be there when the command line is
// parsed; runServe gets the values from it later.
CLI::App* addServeCommand(CLI::App& app, ServeOptions& o) {
  auto* cmd = app.add_subcommand("serve", "Serve the meters' page, a JSON API, a live stream and metrics over HTTP");
  cmd->add_option("--listen", o.listen,
                  "HOST:PORT to listen on; only loopback without a token; port 0 takes a free one")
      ->type_name("HOST:PORT");
  cmd->add_option("--token-file", o.tokenFile,
                  "Read the token clients must send from FILE (else from the environment variable ZUMETER_TOKEN; "
                  "never on the command line, where ps shows it)")
      ->type_name("FILE");
  cmd->add_flag("--allow-set", o.allowSet, "Take PUT of the wavelength, reference and relative mode (with the token)");
  // From 50 ms up to one hour.
  cmd->add_option("-i,--interval", o.intervalMs, "Milliseconds between readings")
      ->type_name("MS")
      ->check(numberFrom(50.0, 3600000.0, "ms"));
  // Test aid: with --simulate, the lost simulated meter answers again at this search for it.
  cmd->add_option("--simulate-replug-after", o.simulateReplugAfter)->group("")->check(wholeNumber(1));
  cmd->footer(
      "The first line out is the address served, like http://127.0.0.1:8080/. API under /api/v1, metrics at\n"
      "/metrics; with a token, clients send 'Authorization: Bearer TOKEN' (docs/serve.md). Ctrl-C ends it.");
  return cmd;
}

void runServe(Session& s, const ServeOptions& o, std::ostream& out) {
  // A replay holds the output until the run ends, and requests come when they like.
  if (!s.options().replayFile.empty())
    throw fail::badArguments("serve does not run from a capture", "leave out --replay; --record works");
  // Made before the server, so that a Ctrl-C during start() is noted and not fatal on the spot,
  // and destroyed after it, so that signals are still only noted while the server shuts down.
  const StopRequest stop;
  Server server(s, o);
  server.start(out);
  while (!StopRequest::requested()) std::this_thread::sleep_for(kPumpWait);
  // Called here and not left to the destructor, which swallows what stop() throws; checkMqtt also
  // needs the feed to be finished first.
  server.stop();
  server.checkMqtt();
}

}  // namespace zumeter