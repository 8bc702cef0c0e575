// zudrvnet_peerbench: three hosts side by side on one simulated meter paced at 9600 baud over a
// pseudo-terminal, in interleaved rounds so that a busy moment of the machine hits all of them:
//   ours     a tavo::netMeter over ZURS232::RS232;
//   minimal  the least a host can do: flush, write the packet, sleep out the wire time of the
//            packet and its whole answer, read it in one go (bench/peer/MinimalHost.h);
//   Python   a plain pyserial host (bench/peer/host.py) doing the same exchanges the obvious way.
// For each workload: min and median of the round means, against the wire time and each other;
// CPU per exchange and per train against the minimal host's; our CPU while waiting out a
// time-out; the polling tick's jitter at 100 ms. Four more rows: our query exchange through Debian's
// ser2net on loopback, raw TCP and RFC 2217, with its default chardelay and with chardelay: false,
// bridging the same pseudo-terminal.
//
//   zudrvnet_peerbench [--rounds N] [--python PATH_TO_HOST_PY] [--interpreter PYTHON3] [--no-python]
//   zudrvnet_peerbench --profile ours|minimal [--train] [--exchanges N]
//
// --profile runs only that host's query exchanges (or trains; N, default 2000) and prints their
// CPU, for a profiler to watch one host at a time (perf record -e cpu-clock ...).
//
// The interpreter defaults to Debian's /usr/bin/python3, which has python3-serial. Exit status 0
// when every target is met.

#include <ZUDrvNet/ZUDrvNet.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../ByteCount.h"
#include "MinimalHost.h"
#include "ZUDrvNet/ports/capture/Recording.h"
#include "support/Ser2Net.h"
#include "zusim/Meter.h"
#include "zusim/PtyServer.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kWireMsPerByte = 10.0 / 9600.0 * 1000.0;  // 8N1: ten bits a byte
constexpr int kPort = 1;
constexpr int kTrainPackets = 33;
constexpr double kTickPeriodMs = 100.0;
constexpr int kTicks = 50;

// Repetitions per round, and rounds.
constexpr int kQueryReps = 40;
constexpr int kTrainReps = 4;
constexpr int kMemoryReps = 1;
constexpr int kDefaultRounds = 7;
constexpr int kProfileExchanges = 2000;

// Targets.
constexpr double kWireShare = 0.01;        // medians of the exchange and the train within 1 % of the wire
constexpr double kCpuExchangeRatio = 1.1;  // our CPU per exchange at most this times the minimal host's
constexpr double kCpuTrainRatio = 1.1;     // and per train
constexpr double kWaitCpuShare = 0.001;    // CPU while waiting out a time-out, of the time waited
constexpr double kTickJitterMs = 1.0;

double threadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double msSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

using zubench::ByteCount;

enum Load { kQuery, kTrain, kMemory, kLoads };
constexpr std::array<const char*, kLoads> kNames = {"one query exchange", "33-packet train", "full stored memory"};
constexpr std::array<const char*, kLoads> kPythonKeys = {"query", "train", "memory"};
constexpr std::array<int, kLoads> kReps = {kQueryReps, kTrainReps, kMemoryReps};

void runOurs(tavo::netMeter& m, Load load) {
  switch (load) {
    case kQuery:
      (void)m.LocalSerialNo(true);
      break;
    case kTrain: {
      std::array<std::uint8_t, 3 * kTrainPackets> buf{};
      std::lock_guard lock(tavo::netMeter::mut1);
      (void)m.ReadEEPromData(buf, kTrainPackets);
      break;
    }
    default: {
      const auto n = static_cast<std::uint32_t>(m.MemCount());
      for (std::uint32_t i = 0; i < n; ++i) (void)m.MemLoc(i);
    }
  }
}

bool link(tavo::netMeter& m) {
  if (m.FindMeter(kPort, 9600) != kPort) return false;
  // Warm the caches the workloads rely on, as any host's first call does.
  std::lock_guard lock(tavo::netMeter::mut1);
  return m.GetFirmwareVersion() > 0;
}

