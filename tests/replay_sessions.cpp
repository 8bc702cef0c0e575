// Recorded sessions from the simulator, replayed as regression tests: the library must send the
// same bytes and decode the same values from what the meter answered then. The recordings and
// their expected results are in tests/data/replay_*.zucap; the disabled test at the end rewrites
// them (--gtest_also_run_disabled_tests --gtest_filter='*RecordSessions').

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ZUDrvNet/ports/capture/Replay.h"
#include "support/SimFixture.h"

namespace zutest {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kExpect = "# expect ";

fs::path dataDir() { return fs::path(__FILE__).parent_path() / "data"; }

std::string fmt(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

// One host session; `before(step)` lets the recording break the meter before a step.
std::vector<std::string> script(tavo::netMeter& m, const std::function<void(int)>& before) {
  std::vector<std::string> out;
  auto step = [&](int n, const std::string& name, const std::function<std::string()>& f) {
    before(n);
    std::string v;
    try {
      v = f();
    } catch (const ZU_RPC::CommunicationError& e) {
      v = std::string("threw ") + e.what();
    }
    out.push_back(name + "=" + v);
  };
  step(0, "FindMeter", [&] { return std::to_string(m.FindMeter(1, 9600)); });
  step(1, "LocalSerialNo", [&] { return fmt(m.LocalSerialNo(true)); });
  step(2, "Power", [&] { return fmt(m.Power()); });
  step(3, "Wavelength", [&] { return fmt(m.Wavelength(std::uint8_t{0})); });
  step(4, "MemCount", [&] { return fmt(m.MemCount()); });
  step(5, "MemLoc(0)", [&] {
    const auto c = m.MemLoc(0);
    return c ? c->GetTypeString().value_or("(empty)") : "(none)";
  });
  step(6, "ReturnLoss", [&] { return fmt(m.ReturnLoss()); });
  step(7, "LinkState", [&] { return std::to_string(m.LinkState()); });
  return out;
}

struct Session {
  const char* name;
  std::function<void(zusim::Meter&, int)> breakBefore;  // used while recording only
};

const Session kSessions[] = {
    {"healthy", [](zusim::Meter&, int) {}},
    {"resync",
     [](zusim::Meter& s, int step) {
       if (step == 2) s.addFault(Fault{zusim::FaultKind::NoAck, Fault::code(7, 16), 1, 0});
       if (step == 4) s.addFault(Fault{zusim::FaultKind::CutTrain, {}, 1, 1});
     }},
    {"linkloss",
     [](zusim::Meter& s, int step) {
       if (step == 3) s.unplug(true);
     }},
};

class Replay : public SimFixture {
 protected:
  void TearDown() override {
    ZURS232::DisableReplay();
    ZURS232::DisableRecording();
    SimFixture::TearDown();
  }

  static std::vector<std::string> expectations(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(kExpect)) out.push_back(line.substr(kExpect.size()));
    return out;
  }

  // Port 1 opens the recording instead of the simulator.
  static void serveFrom(const fs::path& file) {
    ZURS232::RS232::SetTransport(1, {});
    ZURS232::RS232::SetDevicePath(1, "replay:" + file.string());
  }

  // Serves port 1 from the recording and runs the script against it.
  std::vector<std::string> replay(const fs::path& file) {
    serveFrom(file);
    auto r = script(*meter, [](int) {});
    meter.reset();  // its unlink is part of the recording
    return r;
  }
};

TEST_F(Replay, RecordedSessionsReplayWithTheSameWritesAndValues) {
  for (const auto& s : kSessions) {
    SCOPED_TRACE(s.name);
    const auto file = dataDir() / (std::string("replay_") + s.name + ".zucap");
    const auto expected = expectations(file);
    ASSERT_FALSE(expected.empty()) << file;
    EXPECT_EQ(replay(file), expected);
    const auto session = ZURS232::ReplaySessionFor(file.string());
    ASSERT_TRUE(session);
    EXPECT_EQ(session->report(), std::nullopt);
    meter = std::make_unique<tavo::netMeter>();
  }
}

TEST_F(Replay, TheFirstDifferingWriteIsReportedWithItsLine) {
  const auto file = dataDir() / "replay_healthy.zucap";
  serveFrom(file);
  ASSERT_EQ(meter->FindMeter(1, 9600), 1);
  (void)meter->Power();  // the recording asks for the serial number here
  const auto report = ZURS232::ReplaySessionFor(file.string())->report();
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("the library wrote 00 00 00 FF where the recording has line "), std::string::npos) << *report;
  EXPECT_NE(report->find("write ok 0A 00 00 F5"), std::string::npos) << *report;
  // From the difference on the device is silent: the library loses the link as with a dead meter.
  EXPECT_FALSE(meter->LinkState());
}

