#include <algorithm>
#include <sstream>

#include "Access.h"
#include "Commands.h"
#include "Log.h"
#include "Server.h"
#include "Settings.h"
#include "web/Assets.h"

namespace zumeter::serve {

void Server::send(httplib::Response& res, const Reply& r) {
  res.status = r.status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(r.body, r.type.c_str());
}

void Server::dispatch(const httplib::Request& req, httplib::Response& res) {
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

Reply Server::wrongMethod(httplib::Response& res, const char* allowed) {
  res.set_header("Allow", allowed);
  return errorReply(405, zudrv::ErrorKind::NotSupported, std::string("this path takes ") + allowed);
}

Reply Server::meters() {
  json list = json::array();
  for (auto& c : channels_) {
    std::lock_guard lock(c->m);
    list.push_back({{"key", c->key},
                    {"serial", c->serialNumber ? json(std::to_string(*c->serialNumber)) : json()},
                    {"label", c->label.toJson()},
                    {"label_text", c->label.text()},
                    {"identity", c->identity},
                    {"link", linkName(c->link)}});
  }
  // The page offers settings only where the server takes them.
  return {200, json{{"meters", list}, {"allow_set", o_.allowSet}}.dump(2) + "\n"};
}

Channel* Server::channel(const std::string& key) {
  for (auto& c : channels_)
    if (c->key == key) return c.get();
  return nullptr;
}

template <typename F>
Reply Server::withMeter(Channel& c, F&& f) {
  const auto lost = [&] {
    return errorReply(503, zudrv::ErrorKind::LinkLost,
                      "the link to meter " + c.key + " is lost; serve is searching for it");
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

Reply Server::meterRequest(const httplib::Request& req, httplib::Response& res, const std::string& key,
                           const std::string& what) {
  static const std::vector<std::string> kGets = {"reading",  "memory",       "memory.csv",
                                                 "autotest", "autotest.csv", "statistics"};
  static const std::vector<std::string> kPuts = {"wavelength", "reference", "relative"};
  const bool get = std::find(kGets.begin(), kGets.end(), what) != kGets.end();
  const bool put = std::find(kPuts.begin(), kPuts.end(), what) != kPuts.end();
  if (!get && !put) return errorReply(404, zudrv::ErrorKind::NotSupported, "no such path");
  Channel* c = channel(key);
  if (c == nullptr) return errorReply(404, zudrv::ErrorKind::NoMeter, "no meter " + key + " here");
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

}  // namespace zumeter::serve
