// watch: readings on the meter's own polling timer, one row each, until a count or Ctrl-C.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>

#include "Commands.h"
#include "Exit.h"
#include "Plot.h"
#include "Results.h"
#include "Terminal.h"
#include "zusim/Meter.h"

namespace zumeter {

namespace {

std::atomic<bool> g_interrupted{false};
extern "C" void onInterrupt(int) { g_interrupted = true; }

constexpr std::size_t kSparkWidth = 40;
constexpr auto kPollStep = std::chrono::milliseconds(100);

const std::vector<Column> kWatchColumns = {
    {"seq", "SEQ"},
    {"time", "TIME (UTC)", 0, true},
    {"time_s", "TIME s", 2},
    {"power_dbm", "POWER dBm"},
    {"wavelength_nm", "NM", 0},
    {"reference_dbm", "REF dBm"},
    {"relative_db", "REL dB"},
};

// ISO 8601 in UTC with milliseconds, for logs: 2026-12-24T11:59:25.123Z.
std::string isoUtc(std::chrono::system_clock::time_point t) {
  // From the calendar types rather than gmtime_r, which Windows does not have.
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

// One row: a failed reading keeps its row and time, with its values missing.
std::vector<json> rowOf(const zudrv::Watch::Row& r, std::chrono::steady_clock::time_point start, Results& res) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.taken.steady - start).count();
  const json power = res.take(r.power, [](const auto& p) { return json(p.value.dbm); });
  const json reference = res.take(r.reference, dbm);
  const json relative = r.power && r.reference ? json(r.power->value.dbm - r.reference->dbm) : json();
  return {r.sequence, isoUtc(r.taken.system),     static_cast<double>(ms) / 1000.0,
          power,      res.take(r.wavelength, nm), reference,
          relative};
}

std::string sparkline(const std::deque<double>& values) {
  static const char* const kBars[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  if (values.empty()) return {};
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  std::string s;
  for (double v : values) {
    const double f = *hi - *lo < 1e-9 ? 0.5 : (v - *lo) / (*hi - *lo);
    s += kBars[std::clamp(static_cast<int>(std::lround(f * 7.0)), 0, 7)];
  }
  return s + "  " + formatValue(*lo, 2) + " .. " + formatValue(*hi, 2) + " dBm";
}

// Ctrl-C ends the watch rather than the process, so that the meter is unlinked on the way out.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = false;
    previous_ = std::signal(SIGINT, onInterrupt);
  }
  ~InterruptGuard() { std::signal(SIGINT, previous_); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  void (*previous_)(int) = SIG_DFL;
};

}  // namespace

void runWatch(Session& s, const WatchOptions& o, std::ostream& out) {
  s.connect();
  auto& m = s.meter();
  const Format format = s.options().format;
  const bool spark = format == Format::Table && escapesAllowed(STDOUT_FILENO);
  InterruptGuard interrupts;
  const auto start = std::chrono::steady_clock::now();
  const auto interval = std::chrono::milliseconds(std::llround(o.intervalMs));
  zudrv::Watch watch(m, interval, static_cast<std::uint32_t>(o.count));
  Results res("during the watch");
  // Subscribed after the watch, so it runs after the watch's reading of the same tick.
  zudrv::Subscription unplug;
  if (zusim::Meter* sim = s.simulated(); sim && s.options().simulateUnplugAfter >= 0) {
    unplug = m.on_tick([sim, after = s.options().simulateUnplugAfter, ticks = 0](const zudrv::Tick&) mutable {
      if (++ticks >= after) sim->unplug();
    });
  }

  std::vector<PlotPoint> plot;
  std::deque<double> recent;
  int good = 0;
  if (format == Format::Csv) {
    std::vector<std::string> header;
    for (const auto& c : kWatchColumns) header.push_back(c.key);
    out << csvLine(header) << "\n";
  }
  std::vector<std::size_t> widths;
  std::vector<bool> right;
  for (const auto& c : kWatchColumns) {
    if (c.hideInTable) continue;
    widths.push_back(std::max<std::size_t>(c.header.size(), 8));
    right.push_back(true);
  }
  if (format == Format::Table) {
    std::vector<std::string> header;
    for (const auto& c : kWatchColumns)
      if (!c.hideInTable) header.push_back(c.header);
    out << tableLine(header, widths, right) << "\n";
  }
  out << std::flush;

  while (!g_interrupted && !watch.ended()) {
    const auto next = watch.next(kPollStep);
    if (!next) continue;
    const auto row = rowOf(*next, start, res);
    if (spark) out << "\r\033[K";
    if (format == Format::Json) {
      json line;
      for (std::size_t i = 0; i < kWatchColumns.size(); ++i) line[kWatchColumns[i].key] = row[i];
      out << line.dump() << "\n";
    } else {
      std::vector<std::string> cells;
      for (std::size_t i = 0; i < kWatchColumns.size(); ++i) {
        if (format == Format::Table && kWatchColumns[i].hideInTable) continue;
        cells.push_back(cellText(row[i], kWatchColumns[i].decimals, format));
      }
      out << (format == Format::Csv ? csvLine(cells) : tableLine(cells, widths, right)) << "\n";
    }
    if (next->power) {
      ++good;
      plot.push_back({row[2].get<double>(), next->power->value.dbm});
      recent.push_back(next->power->value.dbm);
      if (recent.size() > kSparkWidth) recent.pop_front();
    }
    if (spark) out << sparkline(recent);
    out << std::flush;
  }
  unplug.reset();
  watch.stop();
  if (spark) out << "\r\033[K" << std::flush;

  if (!o.plotFile.empty()) writePlot(o.plotFile, plot, "Power at " + s.where());
  // A lost link outranks a reading that failed on the way.
  if (const auto e = watch.error()) res.note(*e);
  if (const auto& f = res.failure()) throw toolError(*f, "after " + std::to_string(good) + " readings");
}

}  // namespace zumeter
