#pragma once
// The protocol class: packet exchange, link state and function groups, and every instrument
// command. Command families live in their own folders (measure/, memory/, autotest/) as members of
// this one class.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "ZUDrvNet/link/CommunicationError.h"
#include "ZUDrvNet/link/LinkFailure.h"
#include "ZUDrvNet/link/LinkSession.h"
#include "ZUDrvNet/link/Protocol.h"
#include "ZUDrvNet/link/zuDevice.h"
#include "ZUDrvNet/platform/Clock.h"

class netMemCell;

namespace zudrv::platform {
class PeriodicTimer;
}
namespace tavo {
class CEvents;
class netMeter;
}  // namespace tavo

namespace ZU_RPC {

class CAutoTest1WayData;
class CAutoTest2WayInfo;
class CAutoTest2WayData;

class zuRPC : public zuDevice {
 public:
  ~zuRPC() override;

  // Process-wide: serialises all work with the instrument.
  static std::recursive_mutex mut1;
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

  // Set by the meter object: tells the host that the link was lost. The link knows no more of the
  // notifications than this.
  std::function<void()> m_LinkLostNotice;

  // How the last exchange ended; callers hold mut1. Cleared by the caller before an operation
  // whose result cannot tell failure apart, set by the exchange that failed.
  LinkFailure LastFailure() const { return m_LastFailure; }
  void ClearLastFailure() { m_LastFailure = LinkFailure::None; }
  // The serial search's probe on one device only: serial port `port`, or the device `path` when it
  // is not empty. False (link closed) when no meter answers; LastFailure() says why it did not open.
  bool FindMeterAt(std::uint8_t port, const std::string& path, std::int32_t Baud);

  // Lets records find out whether their meter still exists; reset (under mut1) when the meter goes.
  std::weak_ptr<zuRPC* const> lifeToken() const { return m_Self; }

  // Whether the link reaches the instrument that `taken` names (empty: a record not yet
  // transferred). A re-link to the same instrument moves `taken` to the new link; on a closed link
  // the answer is true and the transfer fails its own way. Callers hold mut1; may ask the meter
  // for its serial number.
  bool SameInstrument(std::shared_ptr<const LinkSession>& taken);

 protected:
  // Internals: protected rather than private, so that the test suite reaches them from a class of
  // its own without a friend in this header. The records read the link through them.
  friend class ::netMemCell;
  friend class CAutoTest1WayData;
  friend class CAutoTest2WayInfo;
  friend class CAutoTest2WayData;

  // Packet exchange.
  // `following`: reply bytes the instrument sends right after the acknowledge, so that the port can
  // take acknowledge and reply in one go. Nothing about the exchange changes with it.
  bool SendRaw(proto::Packet& packet, std::size_t following = 0);
  bool Send(proto::Packet& packet, std::size_t following = 0);
  bool SendReceive(proto::Packet& tx, proto::Packet& rx);
  bool SendReceiveTrain(proto::Packet& To, std::span<std::uint8_t> Back, std::int32_t nPackets);
  bool SendReceiveEEMemTrain(proto::Packet& To, std::span<std::uint8_t> Back, std::int32_t nPackets);
  bool Sync(std::int32_t ntimes);
  // Resynchronisation failed: close, and tell the host unless it is already being told.
  void LinkLost();
  // Reads one reply packet and checks its checksum, noting why it failed.
  bool ReadReply(std::span<std::uint8_t, 4> rx);
  // Send's success: an earlier failure it recovered from is no failure of the exchange.
  bool sent() {
    m_LastFailure = LinkFailure::None;
    return true;
  }
  // Reads reply packets 1..n-1 of a train; `stride` is where packet p lands (stride * p).
  bool ReadTrain(proto::Packet& To, std::span<std::uint8_t> Back, std::int32_t nPackets, std::size_t stride);

  // Records why the active port's last read or write failed; a time-out counts as `timedOut`.
  void NoteIoFailure(LinkFailure timedOut);
  // After a port opened: is it a meter? Leaves the link open (portOpened set) only when it is.
  bool ProbeMeter();

  bool ConnectionVerify(std::uint8_t GroupNo);
  bool GetCurrentGroupID();

  // Memory internals: a byte read that tells a failure apart from a 0 byte, and the map.
  bool ReadEEPromByteChecked(std::uint32_t Addr, std::uint8_t& value);
  bool MapUserMemory();

  // Starts a new link session once a search has found a meter of this type.
  void Linked(std::uint8_t instrumentType);

  std::shared_ptr<zuRPC* const> m_Self;
  std::shared_ptr<LinkSession> m_Session;  // none while the link is closed
  LinkFailure m_LastFailure = LinkFailure::None;

  zudrv::platform::TimePoint m_OldTime;  // monotonic, so a change of the wall clock cannot upset it
  std::int32_t m_SerialNumber = 0;
  std::int32_t m_FirmwareVersion = 0;
  // Read without mut1 by the memory labels.
  std::atomic<bool> m_DisplayType{false};
  bool m_SupportReturnLoss = false;
  std::uint8_t m_CurrentGroupID = 0;
  bool m_RetLossMode = false;
  bool m_AutoTest = false;
  bool m_2WayAutoTest = false;
  bool m_2WayMaster = false;
  bool m_OnHold = false;
  bool m_Tone = false;
  bool m_MemMapped = false;
  std::uint32_t m_MemCellCount = 0;
  std::uint8_t m_MemCellSize = 0;
  std::uint32_t m_MemStartAddr = 0;
};

}  // namespace ZU_RPC
