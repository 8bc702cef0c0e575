// Link state, function groups, status query, identity and the meter searches.

#include <mutex>

#include "ZUDrvNet/link/zuRPC.h"
#include "ZUDrvNet/platform/PeriodicTimer.h"
#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/Transport.h"

namespace ZU_RPC {

using proto::Packet;

zuRPC::zuRPC() : m_Self(std::make_shared<zuRPC* const>(this)), m_OldTime(zudrv::platform::now()) { portOpened = false; }

zuRPC::~zuRPC() {
  std::lock_guard lock(mut1);
  m_Self.reset();
  // Destruction lets nothing escape: a failed leave still closes the port. Beside the
  // communication error, a DisconnectEvent subscriber of the host may throw anything.
  try {
    ExitGroup();
  } catch (...) {
  }
  try {
    Close();
  } catch (...) {
  }
}

bool zuRPC::Opened() {
  const bool o = opened();
  portOpened = o;
  return o;
}

void zuRPC::Close() {
  if (Opened()) close();
  m_SerialNumber = 0;
  m_FirmwareVersion = 0;
  m_MemMapped = false;
  m_Session.reset();
  portOpened = false;
  if (auto t = aTimer.load()) t->setEnabled(false);
}

bool zuRPC::GroupEntry(std::int16_t GroupNo) {
  const auto group = static_cast<std::uint8_t>(GroupNo & 0xFF);
  Packet p{group, 0, 0, 0};
  if (!Send(p)) return false;
  m_CurrentGroupID = group;
  if (group == proto::kGroupReturnLoss) zudrv::platform::sleepFor(proto::kSettleAfterEnteringReturnLoss);
  return true;
}

bool zuRPC::ExitGroup() {
  if (!Opened()) {
    m_LastFailure = LinkFailure::Closed;
    return false;
  }
  const bool leavingLightSource = m_CurrentGroupID == proto::kGroupLightSource;
  if (!GroupEntry(proto::kGroupNone)) return false;
  if (leavingLightSource) zudrv::platform::sleepFor(proto::kSettleAfterLeavingLightSource);
  return true;
}

bool zuRPC::GetCurrentGroupID() {
  m_CurrentGroupID = proto::kGroupUnknown;
  Packet tx = proto::kStatusQuery;
  Packet rx{};
  if (!SendReceive(tx, rx)) return false;
  m_CurrentGroupID = rx[2];
  const std::uint8_t status = rx[1];
  m_AutoTest = (status & proto::kStatusAutoTest) != 0;
  m_Tone = (status & proto::kStatusTone) != 0;
  m_2WayAutoTest = (status & proto::kStatus2WayAutoTest) != 0;
  m_2WayMaster = (status & proto::kStatus2WayMaster) != 0;
  m_OnHold = (status & proto::kStatusHold) != 0;
  return true;
}

bool zuRPC::ConnectionVerify(std::uint8_t GroupNo) {
  if (!Opened()) {
    m_LastFailure = LinkFailure::Closed;
    return false;
  }
  const auto t = zudrv::platform::now();
  if (t - m_OldTime > proto::kStatusRefreshAfter) (void)GetCurrentGroupID();
  m_OldTime = t;
  if (GroupNo == m_CurrentGroupID) return true;
  if (!ExitGroup()) return false;
  return GroupEntry(GroupNo);
}

std::uint8_t zuRPC::GetInstrumentType() {
  if (!ConnectionVerify(proto::kGroupSystem)) return 0;
  Packet p{proto::kCmdInstrumentType, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(p, rx)) return 0;
  const std::uint8_t type = rx[2];
  p[0] = proto::kCmdCapabilities;
  if (SendReceive(p, rx)) {
    m_DisplayType = (rx[1] & proto::kCapDisplayType) != 0;
    m_SupportReturnLoss = (rx[2] & proto::kCapReturnLoss) != 0;
  }
  return type;
}

std::int32_t zuRPC::GetLocalSerialNumber(bool bReread) {
  if (m_SerialNumber > 0 && !bReread) return m_SerialNumber;
  if (!ConnectionVerify(proto::kGroupSystem)) return 0;
  Packet p{proto::kCmdSerialNumber, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(p, rx)) return 0;
  m_SerialNumber = static_cast<std::int32_t>(proto::word(rx[1], rx[2]));
  if (m_Session) m_Session->serialNumber = m_SerialNumber;
  return m_SerialNumber;
}

std::int32_t zuRPC::GetFirmwareVersion() {
  if (m_FirmwareVersion > 0) return m_FirmwareVersion;
  if (!ConnectionVerify(proto::kGroupSystem)) return 0;
  Packet p{proto::kCmdFirmwareVersion, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(p, rx)) return 0;
  std::uint8_t hi = rx[1];
  const std::uint8_t lo = rx[2];
  if (hi == 0 && lo > proto::kFirmwareLowByteLimit) hi = 1;
  m_FirmwareVersion = static_cast<std::int32_t>(proto::word(hi, lo));
  return m_FirmwareVersion;
}

std::uint8_t zuRPC::FindRS232Meter(std::uint8_t try1stPort, std::int32_t Baud) {
  Close();
  // A USB link that ended by itself leaves the HID port active; the search talks serial.
  useSerialPort();
  for (unsigned i = 0; i < ZURS232::kPortCount; ++i) {
    const auto port = static_cast<std::uint8_t>((i + try1stPort) % ZURS232::kPortCount);
    if (!open(port, Baud)) continue;
    if (ProbeMeter()) return port;
  }
  return 0;
}

bool zuRPC::ProbeMeter() {
  if (ExitGroup()) {
    if (const auto type = GetInstrumentType(); proto::isMeterType(type)) {
      Linked(type);
      return true;
    }
  }
  Close();
  return false;
}

bool zuRPC::FindMeterAt(std::uint8_t port, const std::string& path, std::int32_t Baud) {
  Close();
  useSerialPort();
  if (path.empty() ? open(port, Baud) == 0 : !openPath(path, Baud)) {
    switch (lastIoError()) {
      case ZURS232::IoResult::Missing:
        m_LastFailure = LinkFailure::NoDevice;
        break;
      case ZURS232::IoResult::AccessDenied:
        m_LastFailure = LinkFailure::AccessDenied;
        break;
      case ZURS232::IoResult::Busy:
        m_LastFailure = LinkFailure::PortBusy;
        break;
      case ZURS232::IoResult::NotADevice:
        m_LastFailure = LinkFailure::NotADevice;
        break;
      default:
        m_LastFailure = LinkFailure::CannotOpen;
        break;
    }
    return false;
  }
  return ProbeMeter();
}

bool zuRPC::FindUSBMeter() {
  Close();
  if (!findTheHid()) return false;
  if (const auto type = GetInstrumentType(); proto::isMeterType(type)) {
    Linked(type);
    return true;
  }
  Close();
  return false;
}

void zuRPC::Linked(std::uint8_t instrumentType) {
  portOpened = true;
  auto session = std::make_shared<LinkSession>();
  session->instrumentType = instrumentType;
  m_Session = std::move(session);
}

bool zuRPC::SameInstrument(std::shared_ptr<const LinkSession>& taken) {
  if (!m_Session) return true;
  if (!taken || taken == m_Session) {
    taken = m_Session;
    return true;
  }
  // Another link since the record was taken: only the serial number and the type can vouch that
  // it is the same meter. A record whose meter never told its serial number cannot be vouched for.
  bool same = taken->instrumentType == m_Session->instrumentType && taken->serialNumber > 0;
  if (same) same = GetLocalSerialNumber(false) == taken->serialNumber;
  if (!same) {
    zudrv::platform::trace("record not transferred: the link is to another instrument than the one it was taken from",
                           "link");
    return false;
  }
  taken = m_Session;
  return true;
}

}  // namespace ZU_RPC
