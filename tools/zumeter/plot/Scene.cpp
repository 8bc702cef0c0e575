/*
 * Turns a figure of series and limits into a flat list of shapes, and writes such a list as SVG
 * text. layout() gathers the data's ranges, rounds them to axes, fixes the mapping to page
 * coordinates and then appends shapes from back to front, so the order of appending is the order
 * of painting. The clock functions supply the ticks and caption of a time axis in times of day.
 * svgOf() needs only the finished scene, not the figure, and nothing is kept between calls.
 */
#include "Scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "../Axis.h"

namespace zumeter::plot {

namespace {

// Margins around the frame; kRight gives way to the legend's width when there is one.
constexpr double kLeft = 70, kRight = 20, kTop = 40, kBottom = 50;
constexpr int kTicks = 5;
constexpr Colour kBlack{0, 0, 0};
constexpr Colour kGrid{0.85, 0.85, 0.85};
constexpr Colour kLimit{0.8, 0.1, 0.1};
// Taken by series index modulo five, so a sixth series has the first colour again.
constexpr Colour kSeries[] = {{0.1, 0.3, 0.8}, {0.85, 0.4, 0.1}, {0.2, 0.6, 0.2}, {0.6, 0.2, 0.7}, {0.4, 0.4, 0.4}};

std::string label(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

Shape line(std::vector<Point> points, Colour c, double width, bool dashed = false) {
  Shape s;
  s.kind = Shape::Kind::Line;
  s.points = std::move(points);
  s.colour = c;
  s.width = width;
  s.dashed = dashed;
  return s;
}

// (x, y) is a point on the baseline; anchor 0 starts the text there, 0.5 centres it and 1 ends it
// there. For text, width holds the font size.
Shape text(double x, double y, const std::string& t, double anchor, Colour c = kBlack) {
  Shape s;
  s.kind = Shape::Kind::Text;
  s.points = {{x, y}};
  s.text = printable(t);
  s.anchor = anchor;
  s.colour = c;
  s.width = 12;
  return s;
}

// For dots, width is the radius.
Shape dots(std::vector<Point> points, Colour c, double width) {
  Shape s;
  s.kind = Shape::Kind::Dots;
  s.points = std::move(points);
  s.colour = c;
  s.width = width;
  return s;
}

Shape polygon(std::vector<Point> points, Colour c) {
  Shape s;
  s.kind = Shape::Kind::Polygon;
  s.points = std::move(points);
  s.colour = c;
  return s;
}

Shape rect(double x, double y, double w, double h, Colour c) {
  return polygon({{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}}, c);
}

// Runs of columns with readings, split at the gaps.
std::vector<std::vector<const Bucket*>> runsOf(const Series& s) {
  // Starting with one empty run keeps back() valid from the first column on. The runs hold
  // pointers, so the buckets must stay in place while they are used.
  std::vector<std::vector<const Bucket*>> runs(1);
  for (const Bucket& b : s.buckets()) {
    // A new run is opened only after a filled one, so a gap of several columns splits once: two
    // readings, two empty columns and one reading give runs of 2 and 1.
    if (b.empty()) {
      if (!runs.back().empty()) runs.emplace_back();
      continue;
    }
    runs.back().push_back(&b);
  }
  // A gap at the end, or no reading at all, leaves an empty run behind; without it callers can
  // rely on each run having a column.
  if (runs.back().empty()) runs.pop_back();
  return runs;
}

// fmt must hold exactly one conversion, for a double; output beyond 39 characters is cut.
void addAt(std::string& out, const char* fmt, double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

std::string number(double v) {
  std::string s;
  addAt(s, "%.2f", v);
  return s;
}

// Adding 0.5 before the cast rounds to the nearest step: 0.85 becomes 217.25, then 217. Alpha is
// left out, and svgOf() writes it as a separate attribute.
std::string rgb(const Colour& c) {
  const auto part = [](double v) { return std::to_string(static_cast<int>(std::clamp(v, 0.0, 1.0) * 255 + 0.5)); };
  return "rgb(" + part(c.r) + "," + part(c.g) + "," + part(c.b) + ")";
}

std::string pointsOf(const std::vector<Point>& pts) {
  std::string s;
  for (const Point& p : pts) {
    if (!s.empty()) s += ' ';
    s += number(p.x) + "," + number(p.y);
  }
  return s;
}

// Works byte by byte, which leaves multi-byte UTF-8 intact because those bytes are all 0x80 or
// above.
std::string xmlEscaped(const std::string& t) {
  std::string s;
  for (const char c : t) {
    switch (c) {
      case '&':
        s += "&amp;";
        break;
      case '<':
        s += "&lt;";
        break;
      case '>':
        s += "&gt;";
        break;
      case '"':
        s += "&quot;";
        break;
      case '\'':
        s += "&apos;";
        break;
      default:
        s += c;
    }
  }
  return s;
}

// Seconds of the zone's clock since 1970-01-01 00:00 of that clock.
double zoneSeconds(double t, const Clock& c) {
  // t counts from the clock's start; with startMs 1000, offsetS 3600 and t 2 the result is 3603.
  // The one offset holds for the whole plot.
  return static_cast<double>(c.startMs) / 1000.0 + static_cast<double>(c.offsetS) + t;
}

// floor rather than a plain cast, so that one second before 1970 falls on day -1, not day 0.
std::int64_t dayOf(double zs) { return static_cast<std::int64_t>(std::floor(zs / 86400.0)); }

std::string dateOf(std::int64_t day) {
  // From the calendar types, which every platform's library has, rather than gmtime.
  const std::chrono::year_month_day d{std::chrono::sys_days{std::chrono::days{day}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string clockOf(std::int64_t second, bool withSeconds) {
  // Leaves 0 to 86399 even for negative times: -1 is on day -1, which gives 86399, or 23:59:59.
  const std::int64_t s = second - dayOf(static_cast<double>(second)) * 86400;
  char buf[16];
  if (withSeconds)
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
  else
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60));
  return buf;
}

}  // namespace

// Ticks come back in the same seconds as t0 and t1, but lie on multiples of the step in the zone's
// clock. A range that ends before it starts is treated as the single instant t0.
std::vector<TimeTick> clockTicks(double t0, double t1, const Clock& clock, int maxTicks) {
  // Each divides a day, so that ticks fall on the same clock times every day.
  constexpr double kSteps[] = {1,   2,   5,    10,   15,   30,    60,    120,   300,
                               600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  const double z0 = zoneSeconds(t0, clock), z1 = zoneSeconds(std::max(t1, t0), clock);
  maxTicks = std::max(maxTicks, 1);
  double step = 86400;
  // The first step that fits is the finest allowed: 100 s with at most 5 ticks passes over 15 (6.7
  // steps) and takes 30 (3.3).
  for (const double s : kSteps)
    if ((z1 - z0) / s <= maxTicks) {
      step = s;
      break;
    }
  // Beyond a day a tick, whole days at the round day counts of the elapsed axis.
  if ((z1 - z0) / step > maxTicks) step = 86400 * niceAxis(0, (z1 - z0) / 86400, maxTicks).step;
  const bool days = step >= 86400;
  const bool crosses = dayOf(z0) != dayOf(z1);
  std::vector<TimeTick> ticks;
  // A day that no tick can have, so the first tick counts as a new day and gets its date when the
  // range crosses midnight.
  std::int64_t lastDay = std::numeric_limits<std::int64_t>::min();
  // Begins at the first multiple of the step inside the range: from 01:00:05 with a step of 60 the
  // first tick is 01:01:00.
  for (double z = std::ceil(z0 / step - 1e-9) * step; z <= z1 + 1e-9; z += step) {
    const auto second = static_cast<std::int64_t>(std::llround(z));
    const std::int64_t day = dayOf(static_cast<double>(second));
    std::string l;
    if (days)
      l = dateOf(day);
    else if (crosses && day != lastDay)
      l = dateOf(day) + " " + clockOf(second, step < 60);
    else
      l = clockOf(second, step < 60);
    lastDay = day;
    // zoneSeconds(0) is the distance between the two time scales; subtracting it brings the tick
    // back to the plot's own seconds.
    ticks.push_back({z - zoneSeconds(0, clock), std::move(l)});
  }
  return ticks;
}

std::string clockCaption(double t0, double t1, const Clock& clock) {
  std::string zone = "UTC";
  if (clock.local) {
    // The sign is printed separately, so the division must work on the absolute value: -12600 s is
    // 210 minutes and reads UTC-03:30.
    const int m = std::abs(clock.offsetS) / 60;
    char buf[32];
    std::snprintf(buf, sizeof buf, "local, UTC%c%02d:%02d", clock.offsetS < 0 ? '-' : '+', m / 60, m % 60);
    zone = buf;
  }
  const double z0 = zoneSeconds(t0, clock), z1 = zoneSeconds(std::max(t1, t0), clock);
  // The date is named here only if one day holds the whole range; otherwise the tick labels carry
  // the dates.
  if (dayOf(z0) == dayOf(z1)) zone += ", " + dateOf(dayOf(z0));
  return "time (" + zone + ")";
}

// Control characters, tab and newline included, and each byte outside well-formed UTF-8 become
// '?'. XML does not allow most of those controls, and cairo puts its context in an error state on
// invalid UTF-8. Applying it twice changes nothing more.
std::string printable(const std::string& text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
      ++i;
      continue;
    }
    // The length of a well-formed sequence, its first continuation byte's range (no overlong
    // forms, no surrogates, nothing above U+10FFFF), 0 for a byte that starts none.
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // The length test must come before p[i + 1] is read, since a sequence may be cut off at the
    // end of the text.
    bool ok = len > 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
    for (std::size_t k = 2; ok && k < len; ++k) ok = p[i + k] >= 0x80 && p[i + k] <= 0xBF;
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    out.append(text, i, len);
    i += len;
  }
  return out;
}

Scene layout(const Figure& figure) {
  Scene scene;
  const double w = scene.width, h = scene.height;
  // The background must come first, or it would cover the rest.
  scene.shapes.push_back(rect(0, 0, w, h, {1, 1, 1}));

  constexpr double inf = std::numeric_limits<double>::infinity();
  double t0 = inf, t1 = -inf, p0 = inf, p1 = -inf;
  bool anyValue = false;
  for (const Series& s : figure.series) {
    for (const Bucket& b : s.buckets()) {
      // Empty columns still count towards the time range, but not towards the values.
      t0 = std::min(t0, b.tFirst);
      t1 = std::max(t1, b.tLast);
      if (b.empty()) continue;
      anyValue = true;
      p0 = std::min(p0, b.min);
      p1 = std::max(p1, b.max);
    }
  }
  // Limits widen the range too, so that a limit far from the readings still lies inside the frame.
  for (const Limit& l : figure.limits) {
    p0 = std::min(p0, l.value);
    p1 = std::max(p1, l.value);
  }
  // Readings and limits get room around them, so that none is taken for the frame.
  const double room = 0.05 * (p1 - p0);
  // With neither readings nor limits the range is still inf to -inf; room is then -inf, which
  // leaves both ends as they are, and the p0 > p1 test below catches the case.
  p0 -= room;
  p1 += room;
  if (t0 > t1) {
    t0 = 0;
    t1 = 1;
  }
  if (p0 > p1) {
    p0 = -1;
    p1 = 1;
  }
  // A single instant would make x() divide by zero.
  if (t1 - t0 < 1e-9) t1 = t0 + 1;
  // A flat trace gets a band of 0.1 dB around it rather than a zero range.
  if (p1 - p0 < 0.1) {
    // A lone reading of -3 gets the range -3.05 to -2.95.
    const double mid = (p0 + p1) / 2;
    p0 = mid - 0.05;
    p1 = mid + 0.05;
  }
  const Axis powerAxis = niceAxis(p0, p1, kTicks);
  const Axis timeAxis = niceAxis(t0, t1, kTicks);
  // The frame takes the axis's rounded ends, not the data's; y() below depends on this.
  p0 = powerAxis.lo;
  p1 = powerAxis.hi;
  // Time runs to the data's end, not on to the next round tick: 120 s of data end at 120, not 150.
  // Clock times start with the data too: their ticks are round times of day, not round seconds.
  if (!figure.clock) t0 = timeAxis.lo;
  // Several series have their legend right of the frame, where it covers none of them.
  std::size_t longest = 0;
  // size() counts bytes, so names beyond ASCII reserve more room than their characters need.
  for (const Series& s : figure.series) longest = std::max(longest, printable(s.name()).size());
  // Text is not measured here; 7 points a character is wide enough for the 12-point face.
  const double legendW = 40 + 7.0 * static_cast<double>(longest);
  // A longest name of 10 bytes makes legendW 110, and the frame then ends 126 from the right edge:
  // 8 on either side of the legend box.
  const bool legend = figure.series.size() > 1;
  const double plotW = w - kLeft - (legend ? legendW + 16 : kRight), plotH = h - kTop - kBottom;
  // Both lambdas capture by reference, so the ranges must be final before the first call. y() is
  // turned over because page coordinates grow downwards: p1 lands on kTop.
  auto x = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * plotW; };
  auto y = [&](double p) { return kTop + (p1 - p) / (p1 - p0) * plotH; };

  auto& out = scene.shapes;
  out.push_back(text(w / 2, kTop / 2 + 6, figure.title, 0.5));
  out.push_back(text(kLeft + plotW / 2, h - 12, figure.clock ? clockCaption(t0, t1, *figure.clock) : "time (s)", 0.5));
  Shape yName = text(16, kTop + plotH / 2, figure.yLabel, 0.5);
  yName.upright = true;
  out.push_back(yName);

  for (const double pv : powerAxis.ticks()) {
    out.push_back(line({{kLeft, y(pv)}, {kLeft + plotW, y(pv)}}, kGrid, 1));
    out.push_back(text(kLeft - 6, y(pv) + 4, label(pv, powerAxis.decimals), 1.0));
  }
  std::vector<TimeTick> timeTicks;
  if (figure.clock) {
    timeTicks = clockTicks(t0, t1, *figure.clock, kTicks);
  } else {
    // The axis can have ticks past the data's end; they would fall outside the frame and are left
    // out.
    for (const double tv : timeAxis.ticks())
      if (tv <= t1 + 1e-9 * (t1 - t0)) timeTicks.push_back({tv, label(tv, timeAxis.decimals)});
  }
  for (const TimeTick& tick : timeTicks) {
    out.push_back(line({{x(tick.t), kTop}, {x(tick.t), kTop + plotH}}, kGrid, 1));
    out.push_back(text(x(tick.t), kTop + plotH + 16, tick.label, 0.5));
  }
  // A line is not closed by itself, so the first corner is repeated as the fifth point.
  out.push_back(
      line({{kLeft, kTop}, {kLeft + plotW, kTop}, {kLeft + plotW, kTop + plotH}, {kLeft, kTop + plotH}, {kLeft, kTop}},
           kBlack, 1));

  for (const Limit& l : figure.limits) {
    out.push_back(line({{kLeft, y(l.value)}, {kLeft + plotW, y(l.value)}}, kLimit, 1.5, true));
    // Above its line, or below it where the line runs along the top of the frame.
    const double ly = y(l.value) - kTop < 16 ? y(l.value) + 14 : y(l.value) - 4;
    out.push_back(text(kLeft + plotW - 4, ly, l.label, 1.0, kLimit));
  }

  // Also shown when there are limits or empty columns but no value.
  if (!anyValue) out.push_back(text(kLeft + plotW / 2, kTop + plotH / 2, "no readings", 0.5));
  for (std::size_t i = 0; i < figure.series.size(); ++i) {
    const Series& s = figure.series[i];
    const Colour c = kSeries[i % std::size(kSeries)];
    for (const auto& run : runsOf(s)) {
      if (s.width() == 1) {
        // Every reading is its own column: the readings themselves, as the short runs show them.
        std::vector<Point> pts;
        for (const Bucket* b : run) pts.push_back({x(b->tFirst), y(b->min)});
        // One point makes no line, so a lone reading shows as its dot. The line copies pts and
        // must come before the dots, which move it away.
        if (pts.size() > 1) out.push_back(line(pts, c, 2));
        out.push_back(dots(std::move(pts), c, 2.5));
        continue;
      }
      // The band: along the maxima over each column's time, back along the minima.
      std::vector<Point> band;
      // Going back in reverse keeps the outline from crossing itself; two columns give eight
      // points, four along the top and four along the bottom.
      for (const Bucket* b : run) {
        band.push_back({x(b->tFirst), y(b->max)});
        band.push_back({x(b->tLast), y(b->max)});
      }
      for (auto it = run.rbegin(); it != run.rend(); ++it) {
        band.push_back({x((*it)->tLast), y((*it)->min)});
        band.push_back({x((*it)->tFirst), y((*it)->min)});
      }
      // Mostly transparent, so the grid, the limits and other series' bands stay visible through
      // it.
      out.push_back(polygon(std::move(band), {c.r, c.g, c.b, 0.3}));
      std::vector<Point> mean;
      // Each mean sits at the middle of its column's time; a run of one column gets a dot instead
      // of a line.
      for (const Bucket* b : run) mean.push_back({x((b->tFirst + b->tLast) / 2), y(b->mean())});
      out.push_back(mean.size() > 1 ? line(std::move(mean), c, 1.5) : dots(std::move(mean), c, 2));
    }
  }

  if (legend) {
    const double bx = kLeft + plotW + 8, by = kTop;
    // Sixteen units a row plus 8: three series give a height of 56, with baselines at 16, 32 and
    // 48 from the top.
    out.push_back(rect(bx, by, legendW, 8 + 16.0 * static_cast<double>(figure.series.size()), {1, 1, 1, 0.85}));
    for (std::size_t i = 0; i < figure.series.size(); ++i) {
      const double ly = by + 16 + 16.0 * static_cast<double>(i);
      // Must pick the colour by the same index and modulo as the traces above, or the legend would
      // name the wrong ones.
      const Colour c = kSeries[i % std::size(kSeries)];
      out.push_back(line({{bx + 6, ly - 4}, {bx + 26, ly - 4}}, c, 2));
      out.push_back(text(bx + 32, ly, figure.series[i].name(), 0));
    }
  }
  return scene;
}

std::string svgOf(const Scene& scene) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(scene.width) + "\" height=\"" +
       number(scene.height) + "\" viewBox=\"0 0 " + number(scene.width) + " " + number(scene.height) + "\">\n";
  // Gives the attribute only for alpha below 1: the band's 0.3 becomes fill-opacity="0.30", an
  // opaque colour adds nothing.
  const auto opacity = [](const char* what, const Colour& c) {
    return c.a < 1 ? std::string(" ") + what + "-opacity=\"" + number(c.a) + "\"" : std::string();
  };
  for (const Shape& sh : scene.shapes) {
    switch (sh.kind) {
      case Shape::Kind::Polygon:
        s += "<polygon points=\"" + pointsOf(sh.points) + "\" fill=\"" + rgb(sh.colour) + "\"" +
             opacity("fill", sh.colour) + "/>\n";
        break;
      case Shape::Kind::Line:
        s += "<polyline points=\"" + pointsOf(sh.points) + "\" fill=\"none\" stroke=\"" + rgb(sh.colour) +
             "\" stroke-width=\"" + number(sh.width) + "\"" + opacity("stroke", sh.colour) +
             (sh.dashed ? " stroke-dasharray=\"6 4\"" : "") + " stroke-linejoin=\"round\"/>\n";
        break;
      case Shape::Kind::Dots:
        for (const Point& p : sh.points)
          s += "<circle cx=\"" + number(p.x) + "\" cy=\"" + number(p.y) + "\" r=\"" + number(sh.width) + "\" fill=\"" +
               rgb(sh.colour) + "\"/>\n";
        break;
      case Shape::Kind::Text: {
        const Point p = sh.points.empty() ? Point{} : sh.points.front();
        // SVG has just three anchors, so the fraction is snapped to one: below 0.25 start, above
        // 0.75 end, middle between.
        const char* anchor = sh.anchor < 0.25 ? "start" : sh.anchor > 0.75 ? "end" : "middle";
        s += "<text x=\"" + number(p.x) + "\" y=\"" + number(p.y) + "\" font-family=\"sans-serif\" font-size=\"" +
             number(sh.width) + "\" text-anchor=\"" + anchor + "\" fill=\"" + rgb(sh.colour) + "\"";
        // Turning about the text's own point keeps its anchor in place; -90 makes it read upwards.
        if (sh.upright) s += " transform=\"rotate(-90 " + number(p.x) + " " + number(p.y) + ")\"";
        // Escaping alone would let control characters through, so printable() runs here too, for
        // scenes whose text did not come from layout().
        s += ">" + xmlEscaped(printable(sh.text)) + "</text>\n";
        break;
      }
    }
  }
  return s + "</svg>\n";
}

}  // namespace zumeter::plot
