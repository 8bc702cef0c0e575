// zudrvnet_stress: eight host threads making mixed public calls, and the polling timer at 10 ms,
// against the in-process simulated meter on the real clock, while a fault thread breaks and mends
// the meter at random. Watches for calls that do not return within their documented waits, counts
// calls and link losses, and matches every DisconnectEvent against a link loss seen on the wire.
// With --meters M, M zudrv::Meter objects work beside it on simulators of their own
// (MultiMeter.h), each held to a floor of ticks: their lock serves a tick after the calls that came
// before it. The described tick polls mut1 and backs off while the host threads hold it (they hold
// it nearly all the time here, through the settle delays), so its count is shown, not held to one.
//
//   zudrvnet_stress --seconds N [--seed S] [--threads T] [--meters M [--tick-floor F]]
//
// Exit status 0 only when the run was clean; a call that outlives its deadline aborts at once.

#include <ZUDrvNet/ZUDrvNet.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LinkLossCheck.h"
#include "MultiMeter.h"
#include "Watchdog.h"
#include "ZUDrvNet/ports/capture/Recording.h"
#include "zusim/Loopback.h"
#include "zusim/Meter.h"

namespace zustress {
namespace {

using zusim::Fault;
using zusim::FaultKind;
using Rng = std::mt19937;

// The documented waits that bound a call. One exchange at worst: the first acknowledge wait, the
// resync pause, three zero packets, then the zero packet, the group packet and the retry each
// waited out in full, and one reply packet that never comes.
constexpr long long kAckWaitMs = 1500;
constexpr long long kSyncWaitMs = 500;
constexpr long long kSyncPauseMs = 250;
constexpr long long kSendWorstMs = kAckWaitMs + kSyncPauseMs + 3 * kSyncWaitMs + 3 * kAckWaitMs;
constexpr long long kSlowFaultMaxMs = 400;  // the largest delay the fault thread injects
constexpr long long kExchangeWorstMs = kSendWorstMs + kAckWaitMs + kSlowFaultMaxMs;
// Leaving the light-source group, entering the return-loss group, a wavelength change there.
constexpr long long kSettleMs = 700 + 800 + 600;
constexpr long long kTwoWayWaitMs = 61 * 200 + 200;  // the new-reading wait of a two-way result
constexpr long long kMarginMs = 2000;
// A group check costs up to three exchanges: status query, leave, enter.
constexpr int kVerify = 3;

constexpr int kPort = 1;
constexpr auto kPollMs = 10.0;
constexpr std::size_t kTimerSlot = 0;  // slot 0 is the timer thread, host threads follow, main comes last

thread_local const char* tCall = "idle";

struct Op {
  const char* name;
  int weight;
  int exchanges;  // at most, with every group check included
  long long sleepMs;
  std::function<void(tavo::netMeter&, Rng&)> run;
};

// One auto-test view shared by every thread: the host threads refresh it under mut1 while the
// lock-free thread reads it, as a host that shows a result while another thread updates it would.
// The record's getters take no lock, so refresh and read are serialised by the view's own `use`
// lock, as such a host must. The pointer sits behind a plain mutex: ThreadSanitizer does not see
// through libstdc++ 12's atomic<shared_ptr>.
class SharedView {
 public:
  std::mutex& use() { return use_; }
  std::shared_ptr<tavo::netATData> load() {
    std::lock_guard lock(m_);
    return view_;
  }
  void store(std::shared_ptr<tavo::netATData> v) {
    std::lock_guard lock(m_);
    view_ = std::move(v);
  }

 private:
  std::mutex m_;
  std::mutex use_;  // taken after mut1 by a refresh, alone by a read
  std::shared_ptr<tavo::netATData> view_;
};
SharedView gSharedView;

std::uint8_t small(Rng& rng, int n) { return static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, n)(rng)); }

