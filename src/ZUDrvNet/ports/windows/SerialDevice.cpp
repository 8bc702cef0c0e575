// The serial device on Windows: a COM port on Asio, opened without sharing.

#include "ZUDrvNet/ports/SerialDevice.h"

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/serial_port.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "ZUDrvNet/platform/Trace.h"
#include "ZUDrvNet/ports/SerialNative.h"
#include "ZUDrvNet/ports/windows/SerialLine.h"

namespace ZURS232::native {

namespace {

using std::chrono::milliseconds;

void traceFailure(const char* what, const std::string& detail) {
  if (zudrv::platform::traceEnabled()) zudrv::platform::trace(std::string("RS232 ") + what + ": " + detail, "port");
}

std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

std::error_code setLineOn(HANDLE handle, std::int32_t baud) {
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  if (!::GetCommState(handle, &dcb)) return lastError();
  setLine(dcb, baud);
  if (!::SetCommState(handle, &dcb)) return lastError();
  return {};
}

// Only a wedged driver needs this; a cancelled operation completes at once.
constexpr milliseconds kCancelGrace{2000};

class AsioSerial final : public Transport {
 public:
  IoResult open(const std::string& path, std::int32_t baud) {
    std::error_code ec;
    // Asio opens without sharing: a port another program holds fails here, and shows as busy.
    port_.open(path, ec);
    const bool opened = !ec;
    // One SetCommState with every field chosen here, rather than Asio's options, which leave DTR and
    // RTS to how its open and its flow-control option happen to set them.
    if (!ec) ec = setLineOn(port_.native_handle(), baud);
    if (ec) {
      traceFailure("open", path + ": " + ec.message());
      std::error_code ignored;
      port_.close(ignored);
      return native::openFailure(ec, opened);
    }
    return IoResult::Ok;
  }

  IoResult write(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty()) return gone_ ? IoResult::Disconnected : IoResult::Ok;
    // Bound a write the device never drains: ten times the line time plus a second.
    const auto lineMs = static_cast<long long>(bytes.size()) * 10 * 1000 / std::max(baud_, 1);
    const milliseconds bound{lineMs * 10 + 1000};
    return run(bound, bytes.size(), [&](auto handler) {
      asio::async_write(port_, asio::buffer(bytes.data(), bytes.size()), std::move(handler));
    });
  }

  IoResult read(std::span<std::uint8_t> buffer, milliseconds wait) override {
    if (gone_) return IoResult::Disconnected;
    // Bytes kept from a read that timed out come first, so that a slow reply is not torn.
    const std::size_t fromKept = std::min(kept_.size(), buffer.size());
    std::copy_n(kept_.begin(), fromKept, buffer.begin());
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(fromKept));
    const auto rest = buffer.subspan(fromKept);
    std::size_t got = 0;
    const IoResult r = rest.empty()
                           ? IoResult::Ok
                           : run(
                                 wait, rest.size(),
                                 [&](auto handler) {
                                   asio::async_read(port_, asio::buffer(rest.data(), rest.size()), std::move(handler));
                                 },
                                 &got);
    if (r != IoResult::Ok && !gone_)
      kept_.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(fromKept + got));
    return r;
  }

  void purge() override {
    kept_.clear();
    if (port_.is_open()) native::flushInput(port_.native_handle());
  }

  void close() override {
    std::error_code ignored;
    port_.close(ignored);
    kept_.clear();
  }

  void setBaud(std::int32_t baud) { baud_ = baud; }

 private:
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

  asio::io_context io_{1};
  asio::serial_port port_{io_};
  std::vector<std::uint8_t> kept_;
  std::int32_t baud_ = 9600;
  bool gone_ = false;
};

}  // namespace

std::unique_ptr<Transport> openSerialDevice(const std::string& path, std::int32_t baud, IoResult& why) {
  auto dev = std::make_unique<AsioSerial>();
  dev->setBaud(baud);
  why = dev->open(path, baud);
  if (why != IoResult::Ok) return nullptr;
  return dev;
}

}  // namespace ZURS232::native
