#pragma once
// A linked meter in the power-meter group whose simulated auto-test results hold no surprises:
// the demo's new-reading timer is off and the results are set by each test.

#include <functional>

#include "support/SimFixture.h"
#include "zusim/AutoTestSim.h"

namespace zutest {

using zusim::hundredths;

class AutoTestFixture : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    link();
    at().newReadingEvery = std::chrono::milliseconds(0);
    ASSERT_TRUE(Peer::ConnectionVerify(*meter, 7));
    sim->clearReceived();
  }
  zusim::AutoTestState& at() { return zusim::autoTest(*sim); }
  // The meter's two-way master bit, as the next status query reads it.
  void setMaster(bool master) {
    auto& status = sim->settings().status;
    status = static_cast<std::uint8_t>(master ? status | zusim::kStatusMasterBit : status & ~zusim::kStatusMasterBit);
    ASSERT_TRUE(Peer::GetCurrentGroupID(*meter));
    sim->clearReceived();
  }
  // Runs `f` at the n-th data request from now (1-based).
  void atDataRequest(int n, std::function<void(zusim::AutoTestState&)> f) {
    auto seen = std::make_shared<int>(0);
    at().onDataRequest = [=](zusim::Meter&, zusim::AutoTestState& s) {
      if (++*seen == n) f(s);
    };
  }
  int count(const Payload& p) const {
    int n = 0;
    for (const auto& q : wire()) n += q == p ? 1 : 0;
    return n;
  }
};

}  // namespace zutest
