#pragma once
// The simulator's faults as a user names them on zumeter-sim's command line and control file:
// KIND[:ARG], with ARG a probability, a count or a duration by kind (faultKinds() lists them).

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zusim/Meter.h"

namespace zusim {

enum class FaultArg { Probability, Count, Duration, None };

struct FaultKindDoc {
  const char* name;
  FaultKind kind;
  FaultArg arg;
  bool argRequired;
  int defaultCount;  // Count kinds: the ARG when none is given; Duration kinds: default milliseconds
  int maxCount;
  const char* what;      // what the meter does
  const char* hostSees;  // what a host program sees
};

// Every fault a user can name, in the order --list-faults shows them.
std::span<const FaultKindDoc> faultKinds();

struct FaultRequest {
  std::string text;  // as given
  FaultKind kind = FaultKind::NoAck;
  int param = 0;                       // bytes, packets or milliseconds by kind
  double probability = 1.0;            // of hitting a frame
  std::chrono::milliseconds after{0};  // unplug-after: how long until the meter falls silent
};

// Parses KIND[:ARG] (Count and Duration kinds take ARG@P for a probability too); nothing, with
// `error` set to one line, when it does not parse.
std::optional<FaultRequest> parseFault(std::string_view text, std::string& error);

// Switches the fault on from now; `seed` drives which frames a probability hits.
void applyFault(Meter& m, const FaultRequest& r, std::uint32_t seed);

}  // namespace zusim
