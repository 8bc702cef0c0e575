/*
 * Builds the prefix table once, on the first lookup, and returns the first matching entry. The
 * table never changes afterwards, so returned pointers stay valid.
 */
#include "ZUDrvNet/ports/Schemes.h"

namespace ZURS232 {

namespace {

const std::vector<PathScheme>& table() {
  static const std::vector<PathScheme> schemes = [] {
    std::vector<PathScheme> t;
    AddCaptureSchemes(t);
    net::AddNetworkSchemes(t);
    return t;
  }();
  return schemes;
}

}  // namespace

const PathScheme* SchemeOf(std::string_view path) {
  for (const auto& scheme : table())
    if (path.starts_with(scheme.prefix)) return &scheme;
  return nullptr;
}

}  // namespace ZURS232
