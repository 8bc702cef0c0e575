// Auto-test records and result views over fuzzed results: the simulator serves one-way, two-way
// information and two-way data results laid out from the front of the input, a fuzzed sequence of
// new readings moves the data result's sequence number at each request, and the back of the input
// chooses the calls. Each result is checked against what the input laid out, and each wait for a
// new reading against a model of the 61-retry rule.
//
// Front: flags | one-way result (11 bytes) | information results: count, then per result
// wavelength number, code addition, code, six words | data results: count, then per result
// wavelength number, validity, four words | first sequence number | far unit's serial (2) | then,
// at each data request, one byte: bit 0 takes a new reading, bits 1-3 all set make bits 4-7 the new
// validity of every data result.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FuzzTargets.h"
#include "Harness.h"
#include "ZUDrvNet/link/Encodings.h"
#include "zusim/AutoTestSim.h"

namespace zufuzz {

namespace {

namespace flag {
constexpr std::uint8_t kMaster = 0x01;
constexpr std::uint8_t kReturnLoss = 0x02;
constexpr std::uint8_t kLegacyInfo = 0x04;
}  // namespace flag

constexpr int kMaxCalls = 12;
constexpr double kFallback = -1000.0;
constexpr long long kPauseMs = 200;
constexpr int kRetries = 61;

template <std::size_t N>
std::string values(const std::array<double, N>& v) {
  std::string s;
  for (const double x : v) s += (s.empty() ? "" : " ") + std::to_string(x);
  return s;
}

std::uint16_t word(Input& in) { return in.front16(); }

struct Served {
  std::uint8_t validity;
  std::uint8_t sequence;
};

// The new-reading wait of the view: the outcome, the reads it takes and the sequence number it
// accepts, over the results the meter served. The first read is held to the validity rule; the
// re-reads look only at the sequence number, and the read after the change is taken untested.
struct WaitModel {
  bool ok = false;
  std::size_t reads = 0;
  std::uint8_t accepted = 0;
};
WaitModel model(const std::vector<Served>& r, std::uint8_t last, bool newReading) {
  std::size_t k = 0;
  const auto valid = [&] { return k < r.size() && r[k].validity == 4; };
  const auto fail = [&] { return WaitModel{false, std::min(k + 1, r.size()), last}; };
  const auto served = [&] { return k < r.size(); };
  if (!valid()) return fail();
  if (newReading) {
    for (int retries = 0; r[k].sequence == last; ++retries) {
      if (retries >= kRetries) return fail();
      ++k;
      if (!served()) return fail();
    }
    ++k;
    if (!served()) return fail();
  }
  return {true, k + 1, r[k].sequence};
}

class Bench {
 public:
  Bench(Input& in, std::shared_ptr<zusim::Meter> sim) : in_(in), sim_(std::move(sim)) {}

  void load() {
    const std::uint8_t flags = in_.front();
    auto& st = zusim::autoTest(*sim_);
    sim_->settings().status = (flags & flag::kMaster) ? zusim::kStatusMasterBit : 0;
    sim_->settings().capability2 = (flags & flag::kReturnLoss) ? 0x08 : 0x00;
    st.legacyInfoRequest = (flags & flag::kLegacyInfo) != 0;
    st.newReadingEvery = zudrv::platform::Millis{0};
    auto& o = st.oneWay;
    o.validity = in_.front();
    o.codeAdd = in_.front();
    o.code = in_.front();
    o.remoteSerial = word(in_);
    o.sourcePower = word(in_);
    o.powerReading = word(in_);
    o.reference = word(in_);
    st.info.clear();
    for (int n = in_.front() % 4; n > 0; --n) {
      const std::uint8_t key = in_.front();
      zusim::TwoWayInfoResult r{};
      r.codeAdd = in_.front();
      r.code = in_.front();
      r.master = {word(in_), word(in_), word(in_)};
      r.slave = {word(in_), word(in_), word(in_)};
      st.info[key] = r;
    }
    st.data.clear();
    for (int n = in_.front() % 4; n > 0; --n) {
      const std::uint8_t key = in_.front();
      zusim::TwoWayDataResult r{};
      r.validity = in_.front();
      r.master = {word(in_), word(in_)};
      r.slave = {word(in_), word(in_)};
      st.data[key] = r;
    }
    st.sequence = in_.front();
    st.remoteSerialNumber = word(in_);
    st.onDataRequest = [this](zusim::Meter&, zusim::AutoTestState& s) {
      if (!in_.empty()) {
        const std::uint8_t b = in_.front();
        if (b & 1) ++s.sequence;
        if ((b & 0x0E) == 0x0E)
          for (auto& [key, r] : s.data) r.validity = static_cast<std::uint8_t>(b >> 4);
      }
      const auto it = s.data.find(dataKey_);
      served_.push_back({it != s.data.end() ? it->second.validity : std::uint8_t{0}, s.sequence});
    };
  }

