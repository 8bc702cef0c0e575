// serve over cpp-httplib: a thread per connection, which suits a bench tool with a handful of
// clients. The meters' ticks go to a pump thread per meter, which feeds every stream client's own
// bounded queue; the client's connection thread writes it, so a slow client never slows a tick.
// With --mqtt the pump also hands each reading and link state to the publisher, which queues it.

#include "Serve.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "Arguments.h"
#include "Commands.h"
#include "Exit.h"
#include "Fanout.h"
#include "Mqtt.h"
#include "Results.h"
#include "Signals.h"
#include "ZUDrvNet/link/Limits.h"
#include "ZUDrvNet/platform/Clock.h"
#include "log/Log.h"
#include "web/Assets.h"
#include "zusim/Meter.h"

namespace zumeter {

namespace {

using serve::Fanout;
using serve::kMaxStreamClients;

constexpr std::size_t kMaxBody = 4096;
constexpr std::size_t kMaxTokenBytes = 4096;
constexpr auto kKeepAlive = std::chrono::seconds(10);
constexpr auto kPumpWait = std::chrono::milliseconds(100);
constexpr auto kFirstBackOff = std::chrono::milliseconds(500);
constexpr auto kLongestBackOff = std::chrono::milliseconds(8000);

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Address {
  std::string host;  // without brackets
  int port = 0;
};

Address parseListen(const std::string& text) {
  const auto bad = [&] {
    return fail::badArguments("bad --listen '" + text + "'", "give HOST:PORT, like 127.0.0.1:8080 or [::1]:8080");
  };
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) throw bad();
  std::string host = text.substr(0, colon);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') throw bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    throw bad();
  }
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) throw bad();
  const int p = std::stoi(port);
  if (p > 65535) throw bad();
  return {lower(host), p};
}

bool isLoopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

bool isWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

// The token from --token-file, else ZUMETER_TOKEN; empty when neither is given.
std::string readToken(const ServeOptions& o) {
  std::string token;
  if (!o.tokenFile.empty()) {
    std::ifstream in(o.tokenFile, std::ios::binary);
    if (!in) throw fail::failure("cannot read the token file " + o.tokenFile, "check the path and its permissions");
    token.resize(kMaxTokenBytes + 1);
    in.read(token.data(), static_cast<std::streamsize>(token.size()));
    token.resize(static_cast<std::size_t>(in.gcount()));
    if (token.size() > kMaxTokenBytes)
      throw fail::badArguments("the token file " + o.tokenFile + " is longer than a token",
                               "keep the token alone in it");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    if (token.empty()) throw fail::badArguments("the token file " + o.tokenFile + " is empty", "write a token into it");
  } else if (const char* env = std::getenv("ZUMETER_TOKEN"); env != nullptr) {
    token = env;
    if (token.empty()) throw fail::badArguments("ZUMETER_TOKEN is empty", "give a token, or unset it");
  }
  return token;
}

// Takes as long for any `given` of one length, wherever it differs.
bool sameSecret(const std::string& given, const std::string& secret) {
  unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ secret[secret.empty() ? 0 : i % secret.size()]);
  return diff == 0 && !secret.empty();
}

std::string randomHex(std::size_t bytes) {
  std::random_device rd;
  static const char* const kHex = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = rd() & 0xffU;
    s += kHex[b >> 4];
    s += kHex[b & 0xfU];
  }
  return s;
}

enum class Link { Found, Lost, Searching };

const char* linkName(Link l) {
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
  std::uint32_t serialNumber = 0;
  std::string serial;  // its key in the paths: the serial number, with -N for the N-th meter of a number seen before
  MeterLabel label;
  json identity;
  // Shared by requests that use the meter; the pump takes it alone to find the meter again.
  std::shared_mutex use;
  std::atomic<Link> link{Link::Found};
  std::unique_ptr<zudrv::Watch> watch;  // the pump's alone
  std::thread pump;

  std::mutex m;  // what follows
  zudrv::PowerStatistics stats;
  std::optional<double> powerDbm;  // the last tick's, while it is valid
  std::optional<double> wavelengthNm;
  std::uint64_t exchanges = 0;
  std::map<std::string, std::uint64_t> failures;  // by error kind
};

struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
};

Reply errorReply(int status, std::string_view kind, const std::string& message) {
  return {status, json{{"error", {{"kind", kind}, {"message", message}}}}.dump() + "\n"};
}

Reply errorReply(int status, zudrv::ErrorKind kind, const std::string& message) {
  return errorReply(status, zudrv::to_string(kind), message);
}

int statusOfKind(const std::string& kind) {
  if (kind == "link_lost" || kind == "no_link" || kind == "no_meter") return 503;
  if (kind == "timeout") return 504;
  if (kind == "out_of_range" || kind == "not_supported") return 400;
  if (kind == "no_result") return 404;
  if (kind == "refused" || kind == "bad_reply" || kind == "port_error") return 502;
  return 500;
}

Reply errorReply(const ToolError& e) {
  std::string kind = e.kind();
  if (kind.empty()) {
    switch (e.status()) {
      case Exit::BadArguments:
      case Exit::ValueRejected:
        kind = "out_of_range";
        break;
      case Exit::NoResult:
        kind = "no_result";
        break;
      case Exit::LinkLost:
        kind = "link_lost";
        break;
      case Exit::NoMeter:
        kind = "no_meter";
        break;
      default:
        kind = "unknown";
        break;
    }
  }
  return errorReply(statusOfKind(kind), kind, e.what());
}

std::string printed(const Record& r, Format f) {
  std::ostringstream out;
  print(out, r, f);
  return out.str();
}

