#pragma once
// SIGINT, SIGTERM and SIGHUP in every command. The library sets a serial device to 9600 baud, raw,
// and puts its settings back when it closes it; a signal that ends the process midway (a memory
// read, say) would leave them changed. So the settings each device had are kept from before the
// library opens it, put back by the signal handler, and the signal then ends the process as usual.
// watch asks for the signals instead, to switch the meter's timer off and unlink first.

#include <memory>
#include <string>

namespace zumeter {

class TerminalKeeper {
 public:
  TerminalKeeper();  // installs the handlers
  ~TerminalKeeper();
  TerminalKeeper(const TerminalKeeper&) = delete;
  TerminalKeeper& operator=(const TerminalKeeper&) = delete;
  // Keeps the settings of the device at `path`; a path that is no terminal is left alone.
  void keep(const std::string& path);
};

// While a StopRequest lives, the three signals only note themselves (watch ends its loop).
class StopRequest {
 public:
  StopRequest();
  ~StopRequest();
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;
  [[nodiscard]] static bool requested();
};

// Ends the process by the signal a StopRequest noted, if it was SIGTERM or SIGHUP, so that the
// caller sees the usual status; returns otherwise (nothing noted, or Ctrl-C, which ends a watch
// with status 0).
void endBySignalNoted();

}  // namespace zumeter
