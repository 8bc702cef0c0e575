#include "ZUDrvNet/platform/TimerResolution.h"

#include <atomic>

namespace zudrv::platform {
namespace {
std::atomic<int> holds{0};
}

// Linux timers are fine already: only counted.
void holdFineTimer() { ++holds; }
void releaseFineTimer() { --holds; }
int fineTimerHolds() { return holds.load(); }
}  // namespace zudrv::platform
