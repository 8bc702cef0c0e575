#pragma once
// The power of a watch session over time, drawn with cairo as .svg or .png (posix/Plot.cpp).

#include <string>
#include <vector>

namespace zumeter {

struct PlotPoint {
  double seconds;
  double powerDbm;
};

// Throws ToolError(Failure) when the file cannot be written.
void writePlot(const std::string& file, const std::vector<PlotPoint>& points, const std::string& title);
// Throws ToolError(Failure) when `file` could not be written; checked before a session starts.
void checkPlotWritable(const std::string& file);
// Why writePlot cannot draw into `file` (not a kind of plot it makes); empty when it can.
std::string plotFileProblem(const std::string& file);
// The help line of --plot, which says so where the build draws none.
extern const char* const kPlotHelp;

}  // namespace zumeter
