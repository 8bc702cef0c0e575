/*
 * Builds the errors the tool ends with and puts them on stderr. The functions in `fail` turn the
 * facts of a failure, such as a device name or the step under way, into a ToolError that carries
 * an exit status and one sentence; they return it, and the caller throws it. The text passes
 * through `make` unescaped, so device names and replies stay raw in the exception until reportLine
 * escapes them for printing. `exitName` is separate from this path and only gives a status its
 * short name.
 */
#include "Exit.h"

#include <cstdio>
#include <iostream>

#include "Device.h"

namespace zumeter {

namespace {
// Joins the two halves as "problem; hint". An empty hint leaves the semicolon out too, so "no such
// device" stays as it is, with nothing trailing.
ToolError make(Exit status, const std::string& problem, const std::string& hint) {
  return {status, hint.empty() ? problem : problem + "; " + hint};
}
}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// status added to Exit but not named here. The "?" after it is reached only by a number cast to
// Exit that matches no enumerator.
const char* exitName(Exit status) {
  switch (status) {
    case Exit::Ok:
      return "ok";
    case Exit::Failure:
      return "other failure";
    case Exit::BadArguments:
      return "bad arguments";
    case Exit::NoMeter:
      return "no meter found";
    case Exit::DeviceMissing:
      return "device missing";
    case Exit::DeviceAccess:
      return "device cannot be opened";
    case Exit::LinkLost:
      return "link lost";
    case Exit::CommFailure:
      return "communication failure after resync";
    case Exit::ValueRejected:
      return "value rejected";
    case Exit::NoResult:
      return "no such result";
    case Exit::ReplayMismatch:
      return "the run left the capture";
    case Exit::LimitFailed:
      return "a log limit failed";
  }
  return "?";
}

// Works on bytes, not characters: the bytes of longer UTF-8 sequences are all 0x80 or above and
// are copied one by one, so non-ASCII names come out unchanged. The exception is the two-byte form
// of a C1 control, which needs a look at the following byte.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, fail the 0x20 test below
    // and be escaped; the cast prevents that.
    const auto c = static_cast<unsigned char>(text[i]);
    // C1 controls as UTF-8 (U+0080 to U+009F; U+009B starts an escape sequence on some terminals).
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) {
      out += static_cast<char>(c);
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // For a C1 control the second byte holds the code, and `++i` consumes it. Otherwise the next
      // round would copy that byte to the output as half a character.
      const auto code = c1 ? static_cast<unsigned char>(text[++i]) : c;
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", code);
      out += c1 ? "\\u00" + std::string(buf + 2) : std::string(buf);
    }
  }
  return out;
}

// Flushing stdout first keeps the order right when both streams go to one terminal: results
// printed earlier appear above the error.
void reportLine(const std::string& message) {
  std::cout.flush();
  std::cerr << "zumeter: " << escaped(message) << std::endl;
}

