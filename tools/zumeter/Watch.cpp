// watch: readings on the meter's own polling timer, one row each, until a count or Ctrl-C.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>

#include "Commands.h"
#include "Exit.h"
#include "Plot.h"
#include "Terminal.h"
#include "zusim/Meter.h"

namespace zumeter {

namespace {

std::atomic<bool> g_interrupted{false};
extern "C" void onInterrupt(int) { g_interrupted = true; }

constexpr std::size_t kSparkWidth = 40;
constexpr auto kPollStep = std::chrono::milliseconds(100);

struct Reading {
  long long seq;
  double seconds;
  double powerDbm;
  double wavelengthNm;
  double referenceDbm;
};

const std::vector<Column> kWatchColumns = {
    {"seq", "SEQ"},
    {"time_s", "TIME s", 2},
    {"power_dbm", "POWER dBm"},
    {"wavelength_nm", "NM", 0},
    {"reference_dbm", "REF dBm"},
    {"relative_db", "REL dB"},
};

std::vector<json> rowOf(const Reading& r) {
  return {r.seq, r.seconds, r.powerDbm, r.wavelengthNm, r.referenceDbm, r.powerDbm - r.referenceDbm};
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
  const int unplugAfter = s.options().simulateUnplugAfter;
  zusim::Meter* sim = s.simulated();

  std::mutex mx;
  std::condition_variable cv;
  std::deque<Reading> pending;
  std::optional<std::string> failure;
  int taken = 0;
  const auto start = std::chrono::steady_clock::now();

  // Runs on the timer's thread with mut1 held, so the reads below cannot interleave with others.
  tavo::EventHandler onTick([&](double seq) {
    {
      std::lock_guard lock(mx);
      if (failure || (o.count > 0 && taken >= o.count)) return;
    }
    try {
      Reading r{static_cast<long long>(seq), 0, m.Power(), m.Wavelength(), m.Reference()};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      r.seconds = static_cast<double>(ms.count()) / 1000.0;
      if (!m.LinkState()) return;  // the readings of a lost link are the library's failure values
      std::lock_guard lock(mx);
      pending.push_back(r);
      ++taken;
      if (sim && unplugAfter >= 0 && taken >= unplugAfter) sim->unplug();
    } catch (const ZU_RPC::CommunicationError& e) {
      std::lock_guard lock(mx);
      failure = e.what();
    }
    cv.notify_one();
  });

  InterruptGuard interrupts;
  tavo::netMeter::pEvents->add_DataReadyEvent(onTick);
  m.TimerInterval(o.intervalMs);
  m.TimerOn(true);

  std::vector<PlotPoint> plot;
  std::deque<double> recent;
  int printed = 0;
  if (format == Format::Csv) out << csvLine({"seq", "time_s", "power_dbm", "wavelength_nm", "reference_dbm", "relative_db"}) << "\n";
  std::vector<std::size_t> widths;
  std::vector<bool> right(kWatchColumns.size(), true);
  for (const auto& c : kWatchColumns) widths.push_back(std::max<std::size_t>(c.header.size(), 8));
  if (format == Format::Table) {
    std::vector<std::string> header;
    header.reserve(kWatchColumns.size());
    for (const auto& c : kWatchColumns) header.push_back(c.header);
    out << tableLine(header, widths, right) << "\n";
  }
  out << std::flush;

  bool lost = false;
  std::optional<std::string> failed;
  while (true) {
    std::deque<Reading> batch;
    {
      std::unique_lock lock(mx);
      cv.wait_for(lock, kPollStep, [&] { return !pending.empty() || failure.has_value(); });
      batch.swap(pending);
      failed = failure;
    }
    for (const auto& r : batch) {
      const auto row = rowOf(r);
      if (spark) out << "\r\033[K";
      if (format == Format::Json) {
        json o2;
        for (std::size_t i = 0; i < kWatchColumns.size(); ++i) o2[kWatchColumns[i].key] = row[i];
        out << o2.dump() << "\n";
      } else {
        std::vector<std::string> cells;
        cells.reserve(kWatchColumns.size());
        for (std::size_t i = 0; i < kWatchColumns.size(); ++i) cells.push_back(formatValue(row[i], kWatchColumns[i].decimals));
        out << (format == Format::Csv ? csvLine(cells) : tableLine(cells, widths, right)) << "\n";
      }
      plot.push_back({r.seconds, r.powerDbm});
      recent.push_back(r.powerDbm);
      if (recent.size() > kSparkWidth) recent.pop_front();
      if (spark) out << sparkline(recent);
      out << std::flush;
      ++printed;
    }
    if (failed || g_interrupted || (o.count > 0 && printed >= o.count)) break;
    if (s.linkLost() || !m.LinkState()) {
      lost = true;
      break;
    }
  }
  m.TimerOn(false);
  {
    // Under mut1 no tick is running, so none can still be inside onTick once it is removed.
    std::lock_guard lock(tavo::netMeter::mut1);
    tavo::netMeter::pEvents->remove_DataReadyEvent(onTick);
  }
  if (spark) out << "\r\033[K" << std::flush;

  if (!o.plotFile.empty()) writePlot(o.plotFile, plot, "Power at " + s.where());
  if (failed) {
    throw fail::commFailure(*failed, "after " + std::to_string(printed) + " readings");
  }
  if (lost) {
    throw fail::linkLost("after " + std::to_string(printed) + " readings");
  }
}

}  // namespace zumeter
