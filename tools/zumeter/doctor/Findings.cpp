/*
 * Prints the doctor's findings as text or CSV lines, then runs the closing search for a meter. The
 * header goes first, then batches of findings as they are ready; in JSON those calls print
 * nothing, so the list handed to the search must hold all earlier findings for the single document
 * written at the end. A failed search throws only after its output is written.
 */
#include "Findings.h"

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "../Output.h"
#include "../Session.h"

namespace zumeter::doctor {

namespace {

const char* statusName(Status s) {
  switch (s) {
    case Status::Ok:
      return "ok";
    case Status::Info:
      return "info";
    case Status::Warn:
      return "warn";
    case Status::Fail:
      return "fail";
  }
  return "?";
}

json toJson(const std::vector<Finding>& findings) {
  json a = json::array();
  for (const auto& f : findings)
    a.push_back({{"status", statusName(f.status)},
                 {"check", f.check},
                 {"device", f.subject.empty() ? json() : json(f.subject)},
                 {"message", f.message},
                 {"fix", f.fix.empty() ? json() : json(f.fix)}});
  return a;
}

}  // namespace

void printHeader(std::ostream& out, const Session& s) {
  if (s.options().format == Format::Csv) out << csvLine({"status", "check", "device", "message", "fix"}) << "\n";
}

void print(std::ostream& out, const std::vector<Finding>& findings, const Session& s) {
  const Format format = s.options().format;
  if (format == Format::Json) return;
  for (const auto& f : findings) {
    std::string line = std::string(statusName(f.status));
    // The status is padded to 6 characters and the check to at least 14, with one space more than
    // its length if it is longer, so the columns line up and never touch.
    line.resize(6, ' ');
    std::string check = f.check;
    check.resize(std::max<std::size_t>(check.size() + 1, 14), ' ');
    line += check + (f.subject.empty() ? "" : f.subject + ": ") + f.message + (f.fix.empty() ? "" : "; " + f.fix);
    if (format == Format::Csv) line = csvLine({statusName(f.status), f.check, f.subject, f.message, f.fix});
    out << line << "\n";
  }
}

void searchAndEnd(Session& s, std::vector<Finding> findings, std::optional<ToolError> skipped, std::ostream& out) {
  // A skipped search takes the same path as a failed one: a fail finding, then the throw.
  std::optional<ToolError> none = std::move(skipped);
  json meter;
  std::vector<Finding> found;
  if (!none) {
    try {
      s.connect();
      for (std::size_t i = 0; i < s.meterCount(); ++i) {
        const auto id = s.meter(i).identity();
        // A meter that answers but gives no serial number has not answered as a meter should.
        if (!id) throw s.explain(toolError(id.error(), "while reading its serial number"), i);
        const json one = {{"found_at", s.where(i)}, {"serial_number", static_cast<std::int64_t>(id->serial_number)}};
        if (s.meterCount() == 1) {
          meter = one;
        } else {
          // One meter is written as an object, several as an array of such objects.
          if (meter.is_null()) meter = json::array();
          meter.push_back(one);
        }
        found.push_back({Status::Ok, "search", "",
                         "a meter answered on " + s.where(i) + ", serial number " + std::to_string(id->serial_number),
                         ""});
      }
    } catch (const ToolError& e) {
      none = e;
      // An error at a later meter drops those already found, so the output never shows both an
      // answer and a failure.
      found.clear();
      meter = json();
    }
  }
  if (none) found = {Finding{Status::Fail, "search", "", none->what(), ""}};
  print(out, found, s);
  findings.insert(findings.end(), found.begin(), found.end());
  if (s.options().format == Format::Json) out << json{{"checks", toJson(findings)}, {"meter", meter}}.dump(2) << "\n";
  if (none) throw *none;
}

}  // namespace zumeter::doctor
