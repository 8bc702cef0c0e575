// log: readings on the meter's own polling timer, averaged over a period if asked, each row judged
// against the limits, running statistics in constant memory and a summary at the end (Ctrl-C too).

#include "Log.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <utility>
#include <vector>

#include "Arguments.h"
#include "Exit.h"
#include "Level.h"
#include "Meters.h"
#include "Output.h"
#include "Plot.h"
#include "Results.h"
#include "Signals.h"
#include "Terminal.h"
#include "ZUDrvNet/platform/FilePath.h"
#include "mqtt/Mqtt.h"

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
  std::optional<double> min, max;  // dBm, or dB with --relative
  std::uint64_t rows = 0;
  int goodReadings = 0;
  // The run's time starts at the meter's first reading, so --for 30s at 100ms holds 300 rows and
  // the first --average period is a whole one.
  std::optional<std::chrono::steady_clock::time_point> origin;
  std::chrono::system_clock::time_point originClock;  // the wall clock at `origin`, for --plot-time
  bool finished = false;                              // a reading came at or after --for
  std::chrono::steady_clock::duration lastTick{};     // the last reading's place in the run
  // The period under way: linear sum of its readings (mW, or the ratio with --relative).
  std::int64_t period = -1;
  double sum = 0;
  int readings = 0;
  bool periodFailed = false;
  std::string periodError;  // the error kind of its first failed reading
  std::optional<double> periodNm;
  zudrv::Stamp periodStart;
  double periodAt = 0;  // seconds of its first tick in the run
  // The wavelength of the first reading, and how often it changed after.
  std::optional<double> firstNm, lastNm;
  std::uint64_t nmChanges = 0;
  std::int64_t nmChangedAt = 0;  // the first row at another wavelength
  // --keep-going: while the link is lost, a failed row a tick and a search now and then.
  std::optional<std::uint32_t> serial;
  bool lost = false;
  std::string lostKind;
  std::uint64_t lostReadings = 0;
  std::chrono::steady_clock::time_point nextTick, nextSearch;
};

struct Columns {
  std::vector<std::string> keys;
  std::vector<std::string> headers;
  std::vector<int> decimals;
};

// dB to the thousandth, linear power to five significant digits: either gives the meter's 0.01 dB
// back, however small the power.
int valueDecimals(const LogOptions& o) { return o.relative || o.unit == zudrv::PowerUnit::Dbm ? 3 : significant(5); }

std::string unitText(const LogOptions& o) { return o.relative ? "dB" : std::string(zudrv::to_string(o.unit)); }
std::string spreadUnit(const LogOptions& o) {
  return o.relative || o.unit == zudrv::PowerUnit::Dbm ? "dB" : std::string(zudrv::to_string(o.unit));
}

std::string valueKey(const LogOptions& o) {
  if (o.relative) return "relative_db";
  std::string key = "power_" + std::string(zudrv::to_string(o.unit));
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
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
  add("wavelength_nm", "NM", 0);
  add("error", "ERROR", 0);
  return c;
}

}  // namespace

Record statisticsSummary(const zudrv::PowerStatistics& stats, const SummaryForm& form) {
  LogOptions o;  // the form, in the options its units are told by
  o.unit = form.unit;
  o.relative = form.relative;
  const auto s = stats.summary(o.relative ? zudrv::PowerUnit::Dbm : o.unit);
  const auto opt = [](const std::optional<double>& v) { return v ? json(withoutNoise(*v)) : json(); };
  const std::string u = unitText(o);
  const std::string su = spreadUnit(o);
  const int d = valueDecimals(o);
  const int sd = o.relative || o.unit == zudrv::PowerUnit::Dbm ? 3 : significant(5);
  return {
      {"count", "Rows", s.count + s.failed, "", 0},
      {"failed", "Failed readings", s.failed, "", 0},
      {"last", "Last", opt(s.last), u, d},
      {"min", "Minimum", opt(s.min), u, d},
      {"mean", "Mean", opt(s.mean), u, d},
      {"max", "Maximum", opt(s.max), u, d},
      {"stddev", "Standard deviation", opt(s.stddev), su, sd},
      {"peak_to_peak", "Peak to peak", opt(s.peak_to_peak), su, sd},
      {"drift_per_hour", "Drift", opt(s.drift_per_hour), su + "/h", sd},
      {"unit", "Unit", u, "", 0},
  };
}

