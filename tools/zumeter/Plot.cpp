#include "Plot.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "Exit.h"
#include "ZUDrvNet/platform/FilePath.h"

namespace zumeter {

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int utcOffsetAt(std::time_t when) {
  // The broken-down UTC time read back as local time is off by the offset; gmtime and localtime
  // are on every platform, where tm_gmtoff and timegm are not.
  std::tm local = *std::localtime(&when);
  std::tm utc = *std::gmtime(&when);
  utc.tm_isdst = local.tm_isdst;
  return static_cast<int>(std::difftime(when, std::mktime(&utc)));
}

void writePlot(const std::string& file, const plot::Figure& figure) {
  const plot::Scene scene = plot::layout(figure);
  if (!endsWith(file, ".svg")) return drawPng(file, scene);
  // SVG is text that a few dozen lines write, on every platform; a library for it would bring
  // cairo (and X11) into every run, and Debian has none for the mingw build.
  const std::string svg = plot::svgOf(scene);
  // By its UTF-8 name, which Windows takes only as a wide one.
  const std::filesystem::path path = zudrv::platform::filePath(file);
  std::ofstream out(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (out) out.write(svg.data(), static_cast<std::streamsize>(svg.size()));
  if (out) out.close();
  if (!out)
    throw fail::failure("cannot write the plot " + file + ": " + std::strerror(errno),
                        "check that its folder exists and is writable");
}

}  // namespace zumeter
