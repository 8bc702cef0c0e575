// The zudrv layer: results instead of failure values, error kinds as the link saw them, stored
// results as owned values, RAII subscriptions and the watch, over the simulated meter.

#include <ZUDrvNet/Meter.h>
#include <ZUDrvNet/ZUDrvNet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "ZUDrvNet/platform/Clock.h"
#include "zusim/AutoTestSim.h"
#include "zusim/LiveSim.h"
#include "zusim/Loopback.h"
#include "zusim/MemorySim.h"
#include "zusim/Meter.h"
#include "zusim/PtyServer.h"

namespace {

using namespace std::chrono_literals;
using zudrv::ErrorKind;
using zusim::Fault;
using zusim::FaultKind;

// GoogleTest builds a new fixture for each test, so every test starts with its own simulated meter
// and its own clock, and no fault or setting reaches the next one.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    zudrv::platform::setClock(clock);
    zusim::attachLoopback(1, sim);
  }
  // The clock and the loopback on port 1 outlive the fixture object, so both are taken out here,
  // in the reverse of the order in which SetUp put them in.
  void TearDown() override {
    zusim::detachLoopback(1);
    zudrv::platform::setClock(nullptr);
  }
  zudrv::Meter found() {
    auto m = zudrv::Meter::find(zudrv::Port::number(1));
    if (!m) ADD_FAILURE() << m.error().message();
    // The search itself sends frames. Dropping them here lets a test read payloads() as what its
    // own calls sent.
    sim->clearReceived();
    return std::move(*m);
  }
  // Gives a reference into the simulator, so a value written through it is what the meter answers
  // from then on.
  zusim::LiveState& live() { return sim->state<zusim::LiveState>(); }

  std::shared_ptr<zudrv::platform::VirtualClock> clock = std::make_shared<zudrv::platform::VirtualClock>();
  std::shared_ptr<zusim::Meter> sim = std::make_shared<zusim::Meter>();
};

TEST_F(Api, ValuesCarryTheirUnitAndTime) {
  auto m = found();
  // Taken before the call, so that the reading's own time stamp can be shown not to lie before it.
  const auto before = std::chrono::system_clock::now();
  const auto p = m.power();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_DOUBLE_EQ(p->value.dbm, live().powerDbm);
  EXPECT_GE(p->taken.system, before);
  EXPECT_EQ(m.wavelength()->nm, live().wavelength());
  EXPECT_DOUBLE_EQ(m.reference()->dbm, live().referenceDbm);
  EXPECT_DOUBLE_EQ(m.return_loss()->value.db, live().returnLossDb);
  ASSERT_EQ(m.wavelengths()->size(), live().wavelengths.size());
  ASSERT_EQ(m.sources()->size(), live().sourceWavelengths.size());
  EXPECT_EQ((*m.sources())[1].nm, live().sourceWavelengths[1]);
  const auto id = m.identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->serial_number, sim->settings().serialNumber);
  EXPECT_EQ(id->firmware_version, 517);
  EXPECT_TRUE(id->return_loss_supported);
}

TEST_F(Api, AZeroReadingIsAReadingAndNoAnswerIsAnError) {
  auto m = found();
  live().powerDbm = 0.0;
  // This asks whether there is a result, not whether the reading differs from zero: 0.0 dBm has to
  // pass here and as the value on the next line.
  ASSERT_TRUE(m.power());
  EXPECT_EQ(m.power()->value.dbm, 0.0);
  sim->addFault({FaultKind::CutReply, Fault::code(7, 16), -1, 2});
  const auto p = m.power();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().kind(), ErrorKind::Timeout);
  // The message names the quantity that was asked for, not just the kind of failure.
  EXPECT_NE(p.error().message().find("power"), std::string::npos);
}

