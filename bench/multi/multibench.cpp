// zudrvnet_multibench: many zudrv::Meter objects in one process beside as many processes with one
// meter each, on simulated meters paced at 9600 baud (one zumeter-sim process per meter, so that
// the simulators' CPU is nobody's). In every run each meter ticks at 100 ms, meter 0 reads its
// whole memory over and over, and (with two meters or more) meter 1 reads its power now and then.
//
// Per run: the CPU of the host process(es) over the steady window (after the search, while the
// ticks run), the lateness of every tick against its schedule, and the time of power() on the idle
// meter while meter 0 transfers, against that call's wire time counted on the port.
//
//   zudrvnet_multibench [--seconds S] [--rounds R] [--sim PATH_TO_ZUMETER_SIM]
//
// Exit status 0 when every target is met. Each run is a child process of this program
// (--host ...), so that its CPU is counted alike for one process and for many.

#include <ZUDrvNet/Meter.h>
#include <ZUDrvNet/ZUDrvNet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../ByteCount.h"
#include "ZUDrvNet/ports/capture/Recording.h"

// Times groups of meters by running itself as child processes and reading back the text they
// print. main() has two roles: with --host it goes to runHost(), which measures one window and
// prints keyed lines; otherwise it starts the simulators, calls calibrate() for the wire time of
// power(), then calls run() for each layout and round. run() starts the hosts through spawn() and
// turns their text into a HostReport with parse(), so the printf lines in runHost() and the keys
// in parse() must change together. The simulators must be up before calibrate(), and calibrate()
// must release its device before the first host opens it.
extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr double kWireMsPerByte = 10.0 / 9600.0 * 1000.0;  // 8N1: ten bits a byte
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kProbePause = std::chrono::milliseconds(90);
constexpr int kCalibrationCalls = 20;
constexpr int kMeters = 16;  // ports 0 to 15, one simulator each

// Targets.
constexpr double kCpuRatio = 1.1;     // one process with 16 meters against 16 processes
// Held against the idle meters' ticks in the layout of 16 meters in one process; the reading
// meter's ticks are printed but not judged.
constexpr double kLateMs = 1.0;       // no tick later than this, at 16 meters
// A share on top of the wire time: if the wire took 9.375 ms, the median could be at most 9.375 *
// 1.02 = 9.5625 ms.
constexpr double kPowerShare = 0.02;  // power() beside a transfer, against its wire time
// Printed in the last row of the target table and nowhere compared, so it has no effect on the
// exit status.
constexpr double kExchangeCpu = 1.1;  // see bench/peer: our exchange's CPU against the minimal host's

// User plus system time of the calling process over all its threads, in microseconds. RUSAGE_SELF
// leaves out other processes, so the simulators do not count.
double processCpuUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Gives the steady clock as a plain number that can travel on a command line. On Linux this clock
// is shared by the processes of one machine, so a child can wait for an instant the parent chose.
long long steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

