#pragma once
// A meter object wired to an in-process simulated meter on serial port 1, on virtual time.
// Most tests: a few lines of set-up, one call, and the wire traffic expected.

#include <ZUDrvNet/ZUDrvNet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ZUDrvNet/platform/Clock.h"
#include "support/TestPeers.h"
#include "zusim/Loopback.h"
#include "zusim/Meter.h"

namespace zutest {

using zusim::Payload;
using Wire = std::vector<Payload>;
using Peer = ZU_RPC::ZuRpcTestPeer;
using zusim::Fault;

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    zudrv::platform::setClock(clock);
    zusim::attachLoopback(1, sim);
    meter = std::make_unique<tavo::netMeter>();
    tavo::netMeter::pEvents->add_DisconnectEvent(onDisconnect);
  }
  void TearDown() override {
    meter.reset();
    zusim::detachLoopback(1);
    zudrv::platform::setClock(nullptr);
    ZU_RPC::SetDebugOutput({});
  }

  // Finds the simulated meter on port 1 and forgets the search traffic.
  void link() {
    ASSERT_EQ(meter->FindMeter(1, 9600), 1);
    ASSERT_TRUE(meter->LinkState());
    sim->clearReceived();
  }
  Wire wire() const { return sim->payloads(); }
  // Virtual milliseconds spent inside `f`.
  template <typename F>
  long long elapsedMs(F&& f) {
    const auto before = clock->elapsed();
    std::forward<F>(f)();
    return (clock->elapsed() - before).count();
  }
  // Collects trace lines while the fixture lives.
  std::vector<std::pair<std::string, std::string>>& captureTrace() {
    ZU_RPC::SetDebugOutput([this](const std::string& m, const std::string& c) { trace.emplace_back(m, c); });
    return trace;
  }

  std::shared_ptr<zudrv::platform::VirtualClock> clock = std::make_shared<zudrv::platform::VirtualClock>();
  std::shared_ptr<zusim::Meter> sim = std::make_shared<zusim::Meter>();
  std::unique_ptr<tavo::netMeter> meter;
  int disconnects = 0;
  tavo::EventHandler onDisconnect = [this](double) { ++disconnects; };
  std::vector<std::pair<std::string, std::string>> trace;
};

// Matches only the n-th (1-based) frame with this payload, counting from when it was made.
inline std::function<bool(const Payload&, std::uint8_t)> nth(Payload p, int n) {
  auto seen = std::make_shared<int>(0);
  return [p, n, seen](const Payload& q, std::uint8_t) { return q == p && ++*seen == n; };
}

}  // namespace zutest
