// Every command group the simulated meter knows; each family adds its install call here.

#include "zusim/AutoTestSim.h"
#include "zusim/LiveSim.h"
#include "zusim/MemorySim.h"
#include "zusim/Meter.h"

namespace zusim {

void installGroups(Meter& m) {
  for (std::uint8_t g : {6, 7, 8, 9, 10}) m.addGroup(g);
  installSystemGroup(m);
  installMemoryGroup(m);
  installLiveGroups(m);
  installAutoTestCommands(m);
}

}  // namespace zusim
