/*
 * Decides whether a request may be served, from the address listened on, the Host it names and the
 * credentials it carries. Listen text becomes a host and port, and the token is read from a file
 * or the environment under length and permission rules. A request then passes with that token as a
 * bearer or with the cookie that login hands out in exchange for it. Both ways of giving the token
 * share one throttle keyed by remote address, which must be asked before the token is compared and
 * told of a wrong one after.
 */
#include "Access.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>

#include "Exit.h"
#include "Server.h"

namespace zumeter::serve {

namespace {

constexpr std::size_t kMaxTokenBytes = 4096;
// Sixteen characters of a random token are too many to guess through the throttle below.
constexpr std::size_t kMinTokenBytes = 16;

// The token after "Bearer " (any case: RFC 9110's schemes are case-insensitive); empty for another scheme.
std::string bearerToken(const std::string& auth) {
  const auto space = auth.find(' ');
  if (space == std::string::npos || lower(auth.substr(0, space)) != "bearer") return {};
  // Several spaces may follow the scheme. With nothing but spaces there, the start is auth.size(),
  // which yields an empty token where npos would make substr throw.
  return auth.substr(auth.find_first_not_of(' ', space) == std::string::npos ? auth.size()
                                                                             : auth.find_first_not_of(' ', space));
}

}  // namespace

std::string lower(std::string s) {
  // Through unsigned char, since tolower is undefined for a negative char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "[::1]:8080" splits at its last colon into "[::1]" and "8080" and returns "::1" with 8080. An
// IPv6 address without brackets is refused, as its last group could be taken for the port.
Address parseListen(const std::string& text, const std::string& source) {
  const auto bad = [&] {
    return fail::badArguments("bad " + source + " '" + text + "'", "give HOST:PORT, like 127.0.0.1:8080 or [::1]:8080");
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
  // Five digits at most keep stoi from overflowing: 99999 still converts and is then refused by
  // the range check. Port 0 passes.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) throw bad();
  const int p = std::stoi(port);
  if (p > 65535) throw bad();
  return {lower(host), p};
}

bool isLoopback(const std::string& host) { return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0; }

bool isWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

std::string readToken(const ServeOptions& o) {
  std::string token;
  if (!o.tokenFile.empty()) {
    // A token others can read is no secret: refused as ssh refuses such a key.
    struct stat st {};
    if (::stat(o.tokenFile.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
      throw fail::badArguments("the token file " + o.tokenFile + " can be read or written by others",
                               "chmod 600 it (or 400), owned by the user serve runs as");
    std::ifstream in(o.tokenFile, std::ios::binary);
    if (!in) throw fail::failure("cannot read the token file " + o.tokenFile, "check the path and its permissions");
    // One byte over the limit is asked for, so that a longer file shows itself instead of being
    // cut silently.
    token.resize(kMaxTokenBytes + 1);
    in.read(token.data(), static_cast<std::streamsize>(token.size()));
    token.resize(static_cast<std::size_t>(in.gcount()));
    if (token.size() > kMaxTokenBytes)
      throw fail::badArguments("the token file " + o.tokenFile + " is longer than a token",
                               "keep the token alone in it");
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    // An empty token must not be returned from here: authorised() takes it as no token set and
    // lets every request in.
    if (token.empty()) throw fail::badArguments("the token file " + o.tokenFile + " is empty", "write a token into it");
  } else if (const char* env = std::getenv("ZUMETER_TOKEN"); env != nullptr) {
    token = env;
    if (token.empty()) throw fail::badArguments("ZUMETER_TOKEN is empty", "give a token, or unset it");
  }
  if (!token.empty() && token.size() < kMinTokenBytes)
    throw fail::badArguments("the token is shorter than " + std::to_string(kMinTokenBytes) + " characters",
                             "make one with: openssl rand -hex 16");
  return token;
}

// A length mismatch sets diff at the start, and OR never clears it, so the index wrapping round a
// shorter secret cannot produce a match. An empty secret matches nothing, not even an empty
// `given`.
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

std::int64_t LoginThrottle::waitFor(const std::string& address, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(m_);
  const auto it = tries_.find(address);
  if (it == tries_.end() || it->second.until <= now) return 0;
  // Rounded up: 4.2 s left gives 5, and any remainder gives at least 1, so callers can test for
  // more than 0.
  return std::chrono::ceil<std::chrono::seconds>(it->second.until - now).count();
}

void LoginThrottle::failed(const std::string& address, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(m_);
  // Only a new address pushes one out. `order` is renewed at each failure, so the one forgotten is
  // the one whose last failure is furthest back.
  if (tries_.size() >= kMaxAddresses && tries_.find(address) == tries_.end())
    tries_.erase(std::min_element(tries_.begin(), tries_.end(),
                                  [](const auto& a, const auto& b) { return a.second.order < b.second.order; }));
  Tries& t = tries_[address];
  t.order = next_++;
  if (++t.wrong < kFreeTries) return;
  auto wait = kFirstWait;
  // The fifth wrong token waits 5 s, the sixth 10, the seventh 20; the eleventh would reach 320
  // and is cut to 300. The count outlives the wait, and the loop stops at the limit, so `wait`
  // cannot overflow.
  for (int i = kFreeTries; i < t.wrong && wait < kLongestWait; ++i) wait *= 2;
  t.until = now + std::min(wait, kLongestWait);
}

void LoginThrottle::succeeded(const std::string& address) {
  std::lock_guard lock(m_);
  tries_.erase(address);
}

// Drops the port and brackets: "[::1]:8080" gives "::1". An unclosed bracket gives an empty host,
// which hostAllowed() refuses.
std::string Server::hostOf(const std::string& value) const {
  std::string h = lower(value);
  if (!h.empty() && h.front() == '[') {
    const auto end = h.find(']');
    return end == std::string::npos ? std::string() : h.substr(1, end - 1);
  }
  return h.substr(0, h.find(':'));
}

// A browser sends the name it was given, so a foreign name that resolves to this machine is
// refused here.
bool Server::hostAllowed(const std::string& host) const {
  if (host.empty()) return false;
  if (isWildcard(listenHost_)) return true;  // a token is required there
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == listenHost_;
}

bool Server::authorised(const Request& req) const {
  if (token_.empty()) return true;
  const std::string bearer = bearerToken(req.header("Authorization"));
  if (!bearer.empty()) {
    // During a wait even the right token is refused, and the cookies are not looked at. A wrong
    // bearer outside a wait still falls through to them.
    if (throttle_.waitFor(req.remote, std::chrono::steady_clock::now()) > 0) return false;
    if (sameSecret(bearer, token_)) return true;
    throttle_.failed(req.remote, std::chrono::steady_clock::now());
  }
  const std::string name = cookieName_ + "=";
  const std::string cookies = req.header("Cookie");
  std::size_t at = 0;
  while (at < cookies.size()) {
    const auto end = std::min(cookies.find(';', at), cookies.size());
    std::string part = cookies.substr(at, end - at);
    part.erase(0, part.find_first_not_of(' '));
    // The name is matched with its "=", so a cookie whose name only begins the same is passed
    // over.
    if (part.rfind(name, 0) == 0 && sameSecret(part.substr(name.size()), cookie_)) return true;
    at = end + 1;
  }
  return false;
}

Reply Server::login(const Request& req) {
  if (token_.empty()) return {204, ""};
  // With exceptions off, malformed JSON gives a discarded value, which is_object() rejects along
  // with arrays and plain values.
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("token") || !body["token"].is_string())
    return errorReply(400, zudrv::ErrorKind::OutOfRange, "give {\"token\": \"...\"}");
  const auto now = std::chrono::steady_clock::now();
  if (const auto wait = throttle_.waitFor(req.remote, now); wait > 0) {
    Reply r =
        errorReply(429, zudrv::ErrorKind::Busy, "too many wrong tokens; try again in " + std::to_string(wait) + " s");
    r.headers.emplace_back("Retry-After", std::to_string(wait));
    return r;
  }
  if (!sameSecret(body["token"].get<std::string>(), token_)) {
    throttle_.failed(req.remote, now);
    return errorReply(401, zudrv::ErrorKind::AccessDenied, "wrong token");
  }
  throttle_.succeeded(req.remote);
  Reply r{204, ""};
  // HttpOnly keeps the cookie from page scripts, and SameSite=Strict keeps browsers from sending
  // it with requests other sites start.
  r.headers.emplace_back("Set-Cookie", cookieName_ + "=" + cookie_ + "; HttpOnly; SameSite=Strict; Path=/");
  return r;
}

}  // namespace zumeter::serve