std::vector<Op> operations() {
  using M = tavo::netMeter;
  // The stored-result and auto-test families read trains and, when a stream read fails, the cell
  // byte by byte: their bounds count those exchanges.
  return {
      {"Power", 20, kVerify + 1, kSettleMs, [](M& m, Rng&) { (void)m.Power(); }},
      {"Wavelength()", 8, 1 + kVerify + 1, kSettleMs, [](M& m, Rng&) { (void)m.Wavelength(); }},
      {"Wavelength(set)", 3, 2 + 2 * kVerify + 2, kSettleMs,
       [](M& m, Rng& r) { m.Wavelength(small(r, 1) ? 1310.0 : 1550.0); }},
      {"WavelengthUp", 2, kVerify + 1, kSettleMs, [](M& m, Rng&) { m.WavelengthUp(); }},
      {"WavelengthDown", 2, kVerify + 1, kSettleMs, [](M& m, Rng&) { m.WavelengthDown(); }},
      {"NumberOfWavelengths", 6, kVerify + 1, kSettleMs, [](M& m, Rng&) { (void)m.NumberOfWavelengths(); }},
      {"Reference", 6, kVerify + 1, kSettleMs, [](M& m, Rng&) { (void)m.Reference(); }},
      {"Reference(set)", 3, kVerify + 1, kSettleMs, [](M& m, Rng&) { m.Reference(-10.5); }},
      {"RelativeMode", 5, kVerify + 1, kSettleMs, [](M& m, Rng&) { (void)m.RelativeMode(); }},
      {"RelativeMode(set)", 2, kVerify + 1, kSettleMs, [](M& m, Rng& r) { m.RelativeMode(small(r, 1) != 0); }},
      {"Hold", 5, kVerify + 1, kSettleMs, [](M& m, Rng&) { (void)m.Hold(); }},
      {"Hold(set)", 2, kVerify + 1, kSettleMs, [](M& m, Rng& r) { m.Hold(small(r, 1) != 0); }},
      {"ToneDetect", 4, kVerify + 2, kSettleMs, [](M& m, Rng&) { (void)m.ToneDetect(); }},
      {"AutoTestMode", 4, 1, 0, [](M& m, Rng&) { (void)m.AutoTestMode(); }},
      {"DeviceCount", 1, kVerify + 1, kSettleMs, [](M& m, Rng&) { (void)m.DeviceCount(); }},
      {"CurrentDevice", 1, kVerify + 1, kSettleMs, [](M& m, Rng&) { (void)m.CurrentDevice(); }},
      {"CurrentDevice(set)", 1, kVerify + 1, kSettleMs, [](M& m, Rng& r) { m.CurrentDevice(small(r, 2)); }},
      {"DeviceWavelength", 1, kVerify + 2, kSettleMs, [](M& m, Rng& r) { (void)m.DeviceWavelength(small(r, 2)); }},
      {"SupportReturnLoss", 2, kVerify + 2, kSettleMs, [](M& m, Rng&) { (void)m.SupportReturnLoss(); }},
      {"ReturnLossMode", 1, kVerify + 1, kSettleMs, [](M& m, Rng&) { (void)m.ReturnLossMode(); }},
      {"ReturnLossMode(set)", 1, 2 * kVerify + 2, kSettleMs, [](M& m, Rng& r) { m.ReturnLossMode(small(r, 1) != 0); }},
      {"ReturnLoss", 1, 2 * kVerify + 3, kSettleMs, [](M& m, Rng&) { (void)m.ReturnLoss(); }},
      {"AutoTestTwoWayMode", 2, 1, 0, [](M& m, Rng&) { (void)m.AutoTestTwoWayMode(); }},
      {"LocalSerialNo", 6, kVerify + 1, kSettleMs, [](M& m, Rng& r) { (void)m.LocalSerialNo(small(r, 1) != 0); }},
      {"LinkState", 3, 0, 0, [](M& m, Rng&) { (void)m.LinkState(); }},
      {"TimerOn()", 2, 0, 0, [](M& m, Rng&) { (void)m.TimerOn(); }},
      {"TimerOn(true)", 1, 0, 0, [](M& m, Rng&) { m.TimerOn(true); }},
      {"TimerInterval", 1, 0, 0, [](M& m, Rng&) { m.TimerInterval(kPollMs); }},
      {"MemTranslateToNumber", 2, 0, 0, [](M& m, Rng& r) { (void)m.MemTranslateToNumber(small(r, 200)); }},
      {"MemCount", 3, 2 * (kVerify + 1) + kVerify + 2, kSettleMs, [](M& m, Rng&) { (void)m.MemCount(); }},
      {"MemLoc", 5, 2 * (kVerify + 1) + kVerify + 2 + 2 * kVerify + 3 + 96, kSettleMs,
       [](M& m, Rng& r) { (void)m.MemLoc(small(r, 12)); }},
      {"GetFirmwareVersion", 2, kVerify + 1, kSettleMs, [](M& m, Rng&) { (void)m.GetFirmwareVersion(); }},
      {"ReadEEPromData", 3, 2 * kVerify + 2, kSettleMs,
       [](M& m, Rng&) {
         std::array<std::uint8_t, 99> buf{};
         (void)m.ReadEEPromData(buf, 33);
       }},
      {"AutoTestData", 3, kVerify + 2, kSettleMs, [](M& m, Rng&) { (void)m.AutoTestData(); }},
      {"AutoTest2WayInfo", 2, 2 * kVerify + 3, kSettleMs, [](M& m, Rng& r) { (void)m.AutoTest2WayInfo(small(r, 3)); }},
      {"AutoTest2WayData", 1, 2 * kVerify + 3 + 62, kSettleMs + kTwoWayWaitMs,
       [](M& m, Rng& r) { (void)m.AutoTest2WayData(small(r, 3)); }},
      {"SharedView.GetCurrent", 2, kVerify + 2, kSettleMs,
       [](M& m, Rng&) {
         if (auto v = gSharedView.load()) {
           std::lock_guard use(gSharedView.use());
           (void)v->GetCurrent();
         } else {
           gSharedView.store(std::shared_ptr<tavo::netATData>(m.AutoTestData()));
         }
       }},
      {"Unlink", 1, 1, 700, [](M& m, Rng&) { m.Unlink(); }},
  };
}

