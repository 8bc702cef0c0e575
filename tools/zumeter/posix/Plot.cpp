#include "Plot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Exit.h"
#include "posix/Module.h"

namespace zumeter {

const char* const kPlotHelp =
    "Draw the session's power over time into FILE (.svg, or .png with the plot module installed beside zumeter)";

namespace {

constexpr const char* kModule = "zumeter-plot-png.so";

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The module's entry, opened once.
plot::PngEntry pngModule(const std::string& file) {
  static plot::PngEntry entry = nullptr;
  if (entry != nullptr) return entry;
  std::string why;
  entry = reinterpret_cast<plot::PngEntry>(moduleEntry("PNG", kModule, plot::kPngEntry, why));
  if (entry == nullptr)
    throw fail::failure("cannot write the plot " + file + ": " + why, "draw an .svg instead, which needs no module");
  return entry;
}

}  // namespace

std::string plotFileProblem(const std::string& file) {
  return endsWith(file, ".svg") || endsWith(file, ".png") ? std::string() : "the plot file must end in .svg or .png";
}

void checkPlotWritable(const std::string& file) {
  // Asked of the file, or of its folder when it does not exist yet, so that a failed session
  // leaves no empty plot behind.
  const auto slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  struct stat st {};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    throw fail::failure("cannot write the plot " + file + ": it is a folder",
                        "give a file name ending in .svg or .png");
  }
  const std::string& asked = exists ? file : folder;
  if (::access(asked.c_str(), W_OK) != 0) {
    throw fail::failure("cannot write the plot " + file + ": " + asked + ": " + std::strerror(errno),
                        "check that its folder exists and is writable");
  }
  // A missing module is told before a long session, not after it.
  if (endsWith(file, ".png")) pngModule(file);
}

void drawPng(const std::string& file, const plot::Scene& scene) {
  const char* error = "failed";  // the module sets cairo's own words
  if (!pngModule(file)(&scene, file.c_str(), &error))
    throw fail::failure("cannot write the plot " + file + ": " + error, "check that its folder exists and is writable");
}

}  // namespace zumeter
