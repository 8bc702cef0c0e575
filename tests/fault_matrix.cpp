// Each kind of trouble the simulator can make, crossed with each family of operations, and what
// the host sees: the result, the link state, DisconnectEvent, the error "Communication failure
// after resync", and mut1 free afterwards. docs/errors.md carries the same table for users.
//
// A fault hits the family's own command frame (or, for slow answers, every frame). After the call
// a follow-up Power() shows whether the link still works and when a lost meter is noticed.

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "support/SimFixture.h"
#include "zusim/MemorySim.h"

namespace zutest {
namespace {

using zusim::FaultKind;
using Match = std::function<bool(const Payload&, std::uint8_t)>;

enum class Outcome {
  Ok,      // the correct value; link open; no DisconnectEvent
  Fail,    // the failure value; link open; no DisconnectEvent
  Closed,  // the search's failure value (0); link closed by the search; no DisconnectEvent
  Throw,   // "Communication failure after resync" out of the call; link open; no DisconnectEvent
  Lost,    // the failure value; link closed; DisconnectEvent exactly once
};

enum class Result { Correct, FailureValue, Other };

constexpr double kPower = -12.34;          // the simulator's power reading
constexpr double kStoredReading = -21.90;  // local power reading of demo cell 9 (two-way, master side)
constexpr double kOneWayReading = -7.89;   // the simulator's one-way auto-test power reading
constexpr std::uint32_t kBiDirCell = 9;    // a two-wavelength two-way cell: 51 bytes, 17 packets

struct Family {
  const char* name;
  Match target;  // the frames a fault hits
  int replies;   // reply packets the target command is answered with
  bool linked;   // the call starts on an open link
  std::function<Result(tavo::netMeter&)> call;
};

Result memCell(tavo::netMeter& m) {
  const auto cell = m.MemLoc(kBiDirCell);
  if (!cell) return Result::FailureValue;  // the memory map could not be read
  // A cell byte that could not be read is 0 in the record; a header that could not be read
  // gives a record that holds nothing.
  const double v = cell->GetLocalPowerReading(0);
  return v == kStoredReading ? Result::Correct : v == 0.0 ? Result::FailureValue : Result::Other;
}

const std::array kFamilies{
    Family{"search", Fault::code(6, 6), 1, false,
           [](tavo::netMeter& m) {
             const auto port = m.FindMeter(1, 9600);
             return port == 1 ? Result::Correct : port == 0 ? Result::FailureValue : Result::Other;
           }},
    Family{"status", Fault::payload({0, 0, 1}), 1, true,
           [](tavo::netMeter& m) { return m.AutoTestMode() ? Result::Correct : Result::FailureValue; }},
    Family{"live value", Fault::code(7, 16), 1, true,
           [](tavo::netMeter& m) {
             const double p = m.Power();
             return p == kPower ? Result::Correct : p == 0.0 ? Result::FailureValue : Result::Other;
           }},
    Family{"setter", Fault::code(7, 4), 0, true,
           [](tavo::netMeter& m) {
             m.Hold(true);  // Hold() turns true only when the instrument acknowledged
             return m.Hold() ? Result::Correct : Result::FailureValue;
           }},
    Family{"train", Fault::code(6, 13), 17, true, memCell},
    Family{"EEPROM read", Fault::code(6, 9), 1, true, memCell},
    Family{"auto-test buffer", Fault::code(7, 17), 4, true,
           [](tavo::netMeter& m) {
             const double r = m.AutoTestData()->PowerReading();
             return r == kOneWayReading ? Result::Correct : r == -1000.0 ? Result::FailureValue : Result::Other;
           }},
};

// What the follow-up Power() meets.
enum class After {
  Recovers,  // the trouble is over: an open link answers again
  Gone,      // the meter stays silent: an open link is found lost, with its one DisconnectEvent
  Late,      // every answer stays late: calls keep failing, and no loss is ever detected
};

struct Trouble {
  const char* name;
  // Installs the fault on the family's target frames.
  std::function<void(zusim::Meter&, const Family&)> install;
  After after;
  std::array<Outcome, kFamilies.size()> outcomes;
};

void onTarget(zusim::Meter& sim, const Family& f, FaultKind kind, int times, int param = 0) {
  sim.addFault({kind, f.target, times, param});
}

using O = Outcome;
const std::array kTroubles{
    //                                                                                     search    status   live
    //                                                                                     setter   train    EEPROM
    //                                                                                     auto-test
    Trouble{"no acknowledge, once",
            [](auto& s, auto& f) { onTarget(s, f, FaultKind::NoAck, 1); },
            After::Recovers,
            {O::Ok, O::Ok, O::Ok, O::Ok, O::Ok, O::Ok, O::Ok}},
    Trouble{"no acknowledge, every time",
            [](auto& s, auto& f) { onTarget(s, f, FaultKind::NoAck, -1); },
            After::Recovers,
            {O::Throw, O::Throw, O::Throw, O::Throw, O::Throw, O::Throw, O::Throw}},
    Trouble{"wrong acknowledge, every time",
            [](auto& s, auto& f) { onTarget(s, f, FaultKind::WrongAck, -1); },
            After::Recovers,
            {O::Throw, O::Throw, O::Throw, O::Throw, O::Throw, O::Throw, O::Throw}},
    Trouble{"corrupt reply checksum",
            [](auto& s, auto& f) { onTarget(s, f, FaultKind::CorruptReplyChecksum, -1); },
            After::Recovers,
            {O::Closed, O::Fail, O::Fail, O::Ok, O::Ok, O::Fail, O::Fail}},
    Trouble{"reply cut short",
            [](auto& s, auto& f) { onTarget(s, f, FaultKind::CutReply, -1, 2); },
            After::Recovers,
            {O::Closed, O::Fail, O::Fail, O::Ok, O::Ok, O::Fail, O::Fail}},
    Trouble{"train cut short",
            [](auto& s, auto& f) { onTarget(s, f, FaultKind::CutTrain, -1, f.replies / 2); },
            After::Recovers,
            {O::Closed, O::Fail, O::Fail, O::Ok, O::Ok, O::Fail, O::Fail}},
    Trouble{"garbage bytes before the acknowledge",
            [](auto& s, auto& f) { onTarget(s, f, FaultKind::Garbage, -1, 3); },
            After::Recovers,
            {O::Throw, O::Throw, O::Throw, O::Throw, O::Throw, O::Throw, O::Throw}},
    Trouble{"slow answers, within the wait time",
            [](auto& s, auto&) {
              s.addFault({FaultKind::Slow, {}, -1, 1200});
            },
            After::Recovers,
            {O::Ok, O::Ok, O::Ok, O::Ok, O::Ok, O::Ok, O::Ok}},
    Trouble{"late answer to the command",
            [](auto& s, auto& f) { onTarget(s, f, FaultKind::Slow, -1, 2000); },
            After::Recovers,
            {O::Throw, O::Throw, O::Throw, O::Throw, O::Throw, O::Throw, O::Throw}},
    // Each late acknowledge lands in the wait for the next packet. Most calls start with a zero
    // packet (a group change), whose late 0xFF passes for the acknowledge of the first
    // resynchronisation packet: the call fails and the loss is never detected. The status query
    // needs no group change; its late acknowledge is not 0xFF, and the link is found lost.
    Trouble{"every answer late",
            [](auto& s, auto&) {
              s.addFault({FaultKind::Slow, {}, -1, 2000});
            },
            After::Late,
            {O::Closed, O::Lost, O::Fail, O::Fail, O::Fail, O::Fail, O::Fail}},
    Trouble{"silence (unplugged)",
            [](auto& s, auto& f) { onTarget(s, f, FaultKind::Unplug, 1); },
            After::Gone,
            {O::Lost, O::Lost, O::Lost, O::Lost, O::Lost, O::Lost, O::Lost}},
    Trouble{"unplugged in the middle of a train",
            [](auto& s, auto& f) {
              // The answer stops after half its packets, and from the next frame on the meter is gone.
              auto cut = std::make_shared<bool>(false);
              s.addFault({FaultKind::Unplug, [cut](const Payload&, std::uint8_t) { return *cut; }, 1});
              s.addFault({FaultKind::CutTrain,
                          [cut, target = f.target](const Payload& p, std::uint8_t g) {
                            return !*cut && target(p, g) && (*cut = true);
                          },
                          1, f.replies / 2});
            },
            After::Gone,
            {O::Closed, O::Fail, O::Fail, O::Ok, O::Lost, O::Fail, O::Fail}},
};

struct Cell {
  std::size_t trouble, family;
};
void PrintTo(const Cell& c, std::ostream* os) { *os << kTroubles[c.trouble].name << " x " << kFamilies[c.family].name; }

std::vector<Cell> allCells() {
  std::vector<Cell> cells;
  for (std::size_t t = 0; t < kTroubles.size(); ++t)
    for (std::size_t f = 0; f < kFamilies.size(); ++f) cells.push_back({t, f});
  return cells;
}

const char* name(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return "Ok";
    case Outcome::Fail:
      return "Fail";
    case Outcome::Closed:
      return "Closed";
    case Outcome::Throw:
      return "Throw";
    case Outcome::Lost:
      return "Lost";
  }
  return "?";
}

bool mutexFreeForOtherThreads() {
  bool free = false;
  std::thread([&] {
    free = ZU_RPC::zuRPC::mut1.try_lock();
    if (free) ZU_RPC::zuRPC::mut1.unlock();
  }).join();
  return free;
}

class FaultMatrix : public SimFixture, public ::testing::WithParamInterface<Cell> {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    // The search meets only the simulator: the other ports do not open.
    for (int p = 0; p < 16; ++p)
      if (p != 1) ZURS232::RS232::SetDevicePath(p, "sim:none");
  }
  void TearDown() override {
    SimFixture::TearDown();
    for (int p = 0; p < 16; ++p)
      if (p != 1) ZURS232::RS232::SetDevicePath(p, {});
  }
};

