/*
 * Turns a fault written as text, a name with an optional argument after a colon, into a request
 * and puts it on a simulated meter. parseFault looks the name up in kKinds, whose row gives the
 * kind of argument, its default and its limit, and reads the argument accordingly. applyFault then
 * either unplugs the meter at once or adds a Fault, whose match function Meter consults when a
 * frame comes in. A rejected text leaves its reason in `error`.
 */
#include "zusim/FaultOption.h"

#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <random>

namespace zusim {

namespace {

// 86,400,000 ms, one day; it fits an int, which the cast in parseDuration relies on.
constexpr int kMaxDurationMs = 24 * 3600 * 1000;

// Each hits every frame the host sends (the zero packet and the status query too), or a share P.
const std::array kKinds{
    FaultKindDoc{
        "no-ack", FaultKind::NoAck, FaultArg::Probability, false, 0, 0, "a frame is lost: no acknowledge, nothing done",
        "a lost frame costs a 1.5 s wait and a resynchronisation, and the call goes on; when the resynchronisation's "
        "frames are lost too, the link is lost (DisconnectEvent) or the call throws \"Communication failure after "
        "resync\"; "
        "P 1 (the default): the link is lost, no meter is found"},
    FaultKindDoc{"wrong-ack", FaultKind::WrongAck, FaultArg::Probability, false, 0, 0,
                 "a frame is acknowledged with a wrong byte, nothing done", "as no-ack, without the 1.5 s wait"},
    FaultKindDoc{
        "bad-checksum", FaultKind::CorruptReplyChecksum, FaultArg::Probability, false, 0, 0,
        "every reply packet to a frame carries a wrong checksum",
        "the call gives its failure value (0, false, no record) and the link stays up; P 1: no meter is found"},
    FaultKindDoc{
        "cut-reply", FaultKind::CutReply, FaultArg::Count, false, 2, 3,
        "only N bytes (0 to 3, default 2) of the first reply packet are sent",
        "the call gives its failure value after the 1.5 s wait, the link stays up; every frame: no meter is found"},
    FaultKindDoc{
        "cut-train", FaultKind::CutTrain, FaultArg::Count, false, 1, 1000, "only N reply packets (default 1) are sent",
        "answers longer than N packets fail: auto-test results give their fallback values (-1000.0); stored results "
        "are read byte by byte instead, more slowly; the link stays up"},
    FaultKindDoc{"garbage", FaultKind::Garbage, FaultArg::Count, false, 3, 64,
                 "N stray bytes (0 to 64, default 3) go out before the acknowledge",
                 "the acknowledge reads wrong: as wrong-ack"},
    FaultKindDoc{
        "slow", FaultKind::Slow, FaultArg::Duration, false, 1200, 0, "every answer is TIME late (default 1200ms)",
        "within the 1.5 s wait: slower calls only; later: failure values, throws and lost links (docs/errors.md)"},
    FaultKindDoc{"unplug-after", FaultKind::Unplug, FaultArg::Duration, true, 0, 0,
                 "the meter falls silent TIME from now (500ms, 30s, 2m) and stays so",
                 "the next call fails after about 3.25 s, the link is lost (DisconnectEvent)"},
    FaultKindDoc{"unplug", FaultKind::Unplug, FaultArg::None, false, 0, 0,
                 "the meter is silent from now on (the control command replug brings it back)", "as unplug-after"},
};

// from_chars takes nan and inf too; neither is a probability or a duration, and a NaN slips
// through every range check.
bool parseNumber(std::string_view s, double& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

bool parseCount(std::string_view s, int& out) {
  if (s.empty()) return false;
  // A number too large for int fails through ec, and 2.5 fails because parsing stops at the point.
  // A minus sign passes here; the caller checks the range.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// NUMBER followed by ms, s or m.
bool parseDuration(std::string_view s, int& ms) {
  struct Unit {
    std::string_view suffix;
    double scale;
  };
  // ms must be tried before s: 500ms also ends in s and would leave 500m, which is no number.
  for (const Unit u : {Unit{"ms", 1.0}, Unit{"s", 1000.0}, Unit{"m", 60000.0}}) {
    if (!s.ends_with(u.suffix)) continue;
    double v = 0;
    // The limit applies to the scaled value: 1440m gives 86,400,000 and passes, 1441m does not.
    if (!parseNumber(s.substr(0, s.size() - u.suffix.size()), v) || v < 0 || v * u.scale > kMaxDurationMs) return false;
    // Fractions of a millisecond are cut off: 1.5s gives 1500, 0.5ms gives 0.
    ms = static_cast<int>(v * u.scale);
    return true;
  }
  return false;
}

}  // namespace

std::span<const FaultKindDoc> faultKinds() { return kKinds; }

std::optional<FaultRequest> parseFault(std::string_view text, std::string& error) {
  const auto colon = text.find(':');
  const auto name = text.substr(0, colon);
  const FaultKindDoc* doc = nullptr;
  for (const auto& k : kKinds)
    if (name == k.name) doc = &k;
  if (!doc) {
    error = "unknown fault '" + std::string(name) + "' (zumeter-sim --list-faults lists them)";
    return std::nullopt;
  }
  FaultRequest r;
  r.text = std::string(text);
  r.kind = doc->kind;
  std::string_view arg = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
  // A colon with nothing behind it is refused even where the argument is optional; to get the
  // default, the colon must be left out too.
  if (colon != std::string_view::npos && arg.empty()) {
    error = "fault '" + std::string(text) + "': nothing after the colon";
    return std::nullopt;
  }
  if (doc->argRequired && arg.empty()) {
    error = "fault '" + std::string(name) + "' needs an argument, like " + std::string(name) + ":30s";
    return std::nullopt;
  }
  const auto bad = [&](const std::string& why) {
    error = "fault '" + std::string(text) + "': " + why;
    return std::nullopt;
  };
  // Count and duration kinds may end in @P, the share of frames hit.
  if (doc->arg == FaultArg::Count || doc->arg == FaultArg::Duration) {
    if (const auto at = arg.find('@'); at != std::string_view::npos) {
      if (doc->kind == FaultKind::Unplug) return bad("a probability makes no sense here");
      if (!parseNumber(arg.substr(at + 1), r.probability) || r.probability < 0 || r.probability > 1)
        return bad("the probability after '@' must lie between 0 and 1");
      arg = arg.substr(0, at);
    }
  }
  switch (doc->arg) {
    case FaultArg::Probability:
      if (!arg.empty() && (!parseNumber(arg, r.probability) || r.probability < 0 || r.probability > 1))
        return bad("the argument is a probability between 0 and 1, like 0.05");
      break;
    case FaultArg::Count:
      r.param = doc->defaultCount;
      if (!arg.empty() && (!parseCount(arg, r.param) || r.param < 0 || r.param > doc->maxCount))
        return bad("the argument is a whole number from 0 to " + std::to_string(doc->maxCount));
      break;
    case FaultArg::Duration: {
      // For duration kinds defaultCount is in milliseconds.
      int ms = doc->defaultCount;
      if (!arg.empty() && !parseDuration(arg, ms))
        return bad("the argument is a duration with its unit, like 500ms, 30s or 2m");
      // Unplug's time is a delay before the fault starts, slow's a lateness added to an answer, so
      // they go to different fields.
      if (doc->kind == FaultKind::Unplug)
        r.after = std::chrono::milliseconds(ms);
      else
        r.param = ms;
      break;
    }
    case FaultArg::None:
      if (!arg.empty()) return bad("it takes no argument");
      break;
  }
  return r;
}

void applyFault(Meter& m, const FaultRequest& r, std::uint32_t seed) {
  // Left empty, it makes Meter treat every good frame as a hit, so one is built just for a delay
  // or a probability below 1.
  std::function<bool(const Payload&, std::uint8_t)> match;
  if (r.kind == FaultKind::Unplug) {
    // A zero delay, which unplug-after:0s gives too, needs no fault: the meter is silenced here
    // and its queued output dropped.
    if (r.after.count() == 0) {
      m.unplug();
      return;
    }
    // The delay runs from this call. Nothing happens at that moment itself: the first good frame
    // to come in from then on makes the meter fall silent.
    const auto at = std::chrono::steady_clock::now() + r.after;
    match = [at](const Payload&, std::uint8_t) { return std::chrono::steady_clock::now() >= at; };
  } else if (r.probability < 1.0) {
    // Held by shared_ptr so that copies of the std::function advance one sequence and the const
    // lambda can still draw from it. The same seed repeats the same draws.
    auto rng = std::make_shared<std::mt19937>(seed);
    match = [rng, p = r.probability](const Payload&, std::uint8_t) {
      return std::uniform_real_distribution<double>(0.0, 1.0)(*rng) < p;
    };
  }
  // -1 sets no limit on the number of hits; Meter counts down positive values only.
  m.addFault({r.kind, std::move(match), -1, r.param});
}

}  // namespace zusim
