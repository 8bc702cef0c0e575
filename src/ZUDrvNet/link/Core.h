#pragma once
// The link to one meter, in results: its two ports, the packet exchange, the cached link state and
// every instrument command, each returning the error of the step that failed. Nothing here is
// process-wide; the owner (tavo::netMeter's facade or a zudrv::Meter) serialises calls and decides
// what a closed or lost link means to its host through the two hooks.
//
// Where the instrument's own course goes on after a failed step (a status query that did not
// answer, a firmware version that could not be read), `Course::Described` goes on the same way and
// `Course::Checked` stops with that step's error. Both send the same bytes up to that point.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ZUDrvNet/link/LinkFailure.h"
#include "ZUDrvNet/link/LinkSession.h"
#include "ZUDrvNet/link/Protocol.h"
#include "ZUDrvNet/link/Result.h"
#include "ZUDrvNet/platform/Clock.h"
#include "ZUDrvNet/ports/Transport.h"

namespace ZURS232 {
class Port;
class RS232;
class HID;
}  // namespace ZURS232

namespace zudrv::core {

using ZU_RPC::LinkFailure;
using ZU_RPC::LinkSession;
using ZU_RPC::proto::Packet;

enum class Course : std::uint8_t { Described, Checked };

// The error the link gives for a failure it saw; Refused after a resync is what the described
// operations throw.
Error linkError(LinkFailure f);
inline bool isRefusal(const Error& e) { return e.cause() == LinkFailure::Refused; }
// A failure after which nothing more can be sent: the resync refusal, or a link that closed.
inline bool endsCourse(const Error& e) {
  return e.cause() == LinkFailure::Refused || e.cause() == LinkFailure::LinkLost || e.cause() == LinkFailure::Closed;
}

// A stored result as read from memory: the raw bytes and what the header said of them.
struct CellBytes {
  std::array<std::uint8_t, 100> Spaces{};
  std::int32_t MemType = 0;
  std::int32_t MemSize = 0;
  std::int32_t LambdaCount = 0;
  bool BiMaster = false;
  bool MemTransferred = false;  // false for an empty cell and before a transfer
};

// Auto-test buffers with what a transfer learned of them; one per record.
struct OneWayBytes {
  std::array<std::uint8_t, 16> Spaces{};
  bool ready = false;
};
struct InfoBytes {
  std::array<std::uint8_t, 20> Spaces{};
  std::int32_t remoteSerial = -1;  // asked once per record
  bool master = false;
  bool ready = false;
  std::int32_t wavelengthNumber = 0;
};
struct DataBytes {
  std::array<std::uint8_t, 16> Spaces{};
  bool master = false;
  bool ready = false;
  std::uint8_t sequence = 0;
  std::int32_t wavelengthNumber = 0;
};

class Link {
 public:
  Link();
  ~Link();  // closes the port; leaving the group is the owner's (it may throw, this may not)
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Told whenever the port is found open or closed, and when a search has linked.
  std::function<void(bool open)> onOpenState;
  // Told by every close of the link (the search's first step among them).
  std::function<void()> onClosed;
  // Told once the link closed itself after a failed resync, before the failing call returns.
  std::function<void()> onLost;

  // ---- ports --------------------------------------------------------------------------------
  bool openPort(std::uint8_t port, std::int32_t baud);
  bool openPath(const std::string& path, std::int32_t baud);
  bool findTheHid();
  void closePort();
  bool write(std::span<const std::uint8_t> txbuf);
  bool read(std::span<std::uint8_t> rxbuf);
  bool portOpened() const;
  void purgeComm();
  void setWaitTime(std::int32_t mSec);
  std::int32_t getTimeout() const;
  void expect(std::size_t bytes);
  ZURS232::IoResult lastIoError() const;
  void useSerialPort();
  bool usb() const { return m_usb; }

  // ---- packet exchange ----------------------------------------------------------------------
  Status sendRaw(Packet& packet, std::size_t following = 0);
  Status send(Packet& packet, std::size_t following = 0);
  Status sendReceive(Packet& tx, Packet& rx);
  Status sendReceiveTrain(Packet& to, std::span<std::uint8_t> back, std::int32_t nPackets);
  Status sendReceiveEEMemTrain(Packet& to, std::span<std::uint8_t> back, std::int32_t nPackets);
  bool sync(std::int32_t ntimes);

