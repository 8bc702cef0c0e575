/*
 * Drives HID through a fake HidApi and HidDevice, so framing, reassembly, time-outs and errors are
 * checked without hardware. FindTheHid asks the fake for a device, which records what is written
 * and replays queued reports. Both fakes and the test share one FakeState, so a test can change
 * the device's behaviour while it is open. The API and the ids are set through static calls; the
 * fixture installs them before a test and takes them back afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ZUDrvNet/ports/HID.h"

namespace {

using ZURS232::HID;
using ZURS232::IoResult;
using Bytes = std::vector<std::uint8_t>;

// For reads that should succeed; a test that expects a time-out sets 50 ms instead.
constexpr int kGenerousMs = 10000;

// One answer of hid_read_timeout: what lands in the report and what the call returns.
struct Incoming {
  Bytes data;
  // Kept apart from `data` so that a case can claim more bytes than it delivers, or report a
  // failure with -1.
  int result;
};

struct FakeState {
  int opens = 0;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  bool openFails = false;
  std::vector<Bytes> written;
  // Returned by each write whatever its size; -1 plays a device that fails. The report is recorded
  // even then.
  int writeResult = static_cast<int>(HID::kReportSize);
  std::deque<Incoming> incoming;
  bool endless = false;  // a device that never stops sending
  int reads = 0;
};

class FakeDevice : public ZURS232::HidDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  int write(std::span<const std::uint8_t> report) override {
    s_->written.emplace_back(report.begin(), report.end());
    return s_->writeResult;
  }
  // The time-out is ignored: an empty queue gives 0 at once, so any waiting is left to the caller.
  int readTimeout(std::span<std::uint8_t> report, int) override {
    ++s_->reads;
    // A two-byte report without end: id 1 and one payload byte. The queue is not looked at in this
    // mode.
    if (s_->endless) {
      report[0] = 1;
      return 2;
    }
    if (s_->incoming.empty()) return 0;
    const Incoming in = s_->incoming.front();
    s_->incoming.pop_front();
    // Copies no more than fits the caller's buffer, even when `result` claims more.
    std::copy_n(in.data.begin(), std::min(in.data.size(), report.size()), report.begin());
    return in.result;
  }

 private:
  std::shared_ptr<FakeState> s_;
};

class FakeApi : public ZURS232::HidApi {
 public:
  explicit FakeApi(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  std::unique_ptr<ZURS232::HidDevice> open(std::uint16_t vendorId, std::uint16_t productId) override {
    ++s_->opens;
    s_->vendorId = vendorId;
    s_->productId = productId;
    if (s_->openFails) return nullptr;
    // A new device on the same state, so counters and queued reports survive a reopen.
    return std::make_unique<FakeDevice>(s_);
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// A report as the bridge frames it: id = payload length, padded to the full report.
Incoming report(const std::string& payload) {
  // "abc" becomes 3, 'a', 'b', 'c' and then zeros. The payload must leave room for the id byte, or
  // the copy would run past the buffer.
  Bytes data(HID::kReportSize, 0);
  data[0] = static_cast<std::uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), data.begin() + 1);
  return {data, static_cast<int>(data.size())};
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class HIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HID::SetApi(std::make_shared<FakeApi>(state));
    HID::SetDeviceIds(0x10C4, 0xEA80);
  }
  void TearDown() override {
    HID::SetApi(nullptr);
    HID::ClearDeviceIds();
  }
  // A failed ASSERT here leaves only this helper; the calling test records the failure but goes
  // on.
  void open() {
    ASSERT_TRUE(hid.FindTheHid());
    ASSERT_TRUE(hid.SetWaitTime(kGenerousMs));
  }
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  HID hid;
};

TEST_F(HIDTest, WithoutIdsNoDeviceIsTouched) {
  HID::ClearDeviceIds();
  EXPECT_FALSE(hid.FindTheHid());
  EXPECT_EQ(state->opens, 0);
  EXPECT_FALSE(hid.Opened());
  Bytes b(1);
  EXPECT_FALSE(hid.Write(b));
  EXPECT_FALSE(hid.Read(b));

  HID::SetDeviceIds(0x1234, 0xABCD);
  ASSERT_TRUE(hid.FindTheHid());
  EXPECT_TRUE(hid.Opened());
  EXPECT_EQ(state->opens, 1);
  EXPECT_EQ(state->vendorId, 0x1234);
  EXPECT_EQ(state->productId, 0xABCD);
  EXPECT_EQ(hid.getTimeout(), HID::kInitialWaitTimeMs);

  // A failed reopen must not leave the earlier device in use.
  state->openFails = true;
  EXPECT_FALSE(hid.FindTheHid());
  EXPECT_FALSE(hid.Opened());
}

TEST_F(HIDTest, WritesAreFramedAndSplitAt63Bytes) {
  open();
  for (const std::size_t size : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{130}}) {
    state->written.clear();
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(hid.Write(out)) << size;

    // The division rounds up: 63 bytes give 125 / 63 = 1 report, 64 give 126 / 63 = 2, and 130
    // give 192 / 63 = 3.
    ASSERT_EQ(state->written.size(), (size + 62) / 63) << size;
    Bytes payload;
    for (const auto& r : state->written) {
      ASSERT_EQ(r.size(), HID::kReportSize);
      ASSERT_GE(r[0], 1);
      ASSERT_LE(r[0], 63);
      // Takes r[0] bytes after the id, so joining the reports must give back the caller's bytes in
      // order.
      payload.insert(payload.end(), r.begin() + 1, r.begin() + 1 + r[0]);
      EXPECT_TRUE(std::all_of(r.begin() + 1 + r[0], r.end(), [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(payload, out) << size;
  }
}

TEST_F(HIDTest, ReadsAssembleAcrossReportsAndKeepTheRest) {
  open();
  // The first read needs all of "abc" and the "d" of the second report; "e" has to be kept for the
  // next read.
  state->incoming = {report("abc"), report("de")};
  Bytes four(4);
  ASSERT_TRUE(hid.Read(four));
  EXPECT_EQ(four, bytesOf("abcd"));
  Bytes one(1);
  ASSERT_TRUE(hid.Read(one));
  EXPECT_EQ(one, bytesOf("e"));
}

TEST_F(HIDTest, HostileReportsYieldOnlyWhatWasDelivered) {
  struct Case {
    const char* name;
    Incoming hostile;
    std::string carried;
  };
  Bytes full(HID::kReportSize, 'x');
  // The id claims 63 bytes but only three follow it in a 4-byte read, so "abc" is all that may
  // come out.
  Bytes claims63(4);
  claims63[0] = 63;
  claims63[1] = 'a';
  claims63[2] = 'b';
  claims63[3] = 'c';
  const std::vector<Case> cases = {
      {"id 200",
       {[&] {
          auto d = full;
          d[0] = 200;
          return d;
        }(),
        64},
       ""},
      {"id 0",
       {[&] {
          auto d = full;
          d[0] = 0;
          return d;
        }(),
        64},
       ""},
      {"id 63 in a 4-byte read", {claims63, 4}, "abc"},
      {"id 5 in a 1-byte read", {Bytes{5}, 1}, ""},
      {"read claims more than the report",
       {[&] {
          auto d = full;
          d[0] = 63;
          return d;
        }(),
        1000},
       std::string(63, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    state->incoming = {c.hostile, report("XY")};
    // Sized for exactly the carried bytes and "XY": a stray byte would shift "XY", and a missing
    // one would leave the read short.
    Bytes in(c.carried.size() + 2);
    ASSERT_TRUE(hid.Read(in));
    EXPECT_EQ(in, bytesOf(c.carried + "XY"));
  }
}

TEST_F(HIDTest, ShortInputTimesOutAndStaysPending) {
  open();
  ASSERT_TRUE(hid.SetWaitTime(50));
  EXPECT_EQ(hid.getTimeout(), 50);
  state->incoming = {report("xy")};
  Bytes in(3);
  // Two of three bytes are there. The failed read must not lose them, since the later one
  // completes "xyz" from a report holding just "z".
  EXPECT_FALSE(hid.Read(in));
  EXPECT_EQ(hid.LastError(), IoResult::Timeout);

  state->incoming = {report("z")};
  ASSERT_TRUE(hid.SetWaitTime(kGenerousMs));
  ASSERT_TRUE(hid.Read(in));
  EXPECT_EQ(in, bytesOf("xyz"));
}

TEST_F(HIDTest, DeviceErrorsFailAndStopTraffic) {
  open();
  state->incoming = {{Bytes{}, -1}};
  Bytes in(2);
  EXPECT_FALSE(hid.Read(in));
  EXPECT_EQ(hid.LastError(), IoResult::Disconnected);
  EXPECT_FALSE(hid.Write(in));
  // The write has to fail before it reaches the device, because the fake would have recorded it.
  EXPECT_TRUE(state->written.empty());

  open();  // a fresh open recovers
  state->writeResult = -1;
  EXPECT_FALSE(hid.Write(in));
  EXPECT_EQ(hid.LastError(), IoResult::Disconnected);
  const int readsBefore = state->reads;
  EXPECT_FALSE(hid.Read(in));
  // An unchanged count shows that the read failed without asking the device again.
  EXPECT_EQ(state->reads, readsBefore);
}

TEST_F(HIDTest, PurgeDropsPendingAndWaitingReportsButEnds) {
  open();
  ASSERT_TRUE(hid.SetWaitTime(50));
  state->incoming = {report("old")};
  Bytes four(4);
  EXPECT_FALSE(hid.Read(four));  // "old" is pending now
  // Old input now sits in two places, "old" in the port and these two in the device, and the purge
  // has to empty both.
  state->incoming = {report("stale"), report("more")};
  hid.PurgeComm();
  EXPECT_TRUE(state->incoming.empty());

  state->incoming = {report("new!")};
  ASSERT_TRUE(hid.SetWaitTime(kGenerousMs));
  ASSERT_TRUE(hid.Read(four));
  EXPECT_EQ(four, bytesOf("new!"));

  // This device never reports an empty queue, so a purge that drains until nothing comes would
  // hang here.
  state->endless = true;
  hid.PurgeComm();
  EXPECT_TRUE(hid.Opened());
}

}  // namespace
