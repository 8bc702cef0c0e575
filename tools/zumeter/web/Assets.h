#pragma once
// The files of zumeter serve's page, built into the program so that a request never reaches the
// file system and the page works with no network (web/*.cpp, generated from the files beside it).

#include <optional>
#include <string_view>

namespace zumeter::web {

struct Asset {
  std::string_view contentType;  // "text/html; charset=utf-8", ...
  std::string_view body;
};

// The asset served at `path` ("/", "/app.js", "/uplot.min.js", ...); empty for any other path.
std::optional<Asset> asset(std::string_view path);

}  // namespace zumeter::web