  // ---- link state and groups ----------------------------------------------------------------
  bool opened();
  void close();
  Status groupEntry(std::int16_t groupNo);
  Status exitGroup();
  Status statusQuery();
  Status verify(std::uint8_t groupNo);
  Result<std::uint8_t> instrumentType();
  Result<std::int32_t> serialNumber(bool reread);
  Result<std::int32_t> firmwareVersion();
  // The serial search from `first`; the port it found the meter on.
  Result<std::uint8_t> findSerial(std::uint8_t first, std::int32_t baud);
  Status findUsb();
  // One device only: serial port `port`, or the device `path` when it is not empty.
  Status findAt(std::uint8_t port, const std::string& path, std::int32_t baud);
  // Whether this link reaches the instrument `taken` names; moves `taken` to this link if so.
  Status vouch(std::shared_ptr<const LinkSession>& taken);
  const std::shared_ptr<LinkSession>& session() const { return m_Session; }

  // ---- power meter ---------------------------------------------------------------------------
  Result<std::uint8_t> pmWavelengthCount();
  Result<double> pmWavelength(std::uint8_t wavelengthId);
  Status pmSetWavelength(double nm, Course course);
  Status pmStepWavelength(bool up);
  Result<double> pmPower();
  Result<double> pmReference();
  Status pmSetReference(double dbm);
  Result<bool> pmRelMode();
  Status pmSetRelMode(bool on);
  Status pmSetHold(bool on);
  Result<double> pmTone();
  // The tone as the meter reports it now: the status flag asked first, empty when it says none.
  Result<std::optional<double>> pmToneAsked();

  // ---- light source and loss test ------------------------------------------------------------
  Result<std::uint8_t> lsDeviceCount();
  Result<double> lsDeviceWavelength(std::uint8_t deviceId);
  // Light source `index` (device number less one), numbered as the firmware version wants it.
  Result<double> lsSourceWavelength(std::uint8_t index, Course course);
  Result<std::uint8_t> lsCurrentDevice();
  Status lsSetCurrentDevice(std::uint8_t n);
  Status ltSetReturnLossMode(bool on);
  Result<double> ltReturnLoss();
  // Asks the capabilities again when the search could not read them.
  Result<bool> ltReturnLossSupported();

  // ---- memory --------------------------------------------------------------------------------
  Result<std::uint8_t> eepromByte(std::uint32_t addr);
  Status eepromStream(std::span<std::uint8_t> buf, std::uint8_t packetCount, Course course);
  Status mapMemory();
  Result<std::uint32_t> memCount();
  std::string memLabel(std::uint32_t index) const;
  Status transferCell(CellBytes& cell, std::uint32_t eeAddr, std::shared_ptr<const LinkSession>& taken, Course course);
  // The address of cell `index`, mapping the memory first when needed.
  Result<std::uint32_t> cellAddress(std::uint32_t index);

  // ---- auto tests ----------------------------------------------------------------------------
  Status oneWayBuffer(std::span<std::uint8_t> buf);
  Result<std::uint32_t> remoteSerialNumber();
  Status infoBuffer(std::span<std::uint8_t> buf, std::int32_t wavelengthId, Course course);
  Status dataBuffer(std::span<std::uint8_t> buf, std::int32_t wavelengthId);
  Status transferOneWay(OneWayBytes& r, std::shared_ptr<const LinkSession>& taken);
  Status transferInfo(InfoBytes& r, std::int32_t wavelengthNumber, std::shared_ptr<const LinkSession>& taken,
                      Course course);
  Status transferData(DataBytes& r, std::int32_t wavelengthNumber, bool newReading,
                      std::shared_ptr<const LinkSession>& taken);

  // ---- the cached link state (read by the described facade, and by tests) -------------------
  zudrv::platform::TimePoint m_OldTime;  // monotonic, so a change of the wall clock cannot upset it
  std::int32_t m_SerialNumber = 0;
  std::int32_t m_FirmwareVersion = 0;
  std::atomic<bool> m_DisplayType{false};  // read without the lock by the memory labels
  bool m_SupportReturnLoss = false;
  bool m_CapabilitiesRead = false;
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

 private:
  Status ioFailure(LinkFailure timedOut);
  Status readReply(std::span<std::uint8_t, 4> rx);
  Status readTrain(Packet& to, std::span<std::uint8_t> back, std::int32_t nPackets, std::size_t stride);
  void linkLost();
  Status probeMeter();
  // The capabilities query, in the system group.
  Status capabilities();
  // After a port opened: links when a meter of a known type answers; else closes with `none`.
  Status identify(const char* none);
  void linked(std::uint8_t instrumentType);
  Status dataRead(DataBytes& r);
  Result<double> toneReading();
  void tellOpenState(bool open) {
    if (onOpenState) onOpenState(open);
  }
  void tellClosed() {
    if (onClosed) onClosed();
  }

  std::unique_ptr<ZURS232::RS232> pRS232;
  std::unique_ptr<ZURS232::HID> pHID;
  ZURS232::Port* m_active;  // the HID port while m_usb is set, else the serial one
  bool m_usb = false;
  std::shared_ptr<LinkSession> m_Session;  // none while the link is closed
};

}  // namespace zudrv::core
