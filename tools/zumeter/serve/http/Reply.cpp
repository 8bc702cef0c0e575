/*
 * Turns failures into JSON replies: the error's kind decides the HTTP status, and the body is one
 * line holding that kind and the message. printed() gives a record as a string in the format asked
 * for.
 */
#include "Reply.h"

#include <sstream>

namespace zumeter::serve {

// A kind not named here, "unknown" included, gives 500.
int statusOfKind(const std::string& kind) {
  if (kind == "link_lost" || kind == "no_link" || kind == "no_meter") return 503;
  if (kind == "timeout") return 504;
  if (kind == "out_of_range" || kind == "not_supported") return 400;
  if (kind == "no_result") return 404;
  if (kind == "refused" || kind == "bad_reply" || kind == "port_error") return 502;
  return 500;
}

Reply errorReply(int status, std::string_view kind, const std::string& message) {
  return {status, json{{"error", {{"kind", kind}, {"message", message}}}}.dump() + "\n"};
}

Reply errorReply(int status, zudrv::ErrorKind kind, const std::string& message) {
  return errorReply(status, zudrv::to_string(kind), message);
}

Reply errorReply(const ToolError& e) {
  std::string kind = e.kind();
  // Without a kind of its own, the error gets one from its exit status: ValueRejected becomes
  // out_of_range and so 400.
  if (kind.empty()) {
    switch (e.status()) {
      case Exit::BadArguments:
      case Exit::ValueRejected:
        kind = "out_of_range";
        break;
      case Exit::NoResult:
        kind = "no_result";
        break;
      case Exit::LinkLost:
        kind = "link_lost";
        break;
      case Exit::NoMeter:
        kind = "no_meter";
        break;
      default:
        kind = "unknown";
        break;
    }
  }
  return errorReply(statusOfKind(kind), kind, e.what());
}

std::string printed(const Record& r, Format f) {
  std::ostringstream out;
  print(out, r, f);
  return out.str();
}

}  // namespace zumeter::serve
