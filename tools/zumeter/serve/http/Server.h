#pragma once
// serve: the meters' ticks go to a pump thread per meter, which keeps the latest, feeds the
// statistics and metrics and every stream client's own bounded queue; the HTTP server (Http.h)
// writes those queues out, so a slow client never slows a tick. With --mqtt the pump also hands
// each reading and link state to the publisher, which queues it.
//
// The server's work is split by concern: Serve.cpp starts and stops it, Pump.cpp follows the
// meters, Routes.cpp answers the paths, Access.cpp says who may ask, Settings.cpp reads a PUT,
// Stream.cpp and Metrics.cpp serve the live stream and the metrics, Http.cpp speaks HTTP.

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "Access.h"
#include "Fanout.h"
#include "Http.h"
#include "Reply.h"
#include "Results.h"
#include "Serve.h"
#include "mqtt/Mqtt.h"
#include "zusim/Meter.h"

namespace zumeter::serve {

constexpr auto kPumpWait = std::chrono::milliseconds(100);

enum class Link { Found, Lost, Searching };

inline const char* linkName(Link l) {
  switch (l) {
    case Link::Found:
      return "found";
    case Link::Lost:
      return "lost";
    case Link::Searching:
      return "searching";
  }
  return "lost";
}

// One meter as serve holds it.
struct Channel {
  std::size_t index = 0;
  // Its key in the paths, topics and metrics: its configured name, else its serial number, else
  // (a meter not there at the start, or two of one number) its device made safe. Fixed for the run.
  std::string key;
  json wavelengths = json::array();  // those it measures at, read once as it is found
  // Shared by requests that use the meter; the pump takes it alone to find the meter again.
  std::shared_mutex use;
  std::atomic<Link> link{Link::Found};
  std::unique_ptr<zudrv::Watch> watch;  // the pump's alone
  std::thread pump;
  std::mutex setting;  // a setting and its read-back, one at a time

  std::mutex m;  // what follows
  // Known once the meter answered; a meter not there at the start has none until it is found.
  std::optional<std::uint32_t> serialNumber;
  MeterLabel label;
  json identity;
  zudrv::PowerStatistics stats;
  std::optional<double> powerDbm;  // the last tick's, while it is valid
  std::optional<double> wavelengthNm;
  std::optional<double> referenceDbm;
  std::optional<bool> relative;            // read at each tick, when found and after each setting
  std::optional<double> lastReadingUnixS;  // when the last valid power reading was taken
  std::uint64_t linkLosses = 0;
  json lastTick;  // the last tick as the stream tells it, with its time; null while there is none
  std::uint64_t exchanges = 0;
  std::map<std::string, std::uint64_t> failures;  // by error kind
};

class Server {
 public:
  Server(Session& s, const ServeOptions& o) : s_(s), o_(o) {}
  ~Server() {
    try {
      stop();
    } catch (...) {
      // Nothing left to tell on the way out.
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void start(std::ostream& out);
  void stop();

  // After stop(): the exit status of messages the broker did not get.
  void checkMqtt() const {
    if (mqtt_) mqtt_->check();
  }

 private:
  [[nodiscard]] std::chrono::milliseconds interval() const {
    return std::chrono::milliseconds(std::llround(o_.intervalMs));
  }

  // Pump.cpp
  void publishLink(Channel& c, Link l, const std::optional<zudrv::Error>& why = std::nullopt);
  // The meter's ticks into statistics, metrics and the stream; a lost link is searched again.
  void pump(Channel& c);
  void onRow(Channel& c, const zudrv::Watch::Row& row);
  // Lost, then searching the same port, with a growing pause between tries, until it answers.
  void search(Channel& c, zusim::Meter* sim);
  // The meter's identity and label, as it was found; throws ToolError when it cannot be read.
  void identify(Channel& c);
  // Serve.cpp: each meter's key (Channel::key), once the meters there at the start are found.
  void assignKeys();

  // Access.cpp
  [[nodiscard]] std::string hostOf(const std::string& value) const;
  // DNS rebinding: a page of another name that resolves to us is refused by its Host.
  [[nodiscard]] bool hostAllowed(const std::string& host) const;
  [[nodiscard]] bool authorised(const Request& req) const;
  Reply login(const Request& req);

  // Routes.cpp
  static Reply finished(Reply r);
  Routed dispatch(const Request& req);
  Reply route(const Request& req, Routed& out);
  static Reply wrongMethod(const char* allowed);
  static Reply linkLost(const Channel& c);
  Reply meters();
  Reply latestTick(Channel& c);
  Channel* channel(const std::string& key);
  Reply meterRequest(const Request& req, Routed& out, const std::string& key, const std::string& what);
  template <typename F>
  Reply withMeter(Channel& c, F&& f);

  // Stream.cpp, Metrics.cpp
  Reply stream(Routed& out);
  std::string metrics();

  Session& s_;
  const ServeOptions& o_;
  std::string token_;
  std::string cookie_;
  std::string cookieName_;  // per port, so that servers on one host keep their sessions apart
  mutable LoginThrottle throttle_;
  std::string listenHost_;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::unique_ptr<Channel>> channels_;
  Fanout fanout_;
  std::unique_ptr<MqttFeed> mqtt_;  // set before the pumps start, finished after they end
  std::unique_ptr<HttpServer> http_;
  std::atomic<bool> stopping_{false};
};

}  // namespace zumeter::serve
