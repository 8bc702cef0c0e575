/*
 * Moves a meter's due bytes to a descriptor on behalf of a server loop, which sleeps for waitTime
 * and then calls sendDue. Both go by the steady clock.
 */
#include "Pump.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zusim::pump {

timespec waitTime(const Meter& meter, bool mine) {
  auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(20));
  // A due time already past clamps to zero, so the poll returns at once.
  if (const auto due = mine ? meter.nextDue() : std::nullopt)
    wait = std::clamp<std::chrono::nanoseconds>(*due - std::chrono::steady_clock::now(), {}, wait);
  return {0, static_cast<long>(wait.count())};
}

bool sendDue(Meter& meter, int fd, const std::stop_token& st) {
  // Kept between calls, so its storage is reused.
  thread_local std::vector<std::uint8_t> out;
  out.clear();
  const auto now = std::chrono::steady_clock::now();
  while (const auto b = meter.take(now)) out.push_back(*b);
  std::size_t done = 0;
  while (done < out.size()) {
    const auto w = ::write(fd, out.data() + done, out.size() - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      // The output is full or the write was interrupted: wait briefly, then look for a stop before
      // trying again.
      pollfd pw{fd, POLLOUT, 0};
      ::poll(&pw, 1, 5);
      if (st.stop_requested()) break;
    }
  }
  return true;
}

}  // namespace zusim::pump