TEST_F(Replay, RecordingTheReplayGivesTheRecordingBack) {
  const auto file = dataDir() / "replay_resync.zucap";
  const auto copy = fs::path(::testing::TempDir()) / "replay_resync_again.zucap";
  serveFrom(file);
  ASSERT_TRUE(ZURS232::EnableRecording(copy.string()));
  (void)script(*meter, [](int) {});
  meter.reset();
  ZURS232::DisableRecording();
  auto events = [](const fs::path& f) {
    std::vector<std::string> out;
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);)
      if (!line.starts_with("#"))
        out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));  // without the times
    return out;
  };
  auto original = events(file);
  auto again = events(copy);
  // The copy's opens name the replay device; everything else is the same.
  ASSERT_EQ(original.size(), again.size());
  for (std::size_t i = 0; i < original.size(); ++i) {
    if (original[i].starts_with("open")) continue;
    EXPECT_EQ(again[i], original[i]) << "event " << i;
  }
}

TEST(CaptureFormat, LinesRoundTripAndBrokenLinesAreRefused) {
  using ZURS232::CaptureKind;
  const char* good[] = {
      "0.000 0.012 open ok 1 9600 /dev/ttyUSB0",
      "1.000 0.000 open failed - 9600 path with spaces",
      "2.250 0.003 write ok 00 00 00 FF",
      "2.260 5.210 read ok 1 1500 FF",
      "10.000 1500.000 read timeout 4 1500",
      "11.000 0.000 write disconnected 06 00 00 F9",
      "12.000 0.001 purge",
      "13.000 0.001 close",
  };
  for (const char* line : good) {
    SCOPED_TRACE(line);
    const auto e = ZURS232::parseCaptureEvent(line);
    ASSERT_TRUE(e);
    EXPECT_EQ(ZURS232::formatCaptureEvent(*e), line);
  }
  const char* bad[] = {
      "0.000 0.000 read ok 4 1500 FF",         // fewer bytes than asked for
      "0.000 0.000 read timeout 1 1500 FF",    // bytes on a failed read
      "0.000 0.000 write ok 0G",               // not hex
      "0.000 0.000 write ok 123",              // not a byte
      "0.0 0.000 purge",                       // times carry three decimals
      "-1.000 0.000 purge",                    // no negative times
      "0.000 0.000 purge now",                 // trailing words
      "0.000 0.000 jump",                      // unknown event
      "0.000 0.000 open maybe 1 9600 /dev/x",  // unknown result
      "99999999999999999999.000 0.000 close",  // out of range
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    bool malformed = false;
    EXPECT_FALSE(ZURS232::parseCaptureEvent(line, &malformed));
    EXPECT_TRUE(malformed);
  }
  bool malformed = true;
  EXPECT_FALSE(ZURS232::parseCaptureEvent("# a comment", &malformed));
  EXPECT_FALSE(malformed);
}

