#pragma once
// The protocol class as hosts know it: packet exchange, link state and function groups, and every
// instrument command, each with its described failure value. It is the face of one link core
// (zudrv::core::Link), which does the work in results; command families live in their own folders
// (measure/, memory/, autotest/), core and face side by side.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "ZUDrvNet/link/CommunicationError.h"
#include "ZUDrvNet/link/Core.h"
#include "ZUDrvNet/link/Protocol.h"
#include "ZUDrvNet/link/zuDevice.h"
#include "ZUDrvNet/platform/Clock.h"
#include "ZUDrvNet/platform/FairMutex.h"

class netMemCell;

namespace zudrv::platform {
class PeriodicTimer;
}
namespace tavo {
class CEvents;
}  // namespace tavo

namespace ZU_RPC {

class CAutoTest1WayData;
class CAutoTest2WayInfo;
class CAutoTest2WayData;

class zuRPC : public zuDevice {
 public:
  ~zuRPC() override;

  // Process-wide: serialises all work with the instrument. Recursive, and fair: waiters are served
  // in the order they came, so a host calling back to back cannot keep the polling tick out.
  static zudrv::platform::FairMutex mut1;
  // Process-wide: replaced under mut1 by each netMeter construction.
  static std::shared_ptr<tavo::CEvents> pEvents;

  // Public operations; callers hold mut1.
  std::int32_t GetFirmwareVersion();
  std::uint8_t ReadEEPromByte(std::uint32_t Addr);
  bool ReadEEPromData(std::span<std::uint8_t> buf, std::uint8_t packetCount);
  bool PM_GetAutoTestBuffer(std::span<std::uint8_t> buf);
  std::uint32_t LT_GetRemoteSerialNumber();
  bool LT_GetAutoTest2WayInfoBuffer(std::span<std::uint8_t> buf, std::int32_t wavelengthId);
  bool LT_GetAutoTest2WayDataBuffer(std::span<std::uint8_t> buf, std::int32_t wavelengthId);
  bool LT_SupportReturnLoss();

 protected:
  zuRPC();

  // Link state and groups.
  bool Opened();
  void Close();
  std::uint8_t FindRS232Meter(std::uint8_t try1stPort, std::int32_t Baud);
  bool FindUSBMeter();
  bool GroupEntry(std::int16_t GroupNo);
  bool ExitGroup();
  std::uint8_t GetInstrumentType();
  std::int32_t GetLocalSerialNumber(bool bReread);

  // Power meter.
  std::uint8_t PM_GetNumberOfWavelengths();
  double PM_GetWavelength(std::uint8_t wavelengthId);
  void PM_SetWavelength(double newWl);
  void PM_SelectWavelengthUpDown(bool up);
  double PM_GetPowerReading();
  double PM_GetReference();
  void PM_SetReference(double dbm);
  bool PM_GetRelMode();
  void PM_SetRelMode(bool on);
  bool PM_GetHold();
  void PM_SetHold(bool on);
  double PM_GetTone();
  bool PM_GetAutoTestMode();

  // Light source and loss test.
  std::uint8_t LS_GetNumberOfDevices();
  double LS_GetDeviceWavelength(std::uint8_t deviceId);
  std::uint8_t LS_GetCurrentDevice();
  void LS_SetCurrentDevice(std::uint8_t n);
  bool LT_GetReturnLossMode();
  void LT_SetReturnLossMode(bool onOff);
  double LT_GetReturnLossReading();
  bool LT_GetAutoTest2WayMode();

  // Memory.
  std::uint32_t GetMemCount();
  std::string TranslateMemIndex(std::uint32_t index);
  std::unique_ptr<netMemCell> GetMemoryCell(std::uint32_t index);

  // Process-wide link flag, read by the timer's tick.
  static std::atomic<bool> portOpened;
  // Process-wide polling timer, replaced by each netMeter construction.
  static std::atomic<std::shared_ptr<zudrv::platform::PeriodicTimer>> aTimer;

  // The records hold the link this way: a record outlives its meter without reaching it.
  std::weak_ptr<zudrv::core::Link> lifeToken() const { return m_core; }
  friend class ::netMemCell;
  friend class CAutoTest1WayData;
  friend class CAutoTest2WayInfo;
  friend class CAutoTest2WayData;

  // Internals: protected rather than private, so that the test suite reaches them from a class of
  // its own without a friend in this header.

  // Packet exchange.
  // `following`: reply bytes the instrument sends right after the acknowledge, so that the port can
  // take acknowledge and reply in one go. Nothing about the exchange changes with it.
  bool SendRaw(proto::Packet& packet, std::size_t following = 0);
  bool Send(proto::Packet& packet, std::size_t following = 0);
  bool SendReceive(proto::Packet& tx, proto::Packet& rx);
  bool SendReceiveTrain(proto::Packet& To, std::span<std::uint8_t> Back, std::int32_t nPackets);
  bool SendReceiveEEMemTrain(proto::Packet& To, std::span<std::uint8_t> Back, std::int32_t nPackets);
  bool Sync(std::int32_t ntimes);

  bool ConnectionVerify(std::uint8_t GroupNo);
  bool GetCurrentGroupID();

  // Memory internals: a byte read that tells a failure apart from a 0 byte, and the map.
  bool ReadEEPromByteChecked(std::uint32_t Addr, std::uint8_t& value);
  bool MapUserMemory();
};

}  // namespace ZU_RPC
