// memory and autotest: the results the meter's user stored, and the auto-test results.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "Commands.h"
#include "Exit.h"
#include "Terminal.h"

namespace zumeter {

namespace {

// Memory types as the cell header numbers them.
enum MemType : std::uint8_t { kSource = 1, kMeter = 2, kReturnLoss = 3, kAutoTest = 4, kAutoTestMulti = 5, kBiDir = 6 };

const char* shortName(std::uint8_t type) {
  switch (type) {
    case kSource: return "source";
    case kMeter: return "meter";
    case kReturnLoss: return "return loss";
    case kAutoTest:
    case kAutoTestMulti: return "auto test";
    case kBiDir: return "bi-dir auto test";
    default: return "unknown";
  }
}

// Columns of one memory row: a cell at one of its wavelengths.
const std::vector<Column> kMemoryColumns = {
    {"index", "INDEX"},
    {"label", "LABEL"},
    {"type", "TYPE"},
    {"type_name", "TYPE NAME", 0, true},
    {"wavelength", "#"},
    {"wavelength_nm", "NM", 0},
    {"source_dbm", "SOURCE"},
    {"modulated", "MOD"},
    {"power_dbm", "POWER"},
    {"reference_dbm", "REF"},
    {"return_loss_db", "RL"},
    {"rl_offset_db", "RL OFFS"},
    {"remote_serial", "FAR SN"},
    {"remote_power_dbm", "FAR POWER"},
    {"remote_reference_dbm", "FAR REF"},
    {"remote_return_loss_db", "FAR RL"},
    {"remote_rl_offset_db", "FAR RL OFFS"},
};

// The values one wavelength of a cell holds, by memory type; null where the type has none.
json wavelengthValues(netMemCell& c, std::uint8_t w) {
  const std::uint8_t t = c.GetType();
  const bool oneWay = t == kAutoTest || t == kAutoTestMulti;
  const bool biDir = t == kBiDir;
  auto when = [](bool has, double v) { return has ? json(v) : json(); };
  json o;
  o["wavelength"] = w + 1;
  o["wavelength_nm"] = c.GetWavelength(w);
  o["source_dbm"] = when(t == kSource || oneWay || biDir, c.GetRemoteSourcePower(w));
  o["modulated"] = t == kSource ? json(c.GetModulation()) : json();
  o["power_dbm"] = when(t == kMeter || oneWay || biDir, c.GetLocalPowerReading(w));
  o["reference_dbm"] = when(t == kMeter || oneWay || biDir, c.GetLocalReference(w));
  o["return_loss_db"] = when(t == kReturnLoss || biDir, c.GetLocalReturnLoss(w));
  o["rl_offset_db"] = when(t == kReturnLoss || biDir, c.GetLocalRLOffset(w));
  o["remote_power_dbm"] = when(biDir, c.GetRemotePowerReading(w));
  o["remote_reference_dbm"] = when(biDir, c.GetRemoteReference(w));
  o["remote_return_loss_db"] = when(biDir, c.GetRemoteReturnLoss(w));
  o["remote_rl_offset_db"] = when(biDir, c.GetRemoteRLOffset(w));
  return o;
}

class Progress {
 public:
  explicit Progress(std::size_t total) : total_(total), on_(total > 0 && escapesAllowed(STDERR_FILENO)) {}
  ~Progress() {
    if (on_) std::cerr << "\r\033[K" << std::flush;
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void show(std::size_t done) const {
    if (!on_) return;
    constexpr std::size_t kWidth = 30;
    const std::size_t filled = done * kWidth / total_;
    std::cerr << "\rreading memory [" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] " << done
              << "/" << total_ << std::flush;
  }

