// Auto-test requests of the protocol class: the one-way result, the far unit's serial number and
// the two-way information and data results. Callers hold mut1.

#include "ZUDrvNet/autotest/AutoTestLayout.h"
#include "ZUDrvNet/link/zuRPC.h"

namespace ZU_RPC {

using proto::Packet;
namespace at = autotest;

namespace {
Packet request(std::uint8_t code, std::int32_t wavelengthId) {
  return Packet{code, 0, static_cast<std::uint8_t>(wavelengthId & 0xFF), 0};
}
}  // namespace

bool zuRPC::PM_GetAutoTestBuffer(std::span<std::uint8_t> buf) {
  // A buffer too short for the train is refused before any traffic, group change included.
  if (buf.size() < at::trainBytes(at::kOneWayReplies)) return false;
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return false;
  Packet tx = request(at::kCmdOneWayResult, 0);
  return SendReceiveTrain(tx, buf, at::kOneWayReplies);
}

std::uint32_t zuRPC::LT_GetRemoteSerialNumber() {
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return 0;
  Packet tx = request(at::kCmdRemoteSerialNumber, 0);
  Packet rx{};
  if (!SendReceive(tx, rx)) return 0;
  return proto::word(rx[1], rx[2]);
}

bool zuRPC::LT_GetAutoTest2WayInfoBuffer(std::span<std::uint8_t> buf, std::int32_t wavelengthId) {
  if (buf.size() < at::trainBytes(at::kInfoReplies)) return false;
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return false;
  Packet tx = request(at::kCmdTwoWayInfo, wavelengthId);
  if (!SendReceiveTrain(tx, buf, at::kInfoReplies)) {
    // Older firmware acknowledges 21 without answering; its 19 carries no code addition.
    tx[0] = at::kCmdTwoWayInfoLegacy;
    if (!SendReceiveTrain(tx, buf, at::kInfoReplies)) return false;
    buf[at::info::kCodeAdd] = 0;
  }
  buf[at::info::kMasterFlag] = m_2WayMaster ? 1 : 0;
  return true;
}

bool zuRPC::LT_GetAutoTest2WayDataBuffer(std::span<std::uint8_t> buf, std::int32_t wavelengthId) {
  if (buf.size() < at::trainBytes(at::kDataReplies)) return false;
  if (!ConnectionVerify(proto::kGroupPowerMeter)) return false;
  Packet tx = request(at::kCmdTwoWayData, wavelengthId);
  if (!SendReceiveTrain(tx, buf, at::kDataReplies)) return false;
  buf[at::data::kMasterFlag] = m_2WayMaster ? 1 : 0;
  return true;
}

}  // namespace ZU_RPC
