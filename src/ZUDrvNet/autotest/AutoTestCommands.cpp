// Auto-test requests: the one-way result, the far unit's serial number and the two-way information
// and data results, their transfer into a record's buffer, validity and decoding.

#include "ZUDrvNet/autotest/AutoTestDecode.h"
#include "ZUDrvNet/autotest/AutoTestLayout.h"
#include "ZUDrvNet/link/Described.h"
#include "ZUDrvNet/link/Encodings.h"
#include "ZUDrvNet/link/Try.h"
#include "ZUDrvNet/link/zuRPC.h"

namespace zudrv::core {

namespace at = ZU_RPC::autotest;
namespace proto = ZU_RPC::proto;

namespace {
Packet request(std::uint8_t code, std::int32_t wavelengthId) {
  return Packet{code, 0, static_cast<std::uint8_t>(wavelengthId & 0xFF), 0};
}
Error tooShort() { return {ErrorKind::OutOfRange, "the buffer is too short for the result"}; }
Error noValidResult() { return {ErrorKind::NoResult, "the meter holds no valid result"}; }
}  // namespace

Status Link::oneWayBuffer(std::span<std::uint8_t> buf) {
  // A buffer too short for the train is refused before any traffic, group change included.
  if (buf.size() < at::trainBytes(at::kOneWayReplies)) return fail(tooShort());
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx = request(at::kCmdOneWayResult, 0);
  return sendReceiveTrain(tx, buf, at::kOneWayReplies);
}

Result<std::uint32_t> Link::remoteSerialNumber() {
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx = request(at::kCmdRemoteSerialNumber, 0);
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return proto::word(rx[1], rx[2]);
}

Status Link::infoBuffer(std::span<std::uint8_t> buf, std::int32_t wavelengthId, Course course) {
  if (buf.size() < at::trainBytes(at::kInfoReplies)) return fail(tooShort());
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx = request(at::kCmdTwoWayInfo, wavelengthId);
  if (auto first = sendReceiveTrain(tx, buf, at::kInfoReplies); !first) {
    // The instrument's own course tries the older request even on a link that just closed.
    if (course == Course::Checked ? endsCourse(first.error()) : isRefusal(first.error())) return first;
    // Older firmware acknowledges 21 without answering; its 19 carries no code addition.
    tx[0] = at::kCmdTwoWayInfoLegacy;
    ZUDRV_CHECK(sendReceiveTrain(tx, buf, at::kInfoReplies));
    buf[at::info::kCodeAdd] = 0;
  }
  buf[at::info::kMasterFlag] = m_2WayMaster ? 1 : 0;
  return {};
}

Status Link::dataBuffer(std::span<std::uint8_t> buf, std::int32_t wavelengthId) {
  if (buf.size() < at::trainBytes(at::kDataReplies)) return fail(tooShort());
  ZUDRV_CHECK(verify(proto::kGroupPowerMeter));
  Packet tx = request(at::kCmdTwoWayData, wavelengthId);
  ZUDRV_CHECK(sendReceiveTrain(tx, buf, at::kDataReplies));
  buf[at::data::kMasterFlag] = m_2WayMaster ? 1 : 0;
  return {};
}

Status Link::transferOneWay(OneWayBytes& r, std::shared_ptr<const LinkSession>& taken) {
  r.ready = false;
  ZUDRV_CHECK(vouch(taken));
  ZUDRV_CHECK(oneWayBuffer(r.Spaces));
  if (r.Spaces[at::oneway::kValidity] != at::kValidResult) return fail(noValidResult());
  r.ready = true;
  return {};
}

Status Link::transferInfo(InfoBytes& r, std::int32_t wavelengthNumber, std::shared_ptr<const LinkSession>& taken,
                          Course course) {
  r.ready = false;
  ZUDRV_CHECK(vouch(taken));
  if (r.remoteSerial < 0) {
    auto serial = remoteSerialNumber();
    // The instrument's own course stores a failed query as 0 and never asks again.
    if (!serial && (course == Course::Checked || isRefusal(serial.error()))) return fail(serial.error());
    r.remoteSerial = static_cast<std::int32_t>(serial.value_or(0));
  }
  if (wavelengthNumber > 0) r.wavelengthNumber = wavelengthNumber;
  ZUDRV_CHECK(infoBuffer(r.Spaces, r.wavelengthNumber, course));
  if (r.Spaces[at::info::kCodeAdd] > at::kInfoCodeAddLimit) return fail(noValidResult());
  r.master = r.Spaces[at::info::kMasterFlag] == 1;
  r.ready = true;
  return {};
}

Status Link::dataRead(DataBytes& r) {
  ZUDRV_CHECK(dataBuffer(r.Spaces, r.wavelengthNumber));
  if (r.Spaces[at::data::kValidity] != at::kValidResult) return fail(noValidResult());
  return {};
}

Status Link::transferData(DataBytes& r, std::int32_t wavelengthNumber, bool newReading,
                          std::shared_ptr<const LinkSession>& taken, Course course) {
  r.ready = false;
  ZUDRV_CHECK(vouch(taken));
  if (wavelengthNumber > 0) r.wavelengthNumber = wavelengthNumber;
  ZUDRV_CHECK(dataRead(r));
  if (newReading) {
    // The checked course holds every re-read to the validity rule too, so that an invalid result
    // is never accepted as new; the instrument's own looks only at the sequence number.
    auto reread = [&] { return course == Course::Checked ? dataRead(r) : dataBuffer(r.Spaces, r.wavelengthNumber); };
    int rereads = 0;
    while (r.Spaces[at::data::kSequence] == r.sequence) {
      if (rereads >= at::kNewReadingRereads)
        return fail(ErrorKind::Timeout, "no new reading from the far unit within the wait");
      ++rereads;
      zudrv::platform::sleepFor(at::kNewReadingPause);
      ZUDRV_CHECK(reread());
    }
    // The reading that changed the number is not the one kept: one more read follows a pause.
    zudrv::platform::sleepFor(at::kNewReadingPause);
    ZUDRV_CHECK(reread());
  }
  r.master = r.Spaces[at::data::kMasterFlag] == 1;
  r.sequence = r.Spaces[at::data::kSequence];
  r.ready = true;
  return {};
}

}  // namespace zudrv::core

