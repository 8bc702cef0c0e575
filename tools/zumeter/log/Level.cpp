/*
 * Turns a limit's text into dBm or dB by stripping its unit suffix; a separate check tells whether
 * that kind suits the run.
 */
#include "Level.h"

#include <cmath>

#include "Arguments.h"

namespace zumeter {

std::optional<Level> parseLevel(const std::string& text, zudrv::PowerUnit unit, bool relative, std::string& why) {
  std::string value = text;
  Level l;
  l.db = relative;
  for (const char* suffix : {"dBm", "dB", "mW", "uW", "nW", "pW"}) {
    const std::string sfx = suffix;
    if (value.size() <= sfx.size() || !sameWord(value.substr(value.size() - sfx.size()), sfx)) continue;
    value.resize(value.size() - sfx.size());
    // A written unit overrides `relative`: -13dBm in a relative run leaves `db` false, which
    // levelKindProblem then reports.
    l.db = sameWord(sfx, "dB");
    unit = zudrv::power_unit(sfx).value_or(zudrv::PowerUnit::Dbm);
    break;
  }
  const auto v = parseDecimal(value);
  if (!v) {
    why = "is not a number with a unit";
    return std::nullopt;
  }
  if (l.db || unit == zudrv::PowerUnit::Dbm) {
    if (*v < -1000 || *v > 1000) {
      why = "is out of range";
      return std::nullopt;
    }
    l.value = *v;
    return l;
  }
  if (*v <= 0) {
    why = "is no power above zero";
    return std::nullopt;
  }
  // Dividing by what 0 dBm amounts to in `unit` gives the ratio to 1 mW: 50uW is 50/1000, about
  // -13.01 dBm.
  l.value = 10.0 * std::log10(*v / zudrv::from_dbm(0, unit));
  return l;
}

std::string levelKindProblem(const Level& l, bool relative) {
  if (l.db == relative) return {};
  return relative ? "is a level; --relative limits are in dB" : "is in dB; levels are in dBm or W";
}

}  // namespace zumeter
