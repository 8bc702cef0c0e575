#include "zusim/PtyServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "Pump.h"

namespace zusim {

namespace {
void makeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}
}  // namespace

PtyServer::PtyServer(std::shared_ptr<Meter> meter) : meter_(std::move(meter)) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    if (master_ >= 0) ::close(master_);
    throw std::runtime_error("cannot create a pseudo-terminal");
  }
  const char* name = ptsname(master_);
  if (!name) {
    ::close(master_);
    throw std::runtime_error("cannot name the pseudo-terminal");
  }
  path_ = name;
  slaveKeep_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (slaveKeep_ >= 0) makeRaw(slaveKeep_);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;  // then a stop waits out the poll
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

PtyServer::~PtyServer() {
  thread_.request_stop();
  if (wake_[1] >= 0) (void)!::write(wake_[1], "", 1);
  if (thread_.joinable()) thread_.join();
  for (const int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  if (master_ >= 0) ::close(master_);
}

void PtyServer::serve(std::stop_token st) {
  using SteadyClock = std::chrono::steady_clock;
  std::vector<std::uint8_t> in(256);
  // A paced byte goes out when it is due, not up to a millisecond later: wake to the microsecond
  // (poll's millisecond time-out and the default 50 us timer slack would add their share to every
  // reply).
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  while (!st.stop_requested()) {
    // Wake for input, for the next byte due out, and at least every 20 ms to notice a stop.
    const timespec ts = pump::waitTime(*meter_, meter_->answersTo(this));
    std::array<pollfd, 2> fds{{{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
    const pollfd& p = fds[0];
    const int r = ::ppoll(fds.data(), wake_[0] >= 0 ? 2 : 1, &ts, nullptr);
    if (st.stop_requested()) break;
    if (r > 0 && (p.revents & POLLIN)) {
      const auto n = ::read(master_, in.data(), in.size());
      if (n > 0) meter_->receive(std::span(in.data(), static_cast<std::size_t>(n)), SteadyClock::now(), this);
    } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no client yet
    }
    if (meter_->answersTo(this)) pump::sendDue(*meter_, master_, st);
  }
}

}  // namespace zusim