namespace fail {

// An empty hint is replaced by the pointer to --help, so a usage error has advice even when the
// caller has none.
ToolError badArguments(const std::string& problem, const std::string& hint) {
  return make(Exit::BadArguments, problem, hint.empty() ? "see 'zumeter --help'" : hint);
}

ToolError noMeterAt(const std::string& device) {
  return make(Exit::NoMeter, "no meter answered on " + device,
              "check that the meter is switched on and its cable plugged in");
}

// An empty `hidIds` means USB-HID was not part of the search, and the message says so; otherwise a
// user with a HID meter would take it for searched and absent.
ToolError noMeterFound(const std::string& hidIds) {
  return make(Exit::NoMeter,
              hidIds.empty() ? "no meter found on the serial ports (USB-HID not searched: no --hid VID:PID given)"
                             : "no meter found on USB-HID " + hidIds + " or on the serial ports",
              std::string("plug in and switch on the meter, or name it with --device ") + kDeviceWord +
                  " ('zumeter ports' lists the ports)");
}

ToolError deviceMissing(const std::string& device) {
  return make(Exit::DeviceMissing, "no such device: " + device,
              "check the path, or list the serial ports with 'zumeter ports'");
}

ToolError usbAdapterMissing(const std::string& selector) {
  return make(Exit::DeviceMissing, "no USB-serial adapter matches " + selector,
              "plug it in, or list the adapters with 'zumeter ports'");
}

// `afterSearch` changes only the problem half, so that it also tells of the fruitless search.
// `group` decides the hint: a name gives the usermod command to run, and an empty one gives
// general advice on access rights.
ToolError noPermission(const std::string& device, const std::string& group, bool afterSearch) {
  return make(Exit::DeviceAccess,
              (afterSearch ? "no meter found, and no permission to open " : "no permission to open ") + device,
              group.empty()
                  ? "ask for read and write access to it (a udev rule can give it to a group, see docs/zumeter.md)"
                  : "join the group " + group + " (sudo usermod -aG " + group + " $USER, then log in again)");
}

ToolError deviceBusy(const std::string& device, const std::string& holders) {
  return make(Exit::DeviceAccess, device + " is in use by another program" + (holders.empty() ? "" : ": " + holders),
              "close the program that holds it open and try again ('zumeter ports' shows the ports)");
}

// `status` picks the wording only; the error itself leaves with DeviceAccess, because the other
// program is the thing to fix. A status other than NoMeter and LinkLost is worded as a command not
// taken.
ToolError heldElsewhere(Exit status, const std::string& device, const std::string& holders) {
  const std::string what = status == Exit::NoMeter    ? "no meter answered on "
                           : status == Exit::LinkLost ? "the meter stopped answering on "
                                                      : "the meter did not take a command on ";
  return make(Exit::DeviceAccess, what + device + ", which another program holds open too: " + holders,
              "it takes the meter's answers; close it and try again");
}

ToolError notASerialDevice(const std::string& device) {
  return make(Exit::DeviceAccess, device + " is not a serial device",
              std::string("name the meter's serial port, like ") + kExampleDevice);
}

ToolError cannotOpen(const std::string& device, const std::string& reason) {
  return make(Exit::DeviceAccess, "cannot open " + device + ": " + reason, "check that it is a serial device");
}

ToolError serverUnreachable(const std::string& device) {
  return make(
      Exit::DeviceAccess, "cannot connect to " + device,
      "check the host and port, and that the serial server runs (zumeter --trace tells refused from unreachable)");
}

ToolError serverPortBusy(const std::string& device) {
  return make(Exit::DeviceAccess, "the server says the port is in use: " + device,
              "another client or program holds the server's serial device; close it and try again");
}

// Unlike the other server errors, this one keeps the status handed in, so a script sees the same
// exit status as for the failed exchange itself.
ToolError serverClosed(Exit status, const std::string& device) {
  return make(status, "the server closed the connection to " + device,
              "check that the serial server still runs and that no other client took the port, then run 'zumeter "
              "find'");
}

// The hint depends on words inside `problem`. A text naming COM-PORT-OPTION or RFC 2217 points to
// the server's protocol, and any other text is taken for a baud mismatch. Rewording `problem` at a
// caller can therefore switch the advice.
ToolError serverNotSerial(const std::string& device, const std::string& problem) {
  return make(
      Exit::DeviceAccess, "connected to " + device + ", but " + problem,
      problem.find("COM-PORT-OPTION") != std::string::npos || problem.find("RFC 2217") != std::string::npos
          ? "check that the server port speaks RFC 2217 (ser2net: telnet(rfc2217)), or name a raw port with tcp://"
          : "set the server's port to 9600 baud, or let it take the baud from RFC 2217");
}

ToolError linkLost(const std::string& during) {
  return make(Exit::LinkLost, "the meter stopped answering " + during,
              "check its cable and power, then run 'zumeter find'");
}

// An empty `during` adds no space, so the text does not end in a stray blank before the semicolon.
ToolError commFailure(const std::string& what, const std::string& during) {
  return make(Exit::CommFailure, what + (during.empty() ? "" : " " + during),
              "the meter answers but did not take a command; let go of its keys and try again");
}

// Shares its exit status with commFailure, so only the message tells the two apart.
ToolError replyFailure(const std::string& what, const std::string& during) {
  return make(Exit::CommFailure, what + (during.empty() ? "" : " " + during),
              "the meter answers but its reply came late, short or garbled; check the cable and try again");
}

ToolError valueRejected(const std::string& problem, const std::string& hint) {
  return make(Exit::ValueRejected, problem, hint);
}

ToolError failure(const std::string& problem, const std::string& hint) { return make(Exit::Failure, problem, hint); }

ToolError noResult(const std::string& problem, const std::string& hint) { return make(Exit::NoResult, problem, hint); }

ToolError replayMismatch(const std::string& where) {
  return make(Exit::ReplayMismatch, "the run left the capture: " + where,
              "replay it with the command it was recorded with; a changed meter firmware or library also shows here");
}

// The message is empty on purpose: the catcher has to go by status() alone, and passing this to
// reportLine would print a bare "zumeter: ".
ToolError reported(Exit status) { return {status, ""}; }

}  // namespace fail
}  // namespace zumeter
