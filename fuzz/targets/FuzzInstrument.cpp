/*
 * Plays the instrument's end of the serial line: bytes the library writes are gathered into
 * four-byte frames, each frame queues an answer on the wire, and reads hand those bytes out once
 * they are due. Ports opened on the wire share its one queue, so bytes still on their way survive
 * a close and reopen. A read with nothing due sleeps on the platform clock until the next byte or
 * its deadline. FuzzedPorts installs factories that look the wire up in a global mapping at each
 * open, so the wire must outlive the ports made from it.
 */
#include "FuzzInstrument.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "ZUDrvNet/ports/RS232.h"

namespace zufuzz {

namespace platform = zudrv::platform;
using ZURS232::IoResult;

namespace {

constexpr long long kLongestWaitMs = 1500;  // no read of the library waits longer

// Complement of the low eight bits of the sum: 1, 2 and 3 add up to 0x06 and give 0xF9.
std::uint8_t sum(std::uint8_t a, std::uint8_t b, std::uint8_t c) { return static_cast<std::uint8_t>(~(a + b + c)); }

class FuzzedPort final : public ZURS232::Transport {
 public:
  explicit FuzzedPort(FuzzedWire& wire) : wire_(wire) {}
  IoResult write(std::span<const std::uint8_t> bytes) override {
    for (const auto b : bytes) {
      partial_.push_back(b);
      if (partial_.size() == 4) {
        const std::array<std::uint8_t, 4> frame{partial_[0], partial_[1], partial_[2], partial_[3]};
        partial_.clear();
        wire_.frame(frame, platform::now());
      }
    }
    return IoResult::Ok;
  }
  IoResult read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) override {
    if (wait.count() < 0 || wait.count() > kLongestWaitMs)
      finding("a read waits " + std::to_string(wait.count()) + " ms, beyond every documented wait time");
    const auto clock = platform::clock();
    // One deadline covers the whole buffer, not each byte. Bytes taken before a timeout are
    // already off the wire and stay in the buffer.
    const auto deadline = clock->now() + wait;
    for (auto& b : buffer) {
      for (;;) {
        if (const auto byte = wire_.take(clock->now())) {
          b = *byte;
          break;
        }
        const auto due = wire_.nextDue();
        if (!due || *due > deadline) {
          clock->sleepUntil(deadline);
          return IoResult::Timeout;
        }
        clock->sleepUntil(*due);
      }
    }
    return IoResult::Ok;
  }
  void purge() override { wire_.dropArrived(platform::now()); }
  void close() override {}

 private:
  FuzzedWire& wire_;
  // Start of a frame whose remaining bytes come with a later write.
  std::vector<std::uint8_t> partial_;
};

struct Mapping {
  std::mutex m;
  FuzzedWire* wire = nullptr;
  std::uint16_t openMask = 0;
};
Mapping& mapping() {
  static Mapping m;
  return m;
}

}  // namespace

void FuzzedWire::frame(std::span<const std::uint8_t, 4> bytes, platform::TimePoint at) {
  ++frames_;
  // Must run before the due time is computed, because both functions set lateMs_.
  const auto out = source_ ? recorded(bytes) : answer(bytes);
  // An answer follows whatever is still on its way, as on a serial line.
  auto due = at + std::chrono::milliseconds(lateMs_);
  // Keeps due times ascending, so take, nextDue and dropArrived need only look at the front.
  if (!out_.empty()) due = std::max(due, out_.back().due);
  for (const auto b : out) out_.push_back({due, b});
}