namespace ZU_RPC {

namespace at = autotest;

namespace {
template <std::size_t N>
double level(const std::array<std::uint8_t, N>& b, at::Field f) {
  return SpecialSigned2Double(b[f.hi], b[f.lo]);
}
// The buffers are ordered master side, slave side; this meter's values are the master side's when
// it was the master.
const at::info::Unit& infoUnit(bool master) { return master ? at::info::kMaster : at::info::kSlave; }
const at::data::Unit& dataUnit(bool master) { return master ? at::data::kMaster : at::data::kSlave; }
}  // namespace

at::OneWayValues at::decode(const zudrv::core::OneWayBytes& r) {
  const auto& b = r.Spaces;
  return {Codebyte2Wavelength(b[oneway::kCode], b[oneway::kCodeAdd]),
          ConvertModFix(b[oneway::kSourcePower.hi], b[oneway::kSourcePower.lo]), level(b, oneway::kReference),
          level(b, oneway::kPowerReading), proto::word(b[oneway::kRemoteSerial.hi], b[oneway::kRemoteSerial.lo])};
}

at::InfoValues at::decode(const zudrv::core::InfoBytes& r) {
  const auto& b = r.Spaces;
  const auto& local = infoUnit(r.master);
  const auto& remote = infoUnit(!r.master);
  return {Codebyte2Wavelength(b[info::kCode], b[info::kCodeAdd]),
          level(b, local.sourcePower),
          level(b, local.reference),
          level(b, local.returnLossOffset),
          level(b, remote.sourcePower),
          level(b, remote.reference),
          level(b, remote.returnLossOffset)};
}

at::DataValues at::decode(const zudrv::core::DataBytes& r) {
  const auto& b = r.Spaces;
  const auto& local = dataUnit(r.master);
  const auto& remote = dataUnit(!r.master);
  return {level(b, local.powerReading), level(b, remote.powerReading), level(b, local.returnLoss),
          level(b, remote.returnLoss)};
}

bool zuRPC::PM_GetAutoTestBuffer(std::span<std::uint8_t> buf) { return described(core().oneWayBuffer(buf)); }
std::uint32_t zuRPC::LT_GetRemoteSerialNumber() { return described(core().remoteSerialNumber(), 0U); }
bool zuRPC::LT_GetAutoTest2WayInfoBuffer(std::span<std::uint8_t> buf, std::int32_t wavelengthId) {
  return described(core().infoBuffer(buf, wavelengthId, zudrv::core::Course::Described));
}
bool zuRPC::LT_GetAutoTest2WayDataBuffer(std::span<std::uint8_t> buf, std::int32_t wavelengthId) {
  return described(core().dataBuffer(buf, wavelengthId));
}

}  // namespace ZU_RPC
