#include "ZUDrvNet/ports/SerialNative.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

namespace ZURS232::native {

namespace {
// Port number -> device. The library searches ports 1..15 and then 0, so USB adapters come first:
//   0      /dev/ttyS3
//   1..8   /dev/ttyUSB0 .. /dev/ttyUSB7   (FTDI, CP210x, PL2303 adapters)
//   9..12  /dev/ttyACM0 .. /dev/ttyACM3   (CDC-ACM adapters)
//   13..15 /dev/ttyS0 .. /dev/ttyS2       (built-in ports)
constexpr std::array<const char*, kPortCount> kDefaultPaths = {
    "/dev/ttyS3",   "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB4",
    "/dev/ttyUSB5", "/dev/ttyUSB6", "/dev/ttyUSB7", "/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2",
    "/dev/ttyACM3", "/dev/ttyS0",   "/dev/ttyS1",   "/dev/ttyS2",
};

using Clock = TtyReader::Clock;

constexpr std::int64_t kBitsPerByte = 10;  // 8N1: start, eight data, stop

std::error_code lastError() { return {errno, std::system_category()}; }

// How much later than asked the kernel may end this thread's sleep; the sleep asks that much
// earlier so that it ends about when asked, not 50 us after.
Clock::duration timerSlack() {
#ifdef __linux__
  thread_local const Clock::duration slack = [] {
    const int s = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    return s > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(s)) : Clock::duration{};
  }();
  return slack;
#else
  return {};
#endif
}

// Sleeps to `t` on the monotonic clock the steady clock reads, in one absolute sleep: the
// library's sleep_until reads the clock before and after a relative sleep, twice an exchange.
void sleepUntil(Clock::time_point t) {
#ifndef __linux__
  std::this_thread::sleep_until(t);
#else
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (ns <= 0) return;
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
#endif
}

int pollMs(Clock::time_point now, Clock::time_point deadline) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT_MAX));
}
}  // namespace

std::string defaultDevicePath(std::int32_t port) {
  if (port < 0 || port >= static_cast<std::int32_t>(kDefaultPaths.size())) return {};
  return kDefaultPaths[static_cast<std::size_t>(port)];
}

void flushInput(Handle handle) { ::tcflush(handle, TCIFLUSH); }

bool meansDeviceGone(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
  switch (ec.value()) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EBADF:
    case EPIPE:
    case ENOENT:
      return true;
    default:
      return false;
  }
}

namespace {
IoResult openFailure(int err) {
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return IoResult::Missing;
    case EACCES:
    case EPERM:
    case EROFS:
      return IoResult::AccessDenied;
    case EBUSY:
    case EWOULDBLOCK:
      return IoResult::Busy;
    case ENOTTY:
    case EISDIR:
    case EINVAL:
      return IoResult::NotADevice;
    default:
      return IoResult::Error;
  }
}

// The termios speed constant for `baud`; B0 when the line cannot run at that rate.
speed_t speedOf(std::int32_t baud) {
  struct Rate {
    std::int32_t baud;
    speed_t speed;
  };
  static constexpr Rate kRates[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                                    {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (const auto& r : kRates)
    if (r.baud == baud) return r.speed;
  return B0;
}
}  // namespace

namespace {
std::mutex g_lockDirMutex;
std::string g_lockDir;  // GUARDED_BY(g_lockDirMutex)

std::string lockDirectory() {
  {
    const std::lock_guard<std::mutex> hold(g_lockDirMutex);
    if (!g_lockDir.empty()) return g_lockDir;
  }
  struct stat st {};
  return ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? "/run/lock" : "/var/lock";
}

// The lock file of the device `path` leads to, so that a symlink (/dev/serial/by-id/...) and the
// device share one: the name under /dev with '/' made '_', else the file's own name.
std::string lockFileOf(const std::string& path) {
  char real[PATH_MAX];
  std::string name = ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
  if (name.rfind("/dev/", 0) == 0) {
    name.erase(0, 5);
  } else if (const auto slash = name.rfind('/'); slash != std::string::npos) {
    name.erase(0, slash + 1);
  }
  std::replace(name.begin(), name.end(), '/', '_');
  return lockDirectory() + "/LCK.." + name;
}

// The pid a lock file names, 0 for none: ASCII, as written today, or the 4-byte binary of old UUCP.
long pidIn(const std::string& file, bool& exists) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  exists = fd >= 0 || errno != ENOENT;
  if (fd < 0) return 0;
  std::array<char, 32> text{};
  const auto n = ::read(fd, text.data(), text.size() - 1);
  ::close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text.data(), &end, 10);
  if (end != text.data() && pid > 0) return pid;
  if (n == sizeof(std::int32_t)) {
    std::int32_t binary = 0;
    std::memcpy(&binary, text.data(), sizeof binary);
    return binary > 0 ? binary : 0;
  }
  return 0;
}

bool alive(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// The live holder of `file`, 0 when none; a stale lock is removed.
long holderOf(const std::string& file) {
  bool exists = false;
  const long pid = pidIn(file, exists);
  if (alive(pid)) return pid;
  if (exists) ::unlink(file.c_str());
  return 0;
}
}  // namespace

