#pragma once
// Waits in real time, generously, for what a worker thread does.

#include <chrono>
#include <thread>

namespace zutest {

template <typename P>
bool eventually(P pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zutest