TEST_P(FaultMatrix, DocumentedOutcome) {
  const Trouble& trouble = kTroubles[GetParam().trouble];
  const Family& family = kFamilies[GetParam().family];
  const Outcome want = trouble.outcomes[GetParam().family];
  SCOPED_TRACE(std::string(trouble.name) + " x " + family.name + ": expect " + name(want));

  sim->settings().status = 0x01;  // auto-test mode on, so that the status query has a value to tell
  if (family.linked) {
    link();
    ASSERT_EQ(meter->MemCount(), zusim::MemorySim::kDefaultCellCount);  // the map is read before the trouble
  }
  trouble.install(*sim, family);

  Result result = Result::Other;
  bool threw = false;
  try {
    result = family.call(*meter);
  } catch (const ZU_RPC::CommunicationError& e) {
    threw = true;
    EXPECT_STREQ(e.what(), "Communication failure after resync");
  } catch (...) {
    ADD_FAILURE() << "an exception other than the documented one left the call";
  }
  EXPECT_TRUE(mutexFreeForOtherThreads());
  const bool open = meter->LinkState();

  EXPECT_EQ(threw, want == Outcome::Throw);
  if (want != Outcome::Throw) {
    EXPECT_EQ(result, want == Outcome::Ok ? Result::Correct : Result::FailureValue);
  }
  EXPECT_EQ(open, want == Outcome::Ok || want == Outcome::Fail || want == Outcome::Throw);
  EXPECT_EQ(disconnects, want == Outcome::Lost ? 1 : 0);

  // Follow-up: a working link answers again once the trouble is over; a meter that is gone is
  // noticed by the next exchange on an open link, with its one DisconnectEvent.
  if (trouble.after == After::Recovers) sim->clearFaults();
  const int before = disconnects;
  const double next = meter->Power();
  EXPECT_TRUE(mutexFreeForOtherThreads());
  if (!open) {
    EXPECT_EQ(next, 0.0);
    EXPECT_EQ(disconnects, before);
    // A call that skips the group check tries the closed port, and the host hears of the loss again.
    (void)meter->AutoTestMode();
    EXPECT_EQ(disconnects, before + 1);
    EXPECT_FALSE(meter->LinkState());
  } else if (trouble.after == After::Recovers) {
    EXPECT_EQ(next, kPower);
    EXPECT_EQ(disconnects, 0);
  } else {
    EXPECT_EQ(next, 0.0);
    EXPECT_EQ(disconnects, trouble.after == After::Gone ? 1 : 0);
    EXPECT_EQ(meter->LinkState(), trouble.after == After::Late);
  }
}

