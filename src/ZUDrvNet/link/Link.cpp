// The link's ports, link state, function groups, status query, identity and the meter searches.

#include "ZUDrvNet/link/Core.h"
#include "ZUDrvNet/link/Try.h"
#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/HID.h"
#include "ZUDrvNet/ports/RS232.h"

namespace zudrv::core {

namespace proto = ZU_RPC::proto;

// m_active points into pRS232, so it must stay declared after it in the class: members are
// initialised in declaration order, whatever the order written here.
Link::Link()
    : m_OldTime(zudrv::platform::now()),
      pRS232(std::make_unique<ZURS232::RS232>()),
      pHID(std::make_unique<ZURS232::HID>()),
      m_active(pRS232.get()) {}

// The hooks are dropped first, so that nothing during the teardown calls into an owner that is
// going away itself.
Link::~Link() {
  onOpenState = nullptr;
  onClosed = nullptr;
  onLost = nullptr;
  if (portOpened()) closePort();
}

// ---- ports ----------------------------------------------------------------------------------

bool Link::openPort(std::uint8_t port, std::int32_t baud) { return pRS232->Open(port, baud); }
bool Link::openPath(const std::string& path, std::int32_t baud) { return pRS232->OpenPath(path, baud); }

bool Link::findTheHid() {
  m_usb = pHID->FindTheHid();
  // Without a HID device the serial port becomes the active one, so m_active always points to a
  // port object.
  m_active = m_usb ? static_cast<ZURS232::Port*>(pHID.get()) : pRS232.get();
  return m_usb;
}

void Link::useSerialPort() {
  m_usb = false;
  m_active = pRS232.get();
}

void Link::closePort() {
  // Must come before the switch to serial; the other way round, a USB link would close the serial
  // port and leave its own open.
  m_active->Close();
  useSerialPort();
}

bool Link::write(std::span<const std::uint8_t> txbuf) { return m_active->Write(txbuf); }
bool Link::read(std::span<std::uint8_t> rxbuf) { return m_active->Read(rxbuf); }
bool Link::portOpened() const { return m_active->Opened(); }
void Link::purgeComm() { m_active->PurgeComm(); }
void Link::setWaitTime(std::int32_t mSec) { (void)m_active->SetWaitTime(mSec); }
std::int32_t Link::getTimeout() const { return m_active->getTimeout(); }
void Link::expect(std::size_t bytes) { m_active->Expect(bytes); }
ZURS232::IoResult Link::lastIoError() const { return m_active->LastError(); }

// ---- link state and groups ------------------------------------------------------------------

bool Link::opened() {
  // The owner is told on each call, not only on a change, so the hook must put up with repeats.
  const bool o = portOpened();
  tellOpenState(o);
  return o;
}

// Clears what was cached from the meter, so that the next one linked is asked afresh. The session
// goes before the last two hooks run, and both run even when the port was closed already.
void Link::close() {
  if (opened()) closePort();
  m_SerialNumber = 0;
  m_FirmwareVersion = 0;
  m_MemMapped = false;
  m_CapabilitiesRead = false;
  m_Session.reset();
  tellOpenState(false);
  tellClosed();
}

Status Link::groupEntry(std::int16_t groupNo) {
  const auto group = static_cast<std::uint8_t>(groupNo & 0xFF);
  Packet p{group, 0, 0, 0};
  ZUDRV_CHECK(send(p));
  // Stored only after the acknowledge; on failure the old number stays, and it is also the one
  // send enters again while it recovers.
  m_CurrentGroupID = group;
  if (group == proto::kGroupReturnLoss) zudrv::platform::sleepFor(proto::kSettleAfterEnteringReturnLoss);
  return {};
}

Status Link::exitGroup() {
  if (!opened()) return fail(linkError(LinkFailure::Closed));
  // Taken before groupEntry, which overwrites the current group.
  const bool leavingLightSource = m_CurrentGroupID == proto::kGroupLightSource;
  ZUDRV_CHECK(groupEntry(proto::kGroupNone));
  if (leavingLightSource) zudrv::platform::sleepFor(proto::kSettleAfterLeavingLightSource);
  return {};
}

Status Link::statusQuery() {
  // Marked unknown before asking, so a query that fails does not leave an outdated group for
  // verify to trust.
  m_CurrentGroupID = proto::kGroupUnknown;
  Packet tx = proto::kStatusQuery;
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  m_CurrentGroupID = rx[2];
  const std::uint8_t status = rx[1];
  m_AutoTest = (status & proto::kStatusAutoTest) != 0;
  m_Tone = (status & proto::kStatusTone) != 0;
  m_2WayAutoTest = (status & proto::kStatus2WayAutoTest) != 0;
  m_2WayMaster = (status & proto::kStatus2WayMaster) != 0;
  m_OnHold = (status & proto::kStatusHold) != 0;
  return {};
}

Status Link::verify(std::uint8_t groupNo) {
  if (!opened()) return fail(linkError(LinkFailure::Closed));
  const auto t = zudrv::platform::now();
  if (t - m_OldTime > proto::kStatusRefreshAfter) {
    // A status query that did not answer leaves the group unknown, so it is entered again below.
    // A lost link still counts as verified now; only the refusal leaves before that, as it throws.
    if (auto s = statusQuery(); !s && endsCourse(s.error())) {
      if (!isRefusal(s.error())) m_OldTime = t;
      return s;
    }
  }
  m_OldTime = t;
  if (groupNo == m_CurrentGroupID) return {};
  ZUDRV_CHECK(exitGroup());
  return groupEntry(groupNo);
}

// Reads the capabilities in the same visit to the system group, which saves a second group change.
Result<std::uint8_t> Link::instrumentType() {
  ZUDRV_CHECK(verify(proto::kGroupSystem));
  Packet p{proto::kCmdInstrumentType, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(p, rx));
  const std::uint8_t type = rx[2];
  // A capabilities reply that did not come leaves them unread; they are asked again when needed.
  if (auto caps = capabilities(); !caps && isRefusal(caps.error())) return fail(caps.error());
  return type;
}

Status Link::capabilities() {
  Packet p{proto::kCmdCapabilities, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(p, rx));
  m_DisplayType = (rx[1] & proto::kCapDisplayType) != 0;
  m_SupportReturnLoss = (rx[2] & proto::kCapReturnLoss) != 0;
  m_CapabilitiesRead = true;
  return {};
}

Result<bool> Link::ltReturnLossSupported() {
  // close() clears this flag, so the answer is never carried over from an earlier link.
  if (!m_CapabilitiesRead) {
    ZUDRV_CHECK(verify(proto::kGroupSystem));
    ZUDRV_CHECK(capabilities());
  }
  return m_SupportReturnLoss;
}

Result<std::int32_t> Link::serialNumber(bool reread) {
  if (m_SerialNumber > 0 && !reread) return m_SerialNumber;
  ZUDRV_CHECK(verify(proto::kGroupSystem));
  Packet p{proto::kCmdSerialNumber, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(p, rx));
  m_SerialNumber = static_cast<std::int32_t>(proto::word(rx[1], rx[2]));
  // The link's instrument is the one that first told its number on this link.
  if (m_Session && !m_Session->serialAnswered) {
    m_Session->serialNumber = m_SerialNumber;
    m_Session->serialAnswered = true;
  }
  return m_SerialNumber;
}

Result<std::int32_t> Link::firmwareVersion() {
  if (m_FirmwareVersion > 0) return m_FirmwareVersion;
  ZUDRV_CHECK(verify(proto::kGroupSystem));
  Packet p{proto::kCmdFirmwareVersion, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(p, rx));
  std::uint8_t hi = rx[1];
  const std::uint8_t lo = rx[2];
  // Has to happen before the word is built, because the adjusted value is cached and later calls
  // return it without asking the meter.
  if (hi == 0 && lo > proto::kFirmwareLowByteLimit) hi = 1;
  m_FirmwareVersion = static_cast<std::int32_t>(proto::word(hi, lo));
  return m_FirmwareVersion;
}

// Tries each port once and returns the index of the first where a meter answers. A port that does
// not open is skipped and a silent one is passed over, but a refusal after a resync ends the
// search.
Result<std::uint8_t> Link::findSerial(std::uint8_t first, std::int32_t baud) {
  close();
  // A USB link that ended by itself leaves the HID port active; the search talks serial.
  useSerialPort();
  for (unsigned i = 0; i < ZURS232::kPortCount; ++i) {
    // Wraps round at the end: starting from 3, the search goes up to the last index and then on to
    // 0, 1 and 2.
    const auto port = static_cast<std::uint8_t>((i + first) % ZURS232::kPortCount);
    if (!openPort(port, baud)) continue;
    auto probed = probeMeter();
    if (probed) return port;
    if (isRefusal(probed.error())) return fail(probed.error());
  }
  return fail(ErrorKind::NoMeter, "no meter found on the serial ports");
}

Status Link::probeMeter() {
  // The meter may still be in a group from earlier use, so it is brought to the empty group before
  // its type is asked. This is also the first sign that anything answers on the port.
  if (auto left = exitGroup(); !left) {
    if (isRefusal(left.error())) return left;
    close();
    return fail(ErrorKind::NoMeter, "no meter answered");
  }
  return identify("no meter answered");
}

Status Link::identify(const char* none) {
  auto type = instrumentType();
  if (type && ZU_RPC::proto::isMeterType(*type)) {
    linked(*type);
    // Read once per link, where it costs no group change, so that a record taken before a
    // re-link can tell the same meter from another. Its failure is not the search's: a record
    // asks again when it needs the number. Only a link it lost is no find.
    (void)serialNumber(false);
    if (!opened()) return fail(linkError(LinkFailure::LinkLost));
    return {};
  }
  if (!type && isRefusal(type.error())) return fail(type.error());
  close();
  return fail(ErrorKind::NoMeter, none);
}

Status Link::findAt(std::uint8_t port, const std::string& path, std::int32_t baud) {
  close();
  useSerialPort();
  // A path that is not empty wins over the port number. The error read below belongs to this
  // attempt because useSerialPort has made the serial port the active one.
  if (path.empty() ? !openPort(port, baud) : !openPath(path, baud)) {
    switch (lastIoError()) {
      case ZURS232::IoResult::Missing:
        return fail(linkError(LinkFailure::NoDevice));
      case ZURS232::IoResult::AccessDenied:
        return fail(linkError(LinkFailure::AccessDenied));
      case ZURS232::IoResult::Busy:
        return fail(linkError(LinkFailure::PortBusy));
      case ZURS232::IoResult::NotADevice:
        return fail(linkError(LinkFailure::NotADevice));
      default:
        return fail(linkError(LinkFailure::CannotOpen));
    }
  }
  return probeMeter();
}

Status Link::findUsb() {
  close();
  // Has to follow close(), which makes the serial port active again; this call then switches to
  // HID for the exchanges in identify.
  if (!findTheHid()) return fail(ErrorKind::NoMeter, "no meter found on USB-HID");
  return identify("no meter found on USB-HID");
}

// Makes a new session object for each link, so that vouch can tell one link from another by
// comparing pointers.
void Link::linked(std::uint8_t instrumentType) {
  auto session = std::make_shared<LinkSession>();
  session->instrumentType = instrumentType;
  m_Session = std::move(session);
  tellOpenState(true);
}

Status Link::vouch(std::shared_ptr<const LinkSession>& taken) {
  if (!m_Session) return {};
  if (!m_Session->serialAnswered) {
    // The search's read of the serial number failed: asked here, at the first transfer that
    // needs it, until the meter answers. A failure of this added read is not the transfer's.
    (void)serialNumber(false);
    if (!m_Session) return fail(linkError(LinkFailure::LinkLost));
  }
  if (!taken || taken == m_Session) {
    taken = m_Session;
    return {};
  }
  // Another link since the record was taken: the type and the serial number read by each search
  // tell whether it is the same meter.
  const bool same = taken->instrumentType == m_Session->instrumentType && taken->serialNumber > 0 &&
                    taken->serialNumber == m_Session->serialNumber;
  if (!same) {
    zudrv::platform::trace("record not transferred: the link is to another instrument than the one it was taken from",
                           "link");
    return fail(ErrorKind::NoResult, "the record was taken from another meter than the one linked now");
  }
  taken = m_Session;
  return {};
}

}  // namespace zudrv::core