std::vector<std::uint8_t> FuzzedWire::answer(std::span<const std::uint8_t, 4> bytes) {
  lateMs_ = 0;
  if (in_.empty()) return {};  // silent from now on
  const std::uint8_t c = in_.front();
  std::vector<std::uint8_t> out;
  switch (c & answer::kAckMask) {
    case answer::kAckGiven:
      out.push_back(in_.front());
      break;
    case answer::kAckNone:
      break;
    default:
      out.push_back(sum(bytes[0], bytes[1], bytes[2]));
      break;
  }
  std::size_t packets = (c >> answer::kPacketsShift) & answer::kPacketsMask;
  if (packets == answer::kPacketsGiven) packets = in_.front();
  const bool raw = (c & answer::kRaw) != 0;
  // The cut counts the acknowledge too: 3 leaves the acknowledge and half of the first packet.
  const std::size_t keep = (c & answer::kCut) ? in_.front() : SIZE_MAX;
  if (c & answer::kLate) lateMs_ = in_.front() * answer::kLateStepMs;
  // No packet starts on an exhausted input, but one already begun is filled up with zeros.
  for (std::size_t i = 0; i < packets && !in_.empty(); ++i) {
    const std::uint8_t a = in_.front(), b = in_.front(), d = in_.front();
    out.insert(out.end(), {a, b, d, raw ? in_.front() : sum(a, b, d)});
  }
  if (out.size() > keep) out.resize(keep);
  return out;
}

// Returns the trimmed answer that the log encodes, not the source's own bytes: without a valid
// acknowledge nothing remains, and a trailing partial packet is dropped.
std::vector<std::uint8_t> FuzzedWire::recorded(std::span<const std::uint8_t, 4> bytes) {
  lateMs_ = 0;
  auto out = source_(bytes);
  const bool acked = !out.empty() && out[0] == sum(bytes[0], bytes[1], bytes[2]);
  const std::size_t packets = acked ? (out.size() - 1) / 4 : 0;
  if (!acked) out.clear();
  out.resize(acked ? 1 + 4 * packets : 0);
  bool raw = false;
  for (std::size_t i = 0; i < packets; ++i) {
    const auto* p = &out[1 + 4 * i];
    // The raw flag covers the whole answer, so one packet with a wrong checksum makes all of them
    // four bytes long in the log.
    raw = raw || p[3] != sum(p[0], p[1], p[2]);
  }
  std::uint8_t c = acked ? answer::kAckGood : answer::kAckNone;
  // Three packets give 3 << 2 = 0x0C; ten give 7 << 2 = 0x1C, followed by a count byte of 10.
  c |= static_cast<std::uint8_t>(std::min<std::size_t>(packets, answer::kPacketsGiven) << answer::kPacketsShift);
  if (raw) c |= answer::kRaw;
  log_->push_back(c);
  if (packets >= answer::kPacketsGiven) log_->push_back(static_cast<std::uint8_t>(packets));
  for (std::size_t i = 0; i < packets; ++i)
    log_->insert(log_->end(), out.begin() + 1 + 4 * i, out.begin() + (raw ? 5 : 4) + 4 * i);
  return out;
}

std::optional<std::uint8_t> FuzzedWire::take(platform::TimePoint now) {
  if (out_.empty() || out_.front().due > now) return std::nullopt;
  const auto b = out_.front().byte;
  out_.pop_front();
  return b;
}

std::optional<platform::TimePoint> FuzzedWire::nextDue() const {
  if (out_.empty()) return std::nullopt;
  return out_.front().due;
}

// Bytes due later stay queued, so a late answer can still turn up after a purge.
void FuzzedWire::dropArrived(platform::TimePoint now) {
  while (!out_.empty() && out_.front().due <= now) out_.pop_front();
}

FuzzedPorts::FuzzedPorts(FuzzedWire& wire, std::uint16_t openMask) {
  {
    auto& m = mapping();
    std::lock_guard lock(m.m);
    m.wire = &wire;
    m.openMask = openMask;
  }
  for (int p = 0; p < 16; ++p) {
    ZURS232::RS232::SetTransport(p, [p](const std::string&, std::int32_t) -> std::unique_ptr<ZURS232::Transport> {
      auto& m = mapping();
      std::lock_guard lock(m.m);
      if (!m.wire || !(m.openMask & (1u << p))) return nullptr;
      return std::make_unique<FuzzedPort>(*m.wire);
    });
  }
}

// Clears the one global mapping, so two FuzzedPorts must not be alive together.
FuzzedPorts::~FuzzedPorts() {
  auto& m = mapping();
  const std::lock_guard lock(m.m);
  m.wire = nullptr;
  m.openMask = 0;
  for (int p = 0; p < 16; ++p) ZURS232::RS232::SetTransport(p, {});
}

}  // namespace zufuzz
