// zumeter's plot: the columns that keep a long run in constant memory, and the layout and SVG drawn
// from them (limits, legend, gaps, text that cannot break the document).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../tools/zumeter/plot/Scene.h"
#include "../tools/zumeter/plot/Series.h"

namespace {

using zumeter::plot::Bucket;
using zumeter::plot::Figure;
using zumeter::plot::Series;

// Depends on the index alone, so the checks can work out a column's readings again without storing
// the run. The sine moves the value between -15 and -9, and the i % 7 part adds at most 0.06.
double valueAt(std::uint64_t i) {
  return -12.0 + 3.0 * std::sin(static_cast<double>(i) * 0.37) + static_cast<double>(i % 7) * 0.01;
}
// Half steps are exact in a double, which lets the column times be compared with EXPECT_EQ.
double timeAt(std::uint64_t i) { return static_cast<double>(i) * 0.5; }

// Searches again one character after each match, so overlapping occurrences would count too.
std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(ToolPlot, ColumnsKeepMinMaxMeanAndCountOfTheirReadingsExactly) {
  struct Case {
    const char* name;
    std::size_t columns;
    std::uint64_t readings;
    std::function<bool(std::uint64_t)> failed;
  };
  const auto none = [](std::uint64_t) { return false; };
  const Case cases[] = {
      {"fewer readings than columns: one each", 1000, 999, none},
      {"one past full: the first merge", 1000, 1001, none},
      {"a million readings", 1000, 1000000, none},
      {"every third reading failed", 10, 1000, [](std::uint64_t i) { return i % 3 == 0; }},
      {"a run of failures leaves empty columns", 4, 17, [](std::uint64_t i) { return i >= 4 && i < 12; }},
      {"an odd number of columns takes one more", 7, 100, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Series s("meter", c.columns);
    // Taken before the first reading, so it is the room the constructor set aside; the same
    // capacity after the run shows that the columns never outgrew it.
    const std::size_t capacity = s.buckets().capacity();
    for (std::uint64_t i = 0; i < c.readings; ++i) {
      // A failure still takes its place in a column: `readings` counts it and tFirst or tLast may
      // fall on it, while count, min, max and sum leave it out.
      if (c.failed(i))
        s.addFailed(timeAt(i));
      else
        s.add(timeAt(i), valueAt(i));
    }
    const auto& b = s.buckets();
    // An odd request is rounded up to an even number: 7 becomes 8, 1000 stays.
    const std::size_t columns = c.columns + c.columns % 2;
    EXPECT_LE(b.size(), columns);
    // Once the run fills the columns, more than half of them must be in use. 1001 readings in 1000
    // columns must give over 500, which only a width of two does: 500 pairs and one single. With
    // 999 readings the bound is 998, so each reading keeps a column of its own.
    EXPECT_GT(b.size(), c.readings >= columns ? columns / 2 : c.readings - 1);
    EXPECT_EQ(b.capacity(), capacity);  // no growth however long the run
    // Index of the first reading in column k. It moves on by each column's own `readings`, so a
    // column that lost or gained one shifts the times expected of those after it.
    std::uint64_t first = 0;
    for (std::size_t k = 0; k < b.size(); ++k) {
      SCOPED_TRACE("column " + std::to_string(k));
      // Every column but the last is full.
      if (k + 1 < b.size()) {
        EXPECT_EQ(b[k].readings, s.width());
      }
      Bucket want;
      bool any = false;
      // The expected column is built from the inputs again, in one pass over its readings,
      // independent of how the series merged them.
      for (std::uint64_t i = first; i < first + b[k].readings; ++i) {
        if (c.failed(i)) continue;
        // The first good reading sets both ends, so whatever min and max a new Bucket starts with
        // does not enter the comparison.
        want.min = any ? std::min(want.min, valueAt(i)) : valueAt(i);
        want.max = any ? std::max(want.max, valueAt(i)) : valueAt(i);
        want.sum += valueAt(i);
        ++want.count;
        any = true;
      }
      EXPECT_EQ(b[k].tFirst, timeAt(first));
      EXPECT_EQ(b[k].tLast, timeAt(first + b[k].readings - 1));
      EXPECT_EQ(b[k].count, want.count);
      EXPECT_EQ(b[k].empty(), !any);
      if (any) {
        EXPECT_EQ(b[k].min, want.min);
        EXPECT_EQ(b[k].max, want.max);
        // Min and max are copies of a reading and must match exactly; a sum added up in another
        // grouping may round differently, hence the tolerance on the mean.
        EXPECT_NEAR(b[k].mean(), want.mean(), 1e-9);
      }
      first += b[k].readings;
    }
    // The columns together account for the whole run, failures included.
    EXPECT_EQ(first, c.readings);
  }
}

// Both odd values go in through add(), not addFailed(), and each still takes a column: three calls
// give three columns, the last two empty.
TEST(ToolPlot, ANumberThatIsNoNumberIsAGapNotAValue) {
  Series s;
  s.add(0, -10);
  s.add(1, std::nan(""));
  s.add(2, -std::numeric_limits<double>::infinity());
  ASSERT_EQ(s.buckets().size(), 3u);
  EXPECT_TRUE(s.buckets()[1].empty());
  EXPECT_TRUE(s.buckets()[2].empty());
}

TEST(ToolPlot, SvgCarriesTitleLimitsAndLegendAsEscapedText) {
  Figure f;
  // Holds the five characters XML has entities for, then a control byte and a byte that is not
  // valid UTF-8; the last two are expected back as a question mark each.
  f.title = "Power at serial port 1 (/tmp/a&b<c>\"d'\x01\xff)";
  f.series.emplace_back("4660 /tmp/m<1>");
  f.series.emplace_back("4661 /tmp/m2");
  for (int i = 0; i < 20; ++i) f.series[0].add(i, -12.3 + 0.01 * (i % 3));
  for (int i = 0; i < 20; ++i) f.series[1].add(i, -12.5);
  f.limits = {{-12.4, "min -12.40 dBm"}, {-12.2, "max -12.20 dBm"}};
  const std::string svg = zumeter::plot::svgOf(zumeter::plot::layout(f));
  // rfind with position 0 can match only at the start, so this is a "begins with" test.
  EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_NE(svg.find(">Power at serial port 1 (/tmp/a&amp;b&lt;c&gt;&quot;d&apos;?"
                     "?)</text>"),
            std::string::npos)
      << svg;
  EXPECT_NE(svg.find(">4660 /tmp/m&lt;1&gt;</text>"), std::string::npos);
  EXPECT_NE(svg.find(">4661 /tmp/m2</text>"), std::string::npos);
  EXPECT_NE(svg.find(">min -12.40 dBm</text>"), std::string::npos);
  EXPECT_NE(svg.find(">max -12.20 dBm</text>"), std::string::npos);
  // One dashed line for each of the two limits, so nothing else in the figure may be dashed.
  EXPECT_EQ(count(svg, "stroke-dasharray"), 2u);
  // Every element closes, and nothing but markup opens one.
  EXPECT_EQ(count(svg, "<text"), count(svg, "</text>"));
  EXPECT_EQ(count(svg, "<"), count(svg, ">"));
  EXPECT_EQ(svg.find('\x01'), std::string::npos);
}

TEST(ToolPlot, PrintableTextKeepsUtf8AndReplacesWhatIsNot) {
  // Well-formed UTF-8 passes unchanged, while each byte of a bad sequence gets its own question
  // mark. The surrogate's three bytes give three, so in these rows the output is as long as the
  // input.
  const std::pair<std::string, std::string> cases[] = {
      {"COM3 \xce\xa9 \xe6\xb5\x8b", "COM3 \xce\xa9 \xe6\xb5\x8b"},  // Ω 测
      {"\xf0\x9f\x93\x88", "\xf0\x9f\x93\x88"},                      // a four-byte one
      {"a\tb\nc\x7f", "a?b?c?"},
      {"\xc0\xaf",
       "?"
       "?"},  // overlong '/'
      {"\xed\xa0\x80",
       "?"
       "?"
       "?"},  // a surrogate
      {"\xe6\xb5",
       "?"
       "?"},  // cut short
      {"\xf4\x90\x80\x80",
       "?"
       "?"
       "?"
       "?"},  // above U+10FFFF
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(zumeter::plot::printable(in), out) << in;
}

TEST(ToolPlot, ALongRunIsABandWithItsMeanAndGapsSplitIt) {
  struct Case {
    const char* name;
    int readings;
    bool gap;
    std::size_t bands, lines;  // of the series' colour
  };
  const Case cases[] = {
      {"short: the readings themselves", 50, false, 0, 1},
      {"short with a gap: two lines", 50, true, 0, 2},
      {"long: a band and its mean", 5000, false, 1, 1},
      {"long with a gap: two of each", 5000, true, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Figure f;
    f.series.emplace_back();
    // The gap starts halfway and lasts a fiftieth of the run: reading 25 alone out of 50, or
    // readings 2500 to 2599 out of 5000.
    for (int i = 0; i < c.readings; ++i) {
      // The gap is wider than a column, so that whole columns hold failures alone.
      if (c.gap && i >= c.readings / 2 && i < c.readings / 2 + c.readings / 50)
        f.series[0].addFailed(i);
      else
        f.series[0].add(i, -12.3 + 0.01 * (i % 5));
    }
    const std::string svg = zumeter::plot::svgOf(zumeter::plot::layout(f));
    // Bands are counted by their opacity and lines by the stroke colour. The unbroken long run
    // expects one of each, so a band must not carry that stroke itself, or it would count as a
    // second line.
    EXPECT_EQ(count(svg, "fill-opacity=\"0.30\""), c.bands);
    EXPECT_EQ(count(svg, "stroke=\"rgb(26,77,204)\""), c.lines);
  }
}

// The time axis ends where the data ends: two minutes of readings are not drawn as 150 s.
TEST(ToolPlot, TheTimeAxisEndsWithTheData) {
  zumeter::plot::Series series;
  // The last of the 2401 readings falls at 2400 * 0.05 = 120 s.
  for (int i = 0; i <= 2400; ++i) series.add(i * 0.05, -12.3 + 0.01 * (i % 7));
  zumeter::plot::Figure f;
  f.series.push_back(series);
  const auto scene = zumeter::plot::layout(f);
  std::vector<std::string> labels;
  double right = 0;      // the frame's right edge
  double lastPoint = 0;  // the series' last point
  for (const auto& s : scene.shapes) {
    if (s.kind == zumeter::plot::Shape::Kind::Text) labels.push_back(s.text);
    // Shapes are told apart by their number of points: a rectangle closed on its first corner has
    // five. The run must therefore be drawn with more than five points to be seen as data.
    const bool frame = s.kind == zumeter::plot::Shape::Kind::Line && s.points.size() == 5;
    const bool data = s.points.size() > 5;  // the band and the mean line, not a frame or the page
    for (const auto& p : s.points) {
      if (frame) right = std::max(right, p.x);
      if (data) lastPoint = std::max(lastPoint, p.x);
    }
  }
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "150"), labels.end());
  // Both edges start at 0, so without this check a scene with no data and no frame would pass the
  // comparison below.
  EXPECT_GT(lastPoint, 0);
  EXPECT_NEAR(lastPoint, right, 1.0);
}

// Two meters: the legend sits beside the frame, and neither series runs along the frame's edge.
TEST(ToolPlot, ALegendBesideTheDataAndNoSeriesOnTheFrame) {
  zumeter::plot::Figure f;
  for (const char* name : {"4660 /dev/pts/3", "4661 /dev/pts/4"}) {
    zumeter::plot::Series series(name);
    // The fourth character picks the level: 4660 stays at -12 and 4661 at -13. A value range
    // fitted tightly to these two would put both series on the frame's edges.
    for (int i = 0; i < 50; ++i) series.add(i * 0.1, name[3] == '0' ? -12.0 : -13.0);  // round levels
    f.series.push_back(series);
  }
  const auto scene = zumeter::plot::layout(f);
  // Each edge starts at the far extreme, so the first frame point replaces it. Top is the smallest
  // y because y grows downwards.
  double left = 1e9, right = 0, top = 1e9, bottom = 0;
  for (const auto& s : scene.shapes)
    if (s.kind == zumeter::plot::Shape::Kind::Line && s.points.size() == 5)
      for (const auto& p : s.points) {
        left = std::min(left, p.x);
        right = std::max(right, p.x);
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
      }
  int legendTexts = 0;
  for (const auto& s : scene.shapes) {
    // Both series names begin with 466, which separates the legend's texts from the axis labels.
    if (s.kind == zumeter::plot::Shape::Kind::Text && s.text.rfind("466", 0) == 0) {
      ++legendTexts;
      EXPECT_GT(s.points[0].x, right) << s.text;
    }
    if (s.kind == zumeter::plot::Shape::Kind::Dots)
      for (const auto& p : s.points) {
        EXPECT_GT(p.y, top + 1);
        EXPECT_LT(p.y, bottom - 1);
      }
  }
  // Also shows that the position check above ran, once for each meter.
  EXPECT_EQ(legendTexts, 2);
}

}  // namespace

namespace {

// Clock times on the time axis, from a start and a zone given here rather than read from the host.
TEST(ToolPlot, ClockTicksAreRoundTimesOfDayDatedAcrossMidnight) {
  using zumeter::plot::Clock;
  struct Case {
    const char* what;
    // The start in milliseconds since 1970 UTC, the zone's offset in seconds (positive is ahead of
    // UTC), and whether the caption says local.
    Clock clock;
    double seconds;  // the run's length
    // A run that crosses midnight carries the date on its first tick and on the first tick of the
    // new day. Eight hours from 20:00Z at +01:00 run from 21:00 to 05:00, so the ticks are 22:00,
    // 00:00, 02:00 and 04:00.
    std::vector<std::string> labels;
    const char* caption;
  };
  constexpr std::int64_t k211405 = 1798751645500;  // 2026-12-31T21:14:05.500Z
  constexpr std::int64_t k2000 = 1798747200000;    // 2026-12-31T20:00:00Z
  constexpr std::int64_t k0610 = 1798611000000;    // 2026-12-30T06:10:00Z
  const Case cases[] = {
      {"two minutes in UTC",
       {k211405, 0, false},
       120,
       {"21:14:30", "21:15:00", "21:15:30", "21:16:00"},
       "time (UTC, 2026-12-31)"},
      {"eight hours over midnight, local time an hour ahead",
       {k2000, 3600, true},
       8 * 3600,
       {"2026-12-31 22:00", "2027-01-01 00:00", "02:00", "04:00"},
       "time (local, UTC+01:00)"},
      {"an hour behind half an hour: the same hours shift",
       {k2000, -(5 * 3600 + 1800), true},
       3600,
       {"14:30", "14:45", "15:00", "15:15", "15:30"},
       "time (local, UTC-05:30, 2026-12-31)"},
      {"days", {k0610, 0, false}, 3 * 86400, {"2026-12-31", "2027-01-01", "2027-01-02"}, "time (UTC)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ticks = zumeter::plot::clockTicks(0, c.seconds, c.clock, 5);
    std::vector<std::string> labels;
    for (const auto& t : ticks) {
      labels.push_back(t.label);
      EXPECT_GE(t.t, 0);
      EXPECT_LE(t.t, c.seconds);
    }
    EXPECT_EQ(labels, c.labels);
    // The caption names the date only when the run stays within one day; otherwise the tick labels
    // carry it.
    EXPECT_EQ(zumeter::plot::clockCaption(0, c.seconds, c.clock), c.caption);
  }
  // The tick sits at its time: 21:15:00 is 54.5 s after the start.
  EXPECT_DOUBLE_EQ(zumeter::plot::clockTicks(0, 120, cases[0].clock, 5)[1].t, 54.5);
}

// A figure with a clock draws those ticks and that caption instead of seconds.
TEST(ToolPlot, AFigureWithAClockLabelsItsAxisWithIt) {
  Series series;
  for (int i = 0; i <= 240; ++i) series.add(i * 0.5, -12.3);
  Figure f;
  f.series.push_back(series);
  // The same start and length as the two-minute case above, so its first and last ticks are
  // expected here.
  f.clock = zumeter::plot::Clock{1798751645500, 0, false};
  std::vector<std::string> labels;
  // `shapes` is a data member of the returned scene, so the loop's reference keeps that temporary
  // alive until the loop ends.
  for (const auto& s : zumeter::plot::layout(f).shapes)
    if (s.kind == zumeter::plot::Shape::Kind::Text) labels.push_back(s.text);
  for (const char* l : {"21:14:30", "21:16:00", "time (UTC, 2026-12-31)"})
    EXPECT_NE(std::find(labels.begin(), labels.end(), l), labels.end()) << l;
  EXPECT_EQ(std::find(labels.begin(), labels.end(), "time (s)"), labels.end());
}

}  // namespace