TEST_F(Api, ErrorKindsComeFromTheExchangeThatFailed) {
  struct Case {
    const char* what;
    Fault fault;
    bool ok;  // recovered: the value, not an error
    ErrorKind kind;
  };
  // All but the last fault match the command that power() sends. The first one strikes once, so
  // the repeat after the resync gets through; its kind is left empty because it is not compared
  // when the call succeeds.
  const Case cases[] = {
      {"one lost acknowledge is recovered by resync", {FaultKind::NoAck, Fault::code(7, 16), 1}, true, {}},
      {"a corrupt reply", {FaultKind::CorruptReplyChecksum, Fault::code(7, 16)}, false, ErrorKind::BadReply},
      {"a reply cut short", {FaultKind::CutReply, Fault::code(7, 16), -1, 1}, false, ErrorKind::Timeout},
      {"the command refused after resync", {FaultKind::WrongAck, Fault::code(7, 16)}, false, ErrorKind::Refused},
      {"the meter gone silent", {FaultKind::Unplug, {}}, false, ErrorKind::LinkLost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new search for each case, so that no case inherits a link that an earlier fault has
    // broken.
    auto m = found();
    sim->addFault(c.fault);
    const auto p = m.power();
    EXPECT_EQ(static_cast<bool>(p), c.ok);
    if (!p) {
      EXPECT_EQ(p.error().kind(), c.kind) << p.error().message();
    }
    // The simulator is shared by all cases. Both the fault list and the unplugged state have to be
    // undone, or the search of the next case would find no meter.
    sim->clearFaults();
    sim->unplug(false);
  }
}

TEST_F(Api, ALostLinkStaysLostAndTheDescribedCallsStillGiveTheirValues) {
  auto m = found();
  int lost = 0;
  auto sub = m.on_lost([&] { ++lost; });
  sim->unplug();
  EXPECT_EQ(m.power().error().kind(), ErrorKind::LinkLost);
  // The counter is a plain int read right after power(), so the test expects the notice to have
  // been given by the time the failing call returns.
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(m.reference().error().kind(), ErrorKind::LinkLost);
  EXPECT_FALSE(m.linked());
  // Unlinking changes the answer: a link that broke keeps reporting LinkLost until the caller
  // gives it up, and from then on the error is NoLink.
  m.unlink();
  EXPECT_EQ(m.power().error().kind(), ErrorKind::NoLink);
  // Beside it, a described meter object works as it always did: 0.0 for no answer.
  tavo::netMeter described;
  EXPECT_EQ(described.Power(), 0.0);
}

TEST_F(Api, FindTellsNoMeterFromADeviceThatCannotBeOpened) {
  // Four ways to fail, told apart by how far the search gets: the port opens but nothing answers,
  // the path does not exist, the path opens but is no serial device, and a port number just past
  // the last one, 15.
  sim->unplug();
  const auto silent = zudrv::Meter::find(zudrv::Port::number(1));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind(), ErrorKind::NoMeter);
  const auto missing = zudrv::Meter::find(zudrv::Port::serial("/nonexistent/ttyUSB9"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NoDevice);
  const auto notSerial = zudrv::Meter::find(zudrv::Port::serial("/dev/null"));
  ASSERT_FALSE(notSerial);
  EXPECT_EQ(notSerial.error().kind(), ErrorKind::NotADevice) << notSerial.error().message();
  EXPECT_EQ(zudrv::Meter::find(zudrv::Port::number(16)).error().kind(), ErrorKind::OutOfRange);
}

TEST(ApiPty, ADeviceAnotherMeterObjectHoldsIsBusy) {
  zusim::PtyServer server(std::make_shared<zusim::Meter>());
  // This result stays in scope to the end of the test, which keeps the device held while the
  // second search tries it.
  auto first = zudrv::Meter::find(zudrv::Port::serial(server.devicePath()));
  ASSERT_TRUE(first) << first.error().message();
  const auto second = zudrv::Meter::find(zudrv::Port::serial(server.devicePath()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), ErrorKind::Busy) << second.error().message();
}

TEST_F(Api, ValuesTheMeterCannotTakeAreRefusedBeforeAnythingIsSent) {
  auto m = found();
  EXPECT_EQ(m.set_wavelength(zudrv::Nm{2000}).error().kind(), ErrorKind::OutOfRange);
  EXPECT_EQ(m.set_reference(zudrv::Dbm{-150}).error().kind(), ErrorKind::OutOfRange);
  EXPECT_EQ(m.set_reference(zudrv::Dbm{std::nan("")}).error().kind(), ErrorKind::OutOfRange);
  // Covers the three refused calls above. It stands before the later calls because
  // set_reference(-7.25) does reach the meter.
  EXPECT_TRUE(sim->payloads().empty());
  EXPECT_EQ(m.set_source(3).error().kind(), ErrorKind::OutOfRange);
  ASSERT_TRUE(m.set_reference(zudrv::Dbm{-7.25}));
  EXPECT_DOUBLE_EQ(m.reference()->dbm, -7.25);
}

TEST_F(Api, StoredResultsAreOwnedValuesAndAFailureKeepsTheCellsRead) {
  std::vector<zudrv::MemoryCell> kept;
  {
    auto m = found();
    std::uint32_t calls = 0;
    // The callback runs once for each cell, after counting itself, so `done` goes 1, 2, ... 100
    // while the total stays at 100 from the first call.
    const auto all = m.memory([&](std::uint32_t done, std::uint32_t total) {
      ++calls;
      EXPECT_EQ(done, calls);
      EXPECT_EQ(total, 100u);
    });
    ASSERT_TRUE(all.complete()) << all.error->message();
    EXPECT_EQ(calls, 100u);
    // Copied out before the meter object of this scope is destroyed; the checks below would fail
    // if a cell still referred to it.
    kept.assign(all.begin(), all.end());
  }
  // The meter is gone; the values are not.
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept[0].type, zudrv::MemoryType::Meter);
  // Labels count from 1 and cells from 0, so cell 0 is "mem 1".
  EXPECT_EQ(kept[0].label, "mem 1");
  EXPECT_DOUBLE_EQ(kept[0].wavelengths.at(0).power->dbm, -12.34);
  EXPECT_FALSE(kept[0].wavelengths[0].return_loss.has_value());
  EXPECT_EQ(kept[9].type, zudrv::MemoryType::BiDirAutoTest);
  EXPECT_EQ(kept[9].remote_serial, 4711u);
  EXPECT_TRUE(kept[9].wavelengths.at(1).remote_power.has_value());
  EXPECT_EQ(kept[50].state, zudrv::MemoryCell::State::Empty);

  auto m = found();
  // Silent from the 40th frame on, some cells into the memory.
  sim->addFault({FaultKind::Unplug,
                 [seen = std::make_shared<int>(0)](const zusim::Payload&, std::uint8_t) { return ++*seen >= 40; }});
  // The fault keeps its count behind a shared pointer, so a copy of the predicate goes on counting
  // where the first one stood.
  const auto part = m.memory();
  ASSERT_FALSE(part.complete());
  EXPECT_EQ(part.error->kind(), ErrorKind::LinkLost);
  // Cells that were not reached are left out of the listing, not added as empty ones; an empty
  // cell is a real answer, as cell 50 above shows.
  EXPECT_LT(part.cells.size(), 100u);
}

