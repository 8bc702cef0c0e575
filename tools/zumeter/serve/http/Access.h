#pragma once
// Who may ask: the address serve listens on, its token, the Host a request names and its credentials.

#include <string>

#include "Serve.h"

namespace zumeter::serve {

struct Address {
  std::string host;  // without brackets
  int port = 0;
};

std::string lower(std::string s);
Address parseListen(const std::string& text);
bool isLoopback(const std::string& host);
bool isWildcard(const std::string& host);
// The token from --token-file, else ZUMETER_TOKEN; empty when neither is given.
std::string readToken(const ServeOptions& o);
// Takes as long for any `given` of one length, wherever it differs.
bool sameSecret(const std::string& given, const std::string& secret);
std::string randomHex(std::size_t bytes);

}  // namespace zumeter::serve