  void run(Session& s) {
    // The link takes the master flag from the status query; ask once so that it follows the meter.
    s.call("AutoTestTwoWayMode", 0, [&] { (void)s.meter().AutoTestTwoWayMode(); });
    for (int i = 0; i < kMaxCalls && !in_.empty(); ++i) step(s);
  }

 private:
  void step(Session& s) {
    auto& m = s.meter();
    auto& st = zusim::autoTest(*sim_);
    switch (in_.back() % 8) {
      case 0: {
        std::unique_ptr<tavo::netATData> v;
        s.call("AutoTestData", 0, [&] { v = m.AutoTestData(); });
        checkOneWay(*v, st.oneWay.validity == 4);
        oneWay_ = std::move(v);
        break;
      }
      case 1: {
        const auto id = static_cast<std::int16_t>(in_.back16());
        std::unique_ptr<tavo::netATData> v;
        s.call("AutoTest2WayInfo", st.legacyInfoRequest ? budget::kWait : 0, [&] { v = m.AutoTest2WayInfo(id); });
        infoKey_ = static_cast<std::uint8_t>(id > 0 ? id : 0);
        checkInfo(*v);
        info_ = std::move(v);
        break;
      }
      case 2: {
        const auto id = static_cast<std::int16_t>(in_.back16());
        dataKey_ = static_cast<std::uint8_t>(id > 0 ? id : 0);
        sequence_ = 0;  // a new record
        served_.clear();
        std::unique_ptr<tavo::netATData> v;
        s.call("AutoTest2WayData", 0, [&] { v = m.AutoTest2WayData(id); });
        checkData(*v, false, id > 0 ? id : 0);
        data_ = std::move(v);
        break;
      }
      case 3: {
        if (!data_) break;
        served_.clear();
        bool ok = false;
        const auto before = s.clock().elapsed();
        s.call("GetCurrent(data)", budget::kNewReadingWait, [&] { ok = data_->GetCurrent(); });
        const auto spent = (s.clock().elapsed() - before).count();
        const auto want = checkData(*data_, true, data_->WavelengthNumber());
        if (ok != want) finding("GetCurrent on a data view gave " + std::to_string(ok));
        // The simulator answers at once: all the time is the pauses, one before each read but the first.
        if (!served_.empty() && spent > kPauseMs * static_cast<long long>(served_.size() - 1))
          finding("the new-reading wait took " + std::to_string(spent) + " ms for " + std::to_string(served_.size()) +
                  " reads");
        break;
      }
      case 4: {
        if (!oneWay_) break;
        bool ok = false;
        s.call("GetCurrent(one-way)", 0, [&] { ok = oneWay_->GetCurrent(); });
        if (ok != (st.oneWay.validity == 4)) finding("GetCurrent on a one-way view gave " + std::to_string(ok));
        checkOneWay(*oneWay_, ok);
        break;
      }
      case 5: {
        if (!info_) break;
        bool ok = false;
        s.call("GetCurrent(info)", st.legacyInfoRequest ? budget::kWait : 0, [&] { ok = info_->GetCurrent(); });
        if (ok != infoValid()) finding("GetCurrent on an information view gave " + std::to_string(ok));
        checkInfo(*info_);
        break;
      }
      case 6: {
        // A frozen view answers true, sends nothing and keeps its values.
        for (auto* v : {oneWay_.get(), info_.get(), data_.get()}) {
          if (!v) continue;
          const double before = v->PowerReading() + v->SourcePower() + v->RemoteReturnLoss();
          v->m_RefreshInhibit = true;
          bool ok = false;
          const auto frames = sim_->received().size();
          s.call("GetCurrent(inhibited)", 0, [&] { ok = v->GetCurrent(); });
          if (!ok || sim_->received().size() != frames ||
              v->PowerReading() + v->SourcePower() + v->RemoteReturnLoss() != before)
            finding("a view with refreshing inhibited changed or talked to the meter");
          v->m_RefreshInhibit = false;
        }
        break;
      }
      default: {
        // The master flag moves between transfers and is picked up by the next status query.
        sim_->settings().status ^= zusim::kStatusMasterBit;
        s.call("AutoTestTwoWayMode", 0, [&] { (void)m.AutoTestTwoWayMode(); });
        break;
      }
    }
  }

  [[nodiscard]] bool master() const { return (sim_->settings().status & zusim::kStatusMasterBit) != 0; }

  void checkOneWay(tavo::netATData& v, bool ready) {
    const auto& o = zusim::autoTest(*sim_).oneWay;
    const double reading = v.PowerReading();
    const double want = ready ? ZU_RPC::SpecialSigned2Double(static_cast<std::uint8_t>(o.powerReading >> 8),
                                                             static_cast<std::uint8_t>(o.powerReading & 0xFF))
                              : kFallback;
    if (reading != want) finding("one-way power reading " + std::to_string(reading) + ", want " + std::to_string(want));
    const double serial = v.RemoteSerialNo();
    if (serial != (ready ? o.remoteSerial : 0.0)) finding("one-way far-unit serial " + std::to_string(serial));
    const double nm = v.Wavelength();
    if (nm != (ready ? ZU_RPC::Codebyte2Wavelength(o.code, o.codeAdd) : kFallback))
      finding("one-way wavelength " + std::to_string(nm));
    if (v.RemotePowerReading() != kFallback || v.WavelengthNumber() != 0)
      finding("a one-way view gave a two-way value");
  }

