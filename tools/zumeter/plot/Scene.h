#pragma once
// A plot laid out as shapes on a page, so that the SVG writer here and the PNG module (cairo,
// PngModule.cpp) draw the same picture from the same numbers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Series.h"

namespace zumeter::plot {

struct Colour {
  double r = 0, g = 0, b = 0, a = 1;
};

struct Point {
  double x = 0, y = 0;
};

struct Shape {
  enum class Kind { Polygon, Line, Dots, Text };
  Kind kind = Kind::Line;
  std::vector<Point> points;  // Text: its one anchor point on the baseline
  Colour colour;
  double width = 1;  // Line: stroke width; Dots: radius; Text: font size
  bool dashed = false;
  std::string text;      // valid UTF-8 without control characters
  double anchor = 0;     // Text: 0 starts at the point, 0.5 centres on it, 1 ends there
  bool upright = false;  // Text: turned a quarter anticlockwise, for the y axis
};

struct Scene {
  double width = 800;
  double height = 400;
  std::vector<Shape> shapes;  // in drawing order, on white
};

// A horizontal line across the plot at `value`, with its label at the right end.
struct Limit {
  double value = 0;
  std::string label;
};

// Wall-clock time on the time axis rather than seconds from the start.
struct Clock {
  std::int64_t startMs = 0;  // Unix time (ms) of time 0 of the series
  int offsetS = 0;           // the zone's offset from UTC at the start, as the labels show it
  bool local = false;        // said on the axis: "UTC" or "local, UTC+01:00"
};

// A tick of the time axis: where (seconds from time 0) and its label.
struct TimeTick {
  double t = 0;
  std::string label;
};

// Ticks at round clock times (1, 2, 5, 10, 15, 30 s or min, 1, 2, 3, 6, 12 h, days), at most
// `maxTicks` + 1 from t0 to t1 (seconds from time 0): HH:MM:SS below a minute's step, else HH:MM;
// where t0..t1 crosses midnight, the first tick and the first of each day carry the date.
std::vector<TimeTick> clockTicks(double t0, double t1, const Clock& clock, int maxTicks);
// The axis's caption: "time (UTC, 2026-12-31)", "time (local, UTC+01:00)" when the run crosses
// midnight (its ticks carry the dates).
std::string clockCaption(double t0, double t1, const Clock& clock);

struct Figure {
  std::string title;
  std::string yLabel = "power (dBm)";
  std::vector<Series> series;  // a legend shows their names when there are several
  std::vector<Limit> limits;
  std::optional<Clock> clock;  // none: seconds from the start
};

// Axes with round ticks, the title, the limits, and each series: its readings as a line with dots
// while every column holds one reading, else the min..max band with the mean line. A column of
// failed readings alone leaves a gap.
Scene layout(const Figure& figure);

// The scene as an SVG document.
std::string svgOf(const Scene& scene);

// `text` fit for a plot: invalid UTF-8 and control characters (a device path, a meter's label)
// become '?'.
std::string printable(const std::string& text);

// What the PNG module exports, under kPngEntry: draws `scene` into the PNG `file`; false with
// `error` set to a static text when it cannot. The name carries a number that changes with Scene
// and with this signature, so that a module of another build is refused rather than misread.
// Nothing the module allocates crosses over: zumeter carries its own C++ runtime, the module may not.
using PngEntry = bool (*)(const Scene* scene, const char* file, const char** error);
inline constexpr const char* kPngEntry = "zumeter_plot_png_2";

}  // namespace zumeter::plot