namespace {

// One summary: statistics in the unit asked for, the result and the first breach.
Record summaryOf(const Channel& c, const LogOptions& o) {
  Record r = statisticsSummary(c.stats, SummaryForm{o.unit, o.relative});
  const auto nm = [](const std::optional<double>& v) { return v ? json(*v) : json(); };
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
  r.push_back({"lost", "Readings lost with the link", o.keepGoing ? json(c.lostReadings) : json(), "", 0});
  r.push_back({"wavelength_nm", "Wavelength", nm(c.firstNm), "nm", 0});
  r.push_back({"wavelength_changes", "Wavelength changes", c.nmChanges, "", 0});
  if (c.nmChanges > 0) {
    r.push_back({"wavelength_changed_seq", "Wavelength first changed at row", c.nmChangedAt, "", 0});
    r.push_back({"last_wavelength_nm", "Last wavelength", nm(c.lastNm), "nm", 0});
  } else {
    for (const char* k : {"wavelength_changed_seq", "last_wavelength_nm"}) r.push_back({k, "", json(), "", 0});
  }
  return r;
}

// Enough decimals to show a limit as it was given (-12.4, -12.345), at least two.
int limitDecimals(double v) {
  int d = 2;
  while (d < 6 && std::fabs(v * std::pow(10.0, d) - std::round(v * std::pow(10.0, d))) > 1e-6) ++d;
  return d;
}

// The running figures, the most wanted first, as many as the terminal's width holds.
std::string statusLine(const std::string& meter, const Channel& c, const LogOptions& o) {
  const auto s = c.stats.summary(o.relative ? zudrv::PowerUnit::Dbm : o.unit);
  const int d = valueDecimals(o);
  const std::string u = " " + unitText(o);
  const std::string su = " " + spreadUnit(o);
  const auto v = [&](const std::optional<double>& x, const std::string& unit) {
    return x ? formatValue(*x, d) + unit : std::string("-");
  };
  std::vector<std::string> fields;
  if (!meter.empty()) fields.push_back(meter);
  fields.insert(fields.end(),
                {c.breach ? "FAIL " + c.breach->limit : "pass", "n " + std::to_string(s.count + s.failed),
                 "last " + v(s.last, u), "mean " + v(s.mean, u), "sd " + v(s.stddev, su), "pp " + v(s.peak_to_peak, su),
                 "min " + v(s.min, u), "max " + v(s.max, u), "drift " + v(s.drift_per_hour, su + "/h")});
  if (c.lostReadings) fields.push_back("lost " + std::to_string(c.lostReadings));
  const std::size_t columns = terminalColumns(STDERR_FILENO);
  return fittedFields(fields, columns ? columns : 80);
}

// The reason of the last failed call, in the system's words.
std::string lastError() {
  const int e = errno;
  return e != 0 ? std::strerror(e) : "the write failed";
}

// Where the rows go: stdout, FILE, or FILE's series with --rotate, each file of it starting with
// the header. A line goes whole or not at all: a write that fails part way (a full disk) is cut
// back to the last whole line, and no more is written.
class RowSink {
 public:
  RowSink(const LogOptions& o, std::ostream& stdOut) : o_(o), stdOut_(stdOut) {
    if (!o.output.empty()) {
      if (rotating()) refuseEarlierSeries();
      open();
    }
  }
  void setHeader(std::string line) {
    header_ = std::move(line);
    if (!header_.empty()) write(header_ + "\n");
  }
  // Before each row: a file full or old enough makes way for the next.
  void beforeRow() {
    if (o_.output.empty() || index_ == 0 || failed()) return;
    const bool full = o_.rotateBytes && good_ >= *o_.rotateBytes;
    const bool old = o_.rotateAge && std::chrono::steady_clock::now() - opened_ >= *o_.rotateAge;
    if (!full && !old) return;
    open();
    if (!header_.empty()) write(header_ + "\n");
  }
  // Writes whole lines and flushes them; false, and nothing more is written, once one failed.
  bool write(const std::string& text) {
    if (failed()) return false;
    std::ostream& out = o_.output.empty() ? stdOut_ : file_;
    errno = 0;
    out << text << std::flush;
    if (out) {
      good_ += text.size();
      return true;
    }
    problem_ = "cannot write " + (o_.output.empty() ? std::string("the output") : path_) + ": " + lastError();
    if (!o_.output.empty()) {
      file_.close();
      std::error_code ignored;  // a device such as /dev/full has no size to cut
      if (std::filesystem::is_regular_file(zudrv::platform::filePath(path_), ignored))
        std::filesystem::resize_file(zudrv::platform::filePath(path_), good_, ignored);
    }
    return false;
  }
  [[nodiscard]] bool failed() const { return !problem_.empty(); }
  [[nodiscard]] const std::string& problem() const { return problem_; }

