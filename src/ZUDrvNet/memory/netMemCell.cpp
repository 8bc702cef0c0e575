// One stored result: read from the EEPROM with the cell length its header names, decoded on request
// through the layout table of its memory type.

#include "ZUDrvNet/memory/netMemCell.h"

#include <mutex>

#include "ZUDrvNet/link/Encodings.h"
#include "ZUDrvNet/link/zuRPC.h"
#include "ZUDrvNet/memory/MemoryFormat.h"

namespace mem = ZU_RPC::mem;

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
}  // namespace

void netMemCell::Init(ZU_RPC::zuRPC* pZuRPC) {
  m_pZuRPC = pZuRPC ? pZuRPC->lifeToken() : std::weak_ptr<ZU_RPC::zuRPC* const>{};
}

bool netMemCell::TransferMemCell(std::uint32_t EEaddr) {
  static_assert(sizeof(Spaces) == mem::kCellBufferSize);
  const Lock lock(ZU_RPC::zuRPC::mut1);
  MemTransferred = false;
  MemSize = 0;
  LambdaCount = 0;
  // A record that outlived its meter reads nothing.
  const auto token = m_pZuRPC.lock();
  if (!token) return false;
  ZU_RPC::zuRPC& link = **token;
  if (!link.SameInstrument(m_Session)) return false;

  // A header that cannot be read is a failed transfer, not an empty cell.
  std::uint8_t header = 0;
  if (!link.ReadEEPromByteChecked(EEaddr, header)) return false;
  Spaces[0] = header;
  if ((header & mem::kHeaderInUse) == 0) return true;

  MemType = (header >> mem::kHeaderTypeShift) & mem::kHeaderTypeMask;
  LambdaCount = link.GetFirmwareVersion() >= mem::kFirmwareLambdaInHeader ? (header & mem::kHeaderLambdaMask) + 1
                                                                          : mem::kOldFirmwareLambdaCount;
  const mem::CellLayout* layout = mem::layoutOf(MemType);
  if (layout == nullptr) return false;
  if (!layout->multiWavelength) LambdaCount = 1;
  MemSize = mem::cellSize(*layout, LambdaCount);
  if (layout->bidirectional) BiMaster = (header & mem::kHeaderBiMaster) != 0;

  // The stream continues from the header just read, so cell byte k lands in Spaces byte k.
  const auto packets = static_cast<std::uint8_t>((MemSize + 2) / 3);
  if (!link.ReadEEPromData(Spaces, packets)) {
    for (std::int32_t k = 1; k < MemSize; ++k) {
      // A byte that did not arrive must not pass for a stored 0.
      if (!link.ReadEEPromByteChecked(EEaddr + static_cast<std::uint32_t>(k), Spaces[static_cast<std::size_t>(k)]))
        return false;
    }
    // Firmware this old leaves the addition bytes undefined.
    if (link.GetFirmwareVersion() <= mem::kFirmwareNoCodeAdd) Spaces[1] = Spaces[2] = 0;
  }
  MemTransferred = true;
  return true;
}

std::optional<std::string> netMemCell::GetTypeString() {
  const Lock lock(ZU_RPC::zuRPC::mut1);
  if (!MemTransferred) return std::nullopt;
  const mem::CellLayout* layout = mem::layoutOf(MemType);
  return std::string(layout ? layout->name : mem::kUnknownTypeName);
}

std::uint8_t netMemCell::GetType() {
  const Lock lock(ZU_RPC::zuRPC::mut1);
  return static_cast<std::uint8_t>(MemType);
}

std::uint8_t netMemCell::GetCount() {
  const Lock lock(ZU_RPC::zuRPC::mut1);
  return static_cast<std::uint8_t>(LambdaCount);
}

std::uint32_t netMemCell::GetRemoteSerialNo() {
  const Lock lock(ZU_RPC::zuRPC::mut1);
  const mem::CellLayout* layout = MemTransferred ? mem::layoutOf(MemType) : nullptr;
  if (layout == nullptr || !layout->remoteSerial) return 0;
  return ZU_RPC::proto::word(Spaces[mem::kSerialByte], Spaces[mem::kSerialByte + 1]);
}

