// The user memory's map (start address, cell size, cell count), cached per link; location labels;
// and reading one cell.

#include <string>

#include "ZUDrvNet/link/Core.h"
#include "ZUDrvNet/link/Described.h"
#include "ZUDrvNet/link/Try.h"
#include "ZUDrvNet/link/zuRPC.h"
#include "ZUDrvNet/memory/MemoryFormat.h"
#include "ZUDrvNet/memory/netMemCell.h"

namespace zudrv::core {

namespace mem = ZU_RPC::mem;
namespace proto = ZU_RPC::proto;

namespace {
// The instrument's own course takes a failed read as 0 and goes on (its refusal still comes out);
// the checked course fails with it.
template <typename T>
Result<T> zeroIfDescribed(Result<T> r, Course course) {
  if (!r && (course == Course::Checked || isRefusal(r.error()))) return r;
  return r.value_or(T{});
}
}  // namespace

Status Link::mapMemory(Course course) {
  m_MemMapped = false;
  m_MemCellCount = 0;
  // A start address half read would send every cell read to the wrong place, so the checked
  // course fails the map; the instrument's own takes a failed byte as 0.
  ZUDRV_TRY(hi, zeroIfDescribed(eepromByte(mem::kStartAddrHi), course));
  ZUDRV_TRY(lo, zeroIfDescribed(eepromByte(mem::kStartAddrLo), course));
  m_MemStartAddr = proto::word(*hi, *lo);
  ZUDRV_CHECK(verify(proto::kGroupMemory));
  Packet tx{mem::kCmdCellSize, 0, 0, 0};
  Packet rx{};
  ZUDRV_CHECK(sendReceive(tx, rx));
  m_MemCellSize = rx[2];
  tx = Packet{mem::kCmdCellCount, 0, 0, 0};
  ZUDRV_CHECK(sendReceive(tx, rx));
  m_MemCellCount = proto::word(rx[1], rx[2]) + 1;
  m_MemMapped = true;
  return {};
}

Result<std::uint32_t> Link::memCount() {
  if (!m_MemMapped) ZUDRV_CHECK(mapMemory());
  return m_MemCellCount;
}

std::string Link::memLabel(std::uint32_t index) const {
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

Result<std::uint32_t> Link::cellAddress(std::uint32_t index) {
  ZUDRV_TRY(count, memCount());
  if (index >= *count)
    return fail(ErrorKind::OutOfRange,
                "memory cell " + std::to_string(index) + ": the meter has " + std::to_string(*count));
  return m_MemStartAddr + index * m_MemCellSize;
}

Status Link::transferCell(CellBytes& c, std::uint32_t eeAddr, std::shared_ptr<const LinkSession>& taken,
                          Course course) {
  static_assert(sizeof(c.Spaces) == mem::kCellBufferSize);
  c.MemTransferred = false;
  c.MemSize = 0;
  c.LambdaCount = 0;
  ZUDRV_CHECK(vouch(taken));

  // A byte that did not arrive must not pass for a stored 0 in the checked course, where a header
  // that cannot be read is a failed transfer, not an empty cell. The instrument's own course takes
  // it as 0, as it does every byte of the cell.
  ZUDRV_TRY(header, zeroIfDescribed(eepromByte(eeAddr), course));
  c.Spaces[0] = *header;
  if ((*header & mem::kHeaderInUse) == 0) return {};

  c.MemType = (*header >> mem::kHeaderTypeShift) & mem::kHeaderTypeMask;
  auto firmware = [&] { return zeroIfDescribed(firmwareVersion(), course); };
  ZUDRV_TRY(version, firmware());
  c.LambdaCount =
      *version >= mem::kFirmwareLambdaInHeader ? (*header & mem::kHeaderLambdaMask) + 1 : mem::kOldFirmwareLambdaCount;
  const mem::CellLayout* layout = mem::layoutOf(c.MemType);
  if (layout == nullptr)
    return fail(ErrorKind::NotSupported, "memory type " + std::to_string(c.MemType) + " is not one this library knows");
  if (!layout->multiWavelength) c.LambdaCount = 1;
  c.MemSize = mem::cellSize(*layout, c.LambdaCount);
  if (layout->bidirectional) c.BiMaster = (*header & mem::kHeaderBiMaster) != 0;

  // The stream continues from the header just read, so cell byte k lands in Spaces byte k.
  const auto packets = static_cast<std::uint8_t>((c.MemSize + 2) / 3);
  if (auto streamed = eepromStream(c.Spaces, packets, course); !streamed) {
    // After a loss or a refusal the byte reads would fail the same way without a word sent.
    if (course == Course::Checked ? endsCourse(streamed.error()) : isRefusal(streamed.error())) return streamed;
    for (std::int32_t k = 1; k < c.MemSize; ++k) {
      ZUDRV_TRY(b, zeroIfDescribed(eepromByte(eeAddr + static_cast<std::uint32_t>(k)), course));
      c.Spaces[static_cast<std::size_t>(k)] = *b;
    }
    // Firmware this old leaves the addition bytes undefined.
    ZUDRV_TRY(again, firmware());
    if (*again <= mem::kFirmwareNoCodeAdd) c.Spaces[1] = c.Spaces[2] = 0;
  }
  c.MemTransferred = true;
  return {};
}

}  // namespace zudrv::core

namespace ZU_RPC {

bool zuRPC::MapUserMemory() { return described(core().mapMemory(zudrv::core::Course::Described)); }

std::uint32_t zuRPC::GetMemCount() {
  if (!core().m_MemMapped) (void)MapUserMemory();
  return core().m_MemCellCount;
}

std::string zuRPC::TranslateMemIndex(std::uint32_t index) { return core().memLabel(index); }

std::unique_ptr<netMemCell> zuRPC::GetMemoryCell(std::uint32_t index) {
  if (!core().m_MemMapped && !MapUserMemory()) return nullptr;
  if (index >= core().m_MemCellCount) return nullptr;
  auto cell = std::make_unique<netMemCell>();
  cell->Init(this);
  if (!cell->TransferMemCell(core().m_MemStartAddr + index * core().m_MemCellSize)) return nullptr;
  return cell;
}

}  // namespace ZU_RPC
