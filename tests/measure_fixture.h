#pragma once
// A linked meter on the simulator, with the simulator's live-measurement state at hand.

#include "support/SimFixture.h"
#include "zusim/LiveSim.h"

namespace zutest {

class LiveFixture : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    link();
  }
  zusim::LiveState& live() { return sim->state<zusim::LiveState>(); }
};

}  // namespace zutest