 private:
  [[nodiscard]] bool rotating() const { return o_.rotateBytes || o_.rotateAge; }
  // A series already there belongs to an earlier run: new rows among its files would read as one
  // run, so the log does not start.
  void refuseEarlierSeries() const {
    const auto path = zudrv::platform::filePath(o_.output);
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = e.path().filename().string();
      if (isSeriesName(name))
        throw fail::failure("--rotate: " + (folder / e.path().filename()).string() + " is there from an earlier run",
                            "move that series away, or give --output another name");
    }
  }
  // FILE's n-th name for any n: rows.csv's rows.7.csv.
  [[nodiscard]] bool isSeriesName(const std::string& name) const {
    const std::string marked = zudrv::platform::filePath(seriesPath(o_.output, 0)).filename().string();
    const auto zero = marked.rfind(".0");
    const std::string before = marked.substr(0, zero + 1);
    const std::string after = marked.substr(zero + 2);
    if (name.size() <= before.size() + after.size() || name.rfind(before, 0) != 0 ||
        name.compare(name.size() - after.size(), after.size(), after) != 0)
      return false;
    const std::string digits = name.substr(before.size(), name.size() - before.size() - after.size());
    return std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  }
  void open() {
    path_ = rotating() ? seriesPath(o_.output, ++index_) : o_.output;
    if (!rotating()) index_ = 1;
    file_.close();
    file_.clear();
    file_.open(zudrv::platform::filePath(path_), std::ios::out | std::ios::trunc);
    if (!file_) {
      if (index_ == 1)
        throw fail::failure("cannot write " + path_ + ": " + lastError(), "check the folder and its permissions");
      problem_ = "cannot write " + path_ + ": " + lastError();
    }
    good_ = 0;
    opened_ = std::chrono::steady_clock::now();
  }

