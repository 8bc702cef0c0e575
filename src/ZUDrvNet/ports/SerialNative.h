#pragma once
// The few serial-port details that differ between POSIX and Windows; kept free of Asio so that
// installing the headers does not drag Asio along.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

namespace ZURS232::native {

#ifdef _WIN32
using Handle = void*;  // HANDLE
#else
using Handle = int;
#endif

// The device a port number opens when SetDevicePath has not overridden it; empty when out of range.
std::string defaultDevicePath(std::int32_t port);
// Drops input the driver holds but nobody has read yet.
void flushInput(Handle handle);
// True for errors after which the device will not come back (adapter unplugged, pty hung up).
bool meansDeviceGone(const std::error_code& ec);

#ifndef _WIN32
// Reads a raw-mode terminal waking once or twice per read instead of once per byte: a reply at
// 9600 baud arrives a byte every millisecond, and each wake-up costs far more CPU than the byte.
// While bytes stream in, the reader sleeps out their wire time; otherwise it waits in poll.
class TtyReader {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a descriptor already in raw mode at `baud`; makes it non-blocking with VMIN 1, VTIME 0.
  std::error_code attach(Handle fd, std::int32_t baud);
  // Fills `buffer` from the front until it is full, `deadline` passes or the device fails (`ec`
  // set); returns how many bytes arrived, in order.
  std::size_t read(std::span<std::uint8_t> buffer, Clock::time_point deadline, std::error_code& ec);
  // Output went out or input was dropped: what arrives next does not continue the last read.
  void breakStream() { lastFill_ = {}; }
  // Writes every byte, waiting in poll while the driver's buffer is full, until `deadline`;
  // returns how many went out. One system call for a packet, where Asio's reactor needs several.
  std::size_t write(std::span<const std::uint8_t> bytes, Clock::time_point deadline, std::error_code& ec);

 private:

  Handle fd_ = -1;
  Clock::duration byteTime_{};
  Clock::time_point lastFill_{};
};
#endif

}  // namespace ZURS232::native
