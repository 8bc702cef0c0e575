/*
 * Turns the TOML text into a Config in one pass, stopping at the first problem with an exception.
 * loadConfig reads a bounded amount and hands it to parseConfig, which sends [[meter]] tables to
 * meterOf and the known command tables to plainTable. Meters are checked fully here, and names and
 * devices are compared across meters once all are read. Command tables are checked only for plain
 * value types: their keys and ranges wait until a command calls the ConfigTable getters and
 * allowOnly, so each entry keeps its line for messages given later.
 */
#include "Config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>

#include "Arguments.h"
#include "Exit.h"
#include "log/Level.h"

namespace zumeter {

namespace {

const char* const kHint = "see docs/config.md";

[[noreturn]] void wrongAt(const std::string& file, int line, std::string_view key, const std::string& problem) {
  std::string where = file;
  if (line > 0) where += ":" + std::to_string(line);
  if (!key.empty()) where += ": key " + std::string(key);
  throw fail::badArguments(where + ": " + problem, kHint);
}

int lineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }
int lineOf(const toml::key& k) { return static_cast<int>(k.source().begin.line); }

const char* typeName(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "a whole number";
    case toml::node_type::floating_point:
      return "a number";
    case toml::node_type::boolean:
      return "true or false";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    // The three TOML date and time types end up here.
    default:
      return "a date or time";
  }
}

// A name becomes a path segment, a topic level and a label value: nothing there may need quoting.
bool goodName(std::string_view name) {
  constexpr std::size_t kMaxName = 64;
  if (name.empty() || name.size() > kMaxName) return false;
  // The first character is held to a stricter rule, which keeps out "." and ".." as well as names
  // that start with a dash. The cast is needed because isalnum is undefined for negative char
  // values, which bytes above 127 can be.
  if (!std::isalnum(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
  });
}

ConfigTable plainTable(const std::string& file, const std::string& name, const toml::table& t) {
  std::map<std::string, ConfigTable::Entry, std::less<>> entries;
  for (auto&& [k, v] : t) {
    const std::string key = name + "." + std::string(k.str());
    ConfigTable::Entry e;
    // The key's line is kept, not the value's, so that messages point to where the key is written.
    e.line = lineOf(k);
    if (const auto* s = v.as_string())
      e.value = s->get();
    else if (const auto* i = v.as_integer())
      e.value = i->get();
    else if (const auto* d = v.as_floating_point())
      e.value = d->get();
    else if (const auto* b = v.as_boolean())
      e.value = b->get();
    else
      wrongAt(file, e.line, key, std::string("is ") + typeName(v) + "; give a string, a number or true/false");
    entries.emplace(std::string(k.str()), std::move(e));
  }
  return {file, name, std::move(entries)};
}

