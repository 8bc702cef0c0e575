#include "Signals.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>

#include "Console.h"
#include "ConsoleEvents.h"

namespace zumeter {

// A COM port takes its settings afresh at every open, so there is nothing to put back. Outside a
// watch the C runtime's handlers end the process as before; in a watch the console's events
// (ConsoleEvents.h) and SIGINT and SIGTERM only note themselves.
namespace {
std::atomic<bool> g_stopWanted{false};
std::atomic<int> g_stopSignal{0};
std::mutex g_endMutex;
std::condition_variable g_endCv;
bool g_ended = false;
// The StopRequest's waiter, woken from the console handler's own thread; the C runtime's SIGINT and
// SIGTERM handlers only note themselves, as a handler must (Ctrl-C comes as a console event first).
std::mutex g_wakeMutex;
Wakeup* g_wake = nullptr;

extern "C" void onStopSignal(int sig) {
  if (g_stopWanted.load()) {
    g_stopSignal.store(sig);
    std::signal(sig, onStopSignal);
    return;
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Runs on a thread of its own that Windows starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event) {
  const ConsoleStop stop = consoleStop(event);
  if (stop.signal == 0 || !g_stopWanted.load()) return FALSE;  // the next handler (the C runtime's)
  g_stopSignal.store(stop.signal);
  {
    std::lock_guard lock(g_wakeMutex);
    if (g_wake) g_wake->notify();
  }
  if (stop.waitForEnd) {
    // Windows gives a closing console about five seconds before it ends the process.
    std::unique_lock lock(g_endMutex);
    g_endCv.wait_for(lock, std::chrono::milliseconds(4500), [] { return g_ended; });
  }
  return TRUE;
}
}  // namespace

TerminalKeeper::TerminalKeeper() {
  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}
TerminalKeeper::~TerminalKeeper() {
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}
void TerminalKeeper::keep(const std::string&) {}

struct StopRequest::Bridge {};

StopRequest::StopRequest(Wakeup* wake) {
  g_stopSignal = 0;
  {
    std::lock_guard lock(g_wakeMutex);
    g_wake = wake;
  }
  g_stopWanted = true;
}
StopRequest::~StopRequest() {
  g_stopWanted = false;
  std::lock_guard lock(g_wakeMutex);
  g_wake = nullptr;
}
bool StopRequest::requested() { return g_stopSignal.load() != 0; }

void endBySignalNoted() {
  {
    // Everything is written and the port closed: a closing console may end the process now.
    std::lock_guard lock(g_endMutex);
    g_ended = true;
  }
  g_endCv.notify_all();
  const int sig = g_stopSignal.load();
  if (sig != SIGTERM) return;
  restoreConsole();  // the C runtime's end by signal runs no atexit handlers
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace zumeter
