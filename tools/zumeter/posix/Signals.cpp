#include "Signals.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>

namespace zumeter {

namespace {

constexpr std::array kSignals = {SIGINT, SIGTERM, SIGHUP};

struct Kept {
  int fd = -1;
  termios settings{};
};
// Read by the signal handler: filled before the count that publishes it.
std::array<Kept, 17> g_kept;
std::atomic<std::size_t> g_keptCount{0};
std::atomic<bool> g_stopWanted{false};
std::atomic<int> g_stopSignal{0};

void restoreAll() {
  const std::size_t n = g_keptCount.load();
  for (std::size_t i = 0; i < n; ++i) ::tcsetattr(g_kept[i].fd, TCSANOW, &g_kept[i].settings);
}

extern "C" void onStopSignal(int sig) {
  if (g_stopWanted.load()) {
    g_stopSignal.store(sig);
    return;
  }
  restoreAll();
  // The default action once this handler returns: the status a shell expects of the signal.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void install(void (*handler)(int)) {
  for (const int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (const int other : kSignals) sigaddset(&sa.sa_mask, other);
    ::sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

TerminalKeeper::TerminalKeeper() { install(onStopSignal); }

TerminalKeeper::~TerminalKeeper() {
  install(SIG_DFL);
  const std::size_t n = g_keptCount.exchange(0);
  for (std::size_t i = 0; i < n; ++i) ::close(g_kept[i].fd);
}

void TerminalKeeper::keep(const std::string& path) {
  const std::size_t n = g_keptCount.load();
  if (n >= g_kept.size()) return;
  // Non-blocking, so that a modem line without carrier does not hold the open up.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  if (::isatty(fd) != 1 || ::tcgetattr(fd, &g_kept[n].settings) != 0) {
    ::close(fd);
    return;
  }
  g_kept[n].fd = fd;
  g_keptCount.store(n + 1);
}

StopRequest::StopRequest() {
  g_stopSignal = 0;
  g_stopWanted = true;
}
StopRequest::~StopRequest() { g_stopWanted = false; }
bool StopRequest::requested() { return g_stopSignal.load() != 0; }

void endBySignalNoted() {
  const int sig = g_stopSignal.load();
  if (sig != SIGTERM && sig != SIGHUP) return;
  restoreAll();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace zumeter
