#pragma once
// Values of the zudrv layer: quantities with their unit in the type, readings with the time they
// were taken, and stored results as plain structs that own their data.

#include <algorithm>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZUDrvNet/api/Result.h"

namespace zudrv {

struct Nm {
  double nm = 0;
  auto operator<=>(const Nm&) const = default;
};
struct Dbm {
  double dbm = 0;
  auto operator<=>(const Dbm&) const = default;
};
struct Db {
  double db = 0;
  auto operator<=>(const Db&) const = default;
};

// When a value was read: the steady clock for intervals, the system clock for logs.
struct Stamp {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point system;
  static Stamp now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }
};

template <typename Unit>
struct Reading {
  Unit value;
  Stamp taken;
};

struct Identity {
  std::uint8_t instrument_type = 0;
  std::uint32_t serial_number = 0;
  std::int32_t firmware_version = 0;  // hundreds: 517 is 5.17
  bool return_loss_supported = false;
  std::string where;  // "serial port 1", "USB-HID" or the device path
};

// Memory types as a cell header numbers them.
enum class MemoryType : std::uint8_t {
  Source = 1,
  Meter = 2,
  ReturnLoss = 3,
  AutoTest = 4,
  MultiAutoTest = 5,
  BiDirAutoTest = 6,
};
// The short name used everywhere we print a type: "source", "meter", "return-loss", "auto-test",
// "multi-auto-test", "bidir-auto-test".
std::string_view to_string(MemoryType type);

// A wavelength code whose addition is 5 to 7 carries no wavelength: such a field is empty, never 0 nm.

// One wavelength of a stored result; a quantity the memory type does not hold is empty.
struct StoredWavelength {
  std::optional<Nm> wavelength;
  std::optional<Dbm> source_power;  // the far unit's source
  std::optional<Dbm> power;
  std::optional<Dbm> reference;
  std::optional<Db> return_loss;
  std::optional<Db> rl_offset;
  std::optional<Dbm> remote_power;
  std::optional<Dbm> remote_reference;
  std::optional<Db> remote_return_loss;
  std::optional<Db> remote_rl_offset;
};

struct MemoryCell {
  // Failed: this cell could not be read (a bad reply, say) while the link held; `error` says why.
  enum class State : std::uint8_t { Stored, Empty, Unreadable, Failed };
  std::uint32_t index = 0;
  std::string label;  // as the meter numbers its locations, "mem 12"
  State state = State::Empty;
  std::optional<MemoryType> type;
  std::string type_name;                       // the meter's long name; "" unless stored
  std::optional<std::uint32_t> remote_serial;  // auto tests
  std::optional<bool> modulated;               // source data
  std::vector<StoredWavelength> wavelengths;
  std::optional<Error> error;  // set for a Failed cell only
};

// What memory() read. A cell that fails on its own is a Failed row and the listing goes on; a
// failure of the link stops it: `error` is set and `cells` holds what was read before.
struct Memory {
  std::optional<std::uint32_t> count;  // cells the meter says it holds; empty when even that could not be read
  std::vector<MemoryCell> cells;
  std::optional<Error> error;
  // Every cell the meter holds was read: the listing did not stop and no cell failed.
  [[nodiscard]] bool complete() const {
    return !error && std::none_of(cells.begin(), cells.end(),
                                  [](const MemoryCell& c) { return c.state == MemoryCell::State::Failed; });
  }
  auto begin() const { return cells.begin(); }
  auto end() const { return cells.end(); }
};

struct OneWayResult {
  std::optional<Nm> wavelength;
  Dbm source_power;
  Dbm reference;
  Dbm power;
  std::uint32_t remote_serial = 0;
};

struct TwoWayInfo {
  std::int32_t wavelength_number = 0;
  std::optional<Nm> wavelength;
  std::uint32_t remote_serial = 0;
  Dbm local_source_power;
  Dbm local_reference;
  Db local_rl_offset;
  Dbm remote_source_power;
  Dbm remote_reference;
  Db remote_rl_offset;
};

struct TwoWayData {
  std::int32_t wavelength_number = 0;
  Dbm local_power;
  Dbm remote_power;
  std::optional<Db> local_return_loss;  // empty on a meter without return loss
  Db remote_return_loss;
};

struct Tick {
  std::int64_t sequence = 0;
  Stamp taken;
};

}  // namespace zudrv