TEST_F(Api, AutoTestResultsOrNoResult) {
  auto m = found();
  const auto one = m.autotest_one_way();
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->wavelength->nm, 1310);
  EXPECT_EQ(one->remote_serial, 6699u);
  EXPECT_DOUBLE_EQ(one->power.dbm, -7.89);
  EXPECT_TRUE(m.autotest_two_way_info(1));
  // A number without a result gives NoResult, the same kind as a stored result whose validity is 0
  // below.
  EXPECT_EQ(m.autotest_two_way_info(9).error().kind(), ErrorKind::NoResult);
  sim->state<zusim::AutoTestState>().oneWay.validity = 0;
  EXPECT_EQ(m.autotest_one_way().error().kind(), ErrorKind::NoResult);
}

TEST_F(Api, WhatTheMeterDidNotGiveIsAbsentNeverZero) {
  // A code addition of 5 to 7 marks no wavelength.
  auto& at = sim->state<zusim::AutoTestState>();
  at.oneWay.codeAdd = 6;
  at.info[1].codeAdd = 5;
  auto cell = zusim::cell::meter(1310, -12.34, -3.50);
  // Only the low four bits are replaced and the high four stay as they were: 0x21 would become
  // 0x27.
  cell[1] = static_cast<std::uint8_t>((cell[1] & 0xF0) | 7);
  sim->state<zusim::MemorySim>().store(0, cell);
  auto m = found();
  const auto one = m.autotest_one_way();
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_FALSE(one->wavelength.has_value());
  EXPECT_DOUBLE_EQ(one->power.dbm, -7.89);
  const auto info = m.autotest_two_way_info(1);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_FALSE(info->wavelength.has_value());
  const auto stored = m.memory_cell(0);
  ASSERT_TRUE(stored) << stored.error().message();
  // The entry itself remains, with its power, although its wavelength is unknown. The size tells
  // how many readings the cell holds, not how many wavelengths were recognised.
  ASSERT_EQ(stored->wavelengths.size(), 1u);
  EXPECT_FALSE(stored->wavelengths[0].wavelength.has_value());
  EXPECT_DOUBLE_EQ(stored->wavelengths[0].power->dbm, -12.34);
  // The neighbouring cell was not altered, so its wavelength shows that the absence comes from the
  // changed bits alone.
  EXPECT_EQ(m.memory_cell(1)->wavelengths.at(0).wavelength, zudrv::Nm{1550});
}