TEST(CaptureFormat, AFileWithoutHeaderOrWithABrokenLineIsRefused) {
  std::string error;
  EXPECT_FALSE(ZURS232::ReplaySession::parse("0.000 0.000 purge\n", &error));
  EXPECT_NE(error.find("not a capture"), std::string::npos);
  EXPECT_FALSE(
      ZURS232::ReplaySession::parse(std::string(ZURS232::kCaptureHeader) + "\n0.000 0.000 purge\nnonsense\n", &error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
  const auto empty = ZURS232::ReplaySession::parse(std::string(ZURS232::kCaptureHeader) + "\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->complete());
}

// A capture with a hole would replay as a session that never happened: the first line that cannot
// be written is the problem, the lines after it are dropped, and a file that cannot be made or
// take its header is refused with the reason.
TEST(CaptureFormat, AFileThatStopsTakingLinesKeepsWhyAndDropsTheRest) {
  // Takes `room` bytes, then fails every write.
  struct FullAfter : std::stringbuf {
    explicit FullAfter(std::size_t room) : room_(room) {}
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      if (str().size() + static_cast<std::size_t>(n) > room_) return 0;
      return std::stringbuf::xsputn(s, n);
    }
    int_type overflow(int_type c) override {
      return str().size() >= room_ ? traits_type::eof() : std::stringbuf::overflow(c);
    }
    std::size_t room_;
  };
  FullAfter buf(std::string(ZURS232::kCaptureHeader).size() + 60);
  ZURS232::CaptureFile file(std::make_unique<std::ostream>(&buf));
  EXPECT_FALSE(file.problem());
  ZURS232::CaptureEvent e;
  e.kind = ZURS232::CaptureKind::Write;
  e.bytes.assign(40, 0xAB);  // longer than the room left
  file.record(e);
  ASSERT_TRUE(file.problem());
  const std::string kept = buf.str();
  file.record(ZURS232::CaptureEvent{});  // a purge would fit, but would leave a hole before it
  EXPECT_EQ(buf.str(), kept);

  std::string error;
  EXPECT_FALSE(ZURS232::CaptureFile::create("/dev/full", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ZURS232::EnableRecording("/nonexistent/dir/x.zucap", &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(ZURS232::RecordingProblem());
}

// File names are UTF-8 on every system, also outside Windows' ANSI code page (where Ω.cap once
// became O.cap): the capture lies under its exact name and replays from it.
TEST(CaptureFileName, Utf8NameRoundTrips) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("zudrvnet-names-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const std::u8string name = u8"Ω测 ü.zucap";
  const fs::path exact = dir / name;
  const std::u8string whole = exact.u8string();
  const std::string utf8(whole.begin(), whole.end());
  std::string error;
  {
    auto file = ZURS232::CaptureFile::create(utf8, &error);
    ASSERT_TRUE(file) << error;
    ZURS232::CaptureEvent e;
    e.kind = ZURS232::CaptureKind::Write;
    e.bytes = {0x01, 0x02};
    file->record(e);
  }
  EXPECT_TRUE(fs::exists(exact));
  std::vector<std::string> names;  // as bytes: this GoogleTest prints no char8_t
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::u8string n = entry.path().filename().u8string();
    names.emplace_back(n.begin(), n.end());
  }
  EXPECT_EQ(names, std::vector<std::string>{std::string(name.begin(), name.end())});
  EXPECT_TRUE(ZURS232::ReplaySession::load(utf8, &error)) << error;
  fs::remove_all(dir);
}

// Rewrites tests/data/replay_*.zucap from the simulator.
TEST_F(Replay, DISABLED_RecordSessions) {
  for (const auto& s : kSessions) {
    const auto file = dataDir() / (std::string("replay_") + s.name + ".zucap");
    ASSERT_TRUE(ZURS232::EnableRecording(file.string()));
    sim->clearFaults();
    sim->unplug(false);
    const auto results = script(*meter, [&](int step) { s.breakBefore(*sim, step); });
    meter.reset();
    ZURS232::DisableRecording();
    std::ofstream out(file, std::ios::app);
    for (const auto& r : results) out << kExpect << r << "\n";
    meter = std::make_unique<tavo::netMeter>();
  }
}

}  // namespace
}  // namespace zutest
