#pragma once
// The meter object a host creates. Every operation that may talk to the instrument holds the
// process-wide mutex mut1 for its whole run and releases it on every path.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "ZUDrvNet/link/zuRPC.h"

class netMemCell;

namespace tavo {

class netATData;

class netMeter : public ZU_RPC::zuRPC {
 public:
  netMeter();
  ~netMeter() override;

  std::int16_t FindMeter(std::uint8_t try1stPort, std::int32_t Baud);
  std::int16_t FindMeter();
  bool LinkState();
  void Unlink();
  double LocalSerialNo(bool bReread);
  void TimerOn(bool newVal);
  bool TimerOn();
  void TimerInterval(double newVal);

  std::uint8_t NumberOfWavelengths();
  double Wavelength();
  void Wavelength(double newVal);
  double Wavelength(std::uint8_t wavelengthId);
  void WavelengthUp();
  void WavelengthDown();
  double Power();
  double Reference();
  void Reference(double newVal);
  bool RelativeMode();
  void RelativeMode(bool newVal);
  bool Hold();
  void Hold(bool newVal);
  double ToneDetect();
  bool AutoTestMode();

  std::uint8_t DeviceCount();
  std::uint8_t CurrentDevice();
  void CurrentDevice(std::uint8_t newVal);
  double DeviceWavelength(std::uint8_t wavelengthId);
  double DeviceWavelength();
  bool SupportReturnLoss();
  bool ReturnLossMode();
  void ReturnLossMode(bool onOff);
  double ReturnLoss();
  bool AutoTestTwoWayMode();

  double MemCount();
  std::string MemTranslateToNumber(double index);
  std::unique_ptr<netMemCell> MemLoc(double Index);

  std::unique_ptr<netATData> AutoTestData();
  std::unique_ptr<netATData> AutoTest2WayInfo(std::int32_t WavelengthId);
  std::unique_ptr<netATData> AutoTest2WayData(std::int32_t WavelengthId);

 protected:
  // One tick of the polling timer; works on the process-wide objects only. Protected, not
  // private, for the test suite (as the link's internals).
  static void OnTimedEvent(const std::stop_token& stop);

  static std::int32_t sequenceNo;
};

}  // namespace tavo
