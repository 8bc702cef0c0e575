#pragma once
// The system timer held at its finest while some PeriodicTimer is on: Windows otherwise wakes
// sleepers about every 15.6 ms, which coarsens every period under it. Elsewhere nothing to do.

namespace zudrv::platform {
// Each hold is matched by one release.
void holdFineTimer();
void releaseFineTimer();
// Holds not yet released, for the tests.
int fineTimerHolds();
}  // namespace zudrv::platform