TEST_F(Api, AMeterWithoutReturnLossHasNoLocalReturnLoss) {
  // Set before found(), because the search already reads the capabilities; a later change might
  // not be seen.
  sim->settings().capability2 = 0;
  auto m = found();
  const auto data = m.autotest_two_way_data(1);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_FALSE(data->local_return_loss.has_value());
  // The far unit's return loss does not depend on what the local meter can measure, so it must
  // still arrive.
  ASSERT_TRUE(data->remote_return_loss.db != 0.0);
}

TEST_F(Api, TheToneIsAskedOfTheMeterAtEveryCall) {
  auto m = found();
  // Two layers: the result says whether the meter answered, and the optional inside it whether
  // there is a tone. An empty optional is thus a good answer, not an error.
  EXPECT_EQ(m.tone().value(), std::nullopt);
  // Within the 5 s in which the status is not asked again for the other calls.
  sim->settings().status = zusim::kStatusToneBit;
  live().tone = 1270;
  EXPECT_EQ(m.tone().value(), 1270.0);
  ASSERT_TRUE(m.set_return_loss_mode(true));
  sim->settings().status = 0;
  // Cleared after the mode change, so that any frame found below was sent by tone() itself.
  sim->clearReceived();
  EXPECT_EQ(m.tone().value(), std::nullopt);
  EXPECT_FALSE(sim->payloads().empty());  // asked, not assumed
  sim->settings().status = zusim::kStatusToneBit;
  // With the tone bit clear, the status alone settled the answer even in return loss mode. With it
  // set, the call reports NotSupported instead of leaving that mode to read the frequency.
  const auto inReturnLoss = m.tone();
  ASSERT_FALSE(inReturnLoss);
  EXPECT_EQ(inReturnLoss.error().kind(), ErrorKind::NotSupported);
  EXPECT_EQ(sim->group(), 10);  // the measurement goes on
}

