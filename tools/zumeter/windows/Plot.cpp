#include "Plot.h"

#include "Exit.h"

namespace zumeter {

const char* const kPlotHelp = "Not in this build, which has no cairo: would draw the power over time into FILE";

// The plot is drawn with cairo, which the Windows cross build does not have.
std::string plotFileProblem(const std::string&) {
  return "this build of zumeter draws no plots (it is built without cairo)";
}

void checkPlotWritable(const std::string& file) {
  throw fail::failure("cannot write the plot " + file + ": " + plotFileProblem(file), "");
}

void writePlot(const std::string& file, const std::vector<PlotPoint>&, const std::string&) { checkPlotWritable(file); }

}  // namespace zumeter