  const LogOptions& o_;
  std::ostream& stdOut_;
  std::ofstream file_;
  std::string path_;
  std::string header_;
  std::string problem_;
  std::uint64_t good_ = 0;  // bytes of whole lines in the file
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

Limit parseLimit(const std::string& option, const std::string& text, const LogOptions& o) {
  Limit l;
  std::string value = text;
  if (const auto eq = text.rfind('='); eq != std::string::npos) {
    l.key = text.substr(0, eq);
    value = text.substr(eq + 1);
  }
  const auto bad = [&](const std::string& why) {
    return fail::badArguments(option + ": '" + text + "' " + why,
                              o.relative ? "give dB, like -2.5" : "give a level like -13, -13dBm or 0.05mW");
  };
  if (text.find('=') != std::string::npos && l.key.empty()) throw bad("names no meter before '='");
  std::string why;
  const auto level = parseLevel(value, o.unit, o.relative, why);
  if (!level) throw bad(why);
  if (const auto problem = levelKindProblem(*level, o.relative); !problem.empty()) throw bad(problem);
  l.level = level->value;
  return l;
}

CLI::App* addLogCommand(CLI::App& app, LogOptions& o) {
  auto* cmd = app.add_subcommand(
      "log",
      "Log power readings with statistics and limits, for a count, a time or until Ctrl-C (exit 11: a limit failed)");
  const auto duration = [](const char* option, std::chrono::milliseconds& into, std::chrono::milliseconds lowest) {
    return [option, &into, lowest](const std::string& text) {
      const auto d = parseDuration(text);
      const std::string from = std::to_string(lowest.count()) + "ms";
      if (d && *d < lowest) throw CLI::ValidationError(std::string(option) + ": '" + text + "' is below " + from);
      if (!d)
        throw CLI::ValidationError(std::string(option) + ": '" + text + "' is not a duration from " + from +
                                   ", like 100ms, 90s, 5min, 8h or 2d");
      into = *d;
    };
  };
  // A benchmark of a million rows (bench/zumeter_log_rss.sh) cannot wait 50 ms a row: it may set
  // ZUMETER_BENCH_SHORTEST_EVERY_MS to go down to the library timer's 1 ms.
  auto shortestEvery = std::chrono::milliseconds(50);
  if (const char* e = std::getenv("ZUMETER_BENCH_SHORTEST_EVERY_MS"); e && std::atoi(e) >= 1)
    shortestEvery = std::min(shortestEvery, std::chrono::milliseconds(std::atoi(e)));
  cmd->add_option_function<std::string>("--every", duration("--every", o.every, shortestEvery),
                                        "Time between readings (default 1s)")
      ->type_name("DURATION");
  cmd->add_option_function<std::string>(
         "--average", duration("--average", o.average, std::chrono::milliseconds(50)),
         "Write one row per DURATION: the mean (in linear power) of the readings taken in "
         "it, with their count")
      ->type_name("DURATION");
  cmd->add_option("--samples", o.samples, "End after N rows per meter")->type_name("N")->check(wholeNumber(1));
  cmd->add_option_function<std::string>("--for", duration("--for", o.forTime, std::chrono::milliseconds(1)),
                                        "End after DURATION (100ms, 90s, 8h, 2d)")
      ->type_name("DURATION");
  cmd->add_option_function<std::string>(
         "--unit",
         [&o](const std::string& text) {
           const auto u = zudrv::power_unit(text);
           if (!u) throw CLI::ValidationError("--unit: '" + text + "' is not a unit: dBm, mW, uW, nW or pW");
           o.unit = *u;
         },
         "Show power in dBm (default), mW, uW, nW or pW; statistics are computed in linear power")
      ->type_name("UNIT");
  cmd->add_flag("--relative", o.relative, "Log the power in dB against the meter's reference");
  const auto number = [](const char* option, std::optional<double>& into) {
    return [option, &into](const std::string& text) {
      const auto v = parseDecimal(text);
      if (!v || *v < 0 || *v > 1000)
        throw CLI::ValidationError(std::string(option) + ": '" + text + "' is not a number from 0 up");
      into = *v;
    };
  };
  // Read once --unit and --relative are known: the run checks them (parseLimit).
  cmd->add_option("--min", o.min,
                  "Fail a row below LEVEL, in the unit shown or its own (-13dBm, 0.05mW; dB with --relative); "
                  "KEY=LEVEL for the meter of that serial number, device or --config name; repeatable")
      ->type_name("LEVEL")
      ->default_str("");
  cmd->add_option("--max", o.max, "Fail a row above LEVEL, as --min")->type_name("LEVEL")->default_str("");
  cmd->add_option("--config", o.configFile,
                  "Log the meters of FILE (TOML, docs/config.md), each with its min and max; --min and --max "
                  "given for a meter win")
      ->type_name("FILE");
  cmd->add_flag("--wide", o.wide,
                "With --csv and several meters: one line a tick, each meter's columns side by side (named by "
                "its serial number, or meter1, meter2, ... where two share one)");
  cmd->add_flag("--keep-going", o.keepGoing,
                "When a meter's link is lost, log its readings as lost and search for it (the same serial "
                "number) until it answers again; the run still ends with the lost link's status");
  cmd->add_option_function<std::string>("--max-pp", number("--max-pp", o.maxPp),
                                        "Fail once peak to peak exceeds this many dB")
      ->type_name("DB");
  cmd->add_option_function<std::string>(
         "--max-drift", number("--max-drift", o.maxDrift),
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
         "With --output: keep a series of files FILE.1, FILE.2, ..., a new one after SIZE (10MB) or DURATION (1h); "
         "a series already there is refused")
      ->type_name("SIZE|DURATION");
  cmd->add_option("--summary", o.summary, "With --csv: write the summary to FILE instead of stderr")->type_name("FILE");
  cmd->add_option("--plot", o.plot, kPlotHelp)->type_name("FILE")->check(CLI::Validator(plotFileProblem, ""));
  cmd->add_option_function<std::string>(
         "--plot-time",
         [&o](const std::string& text) {
           if (sameWord(text, "elapsed"))
             o.plotTime = PlotTime::Elapsed;
           else if (sameWord(text, "utc"))
             o.plotTime = PlotTime::Utc;
           else if (sameWord(text, "local"))
             o.plotTime = PlotTime::Local;
           else
             throw CLI::ValidationError("--plot-time: '" + text + "' is none of elapsed, utc and local");
         },
         "With --plot: AXIS elapsed (the default) labels the time axis with seconds from the start, utc or local "
         "with the time of day, dated where the run crosses midnight")
      ->type_name("AXIS");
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
  // The file's first, so that a limit of the command line for the same meter comes later and wins.
  std::vector<Limit> mins = o.fileMin, maxes = o.fileMax;
  for (const auto& t : o.min) mins.push_back(parseLimit("--min", t, o));
  for (const auto& t : o.max) maxes.push_back(parseLimit("--max", t, o));

  if (o.plotTime != PlotTime::Elapsed && o.plot.empty())
    throw fail::badArguments("--plot-time labels the time axis of --plot", "give --plot FILE");
  if ((o.rotateBytes || o.rotateAge) && o.output.empty())
    throw fail::badArguments("--rotate keeps a series of --output files", "give --output FILE");
  std::ofstream summaryFile;
  if (!o.summary.empty()) {
    summaryFile.open(zudrv::platform::filePath(o.summary), std::ios::out | std::ios::trunc);
    if (!summaryFile)
      throw fail::failure("cannot write " + o.summary + ": " + lastError(), "check the folder and its permissions");
  }
  RowSink sink(o, stdOut);

  s.connect();
  const std::size_t meters = s.meterCount();
  const bool several = meters > 1;
  const Format format = s.options().format;
  // The status line goes to stderr, and only to a terminal, so that it never mixes with the rows.
  const bool live = escapesAllowed(STDERR_FILENO) && (format == Format::Table || !o.output.empty());
  // The loop sleeps until a row, the end of a watch, a stop or the end of --for wakes it.
  Wakeup wake;
  const StopRequest stop(&wake);
  const auto start = std::chrono::steady_clock::now();

  std::vector<Channel> ch;
  // A limit's key names a meter by its serial number, its device or its name in --config.
  const auto names = [&](const std::string& key, std::size_t i) {
    const MeterLabel label = s.label(i);
    return key == label.device || (!label.name.empty() && key == label.name) ||
           (ch[i].serial && key == std::to_string(*ch[i].serial));
  };
  std::vector<json> meterJson;
  std::vector<std::string> meterText;
  for (std::size_t i = 0; i < meters; ++i) {
    ch.emplace_back(std::make_unique<zudrv::Watch>(s.meter(i), o.every, 0, [&wake] { wake.notify(); }));
    const MeterLabel label = s.label(i);
    meterJson.push_back(several ? label.toJson() : json());
    meterText.push_back(label.text());
    Channel& c = ch.back();
    c.serial = label.serialNumber;
    // Read here when nothing else did: --keep-going takes back only this meter, a limit may name it.
    const bool named = std::any_of(mins.begin(), mins.end(), [](const Limit& l) { return !l.key.empty(); }) ||
                       std::any_of(maxes.begin(), maxes.end(), [](const Limit& l) { return !l.key.empty(); });
    if ((o.keepGoing || named) && !c.serial)
      if (const auto id = s.meter(i).identity()) c.serial = id->serial_number;
    // The command line's over the file's, and of each the one that names this meter over one for
    // every meter, whatever their order; the last of equals.
    const auto pick = [&](const std::vector<Limit>& list) {
      const Limit* v = nullptr;
      const auto rank = [](const Limit& l) { return (l.from.empty() ? 2 : 0) + (l.key.empty() ? 0 : 1); };
      for (const auto& l : list)
        if ((l.key.empty() || names(l.key, i)) && (v == nullptr || rank(l) >= rank(*v))) v = &l;
      return v;
    };
    const Limit* lo = pick(mins);
    const Limit* hi = pick(maxes);
    if (lo) c.min = lo->level;
    if (hi) c.max = hi->level;
    if (lo && hi && lo->level > hi->level)
      throw fail::badArguments((lo->from.empty() ? "--min" : lo->from) + " is above " +
                                   (hi->from.empty() ? "--max" : hi->from) +
                                   std::string(several ? " for " + label.device : ""),
                               "no reading could pass; give the lower level to --min");
  }
  for (const auto* list : {&mins, &maxes})
    for (const auto& l : *list) {
      bool named = l.key.empty();
      for (std::size_t i = 0; i < meters && !named; ++i) named = names(l.key, i);
      if (!named)
        throw fail::badArguments((list == &mins ? "--min: " : "--max: ") + l.key + " is none of the meters logged",
                                 "name a meter by its serial number, its --device or its name in --config");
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
    widths.push_back(std::max<std::size_t>(cols.headers[k].size(), k == 1 ? 24 : k >= 5 ? 6 : 8));
    right.push_back(k != 1 && (k < 5 || k == 7));
    header.push_back(cols.headers[k]);
  }
  const auto clearStatus = [&] {
    if (live) std::cerr << "\r\033[K" << std::flush;
  };
  // --wide: the columns after the time once for each meter, named by its serial number; a line is
  // written once every meter has given its row of that number (or has ended).
  const bool wide = o.wide;
  if (wide && (format != Format::Csv || !several))
    throw fail::badArguments("--wide puts several meters side by side in CSV", "give --csv and two --device or more");
  struct WideLine {
    std::int64_t seq = 0;
    std::string when, t;
    std::vector<std::optional<std::vector<std::string>>> cells;
  };
  std::deque<WideLine> pending;
  if (wide) {
    header = {"seq", "time", "time_s"};
    // By serial number where each meter has its own, else by their order: meter1, meter2, ...
    bool bySerial = true;
    for (std::size_t i = 0; i < meters; ++i)
      for (std::size_t j = 0; j < i; ++j) bySerial = bySerial && ch[i].serial && ch[i].serial != ch[j].serial;
    bySerial = bySerial && ch[0].serial;
    for (std::size_t i = 0; i < meters; ++i) {
      const std::string key = bySerial ? std::to_string(*ch[i].serial) : "meter" + std::to_string(i + 1);
      for (std::size_t k = 3; k < cols.keys.size(); ++k) header.push_back(key + "_" + cols.keys[k]);
    }
  }
  if (format == Format::Csv) sink.setHeader(csvLine(header));
  if (format == Format::Table) sink.setHeader(tableLine(header, widths, right));

  const bool averaging = o.average.count() > 0;
  const auto since = [](const Channel& c, std::chrono::steady_clock::time_point t) { return seconds(t - *c.origin); };

  // Writes the row of channel i's period (or single reading) and judges it; nothing of a row that
  // could not be written counts.
  const auto emit = [&](std::size_t i) {
    Channel& c = ch[i];
    const auto seq = static_cast<std::int64_t>(c.rows + 1);
    const double t = c.periodAt;
    const std::string when = isoUtc(c.periodStart.system);
    const bool failed = c.periodFailed || c.readings == 0;
    zudrv::PowerStatistics stats = c.stats;
    json value;
    std::optional<double> dbm;
    std::string limit;
    if (failed) {
      stats.add_failed();
      limit = "reading";
    } else {
      dbm = 10.0 * std::log10(c.sum / c.readings);
      stats.add(t, zudrv::Dbm{*dbm});
      value = withoutNoise(o.relative ? *dbm : zudrv::from_dbm(*dbm, o.unit));
      // A limit judged on the row's level; 1e-9 keeps a value printed at the limit inside it.
      if (c.min && *dbm < *c.min - 1e-9)
        limit = "min";
      else if (c.max && *dbm > *c.max + 1e-9)
        limit = "max";
      else if (o.maxPp && *stats.summary(zudrv::PowerUnit::Dbm).peak_to_peak > *o.maxPp + 1e-9)
        limit = "max-pp";
    }
    const json nm = c.periodNm ? json(*c.periodNm) : json();
    const std::vector<json> row = {seq,   when,       t,
                                   value, c.readings, limit.empty() ? "pass" : "fail",
                                   limit, nm,         failed ? json(c.periodError) : json("")};
    clearStatus();
    sink.beforeRow();
    json line;
    if (several) line["meter"] = meterJson[i];
    for (std::size_t k = 0; k < cols.keys.size(); ++k) line[cols.keys[k]] = row[k];
    std::string text;
    if (format == Format::Json) {
      text = line.dump() + "\n";
    } else {
      std::vector<std::string> cells;
      if (several) cells.push_back(meterText[i]);
      for (std::size_t k = 0; k < cols.keys.size(); ++k) cells.push_back(cellText(row[k], cols.decimals[k], format));
      text = (format == Format::Csv ? csvLine(cells) : tableLine(cells, widths, right)) + "\n";
    }
    c.period = -1;
    c.sum = 0;
    c.readings = 0;
    c.periodFailed = false;
    c.periodError.clear();
    c.periodNm.reset();
    if (wide) {
      while (pending.empty() || pending.back().seq < seq) {
        const std::int64_t next = pending.empty() ? seq : pending.back().seq + 1;
        pending.push_back({next, "", "", std::vector<std::optional<std::vector<std::string>>>(meters)});
      }
      WideLine& l = pending[static_cast<std::size_t>(seq - pending.front().seq)];
      if (l.when.empty()) {
        l.when = when;
        l.t = cellText(t, cols.decimals[2], format);
      }
      std::vector<std::string> cells;
      for (std::size_t k = 3; k < cols.keys.size(); ++k) cells.push_back(cellText(row[k], cols.decimals[k], format));
      l.cells[i] = std::move(cells);
    } else if (!sink.write(text)) {
      return;
    }
    c.rows = static_cast<std::uint64_t>(seq);
    c.stats = stats;
    if (!limit.empty() && !c.breach) c.breach = Breach{limit, seq, t, when};
    if (plotting) {
      if (dbm)
        plotted[i].add(t, o.relative ? *dbm : zudrv::from_dbm(*dbm, o.unit));
      else
        plotted[i].addFailed(t);
    }
    if (mqtt) mqtt.reading(i, line.dump());
    if (live) std::cerr << statusLine(several ? meterText[i] : std::string(), c, o) << std::flush;
  };

  const auto done = [&](const Channel& c) { return c.finished || (o.samples > 0 && c.rows >= o.samples); };
  const auto allDone = [&] { return std::all_of(ch.begin(), ch.end(), done); };
  // --wide: the lines every meter has its part of; at the end all of them, a missing part empty.
  const auto flushWide = [&](bool all) {
    while (!pending.empty()) {
      const WideLine& l = pending.front();
      bool complete = true;
      for (std::size_t i = 0; i < meters; ++i) complete = complete && (l.cells[i] || done(ch[i]));
      if (!complete && !all) return;
      std::vector<std::string> cells = {std::to_string(l.seq), l.when, l.t};
      for (std::size_t i = 0; i < meters; ++i) {
        if (l.cells[i])
          cells.insert(cells.end(), l.cells[i]->begin(), l.cells[i]->end());
        else
          cells.insert(cells.end(), cols.keys.size() - 3, "");
      }
      if (!sink.write(csvLine(cells) + "\n")) return;
      pending.pop_front();
    }
  };
  const auto ended = [&] {
    return !o.keepGoing &&
           std::any_of(ch.begin(), ch.end(), [](auto& c) { return c.watch && c.watch->ended() && c.watch->error(); });
  };
  // A last guard for --for: a meter that stops giving readings cannot hold the run past its end.
  const auto deadline = start + o.forTime + o.every + std::chrono::seconds(5);
  const auto timeUp = [&] {
    return o.forTime.count() > 0 && !o.keepGoing && std::chrono::steady_clock::now() >= deadline;
  };

  // One reading of channel i (or a tick lost with the link) into its period, its row written when
  // the period is over.
  const auto reading = [&](std::size_t i, const zudrv::Stamp& taken, std::optional<double> dbm,
                           std::optional<double> nm, const std::string& errorKind) {
    Channel& c = ch[i];
    if (!c.origin) {
      c.origin = taken.steady;
      c.originClock = taken.system;
    }
    // The tick's place in the run, whatever the few ms its reading came late or early by.
    const auto nominal = (taken.steady - *c.origin + o.every / 2) / o.every * o.every;
    c.lastTick = nominal;
    if (o.forTime.count() > 0 && nominal >= o.forTime) {
      c.finished = true;
      return;
    }
    if (errorKind == "link_lost") ++c.lostReadings;
    if (nm) {
      if (!c.firstNm) c.firstNm = nm;
      if (c.lastNm && *c.lastNm != *nm && c.nmChanges++ == 0) c.nmChangedAt = static_cast<std::int64_t>(c.rows + 1);
      c.lastNm = nm;
    }
    const std::int64_t period = averaging ? nominal / o.average : 0;
    if (averaging && c.period >= 0 && period != c.period) emit(i);
    if (done(c) || sink.failed()) return;
    if (c.period < 0) {
      c.period = period;
      c.periodStart = taken;
      c.periodAt = seconds(nominal);
      c.periodNm = nm;
    }
    ++c.readings;
    if (dbm) {
      c.sum += std::pow(10.0, *dbm / 10.0);
    } else {
      if (!c.periodFailed) c.periodError = errorKind;
      c.periodFailed = true;
    }
    if (!averaging) emit(i);
  };

  // --keep-going: the ticks of a lost meter are rows of lost readings; now and then the same port
  // is searched, and the meter of the same serial number logs on.
  const auto searchStep = std::max<std::chrono::steady_clock::duration>(o.every, std::chrono::seconds(1));
  const auto whileLost = [&](std::size_t i) {
    Channel& c = ch[i];
    // The ticks gone by, a row each; also those a search took.
    const auto ticks = [&] {
      const auto now = std::chrono::steady_clock::now();
      const auto sysNow = std::chrono::system_clock::now();
      for (; c.nextTick <= now && !done(c) && !sink.failed(); c.nextTick += o.every) {
        const auto ago = std::chrono::duration_cast<std::chrono::system_clock::duration>(now - c.nextTick);
        reading(i, zudrv::Stamp{c.nextTick, sysNow - ago}, std::nullopt, std::nullopt, c.lostKind);
      }
    };
    ticks();
    if (std::chrono::steady_clock::now() < c.nextSearch || done(c) || StopRequest::requested()) return;
    try {
      s.relink(i);
      ticks();
      const auto id = s.meter(i).identity();
      if (id && (!c.serial || id->serial_number == *c.serial)) {
        c.watch = std::make_unique<zudrv::Watch>(s.meter(i), o.every, 0, [&wake] { wake.notify(); });
        c.lost = false;
      }
    } catch (const ToolError&) {
      ticks();  // not there yet: the next search
    }
    c.nextSearch = std::chrono::steady_clock::now() + searchStep;
  };

  // A row per meter in turn; the count is read before anything is looked at, so nothing that comes
  // meanwhile is slept through.
  bool fetched = false;
  const auto take = [&](Channel& c) {
    auto row = c.watch->next(std::chrono::milliseconds(0));
    fetched = fetched || row.has_value();
    return row;
  };
  for (auto seen = wake.count(); !StopRequest::requested() && !ended() && !allDone() && !timeUp() && !sink.failed();
       seen = wake.count()) {
    fetched = false;
    std::optional<std::chrono::steady_clock::time_point> until;
    if (o.forTime.count() > 0 && !o.keepGoing) until = deadline;
    for (std::size_t i = 0; i < meters && !sink.failed(); ++i) {
      Channel& c = ch[i];
      if (done(c)) {
        // Its rows are all in: its timer stops, so that rows nobody takes do not pile up meanwhile.
        if (c.watch) c.watch->stop();
        continue;
      }
      if (c.lost) {
        whileLost(i);
        if (c.lost) until = until ? std::min(*until, c.nextTick) : c.nextTick;
        continue;
      }
      const auto next = take(c);
      if (!next) {
        if (o.keepGoing && c.watch->ended() && c.watch->error()) {
          const auto e = *c.watch->error();
          c.res.note(e);
          c.watch.reset();
          c.lost = true;
          c.lostKind = std::string(zudrv::to_string(e.kind()));
          const auto now = std::chrono::steady_clock::now();
          // Each tick after the last reading is a row lost, also those the failing exchange took.
          c.nextTick = c.origin ? *c.origin + c.lastTick + o.every : now;
          c.nextSearch = now;
          fetched = true;
        }
        continue;
      }
      std::optional<double> dbm;
      std::string kind;
      if (next->power && (!o.relative || next->reference)) {
        dbm = next->power->value.dbm - (o.relative ? next->reference->dbm : 0.0);
        ++c.goodReadings;
      } else {
        const auto& e = next->power ? next->reference.error() : next->power.error();
        c.res.note(e);
        kind = std::string(zudrv::to_string(e.kind()));
      }
      reading(i, next->taken, dbm, next->wavelength ? std::optional(next->wavelength->nm) : std::nullopt, kind);
    }
    if (wide) flushWide(false);
    if (!fetched) wake.wait(seen, until);
  }
  // The period under way counts, also on Ctrl-C.
  for (std::size_t i = 0; i < meters; ++i)
    if (ch[i].period >= 0 && !done(ch[i])) emit(i);
  if (wide) flushWide(true);
  for (auto& c : ch)
    if (c.watch) c.watch->stop();
  mqtt.finish([&](std::size_t i) { return !ch[i].watch || ch[i].watch->error().has_value(); });
  clearStatus();

  // The drift belongs to the whole run.
  for (auto& c : ch) {
    if (!o.maxDrift || c.breach) continue;
    const auto d = c.stats.summary(zudrv::PowerUnit::Dbm).drift_per_hour;
    if (d && std::fabs(*d) > *o.maxDrift + 1e-9)
      c.breach =
          Breach{"max-drift", static_cast<std::int64_t>(c.rows),
                 c.origin ? since(c, std::chrono::steady_clock::now()) : 0.0, isoUtc(std::chrono::system_clock::now())};
  }

  // The summary: after the rows in a table and JSON; CSV keeps its rows alone. Rows that could not
  // be written leave their summary to stderr, of the rows that were.
  std::vector<Record> sums;
  sums.reserve(ch.size());
  for (auto& c : ch) sums.push_back(summaryOf(c, o));
  std::ostringstream so;
  if (format == Format::Json) {
    json all = json::array();
    for (std::size_t i = 0; i < meters; ++i) {
      json one;
      if (several) one["meter"] = meterJson[i];
      for (const auto& f : sums[i]) one[f.key] = f.value;
      all.push_back(one);
    }
    so << json{{"summary", several ? all : all[0]}}.dump() << "\n";
  } else if (format == Format::Csv) {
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
  } else {
    for (std::size_t i = 0; i < meters; ++i) {
      so << "\n";
      if (several) so << meterText[i] << "\n";
      Record shown;
      for (const auto& f : sums[i])
        if (!f.label.empty() && !f.value.is_null()) shown.push_back(f);
      print(so, shown, Format::Table);
    }
  }
  if (format == Format::Csv && !o.summary.empty()) {
    summaryFile << so.str() << std::flush;
    if (!summaryFile) throw fail::failure("cannot write " + o.summary + ": " + lastError(), "");
  } else if (format == Format::Csv || !sink.write(so.str())) {
    std::cerr << so.str() << std::flush;
  }

  if (plotting) {
    plot::Figure f;
    f.title = (o.relative ? "Relative power" : "Power") +
              (several ? " of " + std::to_string(meters) + " meters" : " at " + s.where());
    const std::string u = unitText(o);
    f.yLabel = o.relative ? "relative power (dB)" : "power (" + u + ")";
    f.series = std::move(plotted);
    // The limits every meter shares, in the unit shown.
    const auto shownLimit = [&](const char* name, const std::optional<double>& dbm) {
      if (!dbm ||
          std::any_of(ch.begin(), ch.end(), [&](const Channel& c) { return (name[1] == 'i' ? c.min : c.max) != dbm; }))
        return;
      const double v = o.relative ? *dbm : zudrv::from_dbm(*dbm, o.unit);
      const int d = o.relative || o.unit == zudrv::PowerUnit::Dbm ? limitDecimals(v) : significant(5);
      f.limits.push_back({v, std::string(name) + " " + formatValue(withoutNoise(v), d) + " " + u});
    };
    shownLimit("min", ch[0].min);
    shownLimit("max", ch[0].max);
    if (o.plotTime != PlotTime::Elapsed) {
      const auto first = std::find_if(ch.begin(), ch.end(), [](const Channel& c) { return c.origin.has_value(); });
      const auto at = first == ch.end() ? std::chrono::system_clock::now() : first->originClock;
      const bool local = o.plotTime == PlotTime::Local;
      f.clock = plot::Clock{std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(),
                            local ? utcOffsetAt(std::chrono::system_clock::to_time_t(at)) : 0, local};
    }
    writePlot(o.plot, f);
  }
  if (sink.failed()) throw fail::failure(sink.problem(), "the summary counts the rows that were written");

  std::vector<Shown<int>> shown(meters);
  std::optional<std::size_t> breached;
  for (std::size_t i = 0; i < meters; ++i) {
    if (ch[i].watch)
      if (const auto e = ch[i].watch->error()) ch[i].res.note(*e);
    if (const auto& f = ch[i].res.failure())
      shown[i].failure = s.explain(
          toolError(*f,
                    "after " + std::to_string(ch[i].goodReadings) + " readings" +
                        (ch[i].lostReadings ? ", " + std::to_string(ch[i].lostReadings) + " lost with the link" : "")),
          i);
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