double msBetween(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// f must be a printf format that takes exactly one double.
std::string fmt(double v, const char* f = "%.3f") {
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

const char* mark(bool ok) { return ok ? "met" : "MISSED"; }

// Empty parts are dropped, so "a,,b" gives two entries and an empty string gives none.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, sep);)
    if (!part.empty()) out.push_back(part);
  return out;
}

// ---- a child process: N meters, one window --------------------------------------------------

struct HostOptions {
  std::vector<std::string> devices;
  // Nanoseconds on the steady clock, as steadyNs() gives them. The default 0 lies in the past, so
  // a host without --start-ns begins at once.
  long long startNs = 0;
  int seconds = 10;
  int reader = -1;  // the meter that reads its memory
  int prober = -1;  // the meter whose power() is timed
};

// Tick times of one meter, written on its timer thread only.
struct TickLog {
  // Guards the list between the timer thread that appends and the main thread that reads it after
  // the window.
  std::mutex m;
  std::vector<SteadyClock::time_point> at;
};

// Runs one window on the given meters in four steps: find and warm them, wait for the common
// start, run ticks, reader and probe side by side until the end, then print the figures. Nothing
// is printed per tick, so output does not disturb the timing. It returns 1 after an "error" line
// when a meter cannot be found or its ticks cannot start.
int runHost(const HostOptions& o) {
  const std::size_t n = o.devices.size();
  std::vector<zudrv::Meter> meters;
  meters.reserve(n);
  for (const auto& d : o.devices) {
    auto m = zudrv::Meter::find(zudrv::Port::serial(d));
    if (!m) {
      std::printf("error %s: %s\n", d.c_str(), m.error().message().c_str());
      return 1;
    }
    meters.push_back(std::move(*m));
  }
  // Warm what the workloads rely on: the power group, the memory map.
  if (o.prober >= 0) (void)meters[static_cast<std::size_t>(o.prober)].power();
  if (o.reader >= 0) (void)meters[static_cast<std::size_t>(o.reader)].memory_count();

  // The tick callbacks keep bare pointers to the logs. Each log is on the heap, so its address
  // holds while the vector grows, and logs is declared before subs so that it outlives the
  // subscriptions on an early return too.
  std::vector<std::unique_ptr<TickLog>> logs;
  std::vector<zudrv::Subscription> subs;
  for (std::size_t i = 0; i < n; ++i) {
    logs.push_back(std::make_unique<TickLog>());
    // Room for more ticks than the period gives, so that push_back does not reallocate inside the
    // callback: 10 s at 100 ms is about 100 ticks, and 10 * 12 + 16 reserves 136.
    logs.back()->at.reserve(static_cast<std::size_t>(o.seconds) * 12 + 16);
    subs.push_back(meters[i].on_tick([log = logs.back().get()](const zudrv::Tick&) {
      // The time is taken before the lock, so waiting for the mutex cannot count as lateness.
      const auto now = SteadyClock::now();
      std::lock_guard lock(log->m);
      log->at.push_back(now);
    }));
  }

  const auto start = SteadyClock::time_point(std::chrono::nanoseconds(o.startNs));
  if (SteadyClock::now() > start) std::printf("late_start_ms %.1f\n", msBetween(start, SteadyClock::now()));
  std::this_thread::sleep_until(start);
  // Read after the wait, so that the searches and the warming calls stay out of the CPU figure.
  const double cpu0 = processCpuUs();
  const auto t0 = SteadyClock::now();
  std::vector<SteadyClock::time_point> anchors(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each meter has its own anchor, because the meters are started one after another. It is taken
    // before start_ticks(), so the time that call takes counts towards the lateness.
    anchors[i] = SteadyClock::now();
    if (auto s = meters[i].start_ticks(kTick); !s) {
      std::printf("error ticks: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  const auto end = t0 + std::chrono::seconds(o.seconds);

  std::atomic<bool> transferring{false};
  std::atomic<int> reads{0};
  std::atomic<int> readErrors{0};
  // Declared after the meters, flags and counters its thread uses by reference. A jthread joins in
  // its destructor, so the thread has ended before any of them is destroyed.
  std::jthread reader;
  if (o.reader >= 0) {
    reader = std::jthread([&](const std::stop_token& st) {
      auto& m = meters[static_cast<std::size_t>(o.reader)];
      // The end is tested between reads, not within one, so the last read may run past the window.
      while (!st.stop_requested() && SteadyClock::now() < end) {
        transferring = true;
        const auto mem = m.memory();
        transferring = false;
        ++reads;
        if (!mem.complete()) ++readErrors;
      }
    });
  }
  std::vector<double> powerBeside;  // while the reader transferred, from start to end
  std::vector<double> powerAlone;
  int powerErrors = 0;
  if (o.prober >= 0) {
    auto& m = meters[static_cast<std::size_t>(o.prober)];
    // A probe begins only if its pause still fits before the end, so the last call may finish
    // slightly after it but never starts a whole pause late.
    while (SteadyClock::now() + kProbePause < end) {
      std::this_thread::sleep_for(kProbePause);
      // The flag is sampled on both sides of the call. A call counts as beside the transfer only
      // if the reader was busy at both moments; one that saw a transfer begin or finish goes to
      // powerAlone.
      const bool before = transferring;
      const auto a = SteadyClock::now();
      const auto r = m.power();
      const auto b = SteadyClock::now();
      if (!r) {
        // A failed call is counted but its time is left out, since the time of a failure would
        // distort the median.
        ++powerErrors;
        continue;
      }
      (before && transferring ? powerBeside : powerAlone).push_back(msBetween(a, b));
    }
  }
  std::this_thread::sleep_until(end);
  for (auto& m : meters) m.stop_ticks();
  // Taken before the reader is joined, so that the rest of a memory read running past the end is
  // not added to the window.
  const double cpu = processCpuUs() - cpu0;
  const double wall = msBetween(t0, SteadyClock::now());
  if (reader.joinable()) {
    reader.request_stop();
    reader.join();
  }
  subs.clear();

  std::printf("cpu_us %.0f\nwall_ms %.1f\n", cpu, wall);
  const double periodMs = std::chrono::duration<double, std::milli>(kTick).count();
  // Lateness is measured from the anchor, not from the previous tick, so delays do not hide one
  // another. Tick k is due at (k + 1) * 100 ms: the third one, arriving at 300.4 ms, is 0.4 ms
  // late. A skipped tick moves the later ones down one index, so each of them shows about 100 ms
  // more.
  for (std::size_t i = 0; i < n; ++i) {
    std::lock_guard lock(logs[i]->m);
    const auto& at = logs[i]->at;
    std::vector<double> late;
    for (std::size_t k = 0; k < at.size(); ++k)
      late.push_back(msBetween(anchors[i], at[k]) - periodMs * static_cast<double>(k + 1));
    // The cast cuts off the fraction. The anchor lies a moment after t0, so a 10 s window leaves
    // just under 10000 ms and gives 99, and a meter may then report one tick more than asked.
    const auto asked = static_cast<long long>(msBetween(anchors[i], end) / periodMs);
    std::printf("meter %zu %s ticks %zu asked %lld late_max %.3f late_p99 %.3f late_med %.3f\n", i,
                static_cast<int>(i) == o.reader ? "reader" : "idle", at.size(), asked, quantile(late, 1.0),
                quantile(late, 0.99), quantile(late, 0.5));
    std::printf("lates %zu", i);
    for (const double l : late) std::printf(" %.3f", l);
    std::printf("\n");
  }
  if (o.reader >= 0) std::printf("memory_reads %d errors %d\n", reads.load(), readErrors.load());
  if (o.prober >= 0) {
    std::printf("power_errors %d\npower_beside", powerErrors);
    for (const double v : powerBeside) std::printf(" %.3f", v);
    std::printf("\npower_alone");
    for (const double v : powerAlone) std::printf(" %.3f", v);
    std::printf("\n");
  }
  return 0;
}

// ---- the parent --------------------------------------------------------------------------------

struct Child {
  // Stays -1 when the process could not be started; callers test this before they wait for it or
  // signal it.
  pid_t pid = -1;
  int out = -1;
};

// Starts a program with its standard output on a pipe whose read end the caller owns. args[0] must
// be a path, because posix_spawn() does not search PATH.
Child spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  std::vector<char*> argv;
  // The casts only satisfy the signature of posix_spawn(). The pointers refer to the strings in
  // args, which live until the call returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  if (posix_spawn(&c.pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its copy of the write end, or readAll() would never see end of file.
  // Doing it here, before another spawn(), also keeps later children from inheriting it and
  // holding the pipe open.
  close(fds[1]);
  c.out = fds[0];
  return c;
}

// Reads one byte at a time so that nothing after the newline is consumed. End of file or an error
// before any text gives an empty string, which main() takes as a simulator that did not start.
std::string readLine(int fd) {
  std::string line;
  char ch = 0;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t k; (k = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(k));
  return s;
}

// What one child said.
struct HostReport {
  bool ok = false;
  double cpuUs = 0;
  std::vector<double> lateIdle;
  std::vector<double> lateReader;
  long long ticks = 0;
  long long asked = 0;
  std::vector<double> powerBeside;
  std::vector<double> powerAlone;
  int memoryReads = 0;
  int errors = 0;  // memory reads that stopped short, failed power() calls
  std::string error;
};

// Reads the lines runHost() printed, by their first word; unknown keys such as wall_ms are passed
// over. A host counts as ok only if it exited normally with status 0.
HostReport parse(const std::string& text, int status) {
  HostReport r;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Filled by the "meter" lines and used by the "lates" lines, so a meter's "meter" line must come
  // first. Without it the index reads as false and the values go to the idle list.
  std::map<std::size_t, bool> isReader;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::stringstream ls(line);
    std::string key;
    ls >> key;
    auto rest = [&](std::vector<double>& into) {
      for (double v; ls >> v;) into.push_back(v);
    };
    if (key == "cpu_us") {
      ls >> r.cpuUs;
    } else if (key == "meter") {
      std::size_t i = 0;
      std::string role, w;
      long long ticks = 0, asked = 0;
      // w swallows the labels: "meter 0 reader ticks 100 asked 99 ..." gives i = 0, role =
      // "reader", ticks = 100 and asked = 99. The quantiles that follow are ignored, as the parent
      // works them out again from the raw values.
      ls >> i >> role >> w >> ticks >> w >> asked;
      isReader[i] = role == "reader";
      r.ticks += ticks;
      r.asked += asked;
    } else if (key == "lates") {
      std::size_t i = 0;
      ls >> i;
      rest(isReader[i] ? r.lateReader : r.lateIdle);
    } else if (key == "power_beside") {
      rest(r.powerBeside);
    } else if (key == "power_alone") {
      rest(r.powerAlone);
    } else if (key == "memory_reads") {
      std::string w;
      int e = 0;
      ls >> r.memoryReads >> w >> e;
      r.errors += e;
    } else if (key == "power_errors") {
      int e = 0;
      ls >> e;
      r.errors += e;
    } else if (key == "error" || key == "late_start_ms") {
      r.error += line + "; ";
    }
  }
  return r;
}

struct Layout {
  const char* name;
  // processes * metersEach must not exceed kMeters, because run() takes that many devices by index
  // without a check.
  int processes;
  int metersEach;
};

// One run: `processes` children with `metersEach` meters, meter 0 of the first reading its memory,
// and the next meter (the second of the first process, or the first of the second) probed.
HostReport run(const std::string& self, const std::vector<std::string>& devices, const Layout& l, int seconds) {
  // One start time goes to all the children, so their windows coincide and the probe in the second
  // process meets the transfer in the first.
  const long long startNs = steadyNs() + 4'000'000'000LL;  // time for every search
  std::vector<Child> children;
  int next = 0;
  for (int p = 0; p < l.processes; ++p) {
    std::string list;
    for (int m = 0; m < l.metersEach; ++m) list += (m ? "," : "") + devices[static_cast<std::size_t>(next++)];
    std::vector<std::string> args = {
        self, "--host", "--devices", list, "--start-ns", std::to_string(startNs), "--seconds", std::to_string(seconds)};
    if (p == 0) args.insert(args.end(), {"--read", "0"});
    // The index counts within the child's own list. Either way the probed meter is devices[1], the
    // one calibrate() measured; with a single meter in a single process nobody is probed and the
    // power() columns show "-".
    if (l.metersEach > 1 && p == 0) args.insert(args.end(), {"--probe", "1"});
    if (l.metersEach == 1 && l.processes > 1 && p == 1) args.insert(args.end(), {"--probe", "0"});
    children.push_back(spawn(args));
  }
  HostReport total;
  total.ok = true;
  for (auto& c : children) {
    if (c.pid < 0) {
      total.ok = false;
      total.error += "could not start a host; ";
      continue;
    }
    // The pipe is drained before waitpid(): a host with more output than the pipe holds blocks in
    // its write and would never exit. Reading the hosts in turn does not disturb the figures,
    // which they print after their windows.
    const std::string text = readAll(c.out);
    close(c.out);
    int status = 0;
    waitpid(c.pid, &status, 0);
    const HostReport r = parse(text, status);
    total.ok = total.ok && r.ok;
    total.cpuUs += r.cpuUs;
    total.ticks += r.ticks;
    total.asked += r.asked;
    total.memoryReads += r.memoryReads;
    total.errors += r.errors;
    total.error += r.error;
    // Joins the raw samples rather than the quantiles of each host, because a median or p99 of the
    // whole cannot be worked out from those of its parts.
    for (auto [from, to] : {std::pair{&r.lateIdle, &total.lateIdle}, std::pair{&r.lateReader, &total.lateReader},
                            std::pair{&r.powerBeside, &total.powerBeside}, std::pair{&r.powerAlone, &total.powerAlone}})
      to->insert(to->end(), from->begin(), from->end());
  }
  return total;
}

using zubench::ByteCount;

// power() on one meter with nothing else running: its wire bytes (counted on the port) and times.
bool calibrate(const std::string& device, double& wireMs, std::vector<double>& alone) {
  constexpr int kPort = 1;
  auto counter = std::make_shared<ByteCount>();
  ZURS232::RS232::SetDevicePath(kPort, device);
  // Set before find(), so that the port it opens is already wrapped by the counter.
  ZURS232::RS232::SetTransport(kPort, [counter](const std::string& path, std::int32_t baud) {
    return ZURS232::openRecorded(path, baud, kPort, counter);
  });
  bool ok = false;
  {
    // The inner block destroys the meter before the transport and path are reset. The first
    // power() is the warm-up; the counter is set to zero after it, so its bytes are not in the
    // average.
    auto m = zudrv::Meter::find(zudrv::Port::number(kPort));
    if (m && m->power()) {
      counter->bytes = 0;
      ok = true;
      for (int i = 0; i < kCalibrationCalls && ok; ++i) {
        std::this_thread::sleep_for(kProbePause);
        const auto a = SteadyClock::now();
        ok = m->power().has_value();
        alone.push_back(msBetween(a, SteadyClock::now()));
      }
      // Bytes per call times the time per byte: 180 bytes over 20 calls would be 9 bytes a call,
      // or 9.375 ms.
      wireMs = static_cast<double>(counter->bytes) / kCalibrationCalls * kWireMsPerByte;
    }
  }
  ZURS232::RS232::SetTransport(kPort, {});
  ZURS232::RS232::SetDevicePath(kPort, {});
  return ok;
}

int usage() {
  std::fprintf(stderr, "usage: zudrvnet_multibench [--seconds S] [--rounds R] [--sim PATH_TO_ZUMETER_SIM]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool host = false;
  HostOptions ho;
  int seconds = 10;
  int rounds = 2;
  std::string sim = ZUDRVNET_SIM_PATH;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool v = i + 1 < argc;
    if (a == "--host") {
      host = true;
    } else if (a == "--devices" && v) {
      ho.devices = split(argv[++i], ',');
    } else if (a == "--start-ns" && v) {
      ho.startNs = std::atoll(argv[++i]);
    } else if (a == "--read" && v) {
      ho.reader = std::atoi(argv[++i]);
    } else if (a == "--probe" && v) {
      ho.prober = std::atoi(argv[++i]);
    } else if (a == "--seconds" && v) {
      seconds = std::max(1, std::atoi(argv[++i]));
      ho.seconds = seconds;
    } else if (a == "--rounds" && v) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--sim" && v) {
      sim = argv[++i];
    } else {
      return usage();
    }
  }
  if (host) {
    const auto n = static_cast<int>(ho.devices.size());
    // The indices come from the command line and are used unchecked in runHost(), so the upper
    // bound is enforced here. Negative values pass and mean no reader or no prober.
    if (n == 0 || ho.reader >= n || ho.prober >= n) return usage();
    return runHost(ho);
  }

  char selfBuf[4096];
  // The running program's own path, which works however it was called. readlink() adds no
  // terminating zero, so the string is built from the returned length.
  const auto k = readlink("/proc/self/exe", selfBuf, sizeof selfBuf - 1);
  if (k <= 0) return 1;
  const std::string self(selfBuf, static_cast<std::size_t>(k));

  // One paced simulator process per meter, for the whole run.
  std::vector<Child> sims;
  std::vector<std::string> devices;
  for (int i = 0; i < kMeters; ++i) {
    sims.push_back(spawn({sim, "--paced"}));
    // A simulator's first output line is taken as its device path, and waiting for it also waits
    // until the simulator is ready.
    devices.push_back(sims.back().pid > 0 ? readLine(sims.back().out) : std::string());
    if (devices.back().empty()) {
      std::fprintf(stderr, "multibench: %s did not start\n", sim.c_str());
      // The pid test matters: the entry that failed may hold -1, and kill() with -1 signals every
      // process the caller is allowed to signal.
      for (auto& s : sims)
        if (s.pid > 0) kill(s.pid, SIGTERM);
      return 1;
    }
  }
  // Needs no pid test, as it is called only once every simulator has started.
  auto stopSims = [&] {
    for (auto& s : sims) {
      kill(s.pid, SIGTERM);
      waitpid(s.pid, nullptr, 0);
      close(s.out);
    }
  };

  double wireMs = NAN;
  std::vector<double> alone;
  if (!calibrate(devices[1], wireMs, alone)) {
    std::fprintf(stderr, "multibench: no simulated meter on %s\n", devices[1].c_str());
    stopSims();
    return 1;
  }

  // The order matters: the targets below take index 2 as the 16 meters in one process and index 3
  // as the 16 processes.
  const Layout layouts[] = {{"1 meter, 1 process", 1, 1},
                            {"4 meters, 1 process", 1, 4},
                            {"16 meters, 1 process", 1, 16},
                            {"16 processes, 1 meter each", 16, 1}};
  constexpr std::size_t kLayouts = std::size(layouts);
  std::vector<std::vector<HostReport>> reports(kLayouts);
  // Rounds are the outer loop, so the layouts alternate and a busy spell of the machine is less
  // likely to fall on one layout alone.
  for (int r = 0; r < rounds; ++r)
    for (std::size_t l = 0; l < kLayouts; ++l) reports[l].push_back(run(self, devices, layouts[l], seconds));
  stopSims();

  bool ok = true;
  std::printf(
      "%d meters served by %d zumeter-sim --paced processes (9600 baud); ticks at %lld ms; meter 0 reads its "
      "memory throughout; %d rounds of %d s windows\n\n",
      kMeters, kMeters, static_cast<long long>(kTick.count()), rounds, seconds);
  std::printf(
      "| layout | round | CPU ms in window | CPU %% of one core | ticks got / asked | idle ticks late: median / p99 / "
      "max ms | reading meter's ticks late: median / max ms | memory reads | power() beside the transfer: median / "
      "max ms | errors |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (std::size_t l = 0; l < kLayouts; ++l) {
    for (int r = 0; r < rounds; ++r) {
      const auto& h = reports[l][static_cast<std::size_t>(r)];
      // One failed host, failed power() or incomplete memory read in any round makes the whole
      // result a miss, even if the timing targets are met.
      ok = ok && h.ok && h.errors == 0;
      // CPU share of one core over the nominal window: 50000 us in 10 s is 50000 / 10 / 10000 =
      // 0.50 %.
      std::printf("| %s | %d | %.1f | %.2f | %lld / %lld | %s / %s / %s | %s / %s | %d | %s / %s | %d%s%s |\n",
                  layouts[l].name, r + 1, h.cpuUs / 1000, h.cpuUs / 10.0 / (seconds * 1000.0), h.ticks, h.asked,
                  fmt(quantile(h.lateIdle, 0.5)).c_str(), fmt(quantile(h.lateIdle, 0.99)).c_str(),
                  fmt(quantile(h.lateIdle, 1.0)).c_str(), fmt(quantile(h.lateReader, 0.5)).c_str(),
                  fmt(quantile(h.lateReader, 1.0)).c_str(), h.memoryReads, fmt(quantile(h.powerBeside, 0.5)).c_str(),
                  fmt(quantile(h.powerBeside, 1.0)).c_str(), h.errors,
                  h.ok ? "" : " (a host failed: ", h.ok ? "" : (h.error + ")").c_str());
    }
  }

  // Targets, over the rounds.
  std::vector<double> ratios;
  std::vector<double> late16;
  std::vector<double> lateReader16;
  std::vector<double> beside16;
  for (int r = 0; r < rounds; ++r) {
    const auto& one = reports[2][static_cast<std::size_t>(r)];
    const auto& many = reports[3][static_cast<std::size_t>(r)];
    ratios.push_back(one.cpuUs / many.cpuUs);
    late16.insert(late16.end(), one.lateIdle.begin(), one.lateIdle.end());
    lateReader16.insert(lateReader16.end(), one.lateReader.begin(), one.lateReader.end());
    beside16.insert(beside16.end(), one.powerBeside.begin(), one.powerBeside.end());
  }
  // The worst round decides the CPU target. There is at least one ratio, because --rounds is
  // raised to 1 or more.
  const double worstRatio = *std::max_element(ratios.begin(), ratios.end());
  const double worstLate = quantile(late16, 1.0);
  const double besideMed = quantile(beside16, 0.5);
  const double aloneMed = quantile(alone, 0.5);
  const bool cpuMet = worstRatio <= kCpuRatio;
  const bool lateMet = worstLate <= kLateMs;
  // The median is judged, not the maximum. If no call fell beside a transfer it is NAN, the
  // comparison is false and the target counts as missed.
  const bool powerMet = besideMed <= wireMs * (1 + kPowerShare);
  ok = ok && cpuMet && lateMet && powerMet;
  std::printf("\n| target | result | |\n|---|---|---|\n");
  std::printf("| CPU of 16 meters in one process at most %.1f times that of 16 processes | %s (per round:", kCpuRatio,
              fmt(worstRatio, "%.3f").c_str());
  for (const double q : ratios) std::printf(" %.3f", q);
  std::printf(") | %s |\n", mark(cpuMet));
  std::printf(
      "| no tick more than %.0f ms late at 16 meters in one process | the 15 idle meters: worst %s ms, p99 %s ms, of "
      "%zu ticks; the reading meter's, which wait for the cell transfer under way: worst %s ms, median %s ms | %s "
      "(idle meters) |\n",
      kLateMs, fmt(worstLate).c_str(), fmt(quantile(late16, 0.99)).c_str(), late16.size(),
      fmt(quantile(lateReader16, 1.0)).c_str(), fmt(quantile(lateReader16, 0.5)).c_str(), mark(lateMet));
  std::printf(
      "| power() on an idle meter beside the transfer within %.0f %% of its wire time (%s ms) | median %s ms (%s of "
      "the wire time; alone, nothing else running: median %s ms, %s) | %s |\n",
      kPowerShare * 100, fmt(wireMs).c_str(), fmt(besideMed).c_str(), fmt(besideMed / wireMs, "%.4f").c_str(),
      fmt(aloneMed).c_str(), fmt(aloneMed / wireMs, "%.4f").c_str(), mark(powerMet));
  std::printf("| exchange CPU within %.1f times the minimal host's | measured by zudrvnet_peerbench | |\n",
              kExchangeCpu);
  std::printf("\n%s\n", ok ? "every target met" : "SOME TARGET MISSED");
  return ok ? 0 : 1;
}
