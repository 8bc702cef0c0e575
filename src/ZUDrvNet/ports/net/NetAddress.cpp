#include "ZUDrvNet/ports/net/NetAddress.h"

#include <array>
#include <charconv>
#include <utility>

namespace ZURS232::net {

namespace {

constexpr std::array<std::pair<std::string_view, Scheme>, 2> kSchemes{{
    {kTcpScheme, Scheme::RawTcp},
    {kRfc2217Scheme, Scheme::Rfc2217},
}};

constexpr std::size_t kMaxHostLength = 253;  // the longest DNS name

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits, hyphens and dots, no empty label, no label starting or ending with a hyphen:
// what a resolver takes as a name or a dotted IPv4 address, and nothing a shell or URL would read more into.
bool plainHostName(std::string_view h) {
  if (h.empty() || h.size() > kMaxHostLength) return false;
  std::size_t labelStart = 0;
  for (std::size_t i = 0; i <= h.size(); ++i) {
    if (i == h.size() || h[i] == '.') {
      const auto label = h.substr(labelStart, i - labelStart);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      labelStart = i + 1;
    } else if (!isAlnum(h[i]) && h[i] != '-') {
      return false;
    }
  }
  return true;
}

// Hex digits, colons and dots (an embedded IPv4 tail); the resolver checks the rest.
bool plainIpv6(std::string_view h) {
  if (h.size() < 2 || h.size() > 45 || h.find(':') == std::string_view::npos) return false;
  for (const char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
      return false;
  return true;
}

std::optional<std::uint16_t> portNumber(std::string_view p) {
  if (p.empty() || p.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (ec != std::errc() || end != p.data() + p.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool isNetworkPath(std::string_view path) {
  for (const auto& [prefix, scheme] : kSchemes)
    if (path.starts_with(prefix)) return true;
  return false;
}

std::optional<NetAddress> parseNetAddress(std::string_view path) {
  for (const auto& [prefix, scheme] : kSchemes) {
    if (!path.starts_with(prefix)) continue;
    const auto rest = path.substr(prefix.size());
    std::string_view host;
    std::string_view port;
    if (rest.starts_with('[')) {
      const auto close = rest.find(']');
      if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
      host = rest.substr(1, close - 1);
      port = rest.substr(close + 2);
      if (!plainIpv6(host)) return std::nullopt;
    } else {
      const auto colon = rest.rfind(':');
      if (colon == std::string_view::npos) return std::nullopt;
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (!plainHostName(host)) return std::nullopt;
    }
    const auto number = portNumber(port);
    if (!number) return std::nullopt;
    return NetAddress{scheme, std::string(host), *number};
  }
  return std::nullopt;
}

}  // namespace ZURS232::net
