#pragma once
// One stored result read from the instrument's memory; decodes its raw bytes on request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ZUDrvNet/link/Core.h"

namespace ZU_RPC {
class zuRPC;
}  // namespace ZU_RPC

// The transfer takes mut1; the getters read only the record and take no lock, so a host that
// refreshes a record on one thread and reads it on another serialises the two itself.
class netMemCell {
 public:
  netMemCell() = default;
  void Init(ZU_RPC::zuRPC* pZuRPC);
  bool TransferMemCell(std::uint32_t EEaddr);
  std::optional<std::string> GetTypeString();
  std::uint8_t GetType();
  std::uint8_t GetCount();
  std::uint32_t GetRemoteSerialNo();
  bool GetModulation();
  double GetWavelength(std::uint8_t wavelengthId);
  double GetRemoteSourcePower(std::uint8_t wavelengthId);
  double GetLocalReference(std::uint8_t wavelengthId);
  double GetRemoteReference(std::uint8_t wavelengthId);
  double GetLocalPowerReading(std::uint8_t wavelengthId);
  double GetRemotePowerReading(std::uint8_t wavelengthId);
  double GetLocalReturnLoss(std::uint8_t wavelengthId);
  double GetRemoteReturnLoss(std::uint8_t wavelengthId);
  double GetLocalRLOffset(std::uint8_t wavelengthId);
  double GetRemoteRLOffset(std::uint8_t wavelengthId);

 private:
  [[nodiscard]] double Level(std::uint8_t quantity, bool local, std::uint8_t wavelengthId) const;

  std::weak_ptr<zudrv::core::Link> m_pZuRPC;             // not owned; empty once the meter is gone
  std::shared_ptr<const ZU_RPC::LinkSession> m_Session;  // the link the cell was read over
  zudrv::core::CellBytes m_Cell;                         // Spaces and what the header said
};
