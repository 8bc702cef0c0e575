// memory and autotest: the results the meter's user stored, and the auto-test results.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "Commands.h"
#include "Exit.h"
#include "Meters.h"
#include "Results.h"
#include "Terminal.h"
#include "zusim/Meter.h"

namespace zumeter {

namespace {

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
    {"error", "ERROR"},
};

// The values one wavelength of a cell holds; null where its memory type has none.
json wavelengthValues(const zudrv::StoredWavelength& w, std::size_t number, const std::optional<bool>& modulated) {
  // Turns an optional value into JSON: get(*v) when there is one, else null. The keys below are
  // therefore in the object even for a memory type that lacks the value.
  auto opt = [](const auto& v, auto get) { return v ? json(get(*v)) : json(); };
  json o;
  o["wavelength"] = number;
  o["wavelength_nm"] = nmOrNull(w.wavelength);
  o["source_dbm"] = opt(w.source_power, dbm);
  // This flag belongs to the whole cell, so a cell with two wavelengths carries the same value in
  // both objects.
  o["modulated"] = modulated ? json(*modulated) : json();
  o["power_dbm"] = opt(w.power, dbm);
  o["reference_dbm"] = opt(w.reference, dbm);
  o["return_loss_db"] = opt(w.return_loss, db);
  o["rl_offset_db"] = opt(w.rl_offset, db);
  o["remote_power_dbm"] = opt(w.remote_power, dbm);
  o["remote_reference_dbm"] = opt(w.remote_reference, dbm);
  o["remote_return_loss_db"] = opt(w.remote_return_loss, db);
  o["remote_rl_offset_db"] = opt(w.remote_rl_offset, db);
  return o;
}

// A progress bar on stderr, redrawn in place and erased by the destructor, so it never mixes with
// the results on the output stream. It must be destroyed before other text goes to the terminal,
// since it leaves the cursor on its own line.
class Progress {
 public:
  // The total > 0 test also protects the division in show(): with a total of zero the bar stays
  // off and show() returns before dividing.
  explicit Progress(std::size_t total) : total_(total), on_(total > 0 && escapesAllowed(STDERR_FILENO)) {}
  ~Progress() {
    // Returns to the start of the line and erases to its end, leaving no trace of the bar.
    if (on_) std::cerr << "\r\033[K" << std::flush;
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void show(std::size_t done) const {
    if (!on_) return;
    constexpr std::size_t kWidth = 30;
    // Integer division rounds down: 45 of 200 gives 45 * 30 / 200 = 6 marks and 24 dots, and only
    // done == total fills the bar. `done` must not exceed total_, because kWidth - filled is
    // unsigned.
    const std::size_t filled = done * kWidth / total_;
    std::cerr << "\rreading memory [" << std::string(filled, '#') << std::string(kWidth - filled, '.') << "] " << done
              << "/" << total_ << std::flush;
  }

 private:
  std::size_t total_;
  bool on_;
};

// A serial number of 0 stands for no far unit and becomes null rather than the number 0.
json serialOrNull(std::uint32_t v) { return v > 0 ? json(v) : json(); }

// A cell that failed on its own is a row with its error, and the listing goes on; a listing that
// stopped short says so, with the count the meter gave and the error, and no count of cells in use.
}  // namespace

// Builds one JSON object per listed cell, then the summary and the headline from the state of the
// whole read. Errors go into `res` as well as into the listing, so the caller can print what was
// read and still end with a failure.
MemoryListing memoryListing(const zudrv::Memory& memory, const MemoryOptions& o, Results& res) {
  using State = zudrv::MemoryCell::State;
  MemoryListing l;
  std::size_t used = 0;
  for (const auto& cell : memory) {
    const bool stored = cell.state == State::Stored;
    const bool failed = cell.state == State::Failed;
    // Counted before the filter below, so the number in use does not depend on o.all.
    if (stored) ++used;
    if (failed) res.note(cell.error ? *cell.error : zudrv::Error(zudrv::ErrorKind::BadReply, "unreadable"));
    // Stored and failed cells are listed in any case; o.all adds the remaining states, such as
    // empty cells.
    if (!stored && !failed && !o.all) continue;
    json c;
    c["index"] = cell.index;
    c["label"] = cell.label;
    c["type"] = cell.type ? json(zudrv::to_string(*cell.type)) : json();
    // Only a stored cell has a type name of its own; for the others this field tells the state in
    // a word, which memoryTable shows in place of a missing type.
    c["type_name"] = stored                       ? json(cell.type_name)
                     : failed                     ? json("failed")
                     : cell.state == State::Empty ? json("empty")
                                                  : json("unreadable");
    c["remote_serial"] = cell.remote_serial ? json(*cell.remote_serial) : json();
    json waves = json::array();
    // Wavelengths are numbered from 1 in the output, hence w + 1.
    for (std::size_t w = 0; w < cell.wavelengths.size(); ++w)
      waves.push_back(wavelengthValues(cell.wavelengths[w], w + 1, cell.modulated));
    c["wavelengths"] = std::move(waves);
    // A failed cell always gets a text here, "unreadable" if it came without an error of its own;
    // a null means the cell did not fail.
    c["error"] = failed && cell.error ? json(cell.error->message()) : failed ? json("unreadable") : json();
    l.cells.push_back(std::move(c));
  }
  const bool counted = memory.count.has_value();
  const auto failed = static_cast<std::size_t>(
      std::count_if(memory.begin(), memory.end(), [](const zudrv::MemoryCell& c) { return c.state == State::Failed; }));
  // With a cell unread, how many are in use is not known.
  l.summary["count"] = counted ? json(*memory.count) : json();
  l.summary["used"] = memory.complete() ? json(used) : json();
  l.summary["complete"] = memory.complete();
  // An error of the whole listing takes precedence over failed cells. With neither, the summary
  // has no "error" key at all.
  if (memory.error) {
    res.note(*memory.error);
    l.summary["error"] = memory.error->message();
  } else if (failed > 0) {
    l.summary["error"] = std::to_string(failed) + (failed == 1 ? " cell" : " cells") + " could not be read";
  }
  // The order of these cases matters: the later ones dereference memory.count, so a missing count
  // is dealt with first. This case relies on memory.error being set whenever the count is missing.
  if (!counted) {
    l.headline = "Memory: the number of cells could not be read (" + memory.error->message() + ")";
  } else if (memory.error) {
    // Two different numbers: the count the meter gave and the cells actually received. With a
    // count of 100 and 40 cells read it says "100 cells, the listing stopped after 40".
    l.headline = "Memory: " + std::to_string(*memory.count) + " cells, the listing stopped after " +
                 std::to_string(memory.cells.size()) + " (" + memory.error->message() + ")";
  } else if (failed > 0) {
    // Reuses the text put into the summary above under the same condition, for example "1 cell
    // could not be read" or "3 cells could not be read".
    l.headline = "Memory: " + std::to_string(*memory.count) + " cells, " + l.summary["error"].get<std::string>() +
                 " (levels in dBm, return losses in dB)";
  } else {
    l.headline = "Memory: " + std::to_string(*memory.count) + " cells, " + std::to_string(used) +
                 " in use (levels in dBm, return losses in dB)";
  }
  return l;
}

// Puts the summary's fields at the top level, beside "cells", instead of nesting them.
json memoryJson(const MemoryListing& l) {
  json o = json::object();
  for (const auto& [key, value] : l.summary.items()) o[key] = value;
  o["cells"] = l.cells;
  return o;
}

// Flattens the cells to one row per wavelength. A cell with two wavelengths gives two rows that
// repeat its index, label and type and differ in the wavelength's values.
Table memoryTable(const json& cells) {
  Table t;
  t.columns = kMemoryColumns;
  t.hideEmptyColumns = true;
  for (const auto& c : cells) {
    // Builds a row in the order of the columns, looking for each key in the cell first and then in
    // the wavelength `w`. A key found in neither gives null, so each row has as many values as
    // there are columns.
    auto rowFor = [&](const json& w) {
      std::vector<json> row;
      for (const auto& col : t.columns) {
        // A cell without a type shows its state here, such as "empty" or "failed".
        if (col.key == "type" && c["type"].is_null())
          row.push_back(c["type_name"]);
        else if (c.contains(col.key))
          row.push_back(c[col.key]);
        else
          row.push_back(w.is_null() ? json() : w.value(col.key, json()));
      }
      return row;
    };
    // A cell without wavelengths still gets one row, with nulls for the wavelength's values;
    // otherwise empty and failed cells would vanish from the table.
    if (c["wavelengths"].empty()) t.rows.push_back(rowFor(json()));
    for (const auto& w : c["wavelengths"]) t.rows.push_back(rowFor(w));
  }
  return t;
}

void runMemory(Session& s, const MemoryOptions& o, std::ostream& out) {
  s.connect();
  zusim::Meter* sim = s.simulated();
  const int unplugAfter = s.options().simulateUnplugAfter;
  const int garbleAfter = s.options().simulateGarbleAfter;
  const auto shown = eachMeter<MemoryListing>(s, "while reading the memory", [&](std::size_t i, Results& res) {
    zudrv::Memory memory;
    {
      // Created at the first callback, because the total is known only then. The enclosing block
      // ends its life, and so clears the bar, before the listing is built.
      std::optional<Progress> progress;
      memory = s.meter(i).memory([&](std::uint32_t done, std::uint32_t total) {
        if (!progress) progress.emplace(total);
        progress->show(done);
        // The >= 0 test has to precede the cast: -1, which means off, would become 4294967295. The
        // comparison with >= keeps the simulator unplugged in later callbacks too.
        if (sim && unplugAfter >= 0 && done >= static_cast<std::uint32_t>(unplugAfter)) sim->unplug();
        // Compared with == so that the fault is added when the count is reached and not again for
        // each later cell.
        if (sim && garbleAfter >= 0 && done == static_cast<std::uint32_t>(garbleAfter))
          sim->addFault({zusim::FaultKind::CorruptReplyChecksum, {}});
      });
    }
    return memoryListing(memory, o, res);
  });
  const Format format = s.options().format;
  // Taken from the meters in the session, not from those that could be read, so the shape of the
  // output stays the same when one of them fails.
  const bool several = s.meterCount() > 1;
  if (format == Format::Json) {
    json all = json::array();
    for (std::size_t i = 0; i < shown.size(); ++i) {
      // A meter with no value has nothing to print here; endWithFailures gets the whole list at
      // the end.
      if (!shown[i].value) continue;
      json o2 = several ? json{{"meter", s.label(i).toJson()}} : json::object();
      const json one = memoryJson(*shown[i].value);
      for (const auto& [key, value] : one.items()) o2[key] = value;
      all.push_back(std::move(o2));
    }
    // Several meters give an array, which may be shorter than the number of meters. A single meter
    // gives its bare object, or {} when it could not be read.
    out << (several ? all : all.empty() ? json::object() : all.front()).dump(2) << "\n";
  } else if (format == Format::Csv) {
    // One table: with several meters each row starts with its meter.
    Table t = memoryTable(json::array());
    // The table made from no cells supplies just the columns. This extra first column must match
    // the value put at the front of each row below.
    if (several) t.columns.insert(t.columns.begin(), Column{"meter", "METER"});
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (!shown[i].value) continue;
      for (auto& row : memoryTable(shown[i].value->cells).rows) {
        if (several) row.insert(row.begin(), json(s.label(i).text()));
        t.rows.push_back(std::move(row));
      }
    }
    print(out, t, format);
  } else {
    for (std::size_t i = 0; i < shown.size(); ++i) {
      if (!shown[i].value) continue;
      if (several) out << (i > 0 ? "\n" : "") << "Meter " << s.label(i).text() << "\n";
      out << shown[i].value->headline << "\n";
      print(out, memoryTable(shown[i].value->cells), format);
    }
  }
  // Comes last, so that whatever was read has been printed before failures end the command.
  endWithFailures(s, shown);
}

