// log: readings on the meter's own polling timer, averaged over a period if asked, each row judged
// against the limits, running statistics in constant memory and a summary at the end (Ctrl-C too).

#include "Log.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "Arguments.h"
#include "Exit.h"
#include "Meters.h"
#include "Mqtt.h"
#include "Output.h"
#include "Plot.h"
#include "Results.h"
#include "Signals.h"
#include "Terminal.h"
#include "ZUDrvNet/platform/FilePath.h"

namespace zumeter {

namespace {

// Long enough for days of logging, short of what the library's timer takes.
constexpr auto kLongest = std::chrono::hours(24 * 366);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The limit a row or the run broke first, and when.
struct Breach {
  std::string limit;  // "reading", "min", "max", "max-pp", "max-drift"
  std::int64_t sequence = 0;
  double timeS = 0;
  std::string time;
};

// One meter's log: the period being averaged, the statistics and the first breach.
struct Channel {
  explicit Channel(std::unique_ptr<zudrv::Watch> w) : watch(std::move(w)) {}
  std::unique_ptr<zudrv::Watch> watch;
  Results res{"during the log"};
  zudrv::PowerStatistics stats;
  std::optional<Breach> breach;
  std::uint64_t rows = 0;
  int goodReadings = 0;
  // The period under way: linear sum of its readings (mW, or the ratio with --relative).
  std::int64_t period = -1;
  double sum = 0;
  int readings = 0;
  bool periodFailed = false;
  zudrv::Stamp periodStart;
};

struct Columns {
  std::vector<std::string> keys;
  std::vector<std::string> headers;
  std::vector<int> decimals;
};

int valueDecimals(const LogOptions& o) { return o.relative || o.unit == zudrv::PowerUnit::Dbm ? 3 : 6; }

std::string unitText(const LogOptions& o) { return o.relative ? "dB" : std::string(zudrv::to_string(o.unit)); }
std::string spreadUnit(const LogOptions& o) {
  return o.relative || o.unit == zudrv::PowerUnit::Dbm ? "dB" : std::string(zudrv::to_string(o.unit));
}

std::string valueKey(const LogOptions& o) {
  if (o.relative) return "relative_db";
  switch (o.unit) {
    case zudrv::PowerUnit::Mw:
      return "power_mw";
    case zudrv::PowerUnit::Uw:
      return "power_uw";
    case zudrv::PowerUnit::Dbm:
      break;
  }
  return "power_dbm";
}

Columns columnsOf(const LogOptions& o) {
  Columns c;
  const auto add = [&](std::string key, std::string header, int decimals) {
    c.keys.push_back(std::move(key));
    c.headers.push_back(std::move(header));
    c.decimals.push_back(decimals);
  };
  add("seq", "SEQ", 0);
  add("time", "TIME (UTC)", 0);
  add("time_s", "TIME s", 2);
  add(valueKey(o), (o.relative ? "REL dB" : "POWER " + unitText(o)), valueDecimals(o));
  add("readings", "N", 0);
  add("result", "RESULT", 0);
  add("limit", "LIMIT", 0);
  return c;
}

}  // namespace

Record statisticsSummary(const zudrv::PowerStatistics& stats, const LogOptions& o) {
  const auto s = stats.summary(o.relative ? zudrv::PowerUnit::Dbm : o.unit);
  const auto opt = [](const std::optional<double>& v) { return v ? json(*v) : json(); };
  const std::string u = unitText(o);
  const std::string su = spreadUnit(o);
  const int d = valueDecimals(o);
  return {
      {"count", "Rows", s.count + s.failed, "", 0},
      {"failed", "Failed readings", s.failed, "", 0},
      {"last", "Last", opt(s.last), u, d},
      {"min", "Minimum", opt(s.min), u, d},
      {"mean", "Mean", opt(s.mean), u, d},
      {"max", "Maximum", opt(s.max), u, d},
      {"stddev", "Standard deviation", opt(s.stddev), su, d},
      {"peak_to_peak", "Peak to peak", opt(s.peak_to_peak), su, d},
      {"drift_per_hour", "Drift", opt(s.drift_per_hour), su + "/h", d},
      {"unit", "Unit", u, "", 0},
  };
}

namespace {

// One summary: statistics in the unit asked for, the result and the first breach.
Record summaryOf(const Channel& c, const LogOptions& o) {
  Record r = statisticsSummary(c.stats, o);
  r.push_back({"result", "Result", c.breach ? "fail" : "pass", "", 0});
  if (c.breach) {
    r.push_back({"failed_limit", "Failed limit", c.breach->limit, "", 0});
    r.push_back({"failed_seq", "First failed at row", c.breach->sequence, "", 0});
    r.push_back({"failed_time_s", "First failed at", c.breach->timeS, "s", 2});
    r.push_back({"failed_time", "First failed (UTC)", c.breach->time, "", 0});
  } else {
    for (const char* k : {"failed_limit", "failed_seq", "failed_time_s", "failed_time"})
      r.push_back({k, "", json(), "", 0});
  }
  return r;
}

// Enough decimals to show a limit as it was given (-12.4, -12.345), at least two.
int limitDecimals(double v) {
  int d = 2;
  while (d < 6 && std::fabs(v * std::pow(10.0, d) - std::round(v * std::pow(10.0, d))) > 1e-6) ++d;
  return d;
}

std::string statusLine(const Channel& c, const LogOptions& o) {
  const auto s = c.stats.summary(o.relative ? zudrv::PowerUnit::Dbm : o.unit);
  const int d = valueDecimals(o);
  const auto v = [&](const std::optional<double>& x) { return x ? formatValue(*x, d) : std::string("-"); };
  return "n " + std::to_string(s.count + s.failed) + "  last " + v(s.last) + "  min " + v(s.min) + "  mean " +
         v(s.mean) + "  max " + v(s.max) + "  sd " + v(s.stddev) + "  pp " + v(s.peak_to_peak) + "  drift " +
         v(s.drift_per_hour) + "/h  " + unitText(o) + (c.breach ? "  FAIL " + c.breach->limit : "  pass");
}

// A row that cannot be written ends the log, as it ends a watch.
void written(std::ostream& out) {
  out << std::flush;
  if (!out) throw fail::failure("cannot write the output", "");
}

// Where the rows go: stdout, FILE, or FILE's series with --rotate, each file of it starting with
// the header.
class RowSink {
 public:
  RowSink(const LogOptions& o, std::ostream& stdOut) : o_(o), stdOut_(stdOut) {
    if (!o.output.empty()) open();
  }
  std::ostream& out() { return o_.output.empty() ? stdOut_ : file_; }
  void setHeader(std::string line) {
    header_ = std::move(line);
    if (!header_.empty()) out() << header_ << "\n";
  }
  // Before each row: a file full or old enough makes way for the next.
  void beforeRow() {
    if (o_.output.empty() || index_ == 0) return;
    const bool full = o_.rotateBytes && bytes() >= *o_.rotateBytes;
    const bool old = o_.rotateAge && std::chrono::steady_clock::now() - opened_ >= *o_.rotateAge;
    if (!full && !old) return;
    open();
    if (!header_.empty()) file_ << header_ << "\n";
  }

