#include "ZUDrvNet/platform/FairMutex.h"

#include <algorithm>

namespace zudrv::platform {

bool FairMutex::lock(const std::stop_token& stop) {
  std::unique_lock l(m_);
  const auto me = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  const std::uint64_t ticket = next_++;
  if (!cv_.wait(l, stop, [&] { return serving_ == ticket && depth_ == 0; })) {
    // Gave up: the ticket is skipped when its turn comes, or now if the turn is already here.
    if (serving_ == ticket && depth_ == 0) {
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
  return true;
}

void FairMutex::unlock() {
  std::lock_guard l(m_);
  if (--depth_ > 0) return;
  owner_ = {};
  ++serving_;
  advance();
  cv_.notify_all();
}

void FairMutex::advance() {
  for (auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_); it != abandoned_.end();
       it = std::find(abandoned_.begin(), abandoned_.end(), serving_)) {
    abandoned_.erase(it);
    ++serving_;
  }
}

}  // namespace zudrv::platform
