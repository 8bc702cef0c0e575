#pragma once
// A recursive mutex that serves waiting threads in the order they came. std::mutex promises no
// order, and a thread that calls in a loop can keep every other waiter (a polling tick among them)
// out for good.

#include <condition_variable>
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
  bool lock(const std::stop_token& stop);
  void unlock();

 private:
  void advance();  // to the next ticket still waiting; m_ held

  std::mutex m_;
  std::condition_variable_any cv_;
  std::uint64_t next_ = 0;     // the ticket the next waiter takes
  std::uint64_t serving_ = 0;  // the ticket whose turn it is
  std::vector<std::uint64_t> abandoned_;
  std::thread::id owner_;
  unsigned depth_ = 0;
};

}  // namespace zudrv::platform
