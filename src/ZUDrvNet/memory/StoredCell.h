#pragma once
// Decoding of one stored result through the layout table of its memory type; the memory cell
// record and the result-typed face both read cells through it.

#include <cstdint>
#include <optional>
#include <string>

#include "ZUDrvNet/link/Core.h"
#include "ZUDrvNet/memory/MemoryFormat.h"

namespace ZU_RPC::mem {

class StoredCell {
 public:
  explicit StoredCell(const zudrv::core::CellBytes& c) : c_(c) {}

  [[nodiscard]] bool transferred() const { return c_.MemTransferred; }
  // The memory type's long name; none for an empty cell or before a transfer.
  [[nodiscard]] std::optional<std::string> typeName() const;
  [[nodiscard]] std::uint8_t type() const { return static_cast<std::uint8_t>(c_.MemType); }
  [[nodiscard]] std::uint8_t count() const { return static_cast<std::uint8_t>(c_.LambdaCount); }
  // Only for the memory types that hold them.
  [[nodiscard]] std::optional<std::uint32_t> remoteSerial() const;
  [[nodiscard]] std::optional<bool> modulation() const;
  // 0.0 for a wavelength the cell does not hold.
  [[nodiscard]] double wavelength(std::uint8_t wavelengthId) const;
  // None when the cell does not hold this quantity on that side.
  [[nodiscard]] std::optional<double> level(Quantity quantity, bool local, std::uint8_t wavelengthId) const;

 private:
  [[nodiscard]] const CellLayout* holding(std::uint8_t wavelengthId) const;
  [[nodiscard]] const CellLayout* layout() const { return c_.MemTransferred ? layoutOf(c_.MemType) : nullptr; }
  const zudrv::core::CellBytes& c_;
};

}  // namespace ZU_RPC::mem
