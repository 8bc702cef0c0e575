#pragma once
// Deadlines for calls in flight. Each thread owns one slot; a watchdog thread aborts the process,
// with a message naming the call, as soon as a call outlives its deadline, or when no call has been
// in flight for too long (every thread waiting for a lock that nobody gives back).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zustress {

using Millis = std::chrono::milliseconds;

class Watchdog {
 public:
  Watchdog(std::size_t slots, Millis stallLimit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // `name` must outlive the call (a literal).
  void begin(std::size_t slot, const char* name, Millis bound);
  void end(std::size_t slot);

  // Longest call seen, as a share of its bound (1.0 would have aborted).
  double worstShare() const { return worstPermille_.load() / 1000.0; }

  // Marks a call for its whole scope.
  class Scope {
   public:
    Scope(Watchdog& w, std::size_t slot, const char* name, Millis bound) : w_(w), slot_(slot) {
      w_.begin(slot, name, bound);
    }
    ~Scope() { w_.end(slot_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Watchdog& w_;
    std::size_t slot_;
  };

 private:
  struct Slot {
    std::atomic<const char*> name{nullptr};
    std::atomic<std::int64_t> startNs{0};
    std::atomic<std::int64_t> boundNs{0};
  };
  void watch(std::stop_token st);

  std::vector<Slot> slots_;
  Millis stallLimit_;
  std::atomic<std::int64_t> lastEndNs_;
  std::atomic<std::int64_t> worstPermille_{0};
  std::jthread thread_;
};

std::int64_t nowNs();

}  // namespace zustress
