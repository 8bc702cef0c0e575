#pragma once
// What each console control event does to a watch: Ctrl-C and Ctrl-Break end it as Ctrl-C does
// (status 0); the console's close, a log-off or a shut-down end it as SIGTERM does, and the process
// must not be ended until the plot and the capture are written and the port let go, since Windows
// ends it when the handler returns.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <csignal>

namespace zumeter {

struct ConsoleStop {
  int signal = 0;  // as the POSIX build notes it; 0: not ours to handle
  bool waitForEnd = false;
};

inline ConsoleStop consoleStop(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return {SIGINT, false};
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return {SIGTERM, true};
    default:
      return {};
  }
}

}  // namespace zumeter
