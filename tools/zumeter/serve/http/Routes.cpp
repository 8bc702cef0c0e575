/*
 * Sorts each request by path and gives back either a reply or work to be run later. dispatch()
 * calls route(), which checks the Host, the origin and then the token before most paths, and hands
 * a meter's paths to meterRequest(). Stored ticks and statistics are read under Channel::m and
 * answered at once. What needs the meter itself is left in Routed::meterWork and reaches it
 * through withMeter(), under a shared hold of Channel::use.
 */
#include <algorithm>
#include <sstream>

#include "Access.h"
#include "Arguments.h"
#include "Commands.h"
#include "Server.h"
#include "Settings.h"
#include "Summary.h"
#include "web/Assets.h"

namespace zumeter::serve {

// Every reply says that it is not to be kept, nor its type guessed.
Reply Server::finished(Reply r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// Both ways out get the common headers: the reply at hand and the one that deferred work returns
// later.
Routed Server::dispatch(const Request& req) {
  Routed out;
  out.reply = finished(route(req, out));
  // Wrapped only where there is work, since a wrapper around an empty function would itself count
  // as set.
  if (out.meterWork) out.meterWork = [work = std::move(out.meterWork)] { return finished(work()); };
  return out;
}

Reply Server::route(const Request& req, Routed& out) {
  if (!hostAllowed(hostOf(req.header("Host"))))
    return errorReply(403, zudrv::ErrorKind::AccessDenied, "this server does not answer to that Host");
  const bool changes = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
  if (changes && req.has("Origin") && lower(req.header("Origin")) != "http://" + lower(req.header("Host")))
    return errorReply(403, zudrv::ErrorKind::AccessDenied, "a change from another origin is refused");
  const std::string& path = req.path;
  const bool api = path.rfind("/api/", 0) == 0;
  // Login stands before the token check, which would otherwise turn away a client that has yet to
  // log in.
  if (path == "/api/v1/login") {
    if (req.method != "POST") return wrongMethod("POST");
    return login(req);
  }
  // The page's own files are outside this check, so a browser can load the page before it has
  // logged in.
  if ((api || path == "/metrics") && !authorised(req)) {
    auto r = errorReply(401, zudrv::ErrorKind::AccessDenied, "this server needs its token");
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  if (path == "/metrics") {
    if (req.method != "GET") return wrongMethod("GET");
    return {200, metrics(), "text/plain; version=0.0.4; charset=utf-8"};
  }
  if (path == "/api/v1/meters") {
    if (req.method != "GET") return wrongMethod("GET");
    return meters();
  }
  if (path == "/api/v1/stream") {
    if (req.method != "GET") return wrongMethod("GET");
    return stream(out);
  }
  const std::string prefix = "/api/v1/meters/";
  if (path.rfind(prefix, 0) == 0) {
    const std::string rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    // Exactly one slash may follow the key: "A1/reading" gives "A1" and "reading", while "A1" or
    // "A1/x/y" falls through to the 404.
    if (slash != std::string::npos && rest.find('/', slash + 1) == std::string::npos)
      return meterRequest(req, out, rest.substr(0, slash), rest.substr(slash + 1));
  }
  if (!api && (req.method == "GET" || req.method == "HEAD")) {
    if (const auto a = web::asset(path)) {
      Reply r{200, std::string(a->body), std::string(a->contentType)};
      // The page runs its own scripts only, and no other site may frame it.
      r.headers.emplace_back("Content-Security-Policy",
                             "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
      return r;
    }
  }
  return errorReply(404, zudrv::ErrorKind::NotSupported, "no such path");
}

Reply Server::wrongMethod(const char* allowed) {
  auto r = errorReply(405, zudrv::ErrorKind::NotSupported, std::string("this path takes ") + allowed);
  r.headers.emplace_back("Allow", allowed);
  return r;
}

Reply Server::meters() {
  json list = json::array();
  for (auto& c : channels_) {
    // Locked one channel at a time, so the list is no single snapshot across the meters.
    std::lock_guard lock(c->m);
    // A known serial number goes out as text, an unknown one as null.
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

// The pointer may be kept by deferred work: start() adds every channel and sets its key before
// requests are served, and the unique_ptr keeps it in place.
Channel* Server::channel(const std::string& key) {
  for (auto& c : channels_)
    if (c->key == key) return c.get();
  return nullptr;
}

// Runs f with the meter. Requests share Channel::use, while the pump takes it alone to search.
// ToolError and CommunicationError become replies; other exceptions pass to the caller.
template <typename F>
Reply Server::withMeter(Channel& c, F&& f) {
  // Told at once, not after the search under way.
  if (c.link != Link::Found) return linkLost(c);
  std::shared_lock lock(c.use);
  // Asked again, since the link may have been lost while this call waited for the lock. A meter
  // not found at the start has no watch yet.
  if (c.link != Link::Found || !c.watch) return linkLost(c);
  try {
    return std::forward<F>(f)(s_.meter(c.index));
  } catch (const ToolError& e) {
    return errorReply(e);
  } catch (const zudrv::CommunicationError& e) {
    return errorReply(502, zudrv::ErrorKind::Refused, e.what());
  }
}

// Word, key and method are checked before the link, so a PUT to "reading" gets a 405 even while
// the meter is lost. Where work is left in out.meterWork, the Reply returned is only a
// placeholder.
Reply Server::meterRequest(const Request& req, Routed& out, const std::string& key, const std::string& what) {
  static const std::vector<std::string> kGets = {"reading",  "memory",       "memory.csv",
                                                 "autotest", "autotest.csv", "statistics"};
  static const std::vector<std::string> kPuts = {"wavelength", "reference", "relative"};
  const bool get = std::find(kGets.begin(), kGets.end(), what) != kGets.end();
  const bool put = std::find(kPuts.begin(), kPuts.end(), what) != kPuts.end();
  if (!get && !put) return errorReply(404, zudrv::ErrorKind::NotSupported, "no such path");
  Channel* c = channel(key);
  if (c == nullptr) return errorReply(404, zudrv::ErrorKind::NoMeter, "no meter " + key + " here");
  if (get && req.method != "GET") return wrongMethod("GET");
  if (put && req.method != "PUT") return wrongMethod("PUT");
  // Answered from what the pump has gathered, so it works while the meter is lost too.
  if (what == "statistics") {
    std::lock_guard lock(c->m);
    return {200, toJson(statisticsSummary(c->stats, SummaryForm{})).dump(2) + "\n"};
  }
  if (what == "reading") return latestTick(*c);
  // What follows talks to the meter: off the I/O thread, bounded in number there.
  if (c->link != Link::Found) return linkLost(*c);
  if (put) {
    // Comes before the body is read, so a server without the flag answers 403 even to a malformed
    // body.
    if (!o_.allowSet)
      return errorReply(403, zudrv::ErrorKind::AccessDenied, "this server was started without --allow-set");
    const auto opt = setOptions(what, req.body);
    if (!opt) return errorReply(400, zudrv::ErrorKind::OutOfRange, setHint(what));
    // zumeter set's own check, before the request takes a place with the meter.
    try {
      checkSetValue(opt->quantity, opt->value);
    } catch (const ToolError& e) {
      return errorReply(e);
    }
    // The options are copied in because the work outlives this call.
    out.meterWork = [this, c, opt = *opt] {
      // A setting and its read-back, with no other setting between them.
      std::lock_guard setting(c->setting);
      // Channel::use is taken only inside withMeter(), so a setting waiting for its turn does not
      // hold up the pump's search.
      return withMeter(*c, [&](zudrv::Meter& m) { return Reply{200, printed(setValue(m, opt), Format::Json)}; });
    };
    return {};
  }
  // Only the exact word counts: all=1 reads as false.
  const bool all = req.param("all") == "true";
  out.meterWork = [this, c, what, all] {
    return withMeter(*c, [&](zudrv::Meter& m) -> Reply {
      // "memory.csv" has 10 characters, so the comparison starts at 6 and finds ".csv".
      const bool csv = what.size() > 4 && what.compare(what.size() - 4, 4, ".csv") == 0;
      const Format f = csv ? Format::Csv : Format::Json;
      const std::string type = csv ? "text/csv; charset=utf-8" : "application/json";
      Results res("while serving " + what);
      if (what == "memory" || what == "memory.csv") {
        MemoryOptions mo;
        mo.all = all;
        const MemoryListing l = memoryListing(m.memory(), mo, res);
        if (!csv) {
          // As zumeter memory: the cells read, and the error as every reply of this server gives one.
          json body = memoryJson(l);
          // After a failure the cells already read still go out, with the error beside them and
          // its status in place of 200.
          if (!res.failure()) return {200, body.dump(2) + "\n", type};
          const zudrv::Error& e = *res.failure();
          const std::string kind(zudrv::to_string(e.kind()));
          body["error"] = {{"kind", kind}, {"message", toolError(e, "while serving " + what).what()}};
          return {statusOfKind(kind), body.dump(2) + "\n", type};
        }
        res.finish();
        // This is the CSV text, not the Routed of the enclosing method, which is deliberately not
        // captured as it may be gone by now.
        std::ostringstream out;
        print(out, memoryTable(l.cells), Format::Csv);
        return {200, out.str(), type};
      }
      // Only the two autotest words get this far.
      const Record r = autoTestResults(m, AutoTestOptions{}, res);
      res.finish();
      return {200, printed(r, f), type};
    });
  };
  return {};
}

// Needs no lock, as it reads only the key, which is fixed for the run.
Reply Server::linkLost(const Channel& c) {
  return errorReply(503, zudrv::ErrorKind::LinkLost,
                    "the link to meter " + c.key + " is lost; serve is searching for it");
}

// The reading is the latest tick's, with its time: polling it costs the meter nothing.
Reply Server::latestTick(Channel& c) {
  // Asked first, so that a lost meter's last tick is not passed off as current.
  if (c.link != Link::Found) return linkLost(c);
  std::lock_guard lock(c.m);
  if (c.lastTick.is_null()) {
    auto r = errorReply(503, zudrv::ErrorKind::NoResult, "no reading from meter " + c.key + " yet");
    r.headers.emplace_back("Retry-After", "1");
    return r;
  }
  // A copy, so that the added wavelengths stay out of the stored tick.
  json r = c.lastTick;
  if (!c.wavelengths.empty()) r["wavelengths_nm"] = c.wavelengths;  // for the page's choice
  return {200, r.dump() + "\n"};
}

}  // namespace zumeter::serve
