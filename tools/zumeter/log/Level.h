#pragma once
// A power level as a limit gives it, on the command line (--min, --max) and in the configuration
// file alike: a number in a unit of its own or in the unit it is read in.

#include <ZUDrvNet/Meter.h>

#include <optional>
#include <string>

namespace zumeter {

struct Level {
  double value = 0;  // dBm, or dB when `db`
  bool db = false;   // a level against the reference (--relative)
};

// TEXT as NUMBER[UNIT], UNIT one of dBm, dB, mW, uW, nW, pW (any case); a bare number is in `unit`,
// or dB when `relative`. Nothing, with `why` set ("is not a number with a unit"), for a text that is
// none.
std::optional<Level> parseLevel(const std::string& text, zudrv::PowerUnit unit, bool relative, std::string& why);
// Why a level of this kind does not go with the run (dB against a level, or the other way); empty
// when it does.
std::string levelKindProblem(const Level& l, bool relative);

}  // namespace zumeter
