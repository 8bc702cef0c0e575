#pragma once
// A simulated instrument: the meter's side of the packet protocol, with faults a test can switch on.
//
// Bytes are framed in fours; a pause longer than frameGap() in the byte stream starts a new frame,
// which is what the host's resynchronisation pause relies on. A frame with a good checksum is
// acknowledged with that checksum and answered; one with a bad checksum is ignored. Commands are
// looked up by (current group, code); unknown ones are acknowledged and get no reply, as older
// firmware does. Command families add their handlers with on() and keep their state in state<T>().

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <typeindex>
#include <vector>

#include "ZUDrvNet/platform/Clock.h"

namespace zusim {

using TimePoint = zudrv::platform::TimePoint;
using Payload = std::array<std::uint8_t, 3>;

inline std::uint8_t checksum(const Payload& p) { return static_cast<std::uint8_t>(~(p[0] + p[1] + p[2])); }

// Identity and status of the simulated meter.
struct Settings {
  std::uint8_t instrumentType = 1;
  std::uint16_t serialNumber = 4660;
  std::uint8_t firmwareHi = 0x02;  // 0x0205: version 517
  std::uint8_t firmwareLo = 0x05;
  std::uint8_t capability1 = 0x00;  // capability reply byte 1 (0x10: display type)
  std::uint8_t capability2 = 0x08;  // capability reply byte 2 (0x08: return loss)
  std::uint8_t status = 0x00;       // status byte of the status query
};

// What the meter does with one good frame.
struct Answer {
  bool ack = true;
  std::vector<Payload> replies;  // each sent with its checksum, one after the other

  static Answer acknowledge() { return {}; }
  static Answer reply(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) { return {true, {{b0, b1, b2}}}; }
  static Answer train(std::vector<Payload> packets) { return {true, std::move(packets)}; }
  static Answer refuse() { return {false, {}}; }
};

enum class FaultKind {
  NoAck,                 // the frame is lost: no acknowledge, nothing done
  WrongAck,              // acknowledged with a wrong byte, nothing done
  CorruptReplyChecksum,  // every reply packet carries a wrong checksum
  CutReply,              // only `param` bytes of the first reply are sent
  CutTrain,              // only `param` reply packets are sent
  Garbage,               // `param` stray bytes go out before the acknowledge
  Slow,                  // everything sent is `param` ms late
  Unplug,                // from this frame on the meter is silent (nothing is done)
};

struct Fault {
  FaultKind kind;
  // Which frames it hits (payload, current group); empty hits every frame.
  std::function<bool(const Payload&, std::uint8_t group)> match;
  int times = -1;  // how many frames it hits; -1 for ever
  int param = 0;

  static std::function<bool(const Payload&, std::uint8_t)> payload(Payload p) {
    return [p](const Payload& q, std::uint8_t) { return q == p; };
  }
  static std::function<bool(const Payload&, std::uint8_t)> code(std::uint8_t group, std::uint8_t code) {
    return [group, code](const Payload& q, std::uint8_t g) { return g == group && q[0] == code; };
  }
};

struct Received {
  Payload payload;
  std::uint8_t checksum;
  bool checksumOk;
  std::uint8_t group;  // the meter's group when it arrived
};

class Meter {
 public:
  using Handler = std::function<Answer(Meter&, const Payload&)>;

  Meter();  // installs every command group the simulator knows

  // Every method locks the meter: transports and tests may use it from different threads.
  // Handlers run under the lock and may use the meter freely.
  std::recursive_mutex& mutex() const { return m_; }

  Settings& settings() { return settings_; }
  // Family state, created on first use.
  template <typename T>
  T& state() {
    std::lock_guard lock(m_);
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *std::static_pointer_cast<T>(slot);
  }

  void on(std::uint8_t group, std::uint8_t code, Handler h);
  // A group the meter can be switched into with (group, 0, 0).
  void addGroup(std::uint8_t group);
  std::uint8_t group() const;
  void setGroup(std::uint8_t group);

  // Transport side. Where several transports serve one meter, each passes itself as `from`, and
  // the answers go to the one the last bytes came from (answersTo).
  void receive(std::span<const std::uint8_t> bytes, TimePoint at, const void* from = nullptr);
  bool answersTo(const void* transport) const;
  std::optional<TimePoint> nextDue() const;
  // The next byte if it has arrived by `now`.
  std::optional<std::uint8_t> take(TimePoint now);
  // Drops what has arrived by `now` (the host's purge).
  void dropArrived(TimePoint now);

  // Faults.
  void addFault(Fault f);
  void clearFaults();
  void unplug(bool gone = true);
  bool unplugged() const;

  // Traffic: the most recent kReceivedKept frames, oldest first, so that a long session stays
  // flat in memory; framesReceived() counts every frame. A meter that serves a program rather than
  // a test keeps none (keepReceived(0)): the record would grow with each frame up to its length.
  std::vector<Received> received() const;
  std::vector<Payload> payloads() const;  // good frames only
  std::uint64_t framesReceived() const;   // since construction or the last clearReceived()
  void clearReceived();
  static constexpr std::size_t kReceivedKept = 65536;
  void keepReceived(std::size_t frames);

  // Timing of what the meter sends.
  void setLatency(std::chrono::microseconds firstByte);
  void setByteTime(std::chrono::nanoseconds perByte);  // pacing; 0 sends all at once
  void setFrameGap(std::chrono::milliseconds gap);
  // Ten bits (start, eight data, stop) at 9600 baud: 1041.67 us.
  static constexpr std::chrono::nanoseconds kByteTime9600{10'000'000'000LL / 9600};

 private:
  Answer dispatch(const Payload& p);
  void handleFrame(const std::array<std::uint8_t, 4>& frame, TimePoint at);
  void emit(std::span<const std::uint8_t> bytes, TimePoint at);

  mutable std::recursive_mutex m_;
  Settings settings_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::map<std::pair<std::uint8_t, std::uint8_t>, Handler> handlers_;
  std::vector<std::uint8_t> groups_;
  std::uint8_t group_ = 0;

  const void* lastFrom_ = nullptr;
  std::vector<std::uint8_t> partial_;
  std::optional<TimePoint> lastByte_;
  TimePoint inputDone_{};
  struct Out {
    TimePoint due;
    std::uint8_t byte;
  };
  std::deque<Out> out_;
  std::vector<Fault> faults_;
  bool unplugged_ = false;
  std::deque<Received> received_;
  std::size_t receivedKept_ = kReceivedKept;
  std::uint64_t framesReceived_ = 0;

  std::chrono::microseconds latency_{0};
  std::chrono::nanoseconds byteTime_{0};
  std::chrono::milliseconds frameGap_{100};
};

// Command groups, each in its own file; the Meter constructor installs them all.
void installSystemGroup(Meter& m);

}  // namespace zusim
