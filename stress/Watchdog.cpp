/*
 * Callers publish a start, a bound and a name in their slot's atomics, and one thread polls them
 * every 50 ms without a lock, so it can still report when the callers are stuck. A non-null name
 * marks a call in flight. A slot holds one call, so begin() and end() must alternate on it.
 */
#include "Watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace zustress {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// thread_ is declared last, so the slots and the stall clock exist before watch() reads them.
Watchdog::Watchdog(std::size_t slots, Millis stallLimit)
    : slots_(slots), stallLimit_(stallLimit), lastEndNs_(nowNs()), thread_([this](std::stop_token st) { watch(st); }) {}

Watchdog::~Watchdog() {
  thread_.request_stop();
  thread_.join();
}

void Watchdog::begin(std::size_t slot, const char* name, Millis bound) {
  auto& s = slots_.at(slot);
  s.boundNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(bound).count());
  s.startNs.store(nowNs());
  // Stored last, so that a watcher seeing the name also sees this call's start and bound.
  s.name.store(name);
}

void Watchdog::end(std::size_t slot) {
  auto& s = slots_.at(slot);
  const std::int64_t end = nowNs();
  const std::int64_t bound = s.boundNs.load();
  if (bound > 0) {
    // In thousandths: 3 s of an 8 s bound gives 375.
    const std::int64_t share = (end - s.startNs.load()) * 1000 / bound;
    std::int64_t worst = worstPermille_.load();
    while (share > worst && !worstPermille_.compare_exchange_weak(worst, share)) {
    }
  }
  s.name.store(nullptr);
  lastEndNs_.store(end);
}

void Watchdog::watch(std::stop_token st) {
  const std::int64_t stallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(stallLimit_).count();
  while (!st.stop_requested()) {
    std::this_thread::sleep_for(Millis(50));
    const std::int64_t now = nowNs();
    bool busy = false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const char* name = slots_[i].name.load();
      if (!name) continue;
      busy = true;
      // Negative for a call begun after `now` was taken, which counts as within its bound.
      const std::int64_t ran = now - slots_[i].startNs.load();
      if (ran > slots_[i].boundNs.load()) {
        std::fprintf(stderr,
                     "zudrvnet_stress: DEADLOCK? %s on thread %zu has not returned after %lld ms (its documented waits "
                     "allow %lld ms)\n",
                     name, i, static_cast<long long>(ran / 1000000),
                     static_cast<long long>(slots_[i].boundNs.load() / 1000000));
        std::abort();
      }
    }
    // A call in flight is covered by its own deadline; with none in flight, somebody should get mut1.
    if (busy) {
      // Without this, a call longer than the stall limit could look like a stall between end()
      // clearing the name and storing its time.
      lastEndNs_.store(now);
    } else if (now - lastEndNs_.load() > stallNs) {
      std::fprintf(stderr, "zudrvnet_stress: DEADLOCK? no call has started or completed for %lld ms\n",
                   static_cast<long long>((now - lastEndNs_.load()) / 1000000));
      std::abort();
    }
  }
}

}  // namespace zustress
