// Stand-in for the page's built-in files until the page itself is merged.

#include "web/Assets.h"

namespace zumeter::web {

std::optional<Asset> asset(std::string_view path) {
  if (path != "/") return std::nullopt;
  return Asset{"text/html; charset=utf-8", "<!doctype html><title>zumeter</title><p>zumeter serve</p>\n"};
}

}  // namespace zumeter::web
