// EEPROM reads through the system group: one byte per exchange, or a stream of bytes in one train.

#include <algorithm>

#include "ZUDrvNet/link/zuRPC.h"
#include "ZUDrvNet/memory/MemoryFormat.h"

namespace ZU_RPC {

using proto::Packet;

bool zuRPC::ReadEEPromByteChecked(std::uint32_t Addr, std::uint8_t& value) {
  if (!ConnectionVerify(proto::kGroupSystem)) return false;
  const std::uint32_t a = Addr & mem::kAddrMask;
  Packet tx{mem::kCmdByteRead, static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a & 0xFF), 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return false;
  value = rx[2];
  return true;
}

std::uint8_t zuRPC::ReadEEPromByte(std::uint32_t Addr) {
  // Public form: a failed read is indistinguishable from a stored 0, as hosts expect.
  std::uint8_t value = 0;
  return ReadEEPromByteChecked(Addr, value) ? value : 0;
}

bool zuRPC::ReadEEPromData(std::span<std::uint8_t> buf, std::uint8_t packetCount) {
  // The train lands three bytes to a packet; a short buffer is refused before anything goes out.
  if (buf.size() < std::max<std::size_t>(4, std::size_t{3} * packetCount)) return false;
  // Older firmware does not know the stream command; asking would only cost a time-out.
  if (GetFirmwareVersion() < mem::kFirmwareStreamRead) return false;
  if (!ConnectionVerify(proto::kGroupSystem)) return false;
  Packet tx{mem::kCmdStreamRead, packetCount, 0, 0};
  return SendReceiveEEMemTrain(tx, buf, packetCount);
}

}  // namespace ZU_RPC