 private:
  std::size_t total_;
  bool on_;
};

json serialOrNull(double v) { return v > 0 ? json(static_cast<std::int64_t>(v)) : json(); }

}  // namespace

void runMemory(Session& s, const MemoryOptions& o, std::ostream& out) {
  s.connect();
  auto& m = s.meter();
  const double countValue = m.MemCount();
  s.check("reading the memory map");
  const auto count = static_cast<std::size_t>(countValue);
  json cells = json::array();
  std::size_t used = 0;
  {
    Progress progress(count);
    for (std::size_t i = 0; i < count; ++i) {
      progress.show(i);
      auto cell = m.MemLoc(static_cast<double>(i));
      s.check("reading memory cell " + std::to_string(i));
      const auto name = cell ? cell->GetTypeString() : std::nullopt;
      if (name) ++used;
      if (!name && !o.all) continue;
      json c;
      c["index"] = i;
      c["label"] = m.MemTranslateToNumber(static_cast<double>(i));
      c["type"] = name ? json(cell->GetType()) : json();
      c["type_name"] = name ? json(*name) : json(cell ? "empty" : "unreadable");
      c["remote_serial"] = name && cell->GetType() >= kAutoTest ? json(cell->GetRemoteSerialNo()) : json();
      json waves = json::array();
      for (std::uint8_t w = 0; name && w < cell->GetCount(); ++w) waves.push_back(wavelengthValues(*cell, w));
      c["wavelengths"] = std::move(waves);
      cells.push_back(std::move(c));
    }
    progress.show(count);
  }
  if (s.options().format == Format::Json) {
    out << json{{"count", count}, {"used", used}, {"cells", cells}}.dump(2) << "\n";
    return;
  }
  Table t;
  t.columns = kMemoryColumns;
  t.hideEmptyColumns = true;
  for (const auto& c : cells) {
    auto rowFor = [&](const json& w) {
      std::vector<json> row;
      for (const auto& col : t.columns) {
        if (col.key == "type") row.push_back(c["type"].is_null() ? c["type_name"] : json(shortName(c["type"].get<std::uint8_t>())));
        else if (c.contains(col.key)) row.push_back(c[col.key]);
        else row.push_back(w.is_null() ? json() : w.value(col.key, json()));
      }
      return row;
    };
    if (c["wavelengths"].empty()) t.rows.push_back(rowFor(json()));
    for (const auto& w : c["wavelengths"]) t.rows.push_back(rowFor(w));
  }
  if (s.options().format == Format::Table) {
    out << "Memory: " << count << " cells, " << used << " in use (levels in dBm, return losses in dB)\n";
  }
  print(out, t, s.options().format);
}

void runAutoTest(Session& s, const AutoTestOptions& o, std::ostream& out) {
  s.connect();
  auto& m = s.meter();
  const auto oneWay = m.AutoTestData();
  const auto info = m.AutoTest2WayInfo(o.wavelengthNumber);
  const auto data = m.AutoTest2WayData(o.wavelengthNumber);
  s.check("reading the auto-test results");
  // Blanks alone would read as a result; a missing one is an answer of its own.
  const bool hasTwoWay = !levelOrNull(info->Wavelength()).is_null();
  if (o.wavelengthGiven && !hasTwoWay) {
    throw fail::noResult("the meter holds no two-way result for wavelength number " + std::to_string(o.wavelengthNumber),
                         "'zumeter autotest' shows the results it holds");
  }
  if (!hasTwoWay && levelOrNull(oneWay->Wavelength()).is_null()) {
    throw fail::noResult("the meter holds no auto-test result", "run an auto test on the meter first");
  }
  if (o.waitForNew && !data->GetCurrent()) {
    s.check("waiting for a new two-way reading");
    throw fail::failure("no new two-way reading came for wavelength number " + std::to_string(o.wavelengthNumber),
                        "start a two-way test with the far unit, or leave out --new");
  }
  Record r;
  r.push_back({"one_way_wavelength_nm", "One-way wavelength", levelOrNull(oneWay->Wavelength()), "nm", 0});
  r.push_back({"one_way_source_dbm", "One-way source power", levelOrNull(oneWay->SourcePower()), "dBm"});
  r.push_back({"one_way_reference_dbm", "One-way reference", levelOrNull(oneWay->Reference()), "dBm"});
  r.push_back({"one_way_power_dbm", "One-way power reading", levelOrNull(oneWay->PowerReading()), "dBm"});
  r.push_back({"one_way_remote_serial", "One-way far unit", serialOrNull(oneWay->RemoteSerialNo()), ""});
  r.push_back({"two_way_wavelength_number", "Two-way wavelength number", o.wavelengthNumber, ""});
  r.push_back({"two_way_wavelength_nm", "Two-way wavelength", levelOrNull(info->Wavelength()), "nm", 0});
  r.push_back({"two_way_remote_serial", "Two-way far unit", serialOrNull(info->RemoteSerialNo()), ""});
  r.push_back({"local_source_dbm", "Local source power", levelOrNull(info->SourcePower()), "dBm"});
  r.push_back({"local_reference_dbm", "Local reference", levelOrNull(info->Reference()), "dBm"});
  r.push_back({"local_rl_offset_db", "Local return-loss offset", levelOrNull(info->LocalReturnLossOffset()), "dB"});
  r.push_back({"remote_source_dbm", "Remote source power", levelOrNull(info->RemoteSourcePower()), "dBm"});
  r.push_back({"remote_reference_dbm", "Remote reference", levelOrNull(info->RemoteReference()), "dBm"});
  r.push_back({"remote_rl_offset_db", "Remote return-loss offset", levelOrNull(info->RemoteReturnLossOffset()), "dB"});
  r.push_back({"local_power_dbm", "Local power reading", levelOrNull(data->PowerReading()), "dBm"});
  r.push_back({"remote_power_dbm", "Remote power reading", levelOrNull(data->RemotePowerReading()), "dBm"});
  r.push_back({"local_return_loss_db", "Local return loss", levelOrNull(data->LocalReturnLoss()), "dB"});
  r.push_back({"remote_return_loss_db", "Remote return loss", levelOrNull(data->RemoteReturnLoss()), "dB"});
  print(out, r, s.options().format);
}

}  // namespace zumeter
