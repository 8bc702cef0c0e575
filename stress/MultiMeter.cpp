/*
 * Runs several zudrv::Meter objects at once against simulated meters, to show that calls, ticks
 * and object lifetimes do not disturb one another. The constructor gives each simulated meter a
 * server; start() finds every meter but the last, subscribes to its notices, starts its ticks and
 * gives it two calling threads. One more thread keeps finding and destroying the last meter.
 * Threads and callbacks count into atomics, put failures in one list guarded by m_, and mark their
 * calls in separate watchdog slots. The order is start(), stop(), report(), since the tick rate is
 * worked out from times that stop() completes.
 */
#include "MultiMeter.h"

#include <ZUDrvNet/Meter.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>

#include "zusim/Meter.h"
#include "zusim/PtyServer.h"

namespace zustress {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(10);
constexpr long long kCallBoundMs = 30000;  // a few exchanges' documented waits; the meters stay healthy
constexpr auto kCycleMin = std::chrono::milliseconds(100);
constexpr auto kCycleMax = std::chrono::milliseconds(400);

std::string describe(const zudrv::Error& e) { return std::string(zudrv::to_string(e.kind())) + ": " + e.message(); }

}  // namespace

// One meter that lives through the run, with what its ticks and notices saw.
struct MultiMeter::Lasting {
  std::size_t index = 0;
  std::string device;
  std::optional<zudrv::Meter> meter;
  std::vector<zudrv::Nm> wavelengths;
  std::uint32_t cells = 0;
  std::size_t tickSlot = 0;
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> calls{0};
  std::int64_t lastSequence = 0;  // timer thread only
  // ticking is taken just before start_ticks() and stopped just after stop_ticks(); report()
  // derives the expected tick count from the span between them.
  Clock::time_point ticking;
  Clock::time_point stopped;
  zudrv::Subscription onTick;
  zudrv::Subscription onLost;
};

// Entry i of sims_ and of servers_ belong together, and the server shares ownership of its
// simulated meter. At least one meter is needed: start() subtracts one from the count and cycle()
// takes the last server.
MultiMeter::MultiMeter(const MultiOptions& o) : opt_(o) {
  for (int i = 0; i < opt_.meters; ++i) {
    sims_.push_back(std::make_shared<zusim::Meter>());
    servers_.push_back(std::make_unique<zusim::PtyServer>(sims_.back()));
  }
}

MultiMeter::~MultiMeter() { stop(); }

// Called from host threads, callbacks and report(), so it takes m_ itself and must not be called
// with m_ held. The first 100 failures are kept and later ones dropped.
void MultiMeter::fail(std::string what) {
  std::lock_guard lock(m_);
  if (failures_.size() < 100) failures_.push_back(std::move(what));
}

// On false no thread has been started, but meters found earlier may already be ticking; stop(),
// which the destructor also calls, shuts those down.
bool MultiMeter::start() {
  const auto lastingCount = static_cast<std::size_t>(opt_.meters - 1);
  // Slots: two host threads and the tick of each lasting meter, and the cycling thread.
  watchdog_ = std::make_unique<Watchdog>(lastingCount * 3 + 1, Millis(static_cast<long long>(10000 * opt_.slack)));
  for (std::size_t i = 0; i < lastingCount; ++i) {
    auto m = std::make_unique<Lasting>();
    m->index = i;
    m->device = servers_[i]->devicePath();
    // Host threads use the slots below this one. With three meters two are lasting: slots 0 to 3
    // are their host threads, 4 and 5 their ticks, and 6 the cycling thread.
    m->tickSlot = lastingCount * 2 + i;
    auto found = zudrv::Meter::find(zudrv::Port::serial(m->device));
    if (!found) {
      fail("meter " + std::to_string(i) + ": find: " + describe(found.error()));
      return false;
    }
    m->meter.emplace(std::move(*found));
    auto wl = m->meter->wavelengths();
    auto cells = m->meter->memory_count();
    if (!wl || wl->empty() || !cells) {
      fail("meter " + std::to_string(i) + ": no wavelengths or memory map");
      return false;
    }
    m->wavelengths = *wl;
    m->cells = *cells;
    // The callbacks keep this reference. It stays valid when m moves into lasting_, because only
    // the pointer moves and not the object.
    Lasting& self = *m;
    m->onTick = m->meter->on_tick([this, &self](const zudrv::Tick& t) {
      // Zero means no tick yet, so the first may carry any number. After that a gap is reported
      // once: 7 then 9 fails, and 10 after 9 passes again.
      if (self.lastSequence != 0 && t.sequence != self.lastSequence + 1)
        fail("meter " + std::to_string(self.index) + ": tick " + std::to_string(t.sequence) + " followed " +
             std::to_string(self.lastSequence));
      self.lastSequence = t.sequence;
      ++self.ticks;
      // Every fourth tick reads the power from inside the callback, under the meter's lock.
      if (t.sequence % 4 == 0) {
        Watchdog::Scope s(*watchdog_, self.tickSlot, "tick: power", Millis(kCallBoundMs));
        if (auto p = self.meter->power(); !p)
          fail("meter " + std::to_string(self.index) + ": tick: power: " + describe(p.error()));
      }
    });
    m->onLost = m->meter->on_lost([&self] { ++self.lost; });
    lasting_.push_back(std::move(m));
  }
  // A loop of its own, so that every lasting meter is found and ticking before the first host
  // thread makes a call.
  for (auto& m : lasting_) {
    m->ticking = Clock::now();
    if (auto s = m->meter->start_ticks(kTick); !s) {
      fail("meter " + std::to_string(m->index) + ": start_ticks: " + describe(s.error()));
      return false;
    }
  }
  for (auto& m : lasting_) {
    Lasting& self = *m;
    const std::size_t slot = self.index * 2;
    threads_.emplace_back([this, &self, slot](const std::stop_token& st) { hostLoop(st, self, slot, true); });
    threads_.emplace_back([this, &self, slot](const std::stop_token& st) { hostLoop(st, self, slot + 1, false); });
  }
  threads_.emplace_back([this, lastingCount](const std::stop_token& st) { cycle(st, lastingCount * 3); });
  return true;
}

