#pragma once
// Results of the zudrv layer: a value, or an Error with its kind and a one-line message.
//
// tl::expected (Debian libexpected-dev) rather than a type of our own: it is the std::expected of
// C++23 for C++17/20 compilers (g++ 12 has none), so hosts learn one interface and moving to
// std::expected later is this one alias.

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "ZUDrvNet/link/LinkFailure.h"

namespace zudrv {

enum class ErrorKind : std::uint8_t {
  NoLink,        // no meter linked: never found, unlinked
  NoMeter,       // the search or the named device found no meter answering
  NoDevice,      // nothing at that path
  AccessDenied,  // no permission to open the device
  CannotOpen,    // the device could not be opened for another reason
  Busy,          // another program holds the device
  NotADevice,    // the path is not a serial device
  Timeout,       // the meter did not acknowledge or answer within the wait time
  Refused,       // the meter answered, but not to the command (wrong acknowledge, resync failure)
  BadReply,      // a reply arrived with a wrong checksum
  PortError,     // the port failed a read or write
  OutOfRange,    // a value the meter cannot take; nothing was sent
  NotSupported,  // this meter has no such function
  NoResult,      // the meter holds no valid result of that kind
  LinkLost,      // the meter stopped answering and the link closed; find it again
};

// The kind as a short lower-case name ("timeout", "link_lost"), for logs, JSON and Python.
std::string_view to_string(ErrorKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message, ZU_RPC::LinkFailure cause = ZU_RPC::LinkFailure::None)
      : kind_(kind), message_(std::move(message)), cause_(cause) {}
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  // What the link saw, finer than the kind (a time-out of the acknowledge or of the reply, say).
  [[nodiscard]] ZU_RPC::LinkFailure cause() const { return cause_; }
  // The same error, its message led by what was being done: "power: the meter did not answer".
  [[nodiscard]] Error during(std::string_view what) const {
    return {kind_, std::string(what) + ": " + message_, cause_};
  }

 private:
  ErrorKind kind_;
  std::string message_;
  ZU_RPC::LinkFailure cause_;
};

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace zudrv
