// zudrvnet_peerbench: one run on the simulated meter paced at 9600 baud over a pseudo-terminal.
// For each workload: the wire time of the bytes it moves, our time, the time of a plain Python host
// on pyserial doing the same exchanges (bench/peer/host.py), and the ratios; then our CPU per
// exchange and while waiting out a time-out, and the polling tick's jitter at 100 ms.
//
//   zudrvnet_peerbench [--python PATH_TO_HOST_PY] [--interpreter PYTHON3] [--no-python]
//
// The interpreter defaults to Debian's /usr/bin/python3, which has python3-serial.

#include <ZUDrvNet/ZUDrvNet.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ZUDrvNet/ports/capture/Recording.h"
#include "zusim/Meter.h"
#include "zusim/PtyServer.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kWireMsPerByte = 10.0 / 9600.0 * 1000.0;  // 8N1: ten bits a byte
constexpr int kPort = 1;
constexpr int kQueryReps = 200;
constexpr int kTrainReps = 30;
constexpr int kMemoryReps = 3;
constexpr int kTrainPackets = 33;
constexpr double kTickPeriodMs = 100.0;
constexpr int kTicks = 50;

// Targets.
constexpr double kExchangeShare = 0.02;
constexpr double kExchangeMs = 0.5;
constexpr double kMemoryShare = 0.05;
constexpr double kCpuPerExchangeUs = 20.0;
constexpr double kTickJitterMs = 2.0;

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double msSince(SteadyClock::time_point t0) { return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count(); }

// Bytes that crossed the line, counted by a recording wrapper.
struct ByteCount final : ZURS232::CaptureSink {
  std::atomic<std::uint64_t> bytes{0};
  void record(const ZURS232::CaptureEvent& e) override {
    if ((e.kind == ZURS232::CaptureKind::Write || e.kind == ZURS232::CaptureKind::Read) && e.result == ZURS232::IoResult::Ok)
      bytes += e.bytes.size();
  }
};

struct Workload {
  const char* name;
  int reps;
  std::function<void(tavo::netMeter&)> run;
  bool freshLink;  // the memory map is read once per link: each repetition starts a new one
};

std::vector<Workload> workloads() {
  return {
      {"one query exchange", kQueryReps, [](tavo::netMeter& m) { (void)m.LocalSerialNo(true); }, false},
      {"33-packet train", kTrainReps,
       [](tavo::netMeter& m) {
         std::array<std::uint8_t, 3 * kTrainPackets> buf{};
         std::lock_guard lock(tavo::netMeter::mut1);
         (void)m.ReadEEPromData(buf, kTrainPackets);
       },
       false},
      {"full stored memory", kMemoryReps,
       [](tavo::netMeter& m) {
         const auto n = static_cast<std::uint32_t>(m.MemCount());
         for (std::uint32_t i = 0; i < n; ++i) (void)m.MemLoc(i);
       },
       true},
  };
}

struct Row {
  std::string name;
  double wireMs = 0;
  std::uint64_t bytes = 0;
  double oursMs = 0;
  double pythonMs = NAN;
  std::uint64_t pythonBytes = 0;
  double cpuUs = 0;
  double pythonCpuUs = NAN;
};

bool link(tavo::netMeter& m) {
  if (m.FindMeter(kPort, 9600) != kPort) return false;
  // Warm the caches the workloads rely on, as any host's first call does.
  std::lock_guard lock(tavo::netMeter::mut1);
  return m.GetFirmwareVersion() > 0;
}

double timeWorkload(tavo::netMeter& m, const Workload& w, double* cpuUs) {
  double total = 0;
  double cpu = 0;
  for (int r = 0; r < w.reps; ++r) {
    if (w.freshLink) link(m);
    const double c0 = threadCpuUs();
    const auto t0 = SteadyClock::now();
    w.run(m);
    total += msSince(t0);
    cpu += threadCpuUs() - c0;
  }
  if (cpuUs) *cpuUs = cpu / w.reps;
  return total / w.reps;
}

