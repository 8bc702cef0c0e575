// End to end over a real COM port: the Windows build of the library against the Linux zumeter-sim,
// with Wine wiring the COM port to the simulator's pseudo-terminal (scripts/test-windows.sh).
// Skipped unless ZUDRVNET_COM_PORT names the port (\\.\COM20); the lost-link test also needs
// ZUDRVNET_COM_STOP_FILE, a file it creates when the runner is to stop the simulator.

#include <ZUDrvNet/ZUDrvNet.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "zusim/LiveSim.h"
#include "zusim/MemorySim.h"
#include "zusim/Meter.h"

namespace {

using namespace std::chrono_literals;
using ZURS232::RS232;

constexpr std::int32_t kPort = 1;
// zumeter-sim's meter answers at once; a stopped one is found lost within one failed exchange
// (1.5 s, a 250 ms pause, three 500 ms waits); this leaves Wine room on a loaded machine.
constexpr auto kLossLimit = 30s;

bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class ComPort : public ::testing::Test {
 protected:
  void SetUp() override {
    device = env("ZUDRVNET_COM_PORT");
    if (device.empty()) GTEST_SKIP() << "ZUDRVNET_COM_PORT is not set (scripts/test-windows.sh sets it)";
    RS232::SetDevicePath(kPort, device);
    meter = std::make_unique<tavo::netMeter>();
    tavo::netMeter::pEvents->add_DisconnectEvent(onDisconnect);
    ASSERT_EQ(meter->FindMeter(kPort, 9600), kPort) << "no meter on " << device;
  }
  void TearDown() override {
    meter.reset();
    RS232::SetDevicePath(kPort, "");
  }

  std::string device;
  std::unique_ptr<tavo::netMeter> meter;
  std::atomic<int> disconnects{0};
  tavo::EventHandler onDisconnect{[this](double) { ++disconnects; }};
};

TEST_F(ComPort, FindsTheMeterAndReadsItsIdentity) {
  const zusim::Settings simulated;
  EXPECT_TRUE(meter->LinkState());
  EXPECT_EQ(meter->LocalSerialNo(false), simulated.serialNumber);
  std::lock_guard lock(tavo::netMeter::mut1);
  EXPECT_EQ(meter->GetFirmwareVersion(), zusim::firmwareVersion(simulated));
}

TEST_F(ComPort, ReadsThePowerAndAStoredCell) {
  EXPECT_NEAR(meter->Power(), zusim::LiveState{}.powerDbm, 0.005);
  EXPECT_EQ(meter->MemCount(), zusim::MemorySim::kDefaultCellCount);
  // Cell 0 of the simulator's demo memory: a power reading at 1310 nm.
  const auto cell = meter->MemLoc(0);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->GetWavelength(0), 1310.0);
  EXPECT_NEAR(cell->GetLocalPowerReading(0), -12.34, 0.005);
  EXPECT_TRUE(meter->LinkState());
}

TEST_F(ComPort, APortInUseIsBusyForEveryOtherOpener) {
  // Wine keeps no sharing modes for devices, so a second open succeeds there; Windows' serial
  // drivers refuse it, as the open asks (no sharing).
  if (underWine()) GTEST_SKIP() << "Wine does not enforce sharing on serial devices";
  RS232 other;
  EXPECT_FALSE(other.Open(kPort, 9600)) << device << " opened twice";
  EXPECT_EQ(other.LastError(), ZURS232::IoResult::Busy);
  meter->Unlink();
  EXPECT_TRUE(other.Open(kPort, 9600));
  other.Close();
}

// Last in this file: the simulator is gone afterwards.
TEST_F(ComPort, StoppingTheSimulatorLosesTheLinkWithOneDisconnect) {
  const std::string stopFile = env("ZUDRVNET_COM_STOP_FILE");
  if (stopFile.empty()) GTEST_SKIP() << "ZUDRVNET_COM_STOP_FILE is not set";
  std::ofstream(stopFile) << "stop\n";
  const auto until = std::chrono::steady_clock::now() + kLossLimit;
  while (meter->LinkState() && std::chrono::steady_clock::now() < until) {
    meter->Power();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(meter->LinkState());
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(meter->Power(), 0.0);
  EXPECT_EQ(disconnects.load(), 1);  // a closed link sends nothing and raises nothing more
}

}  // namespace
