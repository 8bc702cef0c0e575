/*
 * Turns the raw bytes of one transferred cell into values, driven by the layout table rather than
 * a branch per memory type. The decoders first obtain the layout, which is null until a transfer
 * has completed, then read fixed bytes or a field inside the wavelength's block. The bytes are
 * reached through a reference, so the cell record must outlive this object.
 */
#include "ZUDrvNet/memory/StoredCell.h"

#include "ZUDrvNet/link/Encodings.h"

namespace ZU_RPC::mem {

// Calls layoutOf itself because layout() gives null both for no transfer and for an unlisted type,
// and only the latter gets the unknown name.
std::optional<std::string> StoredCell::typeName() const {
  if (!c_.MemTransferred) return std::nullopt;
  const CellLayout* l = layoutOf(c_.MemType);
  return std::string(l ? l->name : kUnknownTypeName);
}

std::optional<std::uint32_t> StoredCell::remoteSerial() const {
  const CellLayout* l = layout();
  if (l == nullptr || !l->remoteSerial) return std::nullopt;
  return proto::word(c_.Spaces[kSerialByte], c_.Spaces[kSerialByte + 1]);
}

std::optional<bool> StoredCell::modulation() const {
  const CellLayout* l = layout();
  if (l == nullptr || !l->modulation) return std::nullopt;
  return (c_.Spaces[kModulationByte] & kModulationBit) != 0;
}

// The count alone is not enough: a transfer that fails after the header may already have set it,
// and layout() is still null then.
const CellLayout* StoredCell::holding(std::uint8_t wavelengthId) const {
  if (wavelengthId >= c_.LambdaCount) return nullptr;
  return layout();
}

namespace {
std::size_t blockStart(const CellLayout& layout, std::uint8_t wavelengthId) {
  return layout.blockStart + std::size_t{layout.blockSize} * wavelengthId;
}
}  // namespace

double StoredCell::wavelength(std::uint8_t wavelengthId) const {
  const CellLayout* l = holding(wavelengthId);
  if (l == nullptr) return 0.0;
  // Additions: wavelength 0 in the low nibble of byte 1, 1 in its high nibble, 2 and 3 in byte 2.
  const std::uint8_t addByte = c_.Spaces[kCodeAddByte + wavelengthId / 2];
  const auto codeAdd = static_cast<std::uint8_t>(wavelengthId % 2 == 0 ? addByte : addByte >> 4);
  return Codebyte2Wavelength(c_.Spaces[blockStart(*l, wavelengthId)], codeAdd);
}

std::optional<double> StoredCell::level(Quantity quantity, bool local, std::uint8_t wavelengthId) const {
  const CellLayout* l = holding(wavelengthId);
  if (l == nullptr) return std::nullopt;
  const Field& f = l->fields[quantity];
  if (f.encoding == Encoding::None) return std::nullopt;
  std::size_t offset = f.offset;
  if (f.side == Side::Pair) {
    // The master-side value is this meter's own when this meter was the master.
    if (local != c_.BiMaster) offset += kPairStep;
  } else if ((f.side == Side::Local) != local) {
    return std::nullopt;
  }
  // Type 6, local reference, wavelength 1, not master: offset 5 + 2 = 7, block at 5 + 23 = 28, so
  // bytes 35 and 36.
  const std::size_t b = blockStart(*l, wavelengthId) + offset;
  return f.encoding == Encoding::Fixed14 ? ConvertModFix(c_.Spaces[b], c_.Spaces[b + 1])
                                         : SpecialSigned2Double(c_.Spaces[b], c_.Spaces[b + 1]);
}

}  // namespace ZU_RPC::mem