// The same trouble through the result-typed face: the correct value, or an error whose kind tells
// what the described face shows as its failure value, its thrown error or its lost link; never a
// failure as a value.
struct FaceResult {
  bool correct = false;
  std::optional<zudrv::Error> error;
};

FaceResult faceCall(const Family& f, zudrv::Meter* m, std::optional<zudrv::Meter>& found) {
  auto check = [](const auto& r, auto ok) {
    FaceResult out;
    if (r) {
      out.correct = ok(*r);
    } else {
      out.error = r.error();
    }
    return out;
  };
  const std::string name = f.name;
  if (name == "search") {
    auto r = zudrv::Meter::find();
    FaceResult out = check(r, [](const zudrv::Meter& x) { return x.port() == 1; });
    if (r) found = std::move(*r);
    return out;
  }
  if (name == "status") return check(m->autotest_mode(), [](bool on) { return on; });
  if (name == "live value") return check(m->power(), [](const auto& p) { return p.value.dbm == kPower; });
  if (name == "setter") {
    FaceResult out;
    if (auto s = m->set_hold(true); !s) out.error = s.error();
    out.correct = !out.error;
    return out;
  }
  if (name == "train" || name == "EEPROM read")
    return check(m->memory_cell(kBiDirCell), [](const zudrv::MemoryCell& c) {
      return !c.wavelengths.empty() && c.wavelengths[0].power && c.wavelengths[0].power->dbm == kStoredReading;
    });
  return check(m->autotest_one_way(), [](const zudrv::OneWayResult& r) { return r.power.dbm == kOneWayReading; });
}

