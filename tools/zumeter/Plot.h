#pragma once
// The power of a watch session over time, drawn with cairo as .svg or .png.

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
// Whether `file` names a kind of plot writePlot can make.
bool plotFileSupported(const std::string& file);

}  // namespace zumeter