void setLockDirectory(std::string dir) {
  const std::lock_guard<std::mutex> hold(g_lockDirMutex);
  g_lockDir = std::move(dir);
}

long lockHolder(const std::string& path) { return holderOf(lockFileOf(path)); }

bool UucpLock::take(const std::string& path, std::string& detail) {
  release();
  const std::string file = lockFileOf(path);
  const auto heldElsewhere = [&] {
    const long holder = holderOf(file);
    if (holder != 0) detail = "locked by pid " + std::to_string(holder);
    return holder != 0;
  };
  // Written whole under another name and linked into place, so that no peer ever reads a lock
  // file half written (and takes it for stale).
  const auto slash = file.rfind('/') + 1;
  const std::string temp = file.substr(0, slash) + "LTMP." + std::to_string(::getpid()) + "." + file.substr(slash + 5);
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return !heldElsewhere();  // a folder this process may not write: no lock of ours
  std::array<char, 16> text{};
  const int n = std::snprintf(text.data(), text.size(), "%10ld\n", static_cast<long>(::getpid()));
  const bool written = n > 0 && ::write(fd, text.data(), static_cast<std::size_t>(n)) == n;
  ::close(fd);
  bool linked = false;
  // A stale lock in the way is removed by heldElsewhere, and the link tried once more.
  for (int attempt = 0; written && !linked && attempt < 2; ++attempt) {
    linked = ::link(temp.c_str(), file.c_str()) == 0;
    if (!linked && (errno != EEXIST || heldElsewhere())) break;
  }
  ::unlink(temp.c_str());
  if (linked) {
    file_ = file;
    return true;
  }
  return !heldElsewhere();
}

void UucpLock::release() {
  if (file_.empty()) return;
  bool exists = false;
  if (pidIn(file_, exists) == ::getpid()) ::unlink(file_.c_str());
  file_.clear();
}

IoResult ExclusiveTty::open(const std::string& path, std::int32_t baud, std::string& detail) {
  release();
  const speed_t speed = speedOf(baud);
  if (speed == B0) {
    detail = "unsupported baud rate " + std::to_string(baud);
    return IoResult::Error;
  }
  // A device that is not there takes no lock (a search tries sixteen paths, most of them absent).
  if (struct stat st{}; ::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    detail = std::strerror(err);
    return openFailure(err);
  }
  // The lock file first, as its peers check it: a port another program has locked is not opened.
  if (!lock_.take(path, detail)) return IoResult::Busy;
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    detail = std::strerror(err);
    lock_.release();
    return openFailure(err);
  }
  auto fail = [&](const char* what, int err, IoResult why) {
    detail = std::string(what) + ": " + std::strerror(err);
    ::close(fd);
    lock_.release();
    return why;
  };
  // Settings first: a path that is no terminal (a file, a FIFO, /dev/null) fails here.
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("not a serial device", errno, IoResult::NotADevice);
  saved_ = tio;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return fail("held by another program", err, err == EWOULDBLOCK ? IoResult::Busy : IoResult::Error);
  }
  if (::ioctl(fd, TIOCEXCL) != 0) return fail("cannot take it exclusively", errno, openFailure(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    ::ioctl(fd, TIOCNXCL);
    return fail("cannot configure it", err, openFailure(err));
  }
  fd_ = fd;
  return IoResult::Ok;
}

void ExclusiveTty::release() {
  if (fd_ < 0) return;
  // Best effort: a device that is gone takes neither, and close releases the lock anyway.
  (void)::tcsetattr(fd_, TCSANOW, &saved_);
  (void)::ioctl(fd_, TIOCNXCL);
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  lock_.release();
}

std::error_code TtyReader::attach(Handle fd, std::int32_t baud) {
  fd_ = fd;
  byteTime_ = std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(kBitsPerByte * 1'000'000'000LL / std::max(baud, 1)));
  lastFill_ = {};
  wroteAt_ = {};
  pace_ = Pace::Unknown;
  slowAnswers_ = 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)) return lastError();
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return lastError();
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return lastError();
  return {};
}

std::size_t TtyReader::write(std::span<const std::uint8_t> bytes, Clock::time_point deadline, std::error_code& ec) {
  if (ec) ec.clear();  // clear() asks libstdc++ for the category, out of line, every call
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto k = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (k > 0) {
      done += static_cast<std::size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = lastError();
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, pollMs(now, deadline));
    if (r < 0 && errno != EINTR) {
      ec = lastError();
      break;
    }
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      ec = std::make_error_code(std::errc::io_error);  // the device is gone
      break;
    }
  }
  if (done > 0) {
    wroteAt_ = Clock::now();
    wroteBytes_ = done;
  }
  return done;
}

