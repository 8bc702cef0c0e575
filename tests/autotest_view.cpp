// The result view: the meter's three auto-test rows, accessor precedence and fallbacks, refresh.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "autotest_fixture.h"

namespace zutest {
namespace {

using tavo::netATData;
using ZU_RPC::CAutoTest1WayData;
using ZU_RPC::CAutoTest2WayData;
using ZU_RPC::CAutoTest2WayInfo;

// Every accessor of a view, by name.
struct Accessor {
  const char* name;
  // A pointer to member lets one loop call all the accessors, so a test can check the whole view
  // and not just the rows it cares about.
  double (netATData::*get)();
};
// The order is a contract: expected values are matched to accessors by index. A new entry needs a
// value at the same place in every expected list.
const Accessor kAccessors[] = {
    {"Wavelength", &netATData::Wavelength},
    {"SourcePower", &netATData::SourcePower},
    {"Reference", &netATData::Reference},
    {"PowerReading", &netATData::PowerReading},
    {"RemoteSerialNo", &netATData::RemoteSerialNo},
    {"RemotePowerReading", &netATData::RemotePowerReading},
    {"LocalReturnLoss", &netATData::LocalReturnLoss},
    {"RemoteReturnLoss", &netATData::RemoteReturnLoss},
    {"LocalReturnLossOffset", &netATData::LocalReturnLossOffset},
    {"RemoteReturnLossOffset", &netATData::RemoteReturnLossOffset},
    {"RemoteSourcePower", &netATData::RemoteSourcePower},
    {"RemoteReference", &netATData::RemoteReference},
};
// What an accessor returns when no record can supply its quantity. The serial number is the
// exception and falls back to 0, as the fifth entry of kAllFallbacks shows.
constexpr double kNo = -1000.0;

std::vector<double> values(netATData& v) {
  std::vector<double> out;
  for (const auto& a : kAccessors) out.push_back((v.*a.get)());
  return out;
}

// Expected values in the order of kAccessors.
void expectValues(netATData& v, const std::vector<double>& expected) {
  // The loop is bounded by the accessors, so the expected list must have an entry for each; a
  // shorter one would be read past its end.
  const auto got = values(v);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(kAccessors[i].name);
    EXPECT_NEAR(got[i], expected[i], 1e-9);
  }
}
const std::vector<double> kAllFallbacks{kNo, kNo, kNo, kNo, 0.0, kNo, kNo, kNo, kNo, kNo, kNo, kNo};

class AutoTestView : public AutoTestFixture {
 protected:
  // The base setup must run first, because it creates and links the meter that the rest relies on.
  // Setting the master flag comes last: it makes the first set of each two-way record the local
  // one and clears the traffic log.
  void SetUp() override {
    AutoTestFixture::SetUp();
    at().oneWay = {4, 0, 142, 0x1234, zusim::fixed14(-350), hundredths(-789), hundredths(-342)};
    at().info[2] = {2,
                    190,
                    {hundredths(-410), hundredths(-405), hundredths(28)},
                    {hundredths(-421), hundredths(-418), hundredths(33)}};
    at().data[1] = {4, {hundredths(-782), hundredths(4530)}, {hundredths(-795), hundredths(4487)}};
    at().remoteSerialNumber = 6699;
    setMaster(true);
  }
};

// Only the data view reports its wavelength number; the information view gives 0 although number 2
// was asked for. In exchange the information view has a wavelength, 1550 plus the code addition of
// 2, where the data view falls back.
TEST_F(AutoTestView, EachRowFillsItsQuantitiesAndFallsBackForTheRest) {
  struct Case {
    const char* name;
    // A function rather than a finished view, so the transfer runs inside the loop under that
    // case's trace.
    std::function<std::unique_ptr<netATData>()> make;
    std::int32_t wavelengthNumber;
    std::vector<double> expected;
  };
  const std::vector<Case> cases{
      {"one-way",
       [&] { return meter->AutoTestData(); },
       0,
       {1310.0, -3.5, -3.42, -7.89, 4660.0, kNo, kNo, kNo, kNo, kNo, kNo, kNo}},
      {"information",
       [&] { return meter->AutoTest2WayInfo(2); },
       0,
       {1552.0, -4.10, -4.05, kNo, 6699.0, kNo, kNo, kNo, 0.28, 0.33, -4.21, -4.18}},
      {"data",
       [&] { return meter->AutoTest2WayData(1); },
       1,
       {kNo, kNo, kNo, -7.82, 0.0, -7.95, 45.30, 44.87, kNo, kNo, kNo, kNo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = c.make();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->WavelengthNumber(), c.wavelengthNumber);
    expectValues(*view, c.expected);
  }
}

// Each case fails in its own way: wrong validity, a code addition above 5, and a number for which
// no result was set. Callers still get a view they can use without a null check, and can refresh
// it later.
TEST_F(AutoTestView, FailedFirstTransferStillGivesAViewOfFallbacks) {
  at().oneWay.validity = 0;
  at().info[2].codeAdd = 6;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<netATData>()> make;
    std::int32_t wavelengthNumber;
  };
  const std::vector<Case> cases{
      {"one-way", [&] { return meter->AutoTestData(); }, 0},
      {"information", [&] { return meter->AutoTest2WayInfo(2); }, 0},
      {"data without a result", [&] { return meter->AutoTest2WayData(3); }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = c.make();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->WavelengthNumber(), c.wavelengthNumber);
    expectValues(*view, kAllFallbacks);
  }
}

TEST_F(AutoTestView, ViewOfNothingFailsQuietly) {
  netATData view;
  EXPECT_FALSE(view.GetCurrent());
  EXPECT_EQ(view.WavelengthNumber(), 0);
  expectValues(view, kAllFallbacks);
  EXPECT_TRUE(wire().empty());
}

// Once a one-way record is present, the wavelength comes from it or not at all, even though the
// information record could supply 1552. The source power does go on to the information record.
TEST_F(AutoTestView, OneWayRecordAloneDecidesTheWavelength) {
  auto one = std::make_shared<CAutoTest1WayData>();  // never transferred: not ready
  auto info = std::make_shared<CAutoTest2WayInfo>();
  info->Init(meter.get());
  ASSERT_TRUE(info->TransferATData(2));
  netATData view;
  view.Init(one);
  view.Init(info);
  EXPECT_EQ(view.Wavelength(), kNo);
  EXPECT_DOUBLE_EQ(view.SourcePower(), -4.10);  // the other rows go on to the next record
  EXPECT_DOUBLE_EQ(view.Reference(), -4.05);
  EXPECT_EQ(view.RemoteSerialNo(), 6699.0);
}

// The transfer succeeded and the record says there is no valid wavelength. That is an answer of 0,
// distinct from the -1000 that means there was nothing to ask.
TEST_F(AutoTestView, NoWavelengthIsZeroNotTheFallback) {
  at().oneWay.codeAdd = 0x0E;
  auto view = meter->AutoTestData();
  EXPECT_EQ(view->Wavelength(), 0.0);
}

// The record's refusal becomes the fallback here, not the 0.0 its getter writes. The remote value
// is 44.87, from the second set, because this meter is the master.
TEST_F(AutoTestView, LocalReturnLossNeedsAMeterWithReturnLoss) {
  Peer::supportReturnLoss(*meter) = false;
  auto view = meter->AutoTest2WayData(1);
  EXPECT_EQ(view->LocalReturnLoss(), kNo);
  EXPECT_DOUBLE_EQ(view->RemoteReturnLoss(), 44.87);
}

TEST_F(AutoTestView, RefreshRepeatsTheRecordRequest) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<netATData>()> make;
    Wire refresh;  // what GetCurrent sends
    long long ms;
  };
  const std::vector<Case> cases{
      {"one-way", [&] { return meter->AutoTestData(); }, {{17, 0, 0}}, 0},
      // The far unit's serial number is not asked again, the wavelength number is kept.
      {"information", [&] { return meter->AutoTest2WayInfo(2); }, {{21, 0, 2}}, 0},
      // Waits for a new reading: here it has one at once.
      {"data", [&] { return meter->AutoTest2WayData(1); }, {{20, 0, 1}, {20, 0, 1}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = c.make();
    // Makes a fresh reading available before the refresh, so the data case ends at its second
    // request, 200 ms in, instead of waiting longer. The log is cleared afterwards, so it holds
    // only what the refresh sends.
    zusim::newReading(*sim);
    sim->clearReceived();
    bool ok = false;
    EXPECT_EQ(elapsedMs([&] { ok = view->GetCurrent(); }), c.ms);
    EXPECT_TRUE(ok);
    EXPECT_EQ(wire(), c.refresh);
  }
}

// The same view recovers: a failed refresh hides the previous reading, and the next good one
// brings values back without a new view.
TEST_F(AutoTestView, FailedRefreshShowsFallbacksUntilOneSucceeds) {
  auto view = meter->AutoTestData();
  at().oneWay.validity = 3;
  EXPECT_FALSE(view->GetCurrent());
  EXPECT_EQ(view->PowerReading(), kNo);
  at().oneWay.validity = 4;
  EXPECT_TRUE(view->GetCurrent());
  EXPECT_DOUBLE_EQ(view->PowerReading(), -7.89);
}

// First means first by kind of record, not by order of binding: the data record is bound first
// here, yet only the one-way request 17 is sent.
TEST_F(AutoTestView, OnlyTheFirstRecordIsRefreshed) {
  auto one = std::make_shared<CAutoTest1WayData>();
  auto data = std::make_shared<CAutoTest2WayData>();
  one->Init(meter.get());
  data->Init(meter.get());
  netATData view;
  view.Init(data);
  view.Init(one);
  EXPECT_TRUE(view.GetCurrent());
  EXPECT_EQ(wire(), (Wire{{17, 0, 0}}));
}

TEST_F(AutoTestView, InhibitedRefreshSendsNothingAndChangesNothing) {
  auto ready = meter->AutoTestData();
  // Makes a view whose first transfer failed, then lets the simulator answer properly again. A
  // refresh that ignored the inhibit flag would turn its fallbacks into readings and be noticed.
  at().oneWay.validity = 0;
  auto notReady = meter->AutoTestData();
  at().oneWay.validity = 4;
  for (auto* view : {ready.get(), notReady.get()}) {
    const auto before = values(*view);
    view->m_RefreshInhibit = true;
    sim->clearReceived();
    // An inhibited refresh reports success even for a view that has no data, so true here doesn't
    // mean the values are current.
    EXPECT_TRUE(view->GetCurrent());
    EXPECT_TRUE(wire().empty());
    EXPECT_EQ(values(*view), before);
  }
  notReady->m_RefreshInhibit = false;
  EXPECT_TRUE(notReady->GetCurrent());
  EXPECT_DOUBLE_EQ(notReady->PowerReading(), -7.89);
}

// The wavelength number is still available after the meter is destroyed, but the measured values
// are not, although they had been transferred.
TEST_F(AutoTestView, ViewOutlivingItsMeterFallsBack) {
  auto view = meter->AutoTest2WayData(1);
  meter.reset();
  sim->clearReceived();
  EXPECT_FALSE(view->GetCurrent());
  EXPECT_TRUE(wire().empty());
  EXPECT_EQ(view->WavelengthNumber(), 1);
  expectValues(*view, kAllFallbacks);
}

// The refresh talks to the meter from inside the event callback, so raising the event must not
// block the request or make it fail.
TEST_F(AutoTestView, RefreshMayRunInsideTheDataReadyNotification) {
  auto view = meter->AutoTestData();
  bool ok = false;
  tavo::EventHandler onTick = [&](double) { ok = view->GetCurrent(); };
  tavo::netMeter::pEvents->add_DataReadyEvent(onTick);
  tavo::NetMeterTestPeer::tick();
  // The handler captures locals by reference while the event list outlives this test, so it has to
  // be removed before they go out of scope.
  tavo::netMeter::pEvents->remove_DataReadyEvent(onTick);
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace zutest