// The search on port 1: the leave, the group check and the two identity queries.
constexpr int kFindExchanges = 1 + kVerify + 2;

Millis bound(int exchanges, long long sleepMs, double slack) {
  return Millis(static_cast<long long>(static_cast<double>(exchanges * kExchangeWorstMs + sleepMs) * slack) +
                kMarginMs);
}

struct Options {
  int seconds = 10;
  unsigned seed = 1;
  int threads = 8;
  double slack = 1.0;
  bool strictEvents = false;
  int meters = 0;
  double tickFloor = 0.1;
};

struct Counters {
  std::mutex m;
  std::map<std::string, std::uint64_t> calls;
  std::map<std::string, std::uint64_t> commErrors;
  std::map<std::string, double> seconds;
  std::map<std::string, std::uint64_t> faults;
  std::vector<std::string> failures;
  std::uint64_t finds = 0;
  std::uint64_t foundMeter = 0;
  void count(const char* name, bool commError, double took) {
    std::lock_guard lock(m);
    ++calls[name];
    seconds[name] += took;
    if (commError) ++commErrors[name];
  }
  void fail(std::string what) {
    std::lock_guard lock(m);
    if (failures.size() < 100) failures.push_back(std::move(what));
  }
};

class Stress {
 public:
  explicit Stress(const Options& o)
      : opt_(o),
        ops_(operations()),
        mainSlot_(static_cast<std::size_t>(o.threads) + 1),
        watchdog_(mainSlot_ + 1, stallLimit()) {
    for (const auto& op : ops_) totalWeight_ += op.weight;
  }

