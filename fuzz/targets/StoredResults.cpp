// Stored results over a fuzzed EEPROM image: the simulator serves the image, the input chooses the
// firmware version, the memory map and a few faults, and every index is read back with MemCount,
// MemTranslateToNumber and MemLoc. Without faults each record is checked against the image.
//
// Input: firmware hi, lo | flags | start hi, lo | cell size | cell count - 1 hi, lo | fault
// argument | the image, laid from the start address on (wrapping at 64 KiB; it may overwrite the
// start address itself).

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "FuzzTargets.h"
#include "Harness.h"
#include "ZUDrvNet/link/Encodings.h"
#include "zusim/MemorySim.h"

namespace zufuzz {

namespace {

namespace flag {
constexpr std::uint8_t kDisplayType = 0x01;
constexpr std::uint8_t kStreamCut = 0x02;     // every stream read stops after `fault argument` packets
constexpr std::uint8_t kByteReadLost = 0x04;  // the `fault argument`-th byte read is not acknowledged
constexpr std::uint8_t kReplyCorrupt = 0x08;  // the `fault argument`-th byte read's reply is damaged
constexpr std::uint8_t kInstrumentType4 = 0x10;
constexpr std::uint8_t kFaults = kStreamCut | kByteReadLost | kReplyCorrupt;
}  // namespace flag

constexpr std::uint32_t kMaxIndicesRead = 24;  // MemLoc of every index up to here, then the edges
constexpr std::uint8_t kSystemGroup = 6, kByteRead = 9, kStreamRead = 13;

constexpr std::array<const char*, 7> kTypeNames{nullptr,
                                                "Source Data",
                                                "Meter Data",
                                                "Return Loss Data",
                                                "1 Wavelength Source > Meter Auto Test",
                                                "Multi Wavelength Source > Meter Auto Test",
                                                "Multi Wavelength Bi-Dir Auto Test"};

// The location label of a 0-based index, as the instrument numbers its memory.
std::string label(std::uint32_t i, bool displayType) {
  const auto n = [](const char* p, std::uint32_t v) { return std::string(p) + std::to_string(v); };
  if (displayType || i <= 198) return n("mem ", i + 1);
  if (i <= 378) return n("mem ", 200 + 10 * (i - 199));
  if (i <= 577) return n("ID ", i - 378);
  if (i <= 757) return n("ID ", 200 + 10 * (i - 578));
  if (i <= 846) return n("mem/ID ", i - 757);
  return "Invalid memory no";
}

struct Image {
  const std::vector<std::uint8_t>& e;
  std::uint32_t at;
  std::uint8_t operator[](std::uint32_t k) const { return e[(at + k) & 0xFFFF]; }
};

// What MemLoc must give for the cell at `at`, read without faults.
void checkCell(std::uint32_t index, const Image& c, std::int32_t firmware, netMemCell* cell) {
  const std::string where = "MemLoc(" + std::to_string(index) + ")";
  const std::uint8_t h = c[0];
  const int type = (h >> 5) & 7;
  if (!(h & 0x04)) {
    if (!cell || cell->GetType() != 0 || cell->GetCount() != 0 || cell->GetTypeString())
      finding(where + ": an empty cell must give a record that holds nothing");
    return;
  }
  if (type == 0 || type == 7) {
    if (cell) finding(where + ": a cell of memory type " + std::to_string(type) + " must give no record");
    return;
  }
  if (!cell) {
    finding(where + ": no record for a cell of memory type " + std::to_string(type));
    return;
  }
  const int lambdas = type <= 4 ? 1 : (firmware >= 500 ? (h & 3) + 1 : 2);
  if (cell->GetType() != type || cell->GetCount() != lambdas || cell->GetTypeString() != kTypeNames[type])
    finding(where + ": type " + std::to_string(cell->GetType()) + " count " + std::to_string(cell->GetCount()) +
            ", the header says type " + std::to_string(type) + " count " + std::to_string(lambdas));
  const std::uint32_t serial = type >= 4 ? (std::uint32_t{c[3]} << 8) | c[4] : 0;
  if (cell->GetRemoteSerialNo() != serial) finding(where + ": wrong far-unit serial number");
  if (cell->GetModulation() != (type == 1 && (c[4] & 0x80) != 0)) finding(where + ": wrong modulation flag");

  // Code additions read as 0 from old firmware, which reads byte by byte.
  const bool additions = firmware > 411;
  const bool master = (h & 0x10) != 0;
  for (int i = 0; i < 4; ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    double nm = 0.0, reading = 0.0;
    if (i < lambdas) {
      const std::uint8_t addByte = additions ? c[1 + i / 2] : 0;
      const auto add = static_cast<std::uint8_t>(i % 2 ? addByte >> 4 : addByte & 7);
      switch (type) {
        case 1:
        case 3:
          nm = ZU_RPC::Codebyte2Wavelength(c[3], add);
          break;
        case 2:
          nm = ZU_RPC::Codebyte2Wavelength(c[3], add);
          reading = ZU_RPC::ConvertModFix(c[4], c[5]);
          break;
        case 4:
        case 5: {
          const std::uint32_t b = 5 + 7 * i;
          nm = ZU_RPC::Codebyte2Wavelength(c[b], add);
          reading = ZU_RPC::ConvertModFix(c[b + 3], c[b + 4]);
          break;
        }
        default: {
          const std::uint32_t b = 5 + 23 * i;
          nm = ZU_RPC::Codebyte2Wavelength(c[b], add);
          reading = ZU_RPC::SpecialSigned2Double(c[b + (master ? 9 : 11)], c[b + (master ? 10 : 12)]);
          break;
        }
      }
    }
    if (cell->GetWavelength(id) != nm)
      finding(where + ": wavelength " + std::to_string(i) + " is " + std::to_string(cell->GetWavelength(id)) +
              ", image says " + std::to_string(nm));
    if (cell->GetLocalPowerReading(id) != reading) finding(where + ": wrong local power reading " + std::to_string(i));
  }
}

// The rest of the getters, for safety only.
void readAll(netMemCell& c) {
  volatile double sink = 0;
  for (const std::uint8_t i : {0, 1, 2, 3, 4, 200, 255})
    sink = sink + c.GetRemoteSourcePower(i) + c.GetLocalReference(i) + c.GetRemoteReference(i) +
           c.GetRemotePowerReading(i) + c.GetLocalReturnLoss(i) + c.GetRemoteReturnLoss(i) + c.GetLocalRLOffset(i) +
           c.GetRemoteRLOffset(i);
  (void)sink;
}

}  // namespace

int StoredResults(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  auto sim = std::make_shared<zusim::Meter>();
  auto& settings = sim->settings();
  settings.firmwareHi = in.front();
  settings.firmwareLo = in.front();
  const std::uint8_t flags = in.front();
  settings.capability1 = (flags & flag::kDisplayType) ? 0x10 : 0x00;
  settings.instrumentType = (flags & flag::kInstrumentType4) ? 4 : 1;
  auto& mem = sim->state<zusim::MemorySim>();
  std::fill(mem.eeprom.begin(), mem.eeprom.end(), 0);
  const std::uint16_t start = in.front16();
  mem.eeprom[19] = static_cast<std::uint8_t>(start >> 8);
  mem.eeprom[20] = static_cast<std::uint8_t>(start & 0xFF);
  mem.cellSize = in.front();
  mem.cellCount = std::uint32_t{in.front16()} + 1;
  const std::uint8_t faultArg = in.front();
  for (std::uint32_t k = 0; !in.empty(); ++k) mem.eeprom[(start + k) & 0xFFFF] = in.front();

  const bool faults = (flags & flag::kFaults) != 0;
  if (flags & flag::kStreamCut)
    sim->addFault({zusim::FaultKind::CutTrain, zusim::Fault::code(kSystemGroup, kStreamRead), -1, faultArg % 34});
  auto nthByteRead = [&, seen = std::make_shared<int>(0)](const zusim::Payload& p, std::uint8_t g) {
    return g == kSystemGroup && p[0] == kByteRead && ++*seen == faultArg;
  };
  if (flags & flag::kByteReadLost) sim->addFault({zusim::FaultKind::NoAck, nthByteRead, 1, 0});
  if (flags & flag::kReplyCorrupt) sim->addFault({zusim::FaultKind::CorruptReplyChecksum, nthByteRead, 1, 0});

  SimOnPort1 port(sim);
  Session s;
  auto& m = s.meter();
  s.call(
      "FindMeter", budget::kSearch, [&] { (void)m.FindMeter(1, 9600); }, true);
  if (!m.LinkState()) {
    finding("the simulated meter was not found");
    return 0;
  }
  // Without faults nothing waits: the simulator answers at once and no memory command sleeps.
  const long long cellBudget = faults ? budget::kMemLoc : 0;

  double count = 0;
  s.call("MemCount", faults ? 4 * budget::command(1) : 0, [&] { count = m.MemCount(); });
  const std::uint32_t cells = mem.cellCount;
  if (!faults && count != cells)
    finding("MemCount " + std::to_string(count) + " of " + std::to_string(cells) + " cells");

  const std::int32_t firmware = zusim::firmwareVersion(settings);
  const bool displayType = (flags & flag::kDisplayType) != 0;
  auto readIndex = [&](double index) {
    std::string text;
    s.call("MemTranslateToNumber", 0, [&] { text = m.MemTranslateToNumber(index); });
    if (index >= 0 && index < 4294967296.0 && text != label(static_cast<std::uint32_t>(index), displayType))
      finding("MemTranslateToNumber(" + std::to_string(index) + ") gave \"" + text + "\"");
    std::unique_ptr<netMemCell> cell;
    s.call("MemLoc", cellBudget, [&] { cell = m.MemLoc(index); });
    if (cell) readAll(*cell);
    if (faults) return;
    const bool valid = index >= 0 && index < 4294967296.0 && static_cast<std::uint32_t>(index) < cells;
    if (!valid) {
      if (cell)
        finding("MemLoc(" + std::to_string(index) + ") gave a record beyond the " + std::to_string(cells) + " cells");
      return;
    }
    const auto i = static_cast<std::uint32_t>(index);
    const std::uint32_t startNow = (std::uint32_t{mem.eeprom[19]} << 8) | mem.eeprom[20];
    checkCell(i, Image{mem.eeprom, startNow + i * mem.cellSize}, firmware, cell.get());
  };
  for (std::uint32_t i = 0; i < std::min(cells, kMaxIndicesRead); ++i) readIndex(i);
  for (const double edge : {double(cells) - 1, double(cells), double(cells) + 1, double(cells) + 0.5, 4294967295.0,
                            4294967296.0, -1.0, -0.25, std::numeric_limits<double>::quiet_NaN(), 846.0, 847.0})
    readIndex(edge);
  return 0;
}

}  // namespace zufuzz
