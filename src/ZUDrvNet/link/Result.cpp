/*
 * Turns an error's kind into text through one switch; the names are string literals, so the
 * returned views need no owner and stay valid for the whole run.
 */
#include "ZUDrvNet/link/Result.h"

namespace zudrv {

std::string_view to_string(ErrorKind kind) {
  // No default label, so a compiler that warns of unhandled enumerators can point at a kind added
  // without a name.
  switch (kind) {
    case ErrorKind::NoLink:
      return "no_link";
    case ErrorKind::NoMeter:
      return "no_meter";
    case ErrorKind::NoDevice:
      return "no_device";
    case ErrorKind::AccessDenied:
      return "access_denied";
    case ErrorKind::CannotOpen:
      return "cannot_open";
    case ErrorKind::Busy:
      return "busy";
    case ErrorKind::NotADevice:
      return "not_a_device";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::Refused:
      return "refused";
    case ErrorKind::BadReply:
      return "bad_reply";
    case ErrorKind::PortError:
      return "port_error";
    case ErrorKind::OutOfRange:
      return "out_of_range";
    case ErrorKind::NotSupported:
      return "not_supported";
    case ErrorKind::NoResult:
      return "no_result";
    case ErrorKind::LinkLost:
      return "link_lost";
  }
  // Reached only by a value outside the enumerators, such as static_cast<ErrorKind>(200).
  return "unknown";
}

}  // namespace zudrv
