#pragma once
// Who may ask: the address serve listens on, its token, the Host a request names and its credentials.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Serve.h"

namespace zumeter::serve {

struct Address {
  std::string host;  // without brackets
  int port = 0;
};

std::string lower(std::string s);
// `source` names where the text came from ("--listen", or the configuration file's line and key).
Address parseListen(const std::string& text, const std::string& source = "--listen");
bool isLoopback(const std::string& host);
bool isWildcard(const std::string& host);
// The token from --token-file, else ZUMETER_TOKEN; empty when neither is given.
std::string readToken(const ServeOptions& o);
// Takes as long for any `given` of one length, wherever it differs.
bool sameSecret(const std::string& given, const std::string& secret);
std::string randomHex(std::size_t bytes);

// A token guessed by brute force is one that was never tried often: after kFreeTries wrong tokens
// from one address, that address waits, twice as long at each further one (up to kLongestWait).
// The addresses are bounded in number; the oldest is forgotten first.
class LoginThrottle {
 public:
  static constexpr int kFreeTries = 5;
  static constexpr std::chrono::seconds kFirstWait{5};
  static constexpr std::chrono::seconds kLongestWait{300};
  static constexpr std::size_t kMaxAddresses = 4096;

  // Seconds `address` must still wait before its token is looked at; 0 when it may try.
  std::int64_t waitFor(const std::string& address, std::chrono::steady_clock::time_point now);
  void failed(const std::string& address, std::chrono::steady_clock::time_point now);
  void succeeded(const std::string& address);

 private:
  struct Tries {
    int wrong = 0;
    std::chrono::steady_clock::time_point until;
    std::uint64_t order = 0;
  };
  std::mutex m_;
  std::map<std::string, Tries> tries_;
  std::uint64_t next_ = 0;
};

}  // namespace zumeter::serve