struct PyResult {
  double ms = 0;
  std::uint64_t bytes = 0;
  double cpuUs = 0;
};

std::map<std::string, PyResult> runPython(const std::string& python, const std::string& script, const std::string& device) {
  std::map<std::string, PyResult> out;
  const std::string cmd = "'" + python + "' '" + script + "' --device '" + device + "' --query " + std::to_string(kQueryReps) + " --train " +
                          std::to_string(kTrainReps) + " --memory " + std::to_string(kMemoryReps);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string name;
    double seconds = 0;
    std::uint64_t bytes = 0;
    double cpu = 0;
    if (in >> name >> seconds >> bytes >> cpu) out[name] = {seconds * 1000.0, bytes, cpu * 1e6};
  }
  if (pclose(p) != 0) std::fprintf(stderr, "peerbench: the Python host failed (is python3-serial installed?)\n");
  return out;
}

const char* mark(bool ok) { return ok ? "ok" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  std::string script = ZUDRVNET_PEER_HOST;
  std::string interpreter = "/usr/bin/python3";
  bool python = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--python" && i + 1 < argc) {
      script = argv[++i];
    } else if (a == "--interpreter" && i + 1 < argc) {
      interpreter = argv[++i];
    } else if (a == "--no-python") {
      python = false;
    } else {
      std::fprintf(stderr, "usage: zudrvnet_peerbench [--python host.py] [--interpreter python3] [--no-python]\n");
      return a == "--help" ? 0 : 2;
    }
  }

  auto sim = std::make_shared<zusim::Meter>();
  sim->setByteTime(zusim::Meter::kByteTime9600);
  zusim::PtyServer server(sim);
  const std::string device = server.devicePath();
  auto counter = std::make_shared<ByteCount>();

  const auto loads = workloads();
  std::vector<Row> rows;
  bool ok = true;
  {
    // Wire bytes of one repetition of each workload, through the counting wrapper.
    ZURS232::RS232::SetDevicePath(kPort, device);
    ZURS232::RS232::SetTransport(kPort, [counter](const std::string& path, std::int32_t baud) {
      return ZURS232::openRecorded(path, baud, kPort, counter);
    });
    auto meter = std::make_unique<tavo::netMeter>();
    for (const auto& w : loads) {
      if (!link(*meter)) {
        std::fprintf(stderr, "peerbench: no simulated meter on %s\n", device.c_str());
        return 1;
      }
      w.run(*meter);  // warm-up: the memory map is read now for the exchange workloads
      if (w.freshLink) link(*meter);
      counter->bytes = 0;
      w.run(*meter);
      rows.push_back({w.name, static_cast<double>(counter->bytes) * kWireMsPerByte, counter->bytes});
    }
  }

  double timeoutCpuUs = 0;
  double timeoutMs = 0;
  std::vector<double> tickMs;
  {
    ZURS232::RS232::SetTransport(kPort, {});
    ZURS232::RS232::SetDevicePath(kPort, device);
    auto meter = std::make_unique<tavo::netMeter>();
    if (!link(*meter)) return 1;
    for (std::size_t i = 0; i < loads.size(); ++i) {
      loads[i].run(*meter);
      rows[i].oursMs = timeWorkload(*meter, loads[i], &rows[i].cpuUs);
    }

    // Waiting out a time-out: the meter goes silent and the query runs the full failure course.
    link(*meter);
    sim->unplug(true);
    const double c0 = threadCpuUs();
    const auto t0 = SteadyClock::now();
    (void)meter->LocalSerialNo(true);
    timeoutMs = msSince(t0);
    timeoutCpuUs = threadCpuUs() - c0;
    sim->unplug(false);

    // The polling tick, with nothing else running.
    link(*meter);
    std::vector<SteadyClock::time_point> ticks;
    ticks.reserve(kTicks + 10);
    tavo::EventHandler onTick = [&](double) {
      if (ticks.size() < ticks.capacity()) ticks.push_back(SteadyClock::now());
    };
    tavo::netMeter::pEvents->add_DataReadyEvent(onTick);
    meter->TimerInterval(kTickPeriodMs);
    meter->TimerOn(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(kTickPeriodMs * (kTicks + 1.5))));
    meter->TimerOn(false);
    std::lock_guard lock(tavo::netMeter::mut1);
    for (std::size_t i = 1; i < ticks.size(); ++i) tickMs.push_back(std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1]).count());
    tavo::netMeter::pEvents->remove_DataReadyEvent(onTick);
  }
  ZURS232::RS232::SetDevicePath(kPort, {});

  if (python) {
    const auto py = runPython(interpreter, script, device);
    const char* keys[] = {"query", "train", "memory"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (const auto it = py.find(keys[i]); it != py.end()) {
        rows[i].pythonMs = it->second.ms;
        rows[i].pythonBytes = it->second.bytes;
        rows[i].pythonCpuUs = it->second.cpuUs;
      }
    }
  }

  std::printf("Simulated meter paced at 9600 baud over %s (8N1, %.4f ms a byte)\n\n", device.c_str(), kWireMsPerByte);
  std::printf("| workload | bytes | wire ms | ours ms | ours/wire | Python ms | Python/wire | ours/Python | target |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const bool memory = i == 2;
    const double over = r.oursMs - r.wireMs;
    const bool inTarget = memory ? over <= kMemoryShare * r.wireMs : over <= kExchangeShare * r.wireMs && over <= kExchangeMs;
    const bool ahead = !std::isnan(r.pythonMs) && r.oursMs < r.pythonMs;
    ok = ok && inTarget && (ahead || !python);
    std::printf("| %s | %llu | %.3f | %.3f | %.4f | %.3f | %.4f | %.4f | %s%s |\n", r.name.c_str(), static_cast<unsigned long long>(r.bytes),
                r.wireMs, r.oursMs, r.oursMs / r.wireMs, r.pythonMs, r.pythonMs / r.wireMs, r.oursMs / r.pythonMs, mark(inTarget),
                python ? (ahead ? ", ahead" : ", BEHIND") : "");
    if (python && r.pythonBytes != r.bytes)
      std::printf("|   (Python moved %llu bytes, not the same exchanges) | | | | | | | | |\n", static_cast<unsigned long long>(r.pythonBytes));
  }
  const double cpu = rows[0].cpuUs;
  std::printf("\nOur CPU per query exchange: %.1f us (target under %.0f us: %s); the Python host's: %.1f us\n", cpu, kCpuPerExchangeUs,
              mark(cpu < kCpuPerExchangeUs), rows[0].pythonCpuUs);
  std::printf("Our CPU while waiting out a time-out: %.0f us over %.0f ms of waiting (%.4f%%)\n", timeoutCpuUs, timeoutMs,
              timeoutCpuUs / 10.0 / timeoutMs);
  if (tickMs.empty()) {
    std::printf("Polling tick at %.0f ms: NO TICKS\n", kTickPeriodMs);
    return 1;
  }
  double mean = 0;
  double worst = 0;
  for (const double t : tickMs) {
    mean += t;
    worst = std::max(worst, std::fabs(t - kTickPeriodMs));
  }
  mean /= static_cast<double>(tickMs.size());
  double var = 0;
  for (const double t : tickMs) var += (t - mean) * (t - mean);
  const double sd = std::sqrt(var / static_cast<double>(tickMs.size()));
  std::printf("Polling tick at %.0f ms: %zu intervals, mean %.3f ms, standard deviation %.3f ms, largest deviation %.3f ms (target under %.0f ms: %s)\n",
              kTickPeriodMs, tickMs.size(), mean, sd, worst, kTickJitterMs, mark(worst < kTickJitterMs));
  ok = ok && cpu < kCpuPerExchangeUs && worst < kTickJitterMs;
  return ok ? 0 : 1;
}
