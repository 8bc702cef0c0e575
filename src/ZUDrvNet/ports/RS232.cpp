#include "ZUDrvNet/ports/RS232.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/serial_port.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#endif

#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/SerialNative.h"
#include "ZUDrvNet/ports/capture/Replay.h"
#include "ZUDrvNet/ports/net/NetAddress.h"
#include "ZUDrvNet/ports/net/NetSerial.h"

namespace ZURS232 {

namespace {

using std::chrono::milliseconds;

// More read-ahead than the longest train (33 packets) would only delay a reply that never comes.
constexpr std::size_t kMaxReadAhead = 256;
#ifdef _WIN32
// Only a wedged driver needs this; a cancelled operation completes at once.
constexpr milliseconds kCancelGrace{2000};
#endif

void traceFailure(const char* what, const std::string& detail) {
  if (zudrv::platform::traceEnabled()) zudrv::platform::trace(std::string("RS232 ") + what + ": " + detail, "port");
}

class AsioSerial final : public SerialBackend {
 public:
  IoResult open(const std::string& path, std::int32_t baud) {
    std::error_code ec;
#ifdef _WIN32
    // Asio opens without sharing: a port another program holds fails here, and shows as busy.
    port_.open(path, ec);
    const bool opened = !ec;
    if (!ec) port_.set_option(asio::serial_port::baud_rate(static_cast<unsigned>(baud)), ec);
    if (!ec) port_.set_option(asio::serial_port::character_size(8), ec);
    if (!ec) port_.set_option(asio::serial_port::parity(asio::serial_port::parity::none), ec);
    if (!ec) port_.set_option(asio::serial_port::stop_bits(asio::serial_port::stop_bits::one), ec);
    if (!ec) port_.set_option(asio::serial_port::flow_control(asio::serial_port::flow_control::none), ec);
    if (ec) {
      traceFailure("open", path + ": " + ec.message());
      std::error_code ignored;
      port_.close(ignored);
      return native::openFailure(ec, opened);
    }
#else
    std::string detail;
    if (const IoResult r = tty_.open(path, baud, detail); r != IoResult::Ok) {
      traceFailure("open", path + ": " + describe(r) + " (" + detail + ")");
      return r;
    }
    ec = reader_.attach(tty_.fd(), baud);
    if (ec) {
      traceFailure("open", path + ": " + ec.message());
      tty_.release();
      return IoResult::Error;
    }
#endif
    return IoResult::Ok;
  }

  IoResult write(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return gone_ ? IoResult::Disconnected : IoResult::Ok;
#ifndef _WIN32
    reader_.breakStream();
#endif
    // Bound a write the device never drains: ten times the line time plus a second.
    const auto lineMs = static_cast<long long>(bytes.size()) * 10 * 1000 / std::max(baud_, 1);
    const milliseconds bound{lineMs * 10 + 1000};
#ifdef _WIN32
    return run(bound, bytes.size(), [&](auto handler) {
      asio::async_write(port_, asio::buffer(bytes.data(), bytes.size()), std::move(handler));
    });
#else
    if (gone_ || tty_.fd() < 0) return IoResult::Disconnected;
    std::error_code ec;
    const auto sent = reader_.write(bytes, std::chrono::steady_clock::now() + bound, ec);
    if (!ec) return sent == bytes.size() ? IoResult::Ok : IoResult::Timeout;
    if (native::meansDeviceGone(ec)) gone_ = true;
    traceFailure("i/o", ec.message());
    return gone_ ? IoResult::Disconnected : IoResult::Error;
#endif
  }

  IoResult read(std::span<std::uint8_t> buffer, milliseconds wait) override {
    if (gone_) return IoResult::Disconnected;
    // Bytes kept from a read that timed out come first, so that a slow reply is not torn.
    const std::size_t fromKept = std::min(kept_.size(), buffer.size());
    std::copy_n(kept_.begin(), fromKept, buffer.begin());
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(fromKept));
    const auto rest = buffer.subspan(fromKept);
    std::size_t got = 0;
#ifdef _WIN32
    const IoResult r = rest.empty()
                           ? IoResult::Ok
                           : run(
                                 wait, rest.size(),
                                 [&](auto handler) {
                                   asio::async_read(port_, asio::buffer(rest.data(), rest.size()), std::move(handler));
                                 },
                                 &got);
#else
    const IoResult r = rest.empty() ? IoResult::Ok : readNative(rest, wait, got);
#endif
    if (r != IoResult::Ok && !gone_)
      kept_.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(fromKept + got));
    return r;
  }

  void expect(std::size_t bytes) override { expected_ = std::min(bytes, kMaxReadAhead); }

