// One stored result: read from the EEPROM with the cell length its header names, decoded on request
// through the layout table of its memory type.

#include "ZUDrvNet/memory/netMemCell.h"

#include <mutex>

#include "ZUDrvNet/link/Described.h"
#include "ZUDrvNet/link/zuRPC.h"
#include "ZUDrvNet/memory/StoredCell.h"

namespace mem = ZU_RPC::mem;

// Holds only a weak token, so a record does not keep its meter's link alive; a null pointer
// empties the token and later transfers return false.
void netMemCell::Init(ZU_RPC::zuRPC* pZuRPC) {
  m_pZuRPC = pZuRPC ? pZuRPC->lifeToken() : std::weak_ptr<zudrv::core::Link>{};
}

bool netMemCell::TransferMemCell(std::uint32_t EEaddr) {
  const std::lock_guard lock(ZU_RPC::zuRPC::mut1);
  // transferCell clears these too, but it is not reached when the link is gone; without this the
  // getters would go on decoding the previous cell.
  m_Cell.MemTransferred = false;
  m_Cell.MemSize = 0;
  m_Cell.LambdaCount = 0;
  // A record that outlived its meter reads nothing.
  const auto link = m_pZuRPC.lock();
  if (!link) return false;
  return ZU_RPC::described(link->transferCell(m_Cell, EEaddr, m_Session, zudrv::core::Course::Described));
}

std::optional<std::string> netMemCell::GetTypeString() { return mem::StoredCell(m_Cell).typeName(); }
std::uint8_t netMemCell::GetType() { return mem::StoredCell(m_Cell).type(); }
std::uint8_t netMemCell::GetCount() { return mem::StoredCell(m_Cell).count(); }
// 0 stands both for a cell without a serial number and for a stored 0.
std::uint32_t netMemCell::GetRemoteSerialNo() { return mem::StoredCell(m_Cell).remoteSerial().value_or(0); }
bool netMemCell::GetModulation() { return mem::StoredCell(m_Cell).modulation().value_or(false); }
double netMemCell::GetWavelength(std::uint8_t wavelengthId) { return mem::StoredCell(m_Cell).wavelength(wavelengthId); }

// The quantity indexes the layout's field table unchecked, so it must stay below kQuantities. A
// quantity, side or wavelength the cell does not hold gives 0.0, just like a stored zero.
double netMemCell::Level(std::uint8_t quantity, bool local, std::uint8_t wavelengthId) const {
  return mem::StoredCell(m_Cell).level(static_cast<mem::Quantity>(quantity), local, wavelengthId).value_or(0.0);
}

double netMemCell::GetRemoteSourcePower(std::uint8_t wavelengthId) {
  return Level(mem::kSourcePower, false, wavelengthId);
}
double netMemCell::GetLocalReference(std::uint8_t wavelengthId) { return Level(mem::kReference, true, wavelengthId); }
// Types 2, 4 and 5 keep the reference on the local side only and give 0.0 here; type 6 holds both
// sides.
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
// Type 6, wavelength 0, not master: the remote unit was the master, so no pair step is added and 5
// + 17 gives bytes 22 and 23.
double netMemCell::GetRemoteRLOffset(std::uint8_t wavelengthId) { return Level(mem::kRLOffset, false, wavelengthId); }
