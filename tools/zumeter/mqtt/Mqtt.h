#pragma once
// Readings on an MQTT broker (libmosquitto, where the build found it): one JSON message per
// reading on TOPIC/<key>/reading, the link state retained on TOPIC/<key>/state as JSON
// ({"state", "time", "reason"}) with {"state": "offline"} as the last will, QoS 1. While the broker is away the
// messages wait in a bounded queue; the caller's thread never waits on the network.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "CliFwd.h"

namespace zumeter {

class Session;

struct MqttOptions {
  std::string url;  // mqtt://HOST[:PORT]/TOPIC or mqtts://...; empty: nothing is published
  std::string user;
  std::string passwordFile;  // else ZUMETER_MQTT_PASSWORD
  std::string cafile;
  std::string cert;
  std::string key;
  std::size_t queueLimit = 10000;  // readings kept per meter while the broker is away
};

struct MqttUrl {
  bool tls = false;
  std::string host;
  int port = 0;
  std::string topic;
};

// mqtt://HOST[:PORT]/TOPIC, mqtts:// for TLS (ports 1883 and 8883 unless given), [v6] hosts;
// a one-line problem for anything else (a user in it, wildcards in the topic, no topic).
tl::expected<MqttUrl, std::string> parseMqttUrl(const std::string& url);

// Adds --mqtt and its options to a command.
void addMqttOptions(CLI::App& cmd, MqttOptions& o);
// Options that do not go together (a password without a user, TLS files without mqtts://); empty if none.
std::string mqttOptionsProblem(const MqttOptions& o);
// The help line of --mqtt, which says so where the build has no libmosquitto.
extern const char* const kMqttHelp;
// Whether this build can publish at all.
extern const bool kMqttBuilt;

// One connection per meter, each with its own last will, made on the meter's first message.
class MqttPublisher {
 public:
  // Reads the password; throws ToolError for options it cannot use.
  explicit MqttPublisher(const MqttOptions& o);
  // Drains as drain(kDrainTime) does, if not drained yet.
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  static constexpr std::chrono::seconds kDrainTime{5};

  // Queues `json` for TOPIC/<serial>/reading; beyond the bound the oldest waiting reading is dropped.
  void reading(const std::string& serial, const std::string& json);
  // Queues the retained state ("found", "lost", "stopped") for TOPIC/<serial>/state; never dropped.
  void linkState(const std::string& serial, const std::string& state);
  // Waits up to `limit` for the broker to acknowledge what is queued, then disconnects cleanly.
  // Returns the number of messages it did not acknowledge; later messages are dropped.
  std::uint64_t drain(std::chrono::milliseconds limit);
  // Readings dropped so far because the queue was full.
  [[nodiscard]] std::uint64_t dropped() const;

  class Client;

 private:
  Client& client(const std::string& serial);

  MqttOptions options_;
  MqttUrl url_;
  std::string password_;
  bool hasPassword_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Client>> clients_;
  bool drained_ = false;
  std::uint64_t droppedBefore_ = 0;  // by the clients the drain ended
};

// watch, log and serve: each meter on the broker by its serial number, "found" at the start;
// inert without --mqtt.
class MqttFeed {
 public:
  // The meters of the session; reads the serial numbers, throws ToolError when one cannot be read.
  MqttFeed(const MqttOptions& o, Session& s);
  struct Meter {
    std::string key;                      // of its topics
    std::optional<std::uint32_t> serial;  // none until a meter not there at the start is found
    bool found = true;                    // its first state: "found", else "searching"
  };
  // These meters, as serve keys them (serve tells meters of one number apart).
  MqttFeed(const MqttOptions& o, const std::vector<Meter>& meters);
  ~MqttFeed();
  MqttFeed(const MqttFeed&) = delete;
  MqttFeed& operator=(const MqttFeed&) = delete;
  explicit operator bool() const { return publisher_ != nullptr; }
  // A row as the command's --json prints it; the serial number is added in front, and for a
  // failed reading its error kind as "error": {"kind": ...} at the end.
  void reading(std::size_t meter, const std::string& jsonRow, const std::string& errorKind = "");
  // The serial number of a meter found after the start.
  void identified(std::size_t meter, std::uint32_t serial);
  // A state as the link changes ("lost", "searching", "found"), published as JSON with its time,
  // why (`reason`, none if empty) and the error kind that caused it (none if empty).
  void linkState(std::size_t meter, const std::string& state, const std::string& reason = "",
                 const std::string& kind = "");
  // "lost" or "stopped", then the drain; what did not reach the broker is said on stderr.
  void finish(const std::function<bool(std::size_t)>& lost);
  // After the command's own failures: exit status 1 when a message was dropped or not delivered.
  void check() const;

 private:
  void start(const MqttOptions& o, const std::vector<Meter>& meters);

  std::unique_ptr<MqttPublisher> publisher_;
  std::vector<std::string> keys_;  // of the topics
  std::mutex serialsMutex_;
  std::vector<std::string> serials_;  // the serial numbers, in the messages; "null" until known
  std::string url_;
  std::size_t queueLimit_ = 0;
  bool lossy_ = false;
};

}  // namespace zumeter