  void purge() override {
    kept_.clear();
    expected_ = 0;
#ifdef _WIN32
    if (port_.is_open()) native::flushInput(port_.native_handle());
#else
    reader_.breakStream();
    if (tty_.fd() >= 0) native::flushInput(tty_.fd());
#endif
  }

  void close() override {
#ifdef _WIN32
    std::error_code ignored;
    port_.close(ignored);
#else
    tty_.release();
#endif
    kept_.clear();
  }

  void setBaud(std::int32_t baud) { baud_ = baud; }

 private:
#ifndef _WIN32
  // Reads on the descriptor itself: Asio's reactor would wake this thread for every byte of a
  // paced reply (see TtyReader), and needs several system calls for what one write does.
  IoResult readNative(std::span<std::uint8_t> buffer, milliseconds wait, std::size_t& got) {
    if (tty_.fd() < 0) return IoResult::Disconnected;
    std::error_code ec;
    const auto deadline = std::chrono::steady_clock::now() + std::max(wait, milliseconds{0});
    // What was announced to follow is read in the same go; the surplus waits in kept_ for the reads
    // that ask for it.
    ahead_.resize(buffer.size() + std::exchange(expected_, 0));
    const std::size_t n = reader_.read(ahead_, buffer.size(), deadline, ec);
    got = std::min(n, buffer.size());
    std::copy_n(ahead_.begin(), got, buffer.begin());
    if (n > got)
      kept_.insert(kept_.end(), ahead_.begin() + static_cast<std::ptrdiff_t>(got),
                   ahead_.begin() + static_cast<std::ptrdiff_t>(n));
    if (!ec) return got == buffer.size() ? IoResult::Ok : IoResult::Timeout;
    if (native::meansDeviceGone(ec)) gone_ = true;
    traceFailure("i/o", ec.message());
    return gone_ ? IoResult::Disconnected : IoResult::Error;
  }
#endif

#ifdef _WIN32
  // Starts one operation and runs the context until it completes or `wait` passes; a late
  // operation is cancelled and its handler drained so nothing refers to this frame afterwards.
  template <class Start>
  IoResult run(milliseconds wait, std::size_t wanted, Start start, std::size_t* transferred = nullptr) {
    if (gone_ || !port_.is_open()) return IoResult::Disconnected;
    try {
      return runOnce(wait, wanted, start, transferred);
    } catch (...) {
      // Handlers may still refer to the dead frame: never run this context again.
      gone_ = true;
      std::error_code ignored;
      port_.close(ignored);
      traceFailure("i/o", "exception");
      return IoResult::Error;
    }
  }

  template <class Start>
  IoResult runOnce(milliseconds wait, std::size_t wanted, Start& start, std::size_t* transferred) {
    std::error_code opEc;
    std::size_t n = 0;
    bool done = false;
    bool timedOut = false;
    io_.restart();
    asio::steady_timer timer(io_, std::max(wait, milliseconds{0}));
    start([&](const std::error_code& ec, std::size_t k) {
      opEc = ec;
      n = k;
      done = true;
      try {
        timer.cancel();
      } catch (...) {
        // The wait then ends at its deadline and finds the operation done.
      }
    });
    timer.async_wait([&](const std::error_code&) {
      if (done) return;
      timedOut = true;
      std::error_code ignored;
      port_.cancel(ignored);
    });
    io_.run_for(std::max(wait, milliseconds{0}) + kCancelGrace);
    if (!io_.stopped()) {
      // The driver ignored the cancel; closing aborts the operation for good.
      gone_ = true;
      std::error_code ignored;
      port_.close(ignored);
      io_.run();
    }
    if (transferred) *transferred = n;
    if (done && !opEc && n == wanted) return IoResult::Ok;
    if (timedOut || opEc == asio::error::operation_aborted) return gone_ ? IoResult::Disconnected : IoResult::Timeout;
    if (opEc == asio::error::eof || native::meansDeviceGone(opEc)) gone_ = true;
    traceFailure("i/o", opEc.message());
    return gone_ ? IoResult::Disconnected : IoResult::Error;
  }

#endif

#ifdef _WIN32
  asio::io_context io_{1};
  asio::serial_port port_{io_};
#else
  native::ExclusiveTty tty_;
  native::TtyReader reader_;
#endif
  std::vector<std::uint8_t> kept_;
  std::vector<std::uint8_t> ahead_;  // scratch of readNative, kept to spare an allocation per read
  std::size_t expected_ = 0;
  std::int32_t baud_ = 9600;
  bool gone_ = false;
};

struct Registry {
  std::mutex mutex;
  std::array<std::string, kPortCount> overrides;
  std::array<SerialOpener, kPortCount> transports;
};

Registry& registry() {
  static Registry r;
  return r;
}

