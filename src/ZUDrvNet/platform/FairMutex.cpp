#include "ZUDrvNet/platform/FairMutex.h"

#include <algorithm>
#include <chrono>

namespace zudrv::platform {

namespace {
// Waits for `ready`, or until `stop` is requested, looking at the stop between bounded waits: a
// stop_token wait registers a stop callback, and MinGW's libstdc++ 12 can leave a thread for ever
// in removing one that the stopping thread runs at that moment.
// `waiters` counts the threads in the wait, so that a release with none waiting wakes nobody.
template <typename Ready>
bool waitOrStop(std::condition_variable_any& cv, std::unique_lock<std::mutex>& l, unsigned& waiters,
                const std::stop_token& stop, Ready ready) {
  constexpr auto kStopCheck = std::chrono::milliseconds(10);
  while (!ready()) {
    if (stop.stop_requested()) return false;
    ++waiters;
    cv.wait_for(l, kStopCheck);
    --waiters;
  }
  return true;
}
}  // namespace

bool FairMutex::lock(const std::stop_token& stop, bool first) {
  std::unique_lock l(m_);
  const auto me = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (first) {
    ++first_;
    const bool got = waitOrStop(cv_, l, waiters_, stop, [&] { return depth_ == 0; });
    --first_;
    if (!got) {
      cv_.notify_all();  // the queue may go on without this waiter
      return false;
    }
    owner_ = me;
    depth_ = 1;
    ownerTicketed_ = false;
    return true;
  }
  const std::uint64_t ticket = next_++;
  if (!waitOrStop(cv_, l, waiters_, stop, [&] { return serving_ == ticket && depth_ == 0 && first_ == 0; })) {
    // Gave up: the ticket is skipped when its turn comes, or now if the turn is already here.
    if (serving_ == ticket) {
      ++serving_;
      advance();
      cv_.notify_all();
    } else {
      abandoned_.push_back(ticket);
    }
    return false;
  }
  owner_ = me;
  depth_ = 1;
  ownerTicketed_ = true;
  return true;
}

bool FairMutex::try_lock() {
  std::lock_guard l(m_);
  const auto me = std::this_thread::get_id();
  if (depth_ > 0) {
    if (owner_ != me) return false;
    ++depth_;
    return true;
  }
  advance();
  if (serving_ != next_ || first_ > 0) return false;
  owner_ = me;
  depth_ = 1;
  ownerTicketed_ = false;
  return true;
}

void FairMutex::unlock() {
  std::lock_guard l(m_);
  if (--depth_ > 0) return;
  owner_ = {};
  if (ownerTicketed_) ++serving_;
  advance();
  // Every exchange takes and releases the lock: the broadcast, a system call's worth of work, only
  // when someone waits (counted under m_, so no waiter can be missed).
  if (waiters_ > 0) cv_.notify_all();
}

std::size_t FairMutex::waiting() {
  std::lock_guard l(m_);
  const auto queued = next_ - serving_ - abandoned_.size() - (depth_ > 0 && ownerTicketed_ ? 1 : 0);
  return static_cast<std::size_t>(queued) + first_;
}

void FairMutex::advance() {
  for (auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_); it != abandoned_.end();
       it = std::find(abandoned_.begin(), abandoned_.end(), serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
}

}  // namespace zudrv::platform
