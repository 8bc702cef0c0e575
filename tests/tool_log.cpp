// zumeter log end to end, against zumeter-sim with a known signal: limits and exit statuses as a
// table, units, averaging, relative readings, failed readings, files, and several meters; the
// summary's statistics checked against the rows it printed.

#ifdef ZUMETER_PATH

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/Subprocess.h"

namespace {

using nlohmann::json;

using zutest::Outcome;

Outcome zumeter(const std::vector<std::string>& args) { return zutest::run(ZUMETER_PATH, args); }

// The first line the simulator prints is kept as the device name, and the tests pass it on as
// --device. A Sim therefore has to be declared before any run that reads from it.
struct Sim : zutest::Subprocess {
  explicit Sim(const std::string& signal, std::vector<std::string> more = {})
      : Subprocess(ZUMETER_SIM_PATH, with(signal, std::move(more))) {
    device = line();
  }
  ~Sim() { wait(true); }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;
  static std::vector<std::string> with(const std::string& signal, std::vector<std::string> more) {
    // The signal goes in front, so a test's own options follow it: --signal mean=-12.3 --fault
    // bad-checksum:0.3 --seed 3.
    more.insert(more.begin(), {"--signal", signal});
    return more;
  }
  std::string device;
};

// Reads the characters unformatted, so newlines and blanks survive for the checks of size and
// layout. A file that cannot be opened gives an empty string, which those checks then reject.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// JSON lines: the rows, then the summary.
struct Parsed {
  std::vector<json> rows;
  // An object for one meter, an array for several; null when no summary line came.
  json summary;
};
// Sorts the output lines by whether they have a "summary" key, and keeps the rows in the order
// printed. A line that is not JSON makes json::parse throw, which fails the test.
Parsed parsed(const Outcome& r) {
  Parsed p;
  for (const auto& l : r.out) {
    const json j = json::parse(l);
    if (j.contains("summary"))
      p.summary = j["summary"];
    else
      p.rows.push_back(j);
  }
  return p;
}

// --device and --json come before the command, the options of log after it, so `more` may hold
// log's own options only.
Outcome logJson(const Sim& sim, std::vector<std::string> more) {
  std::vector<std::string> args = {"--device", sim.device, "--json", "log", "--every", "50ms"};
  args.insert(args.end(), more.begin(), more.end());
  return zumeter(args);
}

TEST(ToolLog, LimitsGiveTheirRowsAndExitStatus) {
  const Sim steady("mean=-12.3");
  const Sim noisy("mean=-12.3,noise=0.1,seed=5");
  const Sim rising("mean=-12.3,drift=3600/h");  // 1 dB a second
  struct Case {
    const char* name;
    // A reference, as a Sim cannot be copied; the simulators are declared before the table and
    // outlive it.
    const Sim& sim;
    std::vector<std::string> limits;
    int status;
    const char* limit;  // the one that failed first; "" for a pass
    // The seq of the failing row where the signal fixes it. Rows count from 1, so 0 can mean that
    // it is not checked.
    int firstRow = 0;
  };
  // Limits are inclusive: a steady -12.3 passes with both limits at -12.3, and a spread of zero
  // passes --max-pp 0. The rising signal gains 0.05 dB from row to row, 0.35 dB over eight rows,
  // which carries it from -12.3 past -12.1 within the run.
  const Case cases[] = {
      {"no limits", steady, {}, 0, ""},
      {"inside min and max", steady, {"--min", "-12.4", "--max", "-12.2"}, 0, ""},
      {"at the limits", steady, {"--min", "-12.3", "--max", "-12.3"}, 0, ""},
      {"below min", steady, {"--min", "-12.29"}, 11, "min", 1},
      {"above max", steady, {"--max", "-12.31"}, 11, "max", 1},
      {"steady peak to peak", steady, {"--max-pp", "0"}, 0, ""},
      {"noisy peak to peak", noisy, {"--max-pp", "0.05"}, 11, "max-pp"},
      {"noisy within a wide pp", noisy, {"--max-pp", "3"}, 0, ""},
      {"rising drift", rising, {"--max-drift", "100"}, 11, "max-drift"},
      {"rising rises past max", rising, {"--max", "-12.1"}, 11, "max"},
      {"steady drift", steady, {"--max-drift", "0.001"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> more = {"--samples", "8"};
    more.insert(more.end(), c.limits.begin(), c.limits.end());
    const Outcome r = logJson(c.sim, more);
    ASSERT_EQ(r.status, c.status) << r.err;
    const auto p = parsed(r);
    // A failed limit does not cut the run short: the failing cases have their eight rows too.
    ASSERT_EQ(p.rows.size(), 8u);
    const bool failed = c.status != 0;
    EXPECT_EQ(p.summary["result"], failed ? "fail" : "pass");
    if (!failed) {
      // The table's "" for a pass appears in the JSON as null.
      EXPECT_TRUE(p.summary["failed_limit"].is_null());
      EXPECT_EQ(r.err, "");
      for (const auto& row : p.rows) EXPECT_EQ(row["result"], "pass") << row;
      continue;
    }
    EXPECT_EQ(p.summary["failed_limit"], c.limit);
    // The message goes to stderr, so stdout stays JSON lines that parsed() can read.
    EXPECT_NE(r.err.find(std::string("the ") + c.limit + " limit failed first at row "), std::string::npos) << r.err;
    const int first = p.summary["failed_seq"];
    // A steady signal outside its limit fails at once, in row 1. With noise or drift the row
    // depends on the signal, so there it is only checked that the rows and the summary agree.
    if (c.firstRow) {
      EXPECT_EQ(first, c.firstRow);
    }
    if (std::string(c.limit) == "max-drift") {
      // Judged on the whole run: every row passed.
      for (const auto& row : p.rows) EXPECT_EQ(row["result"], "pass") << row;
      continue;
    }
    // The rows before the first failure pass; the first failed row names the limit.
    for (const auto& row : p.rows) {
      const int seq = row["seq"];
      // Nothing is asked of the rows after the first failure.
      if (seq < first) {
        EXPECT_EQ(row["result"], "pass") << row;
      }
      if (seq == first) {
        EXPECT_EQ(row["result"], "fail") << row;
        EXPECT_EQ(row["limit"], c.limit) << row;
        EXPECT_EQ(row["time_s"], p.summary["failed_time_s"]);
      }
    }
  }
}

TEST(ToolLog, SummaryIsTheStatisticsOfItsRowsInLinearPower) {
  const Sim noisy("mean=-20,noise=0.05,drift=2/s,seed=11");
  // Each unit is a run of its own with readings of its own. That does no harm, as a summary is
  // compared only with the rows of the same run.
  for (const char* unit : {"dBm", "mW", "uW"}) {
    SCOPED_TRACE(unit);
    const Outcome r = logJson(noisy, {"--samples", "12", "--unit", unit});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto p = parsed(r);
    ASSERT_EQ(p.rows.size(), 12u);
    // The comparisons go through std::string because `unit` is a char pointer, and == on two
    // pointers would compare addresses.
    const std::string key = std::string("power_") + (unit == std::string("dBm")  ? "dbm"
                                                     : unit == std::string("mW") ? "mw"
                                                                                 : "uw");
    // Back to mW, then the statistics the textbook way.
    std::vector<double> t, x;
    for (const auto& row : p.rows) {
      const double v = row[key].get<double>();
      t.push_back(row["time_s"].get<double>());
      // All three units meet in mW: -20 dBm is 10^-2 = 0.01 mW, and 10 uW / 1000 is 0.01 mW as
      // well.
      x.push_back(unit == std::string("dBm") ? std::pow(10.0, v / 10.0) : unit == std::string("mW") ? v : v / 1000.0);
    }
    const double n = static_cast<double>(x.size());
    double mt = 0, mx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      mt += t[i] / n;
      mx += x[i] / n;
    }
    // Sums about the means: sxx gives the spread of the power, and stx / stt is the least-squares
    // slope of power over time.
    double sxx = 0, stt = 0, stx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      sxx += (x[i] - mx) * (x[i] - mx);
      stt += (t[i] - mt) * (t[i] - mt);
      stx += (t[i] - mt) * (x[i] - mx);
    }
    // Divided by n - 1, the sample standard deviation. With n = 12, dividing by n would come out
    // about 4 % smaller, far outside the tolerance.
    const double sd = std::sqrt(sxx / (n - 1));
    // Times are in seconds, so the slope is in mW per second until it is multiplied by 3600.
    const double slopePerHour = stx / stt * 3600;
    const auto& s = p.summary;
    EXPECT_EQ(s["count"], 12);
    EXPECT_EQ(s["unit"], unit);
    if (unit == std::string("dBm")) {
      // The slope of 10 * log10(x) at the mean, about 4.343 / mx, turns small differences in mW
      // into dB. At a mean of 0.01 mW, a deviation of 0.0001 mW is about 0.043 dB.
      const double k = 10.0 / std::log(10.0) / mx;
      // The mean is taken in mW and then converted. Averaging the dBm values would differ: 0 and
      // -10 dBm average to 0.55 mW, or -2.6 dBm, not -5.
      EXPECT_NEAR(s["mean"].get<double>(), 10 * std::log10(mx), 1e-9);
      EXPECT_NEAR(s["stddev"].get<double>(), sd * k, 1e-9);
      // The tolerance is relative here, as 2 dB a second is about 7200 dB an hour; an absolute
      // 1e-9 would come close to the precision of a double.
      EXPECT_NEAR(s["drift_per_hour"].get<double>(), slopePerHour * k, 1e-9 * std::fabs(slopePerHour * k));
    } else {
      const double scale = unit == std::string("uW") ? 1000.0 : 1.0;
      EXPECT_NEAR(s["mean"].get<double>(), mx * scale, 1e-9 * mx * scale);
      EXPECT_NEAR(s["stddev"].get<double>(), sd * scale, 1e-9 * sd * scale);
      EXPECT_NEAR(s["drift_per_hour"].get<double>(), slopePerHour * scale, 1e-9 * std::fabs(slopePerHour * scale));
    }
    // The signal rises by 2 dB a second: over 12 rows at 50 ms, far more than its noise.
    EXPECT_GT(s["drift_per_hour"].get<double>(), 0);
  }
}

TEST(ToolLog, AveragingRelativeAndTime) {
  const Sim steady("mean=-12.3");
  // Each row is the mean of the readings of its 200 ms, their count shown.
  const Outcome avg = logJson(steady, {"--average", "200ms", "--samples", "3"});
  ASSERT_EQ(avg.status, 0) << avg.err;
  const auto a = parsed(avg);
  ASSERT_EQ(a.rows.size(), 3u);
  // Below any real period, so that a first row in period 0 passes.
  double lastPeriod = -1;
  for (const auto& row : a.rows) {
    EXPECT_NEAR(row["power_dbm"].get<double>(), -12.3, 1e-9) << row;
    // How many readings fall into 200 ms depends on timing, so only the minimum is fixed.
    EXPECT_GE(row["readings"].get<int>(), 1) << row;
    // A row starts at its period's first reading, a period of its own.
    const double period = std::floor(row["time_s"].get<double>() / 0.2);
    // Strictly greater, so no two rows share a period: 0.45 s lies in period 2, and the next row
    // has to start at 0.6 s or later. A skipped period is allowed.
    EXPECT_GT(period, lastPeriod) << row;
    lastPeriod = period;
  }

  // Against the simulated meter's reference of -10 dBm.
  const Outcome rel = logJson(steady, {"--relative", "--samples", "2", "--max", "-2"});
  ASSERT_EQ(rel.status, 0) << rel.err;
  EXPECT_NEAR(parsed(rel).rows[0]["relative_db"].get<double>(), -2.3, 1e-9);

  // --for ends the run; no row is taken after it.
  const Outcome timed = logJson(steady, {"--for", "400ms"});
  ASSERT_EQ(timed.status, 0) << timed.err;
  const auto t = parsed(timed);
  // Without this, the loop below would pass on a run that printed nothing. The exact number of
  // rows is left open, as it depends on timing.
  ASSERT_FALSE(t.rows.empty());
  for (const auto& row : t.rows) EXPECT_LT(row["time_s"].get<double>(), 0.4) << row;
  EXPECT_EQ(t.summary["count"], t.rows.size());
}

TEST(ToolLog, FailedReadingsAreEmptyRowsThatFail) {
  const Sim faulty("mean=-12.3", {"--fault", "bad-checksum:0.3", "--seed", "3"});
  // The minimum lies well below -12.3, so a good reading never fails it. The failed rows are then
  // just the empty ones, which lets their number be compared with the summary's "failed".
  const Outcome r = logJson(faulty, {"--samples", "20", "--min", "-20"});
  EXPECT_EQ(r.status, 7) << r.err;  // the fault's own status outranks the failed limit
  const auto p = parsed(r);
  ASSERT_EQ(p.rows.size(), 20u);
  int empty = 0;
  for (const auto& row : p.rows) {
    if (!row["power_dbm"].is_null()) continue;
    ++empty;
    EXPECT_EQ(row["result"], "fail");
    EXPECT_EQ(row["limit"], "reading");
  }
  // Makes sure that the faults did occur; with none of them, the checks in the loop would never
  // run.
  EXPECT_GT(empty, 0);
  EXPECT_EQ(p.summary["failed"], empty);
  // Failed readings count as samples: they use up --samples and are part of "count".
  EXPECT_EQ(p.summary["count"], 20);
  EXPECT_EQ(p.summary["failed_limit"], "reading");
}

TEST(ToolLog, CsvRowsToAFileAndTheSummaryApart) {
  const Sim steady("mean=-12.3");
  const std::string dir = ::testing::TempDir();
  const std::string rows = dir + "log_rows.csv";
  const std::string summary = dir + "log_summary.csv";
  const Outcome r = zumeter({"--device", steady.device, "--csv", "log", "--every", "50ms", "--samples", "3", "--unit",
                             "mW", "--output", rows, "--summary", summary});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.empty());
  std::istringstream in(slurp(rows));
  std::vector<std::string> l;
  for (std::string s; std::getline(in, s);) l.push_back(s);
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0], "seq,time,time_s,power_mw,readings,result,limit,wavelength_nm,error");
  EXPECT_NE(l[1].find(",0.058884,1,pass,"), std::string::npos) << l[1];
  const std::string s = slurp(summary);
  EXPECT_EQ(s.rfind("count,failed,last,min,mean,max,stddev,peak_to_peak,drift_per_hour,unit,result,", 0), 0u) << s;
  EXPECT_NE(s.find("\n3,0,0.058884,"), std::string::npos) << s;

  // Without --summary, the summary goes to stderr.
  const Outcome e = zumeter({"--device", steady.device, "--csv", "log", "--every", "50ms", "--samples", "2"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.out.size(), 3u);
  EXPECT_EQ(e.err.rfind("count,failed,", 0), 0u) << e.err;

  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--relative", "--unit", "mW"}, {"--every", "10"}, {"--for", "2w"}, {"--unit", "W"}, {"--max-pp", "-1"}}) {
    std::vector<std::string> args = {"--device", steady.device, "log"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EQ(zumeter(args).status, 2) << bad[0];
  }
}

