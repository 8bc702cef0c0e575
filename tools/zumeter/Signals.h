#pragma once
// SIGINT, SIGTERM and SIGHUP in every command. The library sets a serial device to 9600 baud, raw,
// and puts its settings back when it closes it; a signal that ends the process midway (a memory
// read, say) would leave them changed. So the settings each device had are kept from before the
// library opens it, put back by the signal handler, and the signal then ends the process as usual.
// watch asks for the signals instead, to switch the meter's timer off and unlink first.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zumeter {

class TerminalKeeper {
 public:
  TerminalKeeper();  // installs the handlers
  ~TerminalKeeper();
  TerminalKeeper(const TerminalKeeper&) = delete;
  TerminalKeeper& operator=(const TerminalKeeper&) = delete;
  // Keeps the settings of the device at `path`; a path that is no terminal is left alone.
  void keep(const std::string& path);
};

// What a waiting loop sleeps on: the rows of the meters' watches, their ends, a stop. Read count()
// before looking at what is there; wait(seen) then returns on anything that came after.
class Wakeup {
 public:
  // From any thread but a signal handler.
  void notify() {
    {
      std::lock_guard lock(m_);
      ++count_;
    }
    cv_.notify_all();
  }
  [[nodiscard]] std::uint64_t count() {
    std::lock_guard lock(m_);
    return count_;
  }
  void wait(std::uint64_t seen, std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    std::unique_lock lock(m_);
    const auto woken = [&] { return count_ != seen; };
    if (until)
      cv_.wait_until(lock, *until, woken);
    else
      cv_.wait(lock, woken);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

// While a StopRequest lives, the three signals only note themselves (watch ends its loop), and
// wake `wake`, which must outlive the request.
class StopRequest {
 public:
  explicit StopRequest(Wakeup* wake = nullptr);
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;
  [[nodiscard]] static bool requested();

 private:
  struct Bridge;
  std::unique_ptr<Bridge> bridge_;
};

// Ends the process by the signal a StopRequest noted, if it was SIGTERM or SIGHUP, so that the
// caller sees the usual status; returns otherwise (nothing noted, or Ctrl-C, which ends a watch
// with status 0).
void endBySignalNoted();

}  // namespace zumeter
