#pragma once
// Tells link losses from the wire, independently of the library's own bookkeeping, and matches
// every DisconnectEvent against them.
//
// A link loss is the close of the device right after the host's resynchronisation found the
// meter silent: three zero packets in a row with no acknowledge. Every such close must be followed
// by exactly one DisconnectEvent before the thread that closed lets go of mut1, and no event may
// come without one. The library also raises the event again when a packet is sent on a port that
// is already closed (the write is refused, resynchronisation fails); those are counted apart, by
// the call that caused them.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ZUDrvNet/ports/capture/Recording.h"

namespace zustress {

class LinkLossCheck final : public ZURS232::CaptureSink {
 public:
  void record(const ZURS232::CaptureEvent& e) override;

  // From the DisconnectEvent subscriber; `call` is what the raising thread was doing.
  void onDisconnectEvent(const char* call);
  // After a call, with mut1 still held: a loss the library did not signal is a failure.
  void afterCall(const char* call);

  // True while a "loss-capable" fault may explain a link loss (set by the fault thread).
  void setMeterFaulty(bool faulty);

  std::uint64_t losses() const { return losses_.load(); }
  std::uint64_t events() const { return events_.load(); }
  std::uint64_t repeats() const { return repeats_.load(); }
  std::vector<std::string> failures() const;
  std::map<std::string, std::uint64_t> repeatsByCall() const;

 private:
  void fail(std::string what);

  // Wire state; record() runs under mut1, on whichever thread talks.
  bool open_ = false;
  bool awaitingAck_ = false;
  bool lastWasZero_ = false;
  int unansweredZeros_ = 0;
  int pendingLoss_ = 0;

  std::atomic<bool> faulty_{false};
  std::atomic<std::int64_t> healthySinceNs_{0};
  std::atomic<std::uint64_t> losses_{0};
  std::atomic<std::uint64_t> events_{0};
  std::atomic<std::uint64_t> repeats_{0};
  mutable std::mutex m_;
  std::vector<std::string> failures_;
  std::map<std::string, std::uint64_t> repeatsByCall_;
};

}  // namespace zustress
