#pragma once
// The power of a watch or a log over time, as .svg (written here as text, on every platform) or
// .png (drawn with cairo by a module that only a PNG loads; posix/Plot.cpp).

#include <ctime>
#include <string>

#include "plot/Scene.h"

namespace zumeter {

// Throws ToolError(Failure) when the file cannot be written.
void writePlot(const std::string& file, const plot::Figure& figure);
// Throws ToolError(Failure) when `file` could not be written, or a PNG could not be drawn (its
// module missing); checked before a session starts.
void checkPlotWritable(const std::string& file);
// Why writePlot cannot draw into `file` (not a kind of plot it makes); empty when it can.
std::string plotFileProblem(const std::string& file);
// The local zone's offset from UTC at `when`, in seconds (east positive).
int utcOffsetAt(std::time_t when);
// The help line of --plot, which says what the build draws.
extern const char* const kPlotHelp;

// The platform's part (posix/Plot.cpp, windows/Plot.cpp): draws the PNG, or throws
// ToolError(Failure) saying why it cannot.
void drawPng(const std::string& file, const plot::Scene& scene);

}  // namespace zumeter