// One sample: the mean time and CPU of the repetitions of one round.
struct Sample {
  double ms = NAN;
  double cpuUs = NAN;
};

struct Series {
  std::vector<Sample> samples;
  void add(Sample s) {
    if (!std::isnan(s.ms)) samples.push_back(s);
  }
  static double pick(std::vector<double> v, bool median) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return median ? v[v.size() / 2] : v.front();
  }
  double ms(bool median) const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.ms);
    return pick(v, median);
  }
  double cpu(bool median) const {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.cpuUs);
    return pick(v, median);
  }
};

// Times `reps` runs of `work`, each after `before` (not timed).
template <typename Work, typename Before>
Sample timed(int reps, Work work, Before before) {
  double total = 0;
  double cpu = 0;
  for (int r = 0; r < reps; ++r) {
    before();
    const double c0 = threadCpuUs();
    const auto t0 = SteadyClock::now();
    if (!work()) return {};
    total += msSince(t0);
    cpu += threadCpuUs() - c0;
  }
  return {total / reps, cpu / reps};
}

std::array<Sample, kLoads> roundOurs(const std::string& device) {
  std::array<Sample, kLoads> out{};
  ZURS232::RS232::SetDevicePath(kPort, device);
  auto meter = std::make_unique<tavo::netMeter>();
  if (!link(*meter)) return out;
  for (int l = 0; l < kLoads; ++l) {
    const auto load = static_cast<Load>(l);
    runOurs(*meter, load);  // the group is entered now, and the memory map read for the memory load
    out[static_cast<std::size_t>(l)] = timed(
        kReps[static_cast<std::size_t>(l)],
        [&] {
          runOurs(*meter, load);
          return meter->LinkState();
        },
        [&] {
          if (load == kMemory) link(*meter);
        });
  }
  meter->Unlink();  // the port is free for the next host
  return out;
}

// Our query exchange alone, for the network row.
Sample queryOurs(const std::string& device) {
  ZURS232::RS232::SetDevicePath(kPort, device);
  auto meter = std::make_unique<tavo::netMeter>();
  if (!link(*meter)) return {};
  runOurs(*meter, kQuery);
  const Sample s = timed(
      kQueryReps,
      [&] {
        runOurs(*meter, kQuery);
        return meter->LinkState();
      },
      [] {});
  meter->Unlink();
  return s;
}

std::array<Sample, kLoads> roundMinimal(const std::string& device) {
  std::array<Sample, kLoads> out{};
  peer::MinimalHost host(device);
  if (!host.ok() || !host.exchange(0, 0, 0, 0) || !host.exchange(6, 0, 0, 0)) return out;
  out[kQuery] = timed(
      kQueryReps, [&] { return host.exchange(10, 0, 0, 1); }, [] {});
  out[kTrain] = timed(
      kTrainReps, [&] { return host.exchange(13, kTrainPackets, 0, kTrainPackets); }, [] {});
  (void)host.exchange(0, 0, 0, 0);
  return out;
}

std::array<Sample, kLoads> roundPython(const std::string& python, const std::string& script, const std::string& device,
                                       std::array<std::uint64_t, kLoads>& bytes) {
  std::array<Sample, kLoads> out{};
  const std::string cmd = "'" + python + "' '" + script + "' --device '" + device + "' --query " +
                          std::to_string(kQueryReps) + " --train " + std::to_string(kTrainReps) + " --memory " +
                          std::to_string(kMemoryReps);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream in(line);
    std::string name;
    double seconds = 0;
    std::uint64_t moved = 0;
    double cpu = 0;
    if (!(in >> name >> seconds >> moved >> cpu)) continue;
    for (std::size_t l = 0; l < kLoads; ++l) {
      if (name != kPythonKeys[l]) continue;
      out[l] = {seconds * 1000.0, cpu * 1e6};
      bytes[l] = moved;
    }
  }
  if (pclose(p) != 0) std::fprintf(stderr, "peerbench: the Python host failed (is python3-serial installed?)\n");
  return out;
}

