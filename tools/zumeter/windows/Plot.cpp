#include "Plot.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "Exit.h"
#include "ZUDrvNet/platform/FilePath.h"

namespace zumeter {

const char* const kPlotHelp =
    "Draw the session's power over time into FILE.svg (PNG only in builds with cairo, which this one has not)";

namespace {

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr const char* kNoPng = "this build draws PNG only where cairo is present; give FILE.svg";

}  // namespace

std::string plotFileProblem(const std::string& file) {
  if (endsWith(file, ".png")) return kNoPng;
  return endsWith(file, ".svg") ? std::string() : "the plot file must end in .svg";
}

void checkPlotWritable(const std::string& file) {
  const std::filesystem::path path = zudrv::platform::filePath(file);
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw fail::failure("cannot write the plot " + file + ": it is a folder", "give a file name ending in .svg");
  // Windows has no access(W_OK) worth the name: the file is opened for appending, and removed
  // again when it was not there, so that a failed session leaves no empty plot behind.
  const bool existed = std::filesystem::exists(path, ec);
  {
    std::ofstream probe(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!probe)
      throw fail::failure("cannot write the plot " + file + ": " + std::strerror(errno),
                          "check that its folder exists and is writable");
  }
  if (!existed) std::filesystem::remove(path, ec);
}

void drawPng(const std::string& file, const plot::Scene&) {
  throw fail::failure("cannot write the plot " + file + ": " + kNoPng, "");
}

}  // namespace zumeter
