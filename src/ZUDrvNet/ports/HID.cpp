#include "ZUDrvNet/ports/HID.h"

#include <hidapi.h>

#include <algorithm>
#include <exception>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "ZUDrvNet/platform/Trace.h"

namespace ZURS232 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxPayload = HID::kReportSize - 1;
// Enough to empty any device queue; a device that never stops talking cannot hold PurgeComm.
constexpr int kMaxPurgeReports = 256;

void traceFailure(const char* what) {
  if (zudrv::platform::traceEnabled()) zudrv::platform::trace(std::string("HID ") + what, "port");
}

class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* dev) : dev_(dev) {}
  ~HidapiDevice() override { hid_close(dev_); }
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  int write(std::span<const std::uint8_t> report) override { return hid_write(dev_, report.data(), report.size()); }
  int readTimeout(std::span<std::uint8_t> report, int milliseconds) override {
    return hid_read_timeout(dev_, report.data(), report.size(), milliseconds);
  }

 private:
  hid_device* dev_;
};

class Hidapi final : public HidApi {
 public:
  std::unique_ptr<HidDevice> open(std::uint16_t vendorId, std::uint16_t productId) override {
    static const bool initialised = hid_init() == 0;
    if (!initialised) return nullptr;
    hid_device* dev = hid_open(vendorId, productId, nullptr);
    if (!dev) return nullptr;
    return std::make_unique<HidapiDevice>(dev);
  }
};

struct Settings {
  std::mutex mutex;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> ids;
  std::shared_ptr<HidApi> api;
};

Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace

HID::HID() = default;

HID::~HID() { Close(); }

bool HID::FindTheHid() {
  Close();
  lastError_ = IoResult::Error;
  try {
    std::optional<std::pair<std::uint16_t, std::uint16_t>> ids;
    std::shared_ptr<HidApi> api;
    {
      auto& s = settings();
      std::lock_guard lock(s.mutex);
      ids = s.ids;
      api = s.api;
    }
    if (!ids) return false;
    if (!api) api = std::make_shared<Hidapi>();
    dev_ = api->open(ids->first, ids->second);
  } catch (...) {
    traceFailure("open: exception");
    dev_.reset();
  }
  if (!dev_) return false;
  lastError_ = IoResult::Ok;
  return true;
}

void HID::Close() {
  try {
    dev_.reset();
  } catch (...) {
    traceFailure("close: exception");
  }
  pending_.clear();
}

bool HID::Write(std::span<const std::uint8_t> buffer) {
  if (!dev_ || lastError_ == IoResult::Disconnected) {
    lastError_ = dev_ ? IoResult::Disconnected : IoResult::Error;
    return false;
  }
  try {
    while (!buffer.empty()) {
      const std::size_t n = std::min(buffer.size(), kMaxPayload);
      std::array<std::uint8_t, kReportSize> report{};
      report[0] = static_cast<std::uint8_t>(n);
      std::copy_n(buffer.begin(), n, report.begin() + 1);
      const int written = dev_->write(report);
      if (written < 0) {
        lastError_ = IoResult::Disconnected;
        traceFailure("write: device gone");
        return false;
      }
      if (static_cast<std::size_t>(written) < report.size()) {
        lastError_ = IoResult::Error;
        traceFailure("write: short");
        return false;
      }
      buffer = buffer.subspan(n);
    }
    lastError_ = IoResult::Ok;
    return true;
  } catch (...) {
    lastError_ = IoResult::Error;
    traceFailure("write: exception");
    return false;
  }
}

bool HID::Read(std::span<std::uint8_t> buffer) {
  if (!dev_ || lastError_ == IoResult::Disconnected) {
    lastError_ = dev_ ? IoResult::Disconnected : IoResult::Error;
    return false;
  }
  try {
    const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs_);
    // At least one poll even with a zero wait, then only while time is left.
    for (bool first = true;; first = false) {
      if (pending_.size() >= buffer.size()) {
        std::copy_n(pending_.begin(), buffer.size(), buffer.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(buffer.size()));
        lastError_ = IoResult::Ok;
        return true;
      }
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (!first && left.count() <= 0) {
        lastError_ = IoResult::Timeout;
        traceFailure("read: time-out");
        return false;
      }
      std::array<std::uint8_t, kReportSize> report{};
      const int got = dev_->readTimeout(report, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, waitMs_)));
      if (got < 0) {
        lastError_ = IoResult::Disconnected;
        traceFailure("read: device gone");
        return false;
      }
      // The id is only a claim: never take more than hid_read actually delivered.
      const std::size_t delivered = std::min(static_cast<std::size_t>(got), report.size());
      if (delivered < 2) continue;
      const std::size_t claimed = report[0] <= kMaxPayload ? report[0] : 0;
      const std::size_t n = std::min(claimed, delivered - 1);
      pending_.insert(pending_.end(), report.begin() + 1, report.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    }
  } catch (...) {
    lastError_ = IoResult::Error;
    traceFailure("read: exception");
    return false;
  }
}

bool HID::Opened() const { return dev_ != nullptr; }

void HID::PurgeComm() {
  pending_.clear();
  if (!dev_ || lastError_ == IoResult::Disconnected) return;
  try {
    std::array<std::uint8_t, kReportSize> report{};
    for (int i = 0; i < kMaxPurgeReports; ++i) {
      const int got = dev_->readTimeout(report, 0);
      if (got < 0) lastError_ = IoResult::Disconnected;
      if (got <= 0) break;
    }
  } catch (...) {
    traceFailure("purge: exception");
  }
}

bool HID::SetWaitTime(std::int32_t mSec) {
  if (mSec < 0) return false;
  waitMs_ = mSec;
  return true;
}

std::int32_t HID::getTimeout() const { return waitMs_; }

void HID::SetDeviceIds(std::uint16_t vendorId, std::uint16_t productId) {
  try {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.ids.emplace(vendorId, productId);
  } catch (const std::exception&) {  // the lock (std::system_error) or the copy (std::bad_alloc)
    traceFailure("settings: lock failed");
  }
}

void HID::ClearDeviceIds() {
  try {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.ids.reset();
  } catch (const std::exception&) {  // the lock (std::system_error) or the copy (std::bad_alloc)
    traceFailure("settings: lock failed");
  }
}

void HID::SetApi(std::shared_ptr<HidApi> api) {
  try {
    auto& s = settings();
    std::lock_guard lock(s.mutex);
    s.api = std::move(api);
  } catch (const std::exception&) {  // the lock (std::system_error) or the copy (std::bad_alloc)
    traceFailure("settings: lock failed");
  }
}

}  // namespace ZURS232