// --rotate keeps a series of files, each with the header, the rows in order across them.
TEST(ToolLog, RotateKeepsASeriesOfFiles) {
  const Sim steady("mean=-12.3");
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* rotate;
    std::size_t maxBytes;  // 0: not by size
  };
  for (const Case c : {Case{"150B", 150}, Case{"120ms", 0}}) {
    SCOPED_TRACE(c.rotate);
    const std::string base = dir + "log_series_" + std::to_string(c.maxBytes) + ".csv";
    const Outcome r = zumeter({"--device", steady.device, "--csv", "log", "--every", "50ms", "--samples", "10",
                               "--output", base, "--rotate", c.rotate, "--summary", dir + "log_series_summary.csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    int next = 1;
    int files = 0;
    for (int n = 1;; ++n) {
      std::string path = base;
      path.insert(path.size() - 4, "." + std::to_string(n));
      std::ifstream f(path);
      if (!f) break;
      ++files;
      const std::string text = slurp(path);
      std::istringstream in(text);
      std::string line;
      std::getline(in, line);
      EXPECT_EQ(line, "seq,time,time_s,power_dbm,readings,result,limit,wavelength_nm,error") << path;
      for (; std::getline(in, line);) EXPECT_EQ(line.substr(0, line.find(',')), std::to_string(next++)) << path;
      // A file grows past its size by its last row only.
      if (c.maxBytes) {
        EXPECT_LT(text.size(), c.maxBytes + 60) << path;
      }
      std::remove(path.c_str());
    }
    EXPECT_EQ(next, 11);
    EXPECT_GT(files, 1);
  }
  const Outcome alone = zumeter({"--device", steady.device, "log", "--rotate", "1MB"});
  EXPECT_EQ(alone.status, 2) << alone.err;
  for (const char* bad : {"10", "1TB", "0B", "-1kB", "1w"})
    EXPECT_EQ(zumeter({"--device", steady.device, "log", "--output", dir + "x.csv", "--rotate", bad}).status, 2) << bad;
}

TEST(ToolLog, SeveralMetersHaveRowsAndStatisticsEach) {
  const Sim a("mean=-12.3");
  const Sim b("mean=-3.5");
  // The limit of -10 lies between the two signals: the first meter fails it and the second passes.
  // One failing meter is enough for status 11.
  const Outcome r = zumeter({"--device", a.device, "--device", b.device, "--json", "log", "--every", "50ms",
                             "--samples", "3", "--min", "-10"});
  EXPECT_EQ(r.status, 11) << r.err;
  EXPECT_NE(r.err.find(a.device + ": the min limit failed first"), std::string::npos) << r.err;
  const auto p = parsed(r);
  ASSERT_EQ(p.rows.size(), 6u);
  int fromA = 0;
  // The order in which the two meters' rows come is not checked, so each row is matched by its
  // device.
  for (const auto& row : p.rows) {
    const bool isA = row["meter"]["device"] == a.device;
    fromA += isA ? 1 : 0;
    EXPECT_NEAR(row["power_dbm"].get<double>(), isA ? -12.3 : -3.5, 1e-9) << row;
  }
  EXPECT_EQ(fromA, 3);
  // With several meters the summary is an array, in the order of the --device options.
  ASSERT_TRUE(p.summary.is_array());
  ASSERT_EQ(p.summary.size(), 2u);
  EXPECT_EQ(p.summary[0]["meter"]["device"], a.device);
  EXPECT_EQ(p.summary[0]["result"], "fail");
  EXPECT_NEAR(p.summary[1]["mean"].get<double>(), -3.5, 1e-9);
  EXPECT_EQ(p.summary[1]["result"], "pass");
}

// --wide: a line a tick with each meter's columns side by side.
TEST(ToolLog, WideCsvHasTheMetersSideBySide) {
  const Sim a("mean=-12.3");
  const Sim b("mean=-3.5");
  const Outcome r = zumeter({"--device", a.device, "--device", b.device, "--csv", "log", "--every", "50ms", "--samples",
                             "3", "--wide", "--max", b.device + "=-4"});
  EXPECT_EQ(r.status, 11) << r.err;
  ASSERT_EQ(r.out.size(), 4u);
  // Both simulated meters have serial number 4660: they are named by their order.
  EXPECT_EQ(r.out[0],
            "seq,time,time_s,meter1_power_dbm,meter1_readings,meter1_result,meter1_limit,meter1_wavelength_nm,"
            "meter1_error,meter2_power_dbm,meter2_readings,meter2_result,meter2_limit,meter2_wavelength_nm,"
            "meter2_error");
  for (int k = 1; k <= 3; ++k) {
    const std::string& l = r.out[static_cast<std::size_t>(k)];
    EXPECT_EQ(l.rfind(std::to_string(k) + ",", 0), 0u) << l;
    EXPECT_NE(l.find(",-12.300,1,pass,,1310,,-3.500,1,fail,max,1310,"), std::string::npos) << l;
  }
  const Outcome alone = zumeter({"--device", a.device, "--csv", "log", "--samples", "1", "--wide"});
  EXPECT_EQ(alone.status, 2);
}

// Every unit keeps enough digits to give the meter's hundredths of a dB back, however small the
// power; JSON shows the value, not the noise of converting it.
TEST(ToolLog, EveryUnitKeepsTheMetersHundredths) {
  const Sim faint("mean=-80.02");
  struct Case {
    const char* unit;
    double perMw;
  };
  for (const Case c : {Case{"dBm", 0}, Case{"mW", 1}, Case{"uW", 1e3}, Case{"nW", 1e6}, Case{"pW", 1e9}}) {
    SCOPED_TRACE(c.unit);
    const Outcome csv =
        zumeter({"--device", faint.device, "--csv", "log", "--every", "50ms", "--samples", "2", "--unit", c.unit});
    ASSERT_EQ(csv.status, 0) << csv.err;
    ASSERT_EQ(csv.out.size(), 3u);
    const std::string cell = csv.out[1].substr(0, csv.out[1].find(",1,pass"));
    const double v = std::stod(cell.substr(cell.rfind(',') + 1));
    const double dbm = c.perMw == 0 ? v : 10 * std::log10(v / c.perMw);
    EXPECT_NEAR(dbm, -80.02, 0.001) << csv.out[1];
    // The summary's figures too: the last value and a standard deviation of about nothing.
    EXPECT_NE(csv.err.find(c.perMw == 0 ? ",-80.020," : ","), std::string::npos) << csv.err;

    const Outcome j = logJson(faint, {"--samples", "2", "--unit", c.unit});
    ASSERT_EQ(j.status, 0) << j.err;
    const std::string summary = j.out.back();
    if (c.perMw == 0) {
      EXPECT_NE(summary.find("\"last\":-80.02,"), std::string::npos) << summary;
      EXPECT_NE(j.out[0].find("\"power_dbm\":-80.02,"), std::string::npos) << j.out[0];
    }
    // No figure carries more than 12 significant digits.
    const std::regex number(R"((\d+)\.(\d+))");
    for (const auto& line : j.out) {
      for (std::sregex_iterator m(line.begin(), line.end(), number), end; m != end; ++m) {
        std::string digits = (*m)[1].str() + (*m)[2].str();
        digits.erase(0, digits.find_first_not_of('0'));
        EXPECT_LE(digits.size(), 12u) << m->str() << " in " << line;
      }
    }
  }
}

// Limits in the unit shown, or in the unit they name; contradictions refused, naming the option.
TEST(ToolLog, LimitsInTheUnitShownOrTheirOwn) {
  const Sim steady("mean=-12.3");  // 0.058884 mW
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says = "";
  };
  const Case cases[] = {
      {{"--unit", "mW", "--min", "0.05"}, 0},
      {{"--unit", "mW", "--min", "0.06"}, 11},
      {{"--unit", "uW", "--max", "58"}, 11},
      {{"--unit", "uW", "--min", "58", "--max", "59"}, 0},
      {{"--min", "0.05mW", "--max", "-12dBm"}, 0},
      {{"--unit", "mW", "--min", "-13dBm", "--max", "-12.31dBm"}, 11},
      {{"--unit", "pW", "--min", "58000000"}, 0},
      {{"--max", "4660=-13"}, 11},  // the simulated meter's serial number
      {{"--max", "4661=-13"}, 2, "--max: 4661 is none of the meters logged"},
      {{"--min", "-10", "--max", "-20"}, 2, "--min is above --max"},
      {{"--min", "0.06mW", "--max", "0.05mW"}, 2, "--min is above --max"},
      {{"--min", "-3dB"}, 2, "--min: '-3dB' is in dB"},
      {{"--relative", "--max", "-3dBm"}, 2, "--max: '-3dBm' is a level"},
      {{"--unit", "mW", "--min", "0"}, 2, "--min: '0' is no power above zero"},
      {{"--max", "loud"}, 2, "--max: 'loud' is not a number"},
      {{"--average", "20ms"}, 2, "--average: '20ms' is below 50ms"},
      {{"--average", "1x"}, 2, "--average: '1x' is not a duration"},
      {{"--max-pp", "-1"}, 2, "--max-pp: '-1' is not a number from 0 up"},
  };
  for (const auto& c : cases) {
    std::string named;
    for (const auto& a : c.args) named += a + " ";
    SCOPED_TRACE(named);
    std::vector<std::string> more = {"--samples", "2"};
    more.insert(more.end(), c.args.begin(), c.args.end());
    const Outcome r = logJson(steady, more);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST(ToolLog, LimitsPerMeter) {
  const Sim a("mean=-12.3");
  const Sim b("mean=-3.5");
  const auto run = [&](std::vector<std::string> limits) {
    std::vector<std::string> args = {"--device", a.device,  "--device", b.device,    "--json",
                                     "log",      "--every", "50ms",     "--samples", "2"};
    args.insert(args.end(), limits.begin(), limits.end());
    return zumeter(args);
  };
  // The meters' own limits by device; one that names no meter logged is refused.
  EXPECT_EQ(run({"--min", a.device + "=-13", "--min", b.device + "=-4"}).status, 0);
  const Outcome failed = run({"--max", "-3", "--max", b.device + "=-3.6"});
  EXPECT_EQ(failed.status, 11) << failed.err;
  EXPECT_NE(failed.err.find(b.device + ": the max limit failed"), std::string::npos) << failed.err;
  EXPECT_EQ(failed.err.find(a.device + ":"), std::string::npos) << failed.err;
  const Outcome stray = run({"--max", "/dev/none=-3"});
  EXPECT_EQ(stray.status, 2);
  EXPECT_NE(stray.err.find("--max: /dev/none is none of the meters logged"), std::string::npos) << stray.err;
}

// The meters of a configuration file carry their own limits; the command line's win.
TEST(ToolLog, LimitsPerMeterFromTheConfigFile) {
  const Sim a("mean=-12.3");
  const Sim b("mean=-3.5");
  const std::string path = ::testing::TempDir() + "log_limits.toml";
  std::ofstream(path) << "[[meter]]\nname = \"a\"\ndevice = \"" << a.device
                      << "\"\nmin = \"0.05mW\"\nmax = -12\n\n[[meter]]\nname = \"b\"\ndevice = \"" << b.device
                      << "\"\nmax = \"-4dBm\"\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says = "";
  };
  const Case cases[] = {
      {{}, 11, ": the max limit failed"},  // b's own -4 dBm
      {{"--max", b.device + "=-3"}, 0},
      {{"--max", "b=-3"}, 0},                   // by its name in the file
      {{"--max", "-3"}, 0},                     // for every meter, over both files' limits
      {{"--max", "-3", "--min", "-12.2"}, 11},  // a's -12.3 below the command line's min
      {{"--max", "-3", "--min", "-14"}, 0},
      {{"--max", "-13.5"}, 2, ":4: key meter[1].min is above --max"},
      {{"--relative"}, 2, ":4: key meter[1].min: is a level; --relative limits are in dB"},
  };
  for (const auto& c : cases) {
    std::string named;
    for (const auto& arg : c.args) named += arg + " ";
    SCOPED_TRACE(named);
    std::vector<std::string> args = {"--json", "log", "--config", path, "--every", "50ms", "--samples", "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome r = zumeter(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// A run of a time has its rows from the first reading on: 1 s at 100 ms is 10 rows.
TEST(ToolLog, ATimedRunStartsAtItsFirstReading) {
  const Sim steady("mean=-12.3");
  const Outcome r = zumeter({"--device", steady.device, "--json", "log", "--every", "100ms", "--for", "1s"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto p = parsed(r);
  ASSERT_EQ(p.rows.size(), 10u);
  EXPECT_EQ(p.rows[0]["time_s"], 0.0);
  EXPECT_EQ(p.rows[0]["wavelength_nm"], 1310.0);
  EXPECT_EQ(p.summary["wavelength_nm"], 1310.0);
  EXPECT_EQ(p.summary["wavelength_changes"], 0);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> l;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s);) l.push_back(s);
  return l;
}

// A full disk ends the log with the path and the reason; the file keeps whole lines only, and the
// summary, of the rows written, goes where it can.
TEST(ToolLog, AFullDiskNamesThePathAndKeepsWholeLines) {
  const Sim steady("mean=-12.3");
  const std::string dir = ::testing::TempDir();
  const std::string summary = dir + "log_full_summary.csv";
  const Outcome full = zumeter({"--device", steady.device, "--csv", "log", "--every", "50ms", "--samples", "3",
                                "--output", "/dev/full", "--summary", summary});
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("cannot write /dev/full: No space left on device"), std::string::npos) << full.err;
  const auto s = linesOf(slurp(summary));
  ASSERT_EQ(s.size(), 2u) << slurp(summary);
  EXPECT_EQ(s[1].rfind("0,0,", 0), 0u) << s[1];

  // A file that may grow to 1 kB only: its write stops part way through a row.
  const std::string rows = dir + "log_full_rows.json";
  const std::string command = "trap '' XFSZ; ulimit -f 1; exec " + std::string(ZUMETER_PATH) + " --device " +
                              steady.device + " --json log --every 50ms --samples 40 --output " + rows;
  const Outcome cut = zutest::run("/bin/bash", {"-c", command});
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find("cannot write " + rows + ": File too large"), std::string::npos) << cut.err;
  const std::string text = slurp(rows);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const auto written = linesOf(text);
  for (const auto& l : written) EXPECT_TRUE(json::accept(l)) << l;
  // The summary of what the file holds, on stderr as it could not follow the rows.
  const auto at = cut.err.find("{\"summary\":");
  ASSERT_NE(at, std::string::npos) << cut.err;
  const json sum = json::parse(cut.err.substr(at, cut.err.find('\n', at) - at))["summary"];
  EXPECT_EQ(sum["count"], written.size());
  std::remove(rows.c_str());
}

// A series already there is an earlier run's: the log refuses to start and leaves it as it was.
TEST(ToolLog, RotateRefusesAnEarlierSeries) {
  const Sim steady("mean=-12.3");
  const std::string base = ::testing::TempDir() + "log_earlier_" + std::to_string(::getpid());
  std::ofstream(base + ".7.csv") << "old\n";
  const Outcome r = zumeter({"--device", steady.device, "--csv", "log", "--every", "50ms", "--samples", "3", "--output",
                             base + ".csv", "--rotate", "1MB"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(base + ".7.csv is there from an earlier run"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(base + ".7.csv"), "old\n");
  EXPECT_FALSE(std::ifstream(base + ".1.csv").good());
  std::remove((base + ".7.csv").c_str());
}

// --keep-going: a meter that falls silent gives rows of readings lost with the link while it is
// searched for, and logs on once it answers; the status still says data was lost.
TEST(ToolLog, KeepGoingLogsThroughALostLink) {
  const std::string pipe = ::testing::TempDir() + "log_keep_ctl_" + std::to_string(::getpid());
  Sim sim("mean=-12.3", {"--control", pipe});
  EXPECT_EQ(sim.line(), "control: " + pipe);
  zutest::Subprocess log(
      ZUMETER_PATH, {"--device", sim.device, "--json", "log", "--every", "100ms", "--keep-going", "--samples", "80"});
  const auto row = [&] {
    const std::string l = log.line();
    return l.empty() ? json() : json::parse(l);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(row()["power_dbm"].is_number());
  std::ofstream(pipe) << "unplug\n";
  json r;
  for (r = row(); r.is_object() && !r["power_dbm"].is_null(); r = row()) {
  }
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["result"], "fail");
  EXPECT_EQ(r["limit"], "reading");
  EXPECT_EQ(r["error"], "link_lost") << r;
  std::ofstream(pipe) << "replug\n";
  int lost = 1;
  // A lost tick is a row each, also those the failing exchange took: no gap in time.
  for (double before = r["time_s"]; (r = row()).is_object() && r["power_dbm"].is_null(); before = r["time_s"]) {
    EXPECT_NEAR(r["time_s"].get<double>() - before, 0.1, 1e-6) << r;
    ++lost;
  }
  ASSERT_TRUE(r.is_object()) << log.err();
  EXPECT_NEAR(r["power_dbm"].get<double>(), -12.3, 1e-9);
  json summary;
  for (r = row(); r.is_object(); r = row())
    if (r.contains("summary")) summary = r["summary"];
  EXPECT_EQ(log.wait(), 6) << log.err();
  EXPECT_EQ(summary["count"], 80);
  EXPECT_GE(summary["lost"].get<int>(), lost);
  EXPECT_EQ(summary["failed"], summary["lost"]);
}

}  // namespace

#endif
