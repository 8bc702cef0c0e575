// The reply path: every byte the library reads comes from the fuzz input, under a sequence of
// public calls that the input chooses from its back end. After the search that opens the link, up
// to kMaxCalls calls run, each checked by Session::call.

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "FuzzInstrument.h"
#include "FuzzTargets.h"
#include "Harness.h"

namespace zufuzz {

namespace {

using budget::command;
using budget::exchange;
using tavo::netMeter;

// A pass that makes no call, such as case 29 without a view, still uses up one of these.
constexpr int kMaxCalls = 24;

// Indices the host might pass: small ones, and the ones that must not wrap onto a valid cell.
double index(Input& in) {
  // Cut to a 32-bit unsigned integer, -0.5 becomes 0, 4294967295.9 becomes the largest value,
  // 4294967295, and 378.9 becomes 378, the last index that StoredResults labels "mem" before its
  // "ID" numbers. -1, 4294967296 and 1e300 do not fit at all, and NaN fails every range
  // comparison.
  static constexpr std::array<double, 8> kOdd{-1.0,
                                              -0.5,
                                              4294967296.0,
                                              4294967295.9,
                                              1e300,
                                              std::numeric_limits<double>::quiet_NaN(),
                                              std::numeric_limits<double>::infinity(),
                                              378.9};
  // Bytes 0xF8 to 0xFF take the odd values by their low three bits, so the table must keep eight
  // entries: 0xFD gives entry 5, the NaN. Lower bytes are plain indices from 0 to 247.
  const std::uint8_t b = in.back();
  return b >= 0xF8 ? kOdd[b & 7] : static_cast<double>(b);
}

// Every accessor of a view, and one refresh.
struct Views {
  // Null until one of cases 26 to 28 has stored a view; a later one replaces it. It has to be
  // tested before use.
  std::unique_ptr<tavo::netATData> view;
  // The wait allowed to GetCurrent on the view held now. It belongs to that view, so a case that
  // stores a view must set this too, or the next refresh is measured against the wrong limit.
  long long refreshBudget = 0;