TEST_P(FaultMatrix, TheResultFaceGivesTheValueOrTheErrorOfTheStepThatFailed) {
  const Trouble& trouble = kTroubles[GetParam().trouble];
  const Family& family = kFamilies[GetParam().family];
  const Outcome want = trouble.outcomes[GetParam().family];
  SCOPED_TRACE(std::string(trouble.name) + " x " + family.name + ": the described face shows " + name(want));

  sim->settings().status = 0x01;
  std::optional<zudrv::Meter> m;
  int lost = 0;
  zudrv::Subscription onLost;
  if (family.linked) {
    auto found = zudrv::Meter::find(zudrv::Port::number(1));
    ASSERT_TRUE(found) << found.error().message();
    m = std::move(*found);
    onLost = m->on_lost([&] { ++lost; });
    ASSERT_EQ(m->memory_count().value_or(0), zusim::MemorySim::kDefaultCellCount);
  }
  trouble.install(*sim, family);
  std::optional<zudrv::Meter> found;
  const FaceResult r = faceCall(family, m ? &*m : nullptr, found);

  if (want == Outcome::Ok) {
    EXPECT_TRUE(r.correct) << (r.error ? r.error->message() : "a wrong value");
    return;
  }
  ASSERT_TRUE(r.error) << "a failure came back as a value";
  EXPECT_FALSE(r.correct);
  const zudrv::ErrorKind k = r.error->kind();
  switch (want) {
    case Outcome::Closed:
      EXPECT_EQ(k, zudrv::ErrorKind::NoMeter) << r.error->message();
      break;
    case Outcome::Throw:
      EXPECT_EQ(k, zudrv::ErrorKind::Refused) << r.error->message();
      break;
    case Outcome::Lost:
      if (!m) {  // a search that loses the meter finds none
        EXPECT_EQ(k, zudrv::ErrorKind::NoMeter) << r.error->message();
        break;
      }
      EXPECT_EQ(k, zudrv::ErrorKind::LinkLost) << r.error->message();
      EXPECT_EQ(lost, 1);
      EXPECT_FALSE(m->linked());
      break;
    default:
      EXPECT_NE(k, zudrv::ErrorKind::LinkLost) << r.error->message();
      EXPECT_NE(k, zudrv::ErrorKind::NoLink) << r.error->message();
      EXPECT_EQ(lost, 0);
      if (m) {
        EXPECT_TRUE(m->linked());
      }
      break;
  }
  // The described face's objects are not touched by this one.
  EXPECT_EQ(disconnects, 0);
}

INSTANTIATE_TEST_SUITE_P(AllTroubles, FaultMatrix, ::testing::ValuesIn(allCells()), [](const auto& info) {
  std::string n = std::string(kTroubles[info.param.trouble].name) + "_" + kFamilies[info.param.family].name;
  for (auto& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
});

}  // namespace
}  // namespace zutest
