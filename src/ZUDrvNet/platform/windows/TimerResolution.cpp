#include "ZUDrvNet/platform/TimerResolution.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off: needs windows.h first
#include <timeapi.h>
// clang-format on

#include <atomic>

namespace zudrv::platform {
namespace {
std::atomic<int> holds{0};
}

// timeBeginPeriod counts its calls itself; each hold asks for 1 ms and each release gives it back.
void holdFineTimer() {
  ::timeBeginPeriod(1);
  ++holds;
}

void releaseFineTimer() {
  --holds;
  ::timeEndPeriod(1);
}

int fineTimerHolds() { return holds.load(); }
}  // namespace zudrv::platform
