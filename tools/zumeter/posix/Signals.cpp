#include "Signals.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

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
// A handler may only write(): it writes a byte here, and a thread of the StopRequest turns it into a
// notify. The pipe is made once and never closed, so a late handler never writes into a reused fd.
std::atomic<int> g_wakeFd{-1};
constexpr char kStop = 's';
constexpr char kQuit = 'q';

void restoreAll() {
  const std::size_t n = g_keptCount.load();
  for (std::size_t i = 0; i < n; ++i) ::tcsetattr(g_kept[i].fd, TCSANOW, &g_kept[i].settings);
}

extern "C" void onStopSignal(int sig) {
  if (g_stopWanted.load()) {
    g_stopSignal.store(sig);
    if (const int fd = g_wakeFd.load(); fd >= 0) {
      const int saved = errno;
      [[maybe_unused]] const auto n = ::write(fd, &kStop, 1);
      errno = saved;
    }
    return;
  }
  restoreAll();
  // The default action once this handler returns: the status a shell expects of the signal.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The pipe's ends: read by the thread, written (without blocking) by the handler. -1s if none.
std::array<int, 2> wakePipe() {
  static const std::array<int, 2> fds = [] {
    std::array<int, 2> p{-1, -1};
    if (::pipe(p.data()) != 0) return std::array<int, 2>{-1, -1};
    for (const int fd : p) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK);
    return p;
  }();
  return fds;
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

struct StopRequest::Bridge {
  int writeFd = -1;
  std::thread thread;
};

StopRequest::StopRequest(Wakeup* wake) {
  g_stopSignal = 0;
  if (const auto fds = wakePipe(); wake && fds[0] >= 0) {
    bridge_ = std::make_unique<Bridge>();
    bridge_->writeFd = fds[1];
    bridge_->thread = std::thread([fd = fds[0], wake] {
      for (;;) {
        char c = 0;
        const auto n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == kQuit) return;
        wake->notify();
      }
    });
    g_wakeFd = fds[1];
  }
  g_stopWanted = true;
}

StopRequest::~StopRequest() {
  g_stopWanted = false;
  if (!bridge_) return;
  g_wakeFd = -1;
  // The pipe holds a byte or two at most, so this write never finds it full.
  [[maybe_unused]] const auto n = ::write(bridge_->writeFd, &kQuit, 1);
  bridge_->thread.join();
}
bool StopRequest::requested() { return g_stopSignal.load() != 0; }

void endBySignalNoted() {
  const int sig = g_stopSignal.load();
  if (sig != SIGTERM && sig != SIGHUP) return;
  restoreAll();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace zumeter