  [[nodiscard]] bool infoValid() const {
    const auto& st = zusim::autoTest(*sim_);
    if (st.legacyInfoRequest) return true;  // the fallback request's addition reads as 0
    const auto it = st.info.find(infoKey_);
    return it != st.info.end() && it->second.codeAdd <= 5;
  }

  void checkInfo(tavo::netATData& v) {
    const bool ready = infoValid();
    const auto& st = zusim::autoTest(*sim_);
    const auto it = st.info.find(infoKey_);
    const zusim::TwoWayInfoResult r = it != st.info.end() ? it->second : zusim::TwoWayInfoResult{7, 0, {}, {}};
    const auto& local = master() ? r.master : r.slave;
    const auto& remote = master() ? r.slave : r.master;
    const auto level = [](std::uint16_t w) {
      return ZU_RPC::SpecialSigned2Double(static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w & 0xFF));
    };
    const std::array got{v.SourcePower(), v.RemoteReference(), v.LocalReturnLossOffset()};
    const std::array sent{ready ? level(local.sourcePower) : kFallback, ready ? level(remote.reference) : kFallback,
                          ready ? level(local.returnLossOffset) : kFallback};
    if (got != sent)
      finding("information view gives " + values(got) + " for the result " + values(sent) + " (master " +
              std::to_string(master()) + ")");
    const double add = st.legacyInfoRequest ? 0 : r.codeAdd;
    if (v.Wavelength() != (ready ? ZU_RPC::Codebyte2Wavelength(r.code, static_cast<std::uint8_t>(add)) : kFallback))
      finding("information view wavelength " + std::to_string(v.Wavelength()));
    if (v.PowerReading() != kFallback || v.WavelengthNumber() != 0) finding("an information view gave a data value");
  }

  // Checks a data view against the model of its last transfer; returns the model's outcome.
  bool checkData(tavo::netATData& v, bool newReading, std::int32_t number) {
    const auto want = model(served_, sequence_, newReading);
    if (served_.size() != want.reads)
      finding("the data transfer took " + std::to_string(served_.size()) + " reads, the wait rule " +
              std::to_string(want.reads));
    if (want.ok) sequence_ = want.accepted;
    if (v.WavelengthNumber() != number) finding("data view wavelength number " + std::to_string(v.WavelengthNumber()));
    const auto& st = zusim::autoTest(*sim_);
    const auto it = st.data.find(dataKey_);
    const zusim::TwoWayDataResult r = it != st.data.end() ? it->second : zusim::TwoWayDataResult{0, {}, {}};
    const auto level = [](std::uint16_t w) {
      return ZU_RPC::SpecialSigned2Double(static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w & 0xFF));
    };
    const auto& local = master() ? r.master : r.slave;
    const auto& remote = master() ? r.slave : r.master;
    const bool rl = (sim_->settings().capability2 & 0x08) != 0;
    const std::array got{v.PowerReading(), v.RemotePowerReading(), v.LocalReturnLoss(), v.RemoteReturnLoss()};
    const std::array sent{
        want.ok ? level(local.powerReading) : kFallback, want.ok ? level(remote.powerReading) : kFallback,
        want.ok && rl ? level(local.returnLoss) : kFallback, want.ok ? level(remote.returnLoss) : kFallback};
    if (got != sent)
      finding("data view gives " + values(got) + " for the result " + values(sent) + " (master " +
              std::to_string(master()) + ")");
    if (v.Wavelength() != kFallback || v.SourcePower() != kFallback) finding("a data view gave an information value");
    return want.ok;
  }

  Input& in_;
  std::shared_ptr<zusim::Meter> sim_;
  std::unique_ptr<tavo::netATData> oneWay_, info_, data_;
  std::uint8_t infoKey_ = 0, dataKey_ = 0;
  std::uint8_t sequence_ = 0;  // of the data view's record, as the model follows it
  std::vector<Served> served_;
};

}  // namespace

int AutoTestResults(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  auto sim = std::make_shared<zusim::Meter>();
  Bench bench(in, sim);
  bench.load();
  SimOnPort1 port(sim);
  Session s;
  s.call(
      "FindMeter", budget::kSearch, [&] { (void)s.meter().FindMeter(1, 9600); }, true);
  if (!s.meter().LinkState()) {
    finding("the simulated meter was not found");
    return 0;
  }
  bench.run(s);
  return 0;
}

}  // namespace zufuzz