std::size_t TtyReader::read(std::span<std::uint8_t> buffer, std::size_t need, Clock::time_point deadline,
                            std::error_code& ec) {
  need = std::min(need, buffer.size());
  if (ec) ec.clear();
  std::size_t got = 0;
  // When the newest byte held most likely arrived, while bytes stream in back to back. A read
  // that starts within a byte time of the last one filling (a reply after its acknowledge, the
  // next packet of a train) continues that stream.
  std::optional<Clock::time_point> arrived;
  if (lastFill_ != Clock::time_point{} && Clock::now() - lastFill_ < byteTime_) arrived = lastFill_;
  lastFill_ = {};
  bool hungUp = false;
  // The first read after a write: its answer cannot all be here before the written bytes and the
  // answer have crossed the line, so sleep that out and wake once, instead of waking for the first
  // byte and again for the rest. This sleep keeps the kernel's timer slack (it ends up to 50 us
  // after the wire time): woken any earlier, the last byte is often not in yet, and the poll for it
  // costs a second wake-up, dearer than the wait.
  // Once that is slept out the answer is most likely here: read it at once, and ask the line only
  // when it is not (EAGAIN), which saves a system call an exchange.
  // Until the line's pace is known, the first answer is waited for in poll and timed.
  bool readFirst = false;
  const bool afterWrite = !arrived && wroteAt_ != Clock::time_point{};
  const auto wroteAt = wroteAt_;
  if (afterWrite && pace_ == Pace::Line) {
    const auto due =
        wroteAt_ + static_cast<std::int64_t>(std::min<std::size_t>(wroteBytes_ + buffer.size(), INT_MAX)) * byteTime_;
    if (due > Clock::now()) sleepUntil(std::min(due, deadline));
    readFirst = true;
  }
  wroteAt_ = {};

  // Reads until `target` bytes are in or `until` passes.
  auto fill = [&](std::size_t target, Clock::time_point until) {
    bool slept = false;
    while (got < target) {
      const std::size_t left = target - got;
      bool polled = false;
      if (arrived && !slept && pace_ != Pace::Faster) {
        // The rest cannot all be here before its wire time: sleep out all but its last byte instead
        // of waking for each, then let the line wake us for that one. Sleeping to the very end would
        // save one more wake-up but lands late whenever the sender is a little behind its clock.
        const auto due =
            *arrived + static_cast<std::int64_t>(std::min<std::size_t>(left - 1, INT_MAX)) * byteTime_ - timerSlack();
        if (due > Clock::now()) sleepUntil(std::min(due, until));
        slept = true;
      } else if (readFirst) {
        readFirst = false;
        polled = true;  // what the read finds has arrived by now, as after a wake-up by the line
      } else {
        // Wake for the next byte and sleep out the others. VMIN stays 1: changing it per read would
        // reprogram some USB-serial adapters each time. Past the deadline this only looks.
        slept = false;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, pollMs(Clock::now(), until));
        if (r < 0 && errno != EINTR) {
          ec = lastError();
          return;
        }
        if (r > 0 && (p.revents & POLLNVAL) != 0) {
          ec = std::make_error_code(std::errc::bad_file_descriptor);
          return;
        }
        polled = r > 0 && (p.revents & POLLIN) != 0;
        // Hung up or failed: take what is left, then report the device gone.
        if (r > 0 && (p.revents & (POLLERR | POLLHUP)) != 0) hungUp = true;
      }
      const auto k = ::read(fd_, buffer.data() + got, buffer.size() - got);
      const auto now = Clock::now();
      if (k > 0) {
        // Just woken by the line, the newest byte is here this moment. Otherwise keep to the byte
        // clock of the stream: a sleep that ends a little late must not shift every later one.
        arrived = polled || !arrived ? now : std::min(now, *arrived + k * byteTime_);
        got += static_cast<std::size_t>(k);
      } else if (k == 0 || hungUp) {
        ec = std::make_error_code(std::errc::io_error);  // end of file or hang-up: the device is gone
        return;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ec = lastError();
        return;
      }
      if (got < target && now >= until) return;
    }
  };

  fill(need, deadline);
  if (got >= need && got < buffer.size() && !ec && arrived) {
    // The rest of a reply or train is due right behind: take it in the same go, waiting no longer
    // than its wire time and two bytes more. What has not come by then is left to the reads that
    // ask for it, with their own wait times.
    const auto rest = static_cast<std::int64_t>(std::min<std::size_t>(buffer.size() - got, INT_MAX));
    fill(buffer.size(), std::min(deadline, *arrived + (rest + 2) * byteTime_));
    ec.clear();  // a failure here belongs to a later read
  }
  if (afterWrite && pace_ == Pace::Unknown && got >= need && buffer.size() > 1) {
    // The whole answer in before half its own wire time (the packet's going out not counted: a
    // simulator may take it in at once) has not crossed a serial line. A lone acknowledge's half
    // byte time is too short a margin on a loaded machine to tell by.
    const auto half = static_cast<std::int64_t>(std::min<std::size_t>(buffer.size(), INT_MAX)) * byteTime_ / 2;
    if (got == buffer.size() && Clock::now() - wroteAt < half) {
      pace_ = Pace::Faster;
    } else if (++slowAnswers_ >= kSlowAnswersForLine) {
      pace_ = Pace::Line;
    }
  }
  if (got >= need && arrived) lastFill_ = *arrived;
  return got;
}

}  // namespace ZURS232::native