// One host's query exchanges alone, for a profiler.
int profileOne(const std::string& host, const std::string& device, int exchanges, Load load) {
  Sample s;
  if (host == "ours") {
    ZURS232::RS232::SetDevicePath(kPort, device);
    auto meter = std::make_unique<tavo::netMeter>();
    if (!link(*meter)) return 1;
    runOurs(*meter, load);
    s = timed(
        exchanges,
        [&] {
          runOurs(*meter, load);
          return meter->LinkState();
        },
        [] {});
    meter->Unlink();
  } else {
    peer::MinimalHost minimal(device);
    if (!minimal.ok() || !minimal.exchange(0, 0, 0, 0) || !minimal.exchange(6, 0, 0, 0)) return 1;
    s = timed(
        exchanges,
        [&] {
          return load == kTrain ? minimal.exchange(13, kTrainPackets, 0, kTrainPackets) : minimal.exchange(10, 0, 0, 1);
        },
        [] {});
  }
  std::printf("%s: %d %s, %.3f ms and %.1f us of CPU each\n", host.c_str(), exchanges,
              load == kTrain ? "trains" : "query exchanges", s.ms, s.cpuUs);
  return std::isnan(s.ms) ? 1 : 0;
}

const char* mark(bool ok) { return ok ? "ok" : "MISSED"; }

