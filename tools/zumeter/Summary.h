#pragma once
// The statistics summary that log ends with and serve gives of its ticks: one form for both.

#include <ZUDrvNet/Meter.h>

#include "Output.h"

namespace zumeter {

// How a summary shows its values.
struct SummaryForm {
  zudrv::PowerUnit unit = zudrv::PowerUnit::Dbm;
  bool relative = false;  // in dB from the reference
};

// The statistics (count to unit), without a log's limits and their result.
Record statisticsSummary(const zudrv::PowerStatistics& stats, const SummaryForm& form);

}  // namespace zumeter
