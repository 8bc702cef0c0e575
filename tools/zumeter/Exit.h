#pragma once
// Exit statuses of zumeter, and the one place where the messages that go with them are made.
// A message names the problem, then what to try, on one line.

#include <stdexcept>
#include <string>

namespace zumeter {

enum class Exit : int {
  Ok = 0,
  Failure = 1,          // anything else: a plot that cannot be written, no pseudo-terminal for --simulate
  BadArguments = 2,     // the command line does not parse, or names something impossible
  NoMeter = 3,          // no meter answered where the tool looked
  DeviceMissing = 4,    // the named device or USB adapter does not exist
  DeviceAccess = 5,     // the device exists but cannot be opened (permission, busy)
  LinkLost = 6,         // the meter stopped answering in the middle of a command
  CommFailure = 7,      // "Communication failure after resync": the meter answers, but not to a command
  ValueRejected = 8,    // the meter cannot take the value, or did not keep it
  NoResult = 9,         // the meter holds no result of the kind asked for
  ReplayMismatch = 10,  // a --replay run asked for something the capture does not hold
  LimitFailed = 11,     // log: a reading or the run broke a limit
};
constexpr Exit kLastExit = Exit::LimitFailed;

class ToolError : public std::runtime_error {
 public:
  ToolError(Exit status, const std::string& message) : std::runtime_error(message), status_(status) {}
  [[nodiscard]] Exit status() const { return status_; }
  // The library's error kind ("timeout", "link_lost") when the failure came from a result; else empty.
  [[nodiscard]] const std::string& kind() const { return kind_; }
  ToolError& withKind(std::string kind) {
    kind_ = std::move(kind);
    return *this;
  }

 private:
  Exit status_;
  std::string kind_;
};

// The short name of a status, as --help and the documentation list it.
const char* exitName(Exit status);

// The text with control characters shown as escapes (\n, \x1b), so that a name someone typed
// cannot break the one line of an error or drive the terminal.
std::string escaped(const std::string& text);
// Prints "zumeter: MESSAGE" on stderr, escaped, after what stdout holds so far.
void reportLine(const std::string& message);

namespace fail {
ToolError badArguments(const std::string& problem, const std::string& hint);
ToolError noMeterAt(const std::string& device);
ToolError noMeterFound(const std::string& hidIds);
ToolError deviceMissing(const std::string& device);
ToolError usbAdapterMissing(const std::string& selector);
ToolError noPermission(const std::string& device, const std::string& group, bool afterSearch = false);
// `holders` names the programs when the system shows them ("minicom (pid 123)"), else empty.
ToolError deviceBusy(const std::string& device, const std::string& holders = "");
ToolError notASerialDevice(const std::string& device);
// An exchange that failed (`status` the exit status it would have had) on a device that other
// programs hold open too.
ToolError heldElsewhere(Exit status, const std::string& device, const std::string& holders);
ToolError cannotOpen(const std::string& device, const std::string& reason);
ToolError serverUnreachable(const std::string& device);
// A serial server that refuses the port: another client or program holds its device.
ToolError serverPortBusy(const std::string& device);
// A serial server that closed the connection in the middle of a command (`status` the exit status
// the failed exchange would have had).
ToolError serverClosed(Exit status, const std::string& device);
// A server that took the connection but set no serial port up; `problem` says how.
ToolError serverNotSerial(const std::string& device, const std::string& problem);
ToolError linkLost(const std::string& during);
// The meter refused a command (exit 7): keys in use are the likely cause.
ToolError commFailure(const std::string& what, const std::string& during);
// A reply that came short, late or garbled (exit 7 too): the line rather than the keys.
ToolError replyFailure(const std::string& what, const std::string& during);
ToolError valueRejected(const std::string& problem, const std::string& hint);
ToolError failure(const std::string& problem, const std::string& hint);
ToolError noResult(const std::string& problem, const std::string& hint);
ToolError replayMismatch(const std::string& where);
// A failure whose lines are out already; only its status is left to give.
ToolError reported(Exit status);
}  // namespace fail

}  // namespace zumeter
