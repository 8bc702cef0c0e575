#pragma once
// What the doctor found, the same on every system: one line a finding (table, CSV or, at the end,
// JSON), then the search, which decides the exit status.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "../Exit.h"

namespace zumeter {
class Session;
}

namespace zumeter::doctor {

enum class Status { Ok, Info, Warn, Fail };

struct Finding {
  Status status;
  std::string check;    // serial, access, busy, modemmanager, latency, hid, search
  std::string subject;  // the port or device, or empty
  std::string message;
  std::string fix;  // what to do, or empty
};

// The header line of the CSV form; nothing for the others.
void printHeader(std::ostream& out, const Session& s);
// The findings' lines; the JSON form prints them all at the end instead.
void print(std::ostream& out, const std::vector<Finding>& findings, const Session& s);
// Searches as the options say (unless `skipped` says why not), prints what it found, the JSON form
// of every finding, and throws the search's ToolError when no meter answered.
void searchAndEnd(Session& s, std::vector<Finding> findings, std::optional<ToolError> skipped, std::ostream& out);

}  // namespace zumeter::doctor
