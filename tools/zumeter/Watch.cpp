// watch: readings on the meter's own polling timer, one row each, until a count or Ctrl-C.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <utility>

#include "Commands.h"
#include "Exit.h"
#include "Meters.h"
#include "Plot.h"
#include "Results.h"
#include "Signals.h"
#include "Terminal.h"
#include "mqtt/Mqtt.h"
#include "zusim/Meter.h"

namespace zumeter {

namespace {

constexpr std::size_t kSparkWidth = 40;

const std::vector<Column> kWatchColumns = {
    {"seq", "SEQ"},
    {"time", "TIME (UTC)", 0, true},
    {"time_s", "TIME s", 2},
    {"power_dbm", "POWER dBm"},
    {"wavelength_nm", "NM", 0},
    {"reference_dbm", "REF dBm"},
    {"relative_db", "REL dB"},
};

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

// The row's line in the session's format; `meter` leads it when several meters are watched.
std::string lineOf(const std::vector<json>& row, const json& meter, const std::string& meterText, Format format,
                   const std::vector<std::size_t>& widths, const std::vector<bool>& right) {
  if (format == Format::Json) {
    json line;
    if (!meter.is_null()) line["meter"] = meter;
    for (std::size_t i = 0; i < kWatchColumns.size(); ++i) line[kWatchColumns[i].key] = row[i];
    return line.dump();
  }
  std::vector<std::string> cells;
  if (!meter.is_null()) cells.push_back(meterText);
  for (std::size_t i = 0; i < kWatchColumns.size(); ++i) {
    if (format == Format::Table && kWatchColumns[i].hideInTable) continue;
    cells.push_back(cellText(row[i], kWatchColumns[i].decimals, format));
  }
  return format == Format::Csv ? csvLine(cells) : tableLine(cells, widths, right);
}

// A row that cannot be written ends the watch: a closed pipe (`| head`) with SIGPIPE ignored, and
// on Windows, which has no SIGPIPE, would otherwise go on for ever.
void written(std::ostream& out) {
  out << std::flush;
  if (!out) throw fail::failure("cannot write the output", "");
}

}  // namespace

json watchRowJson(const zudrv::Watch::Row& r, std::chrono::steady_clock::time_point start, Results& res) {
  return json::parse(lineOf(rowOf(r, start, res), json(), "", Format::Json, {}, {}));
}

void runWatch(Session& s, const WatchOptions& o, std::ostream& out) {
  s.connect();
  const std::size_t meters = s.meterCount();
  const bool several = meters > 1;
  const Format format = s.options().format;
  const bool spark = !several && format == Format::Table && escapesAllowed(STDOUT_FILENO);
  // Ctrl-C, SIGTERM and SIGHUP end the watch rather than the process, so that the meters are
  // unlinked on the way out.
  // The loop sleeps until a row, the end of a watch or a stop wakes it.
  Wakeup wake;
  const StopRequest stop(&wake);
  const auto start = std::chrono::steady_clock::now();
  const auto interval = std::chrono::milliseconds(std::llround(o.intervalMs));
  std::vector<std::unique_ptr<zudrv::Watch>> watches;
  std::vector<Results> res;
  std::vector<json> meterJson;
  std::vector<std::string> meterText;
  for (std::size_t i = 0; i < meters; ++i) {
    watches.push_back(std::make_unique<zudrv::Watch>(s.meter(i), interval, static_cast<std::uint32_t>(o.count),
                                                     [&wake] { wake.notify(); }));
    res.emplace_back("during the watch");
    meterJson.push_back(several ? s.label(i).toJson() : json());
    meterText.push_back(s.label(i).text());
  }
  MqttFeed mqtt(o.mqtt, s);
  // Subscribed after the watch, so it runs after the watch's reading of the same tick.
  zudrv::Subscription unplug;
  if (zusim::Meter* sim = s.simulated(); sim && s.options().simulateUnplugAfter >= 0) {
    unplug = s.meter().on_tick([sim, after = s.options().simulateUnplugAfter, ticks = 0](const zudrv::Tick&) mutable {
      if (++ticks >= after) sim->unplug();
    });
  }

  // One series a meter, in a fixed number of columns, so that a long watch stays flat in memory.
  const bool plotting = !o.plotFile.empty();
  std::vector<plot::Series> plotted;
  if (plotting)
    for (std::size_t i = 0; i < meters; ++i) plotted.emplace_back(several ? meterText[i] : std::string());
  std::deque<double> recent;
  std::vector<int> good(meters, 0);
  std::vector<std::size_t> widths;
  std::vector<bool> right;
  std::vector<std::string> header;
  if (several) addMeterColumn(meterText, format, widths, right, header);
  for (const auto& c : kWatchColumns) {
    if (format == Format::Csv) {
      header.push_back(c.key);
      continue;
    }
    if (c.hideInTable) continue;
    widths.push_back(std::max<std::size_t>(c.header.size(), 8));
    right.push_back(true);
    header.push_back(c.header);
  }
  if (format == Format::Csv) out << csvLine(header) << "\n";
  if (format == Format::Table) out << tableLine(header, widths, right) << "\n";
  written(out);

  auto ended = [&] {
    // One lost link ends the watch of every meter, as it ends the watch of one.
    return std::all_of(watches.begin(), watches.end(), [](auto& w) { return w->ended(); }) ||
           std::any_of(watches.begin(), watches.end(), [](auto& w) { return w->ended() && w->error(); });
  };
  // A row per meter in turn; the count is read before anything is looked at, so nothing that comes
  // meanwhile is slept through.
  bool fetched = false;
  const auto take = [&](std::size_t i) {
    auto row = watches[i]->next(std::chrono::milliseconds(0));
    fetched = fetched || row.has_value();
    return row;
  };
  for (auto seen = wake.count(); !StopRequest::requested() && !ended(); seen = wake.count()) {
    fetched = false;
    for (std::size_t i = 0; i < meters; ++i) {
      const auto next = take(i);
      if (!next) continue;
      const auto row = rowOf(*next, start, res[i]);
      if (spark) out << "\r\033[K";
      out << lineOf(row, meterJson[i], meterText[i], format, widths, right) << "\n";
      if (mqtt)
        mqtt.reading(i, lineOf(row, meterJson[i], meterText[i], Format::Json, widths, right),
                     next->power ? "" : std::string(zudrv::to_string(next->power.error().kind())));
      if (plotting) {
        if (next->power)
          plotted[i].add(row[2].get<double>(), next->power->value.dbm);
        else
          plotted[i].addFailed(row[2].get<double>());
      }
      if (next->power) {
        ++good[i];
        if (spark) {
          recent.push_back(next->power->value.dbm);
          if (recent.size() > kSparkWidth) recent.pop_front();
        }
      }
      if (spark) out << sparkline(recent);
      written(out);
    }
    if (!fetched) wake.wait(seen);
  }
  unplug.reset();
  for (auto& w : watches) w->stop();
  mqtt.finish([&](std::size_t i) { return watches[i]->error().has_value(); });
  if (spark) out << "\r\033[K" << std::flush;

  if (plotting) {
    const std::string title = several ? "Power of " + std::to_string(meters) + " meters" : "Power at " + s.where();
    writePlot(o.plotFile, plot::Figure{title, "power (dBm)", std::move(plotted), {}, std::nullopt});
  }
  std::vector<Shown<int>> shown(meters);
  for (std::size_t i = 0; i < meters; ++i) {
    // A lost link outranks a reading that failed on the way.
    if (const auto e = watches[i]->error()) res[i].note(*e);
    if (const auto& f = res[i].failure())
      shown[i].failure = s.explain(toolError(*f, "after " + std::to_string(good[i]) + " readings"), i);
  }
  endWithFailures(s, shown);
  mqtt.check();
}

}  // namespace zumeter
