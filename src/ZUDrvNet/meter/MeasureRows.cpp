// The live-measurement rows of the meter object: power meter, light source and loss test.

#include <mutex>

#include "ZUDrvNet/link/Described.h"
#include "ZUDrvNet/meter/netMeter.h"

namespace tavo {

namespace {
using Lock = std::lock_guard<zudrv::platform::FairMutex>;
}  // namespace

// mut1 is recursive, so a subscriber called from the polling tick, whose thread holds it already,
// can call this row without blocking on itself.
std::uint8_t netMeter::NumberOfWavelengths() {
  Lock lock(mut1);
  return PM_GetNumberOfWavelengths();
}

// Takes no lock of its own: the row it calls does.
double netMeter::Wavelength() { return Wavelength(std::uint8_t{0}); }

void netMeter::Wavelength(double newVal) {
  Lock lock(mut1);
  PM_SetWavelength(newVal);
}

double netMeter::Wavelength(std::uint8_t wavelengthId) {
  Lock lock(mut1);
  return PM_GetWavelength(wavelengthId);
}

void netMeter::WavelengthUp() {
  Lock lock(mut1);
  PM_SelectWavelengthUpDown(true);
}

void netMeter::WavelengthDown() {
  Lock lock(mut1);
  PM_SelectWavelengthUpDown(false);
}

double netMeter::Power() {
  Lock lock(mut1);
  return PM_GetPowerReading();
}

double netMeter::Reference() {
  Lock lock(mut1);
  return PM_GetReference();
}

void netMeter::Reference(double newVal) {
  Lock lock(mut1);
  PM_SetReference(newVal);
}

bool netMeter::RelativeMode() {
  Lock lock(mut1);
  return PM_GetRelMode();
}

// Getter and setter each take mut1 on their own: when a host reads the mode and then sets its
// opposite, another thread's change can fall in between.
void netMeter::RelativeMode(bool newVal) {
  Lock lock(mut1);
  PM_SetRelMode(newVal);
}

bool netMeter::Hold() {
  Lock lock(mut1);
  return PM_GetHold();
}

void netMeter::Hold(bool newVal) {
  Lock lock(mut1);
  PM_SetHold(newVal);
}

double netMeter::ToneDetect() {
  Lock lock(mut1);
  return PM_GetTone();
}

bool netMeter::AutoTestMode() {
  Lock lock(mut1);
  return PM_GetAutoTestMode();
}

std::uint8_t netMeter::DeviceCount() {
  Lock lock(mut1);
  return LS_GetNumberOfDevices();
}

// Device numbers start at 1, with 0 for none, while DeviceWavelength(wavelengthId) counts from 0:
// device 3 has index 2.
std::uint8_t netMeter::CurrentDevice() {
  Lock lock(mut1);
  return LS_GetCurrentDevice();
}

void netMeter::CurrentDevice(std::uint8_t newVal) {
  Lock lock(mut1);
  LS_SetCurrentDevice(newVal);
}

double netMeter::DeviceWavelength(std::uint8_t wavelengthId) {
  Lock lock(mut1);
  // The public index is the device number less one; older firmware wants the device number itself.
  return ZU_RPC::described(core().lsSourceWavelength(wavelengthId, zudrv::core::Course::Described), 0.0);
}

double netMeter::DeviceWavelength() {
  // Held over both queries, so that no other thread switches the device between reading its number
  // and asking for its wavelength. The nested call locks mut1 a second time, which works only
  // because the mutex is recursive.
  Lock lock(mut1);
  const std::uint8_t device = LS_GetCurrentDevice();
  if (device == 0) return 0.0;  // none in use, or the query failed
  // Device 1 becomes index 0. Without the check above, device 0 would give -1, which the cast
  // turns into index 255.
  return DeviceWavelength(static_cast<std::uint8_t>(device - 1));
}

bool netMeter::SupportReturnLoss() {
  Lock lock(mut1);
  return LT_SupportReturnLoss();
}

bool netMeter::ReturnLossMode() {
  Lock lock(mut1);
  return LT_GetReturnLossMode();
}

// This row does not consult SupportReturnLoss() itself; a host that needs to know asks separately.
void netMeter::ReturnLossMode(bool onOff) {
  Lock lock(mut1);
  LT_SetReturnLossMode(onOff);
}

double netMeter::ReturnLoss() {
  Lock lock(mut1);
  return LT_GetReturnLossReading();
}

bool netMeter::AutoTestTwoWayMode() {
  Lock lock(mut1);
  return LT_GetAutoTest2WayMode();
}

}  // namespace tavo
