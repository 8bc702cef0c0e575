#pragma once
// One meter as scpi holds it: found or searched for, shared by every connection to its port.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "Session.h"

namespace zumeter::scpi {

struct Channel {
  Channel(Session& session, std::size_t i) : s(session), index(i) {}
  Session& s;
  std::size_t index;
  // Shared by the commands; the search takes it alone.
  std::shared_mutex use;
  std::atomic<bool> found{false};
  std::optional<std::uint32_t> serialNumber;  // of the meter found first; another one is not it
  int readings = 0;                           // test aid: for --simulate-unplug-after

  std::mutex m;  // wakes the search
  std::condition_variable lostOrStopping;

  // Runs `f` on the meter; false, without running it, while the link is lost.
  bool with(const std::function<void(zudrv::Meter&)>& f) {
    if (!found) return false;
    std::shared_lock lock(use, std::try_to_lock);
    if (!lock.owns_lock() || !found) return false;
    f(s.meter(index));
    return true;
  }
  void lost() {
    {
      std::lock_guard lock(m);
      found = false;
    }
    lostOrStopping.notify_all();
  }
};

}  // namespace zumeter::scpi