std::string fmt(double v, const char* f = "%.3f") {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string script = ZUDRVNET_PEER_HOST;
  std::string interpreter = "/usr/bin/python3";
  bool python = true;
  int rounds = kDefaultRounds;
  std::string profile;
  int exchanges = kProfileExchanges;
  Load profileLoad = kQuery;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--python" && i + 1 < argc) {
      script = argv[++i];
    } else if (a == "--interpreter" && i + 1 < argc) {
      interpreter = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-python") {
      python = false;
    } else if (a == "--profile" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "ours" || std::string(argv[i + 1]) == "minimal")) {
      profile = argv[++i];
    } else if (a == "--train") {
      profileLoad = kTrain;
    } else if (a == "--exchanges" && i + 1 < argc) {
      exchanges = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: zudrvnet_peerbench [--rounds N] [--python host.py] [--interpreter python3] [--no-python]\n"
                   "       zudrvnet_peerbench --profile ours|minimal [--train] [--exchanges N]\n");
      return a == "--help" ? 0 : 2;
    }
  }

  auto sim = std::make_shared<zusim::Meter>();
  sim->setByteTime(zusim::Meter::kByteTime9600);
  zusim::PtyServer server(sim);
  const std::string device = server.devicePath();
  if (!profile.empty()) return profileOne(profile, device, exchanges, profileLoad);

  // Wire bytes of one repetition of each workload, through the counting wrapper.
  std::array<std::uint64_t, kLoads> bytes{};
  {
    auto counter = std::make_shared<ByteCount>();
    ZURS232::RS232::SetDevicePath(kPort, device);
    ZURS232::RS232::SetTransport(kPort, [counter](const std::string& path, std::int32_t baud) {
      return ZURS232::openRecorded(path, baud, kPort, counter);
    });
    auto meter = std::make_unique<tavo::netMeter>();
    for (int l = 0; l < kLoads; ++l) {
      if (!link(*meter)) {
        std::fprintf(stderr, "peerbench: no simulated meter on %s\n", device.c_str());
        return 1;
      }
      runOurs(*meter, static_cast<Load>(l));
      if (l == kMemory) link(*meter);
      counter->bytes = 0;
      runOurs(*meter, static_cast<Load>(l));
      bytes[static_cast<std::size_t>(l)] = counter->bytes;
    }
    meter->Unlink();
    ZURS232::RS232::SetTransport(kPort, {});
  }

  std::array<Series, kLoads> ours, minimal, py;
  // Our CPU against the minimal host's, round by round: the two run back to back, so a busy moment
  // of the machine weighs on both of a pair, where it would move one median and not the other.
  std::array<std::vector<double>, kLoads> cpuRatios;
  std::array<std::uint64_t, kLoads> pyBytes{};
  for (int r = 0; r < rounds; ++r) {
    // Each goes first in every other round, so that neither always follows the Python host's start.
    std::array<Sample, kLoads> o{};
    std::array<Sample, kLoads> m{};
    if (r % 2 == 0) {
      o = roundOurs(device);
      m = roundMinimal(device);
    } else {
      m = roundMinimal(device);
      o = roundOurs(device);
    }
    const auto p = python ? roundPython(interpreter, script, device, pyBytes) : std::array<Sample, kLoads>{};
    for (std::size_t l = 0; l < kLoads; ++l) {
      ours[l].add(o[l]);
      minimal[l].add(m[l]);
      py[l].add(p[l]);
      if (!std::isnan(o[l].cpuUs) && !std::isnan(m[l].cpuUs) && m[l].cpuUs > 0)
        cpuRatios[l].push_back(o[l].cpuUs / m[l].cpuUs);
    }
  }

  // Waiting out a time-out: the meter goes silent and the query runs the full failure course.
  double waitCpuUs = 0;
  double waitMs = 0;
  std::vector<double> tickMs;
  {
    ZURS232::RS232::SetDevicePath(kPort, device);
    auto meter = std::make_unique<tavo::netMeter>();
    if (!link(*meter)) return 1;
    sim->unplug(true);
    const double c0 = threadCpuUs();
    const auto t0 = SteadyClock::now();
    (void)meter->LocalSerialNo(true);
    waitMs = msSince(t0);
    waitCpuUs = threadCpuUs() - c0;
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
    for (std::size_t i = 1; i < ticks.size(); ++i)
      tickMs.push_back(std::chrono::duration<double, std::milli>(ticks[i] - ticks[i - 1]).count());
    tavo::netMeter::pEvents->remove_DataReadyEvent(onTick);
  }

  // The query exchange through a serial server on loopback (ser2net, when installed): raw TCP and
  // RFC 2217, each with ser2net's default chardelay and with it off.
  struct NetRow {
    const char* name;
    bool rfc2217;
    bool chardelay;
    Series series;
    const char* note = "ser2net not installed";
  };
  std::array<NetRow, 4> nets = {{{"tcp:// via ser2net on loopback", false, true, {}},
                                 {"tcp:// via ser2net on loopback, chardelay: false", false, false, {}},
                                 {"RFC 2217 via ser2net on loopback", true, true, {}},
                                 {"RFC 2217 via ser2net on loopback, chardelay: false", true, false, {}}}};
  if (zutest::Ser2Net::installed()) {
    char dir[] = "/tmp/peerbench_XXXXXX";
    if (::mkdtemp(dir)) {
      for (auto& n : nets) {
        zutest::Ser2Net ser2net({{device, n.rfc2217, n.chardelay}}, std::string(dir) + "/");
        n.note = "ser2net did not start";
        if (ser2net.running()) {
          for (int r = 0; r < rounds; ++r) n.series.add(queryOurs(ser2net.url(0)));
          n.note = n.series.samples.empty() ? "no meter through ser2net" : nullptr;
        }
      }
      std::filesystem::remove_all(dir);
    }
  }
  ZURS232::RS232::SetDevicePath(kPort, {});

  bool ok = true;
  std::printf(
      "Simulated meter paced at 9600 baud over %s (8N1, %.4f ms a byte); %d interleaved rounds of %d queries, %d "
      "trains, %d memory reads\n\n",
      device.c_str(), kWireMsPerByte, rounds, kQueryReps, kTrainReps, kMemoryReps);
  std::printf(
      "| workload | bytes | wire ms | ours min / median | minimal min / median | Python min / median | ours/wire | "
      "ours/minimal | ours/Python | target |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
  for (std::size_t l = 0; l < kLoads; ++l) {
    const double wire = static_cast<double>(bytes[l]) * kWireMsPerByte;
    const double med = ours[l].ms(true);
    const bool timed = l == kMemory || med <= wire * (1 + kWireShare);
    const bool ahead = !python || med < py[l].ms(true);
    ok = ok && timed && ahead;
    std::string target = l == kMemory ? "" : std::string(mark(timed));
    if (python) target += std::string(target.empty() ? "" : ", ") + (ahead ? "ahead" : "BEHIND");
    std::printf("| %s | %llu | %.3f | %s / %s | %s / %s | %s / %s | %s | %s | %s | %s |\n", kNames[l],
                static_cast<unsigned long long>(bytes[l]), wire, fmt(ours[l].ms(false)).c_str(), fmt(med).c_str(),
                fmt(minimal[l].ms(false)).c_str(), fmt(minimal[l].ms(true)).c_str(), fmt(py[l].ms(false)).c_str(),
                fmt(py[l].ms(true)).c_str(), fmt(med / wire, "%.4f").c_str(),
                fmt(med / minimal[l].ms(true), "%.4f").c_str(), fmt(med / py[l].ms(true), "%.4f").c_str(),
                target.c_str());
    if (python && pyBytes[l] != bytes[l])
      std::printf("|   (Python moved %llu bytes, not the same exchanges) | | | | | | | | | |\n",
                  static_cast<unsigned long long>(pyBytes[l]));
  }

  const double wireQuery = static_cast<double>(bytes[kQuery]) * kWireMsPerByte;
  for (const auto& n : nets) {
    if (n.note) {
      std::printf("| one query exchange, %s | %s | | | | | | | | |\n", n.name, n.note);
      continue;
    }
    std::printf("| one query exchange, %s | %llu | %.3f | %s / %s | | | %s | | | (no target: %s times the pty) |\n",
                n.name, static_cast<unsigned long long>(bytes[kQuery]), wireQuery, fmt(n.series.ms(false)).c_str(),
                fmt(n.series.ms(true)).c_str(), fmt(n.series.ms(true) / wireQuery, "%.4f").c_str(),
                fmt(n.series.ms(true) / ours[kQuery].ms(true), "%.4f").c_str());
  }

  std::printf(
      "\n| CPU (median of rounds) | ours us | minimal us | Python us | ours/minimal, medians | ours/minimal, median "
      "of rounds | target |\n|---|---:|---:|---:|---:|---:|---|\n");
  const std::array<std::pair<Load, double>, 2> cpuRows = {{{kQuery, kCpuExchangeRatio}, {kTrain, kCpuTrainRatio}}};
  for (const auto& [l, limit] : cpuRows) {
    // The verdict is the median of the rounds' own ratios (CPU time, each pair side by side).
    const double ratio = Series::pick(cpuRatios[l], true);
    const bool met = ratio <= limit;
    ok = ok && met;
    std::printf("| per %s | %s | %s | %s | %s | %s | %s (at most %.1f) |\n", l == kQuery ? "exchange" : "train",
                fmt(ours[l].cpu(true), "%.1f").c_str(), fmt(minimal[l].cpu(true), "%.1f").c_str(),
                fmt(py[l].cpu(true), "%.1f").c_str(), fmt(ours[l].cpu(true) / minimal[l].cpu(true), "%.2f").c_str(),
                fmt(ratio, "%.2f").c_str(), mark(met), limit);
  }
  const bool quietWait = waitCpuUs / 1000.0 <= waitMs * kWaitCpuShare;
  std::printf(
      "\nOur CPU while waiting out a time-out: %.0f us over %.0f ms of waiting (%.4f%%; target under %.1f%%: %s)\n",
      waitCpuUs, waitMs, waitCpuUs / 10.0 / waitMs, kWaitCpuShare * 100, mark(quietWait));
  ok = ok && quietWait;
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
  std::printf(
      "Polling tick at %.0f ms: %zu intervals, mean %.3f ms, standard deviation %.3f ms, largest deviation %.3f ms "
      "(target under %.0f ms: %s)\n",
      kTickPeriodMs, tickMs.size(), mean, sd, worst, kTickJitterMs, mark(worst < kTickJitterMs));
  ok = ok && worst < kTickJitterMs;
  std::printf("\n%s\n", ok ? "every target met" : "SOME TARGET MISSED");
  return ok ? 0 : 1;
}