// Asks for the one-way result, the two-way settings and the two-way readings, and puts them into
// one record. A part that is missing leaves nulls, unless the checks below make its absence a
// failure.
Record autoTestResults(zudrv::Meter& m, const AutoTestOptions& o, Results& res) {
  // No result of a kind is no failure of the link: its absence is told below.
  auto noted = [&](auto r) {
    // Passes the result on unchanged, so the caller can still test whether it holds a value.
    if (!r && r.error().kind() != zudrv::ErrorKind::NoResult) res.note(r.error());
    return r;
  };
  const auto oneWay = noted(m.autotest_one_way());
  const auto info = noted(m.autotest_two_way_info(o.wavelengthNumber));
  // Blanks alone would read as a result; a missing one is an answer of its own.
  const bool hasTwoWay = info.has_value();
  // A wavelength number the user gave must have a two-way result, even if a one-way result exists.
  // Without a given number, a one-way result alone is enough and the two-way fields stay null.
  if (o.wavelengthGiven && !hasTwoWay) {
    res.finish();
    throw fail::noResult(
        "the meter holds no two-way result for wavelength number " + std::to_string(o.wavelengthNumber),
        "'zumeter autotest' shows the results it holds");
  }
  if (!hasTwoWay && !oneWay) {
    res.finish();
    throw fail::noResult("the meter holds no auto-test result", "run an auto test on the meter first");
  }
  // Read only after the checks above, so that a request with o.waitForNew that is bound to fail
  // does not wait for a reading first.
  const auto data = noted(m.autotest_two_way_data(o.wavelengthNumber, o.waitForNew));
  // A missing reading is a failure only when a new one was asked for; otherwise the four fields
  // taken from `data` are null.
  if (o.waitForNew && !data) {
    res.finish();
    throw fail::failure("no new two-way reading came for wavelength number " + std::to_string(o.wavelengthNumber),
                        "start a two-way test with the far unit, or leave out --new");
  }
  // Like `opt` above, but for a library result: `get` receives the whole value and picks one
  // field, so one result serves several lines of the record.
  auto of = [](const auto& r, auto get) { return r ? get(*r) : json(); };
  Record r;
  r.push_back({"one_way_wavelength_nm", "One-way wavelength",
               of(oneWay, [](auto& v) { return nmOrNull(v.wavelength); }), "nm", 0});
  r.push_back(
      {"one_way_source_dbm", "One-way source power", of(oneWay, [](auto& v) { return dbm(v.source_power); }), "dBm"});
  r.push_back(
      {"one_way_reference_dbm", "One-way reference", of(oneWay, [](auto& v) { return dbm(v.reference); }), "dBm"});
  r.push_back({"one_way_power_dbm", "One-way power reading", of(oneWay, [](auto& v) { return dbm(v.power); }), "dBm"});
  r.push_back({"one_way_remote_serial", "One-way far unit",
               of(oneWay, [](auto& v) { return serialOrNull(v.remote_serial); }), ""});
  // This is the number that was asked for, not one the meter returned, so it is filled in even
  // when there is no two-way result.
  r.push_back({"two_way_wavelength_number", "Two-way wavelength number", o.wavelengthNumber, ""});
  r.push_back({"two_way_wavelength_nm", "Two-way wavelength", of(info, [](auto& v) { return nmOrNull(v.wavelength); }),
               "nm", 0});
  r.push_back({"two_way_remote_serial", "Two-way far unit",
               of(info, [](auto& v) { return serialOrNull(v.remote_serial); }), ""});
  r.push_back(
      {"local_source_dbm", "Local source power", of(info, [](auto& v) { return dbm(v.local_source_power); }), "dBm"});
  r.push_back(
      {"local_reference_dbm", "Local reference", of(info, [](auto& v) { return dbm(v.local_reference); }), "dBm"});
  r.push_back({"local_rl_offset_db", "Local return-loss offset",
               of(info, [](auto& v) { return db(v.local_rl_offset); }), "dB"});
  r.push_back({"remote_source_dbm", "Remote source power", of(info, [](auto& v) { return dbm(v.remote_source_power); }),
               "dBm"});
  r.push_back(
      {"remote_reference_dbm", "Remote reference", of(info, [](auto& v) { return dbm(v.remote_reference); }), "dBm"});
  r.push_back({"remote_rl_offset_db", "Remote return-loss offset",
               of(info, [](auto& v) { return db(v.remote_rl_offset); }), "dB"});
  r.push_back({"local_power_dbm", "Local power reading", of(data, [](auto& v) { return dbm(v.local_power); }), "dBm"});
  r.push_back(
      {"remote_power_dbm", "Remote power reading", of(data, [](auto& v) { return dbm(v.remote_power); }), "dBm"});
  r.push_back({"local_return_loss_db", "Local return loss",
               of(data, [](auto& v) { return dbOrNull(v.local_return_loss); }), "dB"});
  r.push_back({"remote_return_loss_db", "Remote return loss",
               of(data, [](auto& v) { return db(v.remote_return_loss); }), "dB"});
  return r;
}

// Follows the same course as runMemory: connect, read each meter, print, and only then report
// failures.
void runAutoTest(Session& s, const AutoTestOptions& o, std::ostream& out) {
  s.connect();
  const auto shown = eachMeter<Record>(s, "while reading the auto-test results", [&](std::size_t i, Results& res) {
    return autoTestResults(s.meter(i), o, res);
  });
  printRecords(out, s, shown);
  endWithFailures(s, shown);
}

}  // namespace zumeter
