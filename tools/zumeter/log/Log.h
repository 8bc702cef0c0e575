#pragma once
// log: readings at a period, optionally averaged, with running statistics, limits and a summary.

#include <ZUDrvNet/Meter.h>

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "CliFwd.h"
#include "Session.h"
#include "Summary.h"
#include "mqtt/Mqtt.h"

namespace zumeter {

// A limit of --min or --max: for the meter KEY names (every meter when empty), in dBm (dB with
// --relative).
struct Limit {
  std::string key;
  double level = 0;
  std::string from;  // where the configuration file gave it; empty for the command line
};

// The time axis of --plot.
enum class PlotTime { Elapsed, Utc, Local };

struct LogOptions {
  std::chrono::milliseconds every{1000};
  std::chrono::milliseconds average{0};  // 0: a row per reading
  std::uint64_t samples = 0;             // rows per meter; 0: no count
  std::chrono::milliseconds forTime{0};  // 0: no end in time
  zudrv::PowerUnit unit = zudrv::PowerUnit::Dbm;
  bool relative = false;
  // --min and --max as given: [KEY=]NUMBER[UNIT], KEY a meter's serial number, device or name, the
  // number in the unit shown unless it names its own (dBm, mW, uW, nW, pW; dB with --relative).
  std::vector<std::string> min, max;
  // The meters' limits from --config, each naming its meter; those of the command line win.
  std::vector<Limit> fileMin, fileMax;
  std::string configFile;
  bool wide = false;               // CSV of several meters: a line a tick, the meters' columns side by side
  bool keepGoing = false;          // a lost meter is searched for again while its rows record the loss
  std::optional<double> maxDrift;  // dB per hour
  std::optional<double> maxPp;     // dB
  std::string output;              // rows go here, flushed each
  // With --output: a new file of the series after this many bytes, or this long.
  std::optional<std::uint64_t> rotateBytes;
  std::optional<std::chrono::milliseconds> rotateAge;
  std::string summary;  // with --csv: the summary goes here, not to stderr
  MqttOptions mqtt;
  std::string plot;  // the power over time with the limits, drawn at the end
  PlotTime plotTime = PlotTime::Elapsed;
};

// "100ms", "90s", "5min" (or "5m"), "8h", "2d"; nothing for anything else.
std::optional<std::chrono::milliseconds> parseDuration(const std::string& text);

// "500B", "64kB", "10MB", "1GB" (and KiB, MiB, GiB); nothing for anything else.
std::optional<std::uint64_t> parseSize(const std::string& text);
// FILE's n-th file of a --rotate series: rows.csv gives rows.1.csv, rows.2.csv; rows gives rows.1.
std::string seriesPath(const std::string& file, int n);

// Throws ToolError(BadArguments) naming `option` for a text that is no limit.
Limit parseLimit(const std::string& option, const std::string& text, const LogOptions& o);

// Adds the log command and its options to `app`.
CLI::App* addLogCommand(CLI::App& app, LogOptions& o);
// Throws ToolError: BadArguments for options that do not go together, LimitFailed when a limit
// failed, the usual statuses for faults (which outrank a failed limit).
void runLog(Session& s, const LogOptions& o, std::ostream& out);

}  // namespace zumeter
