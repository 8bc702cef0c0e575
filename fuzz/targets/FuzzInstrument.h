#pragma once
// An instrument whose every answer comes from the fuzz input, behind the serial port of the
// library ("fuzz:<n>" device paths), on the platform clock.
//
// Each four-byte command frame the host writes takes one answer from the front of the input:
//
//   control byte c
//     c & 0x03      0, 1: acknowledge with the frame's checksum; 2: acknowledge with the next input
//                   byte; 3: no acknowledge
//     c >> 2 & 0x07 reply packets; 7: the next input byte gives the count
//     c & 0x20      packets are four raw input bytes; else three payload bytes and their checksum
//     c & 0x40      the next input byte is how many bytes of the answer go out at all
//     c & 0x80      the next input byte times 20 ms is how late the answer starts
//   then the reply packets.
//
// An input that has run out answers nothing: the meter has gone silent.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Harness.h"
#include "ZUDrvNet/platform/Clock.h"
#include "ZUDrvNet/ports/Transport.h"

namespace zufuzz {

namespace answer {
inline constexpr std::uint8_t kAckGood = 0x00;
inline constexpr std::uint8_t kAckGiven = 0x02;
inline constexpr std::uint8_t kAckNone = 0x03;
inline constexpr std::uint8_t kAckMask = 0x03;
inline constexpr int kPacketsShift = 2;
inline constexpr std::uint8_t kPacketsMask = 0x07;
inline constexpr std::uint8_t kPacketsGiven = 7;
inline constexpr std::uint8_t kRaw = 0x20;
inline constexpr std::uint8_t kCut = 0x40;
inline constexpr std::uint8_t kLate = 0x80;
inline constexpr long long kLateStepMs = 20;
}  // namespace answer

// The instrument's side, shared by every port the library opens on it.
class FuzzedWire {
 public:
  // For making seeds: answers each frame with `source` (a simulator, say) instead of the input,
  // and appends the answer to `log` in the input's own encoding.
  using Source = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t, 4>)>;

  explicit FuzzedWire(Input& in) : in_(in) {}
  FuzzedWire(Input& in, Source source, std::vector<std::uint8_t>* log)
      : in_(in), source_(std::move(source)), log_(log) {}

  void frame(std::span<const std::uint8_t, 4> bytes, zudrv::platform::TimePoint at);
  std::optional<std::uint8_t> take(zudrv::platform::TimePoint now);
  std::optional<zudrv::platform::TimePoint> nextDue() const;
  void dropArrived(zudrv::platform::TimePoint now);
  int frames() const { return frames_; }

 private:
  struct Out {
    zudrv::platform::TimePoint due;
    std::uint8_t byte;
  };
  std::vector<std::uint8_t> answer(std::span<const std::uint8_t, 4> bytes);
  std::vector<std::uint8_t> recorded(std::span<const std::uint8_t, 4> bytes);

  Input& in_;
  Source source_;
  std::vector<std::uint8_t>* log_ = nullptr;
  std::deque<Out> out_;
  long long lateMs_ = 0;
  int frames_ = 0;
};

// Maps serial ports 0 to 15 to `wire` while it lives; only the ports whose bit is set in `openMask`
// open.
class FuzzedPorts {
 public:
  FuzzedPorts(FuzzedWire& wire, std::uint16_t openMask);
  ~FuzzedPorts();
  FuzzedPorts(const FuzzedPorts&) = delete;
  FuzzedPorts& operator=(const FuzzedPorts&) = delete;
};

}  // namespace zufuzz