// Safe to repeat: a second call finds no threads and skips meters already reset, which leaves
// their stopped times alone. The entries of lasting_ stay, as report() reads their counters.
void MultiMeter::stop() {
  // Stop is requested from all threads before the first join, so they wind down together rather
  // than one after another.
  for (auto& t : threads_) t.request_stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  for (auto& m : lasting_) {
    if (!m->meter) continue;
    m->meter->stop_ticks();
    m->stopped = Clock::now();
    m->onTick.reset();
    m->onLost.reset();
    m->meter.reset();
  }
  // Last, because host calls and tick callbacks open scopes on the watchdog until their threads
  // are joined and the ticks stopped.
  watchdog_.reset();
}

// `tight`: calls one after the other without a pause, as a host reading in a loop does; the
// meter's ticks and its other thread must still get their turns.
void MultiMeter::hostLoop(const std::stop_token& st, Lasting& m, std::size_t slot, bool tight) {
  // The slot makes each thread's sequence of choices differ, while the same seed repeats it in a
  // later run.
  std::mt19937 rng(opt_.seed * 131 + static_cast<unsigned>(slot));
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  auto& meter = *m.meter;
  while (!st.stop_requested()) {
    const char* name = "";
    std::optional<zudrv::Error> error;
    // Runs after the call has returned and copies the error out, since the result is a temporary
    // that ends with the statement.
    auto check = [&](const char* n, const auto& r) {
      name = n;
      if (!r) error = r.error();
    };
    {
      // The scope covers the call alone; reporting a failure and the pause of up to 2 ms come
      // after it closes.
      Watchdog::Scope s(*watchdog_, slot, tight ? "tight call" : "mixed call", Millis(kCallBoundMs));
      if (tight) {
        switch (pick(5)) {
          case 0:
            check("power", meter.power());
            break;
          case 1:
            check("wavelength", meter.wavelength());
            break;
          case 2:
            check("reference", meter.reference());
            break;
          case 3:
            check("hold", meter.hold());
            break;
          default:
            check("relative_mode", meter.relative_mode());
        }
      } else {
        switch (pick(8)) {
          case 0:
            check("identity", meter.identity());
            break;
          case 1:
            check("memory_count", meter.memory_count());
            break;
          case 2:
            check("memory_cell", meter.memory_cell(static_cast<std::uint32_t>(pick(static_cast<int>(m.cells)))));
            break;
          // No light-source calls: the next power-meter call would wait out the 700 ms settle after
          // leaving that group under the lock, and the ticks with it. The described run has them.
          case 3:
            check("wavelengths", meter.wavelengths());
            break;
          case 4:
            check("autotest_mode", meter.autotest_mode());
            break;
          case 5:
            // start() refuses a meter with an empty wavelength list, so there is at least one to
            // pick.
            check("set_wavelength",
                  meter.set_wavelength(
                      m.wavelengths[static_cast<std::size_t>(pick(static_cast<int>(m.wavelengths.size())))]));
            break;
          case 6:
            check("tone", meter.tone());
            break;
          default:
            name = "linked";
            // linked() gives a plain bool, so an error is made up here to go through the same
            // reporting as the other calls.
            if (!meter.linked()) error = zudrv::Error(zudrv::ErrorKind::NoLink, "linked() is false");
        }
      }
    }
    ++m.calls;
    if (error) fail("meter " + std::to_string(m.index) + ": " + name + ": " + describe(*error));
    if (!tight) std::this_thread::sleep_for(std::chrono::microseconds(pick(2000)));
  }
}

