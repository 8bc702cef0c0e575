#pragma once
// The few serial-port details that differ between POSIX and Windows; kept free of Asio so that
// installing the headers does not drag Asio along.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <termios.h>
#endif

#include "ZUDrvNet/ports/Transport.h"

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

#ifdef _WIN32
// Why a COM port did not open: `ec` came from opening it or, once `opened`, from its settings.
IoResult openFailure(const std::error_code& ec, bool opened);
#else
// UUCP lock files, the convention minicom, picocom, screen and cu keep: /run/lock/LCK..ttyUSB0
// (LCK..pts_26 for /dev/pts/26) holds the pid of the program using the port, ten ASCII digits and
// a newline. They guard a port from programs that take neither flock nor TIOCEXCL, and from root,
// whom TIOCEXCL does not stop.
// The folder of the lock files: /run/lock, else /var/lock; `dir` instead when not empty (tests).
void setLockDirectory(std::string dir);
// The live process whose lock file holds `path` (this one's too), 0 when none; a lock file whose
// process is gone, or that names none, is removed on the way, as its peers do.
long lockHolder(const std::string& path);

class UucpLock {
 public:
  UucpLock() = default;
  ~UucpLock() { release(); }
  UucpLock(const UucpLock&) = delete;
  UucpLock& operator=(const UucpLock&) = delete;

  // Writes the lock file of `path`; false, with `detail`, when a live process holds it. A lock
  // folder this process may not write is no reason to refuse the port: it goes without.
  bool take(const std::string& path, std::string& detail);
  // Removes the lock file if it is still ours.
  void release();

 private:
  std::string file_;
};

// A serial device held by this process alone: close-on-exec, locked with its UUCP lock file, flock
// and TIOCEXCL, so that a second program (or a second port object) cannot talk to the same meter
// at once. The settings found at open come back on release, so a terminal program used afterwards
// finds the adapter as it was.
class ExclusiveTty {
 public:
  ExclusiveTty() = default;
  ~ExclusiveTty() { release(); }
  ExclusiveTty(const ExclusiveTty&) = delete;
  ExclusiveTty& operator=(const ExclusiveTty&) = delete;

  // Opens `path` in raw 8N1 at `baud`, no flow control; on failure says why in `detail`.
  IoResult open(const std::string& path, std::int32_t baud, std::string& detail);
  // Puts the settings back, lets go of the locks and closes; safe to call when not open.
  void release();
  Handle fd() const { return fd_; }

 private:
  Handle fd_ = -1;
  termios saved_{};
  UucpLock lock_;
};

// Reads a raw-mode terminal waking once or twice per read instead of once per byte: a reply at
// 9600 baud arrives a byte every millisecond, and each wake-up costs far more CPU than the byte.
// While bytes stream in, the reader sleeps out their wire time; otherwise it waits in poll.
class TtyReader {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes a descriptor already in raw mode at `baud`; makes it non-blocking with VMIN 1, VTIME 0.
  std::error_code attach(Handle fd, std::int32_t baud);
  // Fills `buffer` from the front until `need` bytes are there, `deadline` passes or the device
  // fails (`ec` set); returns how many bytes arrived, in order. Bytes beyond `need` are expected
  // right behind: once `need` are in, the reader sleeps out their wire time once and takes what
  // has come, so that a whole reply or train costs one wake-up instead of one per packet.
  std::size_t read(std::span<std::uint8_t> buffer, std::size_t need, Clock::time_point deadline, std::error_code& ec);
  std::size_t read(std::span<std::uint8_t> buffer, Clock::time_point deadline, std::error_code& ec) {
    return read(buffer, buffer.size(), deadline, ec);
  }
  // Output went out or input was dropped: what arrives next does not continue the last read.
  void breakStream() { lastFill_ = {}; }
  // Writes every byte, waiting in poll while the driver's buffer is full, until `deadline`;
  // returns how many went out. One system call for a packet, where Asio's reactor needs several.
  std::size_t write(std::span<const std::uint8_t> bytes, Clock::time_point deadline, std::error_code& ec);

 private:
  Handle fd_ = -1;
  Clock::duration byteTime_{};
  Clock::time_point lastFill_{};
  // When the last write handed its bytes to the driver, and how many: the answer to them cannot
  // be complete before they and it have crossed the line.
  Clock::time_point wroteAt_{};
  std::size_t wroteBytes_ = 0;
  // Whether the answers keep to the line's pace. A pseudo-terminal keeps no baud rate, and a peer
  // behind one (a simulator) may answer at once: sleeping out the wire time there only waits. Told
  // by the first answers after attach: one complete before half its own wire time cannot have
  // crossed a line. A loaded machine may make a fast peer's answer late, so it takes several slow
  // ones to settle on the line's pace.
  enum class Pace { Unknown, Line, Faster };
  static constexpr int kSlowAnswersForLine = 3;
  Pace pace_ = Pace::Unknown;
  int slowAnswers_ = 0;
};
#endif

}  // namespace ZURS232::native