bool netMemCell::GetModulation() {
  const Lock lock(ZU_RPC::zuRPC::mut1);
  const mem::CellLayout* layout = MemTransferred ? mem::layoutOf(MemType) : nullptr;
  return layout != nullptr && layout->modulation && (Spaces[mem::kModulationByte] & mem::kModulationBit) != 0;
}

const mem::CellLayout* netMemCell::Holding(std::uint8_t wavelengthId) const {
  if (!MemTransferred || wavelengthId >= LambdaCount) return nullptr;
  return mem::layoutOf(MemType);
}

std::size_t netMemCell::BlockStart(const mem::CellLayout& layout, std::uint8_t wavelengthId) {
  return layout.blockStart + std::size_t{layout.blockSize} * wavelengthId;
}

double netMemCell::GetWavelength(std::uint8_t wavelengthId) {
  const Lock lock(ZU_RPC::zuRPC::mut1);
  const mem::CellLayout* layout = Holding(wavelengthId);
  if (layout == nullptr) return 0.0;
  // Additions: wavelength 0 in the low nibble of byte 1, 1 in its high nibble, 2 and 3 in byte 2.
  const std::uint8_t addByte = Spaces[mem::kCodeAddByte + wavelengthId / 2];
  const auto codeAdd = static_cast<std::uint8_t>(wavelengthId % 2 == 0 ? addByte : addByte >> 4);
  return ZU_RPC::Codebyte2Wavelength(Spaces[BlockStart(*layout, wavelengthId)], codeAdd);
}

double netMemCell::Level(std::uint8_t quantity, bool local, std::uint8_t wavelengthId) const {
  const Lock lock(ZU_RPC::zuRPC::mut1);
  const mem::CellLayout* layout = Holding(wavelengthId);
  if (layout == nullptr) return 0.0;
  const mem::Field& f = layout->fields[quantity];
  if (f.encoding == mem::Encoding::None) return 0.0;
  std::size_t offset = f.offset;
  if (f.side == mem::Side::Pair) {
    // The master-side value is this meter's own when this meter was the master.
    if (local != BiMaster) offset += mem::kPairStep;
  } else if ((f.side == mem::Side::Local) != local) {
    return 0.0;
  }
  const std::size_t b = BlockStart(*layout, wavelengthId) + offset;
  return f.encoding == mem::Encoding::Fixed14 ? ZU_RPC::ConvertModFix(Spaces[b], Spaces[b + 1])
                                              : ZU_RPC::SpecialSigned2Double(Spaces[b], Spaces[b + 1]);
}

double netMemCell::GetRemoteSourcePower(std::uint8_t wavelengthId) {
  return Level(mem::kSourcePower, false, wavelengthId);
}
double netMemCell::GetLocalReference(std::uint8_t wavelengthId) { return Level(mem::kReference, true, wavelengthId); }
double netMemCell::GetRemoteReference(std::uint8_t wavelengthId) { return Level(mem::kReference, false, wavelengthId); }
double netMemCell::GetLocalPowerReading(std::uint8_t wavelengthId) {
  return Level(mem::kPowerReading, true, wavelengthId);
}
double netMemCell::GetRemotePowerReading(std::uint8_t wavelengthId) {
  return Level(mem::kPowerReading, false, wavelengthId);
}
double netMemCell::GetLocalReturnLoss(std::uint8_t wavelengthId) { return Level(mem::kReturnLoss, true, wavelengthId); }
double netMemCell::GetRemoteReturnLoss(std::uint8_t wavelengthId) {
  return Level(mem::kReturnLoss, false, wavelengthId);
}
double netMemCell::GetLocalRLOffset(std::uint8_t wavelengthId) { return Level(mem::kRLOffset, true, wavelengthId); }
double netMemCell::GetRemoteRLOffset(std::uint8_t wavelengthId) { return Level(mem::kRLOffset, false, wavelengthId); }
