#include "Signals.h"

#include <atomic>
#include <csignal>

namespace zumeter {

// A COM port takes its settings afresh at every open, so there is nothing to put back; Ctrl-C
// (SIGINT) and the console's close (SIGTERM, SIGBREAK) still end a watch cleanly.
namespace {
std::atomic<bool> g_stopWanted{false};
std::atomic<int> g_stopSignal{0};
extern "C" void onStopSignal(int sig) {
  if (g_stopWanted.load()) {
    g_stopSignal.store(sig);
    std::signal(sig, onStopSignal);
    return;
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}
}  // namespace

TerminalKeeper::TerminalKeeper() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
}
TerminalKeeper::~TerminalKeeper() {
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}
void TerminalKeeper::keep(const std::string&) {}

StopRequest::StopRequest() {
  g_stopSignal = 0;
  g_stopWanted = true;
}
StopRequest::~StopRequest() { g_stopWanted = false; }
bool StopRequest::requested() { return g_stopSignal.load() != 0; }

void endBySignalNoted() {
  const int sig = g_stopSignal.load();
  if (sig != SIGTERM) return;
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace zumeter