std::string metricLabel(const std::string& v) {
  std::string s;
  for (char c : v) {
    if (c == '\\' || c == '"')
      s += '\\', s += c;
    else if (c == '\n')
      s += "\\n";
    else
      s += c;
  }
  return s;
}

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

  void start(std::ostream& out) {
    const Address at = parseListen(o_.listen);
    token_ = readToken(o_);
    if (!isLoopback(at.host) && token_.empty())
      throw fail::badArguments("serve listens on " + at.host + ", which is not loopback, and has no token",
                               "give --token-file FILE or ZUMETER_TOKEN, or listen on 127.0.0.1");
    listenHost_ = at.host;
    cookie_ = randomHex(32);

    s_.connect();
    start_ = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < s_.meterCount(); ++i) {
      auto c = std::make_unique<Channel>();
      c->index = i;
      Results res("while reading its identity");
      const Record id = identityRecord(s_, i, res);
      res.finish();
      c->identity = toJson(id);
      c->serialNumber = c->identity["serial_number"].get<std::uint32_t>();
      c->serial = std::to_string(c->serialNumber);
      if (channel(c->serial) != nullptr) c->serial += "-" + std::to_string(i + 1);
      c->label = {c->serialNumber, s_.devicePath(i)};
      channels_.push_back(std::move(c));
    }

    http_.new_task_queue = [] { return new httplib::ThreadPool(kMaxStreamClients + 16); };
    http_.set_payload_max_length(kMaxBody);
    // The library's own refusals (a body too long, a request it cannot read) in the API's form.
    http_.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      const bool tooLong = res.status == 413;
      const Reply r = errorReply(res.status, tooLong ? "out_of_range" : "unknown",
                                 tooLong ? "the request body is longer than " + std::to_string(kMaxBody) + " bytes"
                                         : "the request could not be read (HTTP " + std::to_string(res.status) + ")");
      res.set_content(r.body, r.type.c_str());
      return httplib::Server::HandlerResponse::Handled;
    }));
    http_.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      const Reply r = errorReply(500, "unknown", "serve failed on this request");
      res.set_content(r.body, r.type.c_str());
    });
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    // Every path and method to one place, which tells an unknown path (404) from a wrong method (405).
    http_.Get(".*", handler);
    http_.Post(".*", handler);
    http_.Put(".*", handler);
    http_.Delete(".*", handler);
    http_.Patch(".*", handler);
    http_.Options(".*", handler);
    const std::string bindHost = at.host == "localhost" ? "127.0.0.1" : at.host;
    int port = at.port;
    if (port == 0) {
      port = http_.bind_to_any_port(bindHost);
      if (port < 0) throw fail::failure("cannot listen on " + o_.listen, "check the address");
    } else if (!http_.bind_to_port(bindHost, port)) {
      throw fail::failure("cannot listen on " + o_.listen, "the port may be in use; try another");
    }
    // After the bind, so that a port in use tells the broker nothing; before the address line, which
    // says that serve is up.
    std::vector<std::pair<std::string, std::uint32_t>> meters;
    for (const auto& c : channels_) meters.emplace_back(c->serial, c->serialNumber);
    mqtt_ = std::make_unique<MqttFeed>(o_.mqtt, meters);
    const std::string shownHost = bindHost.find(':') != std::string::npos ? "[" + bindHost + "]" : bindHost;
    out << "http://" << shownHost << ":" << port << "/" << std::endl;

    for (auto& c : channels_) {
      c->watch = std::make_unique<zudrv::Watch>(s_.meter(c->index), interval());
      c->pump = std::thread([this, ch = c.get()] { pump(*ch); });
    }
    listener_ = std::thread([this] {
      http_.listen_after_bind();
      listenerEnded_ = true;
    });
    // cpp-httplib's stop() misses a listener that has not begun yet, which would then run for ever:
    // so a Ctrl-C right after the address line found serve hanging.
    while (!http_.is_running() && !listenerEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    fanout_.closeAll();
    http_.stop();
    if (listener_.joinable()) listener_.join();
    for (auto& c : channels_) {
      if (c->pump.joinable()) c->pump.join();
      if (c->watch) c->watch->stop();
      c->watch.reset();
    }
    // A meter still searched for ends as lost; the others as stopped.
    if (mqtt_) mqtt_->finish([this](std::size_t i) { return channels_[i]->link != Link::Found; });
  }

  // After stop(): the exit status of messages the broker did not get.
  void checkMqtt() const {
    if (mqtt_) mqtt_->check();
  }

 private:
  [[nodiscard]] std::chrono::milliseconds interval() const {
    return std::chrono::milliseconds(std::llround(o_.intervalMs));
  }

  void publishLink(Channel& c, Link l, const std::optional<zudrv::Error>& why = std::nullopt) {
    c.link = l;
    json data = {{"serial", c.serial}, {"link", linkName(l)}};
    if (why) data["error"] = {{"kind", zudrv::to_string(why->kind())}, {"message", why->message()}};
    fanout_.publish("link", data.dump());
    if (mqtt_) mqtt_->linkState(c.index, linkName(l));
  }

  // The meter's ticks into statistics, metrics and the stream; a lost link is searched again.
  void pump(Channel& c) {
    zusim::Meter* sim = c.index == 0 ? s_.simulated() : nullptr;
    int rows = 0;
    bool unplugged = false;
    while (!stopping_) {
      if (c.link == Link::Found) {
        const auto next = c.watch->next(kPumpWait);
        if (next) {
          onRow(c, *next);
          if (sim && !unplugged && s_.options().simulateUnplugAfter >= 0 &&
              ++rows >= s_.options().simulateUnplugAfter) {
            unplugged = true;
            sim->unplug();
          }
        } else if (c.watch->ended()) {
          const auto why = c.watch->error();
          {
            std::lock_guard lock(c.m);
            c.powerDbm.reset();
          }
          publishLink(c, Link::Lost, why);
        }
        continue;
      }
      search(c, sim);
    }
  }

  void onRow(Channel& c, const zudrv::Watch::Row& row) {
    Results res("during serve");
    json data = {{"serial", c.serial}};
    const json fields = watchRowJson(row, start_, res);
    for (const auto& [key, value] : fields.items()) data[key] = value;
    {
      std::lock_guard lock(c.m);
      const auto count = [&](const auto& r) {
        ++c.exchanges;
        if (!r) ++c.failures[std::string(zudrv::to_string(r.error().kind()))];
      };
      count(row.power);
      count(row.wavelength);
      count(row.reference);
      if (row.power)
        c.stats.add(*row.power);
      else
        c.stats.add_failed();
      c.wavelengthNm = row.wavelength ? std::optional<double>(row.wavelength->nm) : std::nullopt;
      c.powerDbm = row.power && row.wavelength ? std::optional<double>(row.power->value.dbm) : std::nullopt;
    }
    fanout_.publish("reading", data.dump());
    if (mqtt_ && *mqtt_) {
      // The form watch publishes, so that subscribers see one: its --json row, by the meter when several.
      json row;
      if (channels_.size() > 1) row["meter"] = c.label.toJson();
      for (const auto& [key, value] : fields.items()) row[key] = value;
      mqtt_->reading(c.index, row.dump());
    }
  }

  // Lost, then searching the same port, with a growing pause between tries, until it answers.
  void search(Channel& c, zusim::Meter* sim) {
    publishLink(c, Link::Searching);
    auto pause = kFirstBackOff;
    for (int attempt = 1; !stopping_; ++attempt) {
      if (sim && attempt == o_.simulateReplugAfter) sim->unplug(false);
      std::optional<ToolError> failed;
      {
        std::unique_lock lock(c.use);
        if (c.watch) c.watch->stop();
        c.watch.reset();
        try {
          s_.relink(c.index);
          // Another meter on the port is not the one lost.
          const auto id = s_.meter(c.index).identity();
          if (!id) throw toolError(id.error(), "while reading its identity");
          if (id->serial_number != c.serialNumber)
            throw fail::noMeterAt(s_.devicePath(c.index) + " (meter " + std::to_string(id->serial_number) +
                                  " answers there)");
          c.watch = std::make_unique<zudrv::Watch>(s_.meter(c.index), interval());
        } catch (const ToolError& e) {
          failed = e;
        }
      }
      if (!failed) {
        publishLink(c, Link::Found);
        return;
      }
      const auto until = zudrv::platform::now() + pause;
      while (!stopping_ && zudrv::platform::now() < until)
        zudrv::platform::sleepFor(std::min<zudrv::platform::Millis>(
            kPumpWait, std::chrono::ceil<zudrv::platform::Millis>(until - zudrv::platform::now())));
      pause = std::min(pause * 2, kLongestBackOff);
    }
  }

  [[nodiscard]] std::string hostOf(const std::string& value) const {
    std::string h = lower(value);
    if (!h.empty() && h.front() == '[') {
      const auto end = h.find(']');
      return end == std::string::npos ? std::string() : h.substr(1, end - 1);
    }
    return h.substr(0, h.find(':'));
  }

  // DNS rebinding: a page of another name that resolves to us is refused by its Host.
  [[nodiscard]] bool hostAllowed(const std::string& host) const {
    if (host.empty()) return false;
    if (isWildcard(listenHost_)) return true;  // a token is required there
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == listenHost_;
  }

  [[nodiscard]] bool authorised(const httplib::Request& req) const {
    if (token_.empty()) return true;
    const std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0 && sameSecret(auth.substr(7), token_)) return true;
    const std::string cookies = req.get_header_value("Cookie");
    std::size_t at = 0;
    while (at < cookies.size()) {
      const auto end = std::min(cookies.find(';', at), cookies.size());
      std::string part = cookies.substr(at, end - at);
      part.erase(0, part.find_first_not_of(' '));
      if (part.rfind("zumeter_session=", 0) == 0 && sameSecret(part.substr(16), cookie_)) return true;
      at = end + 1;
    }
    return false;
  }

  void send(httplib::Response& res, const Reply& r) {
    res.status = r.status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(r.body, r.type.c_str());
  }

  void dispatch(const httplib::Request& req, httplib::Response& res) {
    if (!hostAllowed(hostOf(req.get_header_value("Host")))) {
      send(res, errorReply(403, zudrv::ErrorKind::AccessDenied, "this server does not answer to that Host"));
      return;
    }
    const bool changes = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    if (changes && req.has_header("Origin") &&
        lower(req.get_header_value("Origin")) != "http://" + lower(req.get_header_value("Host"))) {
      send(res, errorReply(403, zudrv::ErrorKind::AccessDenied, "a change from another origin is refused"));
      return;
    }
    const std::string& path = req.path;
    const bool api = path.rfind("/api/", 0) == 0;
    if (path == "/api/v1/login") {
      if (req.method != "POST") return send(res, wrongMethod(res, "POST"));
      return send(res, login(req, res));
    }
    if ((api || path == "/metrics") && !authorised(req)) {
      res.set_header("WWW-Authenticate", "Bearer");
      send(res, errorReply(401, zudrv::ErrorKind::AccessDenied, "this server needs its token"));
      return;
    }
    if (path == "/metrics") {
      if (req.method != "GET") return send(res, wrongMethod(res, "GET"));
      return send(res, {200, metrics(), "text/plain; version=0.0.4; charset=utf-8"});
    }
    if (path == "/api/v1/meters") {
      if (req.method != "GET") return send(res, wrongMethod(res, "GET"));
      return send(res, meters());
    }
    if (path == "/api/v1/stream") {
      if (req.method != "GET") return send(res, wrongMethod(res, "GET"));
      return stream(res);
    }
    const std::string prefix = "/api/v1/meters/";
    if (path.rfind(prefix, 0) == 0) {
      const std::string rest = path.substr(prefix.size());
      const auto slash = rest.find('/');
      if (slash != std::string::npos && rest.find('/', slash + 1) == std::string::npos)
        return send(res, meterRequest(req, res, rest.substr(0, slash), rest.substr(slash + 1)));
    }
    if (!api && (req.method == "GET" || req.method == "HEAD")) {
      if (const auto a = web::asset(path)) {
        // The page runs its own scripts only, and no other site may frame it.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
        return send(res, {200, std::string(a->body), std::string(a->contentType)});
      }
    }
    send(res, errorReply(404, zudrv::ErrorKind::NotSupported, "no such path"));
  }

  static Reply wrongMethod(httplib::Response& res, const char* allowed) {
    res.set_header("Allow", allowed);
    return errorReply(405, zudrv::ErrorKind::NotSupported, std::string("this path takes ") + allowed);
  }

  Reply login(const httplib::Request& req, httplib::Response& res) {
    if (token_.empty()) return {204, ""};
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string())
      return errorReply(400, zudrv::ErrorKind::OutOfRange, "give {\"token\": \"...\"}");
    if (!sameSecret(body["token"].get<std::string>(), token_))
      return errorReply(401, zudrv::ErrorKind::AccessDenied, "wrong token");
    res.set_header("Set-Cookie", "zumeter_session=" + cookie_ + "; HttpOnly; SameSite=Strict; Path=/");
    return {204, ""};
  }

  Reply meters() {
    json list = json::array();
    for (auto& c : channels_) {
      list.push_back({{"serial", c->serial},
                      {"label", c->label.toJson()},
                      {"label_text", c->label.text()},
                      {"identity", c->identity},
                      {"link", linkName(c->link)}});
    }
    // The page offers settings only where the server takes them.
    return {200, json{{"meters", list}, {"allow_set", o_.allowSet}}.dump(2) + "\n"};
  }

  void stream(httplib::Response& res) {
    // Where each meter stands, before its ticks; read as the client joins, so that no change of
    // state falls between what it is told first and what is published after.
    auto client = fanout_.join([this] {
      std::vector<std::string> first;
      for (auto& c : channels_)
        first.push_back("event: link\ndata: " + json{{"serial", c->serial}, {"link", linkName(c->link)}}.dump() +
                        "\n\n");
      return first;
    });
    if (!client) return send(res, errorReply(503, zudrv::ErrorKind::Busy, "too many stream clients"));
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [client](std::size_t, httplib::DataSink& sink) {
          std::deque<std::string> events;
          if (!client->take(events, kKeepAlive)) return false;
          if (events.empty()) return sink.write(": keep-alive\n\n", 14);
          for (const auto& e : events)
            if (!sink.write(e.data(), e.size())) return false;
          return true;
        },
        [this, client](bool) { fanout_.leave(client); });
  }

  Channel* channel(const std::string& serial) {
    for (auto& c : channels_)
      if (c->serial == serial) return c.get();
    return nullptr;
  }

  Reply meterRequest(const httplib::Request& req, httplib::Response& res, const std::string& serial,
                     const std::string& what) {
    static const std::vector<std::string> kGets = {"reading",  "memory",       "memory.csv",
                                                   "autotest", "autotest.csv", "statistics"};
    static const std::vector<std::string> kPuts = {"wavelength", "reference", "relative"};
    const bool get = std::find(kGets.begin(), kGets.end(), what) != kGets.end();
    const bool put = std::find(kPuts.begin(), kPuts.end(), what) != kPuts.end();
    if (!get && !put) return errorReply(404, zudrv::ErrorKind::NotSupported, "no such path");
    Channel* c = channel(serial);
    if (c == nullptr) return errorReply(404, zudrv::ErrorKind::NoMeter, "no meter with serial number " + serial);
    if (get && req.method != "GET") return wrongMethod(res, "GET");
    if (put && req.method != "PUT") return wrongMethod(res, "PUT");
    if (what == "statistics") {
      std::lock_guard lock(c->m);
      return {200, toJson(statisticsSummary(c->stats, LogOptions{})).dump(2) + "\n"};
    }
    if (put) {
      if (!o_.allowSet)
        return errorReply(403, zudrv::ErrorKind::AccessDenied, "this server was started without --allow-set");
      const auto opt = setOptions(what, req.body);
      if (!opt) return errorReply(400, zudrv::ErrorKind::OutOfRange, setHint(what));
      return withMeter(*c, [&](zudrv::Meter& m) { return Reply{200, printed(setValue(m, *opt), Format::Json)}; });
    }
    return withMeter(*c, [&](zudrv::Meter& m) -> Reply {
      const bool csv = what.size() > 4 && what.compare(what.size() - 4, 4, ".csv") == 0;
      const Format f = csv ? Format::Csv : Format::Json;
      const std::string type = csv ? "text/csv; charset=utf-8" : "application/json";
      Results res("while serving " + what);
      if (what == "reading") {
        const Record r = liveValues(m, res);
        res.finish();
        return {200, printed(r, f), type};
      }
      if (what == "memory" || what == "memory.csv") {
        MemoryOptions mo;
        mo.all = req.get_param_value("all") == "true";
        const MemoryListing l = memoryListing(m.memory(), mo, res);
        res.finish();
        if (!csv) return {200, memoryJson(l).dump(2) + "\n", type};
        std::ostringstream out;
        print(out, memoryTable(l.cells), Format::Csv);
        return {200, out.str(), type};
      }
      const Record r = autoTestResults(m, AutoTestOptions{}, res);
      res.finish();
      return {200, printed(r, f), type};
    });
  }

  // The body of a PUT as zumeter set's options; empty for a body that does not fit.
  static std::optional<SetOptions> setOptions(const std::string& what, const std::string& body) {
    const json b = json::parse(body, nullptr, false);
    if (!b.is_object()) return std::nullopt;
    if (what == "wavelength" && b.contains("nm") && b["nm"].is_number())
      return SetOptions{"wavelength", ZU_RPC::formatNumber(b["nm"].get<double>())};
    if (what == "wavelength" && b.contains("step") && b["step"].is_string() &&
        (b["step"] == "up" || b["step"] == "down"))
      return SetOptions{"wavelength", b["step"].get<std::string>()};
    if (what == "reference" && b.contains("dbm") && b["dbm"].is_number())
      return SetOptions{"reference", ZU_RPC::formatNumber(b["dbm"].get<double>())};
    if (what == "relative" && b.contains("on") && b["on"].is_boolean())
      return SetOptions{"relative", b["on"].get<bool>() ? "on" : "off"};
    return std::nullopt;
  }
  static std::string setHint(const std::string& what) {
    if (what == "wavelength") return "give {\"nm\": 1310} or {\"step\": \"up\"}";
    if (what == "reference") return "give {\"dbm\": -10}";
    return "give {\"on\": true}";
  }

  template <typename F>
  Reply withMeter(Channel& c, F&& f) {
    const auto lost = [&] {
      return errorReply(503, zudrv::ErrorKind::LinkLost,
                        "the link to meter " + c.serial + " is lost; serve is searching for it");
    };
    // Told at once, not after the search under way.
    if (c.link != Link::Found) return lost();
    std::shared_lock lock(c.use);
    if (c.link != Link::Found || !c.watch) return lost();
    try {
      return std::forward<F>(f)(s_.meter(c.index));
    } catch (const ToolError& e) {
      return errorReply(e);
    } catch (const ZU_RPC::CommunicationError& e) {
      return errorReply(502, zudrv::ErrorKind::Refused, e.what());
    }
  }

  std::string metrics() {
    struct Line {
      const char* name;
      const char* type;
      const char* help;
      std::vector<std::string> samples;
    };
    std::vector<Line> lines = {
        {"zumeter_link_up", "gauge", "1 while the meter answers, 0 while its link is lost", {}},
        {"zumeter_power_dbm", "gauge", "The last tick's power reading, in dBm; none while there is none", {}},
        {"zumeter_power_watts", "gauge", "The last tick's power reading, in watts; none while there is none", {}},
        {"zumeter_exchanges_total", "counter", "Readings serve asked of the meter on its ticks (three a tick)", {}},
        {"zumeter_failures_total", "counter", "Those readings that failed, by error kind", {}},
    };
    for (auto& c : channels_) {
      const std::string sn = "serial=\"" + metricLabel(c->serial) + "\"";
      const bool up = c->link == Link::Found;
      lines[0].samples.push_back("{" + sn + "} " + (up ? "1" : "0"));
      std::lock_guard lock(c->m);
      if (up && c->powerDbm && c->wavelengthNm) {
        const std::string labels = "{" + sn + ",wavelength_nm=\"" + ZU_RPC::formatNumber(*c->wavelengthNm) + "\"}";
        lines[1].samples.push_back(labels + " " + json(*c->powerDbm).dump());
        lines[2].samples.push_back(labels + " " + json(std::pow(10.0, *c->powerDbm / 10.0) / 1000.0).dump());
      }
      lines[3].samples.push_back("{" + sn + "} " + std::to_string(c->exchanges));
      for (const auto& [kind, n] : c->failures)
        lines[4].samples.push_back("{" + sn + ",kind=\"" + kind + "\"} " + std::to_string(n));
    }
    std::string text;
    for (const auto& l : lines) {
      text += std::string("# HELP ") + l.name + " " + l.help + "\n# TYPE " + l.name + " " + l.type + "\n";
      for (const auto& s : l.samples) text += l.name + s + "\n";
    }
    return text;
  }

  Session& s_;
  const ServeOptions& o_;
  std::string token_;
  std::string cookie_;
  std::string listenHost_;
  std::chrono::steady_clock::time_point start_;
  std::vector<std::unique_ptr<Channel>> channels_;
  Fanout fanout_;
  std::unique_ptr<MqttFeed> mqtt_;  // set before the pumps start, finished after they end
  httplib::Server http_;
  std::thread listener_;
  std::atomic<bool> listenerEnded_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace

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
  const StopRequest stop;
  Server server(s, o);
  server.start(out);
  while (!StopRequest::requested()) std::this_thread::sleep_for(kPumpWait);
  server.stop();
  server.checkMqtt();
}

}  // namespace zumeter