TEST_F(Api, AMemoryListingIsCompleteOnlyWithEveryCellRead) {
  {
    auto m = found();
    // Spoils the reply that carries the number of cells. Without that number the listing cannot
    // tell whether it is whole, so the count is absent and the error belongs to the listing.
    sim->addFault({FaultKind::CorruptReplyChecksum, Fault::code(9, 10)});
    const auto unmapped = m.memory();
    EXPECT_FALSE(unmapped.count.has_value());
    EXPECT_FALSE(unmapped.complete());
    ASSERT_TRUE(unmapped.error);
    EXPECT_EQ(unmapped.error->kind(), ErrorKind::BadReply);
    sim->clearFaults();
  }
  auto m = found();
  // The count has to be read while replies are still good: memory() below reports 100 although
  // each reply is by then corrupt.
  ASSERT_EQ(m.memory_count().value_or(0), 100u);
  // Every cell now fails on its own; the link holds.
  sim->addFault({FaultKind::CorruptReplyChecksum, {}});
  const auto failing = m.memory();
  // The listing's own error stays empty when cells fail one by one, so a caller that looks only at
  // it would miss 100 failed cells; complete() takes them into account.
  EXPECT_FALSE(failing.error);
  EXPECT_EQ(failing.count, 100u);
  EXPECT_EQ(failing.cells.size(), 100u);
  EXPECT_FALSE(failing.complete());
}

TEST(ApiSettings, AValueTheMeterCannotHoldExactlyIsRefusedByTheOneCheck) {
  struct Case {
    double value;
    bool ok;
  };
  // Both ends of the range, 600 and 1879, are accepted. 1550.0000001 is so close to a whole number
  // that a comparison with a tolerance would let it pass.
  const Case wavelengths[] = {{1310, true},  {1879, true},  {600, true},           {1549.6, false},
                              {599, false},  {1880, false}, {1550.0000001, false}, {std::nan(""), false},
                              {-0.0, false}, {1e300, false}};
  for (const auto& c : wavelengths)
    EXPECT_EQ(static_cast<bool>(zudrv::check_wavelength_setting(c.value)), c.ok) << c.value;
  // Hundredths from -99.99 to 99.99 are accepted. A value such as -5.55 has no exact binary form,
  // so the check has to take the double nearest to a hundredth and still refuse 1e-5 and even
  // 1e-300, which must not be rounded to 0.
  const Case references[] = {{-5.55, true},   {0.01, true},          {-99.99, true}, {99.99, true}, {0, true},
                             {-5.555, false}, {1e-5, false},         {0.001, false}, {100, false},  {-100, false},
                             {1e-300, false}, {std::nan(""), false}, {-7.25, true},  {12.3, true}};
  for (const auto& c : references)
    EXPECT_EQ(static_cast<bool>(zudrv::check_reference_setting(c.value)), c.ok) << c.value;
  EXPECT_EQ(zudrv::check_reference_setting(-5.555).error().kind(), ErrorKind::OutOfRange);
  // The message shows the value with all its digits; cut to six it would read 1550 and seem to
  // refuse a valid setting.
  EXPECT_EQ(zudrv::check_wavelength_setting(1550.0000001).error().message(),
            "wavelength 1550.0000001 nm: the meter takes whole nm");
}

TEST_F(Api, AWavelengthTheMeterDoesNotMeasureAtIsRefusedNotSentNearby) {
  auto m = found();
  // 1549 and 1311 are whole and in range, so they pass the general check and fail only against the
  // meter's own list; 1549.6 already fails the general check.
  for (const double nm : {1549.0, 1311.0, 1549.6}) {
    SCOPED_TRACE(nm);
    const auto s = m.set_wavelength(zudrv::Nm{nm});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::OutOfRange);
    // The setting made before the refused call is still in force, so nothing was rounded to 1550.
    EXPECT_EQ(m.wavelength()->nm, 1310);
  }
  EXPECT_FALSE(m.set_reference(zudrv::Dbm{-5.555}));
  EXPECT_DOUBLE_EQ(m.reference()->dbm, live().referenceDbm);
  ASSERT_TRUE(m.set_wavelength(zudrv::Nm{1550}));
  EXPECT_EQ(m.wavelength()->nm, 1550);
}

