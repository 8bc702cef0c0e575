// The stored-results rows of the meter object.

#include <mutex>
#include <optional>

#include "ZUDrvNet/memory/MemoryFormat.h"
#include "ZUDrvNet/memory/netMemCell.h"
#include "ZUDrvNet/meter/netMeter.h"

namespace tavo {

namespace {
using Lock = std::lock_guard<zudrv::platform::FairMutex>;

// The host's index truncated toward zero; none for a negative index, NaN or 2^32 and above, which
// would otherwise wrap onto some valid cell.
std::optional<std::uint32_t> cellIndex(double index) {
  constexpr double kLimit = 4294967296.0;
  if (!(index >= 0.0 && index < kLimit)) return std::nullopt;
  return static_cast<std::uint32_t>(index);
}
}  // namespace

double netMeter::MemCount() {
  Lock lock(mut1);
  return GetMemCount();
}

std::string netMeter::MemTranslateToNumber(double index) {
  // No lock: the label reads one cached flag and nothing goes to the instrument.
  const auto i = cellIndex(index);
  return i ? TranslateMemIndex(*i) : std::string(ZU_RPC::mem::kInvalidLabel);
}

std::unique_ptr<netMemCell> netMeter::MemLoc(double Index) {
  const auto i = cellIndex(Index);
  if (!i) return nullptr;
  Lock lock(mut1);
  return GetMemoryCell(*i);
}

}  // namespace tavo
