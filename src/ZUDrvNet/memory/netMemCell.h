#pragma once
// One stored result read from the instrument's memory; decodes its raw bytes on request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ZU_RPC {
class zuRPC;
struct LinkSession;
namespace mem {
struct CellLayout;
}
}  // namespace ZU_RPC

// Every operation takes mut1 itself, as the auto-test records do: the transfer exchanges packets,
// the getters read what a transfer on another thread writes.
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
  // The layout of the cell held, when it holds wavelength `wavelengthId`; else null.
  [[nodiscard]] const ZU_RPC::mem::CellLayout* Holding(std::uint8_t wavelengthId) const;
  static std::size_t BlockStart(const ZU_RPC::mem::CellLayout& layout, std::uint8_t wavelengthId);
  [[nodiscard]] double Level(std::uint8_t quantity, bool local, std::uint8_t wavelengthId) const;

  std::weak_ptr<ZU_RPC::zuRPC* const> m_pZuRPC;          // not owned; empty once the meter is gone
  std::shared_ptr<const ZU_RPC::LinkSession> m_Session;  // the link the cell was read over
  std::array<std::uint8_t, 100> Spaces{};
  std::int32_t MemType = 0;
  std::int32_t MemSize = 0;
  bool MemMapped = false;
  bool BiMaster = false;
  bool MemTransferred = false;
  std::int32_t LambdaCount = 0;
};