ConfiguredMeter meterOf(const std::string& file, std::size_t index, const toml::table& t) {
  // The index counts from 0 but messages count from 1: the first table is "meter[1]".
  const std::string prefix = "meter[" + std::to_string(index + 1) + "]";
  ConfiguredMeter m;
  m.line = lineOf(t);
  // Stays at the table's line until a name key is seen, so that a bad name is reported at its own
  // line.
  int nameLine = m.line;
  for (auto&& [k, v] : t) {
    const std::string key = prefix + "." + std::string(k.str());
    const int line = lineOf(k);
    if (k.str() == "name" || k.str() == "device") {
      const auto* s = v.as_string();
      if (s == nullptr) wrongAt(file, line, key, std::string("is ") + typeName(v) + "; give a string");
      (k.str() == "name" ? m.name : m.device) = s->get();
      if (k.str() == "name") nameLine = line;
    } else if (k.str() == "serial") {
      const auto* i = v.as_integer();
      // The range is checked before the cast below, which would wrap: 4294967296 would become
      // serial 0.
      if (i == nullptr || i->get() < 0 || i->get() > std::int64_t{UINT32_MAX})
        wrongAt(file, line, key, "give the serial number, a whole number from 0 to 4294967295");
      m.serial = static_cast<std::uint32_t>(i->get());
    } else if (k.str() == "min" || k.str() == "max") {
      // The limit as --min and --max read it, a bare number in dBm.
      std::string text;
      // Numbers are turned back into text so that they pass through the same parser as strings:
      // max = -10 becomes "-10" and is read as -10 dBm. TOML also allows inf and nan, which
      // isfinite sends to the error.
      if (const auto* str = v.as_string())
        text = str->get();
      else if (const auto* i = v.as_integer())
        text = std::to_string(i->get());
      else if (const auto* d = v.as_floating_point(); d != nullptr && std::isfinite(d->get()))
        text = decimalText(d->get());
      else
        wrongAt(file, line, key, R"(give a level: a number in dBm or a string like "0.05mW" or "-3dB")");
      std::string why;
      const auto level = parseLevel(text, zudrv::PowerUnit::Dbm, false, why);
      if (!level) wrongAt(file, line, key, "\"" + escaped(text) + "\" " + why);
      // The place is stored with the limit because useLogConfig may still refuse it, long after
      // the TOML nodes are gone.
      std::string where = file;
      where += ":" + std::to_string(line) + ": key " + key;
      (k.str() == "min" ? m.min : m.max) = ConfiguredLimit{level->value, level->db, std::move(where)};
    } else {
      wrongAt(file, line, key, "is not a key of a meter (name, device, serial, min, max)");
    }
  }
  // Limits are compared only when both are in dB or both in dBm; without a reference the two kinds
  // have no order. Equal limits pass, while min = -10 with max = -13 is refused.
  if (m.min && m.max && m.min->db == m.max->db && m.min->level > m.max->level)
    throw fail::badArguments(m.min->where + ": is above " + prefix + ".max; no reading could pass", kHint);
  // Required keys can be checked only after the loop, since a missing key never enters it. The
  // table's own line is reported, as there is no key to point to.
  if (m.name.empty()) wrongAt(file, m.line, prefix + ".name", "is missing or empty; each meter needs a name");
  if (!goodName(m.name))
    wrongAt(
        file, nameLine, prefix + ".name",
        "\"" + escaped(m.name) + "\" is not a name: up to 64 letters, digits, '-', '_' or '.', from a letter or digit");
  if (m.device.empty()) wrongAt(file, m.line, prefix + ".device", "is missing or empty; give the meter's device");
  return m;
}

}  // namespace

void ConfigTable::wrong(std::string_view key, const std::string& problem) const {
  const auto it = entries_.find(key);
  wrongAt(file_, it == entries_.end() ? 0 : it->second.line, name_ + "." + std::string(key), problem);
}

// Ends after the key, so the caller adds ": " and the problem. It works for an absent key too,
// then without a line.
std::string ConfigTable::where(std::string_view key) const {
  const auto it = entries_.find(key);
  std::string w = file_;
  if (it != entries_.end()) w += ":" + std::to_string(it->second.line);
  return w + ": key " + name_ + "." + std::string(key);
}

std::optional<std::string> ConfigTable::text(std::string_view key) const {
  const auto it = entries_.find(key);
  // Absent and empty differ: a key set to "" returns an empty string, which takeText refuses.
  if (it == entries_.end()) return std::nullopt;
  const auto* s = std::get_if<std::string>(&it->second.value);
  if (s == nullptr) wrong(key, "give a string");
  return *s;
}

std::optional<std::int64_t> ConfigTable::whole(std::string_view key, std::int64_t min, std::int64_t max) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const auto* i = std::get_if<std::int64_t>(&it->second.value);
  // Both bounds are inclusive. A value written as 5.0 is held as a double and refused, even though
  // it is whole.
  if (i == nullptr || *i < min || *i > max)
    wrong(key, "give a whole number from " + std::to_string(min) + " to " + std::to_string(max));
  return *i;
}

std::optional<double> ConfigTable::number(std::string_view key, double min, double max) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  std::optional<double> d;
  if (const auto* f = std::get_if<double>(&it->second.value)) d = *f;
  if (const auto* i = std::get_if<std::int64_t>(&it->second.value)) d = static_cast<double>(*i);
  // The isfinite test is needed because nan compares false with both bounds and would otherwise
  // pass.
  if (!d || !std::isfinite(*d) || *d < min || *d > max) {
    std::ostringstream range;
    // The default of six digits would print 3600000 as 3.6e+06 in the message.
    range << std::setprecision(15) << "give a number from " << min << " to " << max;
    wrong(key, range.str());
  }
  return d;
}

