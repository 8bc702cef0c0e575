#pragma once
// Several zudrv::Meter objects at once, each on its own simulated meter served on a pseudo-terminal
// (opened by path, so that the described search over port numbers never reaches them): per meter a
// thread calling in a loop without a pause, a thread with mixed calls and short pauses, and ticks
// at 10 ms whose callback reads the power now and then. One more meter is found, used and destroyed
// over and over while the others work. The simulators stay healthy: every failed call is a fault.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Watchdog.h"

namespace zusim {
class Meter;
class PtyServer;
}  // namespace zusim

namespace zustress {

struct MultiOptions {
  int meters = 4;  // the last one is the one destroyed and found again
  unsigned seed = 1;
  double slack = 1.0;
  double tickFloor = 0.1;  // ticks each lasting meter must get, as a share of those its period asks for
};

#ifdef _WIN32
// Its simulators are served on pseudo-terminals, which Windows has not: --meters fails there.
class MultiMeter {
 public:
  explicit MultiMeter(const MultiOptions& /*o*/) {}
  bool start() { return false; }
  void stop() {}
  std::vector<std::string> report() { return {"--meters serves on pseudo-terminals, which Windows has not"}; }
};
#else
class MultiMeter {
 public:
  explicit MultiMeter(const MultiOptions& o);
  ~MultiMeter();
  MultiMeter(const MultiMeter&) = delete;
  MultiMeter& operator=(const MultiMeter&) = delete;

  // False, with a failure recorded, when a meter could not be found.
  bool start();
  void stop();
  // Prints the counts; the failures, each one line.
  std::vector<std::string> report();

 private:
  struct Lasting;
  void fail(std::string what);
  void hostLoop(const std::stop_token& st, Lasting& m, std::size_t slot, bool tight);
  void cycle(const std::stop_token& st, std::size_t slot);

  MultiOptions opt_;
  std::vector<std::shared_ptr<zusim::Meter> > sims_;
  std::vector<std::unique_ptr<zusim::PtyServer> > servers_;
  std::vector<std::unique_ptr<Lasting> > lasting_;
  std::unique_ptr<Watchdog> watchdog_;  // while the threads run
  std::vector<std::jthread> threads_;
  std::mutex m_;
  std::vector<std::string> failures_;
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<std::uint64_t> cycleTicks_{0};
  std::atomic<std::uint64_t> cycleCalls_{0};
  std::atomic<std::uint64_t> cycleLost_{0};
};
#endif

}  // namespace zustress
