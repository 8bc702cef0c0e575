#pragma once
// What every fuzz target shares: the input read from both ends, virtual time, and the checks that
// turn "it should not crash or hang" into findings: each public call returns within its wait
// budget, lets no exception out but the documented one, leaves mut1 free, and raises
// DisconnectEvent only with the link closed.

#include <ZUDrvNet/ZUDrvNet.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ZUDrvNet/platform/Clock.h"
#include "zusim/Meter.h"

namespace zufuzz {

using Millis = std::chrono::milliseconds;

// A fuzz input consumed from both ends: the instrument's bytes from the front, the host's calls
// from the back, so that a mutation of one rarely shifts the other. Reads past the end give 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), end_(size) {}
  std::uint8_t front() { return begin_ < end_ ? data_[begin_++] : 0; }
  std::uint8_t back() { return begin_ < end_ ? data_[--end_] : 0; }
  // Two bytes, high first; the reads are sequenced so that every compiler reads them alike.
  std::uint16_t front16() {
    const std::uint8_t hi = front();
    return static_cast<std::uint16_t>((hi << 8) | front());
  }
  std::uint16_t back16() {
    const std::uint8_t hi = back();
    return static_cast<std::uint16_t>((hi << 8) | back());
  }
  bool empty() const { return begin_ >= end_; }
  std::size_t remaining() const { return end_ - begin_; }

 private:
  const std::uint8_t* data_;
  std::size_t begin_ = 0;
  std::size_t end_;
};

// A finding aborts the fuzzer (so libFuzzer saves the input); the regression test installs a
// handler that collects them instead.
using FindingHandler = std::function<void(const std::string&)>;
void setFindingHandler(FindingHandler handler);
void finding(const std::string& what);

// Worst-case virtual time of the documented waits, to bound each public call.
namespace budget {
inline constexpr long long kWait = 1500;  // acknowledge and each reply packet
// The longest Send that keeps the link: the first acknowledge, the pause, three zero packets,
// then zero, group and the packet again, each waited out in full.
inline constexpr long long kSend = kWait + 250 + 3 * 500 + 3 * kWait;
inline constexpr long long exchange(int replies) { return kSend + replies * kWait; }
// A group check: status query, leave (700 ms after the light-source group), enter (800 ms into
// return loss).
inline constexpr long long kVerify = exchange(1) + exchange(0) + 700 + exchange(0) + 800;
// One command with its group check.
inline constexpr long long command(int replies) { return kVerify + exchange(replies); }
// A serial search: per port, the leave and the type and capability queries.
inline constexpr long long kSearch = 16 * (exchange(0) + 700 + command(1) + exchange(1));
// A memory cell: the map (two byte reads, two memory-group commands), the header, up to three
// firmware queries, the stream of up to 33 packets, and up to 96 single byte reads.
inline constexpr long long kMemLoc = 4 * command(1) + command(1) + 3 * command(1) + command(33) + 96 * command(1);
// The new-reading wait: the first read, 61 re-reads 200 ms apart, the last read after 200 ms.
inline constexpr long long kNewReadingWait = 63 * command(4) + 62 * 200;
}  // namespace budget

// One meter object on virtual time, with the checks around each public call.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  tavo::netMeter& meter() { return *meter_; }
  zudrv::platform::VirtualClock& clock() { return *clock_; }
  int disconnects() const { return disconnects_; }

  // Runs one public call and checks it. `mayReopen` for the searches, which close and open the link
  // themselves and may lose it on several ports. Returns false when the call threw the documented
  // error.
  bool call(const char* name, long long budgetMs, const std::function<void()>& f, bool mayReopen = false);

 private:
  std::shared_ptr<zudrv::platform::VirtualClock> clock_;
  std::unique_ptr<tavo::netMeter> meter_;
  tavo::EventHandler onDisconnect_;
  int disconnects_ = 0;
};

// The simulated meter on serial port 1 while this lives; no other port opens.
class SimOnPort1 {
 public:
  explicit SimOnPort1(std::shared_ptr<zusim::Meter> meter);
  ~SimOnPort1();
  SimOnPort1(const SimOnPort1&) = delete;
  SimOnPort1& operator=(const SimOnPort1&) = delete;
};

// mut1 can be taken by another thread (the calling thread may hold it recursively and not know).
bool mutexFreeForOthers();

// Hex of a few bytes, for finding messages.
std::string hex(const std::uint8_t* data, std::size_t size);

}  // namespace zufuzz