  static void readAll(tavo::netATData& v) {
    // Volatile, so that the compiler must keep the sum and with it the reads; the value itself
    // does not matter.
    volatile double sink = 0;
    sink = v.Wavelength() + v.SourcePower() + v.Reference() + v.PowerReading() + v.RemoteSerialNo() +
           v.RemotePowerReading() + v.LocalReturnLoss() + v.RemoteReturnLoss() + v.LocalReturnLossOffset() +
           v.RemoteReturnLossOffset() + v.RemoteSourcePower() + v.RemoteReference() + v.WavelengthNumber();
    (void)sink;
  }
};

void readAll(netMemCell& c) {
  volatile double sink = 0;
  (void)c.GetTypeString();
  sink = c.GetType() + c.GetCount() + c.GetRemoteSerialNo() + (c.GetModulation() ? 1 : 0);
  // A record has at most four wavelengths, so 0 to 3 may be filled, 4 is the first index past them
  // and 255 the largest the parameter can carry.
  for (const std::uint8_t i : {0, 1, 2, 3, 4, 255})
    sink = sink + c.GetWavelength(i) + c.GetRemoteSourcePower(i) + c.GetLocalReference(i) + c.GetRemoteReference(i) +
           c.GetLocalPowerReading(i) + c.GetRemotePowerReading(i) + c.GetLocalReturnLoss(i) + c.GetRemoteReturnLoss(i) +
           c.GetLocalRLOffset(i) + c.GetRemoteRLOffset(i);
  (void)sink;
}

// A buffer of exactly `size` bytes on the heap, so that a write past its end is caught.
std::vector<std::uint8_t> exact(std::size_t size) {
  // A size of 0 gives an empty buffer, which case 30 can also pass on.
  std::vector<std::uint8_t> buf(size, 0xCD);
  return buf;
}

// Each case draws its arguments before s.call, outside the lambda, so that they are fixed before
// the call starts to use up reply bytes. The number and order of draws is the input format:
// changing them, or renumbering the cases, gives stored inputs another meaning.
void runOne(Session& s, Input& in, Views& views) {
  netMeter& m = s.meter();
  using Lock = std::lock_guard<zudrv::platform::FairMutex>;
  // Eight byte values lead to each case: 0x5A is 90, and 90 % 32 is 26, AutoTestData. The
  // remainder 31 falls to the default.
  switch (in.back() % 32) {
    case 0: {
      const std::uint8_t port = in.back();
      const auto baud = static_cast<std::int32_t>(in.back16());
      s.call(
          "FindMeter", budget::kSearch, [&] { (void)m.FindMeter(port, baud); }, true);
      break;
    }
    case 1:
      s.call("LinkState", 0, [&] { (void)m.LinkState(); });
      break;
    case 2: {
      const bool reread = in.back() & 1;
      s.call("LocalSerialNo", command(1), [&] { (void)m.LocalSerialNo(reread); });
      break;
    }
    case 3:
      s.call("Unlink", exchange(0) + 700, [&] { m.Unlink(); });
      break;
    case 4:
      s.call("NumberOfWavelengths", command(1), [&] { (void)m.NumberOfWavelengths(); });
      break;
    case 5:
      s.call("Wavelength()", exchange(1) + command(1), [&] { (void)m.Wavelength(); });
      break;
    case 6: {
      // Steps of 0.05 nm from 400 nm up: a draw of 18200 gives 1310 nm.
      const double nm = 400.0 + in.back16() / 20.0;
      s.call("Wavelength(set)", exchange(1) + command(1) + exchange(0) + 600, [&] { m.Wavelength(nm); });
      break;
    }
    case 7: {
      const std::uint8_t id = in.back();
      s.call("Wavelength(id)", exchange(1) + command(1), [&] { (void)m.Wavelength(id); });
      break;
    }
    case 8: {
      const bool up = in.back() & 1;
      s.call("WavelengthUpDown", command(0), [&] { up ? m.WavelengthUp() : m.WavelengthDown(); });
      break;
    }
    case 9:
      s.call("Power", command(1), [&] { (void)m.Power(); });
      break;
    case 10:
      s.call("Reference()", command(1), [&] { (void)m.Reference(); });
      break;
    case 11: {
      // The cast makes the upper half of the 16-bit range negative: 0xFF9C is -100, so -1.00 dBm.
      // The range is -327.68 to 327.67.
      const double dbm = static_cast<std::int16_t>(in.back16()) / 100.0;
      s.call("Reference(set)", command(0), [&] { m.Reference(dbm); });
      break;
    }
    case 12: {
      // Bit 0 chooses between setting and reading, bit 1 is the value to set: 3 switches the mode
      // on, 1 switches it off, and an even byte reads it. Cases 13 and 20 split their byte the
      // same way.
      const std::uint8_t b = in.back();
      if (b & 1)
        s.call("RelativeMode(set)", command(0), [&] { m.RelativeMode((b & 2) != 0); });
      else
        s.call("RelativeMode()", command(1), [&] { (void)m.RelativeMode(); });
      break;
    }
    case 13: {
      const std::uint8_t b = in.back();
      if (b & 1)
        s.call("Hold(set)", command(0), [&] { m.Hold((b & 2) != 0); });
      else
        s.call("Hold()", 0, [&] { (void)m.Hold(); });
      break;
    }
    case 14:
      s.call("ToneDetect", command(1), [&] { (void)m.ToneDetect(); });
      break;
    case 15:
      s.call("AutoTestMode", exchange(1), [&] { (void)m.AutoTestMode(); });
      break;
    case 16:
      s.call("DeviceCount", command(1), [&] { (void)m.DeviceCount(); });
      break;
    case 17: {
      // The seven bits above the choice are the device number, 0 to 127: 0x0B sets device 5.
      const std::uint8_t b = in.back();
      if (b & 1)
        s.call("CurrentDevice(set)", command(0), [&] { m.CurrentDevice(static_cast<std::uint8_t>(b >> 1)); });
      else
        s.call("CurrentDevice()", command(1), [&] { (void)m.CurrentDevice(); });
      break;
    }
    case 18: {
      const std::uint8_t b = in.back();
      if (b & 1)
        s.call("DeviceWavelength()", 3 * command(1), [&] { (void)m.DeviceWavelength(); });
      else
        s.call("DeviceWavelength(id)", 2 * command(1),
               [&] { (void)m.DeviceWavelength(static_cast<std::uint8_t>(b >> 1)); });
      break;
    }
    case 19:
      s.call("SupportReturnLoss", 0, [&] { (void)m.SupportReturnLoss(); });
      break;
    case 20: {
      const std::uint8_t b = in.back();
      if (b & 1)
        s.call("ReturnLossMode(set)", budget::kVerify, [&] { m.ReturnLossMode((b & 2) != 0); });
      else
        s.call("ReturnLossMode()", 0, [&] { (void)m.ReturnLossMode(); });
      break;
    }
    case 21:
      s.call("ReturnLoss", command(1), [&] { (void)m.ReturnLoss(); });
      break;
    case 22:
      s.call("AutoTestTwoWayMode", exchange(1), [&] { (void)m.AutoTestTwoWayMode(); });
      break;
    case 23:
      s.call("MemCount", 4 * command(1), [&] { (void)m.MemCount(); });
      break;
    case 24: {
      const double i = index(in);
      s.call("MemTranslateToNumber", 0, [&] { (void)m.MemTranslateToNumber(i); });
      break;
    }
    case 25: {
      const double i = index(in);
      // The record is read and destroyed inside the lambda, so its getters run under the same
      // check as MemLoc. MemLoc may give no record, hence the test.
      s.call("MemLoc", budget::kMemLoc, [&] {
        if (auto cell = m.MemLoc(i)) readAll(*cell);
      });
      break;
    }
    case 26: {
      s.call("AutoTestData", command(4), [&] { views.view = m.AutoTestData(); });
      views.refreshBudget = command(4);
      break;
    }
    case 27: {
      const auto id = static_cast<std::int16_t>(in.back16());
      s.call("AutoTest2WayInfo", command(1) + command(5) + exchange(5), [&] { views.view = m.AutoTest2WayInfo(id); });
      // One command(1) less than the call that made the view was allowed.
      views.refreshBudget = command(5) + exchange(5);
      break;
    }
    case 28: {
      const auto id = static_cast<std::int16_t>(in.back16());
      s.call("AutoTest2WayData", command(4), [&] { views.view = m.AutoTest2WayData(id); });
      // A refresh of this view has its own limit, not the command(4) of the call that made it.
      views.refreshBudget = budget::kNewReadingWait;
      break;
    }
    case 29: {
      // Leaves before the next byte is drawn, so that byte becomes the choice of the next call.
      if (!views.view) break;
      const bool inhibit = (in.back() & 3) == 0;
      views.view->m_RefreshInhibit = inhibit;
      // With refreshing inhibited the budget is 0: GetCurrent may not wait on the link. Its result
      // is ignored, and the accessors must be readable either way.
      s.call("GetCurrent", inhibit ? 0 : views.refreshBudget, [&] {
        (void)views.view->GetCurrent();
        Views::readAll(*views.view);
      });
      break;
    }
    case 30: {
      // The public link operations a host may call directly, holding mut1 itself.
      const std::uint8_t b = in.back();
      // Drawn for all six operations, even the one that does not use it, so that case 30 takes the
      // same number of bytes whichever runs.
      const std::uint8_t n = in.back();
      // Since 6 is even, b and b % 6 are both odd or both even. Operations 3 and 5 therefore get n
      // bytes, 0 to 255, and operation 4 gets n % 24, at most 23: n = 200 gives it 8.
      auto buf = exact(b & 1 ? n : n % 24);
      switch (b % 6) {
        case 0:
          s.call("GetFirmwareVersion", command(1), [&] {
            Lock l(m.mut1);
            (void)m.GetFirmwareVersion();
          });
          break;
        case 1:
          // The shift is 0 to 31, so addresses go far beyond 16 bits, and high bits may drop off:
          // b = 67 shifts by 8, making n = 0x12 the address 0x1200.
          s.call("ReadEEPromByte", command(1), [&] {
            Lock l(m.mut1);
            (void)m.ReadEEPromByte(static_cast<std::uint32_t>(n) << (b >> 3));
          });
          break;
        case 2:
          // Replaces the buffer made above with three bytes per unit of n, at least 4, and one
          // byte less when the top bit of b is set: for n = 10, b = 2 gives 30 bytes and b = 128
          // gives 29.
          buf = exact(std::max<std::size_t>(4, std::size_t{3} * n) - (b >> 7));
          s.call("ReadEEPromData", command(1) + command(n), [&] {
            Lock l(m.mut1);
            (void)m.ReadEEPromData(buf, n);
          });
          break;
        case 3:
          s.call("PM_GetAutoTestBuffer", command(4), [&] {
            Lock l(m.mut1);
            (void)m.PM_GetAutoTestBuffer(buf);
          });
          break;
        case 4:
          s.call("LT_GetAutoTest2WayInfoBuffer", command(5) + exchange(5), [&] {
            Lock l(m.mut1);
            (void)m.LT_GetAutoTest2WayInfoBuffer(buf, n);
          });
          break;
        default:
          s.call("LT_GetAutoTest2WayDataBuffer", command(4), [&] {
            Lock l(m.mut1);
            (void)m.LT_GetAutoTest2WayDataBuffer(buf, n);
          });
          break;
      }
      break;
    }
    default:
      s.call("LT_GetRemoteSerialNumber", command(1), [&] {
        Lock l(m.mut1);
        (void)m.LT_GetRemoteSerialNumber();
      });
      break;
  }
}

}  // namespace

namespace {

// Both entry points go through here, so a recorded input meets the same draws on replay, beginning
// with the port choice.
void run(Input& in, FuzzedWire& wire) {
  // Port 1 always opens; the input may open one more, which the searches then meet.
  FuzzedPorts ports(wire, static_cast<std::uint16_t>((1u << 1) | (1u << (in.back() & 15))));
  // Declared outside the inner block, so that the last view survives the session's end.
  Views views;
  {
    Session s;
    s.call(
        "FindMeter", budget::kSearch, [&] { (void)s.meter().FindMeter(1, 9600); }, true);
    for (int i = 0; i < kMaxCalls && !in.empty(); ++i) runOne(s, in, views);
  }
  // Views outlive their meter: they must still read safely, and refresh no more.
  if (views.view) {
    // Cleared first, because an inhibited view would not refresh anyway and the check below would
    // prove nothing.
    views.view->m_RefreshInhibit = false;
    if (views.view->GetCurrent()) finding("a view refreshed after its meter was gone");
    Views::readAll(*views.view);
  }
}

}  // namespace

int ReplyPath(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  FuzzedWire wire(in);
  run(in, wire);
  return 0;
}

// Plays the calls against the simulated meter and returns an input for ReplyPath, with the logged
// replies in front and the calls at the back.
std::vector<std::uint8_t> RecordReplyPath(const std::vector<std::uint8_t>& calls,
                                          const std::shared_ptr<zusim::Meter>& sim) {
  // Holds the calls alone; here the replies come from the simulator through the callback below.
  Input in(calls.data(), calls.size());
  std::vector<std::uint8_t> log;
  FuzzedWire wire(
      in,
      [&](std::span<const std::uint8_t, 4> frame) {
        // One time serves for both the frame and its reply. Taking bytes as of an hour later
        // collects those the simulator would hand over with a delay, without waiting for them.
        const auto now = zudrv::platform::now();
        sim->receive(frame, now);
        std::vector<std::uint8_t> out;
        while (const auto b = sim->take(now + std::chrono::hours(1))) out.push_back(*b);
        return out;
      },
      &log);
  run(in, wire);
  // Appended only after the run has filled the log. Call bytes are used from the end, so any left
  // over when kMaxCalls is reached lie between the replies and the calls that ran.
  log.insert(log.end(), calls.begin(), calls.end());
  return log;
}

}  // namespace zufuzz