// Finds the last meter, ticks and calls it a while, destroys it; again and again.
void MultiMeter::cycle(const std::stop_token& st, std::size_t slot) {
  std::mt19937 rng(opt_.seed * 977);
  const std::string device = servers_.back()->devicePath();
  while (!st.stop_requested()) {
    std::optional<zudrv::Meter> meter;
    {
      Watchdog::Scope s(*watchdog_, slot, "cycle: find", Millis(kCallBoundMs));
      auto found = zudrv::Meter::find(zudrv::Port::serial(device));
      if (!found) {
        fail("cycling meter: find: " + describe(found.error()));
        // Ends the cycling for the rest of the run; lifetimes completed earlier still count.
        return;
      }
      meter.emplace(std::move(*found));
    }
    // Declared outside the inner block because the callbacks refer to them: they must outlive both
    // the meter and the subscriptions.
    std::atomic<std::uint64_t> ticks{0};
    std::atomic<std::uint64_t> lost{0};
    {
      // The callback leaves the meter alone: it is destroyed while its ticks run.
      auto onTick = meter->on_tick([&](const zudrv::Tick&) { ++ticks; });
      auto onLost = meter->on_lost([&] { ++lost; });
      if (auto s = meter->start_ticks(kTick); !s) fail("cycling meter: start_ticks: " + describe(s.error()));
      const auto until = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<long long>(
                                            kCycleMin.count(), kCycleMax.count())(rng));
      // Calls until its time is up and it has ticked at least once.
      while (!st.stop_requested() && (Clock::now() < until || ticks == 0)) {
        Watchdog::Scope s(*watchdog_, slot, "cycle: call", Millis(kCallBoundMs));
        if (auto p = meter->power(); !p) fail("cycling meter: power: " + describe(p.error()));
        ++cycleCalls_;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      // Destroyed ticking, with its subscriptions live: they outlive it and cancel nothing.
      meter.reset();
    }
    cycleTicks_ += ticks;
    cycleLost_ += lost;
    ++cycles_;
  }
}

// Call after stop(). Besides printing, it adds its own failures for slow ticks, lost links and a
// cycling thread that completed nothing.
std::vector<std::string> MultiMeter::report() {
  std::printf(
      "  zudrv::Meter objects beside it: %d, ticks at %lld ms each, the last found and destroyed over and over\n",
      opt_.meters, static_cast<long long>(kTick.count()));
  for (const auto& m : lasting_) {
    const double ms = std::chrono::duration<double, std::milli>(m->stopped - m->ticking).count();
    // Rounded down to whole ticks: 60,005 ms at 10 ms each asks for 6000. A tickFloor of 0.9 then
    // makes the floor 5400, so 5400 ticks pass and 5399 fail.
    const auto asked = static_cast<std::uint64_t>(ms / static_cast<double>(kTick.count()));
    const auto floor = static_cast<std::uint64_t>(static_cast<double>(asked) * opt_.tickFloor);
    std::printf("    meter %zu: calls %llu, ticks %llu of %llu asked for (%.0f%%; floor %.0f%%), on_lost %llu\n",
                m->index, static_cast<unsigned long long>(m->calls.load()),
                static_cast<unsigned long long>(m->ticks.load()), static_cast<unsigned long long>(asked),
                asked ? 100.0 * static_cast<double>(m->ticks.load()) / static_cast<double>(asked) : 0.0,
                opt_.tickFloor * 100, static_cast<unsigned long long>(m->lost.load()));
    if (m->ticks.load() < floor)
      fail("meter " + std::to_string(m->index) + ": " + std::to_string(m->ticks.load()) +
           " ticks, below the floor of " + std::to_string(floor));
    if (m->lost.load() != 0) fail("meter " + std::to_string(m->index) + ": on_lost on a healthy meter");
  }
  std::printf("    cycling meter: %llu lifetimes, calls %llu, ticks %llu, on_lost %llu\n",
              static_cast<unsigned long long>(cycles_.load()), static_cast<unsigned long long>(cycleCalls_.load()),
              static_cast<unsigned long long>(cycleTicks_.load()), static_cast<unsigned long long>(cycleLost_.load()));
  if (cycles_.load() == 0) fail("cycling meter: not one lifetime completed");
  if (cycleLost_.load() != 0) fail("cycling meter: on_lost on a healthy meter");
  // Locked only now, because the fail() calls above take the same mutex.
  std::lock_guard lock(m_);
  return failures_;
}

}  // namespace zustress
