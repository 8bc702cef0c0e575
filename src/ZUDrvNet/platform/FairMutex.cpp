#include "ZUDrvNet/platform/FairMutex.h"

#include <algorithm>

namespace zudrv::platform {

bool FairMutex::lock(const std::stop_token& stop, bool first) {
  std::unique_lock l(m_);
  const auto me = std::this_thread::get_id();
  if (depth_ > 0 && owner_ == me) {
    ++depth_;
    return true;
  }
  if (first) {
    ++first_;
    const bool got = cv_.wait(l, stop, [&] { return depth_ == 0; });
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
  if (!cv_.wait(l, stop, [&] { return serving_ == ticket && depth_ == 0 && first_ == 0; })) {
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
  cv_.notify_all();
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
