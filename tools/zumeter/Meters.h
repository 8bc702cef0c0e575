#pragma once
// A command over every meter of the session in turn (several --device), and how their results
// print side by side. With one meter the output is that meter's alone, as it always was.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Exit.h"
#include "Output.h"
#include "Results.h"
#include "Session.h"

namespace zumeter {

// One meter's part: what it showed, and the failure that ends the command, if any.
template <typename T>
struct Shown {
  std::optional<T> value;
  std::optional<ToolError> failure;
};

// Runs `one(i, res)` for each meter; a failure noted in `res` or thrown counts for that meter
// only, and is explained as Session::explain does.
template <typename T>
std::vector<Shown<T>> eachMeter(Session& s, const std::string& during,
                                const std::function<T(std::size_t, Results&)>& one) {
  std::vector<Shown<T>> out;
  for (std::size_t i = 0; i < s.meterCount(); ++i) {
    Shown<T> shown;
    Results res(during);
    try {
      shown.value = one(i, res);
      if (const auto& f = res.failure()) shown.failure = toolError(*f, during);
    } catch (const ToolError& e) {
      shown.failure = e;
    }
    if (shown.failure) shown.failure = s.explain(*shown.failure, i);
    out.push_back(std::move(shown));
  }
  return out;
}

// Throws the failure of a single meter as it is. With several, each failure is one line on stderr
// with its device in front, and the first one's status ends the command.
template <typename T>
void endWithFailures(Session& s, const std::vector<Shown<T>>& shown) {
  std::optional<Exit> first;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (!shown[i].failure) continue;
    if (s.meterCount() == 1) throw *shown[i].failure;
    reportLine(s.devicePath(i) + ": " + shown[i].failure->what());
    if (!first) first = shown[i].failure->status();
  }
  if (first) throw fail::reported(*first);
}

// find, read and autotest: one record a meter. Several meters print as a JSON array of objects with
// a "meter" member, as CSV with a meter column, or as a table a meter after a heading; `asList`
// prints one meter so too (find --all, whose output has one form however many answer).
void printRecords(std::ostream& out, Session& s, const std::vector<Shown<Record>>& shown, bool asList = false);

}  // namespace zumeter
