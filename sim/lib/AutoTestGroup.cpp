// Auto-test results in the power-meter group (7): one-way result (17), far unit's serial number
// (18), two-way information (21, and 19 of older firmware) and two-way data (20).
//
// Each result goes out as one continuous byte stream cut into three-byte reply payloads:
//   17: 17, validity, codeAdd | code, serial hi, lo | source hi, lo, reading hi | reading lo, ref hi, lo
//   21: 21, codeAdd, code | master source, master ref hi | master ref lo, master RL offset |
//       slave source, slave ref hi | slave ref lo, slave RL offset
//   20: 20, validity, sequence | slave power, master power hi | master power lo, master RL |
//       slave RL, 0

#include <vector>

#include "zusim/AutoTestSim.h"

namespace zusim {

namespace {
constexpr std::uint8_t kPowerMeter = 7;
constexpr std::uint8_t kOneWay = 17;
constexpr std::uint8_t kRemoteSerial = 18;
constexpr std::uint8_t kInfoLegacy = 19;
constexpr std::uint8_t kData = 20;
constexpr std::uint8_t kInfo = 21;

constexpr std::uint8_t kInvalidCodeAdd = 7;  // no wavelength: an information result the host refuses

class Stream {
 public:
  Stream& byte(std::uint8_t b) {
    bytes_.push_back(b);
    return *this;
  }
  Stream& word(std::uint16_t w) {
    return byte(static_cast<std::uint8_t>(w >> 8)).byte(static_cast<std::uint8_t>(w & 0xFF));
  }
  [[nodiscard]] Answer train() const {
    std::vector<Payload> packets;
    for (std::size_t i = 0; i + 2 < bytes_.size(); i += 3) packets.push_back({bytes_[i], bytes_[i + 1], bytes_[i + 2]});
    return Answer::train(std::move(packets));
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

void runTimer(AutoTestState& s, Meter& m) {
  if (s.newReadingEvery.count() <= 0) return;
  const auto now = zudrv::platform::now();
  if (!s.timerMark) s.timerMark = now;
  const auto ticks = (now - *s.timerMark) / s.newReadingEvery;
  *s.timerMark += ticks * s.newReadingEvery;
  for (long long i = 0; i < ticks % 256; ++i) newReading(m);
}

Answer infoResult(Meter& m, const Payload& p) {
  auto& s = autoTest(m);
  const auto it = s.info.find(p[2]);
  const TwoWayInfoResult r = it != s.info.end() ? it->second : TwoWayInfoResult{kInvalidCodeAdd, 0, {}, {}};
  return Stream()
      .byte(p[0])
      .byte(r.codeAdd)
      .byte(r.code)
      .word(r.master.sourcePower)
      .word(r.master.reference)
      .word(r.master.returnLossOffset)
      .word(r.slave.sourcePower)
      .word(r.slave.reference)
      .word(r.slave.returnLossOffset)
      .train();
}
}  // namespace

void newReading(Meter& m) {
  auto& s = autoTest(m);
  s.sequence = static_cast<std::uint8_t>(s.sequence + 1);
}

void installAutoTestCommands(Meter& m) {
  m.on(kPowerMeter, kOneWay, [](Meter& s, const Payload&) {
    const auto& r = autoTest(s).oneWay;
    return Stream()
        .byte(kOneWay)
        .byte(r.validity)
        .byte(r.codeAdd)
        .byte(r.code)
        .word(r.remoteSerial)
        .word(r.sourcePower)
        .word(r.powerReading)
        .word(r.reference)
        .train();
  });
  m.on(kPowerMeter, kRemoteSerial, [](Meter& s, const Payload&) {
    const auto sn = autoTest(s).remoteSerialNumber;
    return Answer::reply(0, static_cast<std::uint8_t>(sn >> 8), static_cast<std::uint8_t>(sn & 0xFF));
  });
  m.on(kPowerMeter, kInfo, [](Meter& s, const Payload& p) {
    if (autoTest(s).legacyInfoRequest) return Answer::acknowledge();
    return infoResult(s, p);
  });
  m.on(kPowerMeter, kInfoLegacy, infoResult);
  m.on(kPowerMeter, kData, [](Meter& s, const Payload& p) {
    auto& st = autoTest(s);
    runTimer(st, s);
    if (st.onDataRequest) st.onDataRequest(s, st);
    const auto it = st.data.find(p[2]);
    const TwoWayDataResult r = it != st.data.end() ? it->second : TwoWayDataResult{0, {}, {}};
    return Stream()
        .byte(kData)
        .byte(r.validity)
        .byte(st.sequence)
        .word(r.slave.powerReading)
        .word(r.master.powerReading)
        .word(r.master.returnLoss)
        .word(r.slave.returnLoss)
        .byte(0)
        .train();
  });
}

}  // namespace zusim