  int run() {
    if (opt_.meters > 0)
      multi_ = std::make_unique<MultiMeter>(MultiOptions{opt_.meters, opt_.seed, opt_.slack, opt_.tickFloor});
    wire();
    meter_ = std::make_unique<tavo::netMeter>();
    tavo::netMeter::pEvents->add_DisconnectEvent(onDisconnect_);
    tavo::netMeter::pEvents->add_DataReadyEvent(onTick_);
    {
      std::unique_lock lock(tavo::netMeter::mut1);
      find(mainSlot_);
    }
    std::vector<std::jthread> workers;
    for (int t = 0; t < opt_.threads; ++t)
      workers.emplace_back([this, t](std::stop_token st) { work(st, static_cast<std::size_t>(t) + 1); });
    std::jthread faults([this](std::stop_token st) { breakAndMend(st); });
    // The calls a host may make without mut1, and reads of the shared view, while the others search
    // and transfer.
    std::jthread lockFree([this](std::stop_token st) {
      Rng rng(opt_.seed);
      while (!st.stop_requested()) {
        (void)meter_->MemTranslateToNumber(small(rng, 200));
        (void)meter_->TimerOn();
        if (auto v = gSharedView.load()) {
          std::lock_guard use(gSharedView.use());
          (void)v->PowerReading();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // Settle delays keep mut1 held nearly all the time; short quiet spells let ticks through.
    std::jthread quiet([this](std::stop_token st) {
      while (!st.stop_requested()) {
        std::this_thread::sleep_for(Millis(400));
        quiet_ = true;
        std::this_thread::sleep_for(Millis(100));
        quiet_ = false;
      }
    });
    // The meters' searches count towards the run, so that they do not lengthen it.
    const auto began = std::chrono::steady_clock::now();
    if (multi_ && !multi_->start()) multi_->stop();
    std::this_thread::sleep_until(began + std::chrono::seconds(opt_.seconds));
    if (multi_) multi_->stop();
    for (auto& w : workers) w.request_stop();
    faults.request_stop();
    faults.join();
    lockFree.request_stop();
    lockFree.join();
    quiet.request_stop();
    quiet.join();
    quiet_ = false;
    for (auto& w : workers) w.join();
    gSharedView.store(nullptr);
    sim_->clearFaults();
    sim_->unplug(false);
    {
      Watchdog::Scope s(watchdog_, mainSlot_, "~netMeter", bound(1, 700, opt_.slack));
      // A tick uses meter_ under mut1 until the destructor has stopped the timer: the pointer is
      // taken away under mut1 too, and a tick after that finds no meter to call.
      std::unique_ptr<tavo::netMeter> leaving;
      {
        std::lock_guard lock(tavo::netMeter::mut1);
        leaving = std::move(meter_);
      }
      leaving.reset();
    }
    if (!tavo::netMeter::mut1.try_lock()) {
      counters_.fail("mut1 still held after every thread finished");
    } else {
      tavo::netMeter::mut1.unlock();
    }
    return report();
  }

 private:
  static Millis stallLimit() { return Millis(10000); }

  // Port 1 is the simulated meter behind a recording wrapper that tells link losses from the wire;
  // every other port opens nothing, so a search never touches a real device.
  void wire() {
    zusim::attachLoopback(kPort, sim_);
    const ZURS232::SerialOpener loopback = ZURS232::RS232::TransportOf(kPort);
    for (int p = 0; p < 16; ++p) {
      ZURS232::RS232::SetTransport(
          p, [this, p, loopback](const std::string& path, std::int32_t baud) -> std::unique_ptr<ZURS232::Transport> {
            if (p != kPort) return nullptr;
            return ZURS232::openRecorded(loopback, path, baud, kPort, check_);
          });
    }
  }

  // Call with mut1 held.
  void find(std::size_t slot) {
    tCall = "FindMeter";
    bool found = false;
    bool commError = false;
    const auto started = nowNs();
    {
      Watchdog::Scope s(watchdog_, slot, "FindMeter", bound(kFindExchanges, 700, opt_.slack));
      try {
        found = meter_->FindMeter(kPort, 9600) == kPort && meter_->LinkState();
        if (found) {
          meter_->TimerInterval(kPollMs);
          meter_->TimerOn(true);
        }
      } catch (const ZU_RPC::CommunicationError&) {
        commError = true;  // passes through a search, too
      } catch (const std::exception& e) {
        counters_.fail(std::string("FindMeter threw ") + e.what());
      }
    }
    check_->afterCall("FindMeter");
    counters_.count("FindMeter", commError, static_cast<double>(nowNs() - started) / 1e9);
    std::lock_guard lock(counters_.m);
    ++counters_.finds;
    if (found) ++counters_.foundMeter;
    tCall = "idle";
  }

  const Op& pick(Rng& rng) const {
    int n = std::uniform_int_distribution<int>(0, totalWeight_ - 1)(rng);
    for (const auto& op : ops_) {
      if (n < op.weight) return op;
      n -= op.weight;
    }
    return ops_.front();
  }

  // Call with mut1 held: holding it across the call starts the deadline when the call can run.
  void call(std::size_t slot, const Op& op, Rng& rng) {
    tCall = op.name;
    bool commError = false;
    const auto started = nowNs();
    {
      Watchdog::Scope s(watchdog_, slot, op.name, bound(op.exchanges, op.sleepMs, opt_.slack));
      try {
        op.run(*meter_, rng);
      } catch (const ZU_RPC::CommunicationError&) {
        commError = true;  // the one documented error
      } catch (const std::exception& e) {
        counters_.fail(std::string(op.name) + " threw " + e.what());
      } catch (...) {
        counters_.fail(std::string(op.name) + " threw something unknown");
      }
    }
    check_->afterCall(op.name);
    counters_.count(op.name, commError, static_cast<double>(nowNs() - started) / 1e9);
    tCall = "idle";
  }

  void work(std::stop_token st, std::size_t slot) {
    Rng rng(opt_.seed * 1000 + static_cast<unsigned>(slot));
    while (!st.stop_requested()) {
      while (quiet_.load() && !st.stop_requested()) std::this_thread::sleep_for(Millis(1));
      {
        std::unique_lock lock(tavo::netMeter::mut1);
        if (quiet_.load()) continue;  // queued before the quiet spell began
        if (!meter_->LinkState()) {
          find(slot);
        } else {
          call(slot, pick(rng), rng);
        }
      }
      // A pause now and then leaves mut1 free, so that the timer's ticks get their turn too.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(rng)));
    }
  }

  // Runs on the timer's worker thread, holding mut1.
  void tick(double seq) {
    const auto n = static_cast<long long>(seq);
    if (lastTick_ != 0 && n != lastTick_ + 1)
      counters_.fail("DataReadyEvent " + std::to_string(n) + " followed " + std::to_string(lastTick_));
    lastTick_ = n;
    ++ticks_;
    // Every fourth tick reads a value from inside the subscriber, as hosts do.
    if (n % 4 == 0 && meter_) {
      static Rng rng(opt_.seed);
      static const Op power = ops_.front();
      call(kTimerSlot, power, rng);
    }
  }

  // The fault thread: mostly a healthy meter, now and then a fault for a few frames, or a silence
  // or an unplugged cable that lasts long enough (sometimes) to lose the link.
  void breakAndMend(std::stop_token st) {
    Rng rng(opt_.seed * 7919);
    auto pickInt = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto pause = [&](int ms) {
      for (int left = ms; left > 0 && !st.stop_requested(); left -= 50)
        std::this_thread::sleep_for(Millis(std::min(left, 50)));
    };
    while (!st.stop_requested()) {
      pause(pickInt(100, 600));
      const int roll = pickInt(0, 99);
      if (roll < 30) continue;  // leave it healthy a while longer
      check_->setMeterFaulty(true);
      auto add = [&](const char* name, FaultKind k, int times, int param) {
        sim_->addFault(Fault{k, {}, times, param});
        return name;
      };
      const char* what = nullptr;
      int lastsMs = pickInt(100, 1500);  // a fault for a few frames waits this long to be hit
      if (roll < 42) {
        what = add("no acknowledge once", FaultKind::NoAck, 1, 0);
      } else if (roll < 50) {
        what = add("wrong acknowledge once", FaultKind::WrongAck, 1, 0);
      } else if (roll < 58) {
        what = add("corrupt reply checksum", FaultKind::CorruptReplyChecksum, pickInt(1, 3), 0);
      } else if (roll < 65) {
        what = add("reply cut short", FaultKind::CutReply, 1, pickInt(0, 3));
      } else if (roll < 72) {
        what = add("train cut short", FaultKind::CutTrain, 1, pickInt(0, 10));
      } else if (roll < 76) {
        what = add("garbage bytes", FaultKind::Garbage, 1, pickInt(1, 5));
      } else if (roll < 81) {
        what = add("slow answers", FaultKind::Slow, pickInt(1, 10), pickInt(20, static_cast<int>(kSlowFaultMaxMs)));
      } else if (roll < 88) {
        // The power reading refused twice, with the resync in between answered: the one error.
        sim_->addFault(Fault{FaultKind::NoAck, Fault::code(7, 16), 2, 0});
        what = "power reading refused twice";
        lastsMs = 4000;  // long enough for some thread to ask for the power
      } else if (roll < 91) {
        what = add("silence", FaultKind::NoAck, -1, 0);
        lastsMs = pickInt(500, 6000);
      } else if (roll < 95) {
        what = add("unplug at the next frame", FaultKind::Unplug, 1, 0);
        lastsMs = pickInt(500, 6000);
      } else {
        sim_->unplug(true);
        what = "unplugged";
        lastsMs = pickInt(500, 6000);
      }
      {
        std::lock_guard lock(counters_.m);
        ++counters_.faults[what];
      }
      pause(lastsMs);
      sim_->clearFaults();
      sim_->unplug(false);
      check_->setMeterFaulty(false);
    }
  }

  int report() {
    const auto failures = [&] {
      auto f = check_->failures();
      std::lock_guard lock(counters_.m);
      f.insert(f.end(), counters_.failures.begin(), counters_.failures.end());
      return f;
    }();
    std::lock_guard lock(counters_.m);
    std::uint64_t total = 0;
    std::uint64_t errors = 0;
    double busy = 0;  // calls are serialised by mut1, so their times add up to its held time
    for (const auto& [name, sec] : counters_.seconds) busy += sec;
    std::printf("zudrvnet_stress: %d s, seed %u, %d host threads, timer at %.0f ms\n", opt_.seconds, opt_.seed,
                opt_.threads, kPollMs);
    std::printf("  %-22s %8s %8s %9s\n", "call", "calls", "comm.err", "mean ms");
    for (const auto& [name, n] : counters_.calls) {
      const auto e = counters_.commErrors.count(name) ? counters_.commErrors.at(name) : 0;
      std::printf("  %-22s %8llu %8llu %9.1f\n", name.c_str(), static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(e), counters_.seconds[name] * 1000 / static_cast<double>(n));
      total += n;
      errors += e;
    }
    std::printf("  calls %llu (communication errors %llu), searches %llu (found %llu)\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(errors),
                static_cast<unsigned long long>(counters_.finds),
                static_cast<unsigned long long>(counters_.foundMeter));
    std::printf(
        "  mut1 held by calls %.0f%% of the run; DataReadyEvents %llu (%.1f a second, the period asks for %.0f)\n",
        busy * 100 / opt_.seconds, static_cast<unsigned long long>(ticks_.load()),
        static_cast<double>(ticks_.load()) / opt_.seconds, 1000.0 / kPollMs);
    std::printf("  faults:");
    for (const auto& [name, n] : counters_.faults)
      std::printf(" %s %llu;", name.c_str(), static_cast<unsigned long long>(n));
    std::printf("\n  link losses on the wire %llu, DisconnectEvents %llu, of them repeats on a closed port %llu\n",
                static_cast<unsigned long long>(check_->losses()), static_cast<unsigned long long>(check_->events()),
                static_cast<unsigned long long>(check_->repeats()));
    for (const auto& [name, n] : check_->repeatsByCall())
      std::printf("    repeat raised during %s: %llu\n", name.c_str(), static_cast<unsigned long long>(n));
    std::printf("  longest call: %.0f%% of its documented bound\n", watchdog_.worstShare() * 100);
    std::vector<std::string> all = failures;
    if (multi_) {
      const auto m = multi_->report();
      all.insert(all.end(), m.begin(), m.end());
    }
    bool clean = all.empty() && total > 0;
    for (const auto& f : all) std::printf("  FAIL: %s\n", f.c_str());
    if (opt_.strictEvents && check_->repeats() > 0) {
      std::printf("  FAIL: --strict-events: %llu DisconnectEvents without a new link loss\n",
                  static_cast<unsigned long long>(check_->repeats()));
      clean = false;
    }
    if (total == 0) std::printf("  FAIL: no call completed\n");
    std::printf("%s\n", clean ? "CLEAN" : "NOT CLEAN");
    return clean ? 0 : 1;
  }

  Options opt_;
  std::vector<Op> ops_;
  int totalWeight_ = 0;
  std::shared_ptr<zusim::Meter> sim_ = std::make_shared<zusim::Meter>();
  std::shared_ptr<LinkLossCheck> check_ = std::make_shared<LinkLossCheck>();
  Counters counters_;
  std::size_t mainSlot_;
  Watchdog watchdog_;
  std::unique_ptr<tavo::netMeter> meter_;
  std::unique_ptr<MultiMeter> multi_;
  long long lastTick_ = 0;  // timer thread only
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<bool> quiet_{false};
  tavo::EventHandler onDisconnect_ = [this](double) { check_->onDisconnectEvent(tCall); };
  tavo::EventHandler onTick_ = [this](double seq) { tick(seq); };
};

int usage(const char* why) {
  std::fprintf(stderr,
               "%s%susage: zudrvnet_stress --seconds N [--seed S] [--threads T] [--slack F] [--strict-events]\n"
               "                       [--meters M [--tick-floor F]]\n"
               "  Runs T host threads (default 8) and the polling timer against a simulated meter whose\n"
               "  faults come and go, for N seconds. Exit status 0 only when clean.\n"
               "  --slack F         scale the per-call deadlines (sanitizer builds run slower)\n"
               "  --strict-events   also fail on DisconnectEvents raised again for a port already closed\n"
               "  --meters M        M zudrv::Meter objects beside it (2 to 16), each with two host threads\n"
               "                    and ticks at 10 ms; the last is destroyed and found again over and over\n"
               "  --tick-floor F    fail when a lasting one gets fewer than F times the ticks its period\n"
               "                    asks for (default 0.1; two threads calling in a loop leave it 20 to 30 %%)\n",
               why, *why ? "\n" : "");
  return 2;
}

}  // namespace
}  // namespace zustress

int main(int argc, char** argv) {
  zustress::Options o;
  bool haveSeconds = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    try {
      if (a == "--seconds" && hasValue) {
        o.seconds = std::stoi(argv[++i]);
        haveSeconds = o.seconds > 0;
      } else if (a == "--seed" && hasValue) {
        o.seed = static_cast<unsigned>(std::stoul(argv[++i]));
      } else if (a == "--threads" && hasValue) {
        o.threads = std::stoi(argv[++i]);
      } else if (a == "--slack" && hasValue) {
        o.slack = std::stod(argv[++i]);
      } else if (a == "--meters" && hasValue) {
        o.meters = std::stoi(argv[++i]);
      } else if (a == "--tick-floor" && hasValue) {
        o.tickFloor = std::stod(argv[++i]);
      } else if (a == "--strict-events") {
        o.strictEvents = true;
      } else {
        return zustress::usage(a == "--help" || a == "-h" ? "" : ("unknown argument: " + a).c_str());
      }
    } catch (const std::exception&) {
      return zustress::usage(("bad value for " + a).c_str());
    }
  }
  if (!haveSeconds || o.threads < 1 || o.threads > 64 || !(o.slack >= 1.0) || o.meters < 0 || o.meters == 1 ||
      o.meters > 16 || !(o.tickFloor >= 0.0 && o.tickFloor <= 1.0))
    return zustress::usage("--seconds N (N > 0) is required");
  zustress::Stress stress(o);
  return stress.run();
}
