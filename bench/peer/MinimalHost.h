#pragma once
// The least a host can do for one exchange with the meter: flush, write the packet, sleep out the
// wire time of the packet and of its whole answer (acknowledge and reply packets), and read the
// answer in one go, waiting in poll only for what is still missing. One wake-up per exchange when
// the line keeps its pace; the benchmark's floor for CPU and time.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace peer {

class MinimalHost {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kByteTime = std::chrono::nanoseconds(10'000'000'000LL / 9600);

  explicit MinimalHost(const std::string& device) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    ::tcgetattr(fd_, &tio);
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    tio.c_cflag |= CLOCAL | CREAD;
    ::tcsetattr(fd_, TCSANOW, &tio);
  }
  ~MinimalHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  MinimalHost(const MinimalHost&) = delete;
  MinimalHost& operator=(const MinimalHost&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Sends b0, b1, b2 and reads the acknowledge and `replies` reply packets; false when the answer
  // is not complete and correct within 1.5 s.
  bool exchange(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::size_t replies) {
    const std::array<std::uint8_t, 4> packet{b0, b1, b2, static_cast<std::uint8_t>(~(b0 + b1 + b2))};
    ::tcflush(fd_, TCIFLUSH);
    if (::write(fd_, packet.data(), packet.size()) != static_cast<ssize_t>(packet.size())) return false;
    const std::size_t want = 1 + 4 * replies;
    answer_.resize(want);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(1500);
    std::this_thread::sleep_until(start + static_cast<std::int64_t>(packet.size() + want) * kByteTime);
    std::size_t got = 0;
    while (got < want) {
      const auto k = ::read(fd_, answer_.data() + got, want - got);
      if (k > 0) {
        got += static_cast<std::size_t>(k);
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    }
    if (answer_[0] != packet[3]) return false;
    for (std::size_t i = 1; i + 3 < want; i += 4)
      if (answer_[i + 3] != static_cast<std::uint8_t>(~(answer_[i] + answer_[i + 1] + answer_[i + 2]))) return false;
    return true;
  }

 private:
  int fd_ = -1;
  std::vector<std::uint8_t> answer_;
};

}  // namespace peer
