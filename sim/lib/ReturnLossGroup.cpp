// Return-loss group (10): the return-loss reading, and the wavelength commands of the power meter.

#include "zusim/LiveSim.h"

namespace zusim {

namespace {
constexpr std::uint8_t kReturnLoss = 10;
constexpr std::uint8_t kGetReturnLoss = 10;
}  // namespace

void installReturnLossGroup(Meter& m) {
  installWavelengthCommands(m, kReturnLoss);
  m.on(kReturnLoss, kGetReturnLoss,
       [](Meter& s, const Payload&) { return levelReply(s.state<LiveState>().returnLossDb); });
}

}  // namespace zusim
