#pragma once
// A recursive mutex that serves waiting threads in the order they came. std::mutex promises no
// order, and a thread that calls in a loop can keep every other waiter (a polling tick among them)
// out for good. A waiter that asks to go first (the tick) is served after the holder under way,
// ahead of the queue.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace zudrv::platform {

class FairMutex {
 public:
  void lock() { (void)lock(std::stop_token{}); }
  // False, without the lock, when `stop` is requested before this thread's turn came.
  bool lock(const std::stop_token& stop, bool first = false);
  // Takes it only when it is free and nobody waits for it, or when this thread holds it already.
  bool try_lock();
  void unlock();
  // Threads waiting now, the queue and those that go first.
  [[nodiscard]] std::size_t waiting();

 private:
  void advance();  // to the next ticket still waiting; m_ held

  std::mutex m_;
  std::condition_variable_any cv_;
  std::uint64_t next_ = 0;     // the ticket the next waiter takes
  std::uint64_t serving_ = 0;  // the ticket whose turn it is
  std::vector<std::uint64_t> abandoned_;
  unsigned first_ = 0;    // waiters that go first
  unsigned waiters_ = 0;  // threads in the condition's wait now
  std::thread::id owner_;
  unsigned depth_ = 0;
  bool ownerTicketed_ = false;  // the holder came through the queue: its release moves the queue on
};

}  // namespace zudrv::platform