// The timer runs on real time (a few 5 ms ticks are enough), the exchanges on virtual time.
class ApiTicks : public ::testing::Test {
 protected:
  void SetUp() override {
    zudrv::platform::setClock(std::make_shared<zudrv::platform::VirtualClock>());
    zusim::attachLoopback(1, sim);
  }
  void TearDown() override {
    zusim::detachLoopback(1);
    zudrv::platform::setClock(nullptr);
  }
  std::shared_ptr<zusim::Meter> sim = std::make_shared<zusim::Meter>();
};

TEST_F(ApiTicks, ASubscriptionEndsWithItsHandle) {
  auto m = zudrv::Meter::find(zudrv::Port::number(1));
  ASSERT_TRUE(m);
  // Atomic because the timer's callback counts on another thread while the test reads.
  std::atomic<int> ticks{0};
  auto sub = m->on_tick([&](const zudrv::Tick&) { ++ticks; });
  ASSERT_TRUE(m->start_ticks(5ms));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ticks < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  EXPECT_GE(ticks, 3);
  sub.reset();
  // Read only after reset(), so a callback still under way at that moment would show up as one
  // tick more. The 30 ms that follow cover about six periods.
  const int after = ticks;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, after);
}

TEST_F(ApiTicks, AWatchRowWhoseReadingFailedKeepsItsRowAndTheWatchEndsLost) {
  auto m = zudrv::Meter::find(zudrv::Port::number(1));
  ASSERT_TRUE(m);
  // A reading every 5 ms, ten rows at most. The link has to be lost within those rows, since a
  // watch that ends by its count carries no error.
  zudrv::Watch w(*m, 5ms, 10);
  const auto first = w.next(10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->power);
  sim->unplug();
  std::vector<zudrv::Watch::Row> rest;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // next() comes back empty when no row arrives within 100 ms, so the loop asks again until the
  // watch has ended; the deadline keeps a watch that never ends from hanging the test.
  while (!w.ended() && std::chrono::steady_clock::now() < deadline)
    if (auto r = w.next(100ms)) rest.push_back(std::move(*r));
  ASSERT_TRUE(w.ended());
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error()->kind(), ErrorKind::LinkLost);
  ASSERT_FALSE(rest.empty());
  // The reading that found the loss is handed out as a row of its own, without a power but with a
  // sequence number that carries on from the earlier rows.
  EXPECT_FALSE(rest.back().power);
  EXPECT_GT(rest.back().sequence, first->sequence);
}

}  // namespace

namespace {

TEST(ApiPty, TheSearchLetsGoOfAMeterItFoundOnALaterPort) {
  zusim::PtyServer first(std::make_shared<zusim::Meter>());
  zusim::PtyServer later(std::make_shared<zusim::Meter>());
  // Every port is pointed at a path that does not exist, so the search cannot meet a real device
  // of the machine; two ports then get a simulated one.
  for (int p = 0; p < 16; ++p) ZURS232::RS232::SetDevicePath(p, "/nonexistent/ttyZU" + std::to_string(p));
  ZURS232::RS232::SetDevicePath(2, first.devicePath());
  ZURS232::RS232::SetDevicePath(9, later.devicePath());
  {
    auto found = zudrv::Meter::find();
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(found->port(), 2);
    // The probe of port 9 has let go of its meter by now, or does so when it ends.
    std::optional<zudrv::Result<zudrv::Meter>> other;
    // Only Busy is worth another try, as the search may still be probing port 9. Any other error
    // ends the loop at once, and 200 tries 10 ms apart wait about 2 s.
    for (int i = 0; i < 200; ++i) {
      other = zudrv::Meter::find(zudrv::Port::number(9));
      if (*other || (*other).error().kind() != ErrorKind::Busy) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(*other) << (*other).error().message();
    EXPECT_EQ((*other)->port(), 9);
  }
  // The device paths belong to the process, not to a meter object, so they are reset for later
  // tests, after the scope above has destroyed both meters.
  for (int p = 0; p < 16; ++p) ZURS232::RS232::SetDevicePath(p, {});
}

}  // namespace