std::optional<bool> ConfigTable::flag(std::string_view key) const {
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const auto* b = std::get_if<bool>(&it->second.value);
  // No conversion is made: 1 and "true" are refused.
  if (b == nullptr) wrong(key, "give true or false");
  return *b;
}

void ConfigTable::allowOnly(std::initializer_list<std::string_view> known) const {
  // The entries are sorted by key, so with several unknown keys the alphabetically first is
  // reported, not the first in the file.
  for (const auto& [key, entry] : entries_) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string list;
    for (const auto k : known) list += (list.empty() ? "" : ", ") + std::string(k);
    wrong(key, "is not a key of [" + name_ + "] (" + list + ")");
  }
}

const ConfigTable& Config::table(std::string_view name) const {
  // Static, so that the returned reference stays valid. Its getters return nothing and its
  // allowOnly passes, so callers need no special case for a table the file leaves out.
  static const ConfigTable kNone;
  const auto it = tables.find(name);
  return it == tables.end() ? kNone : it->second;
}

Config parseConfig(std::string_view text, const std::string& file) {
  toml::table root;
  try {
    root = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    // The parser's own description is passed on with its line; no key is known at this point.
    wrongAt(file, static_cast<int>(e.source().begin.line), "", std::string(e.description()));
  }
  Config c;
  c.file = file;
  for (auto&& [k, v] : root) {
    const std::string_view name = k.str();
    if (name == "meter") {
      const auto* list = v.as_array();
      if (list == nullptr || !list->is_array_of_tables())
        wrongAt(file, lineOf(k), "meter", "give each meter as a [[meter]] table");
      // The current size of c.meters is the new meter's index from 0. The check above ensures that
      // as_table is not null here.
      for (const auto& m : *list) c.meters.push_back(meterOf(file, c.meters.size(), *m.as_table()));
    } else if (std::find(std::begin(kConfigTables), std::end(kConfigTables), name) != std::end(kConfigTables)) {
      const auto* t = v.as_table();
      if (t == nullptr) wrongAt(file, lineOf(k), name, "give it as a [" + std::string(name) + "] table");
      c.tables.emplace(std::string(name), plainTable(file, std::string(name), *t));
    } else {
      std::string list = "meter";
      for (const auto t : kConfigTables) list += ", " + std::string(t);
      wrongAt(file, lineOf(k), name, "is not a table of the file (" + list + ")");
    }
  }
  // The later of two equal entries is reported, at the line of its table. Devices are compared as
  // text, without resolving paths. The name needs no escaping in the message because meterOf has
  // already limited its characters.
  std::set<std::string> names;
  std::set<std::string> devices;
  for (std::size_t i = 0; i < c.meters.size(); ++i) {
    const auto& m = c.meters[i];
    const std::string key = "meter[" + std::to_string(i + 1) + "]";
    if (!names.insert(m.name).second)
      wrongAt(file, m.line, key + ".name", "\"" + m.name + "\" names another meter too");
    if (!devices.insert(m.device).second)
      wrongAt(file, m.line, key + ".device", "\"" + escaped(m.device) + "\" is another meter's device too");
  }
  return c;
}

Config loadConfig(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw fail::badArguments("cannot read the configuration file " + escaped(file),
                             "check the path and its permissions");
  // One byte more than the limit is asked for: a file of exactly 1048576 bytes passes, and a
  // larger one fills the extra byte and is refused without being read to its end.
  std::string text(kMaxConfigBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A shorter file sets the stream's fail state, which is expected; gcount tells how much really
  // arrived, and the padding zeros are cut off before parsing.
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxConfigBytes)
    throw fail::badArguments(escaped(file) + " is larger than a configuration file (1 MiB)", kHint);
  return parseConfig(text, file);
}

}  // namespace zumeter
