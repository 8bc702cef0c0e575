#include "zusim/PtyServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <vector>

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
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

PtyServer::~PtyServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  if (slaveKeep_ >= 0) ::close(slaveKeep_);
  if (master_ >= 0) ::close(master_);
}

void PtyServer::serve(std::stop_token st) {
  using SteadyClock = std::chrono::steady_clock;
  std::vector<std::uint8_t> in(256);
  std::vector<std::uint8_t> out;
  // A paced byte goes out when it is due, not up to a millisecond later: wake to the microsecond
  // (poll's millisecond time-out and the default 50 us timer slack would add their share to every
  // reply).
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  while (!st.stop_requested()) {
    // Wake for input, for the next byte due out, and at least every 20 ms to notice a stop.
    auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(20));
    if (const auto due = meter_->nextDue()) wait = std::clamp<std::chrono::nanoseconds>(*due - SteadyClock::now(), {}, wait);
    const timespec ts{0, static_cast<long>(wait.count())};
    pollfd p{master_, POLLIN, 0};
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r > 0 && (p.revents & POLLIN)) {
      const auto n = ::read(master_, in.data(), in.size());
      if (n > 0) meter_->receive(std::span(in.data(), static_cast<std::size_t>(n)), SteadyClock::now());
    } else if (r > 0 && (p.revents & (POLLHUP | POLLERR))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no client yet
    }
    out.clear();
    const auto now = SteadyClock::now();
    while (const auto b = meter_->take(now)) out.push_back(*b);
    std::size_t done = 0;
    while (done < out.size()) {
      const auto w = ::write(master_, out.data() + done, out.size() - done);
      if (w > 0) {
        done += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        break;
      } else {
        pollfd pw{master_, POLLOUT, 0};
        ::poll(&pw, 1, 5);
        if (st.stop_requested()) break;
      }
    }
  }
}

}  // namespace zusim
