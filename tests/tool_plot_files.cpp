// zumeter's plot files end to end: a log's SVG read back as XML (the limits and the device path in
// its title), a PNG from the cairo module, and the one line when the module is missing.

#ifdef ZUMETER_PATH

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/Subprocess.h"

namespace {

using zutest::Outcome;
using zutest::run;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string temp(const std::string& name) { return ::testing::TempDir() + std::to_string(::getpid()) + "_" + name; }

TEST(ToolPlotFiles, ALogsSvgIsWellFormedWithItsLimitsAndTitle) {
  constexpr const char* kPython = "/usr/bin/python3";
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython << " to read the SVG back";
  // A device path that XML must escape, linked to the simulator's pseudo-terminal.
  const std::string link = temp("m&<1>'\"");
  const std::string svg = temp("log.svg");
  {
    zutest::Subprocess sim(ZUMETER_SIM_PATH, {"--signal", "mean=-12.3,noise=0.02,seed=3", "--link", link});
    ASSERT_FALSE(sim.line().empty());
    const Outcome r = run(ZUMETER_PATH, {"--device", link, "--csv", "log", "--every", "50ms", "--samples", "5", "--min",
                                         "-12.45", "--max", "-12.1", "--plot", svg});
    ASSERT_EQ(r.status, 0) << r.err;
    sim.wait(true);
  }
  // The texts of the document as XML reads them, one a line: a document that does not parse fails.
  const Outcome texts =
      run(kPython, {"-c",
                    "import sys, xml.etree.ElementTree as E\n"
                    "for t in E.parse(sys.argv[1]).getroot().iter('{http://www.w3.org/2000/svg}text'): print(t.text)",
                    svg});
  ASSERT_EQ(texts.status, 0) << texts.err << slurp(svg);
  const auto has = [&](const std::string& t) {
    return std::find(texts.out.begin(), texts.out.end(), t) != texts.out.end();
  };
  EXPECT_TRUE(has("Power at serial port 1 (" + link + ")")) << slurp(svg);
  EXPECT_TRUE(has("min -12.45 dBm"));
  EXPECT_TRUE(has("max -12.10 dBm"));
  EXPECT_TRUE(has("time (s)"));
  std::filesystem::remove(svg);
}

// --plot-time puts the time of day on the axis; the layout's own tests check the ticks.
TEST(ToolPlotFiles, PlotTimeLabelsTheAxisWithTheClock) {
  const std::string svg = temp("clock.svg");
  zutest::Subprocess sim(ZUMETER_SIM_PATH, {"--signal", "mean=-12.3"});
  const std::string device = sim.line();
  for (const auto& [zone, caption] : {std::pair{"utc", "time (UTC"}, std::pair{"LOCAL", "time (local, UTC"}}) {
    const Outcome r = run(ZUMETER_PATH, {"--device", device, "--csv", "log", "--every", "50ms", "--samples", "3",
                                         "--plot", svg, "--plot-time", zone});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(svg).find(caption), std::string::npos) << slurp(svg);
  }
  const Outcome wrong = run(ZUMETER_PATH, {"--device", device, "log", "--plot", svg, "--plot-time", "sideways"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("--plot-time"), std::string::npos) << wrong.err;
  sim.wait(true);
  std::filesystem::remove(svg);
}

TEST(ToolPlotFiles, APngComesFromTheModuleAndAMissingModuleIsOneLine) {
  const std::string png = temp("watch.png");
  const Outcome drawn = run(ZUMETER_PATH, {"--simulate", "watch", "-n", "2", "-i", "50", "--plot", png});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_EQ(slurp(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::filesystem::remove(png);

  // The program alone in a folder of its own has no module beside it; it says so before the session.
  const std::string folder = temp("alone");
  std::filesystem::create_directories(folder);
  const std::string alone = folder + "/zumeter";
  std::filesystem::copy_file(ZUMETER_PATH, alone, std::filesystem::copy_options::overwrite_existing);
  const Outcome missing = run(alone, {"--simulate", "watch", "-n", "1", "--plot", png});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty());
  const std::string head = "zumeter: cannot write the plot " + png + ": no PNG module (zumeter-plot-png.so) in " +
                           folder + " or " + folder + "/";
  const std::string tail = "; draw an .svg instead, which needs no module\n";
  EXPECT_EQ(missing.err.rfind(head, 0), 0u) << missing.err;
  ASSERT_GE(missing.err.size(), tail.size());
  EXPECT_EQ(missing.err.substr(missing.err.size() - tail.size()), tail);
  EXPECT_EQ(missing.err.find('\n'), missing.err.size() - 1);
  EXPECT_FALSE(std::filesystem::exists(png));
  // An SVG needs none.
  const std::string svg = temp("alone.svg");
  EXPECT_EQ(run(alone, {"--simulate", "watch", "-n", "1", "--plot", svg}).status, 0);
  EXPECT_EQ(slurp(svg).rfind("<?xml", 0), 0u);
  std::filesystem::remove(svg);
  std::filesystem::remove_all(folder);
}

}  // namespace

#endif
