#pragma once
// What serve answers a request with, and its errors in the API's one form: {"error": {"kind", "message"}}.

#include <ZUDrvNet/Meter.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Exit.h"
#include "Output.h"

namespace zumeter::serve {

struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers{};  // beside the type and length
};

Reply errorReply(int status, std::string_view kind, const std::string& message);
Reply errorReply(int status, zudrv::ErrorKind kind, const std::string& message);
// The status that tells an error kind.
int statusOfKind(const std::string& kind);
// The status that tells the kind of a tool's failure.
Reply errorReply(const ToolError& e);

std::string printed(const Record& r, Format f);

}  // namespace zumeter::serve
