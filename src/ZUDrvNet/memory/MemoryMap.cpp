// The user memory's map (start address, cell size, cell count), cached per link; location labels;
// and fetching one cell as a record.

#include <string>

#include "ZUDrvNet/link/zuRPC.h"
#include "ZUDrvNet/memory/MemoryFormat.h"
#include "ZUDrvNet/memory/netMemCell.h"

namespace ZU_RPC {

using proto::Packet;

bool zuRPC::MapUserMemory() {
  m_MemMapped = false;
  m_MemCellCount = 0;
  // A start address half read would send every cell read to the wrong place, so either failed
  // byte fails the map.
  std::uint8_t hi = 0;
  std::uint8_t lo = 0;
  if (!ReadEEPromByteChecked(mem::kStartAddrHi, hi) || !ReadEEPromByteChecked(mem::kStartAddrLo, lo)) return false;
  m_MemStartAddr = proto::word(hi, lo);
  if (!ConnectionVerify(proto::kGroupMemory)) return false;
  Packet tx{mem::kCmdCellSize, 0, 0, 0};
  Packet rx{};
  if (!SendReceive(tx, rx)) return false;
  m_MemCellSize = rx[2];
  tx = Packet{mem::kCmdCellCount, 0, 0, 0};
  if (!SendReceive(tx, rx)) return false;
  m_MemCellCount = proto::word(rx[1], rx[2]) + 1;
  m_MemMapped = true;
  return true;
}

std::uint32_t zuRPC::GetMemCount() {
  if (!m_MemMapped) (void)MapUserMemory();
  return m_MemCellCount;
}

std::string zuRPC::TranslateMemIndex(std::uint32_t index) {
  auto label = [](std::string_view pattern, std::uint32_t number) {
    std::string s(pattern);
    s.replace(s.find(mem::kLabelPlaceholder), mem::kLabelPlaceholder.size(), std::to_string(number));
    return s;
  };
  // Meters with the other display number every location plainly.
  if (m_DisplayType) return label(mem::kLabelMem, index + 1);
  for (const auto& r : mem::kLabelRanges)
    if (index >= r.from && index <= r.to) return label(r.pattern, r.first + r.step * (index - r.from));
  return std::string(mem::kInvalidLabel);
}

std::unique_ptr<netMemCell> zuRPC::GetMemoryCell(std::uint32_t index) {
  if (!m_MemMapped && !MapUserMemory()) return nullptr;
  if (index >= m_MemCellCount) return nullptr;
  auto cell = std::make_unique<netMemCell>();
  cell->Init(this);
  if (!cell->TransferMemCell(m_MemStartAddr + index * m_MemCellSize)) return nullptr;
  return cell;
}

}  // namespace ZU_RPC