// What stopped the innermost open of this thread: a transport that wraps another (a capture, a
// tap) opens the real device through openDevice again, and its reason is the outer open's too.
thread_local IoResult tl_openWhy = IoResult::Error;

// Device paths that name something else than a device node, and who opens them.
struct Scheme {
  std::string_view prefix;
  std::unique_ptr<Transport> (*open)(const std::string& path, std::int32_t baud);
};
constexpr Scheme kSchemes[] = {
    {kReplayScheme, &openReplayPath},
    {net::kTcpScheme, &net::openNetworkPort},
    {net::kRfc2217Scheme, &net::openNetworkPort},
};

std::unique_ptr<Transport> openDevice(const std::string& path, std::int32_t baud, IoResult& why) {
  for (const auto& scheme : kSchemes) {
    if (!path.starts_with(scheme.prefix)) continue;
    auto dev = scheme.open(path, baud);
    why = tl_openWhy = dev ? IoResult::Ok : IoResult::Error;
    return dev;
  }
  auto dev = std::make_unique<AsioSerial>();
  dev->setBaud(baud);
  why = tl_openWhy = dev->open(path, baud);
  if (why != IoResult::Ok) return nullptr;
  return dev;
}

}  // namespace

RS232::RS232() : Port("RS232") {}

RS232::~RS232() { Close(); }

bool RS232::Open(std::int32_t port, std::int32_t baud) { return OpenWith(DevicePath(port), baud, port); }

bool RS232::OpenPath(const std::string& path, std::int32_t baud) { return OpenWith(path, baud, -1); }

bool RS232::OpenWith(const std::string& path, std::int32_t baud, std::int32_t port) {
  Close();
  lastError_ = IoResult::Error;
  if (baud <= 0) return false;
  try {
    if (path.empty()) return false;
    IoResult why = IoResult::Error;
    std::unique_ptr<Transport> dev;
    if (const SerialOpener opener = port >= 0 ? TransportOf(port) : SerialOpener{}) {
      tl_openWhy = IoResult::Error;
      dev = opener(path, baud);
      why = dev ? IoResult::Ok : tl_openWhy;
    } else {
      dev = openDevice(path, baud, why);
    }
    if (!dev) {
      lastError_ = why;
      return false;
    }
    Attach(std::move(dev));
    return true;
  } catch (const std::exception& e) {
    traceIo("open", e.what());
  } catch (...) {  // an opener handed in from outside may throw anything: the port stays closed
    traceIo("open", "unknown exception");
  }
  return false;
}

void RS232::SetDevicePath(std::int32_t port, std::string path) {
  if (port < 0 || port >= kPortCount) return;
  // The system would open the path cut short at the NUL: some other device than the one named.
  if (path.find('\0') != std::string::npos) {
    traceFailure("device path",
                 "refused a path with a NUL byte for port " + std::to_string(port) + "; the mapping stays");
    return;
  }
  try {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.overrides[static_cast<std::size_t>(port)] = std::move(path);
  } catch (const std::exception&) {  // the lock (std::system_error) or the copy (std::bad_alloc)
    traceFailure("device path", "lock failed");
  }
}

std::string RS232::DevicePath(std::int32_t port) {
  if (port < 0 || port >= kPortCount) return {};
  try {
    {
      auto& r = registry();
      std::lock_guard lock(r.mutex);
      const auto& path = r.overrides[static_cast<std::size_t>(port)];
      if (!path.empty()) return path;
    }
    return native::defaultDevicePath(port);
  } catch (const std::exception&) {  // the lock or the copy
    return {};
  }
}

void RS232::SetTransport(std::int32_t port, SerialOpener opener) {
  if (port < 0 || port >= kPortCount) return;
  try {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.transports[static_cast<std::size_t>(port)] = std::move(opener);
  } catch (const std::exception&) {  // the lock or the copy
    traceFailure("transport", "lock failed");
  }
}

SerialOpener RS232::TransportOf(std::int32_t port) {
  if (port < 0 || port >= kPortCount) return {};
  try {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.transports[static_cast<std::size_t>(port)];
  } catch (const std::exception&) {  // the lock or the copy
    return {};
  }
}

std::unique_ptr<Transport> RS232::OpenDevice(const std::string& path, std::int32_t baud) {
  try {
    IoResult why = IoResult::Error;
    return openDevice(path, baud, why);
  } catch (...) {
    traceFailure("open", path + ": exception");
    return nullptr;
  }
}

IoResult RS232::Probe(const std::string& path, std::int32_t baud) {
  IoResult why = IoResult::Error;
  try {
    if (auto dev = openDevice(path, baud, why)) dev->close();
  } catch (...) {
    traceFailure("open", path + ": exception");
    return IoResult::Error;
  }
  return why;
}

}  // namespace ZURS232
