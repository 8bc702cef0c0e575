// EEPROM reads through the system group: one byte per exchange, or a stream of bytes in one train.

#include <algorithm>

#include "ZUDrvNet/link/Core.h"
#include "ZUDrvNet/link/Described.h"
#include "ZUDrvNet/link/Try.h"
#include "ZUDrvNet/link/zuRPC.h"
#include "ZUDrvNet/memory/MemoryFormat.h"

namespace zudrv::core {

namespace mem = ZU_RPC::mem;
namespace proto = ZU_RPC::proto;

Result<std::uint8_t> Link::eepromByte(std::uint32_t addr) {
  ZUDRV_CHECK(verify(proto::kGroupSystem));
  const std::uint32_t a = addr & mem::kAddrMask;
  Packet tx{mem::kCmdByteRead, static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 0xFF), 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  return rx[2];
}

Status Link::eepromStream(std::span<std::uint8_t> buf, std::uint8_t packetCount, Course course) {
  // The train lands three bytes to a packet; a short buffer is refused before anything goes out.
  if (buf.size() < std::max<std::size_t>(4, std::size_t{3} * packetCount))
    return fail(ErrorKind::OutOfRange, "the buffer is too short for the stream");
  // Older firmware does not know the stream command; asking would only cost a time-out.
  auto firmware = firmwareVersion();
  if (!firmware && (course == Course::Checked || isRefusal(firmware.error()))) return fail(firmware.error());
  if (firmware.value_or(0) < mem::kFirmwareStreamRead)
    return fail(ErrorKind::NotSupported, "this firmware has no stream read");
  ZUDRV_CHECK(verify(proto::kGroupSystem));
  Packet tx{mem::kCmdStreamRead, packetCount, 0, 0};
  return sendReceiveEEMemTrain(tx, buf, packetCount);
}

}  // namespace zudrv::core

namespace ZU_RPC {

bool zuRPC::ReadEEPromByteChecked(std::uint32_t Addr, std::uint8_t& value) {
  const auto b = core().eepromByte(Addr);
  if (!described(b)) return false;
  value = *b;
  return true;
}

std::uint8_t zuRPC::ReadEEPromByte(std::uint32_t Addr) {
  // Public form: a failed read is indistinguishable from a stored 0, as hosts expect.
  return described(core().eepromByte(Addr), 0);
}

bool zuRPC::ReadEEPromData(std::span<std::uint8_t> buf, std::uint8_t packetCount) {
  return described(core().eepromStream(buf, packetCount, zudrv::core::Course::Described));
}

}  // namespace ZU_RPC