 private:
  [[nodiscard]] std::uint64_t bytes() {
    const auto p = file_.tellp();
    return p < 0 ? 0 : static_cast<std::uint64_t>(p);
  }
  void open() {
    const bool rotating = o_.rotateBytes || o_.rotateAge;
    const std::string path = rotating ? seriesPath(o_.output, ++index_) : o_.output;
    if (!rotating) index_ = 1;
    file_.close();
    file_.clear();
    file_.open(zudrv::platform::filePath(path), std::ios::out | std::ios::trunc);
    if (!file_) throw fail::failure("cannot write " + path, "check the folder and its permissions");
    opened_ = std::chrono::steady_clock::now();
  }

  const LogOptions& o_;
  std::ostream& stdOut_;
  std::ofstream file_;
  std::string header_;
  int index_ = 0;
  std::chrono::steady_clock::time_point opened_;
};

}  // namespace

std::optional<std::uint64_t> parseSize(const std::string& text) {
  struct Unit {
    const char* suffix;
    double bytes;
  };
  for (const Unit u : {Unit{"KiB", 1024.0}, Unit{"MiB", 1048576.0}, Unit{"GiB", 1073741824.0}, Unit{"kB", 1e3},
                       Unit{"MB", 1e6}, Unit{"GB", 1e9}, Unit{"B", 1.0}}) {
    const std::string suffix = u.suffix;
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const auto number = parseDecimal(text.substr(0, text.size() - suffix.size()));
    if (!number || *number <= 0 || *number * u.bytes > 1e15) return std::nullopt;
    const double b = std::ceil(*number * u.bytes);
    return static_cast<std::uint64_t>(std::max(1.0, b));
  }
  return std::nullopt;
}

std::string seriesPath(const std::string& file, int n) {
  const auto slash = file.find_last_of('/');
  const auto dot = file.find_last_of('.');
  const bool ext = dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  if (!ext) return file + "." + std::to_string(n);
  return file.substr(0, dot) + "." + std::to_string(n) + file.substr(dot);
}

std::optional<std::chrono::milliseconds> parseDuration(const std::string& text) {
  struct Unit {
    const char* suffix;
    double ms;
  };
  // Longer suffixes first: "ms" before "s", "min" before "m".
  for (const Unit u :
       {Unit{"ms", 1.0}, Unit{"min", 60e3}, Unit{"s", 1e3}, Unit{"m", 60e3}, Unit{"h", 3600e3}, Unit{"d", 86400e3}}) {
    const std::string suffix = u.suffix;
    if (text.size() <= suffix.size() || text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const auto number = parseDecimal(text.substr(0, text.size() - suffix.size()));
    if (!number || *number <= 0) return std::nullopt;
    const double ms = std::round(*number * u.ms);
    if (ms < 1 || ms > static_cast<double>(std::chrono::milliseconds(kLongest).count())) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(ms));
  }
  return std::nullopt;
}

CLI::App* addLogCommand(CLI::App& app, LogOptions& o) {
  auto* cmd = app.add_subcommand(
      "log",
      "Log power readings with statistics and limits, for a count, a time or until Ctrl-C (exit 11: a limit failed)");
  const auto duration = [](std::chrono::milliseconds& into, std::chrono::milliseconds lowest) {
    return [&into, lowest](const std::string& text) {
      const auto d = parseDuration(text);
      if (!d || *d < lowest)
        throw CLI::ValidationError("'" + text + "' is not a duration from " + std::to_string(lowest.count()) +
                                   "ms, like 100ms, 90s, 5min, 8h or 2d");
      into = *d;
    };
  };
  // A benchmark of a million rows (bench/zumeter_log_rss.sh) cannot wait 50 ms a row: it may set
  // ZUMETER_BENCH_SHORTEST_EVERY_MS to go down to the library timer's 1 ms.
  auto shortestEvery = std::chrono::milliseconds(50);
  if (const char* e = std::getenv("ZUMETER_BENCH_SHORTEST_EVERY_MS"); e && std::atoi(e) >= 1)
    shortestEvery = std::min(shortestEvery, std::chrono::milliseconds(std::atoi(e)));
  cmd->add_option_function<std::string>("--every", duration(o.every, shortestEvery),
                                        "Time between readings (default 1s)")
      ->type_name("DURATION");
  cmd->add_option_function<std::string>(
         "--average", duration(o.average, std::chrono::milliseconds(50)),
         "Write one row per DURATION: the mean (in linear power) of the readings taken in "
         "it, with their count")
      ->type_name("DURATION");
  cmd->add_option("--samples", o.samples, "End after N rows per meter")->type_name("N")->check(wholeNumber(1));
  cmd->add_option_function<std::string>("--for", duration(o.forTime, std::chrono::milliseconds(1)),
                                        "End after DURATION (100ms, 90s, 8h, 2d)")
      ->type_name("DURATION");
  cmd->add_option_function<std::string>(
         "--unit",
         [&o](const std::string& text) {
           const auto u = zudrv::power_unit(text);
           if (!u) throw CLI::ValidationError("'" + text + "' is not a unit: dBm, mW or uW");
           o.unit = *u;
         },
         "Show power in dBm (default), mW or uW; statistics are computed in linear power")
      ->type_name("UNIT");
  cmd->add_flag("--relative", o.relative, "Log the power in dB against the meter's reference");
  const auto number = [](std::optional<double>& into, double lowest) {
    return [&into, lowest](const std::string& text) {
      const auto v = parseDecimal(text);
      if (!v || *v < lowest || *v > 1000)
        throw CLI::ValidationError("'" + text + "' is not a number" + (lowest > -1000 ? " from 0 up" : ""));
      into = *v;
    };
  };
  cmd->add_option_function<std::string>("--min", number(o.min, -1000),
                                        "Fail a row below this many dBm (dB with --relative)")
      ->type_name("DBM");
  cmd->add_option_function<std::string>("--max", number(o.max, -1000),
                                        "Fail a row above this many dBm (dB with --relative)")
      ->type_name("DBM");
  cmd->add_option_function<std::string>("--max-pp", number(o.maxPp, 0), "Fail once peak to peak exceeds this many dB")
      ->type_name("DB");
  cmd->add_option_function<std::string>(
         "--max-drift", number(o.maxDrift, 0),
         "Fail the run when its drift (least-squares line) exceeds this many dB per hour")
      ->type_name("DB");
  cmd->add_option("--output", o.output, "Write the rows to FILE instead, each flushed as it is written")
      ->type_name("FILE");
  cmd->add_option_function<std::string>(
         "--rotate",
         [&o](const std::string& text) {
           if (const auto b = parseSize(text)) {
             o.rotateBytes = *b;
           } else if (const auto d = parseDuration(text)) {
             o.rotateAge = *d;
           } else {
             throw CLI::ValidationError("'" + text + "' is neither a size (500kB, 10MB, 1GB) nor a duration (1h, 1d)");
           }
         },
         "With --output: keep a series of files FILE.1, FILE.2, ..., a new one after SIZE (10MB) or DURATION (1h)")
      ->type_name("SIZE|DURATION");
  cmd->add_option("--summary", o.summary, "With --csv: write the summary to FILE instead of stderr")->type_name("FILE");
  cmd->add_option("--plot", o.plot, kPlotHelp)->type_name("FILE")->check(CLI::Validator(plotFileProblem, ""));
  cmd->footer(
      "Rows carry pass or fail: a failed reading (an empty value), --min, --max, and --max-pp of the run so far.\n"
      "The drift is judged on the whole run, at its end. The summary names the limit that failed first and when.");
  return cmd;
}

void runLog(Session& s, const LogOptions& o, std::ostream& stdOut) {
  if (o.relative && o.unit != zudrv::PowerUnit::Dbm)
    throw fail::badArguments("--relative logs dB against the reference", "leave out --unit");
  if (!o.summary.empty() && s.options().format != Format::Csv)
    throw fail::badArguments("--summary is for --csv", "the summary follows the rows in the other formats");
  if (o.average.count() > 0 && o.average < o.every)
    throw fail::badArguments("--average is shorter than --every", "average over at least one reading");

  if ((o.rotateBytes || o.rotateAge) && o.output.empty())
    throw fail::badArguments("--rotate keeps a series of --output files", "give --output FILE");
  std::ofstream summaryFile;
  if (!o.summary.empty()) {
    summaryFile.open(zudrv::platform::filePath(o.summary), std::ios::out | std::ios::trunc);
    if (!summaryFile) throw fail::failure("cannot write " + o.summary, "check the folder and its permissions");
  }
  RowSink sink(o, stdOut);

  s.connect();
  const std::size_t meters = s.meterCount();
  const bool several = meters > 1;
  const Format format = s.options().format;
  const bool live = escapesAllowed(STDOUT_FILENO) && (format == Format::Table || !o.output.empty());
  // The loop sleeps until a row, the end of a watch, a stop or the end of --for wakes it.
  Wakeup wake;
  const StopRequest stop(&wake);
  const auto start = std::chrono::steady_clock::now();

  std::vector<Channel> ch;
  std::vector<json> meterJson;
  std::vector<std::string> meterText;
  for (std::size_t i = 0; i < meters; ++i) {
    ch.emplace_back(std::make_unique<zudrv::Watch>(s.meter(i), o.every, 0, [&wake] { wake.notify(); }));
    meterJson.push_back(several ? s.label(i).toJson() : json());
    meterText.push_back(s.label(i).text());
  }
  // One series a meter, in a fixed number of columns, so that a plot of days stays flat in memory.
  const bool plotting = !o.plot.empty();
  std::vector<plot::Series> plotted;
  if (plotting)
    for (std::size_t i = 0; i < meters; ++i) plotted.emplace_back(several ? meterText[i] : std::string());

  MqttFeed mqtt(o.mqtt, s);
  const Columns cols = columnsOf(o);
  std::vector<std::size_t> widths;
  std::vector<bool> right;
  std::vector<std::string> header;
  if (several) addMeterColumn(meterText, format, widths, right, header);
  for (std::size_t k = 0; k < cols.keys.size(); ++k) {
    if (format == Format::Csv) {
      header.push_back(cols.keys[k]);
      continue;
    }
    widths.push_back(std::max<std::size_t>(cols.headers[k].size(), k == 1 ? 24 : 8));
    right.push_back(k != 1 && k < 5);
    header.push_back(cols.headers[k]);
  }
  const auto clearStatus = [&] {
    if (live) stdOut << "\r\033[K";
  };
  if (format == Format::Csv) sink.setHeader(csvLine(header));
  if (format == Format::Table) sink.setHeader(tableLine(header, widths, right));
  written(sink.out());

  const bool averaging = o.average.count() > 0;

  // Writes the row of channel i's period (or single reading) and judges it.
  const auto emit = [&](std::size_t i) {
    Channel& c = ch[i];
    const auto seq = static_cast<std::int64_t>(++c.rows);
    const double t = seconds(c.periodStart.steady - start);
    const std::string when = isoUtc(c.periodStart.system);
    const bool failed = c.periodFailed || c.readings == 0;
    json value;
    std::string limit;
    if (failed) {
      c.stats.add_failed();
      limit = "reading";
      if (plotting) plotted[i].addFailed(t);
    } else {
      const double dbm = 10.0 * std::log10(c.sum / c.readings);
      c.stats.add(t, zudrv::Dbm{dbm});
      if (plotting) plotted[i].add(t, dbm);
      value = o.relative ? dbm : zudrv::from_dbm(dbm, o.unit);
      // A limit in dBm judged on the row's level; 1e-9 keeps a value printed at the limit inside it.
      if (o.min && dbm < *o.min - 1e-9)
        limit = "min";
      else if (o.max && dbm > *o.max + 1e-9)
        limit = "max";
      else if (o.maxPp && *c.stats.summary(zudrv::PowerUnit::Dbm).peak_to_peak > *o.maxPp + 1e-9)
        limit = "max-pp";
    }
    if (!limit.empty() && !c.breach) c.breach = Breach{limit, seq, t, when};
    const std::vector<json> row = {seq, when, t, value, c.readings, limit.empty() ? "pass" : "fail", limit};
    clearStatus();
    sink.beforeRow();
    std::ostream& rowsOut = sink.out();
    json line;
    if (several) line["meter"] = meterJson[i];
    for (std::size_t k = 0; k < cols.keys.size(); ++k) line[cols.keys[k]] = row[k];
    if (mqtt) mqtt.reading(i, line.dump());
    if (format == Format::Json) {
      rowsOut << line.dump() << "\n";
    } else {
      std::vector<std::string> cells;
      if (several) cells.push_back(meterText[i]);
      for (std::size_t k = 0; k < cols.keys.size(); ++k) cells.push_back(cellText(row[k], cols.decimals[k], format));
      rowsOut << (format == Format::Csv ? csvLine(cells) : tableLine(cells, widths, right)) << "\n";
    }
    written(rowsOut);
    if (live) {
      stdOut << (several ? meterText[i] + "  " : std::string()) << statusLine(c, o) << std::flush;
    }
    c.period = -1;
    c.sum = 0;
    c.readings = 0;
    c.periodFailed = false;
  };

  const auto done = [&](const Channel& c) { return o.samples > 0 && c.rows >= o.samples; };
  const auto allDone = [&] { return std::all_of(ch.begin(), ch.end(), done); };
  const auto ended = [&] {
    return std::any_of(ch.begin(), ch.end(), [](auto& c) { return c.watch->ended() && c.watch->error(); });
  };
  const auto timeUp = [&] { return o.forTime.count() > 0 && std::chrono::steady_clock::now() - start >= o.forTime; };
  // A row per meter in turn; the count is read before anything is looked at, so nothing that comes
  // meanwhile is slept through.
  bool fetched = false;
  const auto take = [&](Channel& c) {
    auto row = c.watch->next(std::chrono::milliseconds(0));
    fetched = fetched || row.has_value();
    return row;
  };
  std::optional<std::chrono::steady_clock::time_point> until;
  if (o.forTime.count() > 0) until = start + o.forTime;
  for (auto seen = wake.count(); !StopRequest::requested() && !ended() && !allDone() && !timeUp();
       seen = wake.count()) {
    fetched = false;
    for (std::size_t i = 0; i < meters; ++i) {
      Channel& c = ch[i];
      if (done(c)) {
        // Its rows are all in: its timer stops, so that rows nobody takes do not pile up meanwhile.
        c.watch->stop();
        continue;
      }
      const auto next = take(c);
      if (!next) continue;
      if (o.forTime.count() > 0 && next->taken.steady - start >= o.forTime) continue;
      std::optional<double> dbm;
      if (next->power && (!o.relative || next->reference)) {
        dbm = next->power->value.dbm - (o.relative ? next->reference->dbm : 0.0);
        ++c.goodReadings;
      } else {
        c.res.note(next->power ? next->reference.error() : next->power.error());
      }
      const std::int64_t period = averaging ? (next->taken.steady - start) / o.average : 0;
      if (averaging && c.period >= 0 && period != c.period) emit(i);
      if (done(c)) continue;
      if (c.period < 0) {
        c.period = period;
        c.periodStart = next->taken;
      }
      if (dbm) {
        c.sum += std::pow(10.0, *dbm / 10.0);
        ++c.readings;
      } else {
        c.periodFailed = true;
        ++c.readings;
      }
      if (!averaging) emit(i);
    }
    if (!fetched) wake.wait(seen, until);
  }
  // The period under way counts, also on Ctrl-C.
  for (std::size_t i = 0; i < meters; ++i)
    if (ch[i].period >= 0 && !done(ch[i])) emit(i);
  for (auto& c : ch) c.watch->stop();
  mqtt.finish([&](std::size_t i) { return ch[i].watch->error().has_value(); });
  if (live) stdOut << "\r\033[K" << std::flush;

  // The drift belongs to the whole run.
  for (auto& c : ch) {
    if (!o.maxDrift || c.breach) continue;
    const auto d = c.stats.summary(zudrv::PowerUnit::Dbm).drift_per_hour;
    if (d && std::fabs(*d) > *o.maxDrift + 1e-9)
      c.breach = Breach{"max-drift", static_cast<std::int64_t>(c.rows),
                        seconds(std::chrono::steady_clock::now() - start), isoUtc(std::chrono::system_clock::now())};
  }

  // The summary: after the rows in a table and JSON; CSV keeps its rows alone.
  std::vector<Record> sums;
  for (auto& c : ch) sums.push_back(summaryOf(c, o));
  if (format == Format::Json) {
    json all = json::array();
    for (std::size_t i = 0; i < meters; ++i) {
      json one;
      if (several) one["meter"] = meterJson[i];
      for (const auto& f : sums[i]) one[f.key] = f.value;
      all.push_back(one);
    }
    sink.out() << json{{"summary", several ? all : all[0]}}.dump() << "\n";
    written(sink.out());
  } else if (format == Format::Csv) {
    std::ostream& so = o.summary.empty() ? std::cerr : summaryFile;
    std::vector<std::string> head;
    if (several) head.emplace_back("meter");
    for (const auto& f : sums[0]) head.push_back(f.key);
    so << csvLine(head) << "\n";
    for (std::size_t i = 0; i < meters; ++i) {
      std::vector<std::string> cells;
      if (several) cells.push_back(meterText[i]);
      for (const auto& f : sums[i]) cells.push_back(cellText(f.value, f.decimals, Format::Csv));
      so << csvLine(cells) << "\n";
    }
    so << std::flush;
    if (!so) throw fail::failure("cannot write the summary", "");
  } else {
    std::ostream& so = sink.out();
    for (std::size_t i = 0; i < meters; ++i) {
      so << "\n";
      if (several) so << meterText[i] << "\n";
      Record shown;
      for (const auto& f : sums[i])
        if (!f.label.empty() && !f.value.is_null()) shown.push_back(f);
      print(so, shown, Format::Table);
    }
    written(so);
  }

  if (plotting) {
    plot::Figure f;
    f.title = (o.relative ? "Relative power" : "Power") +
              (several ? " of " + std::to_string(meters) + " meters" : " at " + s.where());
    f.yLabel = o.relative ? "relative power (dB)" : "power (dBm)";
    f.series = std::move(plotted);
    const std::string u = o.relative ? " dB" : " dBm";
    if (o.min) f.limits.push_back({*o.min, "min " + formatValue(*o.min, limitDecimals(*o.min)) + u});
    if (o.max) f.limits.push_back({*o.max, "max " + formatValue(*o.max, limitDecimals(*o.max)) + u});
    writePlot(o.plot, f);
  }

  std::vector<Shown<int>> shown(meters);
  std::optional<std::size_t> breached;
  for (std::size_t i = 0; i < meters; ++i) {
    if (const auto e = ch[i].watch->error()) ch[i].res.note(*e);
    if (const auto& f = ch[i].res.failure())
      shown[i].failure = s.explain(toolError(*f, "after " + std::to_string(ch[i].goodReadings) + " readings"), i);
    if (ch[i].breach && !breached) breached = i;
  }
  endWithFailures(s, shown);
  if (breached) {
    const auto& b = *ch[*breached].breach;
    throw ToolError(Exit::LimitFailed, std::string(several ? s.devicePath(*breached) + ": " : "") + "the " + b.limit +
                                           " limit failed first at row " + std::to_string(b.sequence) + " (" +
                                           formatValue(b.timeS, 2) + " s, " + b.time + ")");
  }
  mqtt.check();
}

}  // namespace zumeter
